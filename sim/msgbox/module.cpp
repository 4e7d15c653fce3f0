#include "sim/msgbox/module.h"

#include <random>

#include <boost/json.hpp>

#include "brevane/internal/service/http/engine.h"
#include "brevane/internal/service/http/ws/upgrader/upgrader.h"
#include "brevane/pkg/util/rfc3339.h"
#include "pellix/http/http.h"
#include "pellix/websocket/server/server.h"
#include "pellix/websocket/server/upgrader.h"
#include "pellix/net/port_hold.h"

namespace tavsim::msgbox {

namespace json = boost::json;
using tavsim::core::GetString;

namespace {

constexpr std::size_t kMaxBody = 1 << 20;

void Answer(pellix::http::ResponseWriter& w, int status, const json::value& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(json::serialize(body));
}

void Refuse(pellix::http::ResponseWriter& w, int status, std::string_view message) {
  Answer(w, status, json::object{{"rc", std::to_string(status)}, {"error", message}});
}

std::string NewToken() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

// The texts of a list, or the error of a value that is not one.
pellix::Result<std::set<std::string>> Texts(const json::object& o, std::string_view key) {
  std::set<std::string> out;
  const json::value* v = o.if_contains(key);
  if (!v) return out;
  if (!v->is_array()) return pellix::Failf("\"{}\" is not a list", key);
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return pellix::Failf("\"{}\" holds a value that is not a text", key);
    out.emplace(e.as_string());
  }
  return out;
}

std::string Field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The records of a state section by id.
std::map<std::string, json::object> ById(const json::object& doc, std::string_view section) {
  std::map<std::string, json::object> out;
  const json::value* list = doc.if_contains(section);
  if (!list || !list->is_array()) return out;
  for (const auto& v : list->as_array()) {
    if (v.is_object() && !Field(v.as_object(), "id").empty()) out.emplace(Field(v.as_object(), "id"), v.as_object());
  }
  return out;
}

json::object Event(std::string_view name, json::object data) {
  return json::object{
      {"type", "event"}, {"namespace", "common:controller"}, {"name", name}, {"payload", json::object{{"data", std::move(data)}}}};
}

// The message box's record of a group, from the state's group record; times it lacks are now.
json::object GroupRecord(const json::object& group) {
  std::string now = brevane::util::FormatRFC3339Nano(std::chrono::system_clock::now());
  json::object out{{"unique_id", Field(group, "id")},
                   {"name", Field(group, "name")},
                   {"up_id", Field(group, "up_id")},
                   {"up_ids", json::array()},
                   {"system_name", Field(group, "system_name")},
                   {"create_time", now},
                   {"updated_time", now}};
  for (std::string_view key : {"up_ids", "create_time", "updated_time"}) {
    if (const json::value* v = group.if_contains(key)) out[key] = *v;
  }
  return out;
}

// The message box's record of a deleted user, from the state's user record.
json::object UserDeleteRecord(const json::object& user) {
  json::object out{{"unique_id", Field(user, "id")}};
  for (std::string_view key : {"username", "first_name", "last_name", "email", "user_email", "status", "avatar_rpath2",
                               "sso_id", "sso_picture"}) {
    if (const json::value* v = user.if_contains(key); v && v->is_string()) out[key] = *v;
  }
  for (std::string_view key : {"extras", "roles", "create_time", "last_login", "update_time"}) {
    if (const json::value* v = user.if_contains(key)) out[key] = *v;
  }
  return out;
}

}  // namespace

Module::Module(tavsim::core::Host& host) : host_(host) {}

Module::~Module() { Stop(); }

