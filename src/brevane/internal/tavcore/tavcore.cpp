#include "brevane/internal/tavcore/tavcore.h"

#include <atomic>
#include <shared_mutex>
#include <thread>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/chrono.h>
#include <fmt/ranges.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include "pellix/executor/timer.h"
#include "pellix/grpc/client/client.h"
#include "pellix/logger/redact/redact.h"
#include "pellix/requestmanager/requestmanager.h"
#include "pellix/thread/name.h"
#include "tavix/core/console/v1/api.grpc.pb.h"

namespace brevane::tavcore {
namespace {

namespace json = boost::json;
namespace console = tavix::core::console::v1;
using pellix::Error;
using pellix::logger::LoggerPtr;
using yspv4::message::request::Request;
using yspv4::message::response::Response;

// A payload as JSON: texts and bytes become JSON strings.
json::value AsJSON(const binme::segment::Content& content) {
  if (const auto* v = std::get_if<json::value>(&content)) return *v;
  if (const auto* text = std::get_if<std::string>(&content)) return json::string(*text);
  return json::string(std::get<binme::segment::ByteString>(content).bytes);
}

// Runs a thread's body, logging what escapes it.
template <typename F>
void Guard(const LoggerPtr& log, std::string_view what, F body) {
  try {
    body();
  } catch (const std::exception& e) {
    log->Error("{} failed: {}", what, e.what());
  } catch (...) {
    log->Error("{} failed with an unknown exception", what);
  }
}

// Receives every websocket message: replies settle their requests, events go to the
// subject of their name.
class Handler final : public pellix::websocket::client::MessageHandler {
 public:
  Handler(LoggerPtr log, pellix::requestmanager::Manager& requests, EventLookup events, std::atomic<bool>& silent,
          std::size_t max_inflated)
      : log_(std::move(log)), requests_(requests), events_(std::move(events)), silent_(silent), max_inflated_(max_inflated) {}

  void Handle(int, std::string_view data) override {
    silent_.store(false, std::memory_order_relaxed);  // the service speaks
    auto m = yspv4::CreateMessage(data, max_inflated_);
    if (!m || m->Header() == nullptr) {
      log_->Warn("unrecognizable payload, skip it");
      return;
    }
    log_->Trace("handle: {}", json::serialize(m->Header()->Serialize()));
    const auto& type = m->Header()->type;
    if (type == yspv4::kEvent) {
      HandleEvent(*m);
    } else if (type == yspv4::kResponse) {
      HandleResponse(Response(std::move(*m)));
    } else {
      log_->Warn("Unsupported message type: {}", type);
    }
  }

 private:
  void HandleEvent(const yspv4::Message& m) {
    const auto* name = m.Header()->Extra("name");
    if (name == nullptr || !name->is_string()) {
      log_->Debug("event without a name, skip it");
      return;
    }
    std::string event(name->get_string());
    log_->Debug("Receive tavcore event: {}", event);
    if (auto subject = events_ ? events_(event) : nullptr) subject->Update(AsJSON(m.Body()));
  }

  void HandleResponse(Response r) {
    log_->Debug("Receive tavcore response: {}", r.ID());
    auto code = r.ReturnCode();
    if (!code) {
      log_->Debug("response {} without a numeric error code, skip it", r.ID());
      return;
    }
    std::string id = r.ID();
    if (*code != 0) {
      requests_.InvokeReject(id, pellix::Errorf("YSPv4 Request {} failed, {}", id, r.ErrorMessage()));
    } else {
      requests_.InvokeResolve(id, std::move(r));
    }
  }

