/*
 * Keeps one reader task per pool alive and turns its output into throughput updates. Start stores
 * the context, starts the pools and launches the health loop; StartPool and Check both end in Run,
 * which claims the monitor through its running flag and hands the reader to the task group. The
 * reader passes each line to ProcessLine and clears the flag when the process ends, which is how
 * Check finds monitors to restart. Where both locks are held, mu_ is taken before the monitor's
 * own mu.
 */
#include "pkg/storage/zfs/iostat.h"

#include <charconv>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "pellix/process/process.h"

namespace tavix::pkg::storage::zfs {

namespace {

// The fields are views into the given line and must not outlive its buffer.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const auto start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::optional<std::pair<double, double>> ParseIOStatLine(std::string_view line) {
  const auto fields = Fields(line);
  if (fields.size() < 7) return std::nullopt;
  auto number = [](std::string_view f) -> std::optional<double> {
    double v = 0;
    auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    // The whole field must be a number: "1.5K" stops at the K and is refused. Writing !(v >= 0)
    // instead of v < 0 also refuses NaN, and the upper bound refuses infinity.
    if (ec != std::errc() || ptr != f.data() + f.size() || !(v >= 0) || v > 1e300) return std::nullopt;
    return v;
  };
  auto read = number(fields[fields.size() - 2]);
  auto write = number(fields.back());
  if (!read || !write) return std::nullopt;
  return std::pair{*read / 1024, *write / 1024};
}

void IOStatMonitors::Start(const pellix::Context& ctx, const std::vector<std::string>& pool_ids,
                           pellix::clock::Clock& clock) {
  d_.log->Info("starting ZFS iostat monitor manager");
  {
    std::lock_guard lock(mu_);
    // Set before the pools are started, because StartPool refuses without started_ and passes ctx_
    // on. The lock ends with this block since StartPool takes the same non-recursive mutex.
    ctx_ = ctx;
    started_ = true;
  }
  for (const auto& id : pool_ids)
    if (auto st = StartPool(id); !st) d_.log->Error("failed to start monitor for pool {}: {}", id, st.error().message());
  (void)d_.go([this, &clock](const pellix::Context& c) {
    d_.log->Debug("starting iostat health check mechanism, interval={}s", kIOStatHealthCheck.count());
    while (clock.Sleep(c, kIOStatHealthCheck)) (void)Check();
  });
}

pellix::Status IOStatMonitors::StartPool(const std::string& pool_id) {
  PX_TRY(ValidateDeviceName(pool_id));
  std::lock_guard lock(mu_);
  if (!started_) return pellix::Failf("iostat monitors are not started");
  if (monitors_.contains(pool_id)) {
    d_.log->Debug("pool {} already being monitored", pool_id);
    return pellix::Ok();
  }
  auto m = std::make_shared<Monitor>();
  m->pool_id = pool_id;
  PX_TRY(Run(m, ctx_));
  // Stored after Run succeeded, so a failed start leaves no entry and a later StartPool can try
  // again.
  monitors_[pool_id] = m;
  d_.log->Info("started iostat monitoring for ZFS pool {}", pool_id);
  return pellix::Ok();
}

void IOStatMonitors::StopPool(const std::string& pool_id) {
  std::lock_guard lock(mu_);
  auto it = monitors_.find(pool_id);
  if (it == monitors_.end()) return;
  {
    // Check calls Run without holding mu_, so the monitor's own lock is what guards cancel against
    // being replaced here.
    std::lock_guard m(it->second->mu);
    it->second->cancel();
  }
  monitors_.erase(it);
  d_.log->Info("stopped iostat monitoring for pool {}", pool_id);
}

bool IOStatMonitors::Running(const std::string& pool_id) const {
  std::lock_guard lock(mu_);
  auto it = monitors_.find(pool_id);
  return it != monitors_.end() && it->second->running;
}

std::size_t IOStatMonitors::Check() {
  std::vector<std::shared_ptr<Monitor>> down;
  std::size_t healthy = 0;
  pellix::Context parent = pellix::Context::Background();
  {
    std::lock_guard lock(mu_);
    parent = ctx_;
    for (const auto& [id, m] : monitors_) {
      if (m->running) {
        ++healthy;
        continue;
      }
      d_.log->Debug("pool {} monitor is down, attempting restart", id);
      down.push_back(m);
    }
  }
  if (down.empty()) return 0;
  d_.log->Info("iostat health check completed: {} healthy, {} down", healthy, down.size());
  for (const auto& m : down) {
    if (auto st = Run(m, parent); !st)
      d_.log->Error("failed to restart pool {} monitoring: {}", m->pool_id, st.error().message());
    else
      d_.log->Info("successfully restarted monitoring for pool {}", m->pool_id);
  }
  // Counts the monitors found down, including those whose restart failed.
  return down.size();
}

// Starts the monitor's process unless its reader still runs; the reader is a task of the
// owner's group on a context of the monitor's own.
pellix::Status IOStatMonitors::Run(const std::shared_ptr<Monitor>& m, const pellix::Context& parent) {
  // Claims the monitor in one atomic step, so two callers cannot both start a process. Each
  // failure path below has to clear the flag, or Check would count the monitor as healthy.
  if (m->running.exchange(true)) return pellix::Ok();
  auto [ctx, cancel] = pellix::WithCancel(parent);
  {
    std::lock_guard lock(m->mu);
    m->cancel = cancel;
  }
  auto cmd = d_.tools->Direct("tavstgcore", {"pool", "iostat", "-p", m->pool_id, std::to_string(kIOStatInterval.count())});
  if (!cmd) {
    m->running = false;
    return pellix::Fail(cmd.error());
  }
  cmd->output_limit = kIOStatMaxLine;
  // The monitor's context comes from the one given to Start (the owner's group's), so the
  // process ends with the monitor or the group.
  auto started = d_.go([this, m, ctx = ctx, cmd = std::move(*cmd)](const pellix::Context& group) {
    auto st = pellix::process::RunLines(ctx, cmd, [&](std::string_view line) { ProcessLine(m->pool_id, line); });
    // An end caused by StopPool or by the group's stop is expected and stays out of the log.
    if (!ctx.Done() && !group.Done()) {
      if (!st)
        d_.log->Debug("iostat command for pool {} exited with error: {}", m->pool_id, st.error().message());
      d_.log->Warn("pool {} monitoring stopped unexpectedly", m->pool_id);
    }
    m->running = false;
  });
  if (!started) {
    // The reader will not run and so cannot clear the flag itself.
    cancel();
    m->running = false;
    return pellix::Failf("cannot start the iostat reader of pool {}", m->pool_id);
  }
  return pellix::Ok();
}

void IOStatMonitors::ProcessLine(const std::string& pool_id, std::string_view line) {
  auto rates = ParseIOStatLine(line);
  if (!rates) {
    // Lines with fewer than seven fields are dropped silently; the column header has seven and is
    // logged.
    if (Fields(line).size() >= 7) d_.log->Debug("failed to parse iostat line for pool {}: {}", pool_id, line);
    return;
  }
  d_.update(pool_id, rates->first, rates->second);
  d_.log->Debug("updated iostat for pool {}: read={:.2f} KB/s, write={:.2f} KB/s", pool_id, rates->first, rates->second);
}

}  // namespace tavix::pkg::storage::zfs
