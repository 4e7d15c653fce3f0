// The read and write throughput of each ZFS pool: one long-running `tavstgcore pool iostat`
// process per pool prints the pool's figures once a minute; each line that ends in the two
// rates becomes one update of the pool. A health check restarts monitors whose process
// has died; a pool that goes away loses its monitor.
//
//   IOStatMonitors monitors({.log = log, .tools = tools, .update = ..., .go = ...});
//   monitors.Start(ctx, pool_ids, clock);   // a monitor per pool and the health check
//   monitors.StartPool("tank");             // a pool added later
//   monitors.StopPool("tank");              // its process is interrupted
//
// Every process and loop runs through `go` (the owner's task group) on a context derived
// from the one given to Start, so they all end with it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/storage/tools.h"

namespace tavix::pkg::storage::zfs {

// The read and write rates of one statistics line, in KiB per second: its last two of at
// least seven fields, given in bytes per second. None for a shorter line (silently) or one
// whose rates are not numbers (headers, separators).
[[nodiscard]] std::optional<std::pair<double, double>> ParseIOStatLine(std::string_view line);

inline constexpr std::chrono::seconds kIOStatInterval{60};
inline constexpr std::chrono::seconds kIOStatHealthCheck{30};
inline constexpr std::size_t kIOStatMaxLine = 64 * 1024;
// The most readers (and the health check) the monitors run at once: far above the pools a
// console with all its expansion enclosures can hold.
inline constexpr std::size_t kMaxIOStatTasks = 256;

class IOStatMonitors {
 public:
  // Required: log, tools, update and go (Check, when the monitors are made).
  struct Deps {
    pellix::logger::LoggerPtr log;
    std::shared_ptr<const Tools> tools;
    // Told each pool's throughput as it is read.
    std::function<void(const std::string& pool_id, double read_kbps, double write_kbps)> update;
    // Starts a task of the owner's group; false when it cannot.
    std::function<bool(std::function<void(const pellix::Context&)>)> go;

    [[nodiscard]] pellix::Status Check() const {
      return pellix::RequireMembers("zfs::IOStatMonitors::Deps",
                                    {PX_MEMBER(log), PX_MEMBER(tools), PX_MEMBER(update), PX_MEMBER(go)});
    }
  };
  explicit IOStatMonitors(Deps deps) : d_((pellix::MustHave(deps.Check()), std::move(deps))) {}

  void Start(const pellix::Context& ctx, const std::vector<std::string>& pool_ids, pellix::clock::Clock& clock);
  pellix::Status StartPool(const std::string& pool_id);
  void StopPool(const std::string& pool_id);
  // One health check: restarts the monitors that are down; their number.
  std::size_t Check();
  [[nodiscard]] bool Running(const std::string& pool_id) const;

 private:
  struct Monitor {
    std::string pool_id;
    std::atomic<bool> running{false};
    std::mutex mu;
    pellix::CancelFunc cancel;
  };
  pellix::Status Run(const std::shared_ptr<Monitor>& m, const pellix::Context& parent);
  void ProcessLine(const std::string& pool_id, std::string_view line);

  Deps d_;
  mutable std::mutex mu_;
  pellix::Context ctx_ = pellix::Context::Background();
  bool started_ = false;
  std::map<std::string, std::shared_ptr<Monitor>> monitors_;
};

}  // namespace tavix::pkg::storage::zfs
