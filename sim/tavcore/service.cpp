/*
 * Answers websocket requests and HTTP calls in place of a console's core service and alarm
 * manager, out of a shared state document and in-memory tokens. A websocket message goes through
 * Handle, which logs or counts it, lets a planned fault take over, and otherwise passes it to
 * Dispatch. An HTTP call goes through Serve, which logs it, checks its own faults and then picks
 * one of three routers. mu_ guards the faults, log, counter, tokens and notify settings.
 * notify_mu_ guards the threads that post alarm notifications, which the destructor joins.
 */
#include "sim/tavcore/service.h"

#include <thread>

#include "pellix/restclient/restclient.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "brevane/pkg/yspv4/message/event/event.h"
#include "brevane/pkg/yspv4/message/request/request.h"
#include "brevane/pkg/yspv4/message/response/response.h"

namespace tavsim::tavcore {
namespace {

namespace json = boost::json;
namespace yspv4 = brevane::yspv4;
using tavsim::core::kConsole;
using tavsim::core::kUsers;

// 8 << 20 is 8,388,608 bytes; Serve answers 413 when the body cannot be read within it.
constexpr std::size_t kMaxBody = 8 << 20;
// User-record keys that never leave the simulator in a user object.
constexpr std::string_view kPrivateKeys[] = {"password", "credential"};

// A missing key and a value that is no string both come back as empty text, so callers test for
// empty() and need no separate type check.
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Returns a reference into the argument or to one shared empty object, so chains such as
// AsObject(At(...)) work on missing data without null checks. The argument must outlive the use of
// the result.
const json::object& AsObject(const json::value& v) {
  static const json::object kEmpty;
  return v.is_object() ? v.as_object() : kEmpty;
}

// The member under key, or null.
const json::value& At(const json::object& o, std::string_view key) {
  // A missing member and an explicit JSON null look the same to callers, which lets them test
  // is_null() for both.
  static const json::value kNull;
  const json::value* v = o.if_contains(key);
  return v != nullptr ? *v : kNull;
}

const json::object* FindUser(const json::value& users, std::string_view id) {
  if (!users.is_array()) return nullptr;
  // With duplicate ids the first record wins. An empty id would match a record that has no "id",
  // which is why GetUserById tests for it separately.
  for (const auto& u : users.as_array()) {
    if (u.is_object() && Str(u.as_object(), "id") == id) return &u.as_object();
  }
  return nullptr;
}

// The owner: the console fact "owner", else the first user record marked "isOwner".
std::string OwnerID(const json::object& console, const json::value& users) {
  // The fact wins even when no user record carries that id.
  if (std::string owner = Str(console, "owner"); !owner.empty()) return owner;
  if (users.is_array()) {
    for (const auto& u : users.as_array()) {
      const json::object& rec = AsObject(u);
      // Only a JSON true counts; the number 1 or the text "true" does not. The search ends at the
      // first flagged record, so a flagged record without an id yields "".
      if (const auto* flag = rec.if_contains("isOwner"); flag != nullptr && *flag == true) return Str(rec, "id");
    }
  }
  return "";
}

// A user as the "userChanged" event carries it.
json::object EventUser(const json::object& record) {
  json::object out;
  for (const auto& [k, v] : record) {
    // The filter looks at top-level keys; nested values are copied whole.
    if (std::ranges::find(kPrivateKeys, std::string_view(k)) == std::end(kPrivateKeys)) out[k] = v;
  }
  // Set after the copy so that it replaces a "unique_id" the record may hold. The plain "id" stays
  // in the event beside it.
  out["unique_id"] = Str(record, "id");
  return out;
}

// Two lower-case hex digits per byte, so 32 bytes give 64 characters.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // RAND_bytes reports success with 1. Other results throw, so no token is made from the
  // zero-filled buffer.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  std::string out;
  // The unsigned type matters: a byte such as 0xf0 would be negative as a signed char and would
  // not format as two digits. 0x0a gives "0a".
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Parses without throwing. Serve passes the raw text as the fallback, so a body that is not JSON,
// an empty one included, is logged as a string.
json::value ParseOr(std::string_view text, json::value fallback) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return ec ? fallback : v;
}

std::string ErrorBody(std::string_view message) { return json::serialize(json::object{{"message", message}}); }

}  // namespace

