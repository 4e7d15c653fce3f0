/*
 * Keeps an in-memory table of which operation holds which drive, gated by whether the drive's pool
 * is started. A registration cleans the path, takes the pool id from it, then checks the pool's
 * start and bars and inserts the hold under one lock. Lookups and releases find the hold by the
 * same cleaned path. Starts and stops change only the pool side, so holds outlive them.
 */
#include "internal/encryption/migration/mode/opcenter.h"

#include <map>
#include <mutex>
#include <optional>

#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"

namespace tavix::encryption::migration::mode {
namespace {

// The registry's state behind one mutex: every check and change is one short critical
// section, so two registrations of one path can never both insert.
class Center final : public OperationCenter {
 public:
  explicit Center(pellix::logger::LoggerPtr logger) : logger_(logger ? std::move(logger) : pellix::logger::Discard()) {}

  // Drives are held under their clean path, so two spellings of one drive ("…/Team/",
  // "…/./Team") are one drive to every operation.
  pellix::Result<Drive> GetOp(const std::string& path) override {
    const std::string drive_path = pellix::path::Clean(path);
    std::lock_guard lock(mu_);
    auto it = drives_.find(drive_path);
    if (it == drives_.end()) return pellix::Fail(kErrDriveNotFound);
    // The pool id comes from the stored record, so a drive that is not held gives
    // kErrDriveNotFound even when its pool is stopped.
    if (!started_.contains(it->second.StoragePoolID())) return pellix::Fail(kErrOperationCenterNotStarted);
    return it->second;
  }

  pellix::Status RegisterOp(const std::string& path, std::string_view op) override {
    const std::string drive_path = pellix::path::Clean(path);
    auto parsed = tvpath::ParseServicePath(drive_path);
    if (!parsed) {
      return pellix::Fail(pellix::Wrap(pellix::Wrap(std::move(parsed).error(), "parse service path"), "new drive"));
    }
    // Built before the lock is taken, so parsing and string copies stay outside the critical
    // section.
    Drive record(drive_path, parsed->first.StoragePoolID(), Operation(op));
    std::optional<Operation> holder;
    {
      std::lock_guard lock(mu_);
      auto cfg = configs_.find(record.StoragePoolID());
      if (!started_.contains(record.StoragePoolID()) || cfg == configs_.end()) {
        return pellix::Fail(kErrOperationCenterNotStarted);
      }
      if (cfg->second.prohibited.contains(op)) return pellix::Fail(kErrOperationProhibited);
      auto [it, inserted] = drives_.try_emplace(drive_path, record);
      // Copied while locked: once the lock is gone, another thread may release the drive and
      // destroy its record. A value here means the insert was refused, which also picks the result
      // below.
      if (!inserted) holder = it->second.GetOperation();
    }
    if (holder) {
      logger_->Warn("drive {} is busy for {}, not available for {}", drive_path, *holder, op);
      if (*holder == kOpSnapshotTaking) return pellix::Fail(TakingSnapshot());
      return pellix::Fail(kErrDriveBusy);
    }
    logger_->Info("drive {} is now for {}", drive_path, op);
    return pellix::Ok();
  }

  void Start(const std::string& pool_id, const std::vector<StartOption>& options) override {
    StartConfig cfg;
    // Options fill a local config before the lock is taken, so their code never runs inside it. A
    // null option is skipped, as calling an empty std::function throws.
    for (const auto& opt : options) {
      if (opt) opt(cfg);
    }
    std::lock_guard lock(mu_);
    configs_[pool_id] = std::move(cfg);
    started_.insert(pool_id);
  }

  void Stop(const std::string& pool_id) override {
    std::lock_guard lock(mu_);
    started_.erase(pool_id);
  }

  void UnregisterOp(const std::string& path) override {
    const std::string drive_path = pellix::path::Clean(path);
    std::optional<Operation> released;
    {
      std::lock_guard lock(mu_);
      // Takes out the hold whichever operation owns it. A caller whose RegisterOp failed must
      // therefore not call this, or it would free the winner's hold.
      auto node = drives_.extract(drive_path);
      if (node.empty()) return;
      released = node.mapped().GetOperation();
    }
    logger_->Info("drive {} is released from {}", drive_path, *released);
  }

 private:
  // "drive is busy: taking snapshot", which is both kErrTakingSnapshot and kErrDriveBusy.
  static pellix::Error TakingSnapshot() {
    return pellix::Wrap(pellix::Error(kErrDriveBusy, std::string(kErrTakingSnapshot.text())), kErrTakingSnapshot, "");
  }

  pellix::logger::LoggerPtr logger_;
  std::mutex mu_;
  std::set<std::string, std::less<>> started_;
  std::map<std::string, StartConfig, std::less<>> configs_;  // the latest start of each pool; kept by a stop
  std::map<std::string, Drive, std::less<>> drives_;
};

}  // namespace

StartOption ProhibitedOperationOption(std::vector<Operation> ops) {
  // Inserts rather than assigns, so options barring {a} and {b} in one start bar both.
  return [ops = std::move(ops)](StartConfig& cfg) {
    for (const auto& op : ops) cfg.prohibited.insert(op);
  };
}

OperationCenterPtr NewOperationCenter(pellix::logger::LoggerPtr logger) {
  return std::make_shared<Center>(std::move(logger));
}

}  // namespace tavix::encryption::migration::mode
