#include "internal/cron/scheduler.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace tavix::cron {
namespace {

// The runner looks at the clock at least this often, so a jump of the wall clock (or of a
// test's clock) is noticed without a wake-up from outside.
constexpr auto kMaxWait = std::chrono::seconds(1);

}  // namespace

JobScheduler::JobScheduler(const date::time_zone* zone, std::shared_ptr<const TimeWrapper> clock,
                           pellix::logger::LoggerPtr logger, pellix::executor::Pool& pool)
    : clock_(std::move(clock)), log_(std::move(logger)), zone_(zone), firings_(pool) {}

JobScheduler::~JobScheduler() { Stop(); }

void JobScheduler::Start() {
  // The runner's passes run on the shared timer: at once, after every Add, and then when
  // the next job is due (at least every kMaxWait).
  runner_.Start({.name = "cron scheduler", .period = kMaxWait, .first = std::chrono::seconds(0), .logger = log_},
                [this](const pellix::Context&) {
                  try {
                    Pass();
                  } catch (const std::exception& e) {
                    log_->Error("cron scheduler pass failed: {}", e.what());
                  } catch (...) {
                    log_->Error("cron scheduler pass failed: unknown exception");
                  }
                });
}

void JobScheduler::Stop() {
  runner_.Stop();
  firings_.Stop();
}

Time JobScheduler::Now() const {
  std::lock_guard lock(mu_);
  return clock_->Now(zone_);
}

const date::time_zone* JobScheduler::Location() const {
  std::lock_guard lock(mu_);
  return zone_;
}

void JobScheduler::SetLocation(const date::time_zone* zone) {
  std::lock_guard lock(mu_);
  zone_ = zone;
}

pellix::Result<std::uint64_t> JobScheduler::Add(const std::string& tag, Instant at, Fn fn, RefusedFn on_refused) {
  std::lock_guard lock(mu_);
  if (jobs_.contains(tag)) return pellix::Failf("job tag {} already in use", tag);
  const std::uint64_t id = ++last_id_;
  jobs_.emplace(tag, Entry{.id = id, .at = at, .fn = std::move(fn), .on_refused = std::move(on_refused)});
  runner_.Poke();
  return id;
}

std::optional<std::uint64_t> JobScheduler::Find(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(tag);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.id;
}

std::optional<JobScheduler::Instant> JobScheduler::NextRun(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(tag);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.at;
}

bool JobScheduler::Remove(const std::string& tag, std::optional<std::uint64_t> id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(tag);
  if (it == jobs_.end() || (id && it->second.id != *id)) return false;
  jobs_.erase(it);
  return true;
}

void JobScheduler::Clear() {
  std::lock_guard lock(mu_);
  jobs_.clear();
}

std::uint64_t JobScheduler::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

void JobScheduler::Pass() {
  std::unique_lock lock(mu_);
  for (;;) {
    const Instant now = clock_->Now(zone_).get_sys_time();
    std::optional<Instant> next;
    std::vector<std::pair<RefusedFn, std::uint64_t>> refused;
    for (auto& [tag, entry] : jobs_) {
      if (entry.fired) continue;
      if (entry.at <= now) {
        if (!Fire(tag, entry) && entry.on_refused) refused.emplace_back(entry.on_refused, entry.id);
      } else if (!next || entry.at < *next) {
        next = entry.at;
      }
    }
    if (!refused.empty()) {
      // The handlers re-arm their jobs through Add and Remove, which take the lock.
      lock.unlock();
      for (auto& [fn, id] : refused) {
        try {
          fn(id);
        } catch (const std::exception& e) {
          log_->Error("cron job {} could not be re-armed: {}", id, e.what());
        }
      }
      lock.lock();
      continue;  // the handlers changed the jobs: look again before waiting
    }
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kMaxWait);
    if (next) wait = std::min(wait, std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next - now));
    lock.unlock();
    runner_.RunIn(wait);
    return;
  }
}

// Runs the job's function on the pool; the job stays registered, marked fired.
bool JobScheduler::Fire(const std::string& tag, Entry& entry) {
  entry.fired = true;
  auto st = firings_.Go([this, tag, fn = entry.fn, id = entry.id](const pellix::Context& ctx) {
    try {
      fn(ctx, id);
    } catch (const std::exception& e) {
      log_->Error("cron job {} failed: {}", tag, e.what());
    } catch (...) {
      log_->Error("cron job {} failed: unknown exception", tag);
    }
  });
  if (st) return true;
  ++refused_;
  log_->Warn("cron job {} not run: {} ({} firings refused so far)", tag, st.error(), refused_);
  return false;
}

}  // namespace tavix::cron
