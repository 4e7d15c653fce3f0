// Reading the firmware's state streams (spaces, disks, cache slots) for a storage
// service: a stream is opened with its field mask, each message is handed on as it comes,
// a stream that ends is opened again after the retry interval until the context ends, and
// a watcher warns while no message has come for longer than the staleness threshold.
// Both storage back-ends read their streams this way.
//
//   StreamReader<std::chrono::steady_clock> streams{log_, settings_, pellix::clock::System(), conn_mu_, stub_};
//   streams.Run<v2::DiskStateRequest, v2::DiskStateResponse>(ctx, kDiskStream, disk_last_, mask, open, handle);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"
#include "pkg/storage/settings.h"
#include "tavix/firmware/storage/v2/api.grpc.pb.h"

namespace tavix::pkg::storage::lvm {

// How a stream shows in the log: its name, the debug line of a message and the warning
// of a retry (both format strings).
struct StreamNames {
  std::string_view name;
  std::string_view received;  // debug line
  std::string_view retry;     // warning
};
inline constexpr StreamNames kSpaceStream{"SpaceState", "Received Space State: {}",
                                          "space state stream disconnected, retrying in {}: {}"};
inline constexpr StreamNames kDiskStream{"DiskState", "Received Disk State: {}",
                                         "disk state stream disconnected, retrying in {}: {}"};
// Firmware without cache slots answers this stream Unimplemented: the reader then stops.
inline constexpr StreamNames kCacheSlotStream{"CacheSlotState", "Received CacheSlotState: {}",
                                              "cache slot state stream disconnected, retrying in {}: {}"};

// A duration as the log shows it: whole seconds ("15s").
inline std::string Seconds(std::chrono::nanoseconds d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A stream failure: the gRPC status kept so the cache-slot reader can tell Unimplemented.
struct StreamError {
  pellix::Error error;
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
};

// The streams of one service. It holds references to its owner's logger, settings,
// sleeper, connection mutex and stub (guarded by that mutex; null while disconnected), so
// the owner declares it after them. `Stamps` is the clock the time of the last message is
// read from; the sleeper paces the retries, the shared timer the staleness checks.
template <typename Stamps>
class StreamReader {
 public:
  using Stub = tavix::firmware::storage::v2::StorageAPI::Stub;

  StreamReader(const pellix::logger::LoggerPtr& log, const Settings& settings, pellix::clock::Clock& sleeper,
               std::mutex& conn_mu, const std::unique_ptr<Stub>& stub)
      : log_(log), settings_(settings), sleeper_(sleeper), conn_mu_(conn_mu), stub_(stub) {}

  // Reads the stream until ctx ends (or the cache-slot stream proves unsupported). `open`
  // starts the call on the stub, `handle` takes each message; `last` is stamped on each.
  template <typename Request, typename Response, typename Open, typename Handle>
  void Run(const pellix::Context& ctx, const StreamNames& names, std::atomic<std::int64_t>& last,
           const std::vector<std::string>& mask, Open open, Handle handle) const {
    Touch(last);
    pellix::executor::Ticker watcher;
    WatchStaleness(watcher, ctx, names.name, last);
    while (!ctx.Done()) {
      auto err = Receive<Request, Response>(ctx, names, last, mask, open, handle);
      if (!err) continue;
      if (&names == &kCacheSlotStream && err->code == grpc::StatusCode::UNIMPLEMENTED) {
        log_->Info("cache slot unsupported: {}", err->error.message());
        break;
      }
      auto wait = settings_.grpc_retry_interval;
      log_->Warn(fmt::runtime(names.retry), Seconds(wait), err->error.message());
      if (!sleeper_.Sleep(ctx, wait)) break;
    }
    watcher.Stop();
  }

  // Marks that a message came now.
  static void Touch(std::atomic<std::int64_t>& last) { last = Stamps::now().time_since_epoch().count(); }

  // Starts `watch` (on the shared timer): a staleness check every check interval until it
  // stops or ctx ends. `name` and `last` must outlive it.
  void WatchStaleness(pellix::executor::Ticker& watch, const pellix::Context& ctx, std::string_view name,
                      const std::atomic<std::int64_t>& last) const {
    watch.Start({.name = "grpc-stream staleness", .period = settings_.grpc_staleness_check_interval, .logger = log_},
                [this, name, &last](const pellix::Context&) { CheckStaleness(name, last); }, ctx);
  }

  // Warns when `last` is older than the threshold.
  void CheckStaleness(std::string_view name, const std::atomic<std::int64_t>& last) const {
    auto since = Stamps::now().time_since_epoch() - typename Stamps::duration(last.load());
    if (since > settings_.grpc_staleness_threshold)
      log_->Warn("grpc-stream: {} no data received for {}, stream may be stalled", name, Seconds(since));
  }

 private:
  // nullopt when the connection's context ended; every other end is an error.
  template <typename Request, typename Response, typename Open, typename Handle>
  std::optional<StreamError> Receive(const pellix::Context& ctx, const StreamNames& names,
                                     std::atomic<std::int64_t>& last, const std::vector<std::string>& mask,
                                     Open& open, Handle& handle) const {
    grpc::ClientContext call;
    std::stop_callback cancel_call(ctx.token(), [&call] { call.TryCancel(); });
    Request req;
    for (const auto& p : mask) req.mutable_mask()->add_paths(p);
    std::unique_ptr<grpc::ClientReader<Response>> reader;
    {
      std::lock_guard lock(conn_mu_);
      if (!stub_) return std::nullopt;
      reader = open(*stub_, &call, req);
    }
    Response msg;
    bool any = false;
    while (reader->Read(&msg)) {
      if (!any) log_->Info("grpc-stream: {} stream connected", names.name);
      any = true;
      log_->Debug(fmt::runtime(names.received), msg.ShortDebugString());
      Touch(last);
      auto t0 = std::chrono::steady_clock::now();
      handle(msg);
      auto took = std::chrono::steady_clock::now() - t0;
      if (took > settings_.grpc_slow_processing_warn_threshold)
        log_->Warn("grpc-stream: {} processing took {}ms", names.name,
                   std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
    auto status = reader->Finish();
    if (ctx.Done()) {
      log_->Info("grpc-stream: {} stream closed by client", names.name);
      return std::nullopt;
    }
    auto text = status.ok() ? std::string("stream ended by the server") : status.error_message();
    if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED)
      return StreamError{pellix::Error(text), status.error_code()};
    auto prefix = any ? fmt::format("{} recv", names.name) : std::string(names.name);
    return StreamError{pellix::Wrap(pellix::Error(text), prefix), status.error_code()};
  }

  const pellix::logger::LoggerPtr& log_;
  const Settings& settings_;
  pellix::clock::Clock& sleeper_;
  std::mutex& conn_mu_;
  const std::unique_ptr<Stub>& stub_;
};

}  // namespace tavix::pkg::storage::lvm
