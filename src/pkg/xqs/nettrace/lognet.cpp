// Minute lines and the total line of a run's traffic.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "pkg/xqs/nettrace/nettrace.h"

namespace tavix::xqs::nettrace {

// Turns a run's traffic counters into periodic log lines and one closing total. A background
// thread drains the shared Stats each interval, logs that window and adds it to a running total.
// The function LogNet returns stops the thread, drains what is left and logs the sum. Because
// draining resets the counters, a second reader of the same Stats would take traffic away from
// these lines.
std::string RoundedSeconds(Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  if (secs <= 0) return "0s";
  const auto h = secs / 3600;
  const auto m = (secs % 3600) / 60;
  const auto s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::function<void()> LogNet(pellix::logger::LoggerPtr log, std::string op, std::shared_ptr<Stats> stats,
                             ExtraFields extra, std::chrono::milliseconds interval) {
  if (!log) log = pellix::logger::Discard();
  interval = std::max<std::chrono::milliseconds>(interval, std::chrono::seconds(1));
  const auto start = Clock::now();
  auto total = std::make_shared<Snapshot>();
  // The task ends on the thread's own stop request, so that dropping the returned
  // function without calling it still stops and joins it.
  auto task = std::make_shared<std::jthread>([=](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    auto prev = start;
    auto next = start + interval;
    for (;;) {
      {
        // The predicate is constantly false, so the wait ends only at the deadline or on a stop
        // request. On stop the task leaves without draining, and the remainder goes to the closing
        // function.
        std::unique_lock lock(mu);
        if (wake.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
      }
      const auto now = Clock::now();
      Snapshot s = stats->Take();
      *total = total->Add(s);
      std::string line = s.Format(now - prev);
      if (extra) line += extra(now - prev);
      log->Info("xqs net: {} {}", op, line);
      prev = now;
      // Advancing from the planned time rather than from now keeps logging delays from adding up.
      next += interval;
    }
  });
  return [=]() {
    task->request_stop();
    // The join must precede the final Take and Add, because the task writes total without a lock.
    if (task->joinable()) task->join();
    Snapshot s = stats->Take();
    *total = total->Add(s);
    const auto elapsed = Clock::now() - start;
    log->Info("xqs net: {} total dur={} host={} {}", op, RoundedSeconds(elapsed), total->host, total->Format(elapsed));
  };
}

ExtraFields BackupNetFields(std::function<std::pair<std::int64_t, std::int64_t>()> read_bytes_items) {
  // Shared state lets the const lambda, and copies of it, update the previous reading. Readings of
  // 3000000 bytes and 4 items, then 9000000 and 10 over 60 seconds, give " src_rate=100kB/s
  // items=+6".
  auto prev = std::make_shared<std::pair<std::int64_t, std::int64_t>>(0, 0);
  return [prev, read = std::move(read_bytes_items)](Duration window) {
    const auto [bytes, items] = read();
    std::string out = fmt::format(" src_rate={} items=+{}", Rate(bytes - prev->first, window), items - prev->second);
    *prev = {bytes, items};
    return out;
  };
}

}  // namespace tavix::xqs::nettrace
