#include "internal/encryption/hooks/hooks.h"

#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "internal/snapshot/errors/errors.h"
#include "internal/tvpath/drivepath.h"

namespace tavix::encryption::hooks {
namespace {

using model::Uuid;

constexpr std::string_view kStagePreQueue = "pre-queue";
constexpr std::string_view kStagePreRun = "pre-run";
constexpr std::string_view kStagePostRun = "post-run";

// What tells the encryption hook from the decryption hook.
struct Mode {
  bool encrypt;
  std::string_view reason;  // of the generation block
  std::string_view name;    // in the share log lines
};
constexpr Mode kEncrypt{true, "encrypting drive", "encrypt"};
constexpr Mode kDecrypt{false, "decrypting drive", "decrypt"};

// The snapshot work PostRun owes the drive whose PreRun removed its snapshots.
struct SnapshotUndo {
  Uuid drive_id{};
  std::string kind;
  SnapshotDrivePtr drive;
  SnapshotDrivePtr setting;  // set when PreRun switched the schedule off
};

class DriveHook final : public drive::Hook {
 public:
  DriveHook(Deps deps, Mode mode) : d_((pellix::MustHave(deps.Check()), std::move(deps))), mode_(mode) {
    if (!d_.log) d_.log = pellix::logger::Discard();
  }

  void PreQueue(const Uuid& id, const drivepath::PathHelper& ph) override {
    CloseShares(ph);
    CancelGeneration(id, ph, kStagePreQueue);
    Settle();
    LockDrive(ph);
  }

  void PreRun(const Uuid& id, const drivepath::PathHelper& ph) override {
    SnapshotPreRun(id, ph);
    CancelGeneration(id, ph, kStagePreRun);
    Settle();
  }

  void PostRun(const Uuid& id, const drivepath::PathHelper& ph) override {
    auto reopened = ReopenShare(ph);
    ContinueGeneration(id, ph, kStagePostRun);
    if (!reopened) {
      d_.log->Error("failed to enable samba connection of drive {} in post {} hook, err: {}", DriveName(ph), mode_.name,
                    reopened.error());
    }
    std::optional<SnapshotUndo> undo;
    {
      std::lock_guard lock(undo_mu_);
      // Only the drive whose PreRun left it is owed the step.
      if (undo_ && undo_->drive_id == id) undo = std::exchange(undo_, std::nullopt);
    }
    if (undo) SnapshotUndoStep(*undo);
  }

 private:
  static const std::string& DriveName(const drivepath::PathHelper& ph) {
    return ph.IsMyDrive() ? ph.Username() : ph.SharedDriveName();
  }
  static pellix::Context Background() { return pellix::Context::Background(); }

  void CloseShares(const drivepath::PathHelper& ph) {
    if (ph.IsMyDrive() && d_.personal_drives) {
      if (auto st = d_.personal_drives->DisableSambaConnection(ph.Username()); !st) {
        d_.log->Error("failed to disable samba connection for drive {} in pre queue {} hook, err: {}", ph.Username(), mode_.name,
                      st.error());
      }
    } else if (ph.IsSharedDrive() && d_.shared_drives) {
      const auto& name = ph.SharedDriveName();
      if (auto st = d_.shared_drives->DisableSambaConnection(Background(), name); !st) {
        d_.log->Error("failed to disable samba connection for drive {} in pre queue {} hook, err: {}", name, mode_.name,
                      st.error());
      }
      if (mode_.encrypt) {
        if (auto st = d_.shared_drives->DisableNFSConnection(Background(), name); !st) {
          d_.log->Error("failed to disable nfs connection for drive {} in pre queue encrypt hook, err: {}", name, st.error());
        }
      }
    }
  }

  // The NFS export is not given back: it comes back with the next rebuild of all exports.
  pellix::Status ReopenShare(const drivepath::PathHelper& ph) {
    if (ph.IsMyDrive() && d_.personal_drives) return d_.personal_drives->EnableSambaConnection(ph.Username());
    if (ph.IsSharedDrive() && d_.shared_drives) {
      return d_.shared_drives->EnableSambaConnection(Background(), ph.SharedDriveName());
    }
    return pellix::Ok();
  }

  void LockDrive(const drivepath::PathHelper& ph) {
    if (!d_.encryptor) return;
    const auto path = ph.DriveFullPath();
    if (mode_.encrypt) {
      if (auto st = d_.encryptor->AddEncryptionLock(Background(), path); !st) {
        d_.log->Warn("failed to add encryption lock for drive {}: {}", path, st.error());
      }
    } else if (auto st = d_.encryptor->AddDecryptionLock(Background(), path); !st) {
      d_.log->Error("failed to add decryption lock for drive {}: {}", path, st.error());
    }
  }

  void Settle() {
    if (d_.settle) {
      d_.settle();
    } else {
      std::this_thread::sleep_for(kSettlePause);
    }
  }

  // The drive as the generation gates know it, read once for all gates.
  static pellix::Result<tvpath::DrivePathPtr> GatePath(const drivepath::PathHelper& ph) {
    auto parsed = tvpath::ParseDrivePath(ph.DriveFullPath());
    if (!parsed) return pellix::Fail(std::move(parsed).error());
    return parsed->drive;
  }

  struct Gate {
    const std::shared_ptr<drivegate::Blocker>& blocker;
    std::string_view what;
  };
  std::array<Gate, 2> Gates() const { return {Gate{d_.thumbnails, "thumbnail"}, Gate{d_.streaming, "streaming"}}; }

