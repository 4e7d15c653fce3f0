// Counting the HTTP traffic of one backup or restore run against the cloud object store:
// requests per kind, throttling, server and network errors, new connections, bytes sent
// and received, throughput while bodies streamed, the highest number of concurrent
// requests, and latency histograms of time to first byte, DNS look-up, TCP connect and
// TLS handshake.
//
// A run attaches one Stats to the context of its cloud operations (WithStats); the
// object-store client's HTTP layer opens a RequestTrace for every request whose context
// carries one and reports the request's events to it. Requests without Stats are not
// observed. Take() reads and resets the counters for a window; Format() writes one log
// line.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/logger/logger.h"

namespace tavix::xqs::nettrace {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

enum class Kind : std::uint8_t { kPut = 0, kGet = 1, kList = 2, kHead = 3, kDel = 4 };
inline constexpr int kKinds = 5;
inline constexpr int kBuckets = 13;

// The kind of a request from its method, URL path and raw query.
[[nodiscard]] Kind Classify(std::string_view method, std::string_view path, std::string_view raw_query);

// Latency buckets: 10ms, 25ms, 50ms, 100ms, 250ms, 500ms, 1s, 2.5s, 5s, 10s, 30s, 60s and >60s.
class Histogram {
 public:
  void Observe(Duration d);
  // Reads every bucket and sets it to 0.
  std::array<std::int64_t, kBuckets> Take();

 private:
  std::array<std::atomic<std::int64_t>, kBuckets> buckets_{};
};

// The bucket index of a duration, and a bucket's label.
[[nodiscard]] int BucketOf(Duration d);
[[nodiscard]] std::string_view BucketLabel(int bucket);

struct Snapshot {
  std::array<std::int64_t, kKinds> ops{};
  std::int64_t err429 = 0, err5xx = 0, err_net = 0, conn_new = 0;
  std::int64_t up_bytes = 0, down_bytes = 0, up_timed = 0, down_timed = 0;
  Duration up_busy{}, down_busy{};
  std::int64_t inflight_max = 0;
  std::array<std::int64_t, kBuckets> ttfb{}, dns{}, connect{}, tls{};
  std::string host;

  [[nodiscard]] Snapshot Add(const Snapshot& other) const;
  // "req=%d put=%d ... inflight_max=%d" over the window's elapsed time.
  [[nodiscard]] std::string Format(Duration elapsed) const;
};

// "-" for a duration of 0 or less, else the bytes per second as a size and "/s".
[[nodiscard]] std::string Rate(std::int64_t bytes, Duration d);
// A byte count in decimal units with at most 3 significant digits: 0B, 1.5kB, 123MB.
[[nodiscard]] std::string Size(std::int64_t bytes);
// The label of the bucket where the running count reaches ceil(total × q); "-" when empty.
[[nodiscard]] std::string Percentile(const std::array<std::int64_t, kBuckets>& h, double q);

// The counters of one run, shared by all its requests; lock-free.
class Stats {
 public:
  Snapshot Take();

  std::array<std::atomic<std::int64_t>, kKinds> ops{};
  std::atomic<std::int64_t> err429{0}, err5xx{0}, err_net{0}, conn_new{0};
  std::atomic<std::int64_t> up_bytes{0}, up_timed{0}, up_nanos{0};
  std::atomic<std::int64_t> down_bytes{0}, down_timed{0}, down_nanos{0};
  std::atomic<std::int64_t> inflight{0}, inflight_max{0};
  Histogram ttfb, dns, connect, tls;
  std::atomic<std::shared_ptr<const std::string>> host;

  void RaiseInflightMax(std::int64_t now);
};

// A context whose requests are counted into the stats; the stats of a context, or null.
[[nodiscard]] pellix::Context WithStats(const pellix::Context& ctx, std::shared_ptr<Stats> stats);
[[nodiscard]] std::shared_ptr<Stats> StatsOf(const pellix::Context& ctx);

// The events of one request, reported by the HTTP layer in order. Begin returns null
// when the context carries no Stats; every event is then skipped by the caller.
class RequestTrace {
 public:
  // Counts the request (kind, host unless it is a native-API path, in-flight).
  [[nodiscard]] static std::unique_ptr<RequestTrace> Begin(const pellix::Context& ctx, std::string_view method,
                                                           std::string_view host, std::string_view path,
                                                           std::string_view raw_query);
  ~RequestTrace();

  // Bytes of the request body read by the transport.
  void UpBytes(std::int64_t n);
  // A name look-up, a connection attempt and a TLS handshake of a new connection.
  void DNS(Duration d);
  void Connect(Duration d);
  void TLS(Duration d);
  void Connection(bool reused);
  // The headers were written; the whole request was written (body complete).
  void HeadersWritten(Clock::time_point at);
  void RequestWritten(Clock::time_point at);
  void FirstResponseByte(Clock::time_point at);
  // The round trip failed before an answer (canceled: the caller's context was cancelled).
  void RoundTripFailed(bool canceled);
  void Status(int status);
  // Bytes of the response body read by the caller; a failed read.
  void DownBytes(std::int64_t n);
  void BodyReadFailed(bool canceled);
  // The response body was closed (the first call counts; later ones do nothing).
  void Closed();

 private:
  RequestTrace(std::shared_ptr<Stats> stats, Clock::time_point started);
  std::shared_ptr<Stats> s_;
  std::mutex mu_;
  std::optional<Clock::time_point> headers_at_, written_at_, first_byte_at_;
  std::int64_t up_ = 0, down_ = 0;
  bool answered_ = false, closed_ = false, ended_ = false;
};

// ---- Run logging ------------------------------------------------------------------------

// Extra text of a minute line, given the window it covers.
using ExtraFields = std::function<std::string(Duration window)>;

// Logs "xqs net: <op> <line>" every interval (a minute; at least a second) for the last
// window, and, when the returned function is called (exactly once), waits for the task and
// logs "xqs net: <op> total dur=<whole seconds> host=<host> <line>" over the whole run.
// Dropping the function without calling it stops the task without the total line.
[[nodiscard]] std::function<void()> LogNet(pellix::logger::LoggerPtr log, std::string op, std::shared_ptr<Stats> stats,
                                           ExtraFields extra = nullptr,
                                           std::chrono::milliseconds interval = std::chrono::minutes(1));

// The extra text of backup runs: " src_rate=<rate> items=+<n>" from the run's source-side
// counters (bytes done plus bytes in flight, items done), as differences to the last call.
[[nodiscard]] ExtraFields BackupNetFields(std::function<std::pair<std::int64_t, std::int64_t>()> read_bytes_items);

// A duration in whole seconds written with unit letters: "1h2m3s", "45s", "2m5s".
[[nodiscard]] std::string RoundedSeconds(Duration d);

}  // namespace tavix::xqs::nettrace
