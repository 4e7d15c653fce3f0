#include "brevane/pkg/jsonwire/jsonwire.h"

#include <cctype>

#include <boost/json/parse.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace brevane::jsonwire {

const boost::json::object& Reader::AsObject(const boost::json::value& v) {
  if (!v.is_object()) throw std::invalid_argument("not an object");
  return v.get_object();
}

Reader& Reader::Time(std::string_view key, util::Time& out) {
  const boost::json::value* m = o_.if_contains(key);
  if (m == nullptr || m->is_null()) return *this;
  if (!m->is_string()) throw std::invalid_argument(std::string(key) + ": not a time text");
  auto t = util::ParseRFC3339(m->get_string());
  if (!t) throw std::invalid_argument(std::string(key) + ": " + t.error().message());
  out = *t;
  return *this;
}

Reader& Reader::Time(std::string_view key, std::optional<util::Time>& out) {
  util::Time t{};
  const boost::json::value* m = o_.if_contains(key);
  if (m == nullptr || m->is_null()) return *this;
  Time(key, t);
  out = t;
  return *this;
}

Writer& Writer::Id(std::string_view key, const boost::uuids::uuid& id, bool omit_nil) {
  if (omit_nil && id.is_nil()) return *this;
  o_[key] = boost::uuids::to_string(id);
  return *this;
}

Reader& Reader::Id(std::string_view key, boost::uuids::uuid& out) {
  const boost::json::value* m = o_.if_contains(key);
  if (m == nullptr || m->is_null()) return *this;
  // The canonical form only: 36 characters, hyphens at 8, 13, 18 and 23.
  std::string_view text = m->is_string() ? std::string_view(m->get_string()) : std::string_view();
  bool canonical = text.size() == 36;
  for (std::size_t i = 0; canonical && i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    canonical = hyphen ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  if (!canonical) throw std::invalid_argument(std::string(key) + ": not an id");
  out = boost::uuids::string_generator()(text.begin(), text.end());
  return *this;
}

pellix::Result<boost::json::value> Parse(std::string_view text) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "json: " + ec.message()));
  return v;
}

}  // namespace brevane::jsonwire
