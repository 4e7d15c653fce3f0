/*
 * Takes datasets out of a pool with a rename and deletes their trees later on one background
 * thread. Destroy does the rename on the caller's thread, notes the pool in pending_ and starts or
 * wakes the worker; Run then takes one pool at a time and empties its whole freeing folder. mu_
 * guards the figures, the pending pools and the worker handle, and is released during file system
 * work so callers are not held up by a large tree.
 */
#include "sim/configsvc/freeing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "sim/configsvc/subvolume.h"

#include "tavix-drive-config/internal/codec/codec.h"

namespace tavsim::configsvc {

namespace {

// Whether the entry abs of a subvolume pool can move into the freeing folder: a
// subvolume can go anywhere in its file system, anything else only within its own
// subvolume (each subvolume has a device number of its own).
pellix::Result<bool> CanLeave(const core::Tree& pool, const std::string& abs, const std::string& folder) {
  PX_ASSIGN_OR_RETURN(bool sub, subvolume::IsSubvolume(pool, abs));
  if (sub) return true;
  // O_PATH with O_NOFOLLOW opens the entry itself, so for a symbolic link the device compared is
  // that of the link and not of its target.
  PX_ASSIGN_OR_RETURN(core::UniqueFd entry, pool.OpenAt(abs, O_PATH | O_NOFOLLOW));
  PX_ASSIGN_OR_RETURN(core::UniqueFd into, pool.OpenAt(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW));
  struct stat a{}, b{};
  if (::fstat(entry.get(), &a) != 0 || ::fstat(into.get(), &b) != 0) return pellix::Failf("stat {}", abs);
  return a.st_dev == b.st_dev;
}

}  // namespace

pellix::Status DatasetFreeing::Destroy(const core::Tree& pool, const std::string& abs, bool subvolumes) {
  const std::string clean = core::CleanAbsolute(abs);
  if (clean == pool.root() || !pool.Contains(clean)) {
    return pellix::Fail(pellix::Error(core::kOutsideRoot, fmt::format("{} is not a dataset inside the pool", abs)));
  }
  const std::string folder = pool.root() + "/" + std::string(kFreeingDir);
  // The added slash keeps a sibling such as ".zfs-freeing2" from counting as inside the folder.
  if (clean == folder || clean.starts_with(folder + "/")) {
    return pellix::Fail(pellix::Error(core::kOutsideRoot, fmt::format("{} is already destroyed", abs)));
  }
  namespace codec = tavix::drive_config::codec;
  PX_TRY(pool.MakeDirs(folder, 0700));
  // A new id as the name lets a dataset of the same name be destroyed again before the first one
  // is freed.
  const std::string to = folder + "/" + codec::IdText(codec::NewId());
  if (subvolumes) {
    PX_ASSIGN_OR_RETURN(bool leaves, CanLeave(pool, clean, folder));
    // This removal runs on the caller's thread and returns before the counting below, so neither
    // Hold nor the figures apply to it.
    if (!leaves) return subvolume::RemoveAll(pool, clean);
    // A read-only snapshot is made writable for the move and read-only again there.
    PX_TRY(subvolume::Move(pool, clean, to));
  } else {
    PX_TRY(pool.Rename(clean, to));
  }
  {
    std::lock_guard lock(mu_);
    ++figures_.destroyed;
    // One entry per pool is enough, since a pass empties the folder: three datasets destroyed
    // before the worker wakes make one entry and up to three freed trees.
    pending_.insert_or_assign(pool.root(), Pending{pool, subvolumes});
    if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  cv_.notify_all();
  return pellix::Ok();
}

DatasetFreeing::Figures DatasetFreeing::Hold(bool held) {
  {
    std::lock_guard lock(mu_);
    figures_.held = held;
  }
  cv_.notify_all();
  return Get();
}

DatasetFreeing::Figures DatasetFreeing::Get() const {
  std::lock_guard lock(mu_);
  return figures_;
}

void DatasetFreeing::Stop() {
  std::jthread worker;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but joined without it, because Run needs mu_ to finish. A second
    // Stop finds no thread and returns.
    worker = std::move(worker_);
  }
  if (!worker.joinable()) return;
  worker.request_stop();
  cv_.notify_all();
  worker.join();
}

void DatasetFreeing::Run(const std::stop_token& stop) {
  const std::string folder = "/" + std::string(kFreeingDir);
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!cv_.wait(lock, stop, [&] { return !figures_.held && !pending_.empty(); })) return;
    // The entry leaves the map before the folder is listed, so a dataset destroyed during the pass
    // queues the pool again and is not missed.
    auto node = pending_.extract(pending_.begin());
    const core::Tree pool = std::move(node.mapped().pool);
    const bool subvolumes = node.mapped().subvolumes;
    lock.unlock();
    // Everything in the folder goes, also what an earlier run left there.
    std::uint64_t freed = 0;
    if (auto names = pool.List(pool.root() + folder); names) {
      for (const auto& name : *names) {
        if (stop.stop_requested()) break;
        const std::string entry = pool.root() + folder + "/" + name;
        if (subvolumes ? subvolume::RemoveAll(pool, entry) : pool.RemoveTree(entry)) ++freed;
      }
    }
    lock.lock();
    figures_.freed += freed;
  }
}

}  // namespace tavsim::configsvc
