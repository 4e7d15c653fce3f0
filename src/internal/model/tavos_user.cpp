#include "internal/model/tavos_user.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/json.hpp>

namespace tavix::model {
namespace {

namespace json = boost::json;
using pellix::Fail;
using pellix::Result;
using pellix::Status;

// Reads the fields of one JSON object; absent and null keys leave the field as it is.
class ObjectReader {
 public:
  ObjectReader(const json::value& v, std::string_view what) : what_(what) {
    if (v.is_object()) obj_ = &v.as_object();
  }
  Status Check() const {
    if (obj_ == nullptr) return pellix::Failf("decode {}: not a JSON object", what_);
    return pellix::Ok();
  }

  Status Str(std::string_view key, std::string& out) const {
    const json::value* v = Find(key);
    if (v == nullptr) return pellix::Ok();
    if (!v->is_string()) return Bad(key, "a string");
    out = v->as_string();
    return pellix::Ok();
  }
  Status Int(std::string_view key, std::int64_t& out) const {
    const json::value* v = Find(key);
    if (v == nullptr) return pellix::Ok();
    if (v->is_int64()) {
      out = v->as_int64();
    } else if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(v->as_uint64());
    } else if (v->is_double() && v->as_double() >= -9223372036854775808.0 && v->as_double() < 9223372036854775808.0 &&
               v->as_double() == static_cast<double>(static_cast<std::int64_t>(v->as_double()))) {
      // Range first: out of range the cast itself is undefined.
      out = static_cast<std::int64_t>(v->as_double());
    } else {
      return Bad(key, "an integer");
    }
    return pellix::Ok();
  }
  Status Id(std::string_view key, Uuid& out) const {
    std::string text;
    PX_TRY(Str(key, text));
    if (text.empty()) return pellix::Ok();
    auto id = tvorm::ParseUuid(text);
    if (!id) return Fail(Wrap(id.error(), fmt::format("decode {}: key {:?}", what_, key)));
    out = *id;
    return pellix::Ok();
  }
  Status Strings(std::string_view key, std::vector<std::string>& out) const {
    return List(key, out, [](const json::value& e) -> Result<std::string> {
      if (!e.is_string()) return pellix::Failf("want a string");
      return std::string(e.as_string());
    });
  }
  template <typename T, typename F>
  Status List(std::string_view key, std::vector<T>& out, F parse) const {
    const json::value* v = Find(key);
    if (v == nullptr) return pellix::Ok();
    if (!v->is_array()) return Bad(key, "a list");
    out.clear();
    for (const json::value& e : v->as_array()) {
      auto item = parse(e);
      if (!item) return Fail(Wrap(item.error(), fmt::format("decode {}: key {:?}", what_, key)));
      out.push_back(std::move(*item));
    }
    return pellix::Ok();
  }
  const json::value* Find(std::string_view key) const {
    const json::value* v = obj_->if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }

