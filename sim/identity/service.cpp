/*
 * Answers the HTTP requests of a simulated identity API and directory API from the simulator's
 * shared state. Serve reads and decodes a request, records it, and then replies with a matching
 * armed fault or lets Route pick a handler, which returns an HTTP status and a JSON body. Users,
 * groups and facts live in state_ and are changed inside state_.Update, while faults, the request
 * record and the failed sign-in counts belong to the Service and are guarded by mu_. A request
 * answered by a fault reaches no handler and so changes no state.
 */
#include "sim/identity/service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <expected>
#include <functional>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tavsim::identity {
namespace {

namespace json = boost::json;
using pellix::Status;

constexpr std::string_view kIdentityBase = "/api/v2";
constexpr std::string_view kDirectoryBase = "/directory/api/v1";
// 8 << 20 is 8,388,608 bytes (8 MiB). Serve answers 413 when the body cannot be read under this
// cap.
constexpr std::size_t kMaxBody = 8 << 20;
// Record keys the service keeps for itself.
constexpr std::string_view kPrivateKeys[] = {"password", "credential", "assignments", "created_by", "mfa"};

// Decodes one pass of percent escapes: "a%20b" gives "a b", and "%2541" gives "%41", not "A". A
// cut-off or non-hex escape such as "%4" or "%zz" gives nullopt. Serve asks for '+' as a space in
// queries only; in a path '+' stays itself.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist and be hex before stoi sees them, since stoi throws on text it
      // cannot convert. For "%41" at i = 0 the last digit is at index 2 and the size is 3, so it
      // passes.
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;
      }
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Checks the shape only: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either case
// elsewhere. Version and variant bits are not looked at.
bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A missing key and a value that is not a string both come back as an empty string, so a caller
// that must tell them apart has to look at the value itself.
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Lets callers look up keys without checking the kind first. The result refers into v or to the
// shared empty object, so v must outlive it.
const json::object& ObjectOr(const json::value& v) {
  static const json::object kEmpty;
  return v.is_object() ? v.as_object() : kEmpty;
}

json::array& ArrayAt(json::object& o, std::string_view key) {
  json::value& v = o[key];
  // A new key starts as null, and null or any other kind is overwritten with an empty array.
  // Calling this therefore changes the object, even when the caller only wants to look.
  if (!v.is_array()) v = json::array();
  return v.as_array();
}

// The comparison is exact. Handlers lower-case the id from the path before they call this, so a
// stored id has to be lower case to be found. The pointer goes into the array and is lost once the
// array grows or goes away.
json::object* FindRecord(json::array& records, std::string_view id) {
  for (auto& r : records) {
    if (r.is_object() && Str(r.as_object(), "id") == id) return &r.as_object();
  }
  return nullptr;
}

