/*
 * Keeps a registry of running jobs per drive and uses one mutex to decide between new work and a
 * block. Registering adds an entry with its own cancellable context. Blocking stores a reason,
 * marks the entries found there with a cause and cancels them. Jobs and gate share ownership of
 * the registry, so a job can still remove itself after the gate is gone.
 */
#include "internal/drivegate/drivegate.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavix::drivegate {

// Owned jointly by the job and the registry: the block needs the cancel function and the cause,
// while the worker reads the context and the cause.
struct Job::Entry {
  Entry(pellix::Context c, pellix::CancelFunc f, std::string k, std::uint64_t i)
      : ctx(std::move(c)), cancel(std::move(f)), key(std::move(k)), id(i) {}
  pellix::Context ctx;
  pellix::CancelFunc cancel;
  std::string key;
  std::uint64_t id;
  std::optional<pellix::Error> cause;  // guarded by Registry::mu
};

struct Job::Registry {
  struct Drive {
    std::optional<std::string> reason;  // set while blocked
    std::map<std::uint64_t, std::shared_ptr<Job::Entry>> jobs;
  };
  mutable std::mutex mu;
  std::map<std::string, Drive, std::less<>> drives;  // guarded by mu
  std::uint64_t next_id = 0;                         // guarded by mu

  // Drops the drive's entry once it holds neither a block nor work. Called under mu.
  void Tidy(std::map<std::string, Drive, std::less<>>::iterator it) {
    if (!it->second.reason && it->second.jobs.empty()) drives.erase(it);
  }
};

namespace {

std::string KeyOf(const tvpath::DrivePath& drive) { return drive.String(); }

pellix::Error Blocked(std::string_view reason) {
  return pellix::Error(kErrBlocked, fmt::format("{}: {}", kErrBlocked.text(), reason));
}

}  // namespace

Job::Job(std::shared_ptr<Registry> registry, std::shared_ptr<Entry> entry)
    : registry_(std::move(registry)), entry_(std::move(entry)) {}

Job::Job(Job&& other) noexcept : registry_(std::move(other.registry_)), entry_(std::move(other.entry_)) {}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    // The old registration has to go first, or it would stay listed under its drive with no job
    // left to remove it.
    Release();
    registry_ = std::move(other.registry_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Job::~Job() { Release(); }

void Job::Release() {
  // A moved-from job has null pointers, so its destructor does nothing.
  if (!registry_ || !entry_) return;
  {
    std::lock_guard lock(registry_->mu);
    if (auto it = registry_->drives.find(entry_->key); it != registry_->drives.end()) {
      it->second.jobs.erase(entry_->id);
      registry_->Tidy(it);
    }
  }
  // The job's context ends with the job, like any derived context.
  entry_->cancel();
  registry_.reset();
}

const pellix::Context& Job::ctx() const { return entry_->ctx; }

std::optional<pellix::Error> Job::Cause() const {
  if (!registry_) return std::nullopt;
  std::lock_guard lock(registry_->mu);
  return entry_->cause;
}

Gate::Gate() : registry_(std::make_shared<Job::Registry>()) {}

Gate::~Gate() = default;

void Gate::CancelAndLockProcessingByDrive(const tvpath::DrivePath& drive, std::string_view reason) {
  std::vector<pellix::CancelFunc> cancels;
  {
    std::lock_guard lock(registry_->mu);
    // Creates the drive's record when there is none, so a block also holds on a drive without
    // work.
    auto& d = registry_->drives[KeyOf(drive)];
    d.reason = std::string(reason);
    for (auto& [id, job] : d.jobs) {
      // The first cause stays. A job cancelled for "encrypting drive" keeps that text when a
      // second block says "decrypting drive", while new work is refused with the second.
      if (!job->cause) job->cause = Blocked(reason);
      cancels.push_back(job->cancel);
    }
  }
  // Cancelled outside the lock: a cancellation runs the context's stop callbacks.
  for (const auto& cancel : cancels) cancel();
}

void Gate::UnlockProcessingByDrive(const tvpath::DrivePath& drive) {
  std::lock_guard lock(registry_->mu);
  auto it = registry_->drives.find(KeyOf(drive));
  if (it == registry_->drives.end()) return;
  it->second.reason.reset();
  registry_->Tidy(it);
}

pellix::Result<Job> Gate::Register(const pellix::Context& parent, const tvpath::DrivePath& drive) {
  std::lock_guard lock(registry_->mu);
  auto key = KeyOf(drive);
  auto& d = registry_->drives[key];
  // The check and the insertion below happen under one lock. A racing block therefore either finds
  // the new entry and cancels it, or has already set the reason that refuses it here.
  if (d.reason) return pellix::Fail(Blocked(*d.reason));
  auto [ctx, cancel] = pellix::WithCancel(parent);
  auto entry = std::make_shared<Job::Entry>(std::move(ctx), std::move(cancel), std::move(key), registry_->next_id++);
  d.jobs.emplace(entry->id, entry);
  return Job(registry_, std::move(entry));
}

pellix::Result<Job> Gate::Register(const pellix::Context& parent, std::string_view path) {
  PX_ASSIGN_OR_RETURN(auto parsed, tvpath::ParseDrivePath(path));
  return Register(parent, *parsed.drive);
}

std::optional<std::string> Gate::BlockedReason(const tvpath::DrivePath& drive) const {
  std::lock_guard lock(registry_->mu);
  auto it = registry_->drives.find(KeyOf(drive));
  if (it == registry_->drives.end()) return std::nullopt;
  return it->second.reason;
}

}  // namespace tavix::drivegate