  LoggerPtr log_;
  pellix::requestmanager::Manager& requests_;
  EventLookup events_;
  std::atomic<bool>& silent_;
  const std::size_t max_inflated_;  // the connection's message limit
};

class TavCoreImpl final : public TavCore {
 public:
  TavCoreImpl(Settings settings, EventLookup events, LoggerPtr log)
      : settings_(std::move(settings)),
        log_(std::move(log)),
        requests_(pellix::requestmanager::NewConcurrentRequestManager(128, log_)) {
    if (auto channel = pellix::grpc::client::New(settings_.grpc_address, pellix::grpc::client::kPlaintext)) {
      channel_ = *channel;
    } else {
      log_->Error("failed to create grpc client: {}", channel.error());
    }
    handler_ = std::make_shared<Handler>(log_, *requests_, std::move(events), silent_, settings_.websocket.read_limit);
    auto ws_options = settings_.websocket;
    ws_options.on_connection = [this, next = ws_options.on_connection](bool up) {
      // Called on the client's one I/O thread: the epoch moves on with every change.
      const std::uint64_t epoch = (link_.load() >> 1) + 1;
      link_.store(epoch << 1 | (up ? 1u : 0u));
      if (up) ever_up_.store(true);
      if (next) next(up);
    };
    ws_ = pellix::websocket::client::New("ws://" + settings_.host + "/ipc", handler_, log_, ws_options);
  }

  ~TavCoreImpl() override { Disconnect(); }

  void Connect() override {
    std::lock_guard lock(lifecycle_mu_);
    if (connected_) return;
    connected_ = true;
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    cancel_ = cancel;
    ws_->Start();  // on the client's own thread; it logs how the loop ended
    // The system info is read at once and then every kInfoInterval, on the shared timer.
    poll_.Start({.name = "system info poll", .period = kInfoInterval, .first = std::chrono::seconds(0), .logger = log_},
                [this](const pellix::Context& c) { Guard(log_, "system info poll", [&] { Poll(c); }); }, ctx);
    status_thread_ = std::jthread([this, ctx] { Guard(log_, "console status loop", [&] { StatusLoop(ctx); }); });
    pellix::thread::SetName(status_thread_, "tavcore-status");
  }

  void Disconnect() override {
    std::lock_guard lock(lifecycle_mu_);
    if (!connected_ || disconnected_) return;
    disconnected_ = true;
    cancel_();
    poll_.Stop();
    log_->Debug("stop observing system info from tavcore");
    status_thread_.join();
    ws_->Disconnect();
  }

  std::shared_ptr<Outcome> SendYSP4Request(const Request& request, RequestOptions options) override {
    auto outcome = std::make_shared<Outcome>();
    auto timeout = options.callback_timeout > std::chrono::milliseconds::zero()
                       ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.callback_timeout)
                       : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDefaultTimeout);
    const std::string id = request.ID();
    log_->Debug("Send YSPv4 Request ID: {}, Action: {}", id, request.Action());
    auto message = request.Binme();
    std::string bytes = message.Build();
    if (log_->Enabled(pellix::logger::Level::kTrace)) {
      log_->Trace("ws outgoing message: {}", json::serialize(std::get<json::value>(message.header().content())));
    }
    requests_->Register(id, pellix::requestmanager::Callback{
                                .resolve =
                                    [this, id, outcome](std::any value) {
                                      log_->Debug("Resolve: {}", id);
                                      outcome->Put(std::any_cast<Response>(std::move(value)));
                                    },
                                .reject =
                                    [this, id, outcome, level = options.reject_level](const Error& err) {
                                      if (log_->Writes(level)) log_->Log(level, fmt::format("Reject: {}, err: {}", id, err));
                                      outcome->Put(pellix::Fail(err));
                                    },
                                .timeout = timeout,
                            });
    if (auto sent = ws_->Send(bytes); !sent) {
      requests_->UnRegister(id);
      if (pellix::Is(sent.error(), pellix::websocket::client::kNoConnection)) {
        outcome->Put(pellix::Fail(kNotConnected));
      } else {
        // A connection going down takes no more requests: the service is away as much as
        // when it is gone.
        log_->Warn("Send YSPv4 Request failed: {}", sent.error());
        outcome->Put(pellix::Fail(pellix::Wrap(sent.error(), kNotConnected, "send")));
      }
    }
    return outcome;
  }

