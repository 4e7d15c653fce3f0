/*
 * Runs the simulated core service's loopback servers: an HTTP engine whose "/ipc" path becomes a
 * websocket, two alarm engines, a gRPC server for console status and log uploads, and a TLS device
 * database when both its files are given. Start binds all listeners before an HTTP engine serves;
 * Stop takes the servers out under mu_, ends them outside it and holds their ports for the next
 * Start. A state watcher pushes user events to the websocket clients and refreshes the status
 * stream. The Service object survives a stop, while the log record and gRPC faults go with the
 * StatusServer.
 */
#include "sim/tavcore/module.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "brevane/internal/service/http/engine.h"
#include "brevane/internal/service/http/ws/upgrader/upgrader.h"
#include "pellix/websocket/server/server.h"
#include "pellix/websocket/server/upgrader.h"
#include "pellix/net/port_hold.h"
#include "sim/grpcstream/grpcstream.h"
#include "tavix/core/cloud_proxy/v1/api.grpc.pb.h"
#include "tavix/core/console/v1/api.grpc.pb.h"

namespace tavsim::tavcore {

namespace json = boost::json;
namespace console = tavix::core::console::v1;
using tavsim::core::GetBool;
using tavsim::core::GetInt;
using tavsim::core::GetString;

// The console status as a stream message; a status that does not parse is logged and
// sent empty.
console::ConsoleStatusResponse StatusMessage(const json::object& status, const pellix::logger::LoggerPtr& log) {
  console::ConsoleStatusResponse msg;
  google::protobuf::util::JsonParseOptions opts;
  // Extra keys in the stored status are tolerated here. "tavcore.set consoleStatus" parses without
  // this option, so it refuses them before they are stored.
  opts.ignore_unknown_fields = true;
  if (auto st = google::protobuf::util::JsonStringToMessage(json::serialize(status), &msg, opts); !st.ok()) {
    log->Warn("tavcore: console status does not parse: {}", st.ToString());
    // A failed parse can leave the fields read so far in msg; clearing it keeps a half-filled
    // status off the stream.
    msg.Clear();
  }
  return msg;
}

namespace cloudproxy = tavix::core::cloud_proxy::v1;

// A canned answer for the next FabricSystemLogs calls.
struct ProxyFault {
  int status = 0;         // a gRPC status code; 0 answers
  bool failure = false;   // answer `failure` instead of `success`
  int failed_count = 0;   // of a `success` answer
  int delay_ms = 0;       // before answering (the caller's deadline may pass)
  // Just a positive count is counted down; 0 stays at the front of the queue like a negative one.
  int times = 1;          // calls left; negative: until reset
};

// The cloud proxy's FabricSystemLogs: every entry it is sent is kept (as JSON with the
// schema's field names and enum numbers) and the call is answered as the fault says.
class CloudProxyServer final : public cloudproxy::CloudProxyAPI::Service {
 public:
  // The order decides what is recorded: a call cancelled during its delay, or failed with a gRPC
  // status, returns before its entries reach logs_, while one answered with `failure` has already
  // stored them.
  grpc::Status FabricSystemLogs(grpc::ServerContext* ctx, const cloudproxy::FabricSystemLogsRequest* req,
                                cloudproxy::FabricSystemLogsResponse* reply) override {
    std::optional<ProxyFault> fault;
    {
      std::lock_guard lock(mu_);
      if (!faults_.empty()) {
        // The fault is copied because the next line may erase it from the queue, and the rest of
        // the call runs without the lock.
        fault = faults_.front();
        // With times 2, the first call leaves 1, the second reaches 0 and drops the fault, and the
        // third call sees whatever was queued next. A fault that is never dropped keeps the later
        // ones waiting until Reset.
        if (faults_.front().times > 0 && --faults_.front().times == 0) faults_.erase(faults_.begin());
      }
    }
    // The wait happens with mu_ released, so other calls, Logs and Reset go on while this one is
    // delayed.
    if (fault && fault->delay_ms > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault->delay_ms);
      // Sleeping in 10 ms slices lets a cancelled call end soon after the caller leaves or the
      // server shuts down, rather than keep its thread for the whole delay.
      while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "caller went away");
    }
    if (fault && fault->status != 0) return grpc::Status(static_cast<grpc::StatusCode>(fault->status), "simulated failure");
    google::protobuf::util::JsonPrintOptions opts;
    opts.preserve_proto_field_names = true;
    opts.always_print_enums_as_ints = true;
    {
      std::lock_guard lock(mu_);
      for (const auto& entry : req->logs()) {
        std::string text;
        (void)google::protobuf::util::MessageToJsonString(entry, &text, opts);  // a parsed message always prints
        // Entries are appended under the lock as one block, so those of two concurrent uploads do
        // not interleave.
        logs_.push_back(json::parse(text));
      }
    }
    if (fault && fault->failure) {
      reply->mutable_failure()->set_http_status_code(500);
      return grpc::Status::OK;
    }
    auto* data = reply->mutable_success()->mutable_data();
    // The count shapes the answer only: for 5 entries with failed_count 2 the reply says 2 failed
    // and 3 processed, yet all 5 are already in logs_.
    const int failed = fault ? fault->failed_count : 0;
    data->set_failed_count(failed);
    data->set_processed_count(req->logs_size() - failed);
    reply->mutable_success()->set_http_status_code(200);
    return grpc::Status::OK;
  }

  // Returns a copy, so the caller can serialize it after the lock is gone while new calls keep
  // appending.
  json::array Logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }
  void AddFault(ProxyFault f) {
    std::lock_guard lock(mu_);
    faults_.push_back(f);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    logs_.clear();
    faults_.clear();
  }

 private:
  // Guards logs_ and faults_, which gRPC threads and command handlers both touch; mutable so that
  // the const Logs can lock it.
  mutable std::mutex mu_;
  json::array logs_;
  std::vector<ProxyFault> faults_;
};