// A user as the identity service shows it.
json::object UserView(const json::object& record) {
  json::object out;
  out["unique_id"] = Str(record, "id");
  for (const auto& [k, v] : record) {
    // The id is already out as unique_id, and the private keys must not leave through a user view;
    // GetCredential reads the credential from the record instead.
    if (k == "id" || std::ranges::find(kPrivateKeys, std::string_view(k)) != std::end(kPrivateKeys)) continue;
    out[k] = v;
  }
  // Clients get an extras object even when the record has none or holds another kind there.
  if (!out.contains("extras") || !out["extras"].is_object()) out["extras"] = json::object();
  return out;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

struct Service::Call {
  pellix::http::Request& r;
  std::string path;               // decoded
  bool directory = false;         // under the directory API
  std::vector<std::string> segs;  // decoded segments below the API's base
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;

  // The first of several equal keys wins. "?a=" gives an empty string, while a key that is absent
  // gives nullopt; SearchUsers relies on that difference.
  std::optional<std::string> Query(std::string_view key) const {
    for (const auto& [k, v] : query) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
  // "*" stands for exactly one segment, which may be empty, and the lengths must agree: {"user",
  // "*"} matches "user/7" and "user/" but not "user/7/avatar".
  bool Is(std::string_view method, std::initializer_list<std::string_view> pattern) const {
    if (r.method != method || segs.size() != pattern.size()) return false;
    std::size_t i = 0;
    for (std::string_view p : pattern) {
      if (p != "*" && segs[i] != p) return false;
      ++i;
    }
    return true;
  }
};

namespace {

using Answer = std::pair<int, std::string>;

std::string Envelope(std::int64_t code, std::string_view msg, json::value data = nullptr, std::string_view error = "") {
  json::object o{{"code", code}, {"msg", msg}};
  // Null data is left out rather than written as null, and so is an empty error. The directory
  // envelope below differs: it writes data even when it is null.
  if (!data.is_null()) o["data"] = std::move(data);
  if (!error.empty()) o["error"] = error;
  return json::serialize(o);
}

std::string DirEnvelope(std::int64_t code, std::string_view code_s, std::string_view msg, json::value data,
                        json::object extra = {}) {
  // The extra fields go in first, so the four fixed fields win if a name is in both.
  json::object o = std::move(extra);
  o["code"] = code;
  o["codeS"] = code_s;
  o["msg"] = msg;
  o["data"] = std::move(data);
  return json::serialize(o);
}

Answer Success(json::value data = nullptr) { return {200, Envelope(1, "success", std::move(data))}; }
Answer Failure(int status, std::int64_t code, std::string_view msg, std::string_view error = "") {
  return {status, Envelope(code, msg, nullptr, error)};
}
Answer UserNotFound(std::string_view id) {
  return Failure(404, kCodeUserNotFound, "user not found", fmt::format("no user {}", id));
}
Answer BadRequest(std::string_view why) { return Failure(400, kCodeInvalidRequest, "invalid request", why); }

// Changes the record of user `id` with fn: `ok` when it exists, `missing` when it does not.
Answer ChangeUser(tavsim::core::State& state, const std::string& id, const std::function<void(json::object&)>& fn,
                  Answer ok, Answer missing) {
  // Update's own result is dropped; this flag, set inside the callback, picks the answer. fn runs
  // only when the record exists.
  bool found = false;
  (void)state.Update([&](json::object& doc) -> Status {
    json::object* u = FindRecord(ArrayAt(doc, tavsim::core::kUsers), id);
    if (u == nullptr) return pellix::Failf("no user {}", id);
    found = true;
    fn(*u);
    return pellix::Ok();
  });
  return found ? std::move(ok) : std::move(missing);
}

// Invalid JSON gives nullopt instead of an exception. A body of "null" is valid JSON and gives a
// null value, so callers still have to check the kind.
std::optional<json::value> ParseBody(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace

void Service::Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
  Call c{.r = r};
  Answer answer;
  auto body = r.ReadAll(kMaxBody);
  // The path decoded as a whole serves fault matching and messages. Routing works from the raw
  // path below, because a decoded "%2F" could no longer be told from a separator.
  auto path = PercentDecode(r.raw_path, false);
  if (!body) {
    answer = Failure(413, kCodeInvalidRequest, "request body too large");
  } else if (!path) {
    answer = BadRequest("malformed path");
  } else {
    c.body = std::move(*body);
    c.path = *path;
    std::string_view rest;
    // The slash is part of the test so that "/api/v20/user" is not taken for this API. For
    // "/api/v2/user/7" the base has 7 characters, and dropping 8 leaves "user/7".
    if (r.raw_path.starts_with(std::string(kIdentityBase) + "/")) {
      rest = std::string_view(r.raw_path).substr(kIdentityBase.size() + 1);
    } else if (r.raw_path.starts_with(std::string(kDirectoryBase) + "/")) {
      rest = std::string_view(r.raw_path).substr(kDirectoryBase.size() + 1);
      c.directory = true;
    }
    // Nothing is left when the path is outside both APIs or ends right after a base, and the
    // request is then answered with 400, not 404.
    bool ok = !rest.empty();
    // Segments are split before they are decoded: "%2F" stays inside its segment.
    while (ok) {
      const auto slash = rest.find('/');
      // Without a further slash the rest is the last segment. A trailing slash adds an empty one:
      // "user/" becomes "user" and "".
      auto seg = PercentDecode(rest.substr(0, slash), false);
      if (!seg) ok = false;
      else c.segs.push_back(std::move(*seg));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // Pairs are split before decoding, so "%26" and "%3D" stay inside a value. "a=1&b" gives a =
    // "1" and b = "", and an escape that cannot be decoded refuses the whole request.
    for (std::string_view q = r.raw_query; ok && !q.empty();) {
      const auto amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      const auto eq = pair.find('=');
      auto k = PercentDecode(pair.substr(0, eq), true);
      auto v = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
      if (!k || !v) ok = false;
      else c.query.emplace_back(std::move(*k), std::move(*v));
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    }
    // Recording comes before the checks below, so malformed requests and those answered by a fault
    // show up too. Requests refused above for their body or path do not.
    Record(c);
    if (!ok) {
      answer = BadRequest("malformed path or query");
    } else if (auto fault = TakeFault(r.method, c.path)) {
      // The fault was matched on the method and the decoded path without the query, base included.
      // Skipping Route means that a simulated failure leaves users and groups as they were.
      answer = *fault;
    } else {
      answer = Route(c);
    }
  }
  log_->Info("identity {} {} -> {}", r.method, r.raw_path, answer.first);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(answer.first);
  (void)w.Write(answer.second);
}

void Service::Record(const Call& c) {
  json::object headers;
  // These headers are kept under lower-case names, and one that was not sent is left out instead
  // of stored empty.
  for (std::string_view h : {"User-Agent", "X-UserId", "Content-Type"}) {
    if (c.r.headers.Has(h)) headers[Lower(h)] = c.r.headers.Get(h);
  }
  json::object entry{{"method", c.r.method},
                     {"path", c.r.raw_path},
                     {"query", c.r.raw_query},
                     {"headers", std::move(headers)},
                     {"bodySize", c.body.size()}};
  // Pictures are recorded by size only (their bytes are not text).
  if (!c.r.headers.Get("Content-Type").starts_with("image/")) entry["body"] = c.body;
  // The entry is built before the lock is taken, so requests handled at the same time wait only
  // for the append.
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(entry));
}

// The oldest matching fault answers, so faults on one path play out in the order they were added:
// one with times 2 followed by one with times 1 covers requests one and two, then three. A count
// of zero or less is not used up and lasts until Reset.
std::optional<Service::Answer> Service::TakeFault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->method != method || it->path != path) continue;
    // Copied before the erase below, which would leave the iterator invalid.
    Answer a{it->status, it->body};
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return a;
  }
  return std::nullopt;
}

