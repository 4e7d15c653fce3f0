// Reading Graph's JSON objects member by member: an absent or null member leaves the
// field as it is, a member of the wrong kind fails the read and names its key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pellix/error.h"
#include "pkg/protect/msgraph/models.h"

namespace tavix::msgraph::jsonread {

class Object {
 public:
  // "expected a JSON object" unless v is one.
  [[nodiscard]] static pellix::Result<Object> Of(const boost::json::value& v);

  // The member when present and not null.
  const boost::json::value* Find(std::string_view key) const;
  // Present, also when null.
  bool Has(std::string_view key) const { return o_->find(key) != o_->end(); }

  [[nodiscard]] pellix::Status Str(std::string_view key, std::string& out) const;
  [[nodiscard]] pellix::Status Int(std::string_view key, std::int64_t& out) const;
  [[nodiscard]] pellix::Status Int32(std::string_view key, std::int32_t& out) const;
  [[nodiscard]] pellix::Status Bool(std::string_view key, bool& out) const;
  [[nodiscard]] pellix::Status TimeOf(std::string_view key, Time& out) const;
  [[nodiscard]] pellix::Status OptTime(std::string_view key, std::optional<Time>& out) const;
  [[nodiscard]] pellix::Status StrList(std::string_view key, std::vector<std::string>& out) const;
  // Standard Base64 text into raw bytes.
  [[nodiscard]] pellix::Status Bytes(std::string_view key, std::string& out) const;

  template <typename T>
  [[nodiscard]] pellix::Status Rec(std::string_view key, T& out) const {
    const boost::json::value* v = Find(key);
    if (v == nullptr) return pellix::Ok();
    if (auto st = FromJSON(*v, out); !st) return pellix::Fail(pellix::Wrapf(st.error(), "member \"{}\"", key));
    return pellix::Ok();
  }
  template <typename T>
  [[nodiscard]] pellix::Status OptRec(std::string_view key, std::optional<T>& out) const {
    const boost::json::value* v = Find(key);
    if (v == nullptr) return pellix::Ok();
    T value{};
    if (auto st = FromJSON(*v, value); !st) return pellix::Fail(pellix::Wrapf(st.error(), "member \"{}\"", key));
    out = std::move(value);
    return pellix::Ok();
  }
  template <typename T>
  [[nodiscard]] pellix::Status List(std::string_view key, std::vector<T>& out) const {
    const boost::json::value* v = Find(key);
    if (v == nullptr) return pellix::Ok();
    if (!v->is_array()) return Mismatch(key, "a list");
    out.clear();
    for (const auto& e : v->as_array()) {
      T value{};
      if (auto st = FromJSON(e, value); !st) return pellix::Fail(pellix::Wrapf(st.error(), "member \"{}\"", key));
      out.push_back(std::move(value));
    }
    return pellix::Ok();
  }

  static pellix::Status Mismatch(std::string_view key, std::string_view want);

 private:
  explicit Object(const boost::json::object* o) : o_(o) {}
  const boost::json::object* o_;
};

// Present as an object (a facet like "file" or "folder"), also when empty.
[[nodiscard]] pellix::Result<bool> Facet(const Object& o, std::string_view key);

}  // namespace tavix::msgraph::jsonread
