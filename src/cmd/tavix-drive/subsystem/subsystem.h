// The contract every subsystem of the daemon is wired through, and the runner that starts
// a table of them in order and stops them in reverse.
//
// A subsystem is built by its wiring function (one file under subsystems/) from narrow
// collaborators and its own Settings record; it never holds the Application. It offers
// routes, periodic jobs and delayed start-up items, which the runner hands to the
// servers, the maintenance scheduler and the delayed lists, then Start(ctx) in table order. The stop
// runs Stop() in reverse table order, once for every subsystem whose Start succeeded.
//
//   Runner runner(log);
//   PX_TRY(runner.Build(table, wiring));   // every subsystem exists before any starts
//   PX_TRY(runner.Start(ctx));             // a failed Start stops those already started
//   ... serve ...
//   runner.Stop();                         // reverse order
#pragma once

#include <chrono>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavix-drive/delayinit/delayinit.h"
#include "internal/cron/spec_scheduler.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/footprint.h"
#include "brevane/pkg/restful/restful.h"

namespace tavix::cmd::subsystem {

class Subsystem {
 public:
  virtual ~Subsystem() = default;
  // A short name for logs and errors ("storageclean").
  virtual std::string_view Name() const = 0;
  // Routes of the internal server (a route with is_public goes to the public server).
  virtual std::vector<brevane::restful::API> Routes() { return {}; }
  // Periodic jobs, added to the daemon's maintenance scheduler before the subsystems
  // start; the scheduler runs them once the console is set up and joins them at the stop.
  virtual std::vector<cron::SpecJob> Jobs() { return {}; }
  // Items of the delayed lists, run once the core service answers or the console is set
  // up; the lists keep table order.
  virtual delayinit::Lists DelayedItems() { return {}; }
  // Starts background work. A failure stops the start-up.
  [[nodiscard]] virtual pellix::Status Start(const pellix::Context& ctx) { (void)ctx; return pellix::Ok(); }
  // Stops what Start began; runs only after a successful Start, and only once.
  virtual void Stop() {}
};

// Builds one subsystem from the wiring `W` (the daemon's collaborators).
template <typename W>
using Factory = std::function<pellix::Result<std::unique_ptr<Subsystem>>(W&)>;

template <typename W>
struct Entry {
  std::string name;
  Factory<W> make;
};

// Where the runner hands what the subsystems offer.
// Required: none (each is asked for only when a subsystem offers what it takes, and its
// absence is then refused with the subsystem's name).
struct Sinks {
  std::function<void(std::vector<brevane::restful::API>)> routes;
  // A job whose schedule is refused is logged by the sink and left out; a failure
  // returned here stops the start.
  std::function<pellix::Status(cron::SpecJob)> job;
};

// The job sink of the maintenance scheduler: each job is added to it; a job whose
// schedule is refused is logged with its own message and left out, the others stay.
std::function<pellix::Status(cron::SpecJob)> SchedulerSink(cron::SpecScheduler& scheduler);

// Starts a table of subsystems in order and stops them in reverse.
class Runner {
 public:
  explicit Runner(pellix::logger::LoggerPtr log) : log_(std::move(log)) {}
  ~Runner() { Stop(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Builds every entry in order; the first failure is returned with the entry's name.
  template <typename W>
  [[nodiscard]] pellix::Status Build(const std::vector<Entry<W>>& table, W& wiring) {
    for (const auto& e : table) {
      const auto before = pellix::thread::SelfFootprint();
      const auto began = std::chrono::steady_clock::now();
      // A collaborator that refuses what it was given (a required dependency left unset)
      // throws; the start fails with the entry's name as for a failed build.
      pellix::Result<std::unique_ptr<Subsystem>> made = pellix::Failf("not built");
      try {
        made = e.make(wiring);
      } catch (const std::exception& ex) {
        made = pellix::Failf("{}", ex.what());
      }
      if (!made) return pellix::Fail(pellix::Wrapf(std::move(made).error(), "build subsystem {}", e.name));
      Add(std::move(*made));
      built_.back() = Grown(before);
      built_time_.back() = std::chrono::steady_clock::now() - began;
    }
    return pellix::Ok();
  }
  // Adds a built subsystem at the end of the table.
  void Add(std::unique_ptr<Subsystem> s) {
    subsystems_.push_back(std::move(s));
    built_.emplace_back();
    built_time_.emplace_back();
  }

  // Hands every subsystem's routes and jobs to the sinks, and returns the delayed lists
  // joined in table order.
  [[nodiscard]] pellix::Result<delayinit::Lists> Collect(const Sinks& sinks);

  // Starts every subsystem in table order. When one fails, those already started are
  // stopped in reverse order and the failure is returned with the subsystem's name.
  [[nodiscard]] pellix::Status Start(const pellix::Context& ctx);
  // Stops the started subsystems in reverse order; later calls do nothing.
  void Stop();

  std::size_t size() const { return subsystems_.size(); }

 private:
  // What the process gained in threads and resident memory since `before`.
  static pellix::thread::Footprint Grown(const pellix::thread::Footprint& before);

  pellix::logger::LoggerPtr log_;
  std::vector<std::unique_ptr<Subsystem>> subsystems_;
  // Threads and memory each subsystem's build added (debug lines at the start).
  std::vector<pellix::thread::Footprint> built_;
  std::vector<std::chrono::steady_clock::duration> built_time_;  // and how long each build took
  std::size_t started_ = 0;  // subsystems_[0, started_) are running
};

}  // namespace tavix::cmd::subsystem
