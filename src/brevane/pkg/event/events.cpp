/*
 * Turns the JSON data of console events into typed records. Each Decode first checks that the data
 * is an object, then hands one key at a time to a helper for the expected kind and stops at the
 * first failure. The helpers share one lookup that treats a missing key and null alike, and then
 * leave the target as it was. A failed Decode can therefore leave a partly filled record, and a
 * reused record keeps old values for absent keys.
 */
#include "brevane/pkg/event/events.h"

namespace brevane::event {
namespace {

namespace json = boost::json;

// The pointer refers into the object, so it is valid only while that object lives unchanged.
const json::value* Field(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() || it->value().is_null() ? nullptr : &it->value();
}

pellix::Status Text(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = Field(o, key);
  if (!v) return pellix::Ok();
  if (!v->is_string()) return pellix::Failf("{}: want a text", key);
  out = std::string(v->as_string());
  return pellix::Ok();
}

pellix::Status Int(const json::object& o, std::string_view key, std::int64_t& out) {
  const json::value* v = Field(o, key);
  if (!v) return pellix::Ok();
  if (v->is_int64()) {
    // JSON integers may be held as signed or unsigned. The unsigned form is accepted up to
    // INT64_MAX, so the cast below cannot change the value; larger numbers and floating-point ones
    // such as 5.0 fail.
    out = v->as_int64();
  } else if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->as_uint64());
  } else {
    return pellix::Failf("{}: want a 64-bit integer", key);
  }
  return pellix::Ok();
}

// T selects the check at compile time: an object type takes the first branch, and any other T is
// treated as a list.
template <typename T>
pellix::Status Kind(const json::object& o, std::string_view key, T& out) {
  const json::value* v = Field(o, key);
  if (!v) return pellix::Ok();
  if constexpr (std::is_same_v<T, json::object>) {
    if (!v->is_object()) return pellix::Failf("{}: want an object", key);
    out = v->as_object();
  } else {
    if (!v->is_array()) return pellix::Failf("{}: want a list", key);
    out = v->as_array();
  }
  return pellix::Ok();
}

pellix::Status Time(const json::object& o, std::string_view key, util::Time& out) {
  const json::value* v = Field(o, key);
  if (!v) return pellix::Ok();
  if (!v->is_string()) return pellix::Failf("{}: want an RFC 3339 time", key);
  PX_ASSIGN_OR_RETURN(out, util::ParseRFC3339(v->as_string()));
  return pellix::Ok();
}

// Returns a pointer into the data instead of a copy, so the data must outlive its use.
pellix::Result<const json::object*> Object(const json::value& data) {
  if (!data.is_object()) return pellix::Failf("want an object");
  return &data.as_object();
}

}  // namespace

pellix::Status Decode(const json::value& data, EventUserDelete& out) {
  PX_ASSIGN_OR_RETURN(const json::object* o, Object(data));
  PX_TRY(Text(*o, "unique_id", out.UniqueID));
  PX_TRY(Text(*o, "avatar_rpath2", out.Avatar));
  PX_TRY(Text(*o, "username", out.Username));
  PX_TRY(Text(*o, "first_name", out.FirstName));
  PX_TRY(Text(*o, "last_name", out.LastName));
  PX_TRY(Text(*o, "user_email", out.UserEmail));
  PX_TRY(Text(*o, "email", out.Email));
  PX_TRY(Text(*o, "email_status", out.EmailStatus));
  PX_TRY(Text(*o, "status", out.Status));
  // User times are integers, while the group times below are RFC 3339 texts. The key names differ
  // as well: "update_time" here, "updated_time" there.
  PX_TRY(Int(*o, "create_time", out.CreatedAt));
  PX_TRY(Int(*o, "last_login", out.LastLogin));
  PX_TRY(Kind(*o, "extras", out.Extras));
  PX_TRY(Text(*o, "sso_id", out.SSOID));
  PX_TRY(Text(*o, "sso_picture", out.SSOPicture));
  PX_TRY(Text(*o, "qvid_sso_id", out.QVIDSSOID));
  PX_TRY(Kind(*o, "roles", out.Roles));
  PX_TRY(Int(*o, "update_time", out.UpdatedTime));
  return pellix::Ok();
}

// The three group events derive from UserGroup, so they bind to this overload without one of their
// own.
pellix::Status Decode(const json::value& data, UserGroup& out) {
  PX_ASSIGN_OR_RETURN(const json::object* o, Object(data));
  PX_TRY(Text(*o, "unique_id", out.UniqueID));
  PX_TRY(Text(*o, "name", out.Name));
  PX_TRY(Text(*o, "up_id", out.UpID));
  if (const json::value* ids = Field(*o, "up_ids")) {
    if (!ids->is_array()) return pellix::Failf("up_ids: want a list");
    // Cleared only once a list is present, so decoding into a used record replaces the ids instead
    // of appending to them.
    out.UpIDs.clear();
    for (const auto& id : ids->as_array()) {
      if (!id.is_string()) return pellix::Failf("up_ids: want texts");
      out.UpIDs.emplace_back(id.as_string());
    }
  }
  PX_TRY(Text(*o, "system_name", out.SystemName));
  PX_TRY(Time(*o, "create_time", out.CreateTime));
  PX_TRY(Time(*o, "updated_time", out.UpdatedTime));
  return pellix::Ok();
}

}  // namespace brevane::event