  std::optional<system::Info> Info(const pellix::Context& ctx) override {
    auto request = yspv4::message::request::New("info");
    request.SetPayload(json::object());
    auto reply = WaitFor(ctx, request, *SendYSP4Request(request, {}));
    if (!reply && pellix::Is(reply.error(), pellix::requestmanager::kRequestTimeout)) silent_ = true;
    if (!reply) {
      if (ctx.Done()) {
        // A poll cut short by the stop is part of a normal shutdown; a deadline is not.
        if (pellix::Is(ctx.Err(), pellix::kCanceled)) {
          log_->Info("Info() terminated: {}", ctx.Err());
        } else {
          log_->Error("Info() terminated: {}", ctx.Err());
        }
      } else if (pellix::Is(reply.error(), kNotConnected) && !ever_up_.load()) {
        // The first polls of a start run while the websocket still dials: expected, and
        // no fault until the connection has been up once.
        log_->Info("Info() error: {}", reply.error());
      } else {
        log_->Error("Info() error: {}", reply.error());
      }
      return std::nullopt;
    }
    json::value payload = AsJSON(reply->Result());
    if (log_->Enabled(pellix::logger::Level::kTrace)) log_->Trace("system info: {}", json::serialize(system::Redacted(payload)));
    auto info = system::Decode(payload);
    if (!info) {
      log_->Error("decode system info error: {}", info.error());
      return SysInfoSnapshot();
    }
    std::unique_lock lock(system_mu_);
    system_ = *info;
    return info.value();
  }

  EventLink Events() const override {
    const std::uint64_t link = link_.load();
    return {.live = (link & 1u) != 0 && !silent_.load(std::memory_order_relaxed), .epoch = link >> 1};
  }

  pellix::Result<auth::User> GetUserById(const pellix::Context& ctx, const std::string& id) override {
    auto request = yspv4::message::request::New("getUserById");
    request.SetPayload(id);
    // The id comes from a request's X-UserId: one the service does not know is the caller's
    // mistake, not the daemon's, and stays out of the error log (the caller answers it).
    PX_ASSIGN_OR_RETURN(Response reply, Await(ctx, request, kDefaultTimeout, pellix::logger::Level::kInfo));
    json::value payload = AsJSON(reply.Result());
    if (log_->Enabled(pellix::logger::Level::kDebug)) log_->Debug("GetUserById() result: {}", json::serialize(payload));
    return DecodeUser(payload);
  }

  pellix::Status SendEmail(const pellix::Context& ctx, const std::string& template_name, const json::value& payload) override {
    // Links with tokens are no redacted key: the payload is not logged.
    log_->Debug("Sending email {} through tavcore", template_name);
    return Call(ctx, fmt::format("send{}Email", template_name), payload, kEmailTimeout);
  }

  pellix::Result<std::string> CreateSharedToken(const pellix::Context& ctx, const json::value& config) override {
    log_->Debug("Creating shared token through tavcore, payload: {}", pellix::logger::redact::Run(config));
    auto request = yspv4::message::request::New("createSharedToken");
    request.SetPayload(config);
    PX_ASSIGN_OR_RETURN(Response reply, Await(ctx, request, kDefaultTimeout));
    const auto* token = std::get_if<std::string>(&reply.Result());
    if (token == nullptr) return pellix::Failf("createSharedToken: the reply carries no token text");
    log_->Debug("Shared token created");
    return *token;
  }

  pellix::Status RevokeSharedToken(const pellix::Context& ctx, const std::string& token) override {
    log_->Debug("Revoking a shared token through tavcore");
    return Call(ctx, "revokeSharedToken", json::object{{"token", token}}, kDefaultTimeout);
  }

  pellix::Status UpdateDevices(const std::string& application, const std::vector<Device>& devices) override {
    log_->Debug("Updating [{}] devices in Tavcore device list", devices.size());
    json::array list;
    for (const auto& d : devices) list.push_back(json::value_from(d));
    return Call(pellix::Context::Background(), "updateApplicationDeviceList",
                json::object{{"application", application}, {"devices", std::move(list)}}, kDefaultTimeout);
  }

