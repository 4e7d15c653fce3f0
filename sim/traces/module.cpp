/*
 * Runs a loopback HTTP server that takes trace and crash reports, keeps them in memory and answers
 * with a status that control commands can change. A request passes through Serve, which checks
 * path and method, reads the body, takes a waiting fault, records the request and then answers.
 * The commands read and change the same record and fault lists from the control side, so both
 * sides take mu_. Start must have succeeded before traces.status gives an address, while the other
 * commands work without a running server.
 */
#include "sim/traces/module.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "brevane/internal/service/http/engine.h"
#include "pellix/http/http.h"

namespace tavsim::traces {

namespace json = boost::json;
using tavsim::core::GetInt;
using tavsim::core::GetString;

namespace {

// Both paths are compared whole, in Serve as well as in traces.fault, so a longer path or a
// trailing slash does not match.
constexpr std::string_view kTraces = "/traces";
constexpr std::string_view kCrash = "/v1/crash";

// The body as JSON when it is JSON; the text otherwise. A trace's "data" texts are
// decoded beside it as "payloads", so a reader sees what each trace carried.
json::object Record(const pellix::http::Request& r, const std::string& body, int status) {
  json::object rec{{"method", r.method},
                   {"path", r.path},
                   {"host", r.host},
                   {"contentType", r.headers.Get("Content-Type")},
                   {"status", status}};
  json::error_code ec;
  json::value doc = json::parse(body, ec);
  // A body that is not JSON is kept as text and gets neither "payloads" nor "namespace", so a
  // traces.list call with a namespace leaves it out.
  if (ec) {
    rec["body"] = body;
    return rec;
  }
  if (r.path == kTraces && doc.is_object()) {
    json::array payloads;
    if (const auto* list = doc.as_object().if_contains("traces"); list && list->is_array()) {
      for (const auto& t : list->as_array()) {
        // Each trace adds exactly one entry, null when it has no "data" text, so payloads[i]
        // belongs to traces[i].
        const auto* p = t.is_object() ? t.as_object().if_contains("payload") : nullptr;
        const auto* d = p && p->is_object() ? p->as_object().if_contains("data") : nullptr;
        json::error_code dec;
        payloads.push_back(d && d->is_string() ? json::parse(d->as_string(), dec) : json::value());
        // A "data" text that is not JSON is kept as it came. dec can only be set when d was a
        // string, so d is not null here.
        if (dec) payloads.back() = d->as_string();
      }
    }
    if (const auto* meta = doc.as_object().if_contains("meta"); meta && meta->is_object()) {
      // Copied to the top of the record, where traces.list looks for it.
      if (const auto* ns = meta->as_object().if_contains("namespace")) rec["namespace"] = *ns;
    }
    rec["payloads"] = std::move(payloads);
  }
  // Moved only now, because list, meta and the pointers taken from them point into doc.
  rec["body"] = std::move(doc);
  return rec;
}

}  // namespace

Module::Module(tavsim::core::Host& host) : host_(host) {}
// The server's handler holds a pointer to this module, so the server is stopped before the members
// go away.
Module::~Module() { Stop(); }

void Module::AddOptions(CLI::App& app) {
  app.add_option("--traces-port", port_, "report collectors' HTTP port on 127.0.0.1 (0: a free one)");
}

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("traces.status", "the collectors' address", [this](const json::object&) -> pellix::Result<json::object> {
    std::lock_guard lock(mu_);
    // engine_ is set only once listening has succeeded, so port_ below is the port in use and not
    // a requested 0.
    if (!engine_) return pellix::Failf("the collectors are not running");
    return json::object{{"address", fmt::format("http://127.0.0.1:{}", port_)}};
  });
  commands.Add("traces.list", "{namespace?}: the requests received since the last reset, oldest first",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string ns, GetString(req, "namespace", ""));
                 std::lock_guard lock(mu_);
                 json::array list;
                 for (const auto& r : requests_) {
                   const auto* n = r.if_contains("namespace");
                   // An empty ns lists everything. With a namespace, records that carry none are
                   // skipped, and that includes all crash reports, since Record sets it for
                   // "/traces" alone.
                   if (!ns.empty() && (n == nullptr || !n->is_string() || n->as_string() != ns)) continue;
                   list.push_back(r);
                 }
                 return json::object{{"requests", std::move(list)}};
               });
  commands.Add("traces.reset", "forgets the recorded requests and the faults",
               [this](const json::object&) -> pellix::Result<json::object> {
                 std::lock_guard lock(mu_);
                 // A request that is waiting out a delay has already taken its fault and is
                 // recorded after the reset.
                 requests_.clear();
                 faults_.clear();
                 return json::object{};
               });
  commands.Add("traces.fault",
               "{path, status?, times?, delayMs?}: the next requests to \"/traces\" or \"/v1/crash\" answer this "
               "status (times -1: all of them), each after the delay",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 Fault f;
                 PX_ASSIGN_OR_RETURN(f.path, GetString(req, "path"));
                 if (f.path != kTraces && f.path != kCrash) return pellix::Failf("path {}: not a collector path", f.path);
                 PX_ASSIGN_OR_RETURN(std::int64_t status, GetInt(req, "status", 500));
                 PX_ASSIGN_OR_RETURN(std::int64_t times, GetInt(req, "times", 1));
                 PX_ASSIGN_OR_RETURN(std::int64_t delay, GetInt(req, "delayMs", 0));
                 if (status < 100 || status > 599) return pellix::Failf("status {} is not an HTTP status", status);
                 if (delay < 0 || delay > 600'000) return pellix::Failf("delayMs: 0 to 600000");
                 // Zero is refused because TakeFault removes an entry only when a positive count
                 // reaches zero; an entry that began at 0 would stay for good.
                 if (times == 0 || times < -1) return pellix::Failf("times: -1 or at least 1");
                 f.status = static_cast<int>(status);
                 f.times = static_cast<int>(times);
                 f.delay_ms = static_cast<int>(delay);
                 std::lock_guard lock(mu_);
                 faults_.push_back(std::move(f));
                 return json::object{};
               });
}

