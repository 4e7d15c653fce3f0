// The one-shot job scheduler behind a cron manager: jobs under unique tags, each firing
// once at its instant on an executor pool and staying registered until removed. A firing
// that the pool refuses (full or stopped) is counted and logged, and the job's refusal
// handler, when it has one, runs on the scheduler's own thread so the job can arm its
// next time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/cron/cron.h"
#include "pellix/executor/executor.h"
#include "pellix/executor/timer.h"

namespace tavix::cron {

class JobScheduler {
 public:
  using Instant = std::chrono::sys_time<Duration>;
  // Called with the firings' context and the id the job was added under.
  using Fn = std::function<void(const pellix::Context& ctx, std::uint64_t id)>;
  // Called with the job's id when the pool refused its firing; runs with no lock of the
  // scheduler held, so it may add and remove jobs.
  using RefusedFn = std::function<void(std::uint64_t id)>;

  // Firings run on pool, which must outlive the scheduler.
  JobScheduler(const date::time_zone* zone, std::shared_ptr<const TimeWrapper> clock,
               pellix::logger::LoggerPtr logger, pellix::executor::Pool& pool);
  ~JobScheduler();
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // Starts the background runner.
  void Start();
  // Stops the runner, cancels the context of the firings still running and waits for
  // them. Nothing fires afterwards.
  void Stop();

  Time Now() const;
  const date::time_zone* Location() const;
  void SetLocation(const date::time_zone* zone);

  // Fails when the tag is in use.
  [[nodiscard]] pellix::Result<std::uint64_t> Add(const std::string& tag, Instant at, Fn fn,
                                                  RefusedFn on_refused = {});
  // The id of the job under the tag.
  std::optional<std::uint64_t> Find(const std::string& tag) const;
  // The instant the job under the tag fires (or fired) at.
  std::optional<Instant> NextRun(const std::string& tag) const;
  // Removes the job under the tag when its id is `id` (any id when absent); false when none.
  bool Remove(const std::string& tag, std::optional<std::uint64_t> id = std::nullopt);
  void Clear();
  // Firings the pool refused since the scheduler was made.
  std::uint64_t Refused() const;

 private:
  struct Entry {
    std::uint64_t id;
    Instant at;
    Fn fn;
    RefusedFn on_refused;
    bool fired = false;
  };

  // One look at the jobs: fires those due and sets when the next pass runs.
  void Pass();
  // Hands the job to the pool; false when the pool refused it.
  bool Fire(const std::string& tag, Entry& entry);

  const std::shared_ptr<const TimeWrapper> clock_;
  const pellix::logger::LoggerPtr log_;
  mutable std::mutex mu_;
  const date::time_zone* zone_;
  std::map<std::string, Entry> jobs_;
  std::uint64_t last_id_ = 0;
  std::uint64_t refused_ = 0;
  pellix::executor::TaskGroup firings_;
  pellix::executor::Ticker runner_;
};

}  // namespace tavix::cron
