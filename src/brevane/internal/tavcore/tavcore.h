// The one client of the console's core service in the process: YSP4 requests over the
// websocket "/ipc" matched to their replies, events published by name, the system
// information polled every 3 seconds, the console status stream over gRPC, and the
// feeds that carry both to the console managers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "brevane/internal/tavcore/system/info.h"
#include "brevane/pkg/auth/auth.h"
#include "brevane/pkg/tavcore/device.h"
#include "brevane/pkg/yspv4/message/request/request.h"
#include "brevane/pkg/yspv4/message/response/response.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/websocket/client/client.h"

namespace tavix::core::console::v1 {
class ConsoleStatusResponse;
}

namespace brevane::tavcore {

inline constexpr pellix::Sentinel kNotConnected{"websocket is not connected", pellix::Kind::kUnavailable};
// A request to the core service went unanswered until its time-out and nothing has come
// from the service since: the waiting calls fail at once instead of each waiting out its
// own time-out. Any message from the service (the system information poll's reply every
// few seconds) ends this.
inline constexpr pellix::Sentinel kNotAnswering{"core service is not answering", pellix::Kind::kUnavailable};
inline constexpr std::chrono::seconds kDefaultTimeout{10};
inline constexpr std::chrono::seconds kEmailTimeout{30};
inline constexpr std::chrono::seconds kInfoInterval{3};

// Settings of the "tavcore" and "manifest" sections.
struct Settings {
  std::string host;          // "tavcore.host": host:port of the core's HTTP and websocket endpoint
  std::string grpc_address;  // "tavcore.grpcAddress"
  std::chrono::nanoseconds retry_interval{};  // "tavcore.retryInterval": console status stream pause
  std::string app_name;      // "manifest.name"
  pellix::websocket::client::Options websocket;  // the connection's timings
};

// Event bodies by name (the framework's event manager): the subject of a name, or null
// when nobody subscribed to it.
using EventBody = std::optional<boost::json::value>;
using EventSubject = pellix::observer::subject::Subject<EventBody>;
using EventLookup = std::function<std::shared_ptr<EventSubject>(const std::string& name)>;

// The last console status, shared read-only; compared by content.
struct ConsoleStatus {
  std::shared_ptr<const tavix::core::console::v1::ConsoleStatusResponse> status;  // never null
  ConsoleStatus();
  explicit ConsoleStatus(tavix::core::console::v1::ConsoleStatusResponse s);
  bool operator==(const ConsoleStatus& other) const;
};

// The one outcome of a request: its response, or an error.
class Outcome {
 public:
  void Put(pellix::Result<yspv4::message::response::Response> outcome);
  // Waits for the outcome; the context's error when it ends first.
  pellix::Result<yspv4::message::response::Response> Wait(const pellix::Context& ctx = pellix::Context::Background());

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<pellix::Result<yspv4::message::response::Response>> value_;
};

// Required: none (the arguments of one call).
struct RequestOptions {
  std::chrono::milliseconds callback_timeout{};  // zero or less: kDefaultTimeout
  // The level a rejection by the service is logged at: an error of the daemon's unless the
  // request asks about what a caller named (a user id from a request's header).
  pellix::logger::Level reject_level = pellix::logger::Level::kError;
};

template <typename T>
using Feed = std::shared_ptr<pellix::observer::subject::Subject<T>>;

class TavCore : public DeviceListManager {
 public:
  virtual ~TavCore() = default;

  // Starts the websocket loop, the system information poll and the console status
  // stream on background threads; returns at once. Called once.
  virtual void Connect() = 0;
  // Stops what Connect started and returns when its threads have ended.
  virtual void Disconnect() = 0;

  // Sends a request; the outcome holds its response, "websocket is not connected",
  // "Request timeout", or "YSPv4 Request <id> failed, <error>".
  virtual std::shared_ptr<Outcome> SendYSP4Request(const yspv4::message::request::Request& request,
                                                   RequestOptions options = {}) = 0;
  // Fetches the system information once; none on failure (logged).
  virtual std::optional<system::Info> Info(const pellix::Context& ctx) = 0;
  // A copy of the last system information that decoded (empty before the first).
  virtual system::Info SysInfoSnapshot() const = 0;
  // The waiting calls below end at the first of: the reply, the request's time-out, the
  // context's deadline or stop; they fail at once with kNotConnected or kNotAnswering
  // while the core service is away.
  //
  // The console user of an id ("getUserById"); the request's error unchanged. Fields of
  // the reply that do not decode stay empty.
  [[nodiscard]] virtual pellix::Result<auth::User> GetUserById(const pellix::Context& ctx, const std::string& id) = 0;
  // "send<template>Email" with the payload; the reply's content is not read.
  [[nodiscard]] virtual pellix::Status SendEmail(const pellix::Context& ctx, const std::string& template_name,
                                                 const boost::json::value& payload) = 0;
  // A new shared token for the settings (JSON); its text is never logged.
  [[nodiscard]] virtual pellix::Result<std::string> CreateSharedToken(const pellix::Context& ctx,
                                                                      const boost::json::value& config) = 0;
  [[nodiscard]] virtual pellix::Status RevokeSharedToken(const pellix::Context& ctx, const std::string& token) = 0;

  // Whether the service's events reach this client now, and a count of the times they
  // started or stopped reaching it: events sent while the count moved on may be lost.
  struct EventLink {
    bool live = false;
    std::uint64_t epoch = 0;
  };
  [[nodiscard]] virtual EventLink Events() const { return {}; }

  virtual Feed<system::System> SystemPublic() const = 0;
  virtual Feed<boost::json::value> Hardware() const = 0;
  virtual Feed<boost::json::value> Storage() const = 0;
  virtual Feed<boost::json::value> Network() const = 0;
  virtual Feed<boost::json::value> ClientNetwork() const = 0;
  virtual Feed<system::Firmware> Firmware() const = 0;
  virtual Feed<ConsoleStatus> ConsoleStatusFeed() const = 0;
};

// Decodes a console user leniently: each field that has the wrong kind stays empty.
auth::User DecodeUser(const boost::json::value& v);

// Builds the client; never fails (a gRPC channel that cannot be made is logged and the
// status stream then fails every attempt). `log` is the "tavcore" topic.
std::unique_ptr<TavCore> New(Settings settings, EventLookup events, pellix::logger::LoggerPtr log);

}  // namespace brevane::tavcore
