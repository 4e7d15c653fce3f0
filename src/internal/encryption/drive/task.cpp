#include "internal/encryption/drive/task.h"

#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/encryption/drive/precheck.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::drive {
namespace {

// Calls the hook's PostRun when the run ends, whatever the outcome.
class PostRunGuard {
 public:
  PostRunGuard(const HookPtr& hook, const Uuid& id, const drivepath::PathHelper& ph) : hook_(hook), id_(id), ph_(ph) {
    if (hook_) hook_->PreRun(id_, ph_);
  }
  ~PostRunGuard() {
    if (hook_) hook_->PostRun(id_, ph_);
  }
  PostRunGuard(const PostRunGuard&) = delete;
  PostRunGuard& operator=(const PostRunGuard&) = delete;

 private:
  const HookPtr& hook_;
  const Uuid& id_;
  const drivepath::PathHelper& ph_;
};

}  // namespace

std::chrono::seconds EstimateDuration(std::int64_t used_bytes) {
  const double seconds = static_cast<double>(used_bytes) * std::ldexp(1.0, -30) * 30.0;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

EncryptionTask::EncryptionTask(TaskDeps deps, EncryptionAction action, std::string password, Uuid id,
                               drivepath::PathHelper ph, HookPtr hook, std::string drive_name,
                               std::string err_list_path)
    : deps_((pellix::MustHave(deps.Check()), std::move(deps))),
      action_(std::move(action)),
      password_(std::move(password)),
      id_(id),
      ph_(std::move(ph)),
      hook_(std::move(hook)),
      drive_name_(std::move(drive_name)),
      err_list_path_(std::move(err_list_path)),
      result_(std::make_shared<pellix::queue::Bounded<taskqueue::ResultPtr>>(0, taskqueue::kManagerStopped)) {
  if (!deps_.logger) deps_.logger = pellix::logger::Discard();
}

std::string EncryptionTask::Name() const { return action_ + "-" + tvorm::ToString(id_); }

taskqueue::ResultPtr EncryptionTask::Result() const { return Wait(pellix::Context::Background()); }

taskqueue::ResultPtr EncryptionTask::Wait(const pellix::Context& ctx) const {
  auto got = result_->Pop(ctx);
  if (!got) return taskqueue::NewResult({}, pellix::Fail(std::move(got.error())));
  return *got;
}

void EncryptionTask::Abandon() { result_->Close(); }

pellix::Status EncryptionTask::Run(const pellix::Context& ctx) {
  auto outcome = Execute(ctx);
  // Held until the manager has taken the result (or the queue stops).
  (void)result_->Push(ctx, taskqueue::NewResult({}, std::move(outcome)));
  result_->Close();
  return pellix::Ok();
}

pellix::Status EncryptionTask::Check(const pellix::Context& ctx) {
  PX_TRY(CheckDriveAndPoolLeftSpace(ctx, *deps_.quota, ph_));
  if (action_ != kActionEncrypt) return pellix::Ok();
  return CheckFileNamesInDrive(ctx, deps_.logger, drive_name_, ph_, err_list_path_);
}

void EncryptionTask::PreQueue() {
  if (hook_) hook_->PreQueue(id_, ph_);
}

pellix::Status EncryptionTask::Execute(const pellix::Context& ctx) {
  PostRunGuard guard(hook_, id_, ph_);
  const std::string drive = ph_.DriveFullPath();
  const bool shared = ph_.IsSharedDrive();
  const bool encrypt = action_ == kActionEncrypt;

  auto quota = deps_.quota->DriveQuota(ctx, drive, true);
  if (!quota) return pellix::Fail(pellix::Wrap(quota.error(), "get quota"));
  const std::int64_t used = quota->has_value() ? (*quota)->usage : 0;
  deps_.notifier->Started(shared, id_, action_, EstimateDuration(used));

  auto progress = encrypt ? deps_.encryptor->EncryptDrive(ctx, password_, drive)
                          : deps_.encryptor->DecryptDrive(ctx, password_, drive);
  if (!progress) return pellix::Fail(std::move(progress.error()));

  // The sender waits for every record: read until it closes the channel, whatever happens.
  std::optional<pellix::Error> failure;
  while (true) {
    auto p = (*progress)->Pop(pellix::Context::Background());
    if (!p) break;
    if (p->err) {
      failure = std::move(p->err);
    } else if (!p->is_complete) {
      deps_.notifier->Progress(shared, id_, action_, p->progress, p->eta);
    }
  }
  if (failure) return pellix::Fail(std::move(*failure));
  if (!encrypt) return pellix::Ok();

  // An encrypted drive that stays locked is no drive its users can use: the run failed.
  if (auto st = deps_.encryptor->Unlock(ctx, password_, {system::WithUnlockDrives({drive})}); !st) {
    deps_.logger->Error("failed to unlock drive {} after its encryption: {}", drive, st.error());
    return pellix::Fail(pellix::Error(kErrLockedAfterEncryption, fmt::format("unlock: {}", st.error().message())));
  }
  std::error_code ec;
  if (!std::filesystem::remove(err_list_path_, ec) && ec) {
    deps_.logger->Error("failed to remove error list file {}: {}", err_list_path_, ec.message());
  }
  return pellix::Ok();
}

}  // namespace tavix::encryption::drive