std::optional<Module::Fault> Module::TakeFault(const std::string& path) {
  std::lock_guard lock(mu_);
  // The oldest fault for the path wins. With times 2, the first request leaves 1 and the second
  // reaches 0 and removes the entry. An entry with -1 is never counted down, so it hides later
  // faults for its path until traces.reset.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->path != path) continue;
    // Copied first, since erase leaves the iterator invalid.
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Module::Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
  int status = 0;
  if (r.path == kTraces) {
    status = r.method == "PUT" ? 202 : 405;
  } else if (r.path == kCrash) {
    status = r.method == "POST" ? 200 : 405;
  } else {
    return pellix::http::PlainError(w, 404, "not found");
  }
  // Requests refused here or for their body are not recorded and use up no fault.
  if (status == 405) return pellix::http::PlainError(w, 405, "method not allowed");
  auto body = r.ReadAll(kMaxBody);
  if (!body) return pellix::http::PlainError(w, 413, body.error().message());
  if (auto fault = TakeFault(r.path)) {
    // The wait runs without mu_, so other requests and commands go on meanwhile. If it is cut
    // short, the request is neither recorded nor given a status here, though its fault is used up.
    if (fault->delay_ms > 0 && !r.ctx.SleepFor(std::chrono::milliseconds(fault->delay_ms))) return;
    status = fault->status;
  }
  {
    // Recorded before the status is written, so a client that has its answer finds the request in
    // traces.list.
    std::lock_guard lock(mu_);
    requests_.push_back(Record(r, *body, status));
    while (requests_.size() > kMaxRecorded) requests_.pop_front();
  }
  w.WriteHeader(status);
}

pellix::Status Module::Start() {
  std::lock_guard lock(mu_);
  if (engine_) return pellix::Ok();
  brevane::service::http::EngineOptions opts;
  opts.host = "127.0.0.1";
  opts.port = port_;
  auto engine = std::make_unique<brevane::service::http::Engine>(
      opts, [this](pellix::http::ResponseWriter& w, pellix::http::Request& r) { Serve(w, r); }, host_.log());
  if (auto st = engine->Listen(); !st) return pellix::Fail(pellix::Wrap(st.error(), "traces: listen"));
  // Replaces a requested 0 with the real port. A Start after a Stop therefore asks for the same
  // port again.
  port_ = engine->port();
  engine->Serve();
  engine_ = std::move(engine);
  host_.log()->Info("report collectors on 127.0.0.1:{}", port_);
  return pellix::Ok();
}

void Module::Stop() {
  std::unique_ptr<brevane::service::http::Engine> engine;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but stopped outside it, because handlers still running may need mu_
    // to finish. A second Stop finds nothing and returns.
    engine = std::move(engine_);
  }
  if (!engine) return;
  (void)engine->StopNow(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

}  // namespace tavsim::traces
