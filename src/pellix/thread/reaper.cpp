/*
 * Keeps a list of jobs under mu_, each with a flag its thread sets at the end, so finished ones
 * can be told apart and joined without a long wait.
 */
#include "pellix/thread/reaper.h"

namespace pellix::thread {

Reaper::~Reaper() { JoinAll(); }

void Reaper::Start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  ReapLocked();
  Job& job = jobs_.emplace_back();
  try {
    job.thread = std::jthread([fn = std::move(fn), done = job.done] {
      fn();
      done->store(true);
    });
  } catch (...) {
    // Without a thread the entry's flag would never be set, and it would stay in the list.
    jobs_.pop_back();
    throw;
  }
}

void Reaper::Reap() {
  std::lock_guard lock(mu_);
  ReapLocked();
}

void Reaper::JoinAll() {
  std::list<Job> jobs;
  {
    std::lock_guard lock(mu_);
    // Takes the list out under the lock and joins outside it; a job waiting for mu_ could
    // otherwise never end.
    jobs.swap(jobs_);
  }
  const auto self = std::this_thread::get_id();
  for (auto& job : jobs) {
    if (job.thread.get_id() == self) {
      // A thread cannot join itself, and once detached, the jthread's destructor does not try to.
      job.thread.detach();
    } else {
      job.thread.join();
    }
  }
}

std::size_t Reaper::Size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

// A job marked done has finished its work: joining it only waits for its thread to exit.
void Reaper::ReapLocked() {
  std::erase_if(jobs_, [](Job& job) {
    if (!job.done->load()) return false;
    job.thread.join();
    return true;
  });
}

}  // namespace pellix::thread