// The state is held by reference and must outlive the service, including the notifier threads that
// the destructor waits for.
Service::Service(tavsim::core::State& state, pellix::logger::LoggerPtr log) : state_(state), log_(std::move(log)) {}

std::optional<std::string> Service::Handle(std::string_view bytes) {
  auto m = yspv4::CreateMessage(bytes);
  if (!m || m->Header() == nullptr || m->Header()->type != yspv4::kRequest) {
    log_->Warn("tavcore: a message that is no request, skipped");
    return std::nullopt;
  }
  // The request takes over the message, so the header checks above have to come first.
  yspv4::message::request::Request request(std::move(*m));
  const std::string action = request.Action();
  json::value payload;
  std::optional<std::string> text;
  // A payload is either JSON or text. With neither, payload stays null and text stays unset, and
  // the handlers report that as a bad request where they need one.
  if (const auto* v = std::get_if<json::value>(&request.Payload())) {
    payload = *v;
  } else if (const auto* t = std::get_if<std::string>(&request.Payload())) {
    text = *t;
  }
  if (action == "info") {
    // The "info" requests are counted and kept out of the log, so Requests() can be compared with
    // an exact list of the other actions however often a client polls.
    std::lock_guard lock(mu_);
    ++info_requests_;
  } else {
    // Logged before the fault is looked up, so a request that gets no reply can still be found.
    // Record takes mu_ itself.
    Record(json::object{{"via", "ipc"}, {"action", action}, {"payload", text ? json::value(*text) : payload}});
  }
  Reply reply;
  if (auto fault = TakeFault(action)) {
    // The fault has already been used up by one at this point, although nothing is sent.
    if (fault->silent) return std::nullopt;
    reply.code = fault->error_code;
    reply.error = fault->error;
  } else {
    reply = Dispatch(action, payload, text);
  }
  // The reply repeats the request's id so the client can match the two. Code 0 is what a
  // successful handler leaves in place.
  auto response = yspv4::message::response::New(request.ID(), reply.code, reply.error);
  // Text and JSON results stay distinct types on the wire: a shared token is text, a user is JSON.
  // A handler that sets neither sends no result.
  if (reply.text) {
    response.SetResult(*reply.text);
  } else if (reply.json) {
    response.SetResult(*reply.json);
  }
  return response.Bytes();
}

Service::Reply Service::Dispatch(const std::string& action, const json::value& payload,
                                 const std::optional<std::string>& text) {
  // regex_match needs the whole action to fit: "sendInviteEmail" and "sendEmail" do, "resendEmail"
  // and "sendEmailNow" do not. Being static, the pattern is compiled once.
  static const std::regex kEmail("send.*Email");
  if (action == "info") return Reply{.json = json::value(Info())};
  if (action == "getUserById") {
    if (!text) return Reply{.code = 400, .error = "getUserById: the user id must be text"};
    return GetUserById(*text);
  }
  if (action == "createSharedToken") return CreateSharedToken(payload);
  if (action == "revokeSharedToken") return RevokeSharedToken(payload);
  if (action == "updateApplicationDeviceList") return UpdateDevices(payload);
  if (action == "removeApplicationDevice") return RemoveDevice(payload);
  if (std::regex_match(action, kEmail)) return Reply{};  // recorded above
  return Reply{.code = 404, .error = fmt::format("unknown action {}", action)};
}

