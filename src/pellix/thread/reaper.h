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
  // Start, and Start may be called again afterwards.
  void JoinAll();
  // Jobs started and not joined yet.
  std::size_t Size() const;

 private:
  struct Job {
    std::atomic<bool> done = false;  // set by the job's thread after its last statement
    std::jthread thread;
  };

  void ReapLocked();

  mutable std::mutex mu_;
  std::list<Job> jobs_;
};

}  // namespace pellix::thread
