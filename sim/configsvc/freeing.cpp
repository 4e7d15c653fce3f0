#include "sim/configsvc/freeing.h"

#include <fmt/format.h>

#include "tavix-drive-config/internal/codec/codec.h"

namespace tavsim::configsvc {

pellix::Status DatasetFreeing::Destroy(const core::Tree& pool, const std::string& abs) {
  const std::string clean = core::CleanAbsolute(abs);
  if (clean == pool.root() || !pool.Contains(clean)) {
    return pellix::Fail(pellix::Error(core::kOutsideRoot, fmt::format("{} is not a dataset inside the pool", abs)));
  }
  const std::string folder = pool.root() + "/" + std::string(kFreeingDir);
  if (clean == folder || clean.starts_with(folder + "/")) {
    return pellix::Fail(pellix::Error(core::kOutsideRoot, fmt::format("{} is already destroyed", abs)));
  }
  namespace codec = tavix::drive_config::codec;
  PX_TRY(pool.MakeDirs(folder, 0700));
  PX_TRY(pool.Rename(clean, folder + "/" + codec::IdText(codec::NewId())));
  {
    std::lock_guard lock(mu_);
    ++figures_.destroyed;
    pending_.insert_or_assign(pool.root(), pool);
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
    auto node = pending_.extract(pending_.begin());
    const core::Tree pool = std::move(node.mapped());
    lock.unlock();
    // Everything in the folder goes, also what an earlier run left there.
    std::uint64_t freed = 0;
    if (auto names = pool.List(pool.root() + folder); names) {
      for (const auto& name : *names) {
        if (stop.stop_requested()) break;
        if (pool.RemoveTree(pool.root() + folder + "/" + name)) ++freed;
      }
    }
    lock.lock();
    figures_.freed += freed;
  }
}

}  // namespace tavsim::configsvc