json::object Service::Info() const {
  // One snapshot serves both the facts and the users, so the owner is worked out from a single
  // moment of the state.
  const json::object doc = state_.Snapshot();
  const json::object& console = AsObject(At(doc, kConsole));
  const json::value& users = At(doc, kUsers);
  // The steady clock keeps the uptime from jumping when the wall clock is changed. It is rounded
  // down below, so 12.9 seconds are reported as 12.
  const auto uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  json::object info{
      {"name", ""},
      {"mac", ""},
      {"anonymous_device_id", ""},
      {"deviceId", ""},
      {"isInternalUser", false},
      {"hasInternet", true},
      {"isSetup", true},
      {"uptime", std::floor(uptime)},
      {"memory", {{"free", 2147483648}, {"total", 8589934592}, {"available", 4294967296}}},
      {"cpu", {{"currentload", 3.5}, {"temperature", 45.0}}},
      {"tavstorage", json::object()},
      {"hardware", {{"sysid", At(console, "sysid").is_int64() ? At(console, "sysid") : json::value(0)},
                    {"uuid", Str(console, "serial")},
                    {"name", Str(console, "model")},
                    {"shortname", Str(console, "model")},
                    {"firmwareVersion", Str(console, "firmwareVersion")}}},
      {"network", json::object()},
      {"clientNetwork", json::array()},
      {"firmware", {{"token", ""}, {"releaseChannel", "release"}}},
      {"features",
       {{"supportForm", true},
        {"notifications", true},
        {"deviceList", {{"partialUpdates", true}, {"autolinkDevices", false}, {"ysp4Events", true}}},
        {"mfa", true},
        {"sharedTokens", true},
        {"infoApis", {{"firmwareUpdate", true}}},
        {"cloud", {{"applicationEvents", true}, {"applicationEventsHttp", true}}}}},
      {"timezone", "UTC"},
      {"owner", json::object()},
      {"sendDiagnostics", "anonymous"},
      {"sfpAggregation", false},
      {"ssh", false},
  };
  // Facts named like a key of the reply replace it.
  for (const auto& [k, v] : console) {
    // A fact replaces a top-level default as a whole and is not merged: a "features" fact would
    // drop the other feature flags. Facts without such a key, "serial" for one, show up only where
    // the table above reads them. "owner" and "hardware" have another shape in the reply and are
    // built separately.
    if (k != "owner" && k != "hardware" && info.contains(k)) info[k] = v;
  }
  // The reply carries the owner as an object, {"id": ...}, while the fact is plain text. Without
  // an owner the empty object from the table stays.
  if (std::string owner = OwnerID(console, users); !owner.empty()) info["owner"] = json::object{{"id", owner}};
  return info;
}

json::object Service::ConsoleStatus() const {
  const json::value section = state_.Section(kSection);
  json::object status = AsObject(At(AsObject(section), "consoleStatus"));
  // The fact overrides a "state" inside the entry; an absent or empty fact leaves the entry's own
  // value.
  if (std::string s = Str(AsObject(state_.Section(kConsole)), "state"); !s.empty()) status["state"] = s;
  return status;
}

