// Traffic counters of a run: classification, histograms, snapshots and their text form,
// and the per-request bookkeeping.
#include "pkg/xqs/nettrace/nettrace.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tavix::xqs::nettrace {

using namespace std::chrono_literals;

namespace {

// Classifies requests, collects their counters and latencies, and renders them as text.
// RequestTrace::Begin finds the run's Stats in the context, and the trace's event methods add to
// those shared atomics while a mutex guards per-request state. Stats::Take drains the counters
// into a Snapshot, which can be summed with others and formatted. Each trace needs a final
// RoundTripFailed or Closed call, or its request stays in the in-flight count. The bounds must
// stay ascending for the binary search, and the labels must keep the same order.
constexpr std::array<Duration, kBuckets - 1> kBounds{10ms, 25ms, 50ms, 100ms, 250ms, 500ms,
                                                     1s,   2500ms, 5s, 10s,   30s,   60s};
constexpr std::array<std::string_view, kBuckets> kLabels{"10ms", "25ms", "50ms", "100ms", "250ms", "500ms", "1s",
                                                         "2.5s", "5s",   "10s",  "30s",   "60s",   ">60s"};

inline const pellix::Key<std::shared_ptr<Stats>> kStatsKey{"nettraceStats"};

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// The order of tests matters: the native-API prefix wins over the method, and the query is
// examined only for POST and for methods not named above it. A GET with "versions" is a listing,
// whereas "versionId=7" lacks that substring and stays a plain get.
Kind Classify(std::string_view method, std::string_view path, std::string_view raw_query) {
  if (path.starts_with("/b2api/")) return Kind::kList;
  if (method == "PUT") return Kind::kPut;
  if (method == "HEAD") return Kind::kHead;
  if (method == "POST") return Contains(raw_query, "delete") ? Kind::kDel : Kind::kPut;
  if (method == "DELETE") return Kind::kDel;
  if (Contains(raw_query, "list-type") || Contains(raw_query, "versions") || Contains(raw_query, "prefix")) {
    return Kind::kList;
  }
  return Kind::kGet;
}

int BucketOf(Duration d) {
  // lower_bound makes each bound inclusive: exactly 10ms falls in bucket 0, one nanosecond more in
  // bucket 1. Anything above 60s yields index 12, the extra last bucket.
  auto it = std::lower_bound(kBounds.begin(), kBounds.end(), d);
  return static_cast<int>(it - kBounds.begin());
}

std::string_view BucketLabel(int bucket) { return kLabels.at(static_cast<std::size_t>(bucket)); }

void Histogram::Observe(Duration d) { buckets_[static_cast<std::size_t>(BucketOf(d))].fetch_add(1); }

std::array<std::int64_t, kBuckets> Histogram::Take() {
  std::array<std::int64_t, kBuckets> out{};
  // exchange reads and clears in one step, so an observation made meanwhile lands in this window
  // or the next and is not lost.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = buckets_[i].exchange(0);
  return out;
}

void Stats::RaiseInflightMax(std::int64_t now) {
  std::int64_t cur = inflight_max.load();
  // A failed exchange reloads cur, so the loop retries only while now is still higher. This keeps
  // a slower thread from overwriting a larger maximum with a smaller one.
  while (now > cur && !inflight_max.compare_exchange_weak(cur, now)) {
  }
}

// Each counter is drained atomically, but the set is not frozen at one instant, so a request in
// progress may be split between two windows. The host is read without being cleared.
Snapshot Stats::Take() {
  Snapshot s;
  for (std::size_t i = 0; i < ops.size(); ++i) s.ops[i] = ops[i].exchange(0);
  s.err429 = err429.exchange(0);
  s.err5xx = err5xx.exchange(0);
  s.err_net = err_net.exchange(0);
  s.conn_new = conn_new.exchange(0);
  s.up_bytes = up_bytes.exchange(0);
  s.up_timed = up_timed.exchange(0);
  s.up_busy = Duration(up_nanos.exchange(0));
  s.down_bytes = down_bytes.exchange(0);
  s.down_timed = down_timed.exchange(0);
  s.down_busy = Duration(down_nanos.exchange(0));
  s.ttfb = ttfb.Take();
  s.dns = dns.Take();
  s.connect = connect.Take();
  s.tls = tls.Take();
  s.inflight_max = inflight_max.exchange(0);
  // The live in-flight count is not reset, and the new window's maximum starts from it. With 3
  // requests still open, the next window reports at least 3 even if none begins.
  RaiseInflightMax(inflight.load());
  if (auto h = host.load()) s.host = *h;
  return s;
}

Snapshot Snapshot::Add(const Snapshot& o) const {
  Snapshot r = *this;
  for (std::size_t i = 0; i < ops.size(); ++i) r.ops[i] += o.ops[i];
  r.err429 += o.err429;
  r.err5xx += o.err5xx;
  r.err_net += o.err_net;
  r.conn_new += o.conn_new;
  r.up_bytes += o.up_bytes;
  r.down_bytes += o.down_bytes;
  r.up_timed += o.up_timed;
  r.down_timed += o.down_timed;
  r.up_busy += o.up_busy;
  r.down_busy += o.down_busy;
  // Peaks are combined by maximum, since adding them would invent concurrency: windows peaking at
  // 4 and 6 give 6, not 10.
  r.inflight_max = std::max(inflight_max, o.inflight_max);
  for (std::size_t i = 0; i < kBuckets; ++i) {
    r.ttfb[i] += o.ttfb[i];
    r.dns[i] += o.dns[i];
    r.connect[i] += o.connect[i];
    r.tls[i] += o.tls[i];
  }
  // The newer host wins, but an empty one does not erase a host already known.
  if (!o.host.empty()) r.host = o.host;
  return r;
}

// Negative counts are shown as 0. Division is by 1000, so 1500 becomes "1.5kB" and 123456789
// becomes "123MB".
std::string Size(std::int64_t bytes) {
  static constexpr std::array<std::string_view, 9> kUnits{"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  double v = static_cast<double>(std::max<std::int64_t>(bytes, 0));
  std::size_t u = 0;
  while (v >= 1000 && u + 1 < kUnits.size()) {
    v /= 1000;
    ++u;
  }
  return fmt::format("{:.3g}{}", v, kUnits[u]);
}

// The early return also prevents division by zero. 1500000 bytes over 2 seconds give "750kB/s".
std::string Rate(std::int64_t bytes, Duration d) {
  if (d <= Duration::zero()) return "-";
  const double secs = std::chrono::duration<double>(d).count();
  const double per = static_cast<double>(std::max<std::int64_t>(bytes, 0)) / secs;
  return Size(static_cast<std::int64_t>(per)) + "/s";
}

std::string Percentile(const std::array<std::int64_t, kBuckets>& h, double q) {
  std::int64_t total = 0;
  for (auto c : h) total += c;
  if (total == 0) return "-";
  // Rounding up picks a whole observation: of 10 samples, the 0.95 quantile needs the 10th and the
  // 0.5 quantile the 5th. The result is a bucket's upper bound, not an interpolated time.
  const auto target = static_cast<std::int64_t>(std::ceil(static_cast<double>(total) * q));
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    sum += h[i];
    if (sum >= target) return std::string(kLabels[i]);
  }
  return std::string(kLabels.back());
}

// The ops indexes follow the numeric values of Kind, so reordering the enum would mislabel the
// counts. up_rate and down_rate divide by the whole window, while the stream rates divide timed
// bytes by the summed streaming time of the requests.
std::string Snapshot::Format(Duration elapsed) const {
  std::int64_t req = 0;
  for (auto c : ops) req += c;
  return fmt::format(
      "req={} put={} get={} list={} head={} del={} err_429={} err_5xx={} err_net={} up={} down={} up_rate={} "
      "down_rate={} stream_up={} stream_down={} ttfb_p50={} ttfb_p95={} conn_new={} dns_p95={} connect_p95={} "
      "tls_p95={} inflight_max={}",
      req, ops[0], ops[1], ops[2], ops[3], ops[4], err429, err5xx, err_net, Size(up_bytes), Size(down_bytes),
      Rate(up_bytes, elapsed), Rate(down_bytes, elapsed), Rate(up_timed, up_busy), Rate(down_timed, down_busy),
      Percentile(ttfb, 0.5), Percentile(ttfb, 0.95), conn_new, Percentile(dns, 0.95), Percentile(connect, 0.95),
      Percentile(tls, 0.95), inflight_max);
}

pellix::Context WithStats(const pellix::Context& ctx, std::shared_ptr<Stats> stats) {
  return pellix::WithValue(ctx, kStatsKey, std::move(stats));
}

std::shared_ptr<Stats> StatsOf(const pellix::Context& ctx) {
  const std::shared_ptr<Stats>* s = ctx.Value(kStatsKey);
  return s != nullptr ? *s : nullptr;
}

RequestTrace::RequestTrace(std::shared_ptr<Stats> stats, Clock::time_point /*started*/) : s_(std::move(stats)) {}

std::unique_ptr<RequestTrace> RequestTrace::Begin(const pellix::Context& ctx, std::string_view method,
                                                  std::string_view host, std::string_view path,
                                                  std::string_view raw_query) {
  // Without Stats nothing is counted and the caller gets null, so it must check before reporting
  // events.
  auto stats = StatsOf(ctx);
  if (!stats) return nullptr;
  stats->ops[static_cast<std::size_t>(Classify(method, path, raw_query))].fetch_add(1);
  if (!path.starts_with("/b2api/")) stats->host.store(std::make_shared<const std::string>(host));
  // fetch_add returns the old value, hence the + 1 to include this request in the peak.
  stats->RaiseInflightMax(stats->inflight.fetch_add(1) + 1);
  return std::unique_ptr<RequestTrace>(new RequestTrace(std::move(stats), Clock::now()));
}

RequestTrace::~RequestTrace() {
  // A request that ended without an answer or whose body is dropped leaves the in-flight
  // count through Closed or RoundTripFailed; the owner calls one of them.
}

// Bytes reach the shared counter at once, so long uploads show up in each window. The private sum
// waits for RequestWritten, which pairs it with its duration.
void RequestTrace::UpBytes(std::int64_t n) {
  if (n <= 0) return;
  s_->up_bytes.fetch_add(n);
  std::lock_guard lock(mu_);
  up_ += n;
}

void RequestTrace::DNS(Duration d) { s_->dns.Observe(d); }
void RequestTrace::Connect(Duration d) { s_->connect.Observe(d); }
void RequestTrace::TLS(Duration d) { s_->tls.Observe(d); }
void RequestTrace::Connection(bool reused) {
  if (!reused) s_->conn_new.fetch_add(1);
}

void RequestTrace::HeadersWritten(Clock::time_point at) {
  std::lock_guard lock(mu_);
  headers_at_ = at;
}

void RequestTrace::RequestWritten(Clock::time_point at) {
  std::lock_guard lock(mu_);
  // Only the first report counts, so the same upload is not timed twice.
  if (written_at_) return;
  written_at_ = at;
  // Streaming time needs a body and a known header time, so UpBytes and HeadersWritten must come
  // first. 8000000 bytes written 2 seconds after the headers add 2 seconds of busy time, a stream
  // rate of 4MB/s.
  if (up_ > 0 && headers_at_) {
    s_->up_timed.fetch_add(up_);
    s_->up_nanos.fetch_add(std::chrono::duration_cast<Duration>(at - *headers_at_).count());
  }
}

void RequestTrace::FirstResponseByte(Clock::time_point at) {
  std::lock_guard lock(mu_);
  if (first_byte_at_) return;
  first_byte_at_ = at;
  // Time to first byte starts when the request was fully written, leaving upload time out. If that
  // moment is unknown, no latency is recorded, but the first-byte time is still kept for Closed.
  if (written_at_) s_->ttfb.Observe(std::chrono::duration_cast<Duration>(at - *written_at_));
}

void RequestTrace::RoundTripFailed(bool canceled) {
  // A cancellation by the caller is not counted as a network error, though it still ends the
  // request below.
  if (!canceled) s_->err_net.fetch_add(1);
  std::lock_guard lock(mu_);
  // ended_ is shared with Closed, so whichever comes first lowers the in-flight count and the
  // other leaves it alone.
  if (ended_) return;
  ended_ = true;
  s_->inflight.fetch_sub(1);
}

void RequestTrace::Status(int status) {
  if (status == 429) s_->err429.fetch_add(1);
  if (status >= 500) s_->err5xx.fetch_add(1);
  std::lock_guard lock(mu_);
  answered_ = true;
}

void RequestTrace::DownBytes(std::int64_t n) {
  if (n <= 0) return;
  s_->down_bytes.fetch_add(n);
  std::lock_guard lock(mu_);
  down_ += n;
}

void RequestTrace::BodyReadFailed(bool canceled) {
  if (!canceled) s_->err_net.fetch_add(1);
}

// Ends a request that got an answer and moves its body bytes and streaming time, measured from the
// first response byte to now, into the shared counters. An empty body adds no timing but still
// lowers the in-flight count.
void RequestTrace::Closed() {
  std::lock_guard lock(mu_);
  if (closed_ || ended_) return;
  closed_ = true;
  ended_ = true;
  if (down_ > 0) {
    s_->down_timed.fetch_add(down_);
    const auto start = first_byte_at_.value_or(Clock::now());
    s_->down_nanos.fetch_add(std::chrono::duration_cast<Duration>(Clock::now() - start).count());
  }
  s_->inflight.fetch_sub(1);
}

}  // namespace tavix::xqs::nettrace