void Module::AddOptions(CLI::App& app) {
  app.add_option("--msgbox-port", port_option_, "message box port on 127.0.0.1 (0: a free one)");
}

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("msgbox.info", "the message box's port and its open event feeds",
               [this](const json::object&) -> pellix::Result<json::object> {
                 std::lock_guard lock(mu_);
                 if (!engine_) return pellix::Failf("the message box is not running");
                 return json::object{{"port", port_}, {"feeds", feeds_server_->Clients().size()}};
               });
  commands.Add("msgbox.publish",
               "{name, data, type? (\"event\"), namespace? (\"common:controller\")}: pushes an event to its subscribers",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string name, GetString(req, "name"));
                 PX_ASSIGN_OR_RETURN(std::string type, GetString(req, "type", "event"));
                 PX_ASSIGN_OR_RETURN(std::string ns, GetString(req, "namespace", "common:controller"));
                 const json::value* data = req.if_contains("data");
                 json::object message = Event(name, json::object());
                 message["type"] = type;
                 message["namespace"] = ns;
                 message["payload"].as_object()["data"] = data ? *data : json::value();
                 return json::object{{"delivered", Publish(message)}};
               });
  commands.Add("msgbox.published", "the events posted to /mb/pub since the start",
               [this](const json::object&) -> pellix::Result<json::object> {
                 std::lock_guard lock(mu_);
                 return json::object{{"events", published_}};
               });
}

// Users removed from the state and groups added, changed or removed become events.
void Module::OnStateChange(const json::object& before, const json::object& after) {
  auto users_before = ById(before, "users");
  auto users_after = ById(after, "users");
  for (const auto& [id, user] : users_before) {
    if (!users_after.contains(id)) Publish(Event("user_delete", UserDeleteRecord(user)));
  }
  auto groups_before = ById(before, "groups");
  auto groups_after = ById(after, "groups");
  for (const auto& [id, group] : groups_after) {
    auto old = groups_before.find(id);
    if (old == groups_before.end()) {
      Publish(Event("user_group_add", GroupRecord(group)));
    } else if (old->second != group) {
      Publish(Event("user_group_update", GroupRecord(group)));
    }
  }
  for (const auto& [id, group] : groups_before) {
    if (!groups_after.contains(id)) Publish(Event("user_group_delete", GroupRecord(group)));
  }
}

pellix::Status Module::Start() {
  std::lock_guard lock(mu_);
  if (engine_) return pellix::Ok();
  if (!watching_) {
    host_.state().Watch([this](const json::object& before, const json::object& after) { OnStateChange(before, after); });
    watching_ = true;
  }
  upgrader_ = std::make_unique<pellix::websocket::server::Upgrader>();
  feeds_server_ = pellix::websocket::server::New(host_.log());
  brevane::service::http::EngineOptions opts;
  opts.host = "127.0.0.1";
  opts.port = port_ != 0 ? port_ : port_option_;  // a restart keeps its port
  auto engine = std::make_unique<brevane::service::http::Engine>(
      opts, [this](pellix::http::ResponseWriter& w, pellix::http::Request& r) { Serve(w, r); }, host_.log());
  if (auto st = engine->Listen(); !st) return pellix::Fail(pellix::Wrap(st.error(), "msgbox: listen"));
  port_ = engine->port();
  held_.Reset();
  engine->Serve();
  engine_ = std::move(engine);
  host_.log()->Info("message box on 127.0.0.1:{}", port_);
  return pellix::Ok();
}