// Compares by user id, not by position, so reordering the list gives no events. Adds and updates
// come first in the order of the new list, then deletes in the order of the old one, then updates
// caused by a change of owner.
std::vector<json::object> Service::UserChanges(const json::object& before, const json::object& after) {
  const json::value& old_users = At(before, kUsers);
  const json::value& new_users = At(after, kUsers);
  std::vector<json::object> events;
  auto event = [&](std::string_view action, const json::object& rec) {
    events.push_back(json::object{{"action", action}, {"user", EventUser(rec)}});
  };
  if (new_users.is_array()) {
    for (const auto& u : new_users.as_array()) {
      const json::object& rec = AsObject(u);
      const json::object* old = FindUser(old_users, Str(rec, "id"));
      if (old == nullptr) {
        // The comparison that follows covers the full record, private keys too. A changed password
        // therefore gives an "update", though EventUser leaves the password out.
        event("add", rec);
      } else if (*old != rec) {
        event("update", rec);
      }
    }
  }
  if (old_users.is_array()) {
    for (const auto& u : old_users.as_array()) {
      const json::object& rec = AsObject(u);
      // The event is built from the old record, since the new list no longer has one.
      if (FindUser(new_users, Str(rec, "id")) == nullptr) event("delete", rec);
    }
  }
  // A new owner of the console (its fact "owner", or the flag moving) changes two users:
  // who the owner was and who it is now, as the platform tells them.
  const std::string was = OwnerID(AsObject(At(before, kConsole)), old_users);
  // Both owners are worked out against their own document, so a change of the fact and a moved
  // "isOwner" flag are noticed alike.
  const std::string now = OwnerID(AsObject(At(after, kConsole)), new_users);
  if (was != now) {
    for (const std::string& id : {was, now}) {
      // The record comes from the new list. A former owner who was removed is not found here and
      // keeps just the "delete" event from above.
      const json::object* rec = id.empty() ? nullptr : FindUser(new_users, id);
      if (rec == nullptr) continue;
      // When the "isOwner" flag moves, both records differ and have their "update" already; this
      // check avoids a second one. When only the fact changes, no record differs and both events
      // come from here.
      const bool told = std::ranges::any_of(events, [&](const json::object& e) {
        return Str(AsObject(e.at("user")), "unique_id") == id;
      });
      if (!told) event("update", *rec);
    }
  }
  return events;
}

std::string Service::Event(std::string_view name, const json::value& payload) {
  auto event = yspv4::message::event::New(name);
  event.SetPayload(payload);
  return event.Bytes();
}

Service::Reply Service::GetUserById(const std::string& id) {
  // A local copy of the document keeps rec, users and console valid until the reply is built.
  const json::object doc = state_.Snapshot();
  const json::value& users = At(doc, kUsers);
  const json::object* rec = FindUser(users, id);
  // The empty id is refused because FindUser would match it with a record lacking an "id".
  if (rec == nullptr || id.empty()) return Reply{.code = 404, .error = fmt::format("user {} not found", id)};
  const json::object& console = AsObject(At(doc, kConsole));
  const bool owner = OwnerID(console, users) == id;
  // Takes the record's value only if its JSON kind equals that of the fallback, so clients get
  // stable types: "permissions" stored as an array is answered as {}. "isSuperAdmin" falls back to
  // whether the user is the owner.
  auto field = [&](std::string_view key, json::value fallback) {
    const json::value* v = rec->if_contains(key);
    return v != nullptr && v->kind() == fallback.kind() ? *v : fallback;
  };
  return Reply{.json = json::object{{"isOwner", owner},
                                    {"isSuperAdmin", field("isSuperAdmin", owner)},
                                    {"permissions", field("permissions", json::object())},
                                    {"scopes", field("scopes", json::array())},
                                    {"sso_uuid", field("sso_uuid", "")},
                                    {"unique_id", id}}};
}

Service::Reply Service::CreateSharedToken(const json::value& payload) {
  if (!payload.is_object()) return Reply{.code = 400, .error = "createSharedToken: the settings must be an object"};
  const json::object& cfg = payload.as_object();
  // Missing and null are both accepted. 3600 passes; "soon" and 3.5 are answered with 400.
  for (std::string_view key : {"ttl", "maxConnections"}) {
    const json::value* v = cfg.if_contains(key);
    if (v != nullptr && !v->is_null() && !v->is_int64() && !v->is_uint64()) {
      return Reply{.code = 400, .error = fmt::format("createSharedToken: {} must be an integer or null", key)};
    }
  }
  // Made before the lock is taken, so a failure of the random source leaves the token list
  // untouched.
  std::string token = RandomHex(32);
  std::lock_guard lock(mu_);
  // The list keeps its own copy of the token, which makes the later move into the reply valid.
  // Settings that were not given are stored as null.
  tokens_.push_back(json::object{{"token", token},
                                 {"ttl", At(cfg, "ttl")},
                                 {"maxConnections", At(cfg, "maxConnections")}});
  return Reply{.text = std::move(token)};
}

