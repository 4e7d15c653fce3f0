#include "pkg/protect/msgraph/json_read.h"

#include <limits>

#include "brevane/pkg/util/rfc3339.h"
#include "pkg/protect/msgraph/codec.h"

namespace tavix::msgraph::jsonread {

pellix::Result<Object> Object::Of(const boost::json::value& v) {
  if (!v.is_object()) return pellix::Failf("expected a JSON object");
  return Object(&v.as_object());
}

const boost::json::value* Object::Find(std::string_view key) const {
  auto it = o_->find(key);
  if (it == o_->end() || it->value().is_null()) return nullptr;
  return &it->value();
}

pellix::Status Object::Mismatch(std::string_view key, std::string_view want) {
  return pellix::Failf("member \"{}\": expected {}", key, want);
}

pellix::Status Object::Str(std::string_view key, std::string& out) const {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return pellix::Ok();
  if (!v->is_string()) return Mismatch(key, "a text");
  out = std::string(v->as_string());
  return pellix::Ok();
}

pellix::Status Object::Int(std::string_view key, std::int64_t& out) const {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return pellix::Ok();
  if (v->is_int64()) {
    out = v->as_int64();
  } else if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->as_uint64());
  } else {
    return Mismatch(key, "a whole number");
  }
  return pellix::Ok();
}

pellix::Status Object::Int32(std::string_view key, std::int32_t& out) const {
  std::int64_t v = out;
  PX_TRY(Int(key, v));
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return Mismatch(key, "a 32-bit whole number");
  }
  out = static_cast<std::int32_t>(v);
  return pellix::Ok();
}

pellix::Status Object::Bool(std::string_view key, bool& out) const {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return pellix::Ok();
  if (!v->is_bool()) return Mismatch(key, "true or false");
  out = v->as_bool();
  return pellix::Ok();
}

pellix::Status Object::TimeOf(std::string_view key, Time& out) const {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return pellix::Ok();
  if (!v->is_string()) return Mismatch(key, "a time");
  auto t = brevane::util::ParseRFC3339(std::string_view(v->as_string()));
  if (!t) return Mismatch(key, "an RFC 3339 time");
  out = *t;
  return pellix::Ok();
}

pellix::Status Object::OptTime(std::string_view key, std::optional<Time>& out) const {
  if (Find(key) == nullptr) return pellix::Ok();
  Time t{};
  PX_TRY(TimeOf(key, t));
  out = t;
  return pellix::Ok();
}

pellix::Status Object::StrList(std::string_view key, std::vector<std::string>& out) const {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return pellix::Ok();
  if (!v->is_array()) return Mismatch(key, "a list of texts");
  out.clear();
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return Mismatch(key, "a list of texts");
    out.emplace_back(e.as_string());
  }
  return pellix::Ok();
}

pellix::Status Object::Bytes(std::string_view key, std::string& out) const {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return pellix::Ok();
  if (!v->is_string()) return Mismatch(key, "Base64 text");
  auto raw = codec::DecodeBase64(std::string_view(v->as_string()));
  if (!raw) return Mismatch(key, "Base64 text");
  out = std::move(*raw);
  return pellix::Ok();
}

pellix::Result<bool> Facet(const Object& o, std::string_view key) {
  const boost::json::value* v = o.Find(key);
  if (v == nullptr) return false;
  if (!v->is_object()) return pellix::Fail(Object::Mismatch(key, "an object").error());
  return true;
}

}  // namespace tavix::msgraph::jsonread