void Service::AddFault(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

// Clears what the service holds itself, in one step under the lock. Users, groups and facts are in
// the shared state and stay.
void Service::Reset() {
  std::lock_guard lock(mu_);
  faults_.clear();
  requests_.clear();
  failed_logins_.clear();
}

json::array Service::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The position of each "*" is what the handler reads: DeleteUser takes segs[1],
// UpdateLocalCredentials segs[2]. Is has checked the segment count, so handlers index without a
// check of their own; a changed pattern needs the same change in its handler.
Service::Answer Service::Route(Call& c) {
  // This branch returns in every case, so an unknown directory route gets the directory's envelope
  // and is not tried against the identity routes below.
  if (c.directory) {
    if (c.Is("GET", {"admin", "ldap", "config", "base"})) return LdapConfig(c);
    if (c.Is("POST", {"admin", "import", "ad", "records"})) return ImportRecords(c);
    if (c.Is("POST", {"admin", "import", "ad", "users"})) return DirectoryUsers(c);
    return {404, DirEnvelope(0, "CODE_NOT_FOUND", "no such route", nullptr)};
  }
  if (c.Is("POST", {"user"})) return CreateUser(c);
  if (c.Is("DELETE", {"user", "*"})) return DeleteUser(c);
  if (c.Is("PUT", {"user", "*", "deactivate"})) return SetUserStatus(c, "deactivated");
  if (c.Is("PUT", {"user", "*", "active"})) return SetUserStatus(c, "active");
  if (c.Is("GET", {"user", "*"})) return GetUser(c);
  if (c.Is("PUT", {"user", "*"})) return UpdateUser(c);
  if (c.Is("GET", {"users", "search"})) return SearchUsers(c);
  if (c.Is("PUT", {"driver", "user", "*", "local_credentials"})) return UpdateLocalCredentials(c);
  if (c.Is("POST", {"user", "*", "avatar"})) return UpdateAvatar(c);
  if (c.Is("GET", {"user", "*", "credential"})) return GetCredential(c);
  if (c.Is("POST", {"login_v2"})) return Login(c);
  if (c.Is("POST", {"users", "assignments", "by_app", "drive"})) return ReplaceAssignments(c);
  if (c.Is("POST", {"user", "*", "assignments", "append"})) return AppendAssignments(c);
  // The second form has no names segment; RemoveAssignments then removes nothing but still reports
  // an unknown user.
  if (c.Is("DELETE", {"user", "*", "assignment", "*"}) || c.Is("DELETE", {"user", "*", "assignment"})) {
    return RemoveAssignments(c);
  }
  if (c.Is("GET", {"identity", "workspace", "info"})) return Facts("settings");
  if (c.Is("GET", {"identity", "service", "status"})) return Facts("services");
  if (c.Is("GET", {"info"})) return Facts("info");
  if (c.Is("GET", {"user_groups"})) return Groups(c);
  if (c.Is("GET", {"user_group", "*", "user_ids"})) return GroupUserIDs(c);
  return Failure(404, 0, "not found", fmt::format("no route {} {}", c.r.method, c.path));
}

Service::Answer Service::CreateUser(Call& c) {
  auto body = ParseBody(c.body);
  if (!body || !body->is_object()) return BadRequest("the body is not a user object");
  json::object record = body->as_object();
  std::string id = Lower(Str(record, "unique_id"));
  // The API calls the id unique_id and the record calls it id; UserView turns it back for the
  // reply.
  record.erase("unique_id");
  if (id.empty() || id == "00000000-0000-0000-0000-000000000000") {
    id = boost::uuids::to_string(boost::uuids::random_generator()());
  } else if (!IsUuid(id)) {
    return BadRequest("unique_id is not a UUID");
  }
  // Set after the body was copied, so an id or create_time in the body is overwritten. A
  // created_by from the body is replaced only when the caller sent X-UserId.
  record["id"] = id;
  record["create_time"] = Now();
  const std::string creator = c.r.headers.Get("X-UserId");
  if (!creator.empty()) record["created_by"] = creator;
  // The success answer is prepared first, and the callback below replaces it when the user already
  // exists.
  Answer answer = Success(UserView(record));
  const std::string username = Str(record, "username");
  (void)state_.Update([&](json::object& doc) -> Status {
    json::array& users = ArrayAt(doc, tavsim::core::kUsers);
    for (const auto& u : users) {
      const json::object& o = ObjectOr(u);
      // The check and the insert share one Update callback, so both see the same list. An empty
      // username clashes with nobody, and names are compared with their case.
      if (Str(o, "id") == id || (!username.empty() && Str(o, "username") == username)) {
        answer = Failure(409, kCodeUserExists, "user already exists");
        return pellix::Failf("exists");
      }
    }
    users.push_back(record);
    return pellix::Ok();
  });
  return answer;
}

Service::Answer Service::DeleteUser(Call& c) {
  const std::string id = Lower(c.segs[1]);
  bool found = false;
  (void)state_.Update([&](json::object& doc) -> Status {
    json::array& users = ArrayAt(doc, tavsim::core::kUsers);
    const auto end = std::remove_if(users.begin(), users.end(),
                                    [&](const json::value& u) { return Str(ObjectOr(u), "id") == id; });
    found = end != users.end();
    users.erase(end, users.end());
    // The same Update also takes the id out of the groups' member lists. A group without a list
    // gets an empty one from ArrayAt.
    for (auto& g : ArrayAt(doc, tavsim::core::kGroups)) {
      if (!g.is_object()) continue;
      json::array& members = ArrayAt(g.as_object(), "users");
      members.erase(std::remove(members.begin(), members.end(), json::value(id)), members.end());
    }
    return found ? pellix::Ok() : pellix::Failf("no user");
  });
  return found ? Success() : UserNotFound(id);
}

Service::Answer Service::SetUserStatus(Call& c, std::string_view status) {
  const std::string id = Lower(c.segs[1]);
  return ChangeUser(
      state_, id,
      [&](json::object& u) {
        // Both fields are written so that they agree. Login reads status, and UserView passes both
        // on.
        u["status"] = status;
        u["user_status"] = status;
      },
      Success(), UserNotFound(id));
}

Service::Answer Service::GetUser(Call& c) {
  const std::string id = Lower(c.segs[1]);
  // A malformed id is told apart from an unknown one here: 400 against 404.
  if (!IsUuid(id)) return BadRequest("the user id is not a UUID");
  // Not const because FindRecord takes a mutable array. The record pointer goes into this local
  // value, so it must stay alive until the view is built.
  json::value users = state_.Section(tavsim::core::kUsers);
  if (!users.is_array()) return UserNotFound(id);
  const json::object* u = FindRecord(users.as_array(), id);
  if (u == nullptr) return UserNotFound(id);
  json::object view = UserView(*u);
  // The user's groups are the groups that list the user, unless the record names its own.
  if (!view.contains("groups")) {
    json::array mine;
    const json::value groups = state_.Section(tavsim::core::kGroups);
    if (groups.is_array()) {
      for (const auto& g : groups.as_array()) {
        const json::object& o = ObjectOr(g);
        const json::value* members = o.if_contains("users");
        if (members == nullptr || !members->is_array()) continue;
        for (const auto& m : members->as_array()) {
          // Member ids are lower-cased for the comparison because id already is. Stopping at the
          // first hit keeps a group from being listed twice when it names the user twice.
          if (m.is_string() && Lower(std::string(m.as_string())) == id) {
            mine.push_back(json::object{{"unique_id", Str(o, "id")}, {"name", Str(o, "name")}});
            break;
          }
        }
      }
    }
    view["groups"] = std::move(mine);
  }
  return Success(std::move(view));
}

Service::Answer Service::SearchUsers(Call& c) {
  auto condition = c.Query("condition");
  if (!condition) return BadRequest("the query key condition is missing");
  const std::string needle = Lower(*condition);
  json::array out;
  json::value users = state_.Section(tavsim::core::kUsers);
  if (users.is_array()) {
    for (const auto& u : users.as_array()) {
      const json::object& o = ObjectOr(u);
      // An empty condition matches everyone, while a missing one was refused above. Otherwise a
      // case-insensitive substring in one of the fields is enough: "ann" finds "Joanna".
      bool match = needle.empty();
      for (std::string_view key : {"username", "email", "user_email", "first_name", "last_name", "full_name"}) {
        if (!match && Lower(Str(o, key)).find(needle) != std::string::npos) match = true;
      }
      if (match) out.push_back(UserView(o));
    }
  }
  return Success(std::move(out));
}

Service::Answer Service::UpdateUser(Call& c) {
  const std::string id = Lower(c.segs[1]);
  auto body = ParseBody(c.body);
  if (!body || !body->is_object()) return BadRequest("the body is not a user object");
  const std::string body_id = Lower(Str(body->as_object(), "unique_id"));
  if (!body_id.empty() && body_id != id && body_id != "00000000-0000-0000-0000-000000000000") {
    return BadRequest("unique_id differs from the path");
  }
  return ChangeUser(
      state_, id,
      [&](json::object& u) {
        // A merge at the top level: keys in the body replace the stored values and the others
        // stay. A nested object is replaced whole, and a null is stored as null, not taken as a
        // removal.
        for (const auto& [k, v] : body->as_object()) {
          if (k != "unique_id") u[k] = v;
        }
      },
      Success(), UserNotFound(id));
}

Service::Answer Service::UpdateLocalCredentials(Call& c) {
  const std::string id = Lower(c.segs[2]);
  auto body = ParseBody(c.body);
  if (!body || !body->is_object()) return BadRequest("the body is not a user object");
  const std::string username = Str(body->as_object(), "username");
  const std::string password = Str(body->as_object(), "password");
  if (password.empty()) return BadRequest("password is required");
  return ChangeUser(
      state_, id,
      [&](json::object& u) {
        if (!username.empty()) u["username"] = username;
        // Stored as credential, which GetCredential returns. Login compares against password, so
        // this call does not change what a user signs in with.
        u["credential"] = password;
      },
      Success(), UserNotFound(id));
}

Service::Answer Service::UpdateAvatar(Call& c) {
  const std::string id = Lower(c.segs[1]);
  // The type is judged by the header alone, and the picture itself is not kept: only a path made
  // from the id goes into the record, the same one for each upload.
  if (!c.r.headers.Get("Content-Type").starts_with("image/")) {
    return Failure(400, kCodeBadAvatar, "unsupported avatar type", c.r.headers.Get("Content-Type"));
  }
  if (c.body.empty()) return Failure(400, kCodeBadAvatar, "empty avatar");
  const std::string url = "/avatars/" + id;
  return ChangeUser(
      state_, id,
      [&](json::object& u) {
        u["avatar_rpath2"] = url;
      },
      Success(json::object{{"url", url}}), UserNotFound(id));
}

Service::Answer Service::GetCredential(Call& c) {
  const std::string id = Lower(c.segs[1]);
  json::value users = state_.Section(tavsim::core::kUsers);
  const json::object* u = users.is_array() ? FindRecord(users.as_array(), id) : nullptr;
  if (u == nullptr) return UserNotFound(id);
  const std::string credential = Str(*u, "credential");
  // The status equals that of an unknown user; the code in the body tells the two apart.
  if (credential.empty()) return Failure(404, kCodeNoCredential, "no local credential");
  return Success(json::object{{"password", credential}});
}

Service::Answer Service::Login(Call& c) {
  auto body = ParseBody(c.body);
  if (!body || !body->is_object()) return BadRequest("the body is not an object");
  const json::object& b = body->as_object();
  // All four must be strings, although token and source are not used further down. A client that
  // leaves one out gets 400 before any attempt is counted.
  for (std::string_view key : {"username", "password", "token", "source"}) {
    if (!b.contains(key) || !b.at(key).is_string()) return BadRequest(fmt::format("{} must be a string", key));
  }
  if (!b.contains("send_default_mfa") || !b.at("send_default_mfa").is_bool()) {
    return BadRequest("send_default_mfa must be a boolean");
  }
  const std::string username = Str(b, "username");
  const json::value facts = state_.Section(kSection);
  const json::value* limit_v = ObjectOr(facts).if_contains("loginLimit");
  // Read from the facts at each sign-in, so a changed limit applies to the next attempt. A missing
  // or non-integer value falls back to the default.
  const std::int64_t limit = limit_v != nullptr && limit_v->is_int64() ? limit_v->as_int64() : kDefaultLoginLimit;
  {
    std::lock_guard lock(mu_);
    // With a limit of 3, three wrong passwords get 401 and the fourth attempt gets 429, even with
    // the right password. The count does not expire with time; Reset clears it.
    if (failed_logins_[username] >= limit) return Failure(429, kCodeTooManyAttempts, "too many requests");
  }
  json::value users = state_.Section(tavsim::core::kUsers);
  const json::object* user = nullptr;
  if (users.is_array()) {
    for (const auto& u : users.as_array()) {
      if (Str(ObjectOr(u), "username") == username) user = &u.as_object();
    }
  }
  // An unknown name and a wrong password give the same answer, and both count towards the limit of
  // that name.
  if (user == nullptr || Str(*user, "password") != Str(b, "password")) {
    std::lock_guard lock(mu_);
    ++failed_logins_[username];
    return Failure(401, kCodeWrongPassword, "invalid username or password");
  }
  {
    std::lock_guard lock(mu_);
    // A right password clears the count before the two checks below, so a deactivated user or one
    // who needs a second step does not run into the limit.
    failed_logins_.erase(username);
  }
  if (Str(*user, "status") == "deactivated") return Failure(403, kCodeUserDeactivated, "user deactivated");
  if (const json::value* mfa = user->if_contains("mfa"); mfa != nullptr && mfa->is_bool() && mfa->as_bool()) {
    // The status is the same as for a wrong password; the code is what tells the client to go on
    // to the second step.
    return Failure(401, kCodeSecondStep, "second step required");
  }
  return Success(json::object{{"unique_id", Str(*user, "id")}});
}

namespace {

// Drive assignment names from a JSON list of strings.
std::optional<std::vector<std::string>> Names(const json::value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& n : v.as_array()) {
    // One bad entry refuses the whole list: ["drive:a", "x"] gives nullopt. An empty list is valid
    // and gives no names.
    if (!n.is_string() || !n.as_string().starts_with("drive:")) return std::nullopt;
    out.emplace_back(n.as_string());
  }
  return out;
}

void AddNames(json::object& user, const std::vector<std::string>& names) {
  json::array& have = ArrayAt(user, "assignments");
  for (const auto& n : names) {
    // The search covers names added earlier in this loop, so a name repeated in the input is
    // stored once. The order of existing names is kept.
    if (std::ranges::find(have, json::value(n)) == have.end()) have.push_back(json::value(n));
  }
}

}  // namespace