Service::Reply Service::RevokeSharedToken(const json::value& payload) {
  const std::string token = Str(AsObject(payload), "token");
  std::lock_guard lock(mu_);
  auto it = std::ranges::find_if(tokens_, [&](const json::value& t) { return Str(AsObject(t), "token") == token; });
  // A payload that is no object ends up here with an empty token. Revoking the same token twice
  // gives 404 the second time, as the first call removed it.
  if (token.empty() || it == tokens_.end()) return Reply{.code = 404, .error = "shared token not found"};
  tokens_.erase(it);
  return Reply{};
}

Service::Reply Service::UpdateDevices(const json::value& payload) {
  const json::object& req = AsObject(payload);
  const std::string app = Str(req, "application");
  const json::value* devices = req.if_contains("devices");
  if (app.empty() || devices == nullptr || !devices->is_array()) {
    return Reply{.code = 400, .error = "updateApplicationDeviceList: want application and devices"};
  }
  // Adds or replaces entries and leaves devices that the request does not name. With
  // [{"mac":"aa"}] stored, a request for "aa" and "bb" replaces the first entry whole and appends
  // the second.
  auto st = state_.Update([&](json::object& doc) -> pellix::Status {
    json::value& section = doc[kSection];
    // Missing levels, or levels of the wrong type, are made on the way down, so the path section,
    // "devices", application exists even for an empty device list.
    if (!section.is_object()) section = json::object();
    json::value& lists = section.as_object()["devices"];
    if (!lists.is_object()) lists = json::object();
    json::value& list = lists.as_object()[app];
    if (!list.is_array()) list = json::array();
    for (const auto& d : devices->as_array()) {
      const std::string mac = Str(AsObject(d), "mac");
      auto& items = list.as_array();
      // A device without a "mac" matches nothing, so it is appended each time it is sent.
      auto it = std::ranges::find_if(items, [&](const json::value& x) { return !mac.empty() && Str(AsObject(x), "mac") == mac; });
      if (it != items.end()) {
        *it = d;
      } else {
        items.push_back(d);
      }
    }
    return pellix::Ok();
  });
  if (!st) return Reply{.code = 500, .error = st.error().message()};
  return Reply{};
}

Service::Reply Service::RemoveDevice(const json::value& payload) {
  const json::object& req = AsObject(payload);
  const std::string app = Str(req, "application");
  const std::string mac = Str(req, "deviceMac");
  if (app.empty() || mac.empty()) return Reply{.code = 400, .error = "removeApplicationDevice: want application and deviceMac"};
  auto st = state_.Update([&](json::object& doc) -> pellix::Status {
    json::value& section = doc[kSection];
    json::value* lists = section.is_object() ? section.as_object().if_contains("devices") : nullptr;
    json::value* list = lists != nullptr && lists->is_object() ? lists->as_object().if_contains(app) : nullptr;
    if (list != nullptr && list->is_array()) {
      auto& items = list->as_array();
      // Takes out every entry with this address, duplicates included. An unknown application or
      // address changes no list and still counts as success.
      items.erase(std::remove_if(items.begin(), items.end(),
                                 [&](const json::value& x) { return Str(AsObject(x), "mac") == mac; }),
                  items.end());
    }
    return pellix::Ok();
  });
  if (!st) return Reply{.code = 500, .error = st.error().message()};
  return Reply{};
}

// The tag passed by these three entry points is logged as "via" and also selects the router in
// Serve.
void Service::ServeCore(pellix::http::ResponseWriter& w, pellix::http::Request& r) { Serve(w, r, "http"); }
void Service::ServeAlarm(pellix::http::ResponseWriter& w, pellix::http::Request& r) { Serve(w, r, "alarm"); }
void Service::ServeAlarmUser(pellix::http::ResponseWriter& w, pellix::http::Request& r) { Serve(w, r, "alarmUser"); }

