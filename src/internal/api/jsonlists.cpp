#include "internal/api/jsonlists.h"

#include <boost/json.hpp>

#include "pkg/tvorm/codec.h"

namespace tavix::api {

std::optional<std::vector<std::string>> StringList(const boost::json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.as_string());
  }
  return out;
}

std::optional<std::vector<model::Uuid>> UuidList(const boost::json::object& o, std::string_view key, std::size_t max) {
  std::vector<model::Uuid> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array() || v->as_array().size() > max) return std::nullopt;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return std::nullopt;
    auto id = tvorm::ParseUuid(e.as_string());
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

}  // namespace tavix::api