// The gRPC console API: ConsoleStatus streams the current status, then every change,
// until the caller goes or the server stops. The cloud proxy shares its server.
class StatusServer final : public console::ConsoleAPI::Service {
 public:
  StatusServer(tavsim::tavcore::Service& service, pellix::logger::LoggerPtr log)
      : service_(service), log_(std::move(log)), latest_(StatusMessage(service_.ConsoleStatus(), log_)) {}

  CloudProxyServer& Proxy() { return proxy_; }

  // Registers this object and proxy_ as two services of one server and returns the port it got,
  // which Module stores as grpc_port_ so that a later Start asks for the same one.
  pellix::Result<std::uint16_t> Start(std::uint16_t port) {
    PX_ASSIGN_OR_RETURN(auto started, grpcstream::Start({this, &proxy_}, port));
    server_ = std::move(started.server);
    return started.port;
  }

  void Stop() {
    // The status streams are ended first, since Shutdown waits for calls in progress and an open
    // stream would otherwise use up the two seconds. At the deadline gRPC cancels what is left,
    // which also ends a FabricSystemLogs call still in its delay.
    latest_.Stop();
    // server_ is null when Start failed before there was a server; Module::Start calls Stop in
    // that case too.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_.reset();
  }

  // Recomputes the status; the streams send it when it changed.
  void Refresh() { latest_.Set(StatusMessage(service_.ConsoleStatus(), log_)); }

  grpc::Status ConsoleStatus(grpc::ServerContext* ctx, const console::ConsoleStatusRequest*,
                             grpc::ServerWriter<console::ConsoleStatusResponse>* writer) override {
    return latest_.Stream(ctx, writer);
  }

 private:
  // service_ and log_ must stay declared above latest_: members are initialized in declaration
  // order, and the initial value of latest_ is computed from both.
  tavsim::tavcore::Service& service_;
  pellix::logger::LoggerPtr log_;
  grpcstream::Latest<console::ConsoleStatusResponse> latest_;
  CloudProxyServer proxy_;
  // Declared last, so it is destroyed before latest_ and proxy_, which its calls use.
  std::unique_ptr<grpc::Server> server_;
};

Module::Module(tavsim::core::Host& host) : host_(host) {}

Module::~Module() { Stop(); }