Service::~Service() {
  std::vector<std::thread> notifiers;
  {
    std::lock_guard lock(notify_mu_);
    // The list is taken out under the lock and joined after its release, so the lock is not held
    // through posts that may last until their time-out.
    notifiers.swap(notifiers_);
  }
  // The threads use this object, so they must end before its members go. Destroying a std::thread
  // that is still joinable would also end the program.
  for (auto& t : notifiers) t.join();
}

void Service::SetNotifyTarget(std::string url) {
  std::lock_guard lock(mu_);
  notify_target_ = std::move(url);
}

void Service::SetMatching(bool on) {
  std::lock_guard lock(mu_);
  matching_ = on;
}

// The target set by SetNotifyTarget wins over the state entry. The lock is released before the
// state is read, and callers must not hold mu_, which is not recursive.
std::string Service::NotifyTarget() const {
  {
    std::lock_guard lock(mu_);
    if (!notify_target_.empty()) return notify_target_;
  }
  const json::value section = state_.Section(kAlarmSection);
  const auto* t = section.is_object() ? section.as_object().if_contains("notifyTarget") : nullptr;
  return t != nullptr && t->is_string() ? std::string(t->as_string()) : std::string();
}

pellix::Result<int> Service::PostNotify(const json::object& envelope) {
  const std::string target = NotifyTarget();
  if (target.empty()) return pellix::Failf("no notify target");
  pellix::restclient::Client client({.base_url = "", .timeout = std::chrono::seconds(10), .proxy = ""});
  pellix::restclient::Request req{.method = "POST", .path = target};
  req.Json(envelope);
  // A transport failure returns here, before Record, so the log holds just the posts that got an
  // answer. An error status such as 500 is an answer: it is logged and returned as a value.
  PX_ASSIGN_OR_RETURN(auto resp, client.Do(pellix::Context::Background(), std::move(req)));
  Record(json::object{{"via", "notify"}, {"path", target}, {"status", resp.status}, {"body", envelope}});
  return static_cast<int>(resp.status);
}

void Service::Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r, std::string_view via) {
  // A body that cannot be read is answered with 413 at once: it is not logged and uses up no
  // fault.
  auto body = r.ReadAll(kMaxBody);
  Answer answer;
  if (!body) {
    answer = {413, ErrorBody(body.error().message())};
  } else {
    Record(json::object{{"via", via},
                        {"method", r.method},
                        {"path", r.path},
                        {"query", r.raw_query},
                        {"contentType", r.headers.Get("Content-Type")},
                        {"source", r.headers.Get("X-Source")},
                        {"body", ParseOr(*body, json::value(*body))}});
    // A planned answer replaces the routing, so the request has no effect on alarms and raises no
    // notifications.
    if (auto fault = TakeHTTPFault(r.method, r.path)) {
      answer = *fault;
    } else {
      answer = via == "alarm"       ? RouteAlarm(r, *body)
               : via == "alarmUser" ? alarms_.RoutePerUser(r, *body)
                                    : RouteCore(r, *body);
    }
  }
  // Headers have to be set before WriteHeader sends them. Answers with an empty body, the 204 ones
  // among them, get neither a content type nor a write.
  if (!answer.second.empty()) w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(answer.first);
  if (!answer.second.empty()) (void)w.Write(answer.second);
}