  pellix::Status RemoveDevice(const std::string& application, const std::string& mac) override {
    log_->Debug("Removing device with mac[{}] from Tavcore device list", mac);
    return Call(pellix::Context::Background(), "removeApplicationDevice",
                json::object{{"application", application}, {"deviceMac", mac}}, kDefaultTimeout);
  }

  system::Info SysInfoSnapshot() const override {
    std::shared_lock lock(system_mu_);
    return system_;
  }

  Feed<system::System> SystemPublic() const override { return system_public_; }
  Feed<json::value> Hardware() const override { return hardware_; }
  Feed<json::value> Storage() const override { return storage_; }
  Feed<json::value> Network() const override { return network_; }
  Feed<json::value> ClientNetwork() const override { return client_network_; }
  Feed<system::Firmware> Firmware() const override { return firmware_; }
  Feed<ConsoleStatus> ConsoleStatusFeed() const override { return console_status_; }

 private:
  // Sends one request and waits for its outcome; the reply's content is not read.
  pellix::Status Call(const pellix::Context& ctx, std::string_view action, json::value payload,
                      std::chrono::seconds timeout) {
    auto request = yspv4::message::request::New(action);
    request.SetPayload(std::move(payload));
    PX_TRY(Await(ctx, request, timeout));
    return pellix::Ok();
  }

  // Waits for a sent request's outcome. A caller that stops waiting (the stop, its
  // deadline) takes its request off the books, so it is not rejected later.
  pellix::Result<Response> WaitFor(const pellix::Context& ctx, const Request& request, Outcome& outcome) {
    auto reply = outcome.Wait(ctx);
    if (!reply && ctx.Done()) requests_->UnRegister(request.ID());
    return reply;
  }

  // Sends one request and waits for its outcome, or fails at once while the service is
  // not answering.
  pellix::Result<Response> Await(const pellix::Context& ctx, const Request& request, std::chrono::seconds timeout,
                                 pellix::logger::Level reject_level = pellix::logger::Level::kError) {
    if (silent_.load(std::memory_order_relaxed)) return pellix::Fail(kNotAnswering);
    auto reply =
        WaitFor(ctx, request, *SendYSP4Request(request, {.callback_timeout = timeout, .reject_level = reject_level}));
    if (!reply) {
      if (pellix::Is(reply.error(), pellix::requestmanager::kRequestTimeout)) {
        silent_.store(true, std::memory_order_relaxed);
      }
    }
    return reply;
  }

  void Poll(const pellix::Context& ctx) {
    log_->Debug("Fetching the system info from tavcore...");
    if (auto info = Info(ctx)) {
      system_public_->Update(info->ToPublic());
      hardware_->Update(info->hardware);
      storage_->Update(info->tav_storage);
      network_->Update(info->network);
      client_network_->Update(info->client_network);
      firmware_->Update(info->firmware);
    }
  }

  void StatusLoop(const pellix::Context& ctx) {
    while (!ctx.Done()) {
      if (auto observed = ObserveStatus(ctx); !observed) log_->Error("observe console status error: {}", observed.error());
      log_->Debug("retry observe console status after {}",
                  std::chrono::duration<double>(settings_.retry_interval));
      if (!ctx.SleepFor(settings_.retry_interval)) break;
    }
    log_->Debug("stop observing console status from tavcore: {}", ctx.Err());
  }

  // One attempt: read statuses until the stream ends. An end, or a cancellation, is
  // not an error.
  pellix::Status ObserveStatus(const pellix::Context& ctx) {
    if (!channel_) return pellix::Failf("ConsoleStatus: no grpc client");
    auto stub = console::ConsoleAPI::NewStub(channel_);
    grpc::ClientContext call;
    std::stop_callback cancel(ctx.token(), [&call] { call.TryCancel(); });
    auto reader = stub->ConsoleStatus(&call, console::ConsoleStatusRequest{});
    console::ConsoleStatusResponse status;
    while (reader->Read(&status)) console_status_->Update(ConsoleStatus(status));
    auto end = reader->Finish();
    if (end.ok() || end.error_code() == grpc::StatusCode::CANCELLED) return pellix::Ok();
    return pellix::Failf("ConsoleStatus recv: {}", end.error_message());
  }

