#include "internal/subvol/hard_retention.h"

#include "internal/tvdc/snapshot/snapshot.h"
#include "pkg/tvorm/codec.h"

namespace tavix::subvol {

namespace {

std::string DriveText(bool personal, const std::string& id) {
  return personal ? fmt::format("user {}'s drive", id) : fmt::format("shared drive {}", id);
}

}  // namespace

bool NeedsHardRetention(std::int64_t system_count, std::int64_t drive_count, std::int64_t max_count) {
  return system_count >= kSystemSnapshotLimit || drive_count >= max_count;
}

HardRetentionHooks::HardRetentionHooks(pellix::logger::LoggerPtr logger)
    : log_(logger ? std::move(logger) : pellix::logger::Discard()) {}

bool HardRetentionHooks::Register(const std::string& drive_id, HardRetentionHook hook) {
  std::lock_guard lock(mu_);
  return hooks_.emplace(drive_id, std::move(hook)).second;
}

void HardRetentionHooks::Remove(const std::string& drive_id) {
  std::lock_guard lock(mu_);
  hooks_.erase(drive_id);
}

bool HardRetentionHooks::Has(const std::string& drive_id) const {
  std::lock_guard lock(mu_);
  return hooks_.contains(drive_id);
}

void HardRetentionHooks::OnDeletionComplete(const std::string& deferred_name) {
  const auto parsed = tvdc::snapshot::ParseDeferredDeletionName(deferred_name);
  if (!parsed.valid) return;
  const std::string id = tvorm::ToString(parsed.drive_id);
  HardRetentionHook hook;
  {
    std::lock_guard lock(mu_);
    auto it = hooks_.find(id);
    if (it == hooks_.end()) return;
    hook = std::move(it->second);
    hooks_.erase(it);
  }
  if (auto st = hook(); !st) {
    if (parsed.personal) {
      log_->Error("failed to execute hard retention hook of user {}'s drive: {}", id, st.error());
    } else {
      log_->Error("failed to execute hard retention hook of shared drive {}: {}", id, st.error());
    }
  }
}

pellix::Status DoHardRetention(const pellix::Context& ctx, pellix::logger::LoggerPtr logger,
                               std::shared_ptr<HardRetentionDrive> drive, HardRetentionHooks& hooks) {
  if (!logger) logger = pellix::logger::Discard();
  const pellix::logger::Logger& log = *logger;
  const bool personal = drive->Personal();
  const std::string id = drive->DriveID();
  const std::string what = DriveText(personal, id);
  log.Debug("start to do hard retention for {}", what);

  auto paused = drive->Paused(ctx);
  if (!paused) return pellix::Fail(pellix::Wrap(paused.error(), "get snapshot setting"));
  if (*paused) return pellix::Fail(kErrPausedAlready);
  if (auto st = drive->SetPaused(ctx, true); !st) return pellix::Fail(pellix::Wrap(st.error(), "pause snapshot"));
  log.Info("snapshot for {} paused", what);

  bool registered = false;
  // Undone on every failure from here on: the hook this call left, then the pause.
  auto undo = [&](pellix::Error err) -> pellix::Status {
    if (registered) hooks.Remove(id);
    if (auto st = drive->SetPaused(ctx, false); st) {
      log.Info("restart snapshot for {} in hard retention rollback", what);
    }  // a failed undo is not reported: the cause stays the error returned
    return pellix::Fail(std::move(err));
  };

  auto victim = drive->OldestDeletable(ctx);
  if (!victim) {
    return undo(pellix::Wrap(victim.error(), personal ? "get oldest unlocked snapshot" : "get oldest reapable snapshot"));
  }
  if (!*victim) return undo(pellix::Error(kErrRetentionImpossible));

  auto hook = [d = drive, personal, id, logger]() -> pellix::Status {
    const auto ctx = pellix::Context::Background();
    auto st = [&]() -> pellix::Status {
      auto paused = d->Paused(ctx);
      if (!paused) return pellix::Fail(pellix::Wrap(paused.error(), "get snapshot setting"));
      if (auto r = d->SetPaused(ctx, false); !r) return pellix::Fail(pellix::Wrap(r.error(), "restart snapshot"));
      logger->Info("restart {} drive {} snapshot after hard retention", personal ? "personal" : "shared", id);
      if (auto r = d->TakeAgain(ctx); !r) {
        return pellix::Fail(pellix::Wrap(r.error(), "take new snapshot after hard retention"));
      }
      return pellix::Ok();
    }();
    if (!st) d->RetakeFailed(st.error());
    return st;
  };
  if (!hooks.Register(id, std::move(hook))) return pellix::Fail(kErrPausedAlready);  // the drive stays paused
  registered = true;

  if (auto st = drive->DeletePrioritized(ctx, **victim); !st) {
    return undo(pellix::Wrap(st.error(), personal ? "delete oldest unlocked snapshot" : "delete oldest reapable snapshot"));
  }
  log.Info("doing hard retention for {}", what);
  return pellix::Ok();
}

}  // namespace tavix::subvol