// A peer console's answer to a drive-state request, from the entry "peerDriveStates"
// ({<device id>: {<drive name>: {"state": <drive state>} or {"status": <HTTP status>}}}):
// the requested drives that have an entry (every one when the request names none) answer
// with their states; one of them with a status fails the whole request with it. A request
// of another type, or for a device or drives without entries, gets the default answer.
std::optional<Service::Answer> Service::PeerDriveStateAnswer(const json::object& section, const json::object& request) {
  const json::object& devices = AsObject(At(section, "peerDriveStates"));
  const json::object& drives = AsObject(At(devices, Str(request, "deviceId")));
  const json::object& payload = AsObject(At(request, "payload"));
  if (drives.empty() || Str(payload, "Type") != "remote-backup:drive-state") return std::nullopt;
  // Names that are missing or not an array select every drive; an empty array selects none and
  // leads to the default answer.
  const json::value& names = At(AsObject(At(payload, "Data")), "driveNames");
  std::vector<std::string> wanted;
  if (names.is_array()) {
    for (const auto& n : names.as_array()) {
      // Unknown names are dropped silently: with entries for "Vault" and "Plain", asking for
      // "Vault", "Plain" and "Other" answers for the first two.
      if (n.is_string() && drives.contains(n.as_string())) wanted.emplace_back(n.as_string());
    }
  } else {
    for (const auto& [name, entry] : drives) wanted.emplace_back(name);
  }
  if (wanted.empty()) return std::nullopt;
  json::object states;
  for (const auto& name : wanted) {
    const json::object& entry = AsObject(At(drives, name));
    // The first integer status ends the loop, and the states gathered so far are discarded.
    if (const json::value& status = At(entry, "status"); status.is_int64()) {
      return Answer{static_cast<int>(status.as_int64()), ErrorBody(fmt::format("drive {} cannot be asked", name))};
    }
    states[name] = At(entry, "state");
  }
  // Serialized twice on purpose of the format: "result" is a string that itself holds JSON, so the
  // client has to parse it a second time.
  return Answer{200, json::serialize(json::object{{"result", json::serialize(json::object{{"drives", std::move(states)}})}})};
}

Service::Answer Service::RouteCore(const pellix::http::Request& r, const std::string& body) {
  const std::string& path = r.path;
  const json::value state = state_.Section(kSection);
  // A reference into state, which therefore has to stay a named local for the whole function.
  const json::object& section = AsObject(state);
  // The stored section entry if there is one, else the default. An entry stored as null counts as
  // absent.
  auto entry = [&](std::string_view key, json::value fallback) {
    const json::value& v = At(section, key);
    return json::serialize(v.is_null() ? fallback : v);
  };
  auto json_body = [&]() -> std::optional<json::value> {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return std::nullopt;
    return v;
  };
  if (r.method == "POST" && path.starts_with("/api/cloud/dm/")) {
    auto v = json_body();
    if (!v || !v->is_object() || !v->as_object().contains("deviceId") || !v->as_object().contains("payload")) {
      return {400, ErrorBody("want deviceId, userSsoId and payload")};
    }
    // Peer drive states go first; the configured "cloudDMResult", or "ok" without one, answers
    // what they decline.
    if (auto peer = PeerDriveStateAnswer(section, v->as_object())) return *peer;
    return {200, json::serialize(json::object{{"result", At(section, "cloudDMResult").is_null() ? json::value("ok") : At(section, "cloudDMResult")}})};
  }
  if (r.method == "GET" && path == "/api/cloud/status") return {200, entry("cloudStatus", json::object{{"connected", true}})};
  // A console that runs the daemon lists its application, running and configured.
  if (r.method == "GET" && path == "/api/applications") {
    return {200, entry("applications", json::array{json::object{{"name", "drive"}, {"version", "1.0.0"}, {"status", "running"},
                                                                {"state", "running"}, {"type", "application"},
                                                                {"isRunning", true}, {"isConfigured", true}}})};
  }
  // Any valid JSON will do here, not just an object, but an empty body fails to parse and gets
  // 400.
  if (r.method == "POST" && path.starts_with("/api/cloud/applicationEvent/")) {
    if (!json_body()) return {400, ErrorBody("the event payload is not JSON")};
    return {204, ""};
  }
  if (r.method == "POST" && path == "/mb/pub") {
    auto v = json_body();
    if (!v || !v->is_object()) return {400, ErrorBody("the message-box event must be a JSON object")};
    return {200, "{}"};
  }
  return {404, ErrorBody(fmt::format("{} {} not found", r.method, path))};
}

