// The ZFS side of a console in tavsim: the storage-core tool's pool status, and stand-ins of
// `zfs` and `zpool`, all answered from the simulator's state. One program under three names
// (tavstgcore, zfs, zpool, built into <tavsim's folder>/sim-tools and linked into the tools
// folder by the tools module) hands its arguments to this module through the control socket
// and prints what it is given.
//
// A zpool is a record of "pools" with "fsType": "zfs" and a "vdevs" tree:
//   {"id": "<pool name>", "fsType": "zfs", "guid": 1234, "totalBytes", "usedBytes",
//    "vdevs": {"data": [{"type": "raidz1", "guid": 11, "disks": ["<byId>", ...]}],
//              "special": [...], "spares": ["<byId>"],
//              "l2cache": ["<byId>-partN" (a partition of a cache SSD) or "<byId>" (the whole SSD)]},
//    "scan": {scan statistics}, "expand": {RAID-Z expansion statistics},
//    "state": a pool state that overrides the one worked out from the members,
//    "mounted": false to leave it out of the mount table}
// The partitions of the cache SSDs live in "cachePartitions":
//   {"<byId>": [{"name": "<byId>-part1", "label": "<pool name>", "size": bytes}, ...]}.
// A disk's "zfsLabel" ({"name", "hostname", "pool_guid"}) is the ZFS label it carries from
// another system; "disk super" reports it (else the zpool the disk serves), and a disk clean
// clears it.
// Member disks are named by their "byId" ("<byId>-part5" in the status); a disk's
// "zfsState" ("ONLINE" by default, "FAULTED", "OFFLINE", "REMOVED", ...) and "zfsAux" are
// its member state; a member whose disk is gone from the state is "REMOVED".
//
// With the firmware section's "stack" = "zfs" the module keeps the sandbox's proc/mounts
// (one line per mounted zpool, at /volume/<name>) and proc/spl/kstat/zfs/arcstats (while a
// zpool has cache devices) in step with the state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "sim/core/host.h"
#include "sim/core/module.h"

namespace tavsim::zfs {

// The pool status document of the state's zpools (one pool when `only` is set).
[[nodiscard]] boost::json::object PoolStatus(const boost::json::object& doc, const std::string& only = "");

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host) : host_(host) {}
  ~Module() override { Stop(); }

  std::string_view Name() const override { return "zfs"; }
  void AddOptions(CLI::App&) override {}
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

  struct Answer {
    std::string out;
    std::string err;
    int exit = 0;
  };
  // One call of a stand-in tool.
  [[nodiscard]] Answer Run(const std::string& tool, const std::vector<std::string>& args) const;
  [[nodiscard]] Answer Zdb(const boost::json::object& doc, const std::vector<std::string>& args) const;
  [[nodiscard]] std::int64_t ZdbStepMs(const std::vector<std::string>& args) const;

 private:
  void Sync(const boost::json::object& doc);
  // The pool commands that change the state's zpools.
  [[nodiscard]] Answer ChangePool(const std::vector<std::string>& args) const;
  [[nodiscard]] Answer DiskSuper(const boost::json::object& doc, const std::vector<std::string>& args) const;
  // "cache-disk init|get-partition|clean".
  [[nodiscard]] Answer CacheDisk(const std::vector<std::string>& args) const;

  // The phase that follows a replacement (a resilver) or a RAID-Z widening (the expansion):
  // reported as running at once, finished after `seconds` × the firmware's timeScale. The
  // end changes the zpool only while it still runs that very phase (`marker`).
  void FinishLater(const std::string& pool, const char* key, std::uint64_t marker, double seconds) const;
  [[nodiscard]] double TimeScale() const;

  tavsim::core::Host& host_;
  std::mutex mu_;
  bool watching_ = false;
  bool running_ = false;
  // The delayed phase ends; joined by Stop.
  mutable std::mutex later_mu_;
  mutable std::condition_variable later_cv_;
  mutable std::vector<std::thread> later_;
  mutable bool stopping_ = false;
};

}  // namespace tavsim::zfs