Service::Answer Service::ReplaceAssignments(Call& c) {
  auto body = ParseBody(c.body);
  if (!body || !body->is_array()) return {400, Envelope(0, "the body is not a list")};
  std::vector<std::pair<std::string, std::vector<std::string>>> wanted;
  // The whole list is checked before the state is touched. An entry that is not an object reads as
  // an empty one and is refused for its missing id.
  for (const auto& e : body->as_array()) {
    const json::object& o = ObjectOr(e);
    const json::value* names = o.if_contains("assignments");
    auto list = names != nullptr ? Names(*names) : std::nullopt;
    const std::string id = Lower(Str(o, "user_id"));
    if (!IsUuid(id) || !list) return {400, Envelope(0, "invalid assignment entry")};
    wanted.emplace_back(id, std::move(*list));
  }
  Answer answer = Success();
  (void)state_.Update([&](json::object& doc) -> Status {
    json::array& users = ArrayAt(doc, tavsim::core::kUsers);
    // All users are looked up before the first change, so one unknown id leaves everybody's
    // assignments alone. It also makes the unchecked dereferences below valid.
    for (const auto& [id, names] : wanted) {
      if (FindRecord(users, id) == nullptr) {
        answer = {404, Envelope(0, fmt::format("user {} not found", id))};
        return pellix::Failf("no user");
      }
    }
    // The listed users' drive assignments are replaced; other users' and other
    // applications' assignments stay.
    for (const auto& [id, names] : wanted) {
      json::object& u = *FindRecord(users, id);
      json::array& have = ArrayAt(u, "assignments");
      have.erase(std::remove_if(have.begin(), have.end(),
                                [](const json::value& n) { return n.is_string() && n.as_string().starts_with("drive:"); }),
                 have.end());
    }
    // Added in a separate pass after all removals, so that a user listed twice keeps both sets:
    // entries with drive:a and drive:b for one id leave both. In a single pass the second entry
    // would erase the first one's names.
    for (const auto& [id, names] : wanted) AddNames(*FindRecord(users, id), names);
    return pellix::Ok();
  });
  return answer;
}