 private:
  Status Bad(std::string_view key, std::string_view want) const {
    return pellix::Failf("decode {}: key {:?} is not {}", what_, key, want);
  }
  const json::object* obj_ = nullptr;
  std::string_view what_;
};

Result<TavosUserRole> ParseRole(const json::value& v) {
  ObjectReader r(v, "role");
  PX_TRY(r.Check());
  TavosUserRole role;
  PX_TRY(r.Str("system_key", role.system_key));
  PX_TRY(r.Int("level", role.level));
  return role;
}

void PutStr(json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void PutInt(json::object& o, std::string_view key, std::int64_t v) {
  if (v != 0) o[key] = v;
}
template <typename T>
void PutList(json::object& o, std::string_view key, const std::vector<T>& v) {
  if (!v.empty()) o[key] = json::value_from(v);
}

// The text and number fields of a user by JSON key.
using ScalarMember = std::variant<std::string TavosUser::*, std::int64_t TavosUser::*>;
const std::pair<std::string_view, ScalarMember> kUserScalars[] = {
    {"username", &TavosUser::username},
    {"password", &TavosUser::password},
    {"first_name", &TavosUser::first_name},
    {"full_name", &TavosUser::full_name},
    {"last_name", &TavosUser::last_name},
    {"user_email", &TavosUser::user_email},
    {"email", &TavosUser::email},
    {"employee_number", &TavosUser::employee_number},
    {"onboard_time", &TavosUser::onboard_time},
    {"email_status", &TavosUser::email_status},
    {"user_status", &TavosUser::user_status},
    {"status", &TavosUser::status},
    {"create_time", &TavosUser::created_at},
    {"login_time", &TavosUser::last_login},
    {"avatar_rpath2", &TavosUser::avatar_zulm_path},
    {"sso_picture", &TavosUser::avatar_sso_path},
    {"sso_uuid", &TavosUser::sso_id},
    {"qvid_sso_id", &TavosUser::qvid_sso_id},
};

bool HasScope(const TavosUser& u, std::string_view scope) {
  return std::ranges::find(u.scopes, scope) != u.scopes.end();
}

}  // namespace

bool TavosUser::operator==(const TavosUser&) const = default;

std::string TavosUser::Name() const {
  std::string name = first_name + " " + last_name;
  const auto first = name.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
}

bool TavosUser::IsAdmin() const { return HasScope(*this, kScopeManageDrive); }
bool TavosUser::HasIdentityFileAccess() const { return HasScope(*this, kScopeIdentityViewDrive); }

bool TavosUser::IsOwner() const {
  return std::ranges::any_of(roles, [](const TavosUserRole& r) { return r.system_key == kRoleOwner; });
}

std::string TavosUser::GetAvatarPath() const {
  if (!avatar_sso_path.empty()) return avatar_sso_path;
  if (avatar_zulm_path.empty()) return "";
  std::string_view rest = avatar_zulm_path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return "/proxy/users/" + std::string(rest);
}

std::vector<std::string> TavosUser::GetGroupIDs() const {
  std::vector<std::string> ids;
  ids.reserve(groups.size());
  for (const auto& g : groups) ids.push_back(tvorm::ToString(g.id));
  return ids;
}

void tag_invoke(const json::value_from_tag&, json::value& v, const TavosUserRole& r) {
  json::object o;
  PutStr(o, "system_key", r.system_key);
  PutInt(o, "level", r.level);
  v = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const TavosUser& u) {
  json::object o;
  o["unique_id"] = tvorm::ToString(u.id);
  for (const auto& [key, member] : kUserScalars) {
    std::visit(
        [&, key = key](auto m) {
          if constexpr (std::is_same_v<decltype(m), std::string TavosUser::*>) {
            PutStr(o, key, u.*m);
          } else {
            PutInt(o, key, u.*m);
          }
        },
        member);
  }
  PutList(o, "roles", u.roles);
  json::object extras;
  PutStr(extras, "member_type", u.extras.member_type);
  o["extras"] = std::move(extras);
  PutList(o, "scopes", u.scopes);
  PutList(o, "groups", u.groups);
  v = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const TavosGroup& g) {
  json::object o;
  o["unique_id"] = tvorm::ToString(g.id);
  o["name"] = g.name;
  o["system_name"] = g.system_name;
  PutList(o, "users", g.users);
  PutInt(o, "user_count", g.member_count);
  v = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const UserFullName& n) {
  json::object o;
  o["id"] = tvorm::ToString(n.id);
  PutStr(o, "firstName", n.first_name);
  PutStr(o, "lastName", n.last_name);
  PutStr(o, "fullName", n.full_name);
  v = std::move(o);
}

Result<TavosUser> ParseTavosUser(const json::value& v) {
  ObjectReader r(v, "user");
  PX_TRY(r.Check());
  TavosUser u;
  PX_TRY(r.Id("unique_id", u.id));
  for (const auto& [key, member] : kUserScalars) {
    PX_TRY(std::visit(
        [&, key = key](auto m) {
          if constexpr (std::is_same_v<decltype(m), std::string TavosUser::*>) {
            return r.Str(key, u.*m);
          } else {
            return r.Int(key, u.*m);
          }
        },
        member));
  }
  PX_TRY(r.List("roles", u.roles, ParseRole));
  if (const json::value* extras = r.Find("extras")) {
    ObjectReader er(*extras, "user extras");
    PX_TRY(er.Check());
    PX_TRY(er.Str("member_type", u.extras.member_type));
  }
  PX_TRY(r.Strings("scopes", u.scopes));
  PX_TRY(r.List("groups", u.groups, ParseTavosGroup));
  return u;
}

Result<TavosGroup> ParseTavosGroup(const json::value& v) {
  ObjectReader r(v, "group");
  PX_TRY(r.Check());
  TavosGroup g;
  PX_TRY(r.Id("unique_id", g.id));
  PX_TRY(r.Str("name", g.name));
  PX_TRY(r.Str("system_name", g.system_name));
  PX_TRY(r.List("users", g.users, ParseTavosUser));
  PX_TRY(r.Int("user_count", g.member_count));
  return g;
}

std::string GenPrefixedUsername(std::string_view prefix, const Uuid& id) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out(prefix);
  // 128 bits in 5-bit groups: 25 full groups and 3 bits padded with zeros.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t byte : id.data) {
    acc = (acc << 8 | byte) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[acc >> bits & 31];
    }
  }
  if (bits > 0) out += kAlphabet[acc << (5 - bits) & 31];
  return out;
}

}  // namespace tavix::model