Service::Answer Service::RouteAlarm(const pellix::http::Request& r, const std::string& body) {
  // Checked ahead of the paths, so an unknown path without the header gets 400 and not 404.
  if (r.headers.Get("X-Source").empty()) return {400, ErrorBody("missing X-Source")};
  // The parses further down have no error code and would throw on bad text; this check guards
  // them.
  const bool is_json = [&] {
    boost::system::error_code ec;
    (void)json::parse(body, ec);
    return !ec;
  }();
  if (r.method == "POST" && r.path == "/api/v1/alarms/manifest") return {204, ""};
  if (r.method == "PUT" && r.path == "/api/v1/alarms") {
    if (!is_json) return {400, ErrorBody("the alarms are not JSON")};
    return alarms_.Reset(json::parse(body));
  }
  if (r.method == "POST" && r.path == "/api/v1/alarms/events") {
    if (!is_json) return {400, ErrorBody("the event is not JSON")};
    bool matching = false;
    {
      // The flag is copied in a scope of its own because NotifyTarget, called next, locks mu_ too.
      std::lock_guard lock(mu_);
      matching = matching_;
    }
    matching = matching && !NotifyTarget().empty();
    // The console calls back after it has answered the report.
    if (matching) {
      auto envelopes = alarms_.Matches(json::parse(body));
      if (!envelopes.empty()) {
        std::lock_guard lock(notify_mu_);
        // The thread owns the envelopes, so it does not depend on this request. The posting
        // happens off the request's path, which lets the 202 go out without waiting for the
        // target.
        notifiers_.emplace_back([this, envelopes = std::move(envelopes)] {
          for (const auto& e : envelopes) {
            // A failed post is logged and the next envelope still goes out.
            if (auto st = PostNotify(e.as_object()); !st) log_->Warn("alarm notify: {}", st.error());
          }
        });
      }
    }
    return {202, ""};
  }
  return {404, ErrorBody(fmt::format("{} {} not found", r.method, r.path))};
}

std::optional<Fault> Service::TakeFault(const std::string& action) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Faults are tried in the order they were added. One with an empty action fits everything but
    // "info", so failing a poll takes a fault that names it.
    if (it->action != action && !(it->action.empty() && action != "info")) continue;
    Fault f = *it;
    // With times 2 the first use leaves 1 and the second reaches 0 and erases the entry; a
    // negative count stays until Reset. Erasing ends the use of the iterator, hence the copy
    // above.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

std::optional<Service::Answer> Service::TakeHTTPFault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = http_faults_.begin(); it != http_faults_.end(); ++it) {
    // Method and path must both be equal to the fault's; there is no wildcard as with the
    // websocket faults.
    if (it->method != method || it->path != path) continue;
    Answer a{it->status, it->body};
    if (it->times > 0 && --it->times == 0) http_faults_.erase(it);
    return a;
  }
  return std::nullopt;
}

// Locks mu_, so it must not be called with that lock held.
void Service::Record(json::object entry) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(entry));
}

void Service::AddFault(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void Service::AddHTTPFault(HTTPFault fault) {
  std::lock_guard lock(mu_);
  http_faults_.push_back(std::move(fault));
}

json::array Service::Requests() const {
  // The copy is made under the lock, so the caller can read it while further requests are logged.
  std::lock_guard lock(mu_);
  return requests_;
}

std::int64_t Service::InfoRequests() const {
  std::lock_guard lock(mu_);
  return info_requests_;
}

json::array Service::SharedTokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

// Leaves the shared tokens, the notify settings and the stored alarms as they are.
void Service::Reset() {
  std::lock_guard lock(mu_);
  faults_.clear();
  http_faults_.clear();
  requests_.clear();
  info_requests_ = 0;
}

}  // namespace tavsim::tavcore