Service::Answer Service::AppendAssignments(Call& c) {
  const std::string id = Lower(c.segs[1]);
  auto body = ParseBody(c.body);
  auto names = body ? Names(*body) : std::nullopt;
  if (!names) return {400, Envelope(0, "the body is not a list of drive assignments")};
  return ChangeUser(
      state_, id,
      [&](json::object& u) {
        AddNames(u, *names);
      },
      Success(), {404, Envelope(0, "user not found")});
}

Service::Answer Service::RemoveAssignments(Call& c) {
  const std::string id = Lower(c.segs[1]);
  std::vector<std::string> names;
  // No names at all: the path ends at "assignment".
  for (std::string_view rest = c.segs.size() > 3 ? std::string_view(c.segs[3]) : std::string_view(); !rest.empty();) {
    // The segment is a comma-separated list, "drive:a,drive:b", and was decoded before this split,
    // so "%2C" separates names as well.
    const auto comma = rest.find(',');
    names.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return ChangeUser(
      state_, id,
      [&](json::object& u) {
        json::array& have = ArrayAt(u, "assignments");
        // Names are compared whole and without a test for the "drive:" prefix, unlike in the two
        // calls above. Names the user does not have are ignored.
        have.erase(std::remove_if(have.begin(), have.end(),
                                  [&](const json::value& n) {
                                    return n.is_string() && std::ranges::find(names, std::string_view(n.as_string())) !=
                                                                names.end();
                                  }),
                   have.end());
      },
      Success(), {404, Envelope(0, "user not found")});
}

Service::Answer Service::Facts(std::string_view key) {
  const json::value facts = state_.Section(kSection);
  const json::value* v = ObjectOr(facts).if_contains(key);
  // A fact that was not set is answered with an empty object, so the reply still carries data.
  return Success(v != nullptr ? *v : json::value(json::object()));
}

Service::Answer Service::Groups(Call& c) {
  bool with_users = false, with_count = false;
  for (const auto& [k, v] : c.query) {
    // The key may be repeated to ask for both: "expand[]=users&expand[]=user_count". Other keys
    // are ignored, but an unknown value under this one is refused.
    if (k != "expand[]") continue;
    if (v == "users") with_users = true;
    else if (v == "user_count") with_count = true;
    else return BadRequest(fmt::format("unknown expansion {:?}", v));
  }
  const json::value users = state_.Section(tavsim::core::kUsers);
  json::array all_users = users.is_array() ? users.as_array() : json::array();
  const json::value groups = state_.Section(tavsim::core::kGroups);
  json::array out;
  if (groups.is_array()) {
    for (const auto& g : groups.as_array()) {
      const json::object& o = ObjectOr(g);
      json::object view{{"unique_id", Str(o, "id")}, {"name", Str(o, "name")}, {"system_name", Str(o, "system_name")}};
      const json::value* members = o.if_contains("users");
      const json::array member_ids = members != nullptr && members->is_array() ? members->as_array() : json::array();
      if (with_users) {
        json::array list;
        for (const auto& id : member_ids) {
          // A member id without a user record is skipped here but counted below: three ids of
          // which one is unknown give two users and a user_count of 3.
          if (const json::object* u = id.is_string() ? FindRecord(all_users, id.as_string()) : nullptr) {
            list.push_back(UserView(*u));
          }
        }
        view["users"] = std::move(list);
      }
      if (with_count) view["user_count"] = member_ids.size();
      out.push_back(std::move(view));
    }
  }
  return Success(std::move(out));
}

Service::Answer Service::GroupUserIDs(Call& c) {
  const std::string id = Lower(c.segs[1]);
  json::value groups = state_.Section(tavsim::core::kGroups);
  const json::object* g = groups.is_array() ? FindRecord(groups.as_array(), id) : nullptr;
  if (g == nullptr) return Failure(404, kCodeGroupNotFound, "group not found");
  const json::value* members = g->if_contains("users");
  return Success(members != nullptr && members->is_array() ? *members : json::value(json::array()));
}

namespace {

// The directory section of the facts, and the caller check every directory route makes.
json::object Directory(const tavsim::core::State& state) {
  const json::value facts = state.Section(kSection);
  const json::value* d = ObjectOr(facts).if_contains("directory");
  return d != nullptr && d->is_object() ? d->as_object() : json::object();
}

std::optional<std::pair<int, std::string>> Unauthorized(const pellix::http::Request& r) {
  // nullopt means that the caller may go on. The header only has to look like a UUID; it is not
  // looked up among the users.
  if (IsUuid(r.headers.Get("X-UserId"))) return std::nullopt;
  return std::pair<int, std::string>{401, DirEnvelope(0, "CODE_UNAUTHORIZED", "X-UserId is missing", nullptr)};
}

// page_num (from 1) and page_size (from 1) of a directory query.
std::optional<std::pair<std::size_t, std::size_t>> Page(const std::vector<std::pair<std::string, std::string>>& q) {
  // Zero stands for "not given", so a missing number and an explicit 0 are refused by the same
  // test at the end. The last of repeated keys wins.
  std::size_t num = 0, size = 0;
  for (const auto& [k, v] : q) {
    std::size_t* out = k == "page_num" ? &num : k == "page_size" ? &size : nullptr;
    if (out == nullptr) continue;
    // Plain digits keep stoul from throwing or taking a sign, and six of them at most keep
    // page_num times page_size below 10^12, within a 64-bit size_t.
    if (v.empty() || v.size() > 6 || !std::ranges::all_of(v, [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return std::nullopt;
    }
    *out = std::stoul(v);
  }
  if (num == 0 || size == 0) return std::nullopt;
  return std::pair{num, size};
}

Answer NotRegistered() {
  // The HTTP status is 200 here, so a client has to read code or codeS to see that it got no data.
  return {200, DirEnvelope(0, "CODE_DIRECTORY_NOT_REGISTERED", "directory not registered", nullptr)};
}

// What the import routes check first: a caller, a page, a registered directory.
struct ImportQuery {
  json::object dir;
  std::size_t num = 0, size = 0;
};
std::expected<ImportQuery, Answer> CheckImportQuery(const pellix::http::Request& r,
                                                    const std::vector<std::pair<std::string, std::string>>& query,
                                                    const tavsim::core::State& state) {
  // The order decides which error a request with several faults gets: first the caller, then the
  // page numbers, then the directory.
  if (auto denied = Unauthorized(r)) return std::unexpected(*denied);
  auto page = Page(query);
  if (!page) {
    return std::unexpected(
        Answer{400, DirEnvelope(0, "CODE_INVALID_PARAMS", "page_num and page_size must be positive", nullptr)});
  }
  ImportQuery q{.dir = Directory(state), .num = page->first, .size = page->second};
  if (!q.dir.contains("ldap")) return std::unexpected(NotRegistered());
  return q;
}

json::array PageOf(const json::array& all, std::size_t num, std::size_t size) {
  json::array out;
  // Page 2 of size 10 covers indexes 10 to 19, and a page past the end is empty. num must be at
  // least 1, as Page ensures, because num - 1 is unsigned and would wrap.
  for (std::size_t i = (num - 1) * size; i < all.size() && i < num * size; ++i) out.push_back(all[i]);
  return out;
}

}  // namespace

Service::Answer Service::LdapConfig(Call& c) {
  if (auto denied = Unauthorized(c.r)) return *denied;
  const json::object dir = Directory(state_);
  const json::value* cfg = dir.if_contains("ldap");
  if (cfg == nullptr || !cfg->is_object()) return NotRegistered();
  json::object out = cfg->as_object();
  // Only the exact value "true" shows the password. The mask is written to a copy, so the stored
  // configuration keeps the real one.
  if (c.Query("unmask") != "true" && out.contains("bind_password")) out["bind_password"] = "******";
  return {200, DirEnvelope(1, "CODE_SUCCESS", "success", std::move(out))};
}

Service::Answer Service::ImportRecords(Call& c) {
  const auto q = CheckImportQuery(c.r, c.query, state_);
  if (!q) return q.error();
  const json::value* records = q->dir.if_contains("importRecords");
  json::array all = records != nullptr && records->is_array() ? records->as_array() : json::array();
  // Newest first.
  auto created = [](const json::value& r) {
    const json::value* t = ObjectOr(r).if_contains("created_at");
    // A record without an integer time counts as 0 and so sorts after those with a positive time.
    return t != nullptr && t->is_int64() ? t->as_int64() : 0;
  };
  // Sorting comes before paging so that page 1 holds the newest records overall. The sort is
  // stable, which keeps records of equal time in stored order from one page request to the next.
  std::stable_sort(all.begin(), all.end(), [&](const json::value& a, const json::value& b) { return created(a) > created(b); });
  return {200, DirEnvelope(1, "CODE_SUCCESS", "success", PageOf(all, q->num, q->size))};
}

Service::Answer Service::DirectoryUsers(Call& c) {
  const auto q = CheckImportQuery(c.r, c.query, state_);
  if (!q) return q.error();
  // These are the directory's own entries from the facts, not the users of the identity API.
  const json::value* users = q->dir.if_contains("users");
  const json::array all = users != nullptr && users->is_array() ? users->as_array() : json::array();
  json::array items = PageOf(all, q->num, q->size);
  // num is the number of entries on this page, not the page number: page 3 of 25 users at size 10
  // gives num 5, page 3, total 25. It is taken before items is moved into the reply.
  json::object extra{{"num", items.size()}, {"page", q->num}, {"total", all.size()}};
  return {200, DirEnvelope(1, "CODE_SUCCESS", "success", std::move(items), std::move(extra))};
}

}  // namespace tavsim::identity