  // Runs `step` for every gate there is with the drive's path; a path that names no drive
  // is logged once for each gate, whose step is then skipped.
  template <typename Step>
  void ForEachGate(const drivepath::PathHelper& ph, std::string_view stage, Step step) {
    std::optional<pellix::Result<tvpath::DrivePathPtr>> drive;
    for (const auto& gate : Gates()) {
      if (!gate.blocker) continue;
      if (!drive) drive = GatePath(ph);
      if (!*drive) {
        d_.log->Error("failed to get drive path in {}, full path: {}, err: {}", stage, ph.DriveFullPath(), drive->error());
        continue;
      }
      step(gate, ***drive);
    }
  }

  void CancelGeneration(const Uuid& id, const drivepath::PathHelper& ph, std::string_view stage) {
    ForEachGate(ph, stage, [&](const Gate& gate, const tvpath::DrivePath& drive) {
      gate.blocker->CancelAndLockProcessingByDrive(drive, mode_.reason);
      d_.log->Info("cancel {} generation of drive {} in {} successfully", gate.what, boost::uuids::to_string(id), stage);
    });
  }

  void ContinueGeneration(const Uuid& id, const drivepath::PathHelper& ph, std::string_view stage) {
    ForEachGate(ph, stage, [&](const Gate& gate, const tvpath::DrivePath& drive) {
      gate.blocker->UnlockProcessingByDrive(drive);
      d_.log->Info("continue {} generation of drive {} in {} successfully", gate.what, boost::uuids::to_string(id), stage);
    });
  }

  void SnapshotPreRun(const Uuid& id, const drivepath::PathHelper& ph) {
    {
      std::lock_guard lock(undo_mu_);
      undo_.reset();
    }
    if (!d_.snapshots) return;
    const auto sid = boost::uuids::to_string(id);

    std::string kind;
    pellix::Result<drivepath::PathHelper> root = ph;
    if (ph.IsMyDrive()) {
      root = drivepath::NewPathHelperFromMyDriveSnapshot(ph.Username(), "", "");
      kind = "personal";
    } else if (ph.IsSharedDrive()) {
      root = drivepath::NewPathHelperFromSharedDriveSnapshot(ph.SharedDriveName(), "", "");
      kind = "shared";
    }
    if (!root) return;

    auto drive = d_.snapshots->DriveController(*root);
    if (!drive) {
      d_.log->Error("failed to create drive controller of {} drive {} in pre hook, err: {}", kind, sid, drive.error());
      return;
    }
    if (auto st = (*drive)->DeleteSnapshots(Background()); !st) {
      d_.log->Error("failed to delete snapshots of {} drive {} in pre hook, err: {}", kind, sid, st.error());
    } else {
      d_.log->Info("delete snapshots of {} drive {} in pre hook successfully", kind, sid);
    }
    SnapshotUndo undo{id, kind, *drive, nullptr};
    SetUndo(undo);

    auto setting_ctl = d_.snapshots->DriveSettingController(*root);
    if (!setting_ctl) {
      d_.log->Error("failed to create drive setting controller of {} drive {} in pre hook, err: {}", kind, sid,
                    setting_ctl.error());
      return;
    }
    auto setting = (*setting_ctl)->GetSnapshotSetting(Background());
    if (!setting) {
      if (!pellix::Is(setting.error(), snapshot::errors::kErrNotFound)) {
        d_.log->Error("failed to get snapshot setting of {} drive {} in pre hook, err: {}", kind, sid, setting.error());
      }
      return;
    }
    if (!setting->schedule.enable) return;  // left alone, and not switched on afterwards
    setting->schedule.enable = false;
    if (auto st = (*setting_ctl)->UpsertSnapshotSetting(Background(), *setting); !st) {
      d_.log->Error("failed to disable snapshot schedule of {} drive {} in pre hook, err: {}", kind, sid, st.error());
      return;
    }
    undo.setting = *setting_ctl;
    SetUndo(std::move(undo));
  }

  void SetUndo(SnapshotUndo undo) {
    std::lock_guard lock(undo_mu_);
    undo_ = std::move(undo);
  }

  void SnapshotUndoStep(const SnapshotUndo& undo) {
    const auto sid = boost::uuids::to_string(undo.drive_id);
    if (auto st = undo.drive->DeleteSnapshots(Background()); !st) {
      d_.log->Error("failed to delete snapshots of {} drive {} in post hook, err: {}", undo.kind, sid, st.error());
    } else {
      d_.log->Info("delete snapshots of {} drive {} in post hook successfully", undo.kind, sid);
    }
    if (!undo.setting) return;
    auto setting = undo.setting->GetSnapshotSetting(Background());
    if (!setting) {
      if (!pellix::Is(setting.error(), snapshot::errors::kErrNotFound)) {
        d_.log->Error("failed to get snapshot setting of {} drive {} in post hook, err: {}", undo.kind, sid, setting.error());
      }
      return;
    }
    if (setting->schedule.enable) return;  // switched on again meanwhile
    setting->schedule.enable = true;
    if (auto st = undo.setting->UpsertSnapshotSetting(Background(), *setting); !st) {
      d_.log->Error("failed to re-enable snapshot schedule of {} drive {} in post hook, err: {}", undo.kind, sid, st.error());
    }
  }

  Deps d_;
  Mode mode_;
  // Written by PreRun and PostRun, which the task queue calls one drive after the other;
  // the lock only keeps a stray call from tearing it.
  std::mutex undo_mu_;
  std::optional<SnapshotUndo> undo_;
};

}  // namespace

drive::HookPtr NewEncryptHook(const Deps& deps) { return std::make_shared<DriveHook>(deps, kEncrypt); }

drive::HookPtr NewDecryptHook(const Deps& deps) { return std::make_shared<DriveHook>(deps, kDecrypt); }

}  // namespace tavix::encryption::hooks
