// Dataset destruction on ZFS pools, as the file system does it: the destroyed dataset
// leaves its place at once (a rename into the pool's hidden freeing folder, whatever the
// size of its tree) and its blocks are freed afterwards, in the background. Freeing
// continues over what an earlier run left in that folder.
//
// On a pool whose folder is a Btrfs image the datasets are subvolumes: a destroyed one
// leaves its place the same way, and its subvolumes are deleted by the freeing. A folder
// that is no dataset but lies in one cannot leave its dataset (the file system refuses a
// move across subvolumes, as ZFS does across datasets): it is removed in place.
//
// The freeing runs on one thread, started with the first destruction and ended by Stop;
// while it is held (the control API's "configsvc.freeing"), destroyed datasets wait in
// the freeing folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "pellix/error.h"
#include "sim/core/tree.h"

namespace tavsim::configsvc {

// The folder of a pool's root that holds destroyed datasets until they are freed.
inline constexpr std::string_view kFreeingDir = ".zfs-freeing";

class DatasetFreeing {
 public:
  DatasetFreeing() = default;
  ~DatasetFreeing() { Stop(); }
  DatasetFreeing(const DatasetFreeing&) = delete;
  DatasetFreeing& operator=(const DatasetFreeing&) = delete;

  // Takes abs (a dataset, or a link, which is taken itself) out of the pool at once and
  // queues its tree for freeing. kNotFound when abs does not exist; the pool's root
  // cannot be destroyed. `subvolumes`: the pool's datasets are Btrfs subvolumes.
  [[nodiscard]] pellix::Status Destroy(const core::Tree& pool, const std::string& abs, bool subvolumes = false);

  struct Figures {
    bool held = false;
    std::uint64_t destroyed = 0;  // datasets taken out so far
    std::uint64_t freed = 0;      // trees removed from the freeing folders so far
  };
  // Holds or releases the freeing; returns the figures after the change.
  Figures Hold(bool held);
  Figures Get() const;
  // Ends the freeing thread after the tree it is removing; what waits stays in the
  // freeing folders.
  void Stop();

 private:
  void Run(const std::stop_token& stop);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  struct Pending {
    core::Tree pool;
    bool subvolumes = false;
  };
  std::map<std::string, Pending> pending_;  // pools with trees to free, by root
  Figures figures_;
  std::jthread worker_;
};

}  // namespace tavsim::configsvc