void Module::Stop() {
  std::unique_ptr<brevane::service::http::Engine> engine;
  {
    std::lock_guard lock(mu_);
    engine = std::move(engine_);
  }
  if (!engine) return;
  (void)engine->StopNow(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  engine.reset();
  std::lock_guard lock(mu_);
  // Kept from other sockets until the module listens on it again.
  if (auto held = pellix::net::HoldTcpPort(port_)) {
    held_ = std::move(held->fd);
  } else {
    host_.log()->Warn("msgbox: {}", held.error());
  }
  feeds_server_.reset();
  upgrader_.reset();
  feeds_.clear();
  tokens_.clear();
}

int Module::Publish(const json::object& message) {
  std::string name = Field(message, "name");
  std::string type = Field(message, "type");
  std::string text = json::serialize(message);
  std::vector<std::string> targets;
  std::lock_guard lock(mu_);
  if (!feeds_server_) return 0;
  std::map<std::string, Filter> open;
  for (const auto& key : feeds_server_->Clients()) {
    auto it = feeds_.find(key);
    if (it == feeds_.end()) continue;
    if (it->second.names.contains(name) && (it->second.types.empty() || it->second.types.contains(type))) targets.push_back(key);
    open.insert(*it);
  }
  feeds_ = std::move(open);  // feeds that ended are forgotten
  int delivered = 0;
  for (const auto& key : targets) {
    if (auto st = feeds_server_->Send(key, text); st) {
      ++delivered;
    } else {
      host_.log()->Warn("msgbox: send {} to {}: {}", name, key, st.error());
    }
  }
  return delivered;
}

void Module::Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
  if (r.path == "/mb/sub") {
    if (r.method != "POST") return Refuse(w, 405, "method not allowed");
    return Subscribe(w, r);
  }
  if (r.path == "/mb/pub") {
    if (r.method != "POST") return Refuse(w, 405, "method not allowed");
    return Relay(w, r);
  }
  if (r.path.starts_with("/mb/") && r.path.find('/', 4) == std::string::npos) {
    if (r.method != "GET") return Refuse(w, 405, "method not allowed");
    return Feed(w, r, r.path.substr(4));
  }
  Refuse(w, 404, "not found");
}

// {"StringEquals": {"name": [...], "type": [...]}} -> {"rc": "0", "data": {"token": ...}}
void Module::Subscribe(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
  auto body = r.ReadAll(kMaxBody);
  if (!body) return Refuse(w, 413, body.error().message());
  boost::system::error_code ec;
  json::value doc = json::parse(*body, ec);
  const json::value* equals = !ec && doc.is_object() ? doc.as_object().if_contains("StringEquals") : nullptr;
  if (!equals || !equals->is_object()) return Refuse(w, 400, "want {\"StringEquals\": {\"name\": [...], \"type\": [...]}}");
  auto names = Texts(equals->as_object(), "name");
  auto types = Texts(equals->as_object(), "type");
  if (!names) return Refuse(w, 400, names.error().message());
  if (!types) return Refuse(w, 400, types.error().message());
  std::string token = NewToken();
  {
    std::lock_guard lock(mu_);
    tokens_[token] = Filter{std::move(*names), std::move(*types)};
  }
  Answer(w, 200, json::object{{"rc", "0"}, {"data", json::object{{"token", token}}}});
}

void Module::Feed(pellix::http::ResponseWriter& w, pellix::http::Request& r, const std::string& token) {
  Filter filter;
  std::string key;
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return Refuse(w, 404, "unknown subscription token");
    filter = it->second;
    key = fmt::format("{}#{}", token, ++feed_counter_);
  }
  auto conn = brevane::service::http::ws::upgrader::Upgrade(*upgrader_, w, r);
  if (!conn) {
    host_.log()->Warn("msgbox: event feed: {}", conn.error());
    return;
  }
  std::lock_guard lock(mu_);
  feeds_[key] = std::move(filter);
  feeds_server_->Register(key, std::move(*conn));
}

// Records an event of the daemon and pushes it to the feeds subscribed to it.
void Module::Relay(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
  auto body = r.ReadAll(kMaxBody);
  if (!body) return Refuse(w, 413, body.error().message());
  boost::system::error_code ec;
  json::value doc = json::parse(*body, ec);
  if (ec || !doc.is_object() || Field(doc.as_object(), "name").empty()) {
    return Refuse(w, 400, "want an event {\"type\", \"namespace\", \"name\", \"payload\"}");
  }
  {
    std::lock_guard lock(mu_);
    published_.push_back(doc);
  }
  Publish(doc.as_object());
  Answer(w, 200, json::object{{"rc", "0"}});
}

}  // namespace tavsim::msgbox