// The parsed values go straight into the members. Start then overwrites each port with the one
// actually bound, so 0 means "a free one" only until the first successful listen.
void Module::AddOptions(CLI::App& app) {
  app.add_option("--tavcore-port", port_, "core service HTTP and websocket port on 127.0.0.1 (0: a free one)");
  app.add_option("--tavcore-grpc-port", grpc_port_, "core service gRPC port on 127.0.0.1 (0: a free one)");
  app.add_option("--alarm-port", alarm_port_, "alarm manager port on 127.0.0.1 (0: a free one)");
  app.add_option("--alarm-user-port", alarm_user_port_,
                 "alarm manager's per-user interface port on 127.0.0.1 (0: a free one)");
  app.add_option("--alarm-notify-target", alarm_notify_target_,
                 "where matched alarms' notify actions are posted (else the state entry alarm.notifyTarget)");
  app.add_option("--qxdb-port", qxdb_port_, "device database stand-in HTTPS port on 127.0.0.1 (0: a free one)");
  app.add_option("--qxdb-tls-cert", qxdb_cert_, "certificate of the device database stand-in (none: not served)");
  app.add_option("--qxdb-tls-key", qxdb_key_, "key of the device database stand-in");
}

// Succeeds after a Stop as well, because Stop leaves service_ in place; the returned pointer stays
// valid until the module is destroyed. It locks mu_, which is not recursive, so callers must not
// hold it.
pellix::Result<Service*> Module::Running() {
  std::lock_guard lock(mu_);
  if (!service_) return pellix::Failf("the core service has not started");
  return service_.get();
}

pellix::Result<json::object> Module::AddHTTPFault(const json::object& req) {
  HTTPFault f;
  PX_ASSIGN_OR_RETURN(f.method, GetString(req, "method"));
  PX_ASSIGN_OR_RETURN(f.path, GetString(req, "path"));
  PX_ASSIGN_OR_RETURN(std::int64_t status, GetInt(req, "status", 500));
  PX_ASSIGN_OR_RETURN(std::int64_t times, GetInt(req, "times", 1));
  // Checked as a 64-bit value before the cast, so a large number cannot wrap into the accepted
  // range.
  if (status < 100 || status > 599) return pellix::Failf("status {} is not an HTTP status", status);
  f.status = static_cast<int>(status);
  f.times = static_cast<int>(times);
  // `answer` wins over `body` and is sent as JSON text: {"answer": {"ok": true}, "body": "x"}
  // yields {"ok":true}. An explicit null counts as an answer too and is sent as the text null.
  if (const auto* answer = req.if_contains("answer")) {
    f.body = json::serialize(*answer);
  } else {
    PX_ASSIGN_OR_RETURN(f.body, GetString(req, "body", ""));
  }
  PX_ASSIGN_OR_RETURN(Service * service, Running());
  service->AddHTTPFault(std::move(f));
  return json::object{};
}

