/*
 * Runs jobs at the times their expressions give, from one ticker callback that does the scheduling
 * while a task group executes the jobs. Each entry carries its next due time, set when the
 * scheduler starts or when the job is added to a running one, and moved on by the pass that finds
 * it due. One mutex guards the entries and the state flags, so adding, starting, stopping, queries
 * and passes see a consistent list. Job bodies are only handed over under that lock and run as
 * tasks of the group.
 */
#include "internal/cron/spec_scheduler.h"

#include <exception>
#include <mutex>
#include <vector>

#include "pellix/executor/timer.h"

namespace tavix::cron {
namespace {

using Instant = std::chrono::sys_seconds;

std::string Format(Instant t, const date::time_zone* zone) {
  try {
    // The zone lookup or formatting can throw; the fallback prints the same instant in UTC, so a
    // zone problem costs a log line its local time and not the pass that wrote it.
    return date::format("%F %T %Z", date::zoned_time<std::chrono::seconds>(zone, t));
  } catch (const std::exception&) {
    return date::format("%F %T UTC", t);
  }
}

class Impl final : public SpecScheduler {
 public:
  // A null logger becomes a discarding one, so later code logs without checking.
  Impl(pellix::logger::LoggerPtr log, SpecSchedulerOptions options)
      : log_(log ? std::move(log) : pellix::logger::Discard()),
        zone_(options.zone),
        own_pool_(options.pool != nullptr ? nullptr
                                          : std::make_unique<pellix::executor::Pool>(pellix::executor::PoolOptions{
                                                .name = "maintenance", .workers = 16, .max_queued = 256, .logger = log_})),
        runs_(options.pool != nullptr ? *options.pool : *own_pool_) {}

  // Stops while all members are still alive, because passes and jobs use them.
  ~Impl() override { Stop(); }

  pellix::Result<int> AddJob(SpecJob job) override {
    auto spec = ParseSpec(job.spec);
    if (!spec) {
      log_->Error("{}: {}", job.add_error, spec.error());
      return pellix::Fail(spec.error());
    }
    // The number comes from the list size and the append follows under the same lock. Entries are
    // not removed, so numbers stay dense and an entry sits at index id - 1. A refused spec has
    // returned by now and uses up no number.
    std::lock_guard lock(mu_);
    const int id = static_cast<int>(entries_.size()) + 1;
    entries_.push_back(Entry{.id = id, .job = std::move(job), .spec = *spec, .next = std::nullopt});
    if (running_ && !stopped_) {
      Schedule(entries_.back(), std::chrono::system_clock::now());
      passes_.Poke();  // the next wake-up may come sooner
    }
    return id;
  }

  void Start() override {
    std::lock_guard lock(mu_);
    // stopped_ is not cleared anywhere, so a stopped scheduler cannot be started again.
    if (running_ || stopped_) return;
    running_ = true;
    log_->Info("cron: start");
    const auto now = std::chrono::system_clock::now();
    for (auto& e : entries_) Schedule(e, now);
    // Each pass sets the wait to the next; the period is the fallback after a failed one.
    passes_.Start({.name = "cron", .period = std::chrono::minutes(1), .first = std::chrono::steady_clock::duration::zero(),
                   .logger = log_},
                  [this](const pellix::Context&) { Pass(); });
  }

  void Stop() override {
    bool was_running = false;
    {
      // The lock covers only the flags and entries. It is released before the ticker is stopped,
      // since a pass under way needs it to reach its own stopped_ check.
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      was_running = running_;
      for (auto& e : entries_) e.next.reset();
    }
    // Passes end before the task group does, as they are what feeds it.
    passes_.Stop();
    runs_.Stop();
    if (was_running) log_->Info("cron: stop");
  }

  std::optional<Instant> NextRun(int entry) const override {
    std::lock_guard lock(mu_);
    // Numbers start at 1: with two entries, 0 and 3 give nothing and 2 reads index 1.
    if (entry < 1 || entry > static_cast<int>(entries_.size())) return std::nullopt;
    return entries_[static_cast<std::size_t>(entry - 1)].next;
  }

 private:
  struct Entry {
    int id;
    SpecJob job;
    Spec spec;
    std::optional<Instant> next;
  };

  const date::time_zone* Zone() const { return zone_ != nullptr ? zone_ : LocalZone(); }

  // Under mu_.
  void Schedule(Entry& e, std::chrono::system_clock::time_point now) {
    e.next = e.spec.Next(now, Zone());
    if (e.next) {
      log_->Info("cron: schedule, entry {}, next {}", e.id, Format(*e.next, Zone()));
    } else {
      // Such an entry stays idle: a pass skips entries without a next time and recomputes only due
      // ones.
      log_->Warn("cron: entry {} ({}) has no next run", e.id, e.job.name);
    }
  }

  // Starts the entries that are due and sets the wait until the earliest next one.
  void Pass() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const auto now = std::chrono::system_clock::now();
    if (woken_) log_->Info("cron: wake, now {}", Format(std::chrono::floor<std::chrono::seconds>(now), Zone()));
    woken_ = true;
    std::optional<Instant> earliest;
    for (auto& e : entries_) {
      if (!e.next) continue;
      if (*e.next <= now) {
        // Counted from now, not from the missed time, and before Run, which logs it. An hourly
        // entry due at 03:00 but reached at 05:10 runs once and is next due at 06:00.
        e.next = e.spec.Next(now, Zone());
        Run(e);
      }
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    // The clock is read at least once a minute, so a step of the wall clock or a new
    // zone is noticed without a wake-up from outside.
    std::chrono::system_clock::time_point until = now + std::chrono::minutes(1);
    // With the earliest run 20 seconds away the wait is 20 seconds; with it five hours away, one
    // minute.
    if (earliest && *earliest < until) until = *earliest;
    passes_.RunIn(std::chrono::duration_cast<std::chrono::steady_clock::duration>(until - now));
  }

  // Under mu_: starts the job on a task of its own.
  void Run(const Entry& e) {
    log_->Info("cron: run, entry {}, next {}", e.id, e.next ? Format(*e.next, Zone()) : std::string("none"));
    // The task holds copies, not a reference to the entry: a later AddJob may reallocate the
    // vector while the job runs.
    auto st = runs_.Go([log = log_, id = e.id, name = e.job.name, run = e.job.run](const pellix::Context& ctx) {
      try {
        run(ctx);
      } catch (const std::exception& ex) {
        log->Error("panic: entry {} ({}): {}", id, name, ex.what());
      } catch (...) {
        log->Error("panic: entry {} ({}): unknown exception", id, name);
      }
    });
    // A refused task loses this run only, because the next time is already set.
    if (!st) log_->Warn("cron: entry {} ({}) not run: {}", e.id, e.job.name, st.error());
  }

  const pellix::logger::LoggerPtr log_;
  const date::time_zone* const zone_;
  std::unique_ptr<pellix::executor::Pool> own_pool_;
  // Declared after own_pool_, which it may refer to, so it is built later and destroyed earlier.
  pellix::executor::TaskGroup runs_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  bool running_ = false;
  bool stopped_ = false;
  bool woken_ = false;               // a pass ran already
  pellix::executor::Ticker passes_;  // on the shared timer; last: stopped first
};

}  // namespace

std::unique_ptr<SpecScheduler> NewSpecScheduler(pellix::logger::LoggerPtr log, SpecSchedulerOptions options) {
  return std::make_unique<Impl>(std::move(log), options);
}

}  // namespace tavix::cron
