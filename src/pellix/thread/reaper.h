// Threads for short jobs, each joined once it has finished, so finished threads never pile
// up in a long-lived owner; the owner's Stop waits for the rest.
//
//   pellix::thread::Reaper jobs;
//   jobs.Start([this, msg] { Handle(msg); });   // first joins the jobs that have finished
//   ...
//   jobs.JoinAll();                              // in Stop: waits for the jobs still running
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pellix::thread {

class Reaper {
 public:
  Reaper() = default;
  // Waits for every job still running.
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Joins the jobs that have finished, then runs fn on a thread of its own. fn must not
  // throw: it catches and logs what its work throws, as every thread entry does.
  void Start(std::function<void()> fn);
  // Joins the jobs that have finished; those still running are left alone.
  void Reap();
  // Waits for every job started so far, without holding the reaper's lock: a job may call
  // Start, and Start may be called again afterwards. Called from one of the jobs (an owner
  // stopped by its own job), that job is let go instead of joined: it is ending anyway.
  void JoinAll();
  // Jobs started and not joined yet.
  std::size_t Size() const;

 private:
  struct Job {
    // Set by the job's thread after its last statement; shared, so a job let go by
    // JoinAll may still set it after its entry is gone.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };

  void ReapLocked();

  mutable std::mutex mu_;
  std::list<Job> jobs_;
};

}  // namespace pellix::thread