// The handlers may be called before Start or after Stop, so those that need the service go through
// Running, and those that need a server check its member under mu_. "tavcore.drivestate" and
// "tavcore.set" touch only the state and work at any time.
void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("tavcore.info", "the core service's addresses and websocket clients",
               [this](const json::object&) -> pellix::Result<json::object> {
                 std::lock_guard lock(mu_);
                 // Tests engine_ rather than service_ because sockets_ is used below: Start and
                 // Stop set and clear the two together under mu_, while service_ outlives them.
                 if (!engine_) return pellix::Failf("the core service is not running");
                 return json::object{{"host", fmt::format("127.0.0.1:{}", port_)},
                                     {"grpcAddress", fmt::format("127.0.0.1:{}", grpc_port_)},
                                     {"alarmAddress", fmt::format("127.0.0.1:{}", alarm_port_)},
                                     {"alarmUserAddress", fmt::format("127.0.0.1:{}", alarm_user_port_)},
                                     {"qxdbAddress", qxdb_ ? fmt::format("127.0.0.1:{}", qxdb_port_) : std::string()},
                                     {"clients", sockets_->Clients().size()},
                                     {"infoRequests", service_->InfoRequests()}};
               });
  commands.Add("tavcore.event", "{name, payload}: pushes an event to every websocket client",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string name, GetString(req, "name"));
                 // An absent payload is pushed as JSON null. With the module stopped, Push does
                 // nothing and the command still succeeds.
                 const json::value* payload = req.if_contains("payload");
                 Push(name, payload != nullptr ? *payload : json::value());
                 return json::object{};
               });
  commands.Add("tavcore.fault",
               "{action?, errorCode?, error?, silent?, times?}: the next requests of an action (any but info when "
               "empty) get this error, or no reply when silent",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 Fault f;
                 PX_ASSIGN_OR_RETURN(f.action, GetString(req, "action", ""));
                 PX_ASSIGN_OR_RETURN(f.error_code, GetInt(req, "errorCode", 1));
                 PX_ASSIGN_OR_RETURN(f.error, GetString(req, "error", f.error));
                 PX_ASSIGN_OR_RETURN(f.silent, GetBool(req, "silent", false));
                 PX_ASSIGN_OR_RETURN(std::int64_t times, GetInt(req, "times", 1));
                 f.times = static_cast<int>(times);
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 service->AddFault(std::move(f));
                 return json::object{};
               });
  commands.Add("tavcore.http.fault",
               "{method, path, status, answer | body, times?}: the next HTTP requests to a path (core service or "
               "alarm manager) get this answer",
               [this](const json::object& req) { return AddHTTPFault(req); });
  commands.Add("alarm.alarms", "{user}: the alarms of the application drive as that user sees them",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string user, GetString(req, "user", ""));
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 return json::object{{"alarms", service->Alarms().AlarmsFor(user)}};
               });
  commands.Add("alarm.notify", "{alarm, events}: posts the alarm's notify action with these events to the daemon",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string alarm, GetString(req, "alarm"));
                 const auto* events = req.if_contains("events");
                 if (events == nullptr || !events->is_array()) return pellix::Failf("events: want a list");
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 auto envelope = service->Alarms().Envelope(alarm, events->as_array());
                 if (!envelope) return pellix::Failf("alarm {} not found", alarm);
                 PX_ASSIGN_OR_RETURN(int status, service->PostNotify(*envelope));
                 return json::object{{"status", status}, {"envelope", *envelope}};
               });
  commands.Add("alarm.target", "{url}: where matched alarms' notify actions are posted (empty: the state entry)",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string url, GetString(req, "url"));
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 service->SetNotifyTarget(std::move(url));
                 return json::object{};
               });
  commands.Add("alarm.match", "{on}: whether reported events that name an alarm's trigger raise its notify action",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(bool on, GetBool(req, "on", true));
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 service->SetMatching(on);
                 return json::object{};
               });
  commands.Add("alarm.fault",
               "{method, path, status, answer | body, times?}: the next requests to a path of either alarm interface get "
               "this answer",
               [this](const json::object& req) { return AddHTTPFault(req); });
  commands.Add("tavcore.requests", "every request since the last reset but info",
               [this](const json::object&) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 return json::object{{"requests", service->Requests()}};
               });
  commands.Add("tavcore.tokens", "the live shared tokens", [this](const json::object&) -> pellix::Result<json::object> {
    PX_ASSIGN_OR_RETURN(Service * service, Running());
    return json::object{{"tokens", service->SharedTokens()}};
  });
  commands.Add("tavcore.reset", "clears faults, the request record and the uploaded system logs",
               [this](const json::object&) -> pellix::Result<json::object> {
                 // Running must come before the lock below, since it takes mu_ itself and a second
                 // lock on the same thread would hang.
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 service->Reset();
                 std::lock_guard lock(mu_);
                 if (status_) status_->Proxy().Reset();
                 return json::object{};
               });
  commands.Add("tavcore.syslogs", "the system-log entries sent to the cloud proxy since the last reset",
               [this](const json::object&) -> pellix::Result<json::object> {
                 std::lock_guard lock(mu_);
                 // The record belongs to the StatusServer, so a Stop discards the uploaded entries
                 // and the next Start begins with none.
                 if (!status_) return pellix::Failf("the core service is not running");
                 return json::object{{"logs", status_->Proxy().Logs()}};
               });
  commands.Add("tavcore.grpc.fault",
               "{method: \"FabricSystemLogs\", status?, failure?, failedCount?, delayMs?, times?}: the next calls get "
               "this gRPC status, a failure answer, a success with failed entries, or a delay",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string method, GetString(req, "method"));
                 // The name is checked even though one call alone can be faulted, so that a
                 // mistyped method fails here and does not silently fault the wrong call.
                 if (method != "FabricSystemLogs") return pellix::Failf("method {}: no such faultable call", method);
                 ProxyFault f;
                 PX_ASSIGN_OR_RETURN(std::int64_t status, GetInt(req, "status", 0));
                 PX_ASSIGN_OR_RETURN(f.failure, GetBool(req, "failure", false));
                 PX_ASSIGN_OR_RETURN(std::int64_t failed, GetInt(req, "failedCount", 0));
                 PX_ASSIGN_OR_RETURN(std::int64_t delay, GetInt(req, "delayMs", 0));
                 PX_ASSIGN_OR_RETURN(std::int64_t times, GetInt(req, "times", 1));
                 // These bounds make the later cast to grpc::StatusCode meaningful: 14 is accepted
                 // and reaches the caller as UNAVAILABLE, 17 is refused, and 0 leaves the call to
                 // be answered.
                 if (status < 0 || status > 16) return pellix::Failf("status {} is not a gRPC status code", status);
                 // The delay is limited to 600,000 ms, ten minutes, which also keeps its cast to
                 // int below exact.
                 if (failed < 0 || delay < 0 || delay > 600'000) return pellix::Failf("failedCount and delayMs: 0 or more");
                 f.status = static_cast<int>(status);
                 f.failed_count = static_cast<int>(failed);
                 f.delay_ms = static_cast<int>(delay);
                 f.times = static_cast<int>(times);
                 std::lock_guard lock(mu_);
                 if (!status_) return pellix::Failf("the core service is not running");
                 status_->Proxy().AddFault(f);
                 return json::object{};
               });
  commands.Add("tavcore.drivestate",
               "{deviceId, driveName, state | status}: a peer console's answer to drive-state requests for that "
               "drive: its state (e.g. {worm: {mode}}), or the HTTP status the request fails with; neither "
               "clears it",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string device, GetString(req, "deviceId"));
                 PX_ASSIGN_OR_RETURN(std::string drive, GetString(req, "driveName"));
                 if (device.empty() || drive.empty()) return pellix::Failf("deviceId and driveName must not be empty");
                 json::object entry;
                 // A non-null state wins over status. A null state counts as absent, so {state:
                 // null} without a status leaves the entry empty and clears the drive.
                 if (const auto* state = req.if_contains("state"); state != nullptr && !state->is_null()) {
                   if (!state->is_object()) return pellix::Failf("state must be an object");
                   entry["state"] = *state;
                 } else if (req.contains("status")) {
                   PX_ASSIGN_OR_RETURN(std::int64_t status, GetInt(req, "status", 0));
                   // Only failing codes are stored: 503 is accepted, 200 is refused, since a
                   // successful answer is expressed by giving a state.
                   if (status < 400 || status > 599) return pellix::Failf("status {} is not a failing HTTP status", status);
                   entry["status"] = status;
                 }
                 // SetEntry replaces the whole "peerDriveStates" entry, so the present devices are
                 // copied out first and written back with one drive changed. An entry that is
                 // absent or not an object counts as empty.
                 const json::object doc = host_.state().Snapshot();
                 json::object peers;
                 if (const auto* section = doc.if_contains(kSection); section != nullptr && section->is_object()) {
                   if (const auto* v = section->as_object().if_contains("peerDriveStates"); v != nullptr && v->is_object()) {
                     peers = v->as_object();
                   }
                 }
                 // Indexing adds a null for an unknown device, which is not an object, so that
                 // device starts with no drives.
                 json::object drives = peers[device].is_object() ? peers[device].as_object() : json::object{};
                 if (entry.empty()) {
                   // Erasing an unknown drive changes nothing. The device itself stays: clearing
                   // d1 in {"A": {"d1": {...}}} leaves {"A": {}}.
                   drives.erase(drive);
                 } else {
                   drives[drive] = std::move(entry);
                 }
                 peers[device] = std::move(drives);
                 PX_TRY(host_.state().SetEntry(kSection, "peerDriveStates", std::move(peers)));
                 return json::object{};
               });
  commands.Add("tavcore.set",
               "{key, value}: sets one entry of the tavcore section (consoleStatus, cloudStatus, applications, "
               "cloudDMResult, qxdb: the device database stand-in's {public, devices})",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string key, GetString(req, "key"));
                 PX_ASSIGN_OR_RETURN(boost::json::value value, tavsim::core::GetValue(req, "value"));
                 // Only this key is validated, because the status stream must turn it into a
                 // message; other keys are stored as given. Once stored, the value reaches the
                 // open streams through OnStateChange.
                 if (key == "consoleStatus") {
                   console::ConsoleStatusResponse msg;
                   if (auto st = google::protobuf::util::JsonStringToMessage(json::serialize(value), &msg); !st.ok()) {
                     return pellix::Failf("consoleStatus: {}", st.ToString());
                   }
                 }
                 PX_TRY(host_.state().SetEntry(kSection, key, std::move(value)));
                 return json::object{};
               });
}