  const Settings settings_;
  const LoggerPtr log_;
  // Declared before the websocket client: its handler settles requests here.
  std::unique_ptr<pellix::requestmanager::Manager> requests_;
  std::shared_ptr<grpc::Channel> channel_;
  // Set when a request timed out, cleared by any message from the service.
  std::atomic<bool> silent_{false};
  std::atomic<std::uint64_t> link_{0};  // epoch << 1 | connected
  std::atomic<bool> ever_up_{false};     // the websocket has been connected once
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<pellix::websocket::client::Client> ws_;

  mutable std::shared_mutex system_mu_;
  system::Info system_;

  Feed<system::System> system_public_ = pellix::observer::subject::New(system::System{});
  Feed<json::value> hardware_ = pellix::observer::subject::New(json::value(json::object()));
  Feed<json::value> storage_ = pellix::observer::subject::New(json::value(json::object()));
  Feed<json::value> network_ = pellix::observer::subject::New(json::value(json::object()));
  Feed<json::value> client_network_ = pellix::observer::subject::New(json::value(json::array()));
  Feed<system::Firmware> firmware_ = pellix::observer::subject::New(system::Firmware{});
  Feed<ConsoleStatus> console_status_ = pellix::observer::subject::New(ConsoleStatus{});

  std::mutex lifecycle_mu_;
  bool connected_ = false;
  bool disconnected_ = false;
  pellix::CancelFunc cancel_;
  pellix::executor::Ticker poll_;
  std::jthread status_thread_;
};

}  // namespace

ConsoleStatus::ConsoleStatus() : status(std::make_shared<const console::ConsoleStatusResponse>()) {}
ConsoleStatus::ConsoleStatus(console::ConsoleStatusResponse s)
    : status(std::make_shared<const console::ConsoleStatusResponse>(std::move(s))) {}
bool ConsoleStatus::operator==(const ConsoleStatus& other) const {
  return status == other.status || google::protobuf::util::MessageDifferencer::Equals(*status, *other.status);
}

void Outcome::Put(pellix::Result<Response> outcome) {
  {
    std::lock_guard lock(mu_);
    if (value_) return;  // one outcome per request
    value_ = std::move(outcome);
  }
  cv_.notify_all();
}

pellix::Result<Response> Outcome::Wait(const pellix::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!pellix::Wait(ctx, cv_, lock, [&] { return value_.has_value(); })) return pellix::Fail(ctx.Err());
  return *value_;
}

auth::User DecodeUser(const json::value& v) {
  auth::User u;
  if (!v.is_object()) return u;
  const json::object& o = v.as_object();
  auto text = [&](std::string_view key, std::string& out) {
    if (const auto* f = o.if_contains(key); f && f->is_string()) out = f->get_string();
  };
  auto texts = [](const json::value& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& item : list.as_array()) {
      if (!item.is_string()) return std::vector<std::string>();
      out.emplace_back(item.get_string());
    }
    return out;
  };
  if (const auto* f = o.if_contains("isOwner"); f && f->is_bool()) u.IsOwner = f->get_bool();
  if (const auto* f = o.if_contains("isSuperAdmin"); f && f->is_bool()) u.IsSuperAdmin = f->get_bool();
  if (const auto* f = o.if_contains("permissions"); f && f->is_object()) {
    for (const auto& [k, list] : f->get_object()) u.Permissions[std::string(k)] = texts(list);
  }
  if (const auto* f = o.if_contains("scopes")) u.Scopes = texts(*f);
  text("sso_uuid", u.SsoUUID);
  text("unique_id", u.UniqueID);
  return u;
}

std::unique_ptr<TavCore> New(Settings settings, EventLookup events, LoggerPtr log) {
  return std::make_unique<TavCoreImpl>(std::move(settings), std::move(events), std::move(log));
}

}  // namespace brevane::tavcore
