/*
 * Measures network throughput by reading interface counters twice and dividing their growth by the
 * time between. GetLatestStats starts a background sampler on demand and polls until a first
 * sample appears; the sampler ends itself when nobody has asked for a while, when a read fails or
 * on Stop. `running_` admits one sampler at a time, `life_mu_` guards its thread and the stop
 * flag, and `stats_mu_` guards the published sample. A zero timestamp there means that no sample
 * exists.
 */
#include "internal/network/monitor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "pellix/fileio/fileio.h"
#include "pellix/strconv/strconv.h"

namespace tavix::network {

namespace {

constexpr std::array<std::string_view, 5> kLeftOut = {"lo", "docker", "veth", "lag", "bond"};
constexpr std::size_t kNetDevLimit = 1 << 20;

// A plain count, so the last access can be kept in an atomic; Sample turns the difference back
// into a duration.
std::int64_t Ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

bool Counted(std::string_view name) {
  const std::string lower = pellix::strconv::ToLower(name);
  // Matches prefixes of the lowercased name, so "docker0" and "Bond1" are left out too.
  return std::none_of(kLeftOut.begin(), kLeftOut.end(), [&](std::string_view p) { return lower.starts_with(p); });
}

pellix::Result<Snapshot> ParseNetDev(std::string_view text) {
  Snapshot out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; the text then becomes empty and ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the headings
    const std::string_view name = pellix::strconv::TrimSpace(line.substr(0, colon));
    if (name.empty() || name.find('|') != std::string_view::npos) continue;
    // Receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes ...
    std::array<std::uint64_t, 9> fields{};
    std::string_view rest = line.substr(colon + 1);
    // Reads up to the ninth counter, since receive bytes come first and transmit bytes follow the
    // eight receive fields.
    for (auto& f : fields) {
      rest = pellix::strconv::TrimSpace(rest);
      const auto end = std::min(rest.find_first_of(" \t"), rest.size());
      const std::string_view word = rest.substr(0, end);
      auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), f);
      // An empty word means too few columns. The pointer check refuses trailing characters as in
      // "12x", and `ec` reports overflow.
      if (word.empty() || ec != std::errc() || p != word.data() + word.size()) {
        return pellix::Failf("failed to get network io counters: interface {:?}: bad counter {:?}", std::string(name),
                             std::string(word));
      }
      rest.remove_prefix(end);
    }
    // Comes after the parsing, so a malformed line fails the whole read even for an interface that
    // is not counted.
    if (!Counted(name)) continue;
    out[std::string(name)] = InterfaceCounters{.receive_bytes = fields[0], .transmit_bytes = fields[8]};
  }
  return out;
}

NetworkIOStat Rates(const Snapshot& prev, const Snapshot& next, std::chrono::duration<double> elapsed,
                    pellix::logger::Logger& log) {
  NetworkIOStat out;
  if (elapsed < std::chrono::milliseconds(10)) {
    log.Warn("elapsed time {}s too small, skipping entire sample", elapsed.count());
    return out;
  }
  const double seconds = elapsed.count();
  // Interfaces found only in `next` add nothing yet; they count once they are in the previous
  // snapshot.
  for (const auto& [name, old] : prev) {
    auto it = next.find(name);
    if (it == next.end()) {
      log.Warn("interface {}: not found in current snapshot, skipping", name);
      continue;
    }
    const auto& now = it->second;
    // The counters are unsigned, so subtracting across a reset would wrap to a huge rate.
    if (now.receive_bytes < old.receive_bytes || now.transmit_bytes < old.transmit_bytes) {
      log.Warn("interface {}: counter reset detected, skipping", name);
      continue;
    }
    // Sums over the interfaces in units of 1024 bytes per second: 2,048,000 bytes in 2 seconds add
    // 1000.
    out.receive_kbps += static_cast<double>(now.receive_bytes - old.receive_bytes) / seconds / 1024;
    out.transmit_kbps += static_cast<double>(now.transmit_bytes - old.transmit_bytes) / seconds / 1024;
  }
  return out;
}

std::function<pellix::Result<Snapshot>()> ProcNetDevReader(std::string host_root) {
  std::string path = std::move(host_root);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/host/" gives "/host/proc/net/dev", while an empty root and "/" both give "/proc/net/dev".
  path += path == "/" ? "proc/net/dev" : "/proc/net/dev";
  return [path]() -> pellix::Result<Snapshot> {
    auto text = pellix::fileio::ReadFile(path, kNetDevLimit);
    if (!text) return pellix::Fail(pellix::Wrap(std::move(text).error(), "failed to get network io counters"));
    return ParseNetDev(*text);
  };
}

Monitor::Monitor(pellix::logger::LoggerPtr log, std::function<pellix::Result<Snapshot>()> read, MonitorOptions options)
    : log_(std::move(log)), read_(std::move(read)), opt_(options) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Monitor::~Monitor() { Stop(); }

void Monitor::Stop() {
  std::thread done;
  {
    std::lock_guard lock(life_mu_);
    stopped_ = true;
    cancel_();
    // Taken out under the lock but joined outside it, so EnsureRunning is not blocked meanwhile. A
    // second Stop finds no thread to join.
    done = std::move(sampler_);
  }
  if (done.joinable()) done.join();
}

pellix::Result<NetworkIOStat> Monitor::GetLatestStats() {
  // Set before the sampler starts, or a new one could see an old access time and end as idle.
  last_access_ = Ticks();
  const auto deadline = std::chrono::steady_clock::now() + opt_.wait;
  for (;;) {
    // Repeated on each round, so a sampler that ended during the wait is replaced.
    EnsureRunning();
    {
      std::shared_lock lock(stats_mu_);
      if (latest_.timestamp != std::chrono::system_clock::time_point{}) return latest_;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!ctx_.SleepFor(opt_.poll)) break;
  }
  return pellix::Fail(pellix::Error(kStatsTimeout));
}

void Monitor::EnsureRunning() {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(life_mu_);
  if (stopped_) {
    // Gives back the flag just claimed, as no sampler will run to clear it.
    running_ = false;
    return;
  }
  // A sampler that ended has cleared `running_` as its last step; it is joined before
  // the next one starts.
  if (sampler_.joinable()) sampler_.join();
  sampler_ = std::thread([this, ctx = ctx_] { Sample(ctx); });
}

void Monitor::Clear() {
  {
    std::unique_lock lock(stats_mu_);
    // Removes the timestamp, so the next caller waits for a fresh sample instead of getting an old
    // one.
    latest_ = NetworkIOStat{};
  }
  running_ = false;
}

void Monitor::Sample(const pellix::Context& ctx) {
  auto prev = read_();
  if (!prev) {
    log_->Error("failed to read initial network stats: {}", prev.error());
    return Clear();
  }
  auto prev_at = std::chrono::steady_clock::now();
  while (ctx.SleepFor(opt_.period)) {
    const auto since = std::chrono::steady_clock::duration(Ticks() - last_access_.load());
    if (since > opt_.idle) break;
    auto next = read_();
    if (!next) {
      log_->Error("failed to read network stats: {}", next.error());
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // Uses the measured time rather than the nominal period, and runs outside the lock so readers
    // wait only for the copy.
    NetworkIOStat stat = Rates(*prev, *next, now - prev_at, *log_);
    stat.timestamp = std::chrono::system_clock::now();
    {
      std::unique_lock lock(stats_mu_);
      latest_ = stat;
    }
    prev = std::move(next);
    prev_at = now;
  }
  Clear();
}

}  // namespace tavix::network
