// Work that follows uploads and is about a whole drive (its space figures after a file
// landed), run at most once at a time per key: what arrives for a key while its run is
// under way waits as one run (the latest given), started right after. So however many
// uploads a drive takes, it holds at most one worker and one queued task, and the last
// change is always told.
//
//   Coalescer c(pellix::executor::Shared("uploads"));
//   c.Submit(drive_path, [=](const pellix::Context& ctx) { TellStorage(ctx, drive_path); });
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pellix/executor/executor.h"

namespace tavix::fileupload {

class Coalescer {
 public:
  using Fn = std::function<void(const pellix::Context&)>;
  explicit Coalescer(pellix::executor::Pool& pool, pellix::logger::LoggerPtr log = nullptr);
  // Stop().
  ~Coalescer();
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Runs fn on the pool, or after the run of the same key under way (replacing any other
  // waiting for it). A full pool leaves the work out (logged).
  void Submit(const std::string& key, Fn fn);
  // Waits for the runs under way and drops those waiting; later submissions are dropped.
  void Stop();

  // Keys with a run under way or waiting (diagnostics and tests).
  [[nodiscard]] std::size_t Busy() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, Fn> waiting;  // key busy: the run to follow (may be empty)
  };
  void Start(const std::string& key, Fn fn);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  pellix::logger::LoggerPtr log_;
  pellix::executor::TaskGroup group_;
};

}  // namespace tavix::fileupload