// The device database's documents: the tavcore section's "qxdb" entry ({"public": <public list>,
// "devices": {<guid>: <per-device document>}}), set with "tavcore.set qxdb"; by default
// the public list names the console model with its GUID.
void Module::ServeQXDB(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
  // A fresh snapshot is taken for each request, so a changed "qxdb" entry shows on the next one
  // without a restart.
  const json::object doc = host_.state().Snapshot();
  json::object db;
  const auto* section = doc.if_contains(kSection);
  const auto* q = section && section->is_object() ? section->as_object().if_contains("qxdb") : nullptr;
  if (q && q->is_object()) {
    // A configured object replaces the default entirely: without a "public" key of its own, the
    // public list answers 404.
    db = q->as_object();
  } else {
    json::object device{{"id", "tavsim"},
                        {"sysid", "61712"},
                        {"guids", json::array{"6c0e7d2a-1b3c-4d5e-8f90-a1b2c3d4e5f6"}},
                        {"images", {{"default", "tavsim.png"}, {"nopadding", "tavsim-np.png"}, {"topology", "tavsim-t.png"}}},
                        {"product", {{"abbrev", "SIM"}, {"name", "tavsim console"}}}};
    json::object list{{"devices", json::array{std::move(device)}}};
    // The outer "public" is the lookup key and the inner one belongs to the document, so a GET of
    // public.json returns {"public": {"devices": [...]}}.
    db["public"] = json::object{{"public", std::move(list)}};
  }
  // A null pointer stands for an absent document as well as an unknown path or method; all of them
  // answer 404.
  auto answer = [&](const json::value* v) {
    if (v == nullptr) {
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(json::serialize(*v));
  };
  constexpr std::string_view kGuids = "/fingerprint/qx/guids/";
  if (r.method == "GET" && r.path == "/fingerprint/qx/public.json") return answer(db.if_contains("public"));
  if (r.method == "GET" && r.path.starts_with(kGuids) && r.path.ends_with(".json")) {
    // Cuts off the prefix and the 5 characters of ".json": "/fingerprint/qx/guids/abc.json" has 30
    // characters, the prefix 22, which leaves 3 for "abc". The prefix ends in "/" and the suffix
    // begins with ".", so they cannot overlap and the length is never negative; the shortest match
    // gives an empty GUID.
    const std::string guid = r.path.substr(kGuids.size(), r.path.size() - kGuids.size() - 5);
    const auto* devices = db.if_contains("devices");
    return answer(devices && devices->is_object() ? devices->as_object().if_contains(guid) : nullptr);
  }
  answer(nullptr);
}

pellix::Status Module::Start() {
  std::lock_guard lock(mu_);
  // A second Start while running changes nothing. This relies on engine_ being null after every
  // failed Start.
  if (engine_) return pellix::Ok();
  // Created once and kept over restarts, since pointers handed out by Running and the lambdas
  // below go on using it.
  if (!service_) service_ = std::make_unique<Service>(host_.state(), host_.log());
  // Runs on every Start, so a restart puts the command-line target back in place of one set by
  // "alarm.target".
  if (!alarm_notify_target_.empty()) service_->SetNotifyTarget(alarm_notify_target_);
  // Stop does not remove the watcher, so registering it again on a restart would push each
  // "userChanged" event twice.
  if (!watching_) {
    host_.state().Watch([this](const json::object& before, const json::object& after) { OnStateChange(before, after); });
    watching_ = true;
  }
  // The console kernel's build configuration, read by the daemon's firmware feature checker.
  if (auto st = host_.sandbox().WriteFile("/boot/config-tavsim", "# tavsim kernel\nCONFIG_ECRYPT_FS=y\n"); !st) {
    // A failed write is only logged; the servers start all the same.
    host_.log()->Warn("write the kernel build configuration: {}", st.error());
  }
  auto log = host_.log();
  // Binds an engine without serving yet. The port is passed by reference and updated: 0 on the
  // first Start becomes, say, 43127, and the next Start asks for 43127 again.
  auto listen = [&](std::uint16_t& port, pellix::http::Handler handler, std::string_view what,
                    bool tls = false) -> pellix::Result<std::unique_ptr<brevane::service::http::Engine>> {
    brevane::service::http::EngineOptions opts;
    opts.host = "127.0.0.1";
    opts.port = port;
    if (tls) {
      opts.tls_cert = qxdb_cert_;
      opts.tls_key = qxdb_key_;
    }
    auto engine = std::make_unique<brevane::service::http::Engine>(opts, std::move(handler), log);
    if (auto st = engine->Listen(); !st) return pellix::Fail(pellix::Wrap(st.error(), fmt::format("{}: listen", what)));
    port = engine->port();
    return engine;
  };
  upgrader_ = std::make_shared<pellix::websocket::server::Upgrader>();
  sockets_ = pellix::websocket::server::New(log);
  sockets_->SetMessageHandleFunc([this](const std::string& key, int type, std::string_view data) {
    if (type != pellix::websocket::server::kBinary) return;
    // Handled without mu_, so a slow request does not hold up commands, pushes or Stop.
    auto reply = service_->Handle(data);
    if (!reply) return;
    std::lock_guard lock(mu_);
    // Stop may have taken the sockets away while the request was handled; the reply is then
    // dropped.
    if (!sockets_) return;
    if (auto st = sockets_->Send(key, *reply); !st) host_.log()->Warn("tavcore: reply to {}: {}", key, st.error());
  });
  // Kept in a local until all listeners are up, so that a failed Start leaves status_ null.
  auto status = std::make_unique<StatusServer>(*service_, log);
  // The macros return from this lambda, not from Start, so each failure reaches the cleanup below.
  // Returning directly could leave engine_ set, and the next Start would report success with
  // nothing serving.
  pellix::Status started = [&]() -> pellix::Status {
    PX_ASSIGN_OR_RETURN(engine_, listen(port_, [this](auto& w, auto& r) { ServeHTTP(w, r); }, "tavcore"));
    PX_ASSIGN_OR_RETURN(alarm_, listen(alarm_port_, [this](auto& w, auto& r) { service_->ServeAlarm(w, r); }, "alarm manager"));
    PX_ASSIGN_OR_RETURN(alarm_user_, listen(alarm_user_port_, [this](auto& w, auto& r) { service_->ServeAlarmUser(w, r); },
                                            "alarm manager per-user interface"));
    PX_ASSIGN_OR_RETURN(grpc_port_, status->Start(grpc_port_));
    if (!qxdb_cert_.empty() && !qxdb_key_.empty()) {
      PX_ASSIGN_OR_RETURN(qxdb_, listen(qxdb_port_, [this](auto& w, auto& r) { ServeQXDB(w, r); }, "device database", true));
    }
    return pellix::Ok();
  }();
  // Undoes whatever was bound before the failure. held_ is left alone, so ports kept since the
  // last Stop stay kept for another try.
  if (!started) {
    status->Stop();
    engine_.reset();
    alarm_.reset();
    alarm_user_.reset();
    qxdb_.reset();
    sockets_.reset();
    upgrader_.reset();
    return started;
  }
  status_ = std::move(status);
  // The holds are released only now that the servers have bound, which leaves no gap in which
  // another socket could take a port.
  held_.clear();
  // A websocket client that connects at once waits in Upgrade for mu_, which is held until Start
  // returns.
  engine_->Serve();
  alarm_->Serve();
  alarm_user_->Serve();
  if (qxdb_) qxdb_->Serve();
  log->Info("core service on 127.0.0.1:{} (gRPC 127.0.0.1:{}), alarm manager on 127.0.0.1:{} (per user {})", port_,
            grpc_port_, alarm_port_, alarm_user_port_);
  return pellix::Ok();
}

void Module::Stop() {
  std::unique_ptr<brevane::service::http::Engine> engine, alarm, alarm_user, qxdb;
  std::unique_ptr<pellix::websocket::server::Server> sockets;
  std::shared_ptr<pellix::websocket::server::Upgrader> upgrader;
  std::unique_ptr<StatusServer> status;
  {
    // Only the pointers move under the lock. Ending the servers here would mean waiting for
    // handlers that need mu_ themselves, such as Upgrade and the websocket message function.
    std::lock_guard lock(mu_);
    engine = std::move(engine_);
    alarm = std::move(alarm_);
    alarm_user = std::move(alarm_user_);
    qxdb = std::move(qxdb_);
    sockets = std::move(sockets_);
    upgrader = std::move(upgrader_);
    status = std::move(status_);
  }
  // Handlers still running find the members gone; the servers end outside the lock.
  for (auto* e : {engine.get(), alarm.get(), alarm_user.get(), qxdb.get()}) {
    if (e == nullptr) continue;
    (void)e->StopNow(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  if (status) status->Stop();
  sockets.reset();
  upgrader.reset();
  // Noted before the resets below turn both pointers null.
  const bool was_running = engine != nullptr, had_qxdb = qxdb != nullptr;
  engine.reset();  // the listeners close with their engines
  alarm.reset();
  alarm_user.reset();
  qxdb.reset();
  status.reset();
  // A repeated Stop, such as the destructor's after an explicit one, ends here and leaves the held
  // ports as they are.
  if (!was_running) return;
  // The ports are kept from other sockets until the module listens on them again.
  std::lock_guard lock(mu_);
  std::vector<tavsim::core::UniqueFd> held;
  // qxdb_port_ counts only if the database was served; otherwise it may be just an option value
  // that was never bound. A 0 in the list is skipped.
  for (std::uint16_t port : {port_, grpc_port_, alarm_port_, alarm_user_port_, had_qxdb ? qxdb_port_ : std::uint16_t{0}}) {
    if (port == 0) continue;
    if (auto h = pellix::net::HoldTcpPort(port)) {
      held.push_back(std::move(h->fd));
    } else {
      // A port that cannot be held is only logged; the next Start still asks for it but may find
      // it taken.
      host_.log()->Warn("tavcore: {}", h.error());
    }
  }
  held_ = std::move(held);
}

void Module::ServeHTTP(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
  // The match is exact: "/ipc" is upgraded, while "/ipc/" goes to the service. service_ is read
  // without mu_ because it is set before the engines serve and Stop leaves it alone.
  if (r.path == "/ipc") {
    Upgrade(w, r);
  } else {
    service_->ServeCore(w, r);
  }
}

void Module::Upgrade(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
  std::unique_lock lock(mu_);
  // This copy keeps the upgrader alive when Stop drops its own reference during the handshake,
  // which runs unlocked so that a slow client does not block the module.
  std::shared_ptr<pellix::websocket::server::Upgrader> upgrader = upgrader_;
  lock.unlock();
  if (!upgrader) return pellix::http::PlainError(w, 503, "stopping");
  auto ws = brevane::service::http::ws::upgrader::Upgrade(*upgrader, w, r);
  if (!ws) {
    host_.log()->Warn("tavcore: websocket upgrade of {}: {}", r.remote_addr, ws.error());
    return;
  }
  lock.lock();
  // Stop may have run during the handshake; the new connection is then dropped instead of
  // registered.
  if (!sockets_) return;
  static std::atomic<std::uint64_t> next{0};
  std::string key = fmt::format("{}#{}", r.remote_addr, ++next);
  host_.log()->Info("tavcore: websocket client {}", key);
  sockets_->Register(key, std::move(*ws));
}

void Module::Push(std::string_view name, const json::value& payload) {
  // Encoded once, before the lock, and the same bytes go to each client.
  const std::string bytes = Service::Event(name, payload);
  std::lock_guard lock(mu_);
  if (!sockets_) return;
  for (const auto& key : sockets_->Clients()) {
    // A failed send is logged and the loop goes on, so one broken client does not keep the event
    // from the others.
    if (auto st = sockets_->Send(key, bytes); !st) host_.log()->Warn("tavcore: event {} to {}: {}", name, key, st.error());
  }
}

void Module::OnStateChange(const json::object& before, const json::object& after) {
  // Push locks mu_ itself, so the lock below must come after this loop; taken earlier, it would
  // hang on the first event.
  for (const auto& event : Service::UserChanges(before, after)) Push("userChanged", event);
  std::lock_guard lock(mu_);
  // Nothing is lost while stopped: the next Start builds a StatusServer whose first status is
  // computed from the state at that time.
  if (status_) status_->Refresh();
}

}  // namespace tavsim::tavcore
