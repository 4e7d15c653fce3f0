// The hooks' seams over the user service, the shared-drive connections, the snapshot
// manager and the encryptor.
#include <utility>

#include "internal/encryption/hooks/hooks.h"
#include "internal/shareddrive/members.h"
#include "internal/snapshot/controller.h"
#include "internal/snapshot/manager.h"
#include "internal/userservice/userservice.h"

namespace tavix::encryption::hooks {
namespace {

class Locks final : public EncryptionLocks {
 public:
  explicit Locks(system::EncryptorPtr enc) : enc_(std::move(enc)) {}
  pellix::Status AddEncryptionLock(const pellix::Context& ctx, const std::string& drive_path) override {
    return enc_->AddEncryptionLock(ctx, drive_path);
  }
  pellix::Status AddDecryptionLock(const pellix::Context& ctx, const std::string& drive_path) override {
    return enc_->AddDecryptionLock(ctx, drive_path);
  }

 private:
  system::EncryptorPtr enc_;
};

class UserShares final : public PersonalDriveShares {
 public:
  explicit UserShares(std::shared_ptr<userservice::UserService> users) : users_(std::move(users)) {}
  pellix::Status EnableSambaConnection(const std::string& username) override { return users_->EnableSambaConnection(username); }
  pellix::Status DisableSambaConnection(const std::string& username) override { return users_->DisableSambaConnection(username); }

 private:
  std::shared_ptr<userservice::UserService> users_;
};

class DriveShares final : public SharedDriveShares {
 public:
  explicit DriveShares(std::shared_ptr<shareddrive::Connections> c) : c_(std::move(c)) {}
  pellix::Status EnableSambaConnection(const pellix::Context& ctx, const std::string& name) override {
    return c_->EnableSambaConnection(ctx, name);
  }
  pellix::Status DisableSambaConnection(const pellix::Context& ctx, const std::string& name) override {
    return c_->DisableSambaConnection(ctx, name);
  }
  pellix::Status DisableNFSConnection(const pellix::Context& ctx, const std::string& name) override {
    return c_->DisableNFSConnection(ctx, name);
  }

 private:
  std::shared_ptr<shareddrive::Connections> c_;
};

class Controller final : public SnapshotDrive {
 public:
  explicit Controller(std::unique_ptr<snapshot::DriveController> c) : c_(std::move(c)) {}
  pellix::Status DeleteSnapshots(const pellix::Context& ctx) override {
    return c_->DeleteSnapshots(ctx, {snapshot::WithForce()});
  }
  pellix::Result<model::SnapshotSetting> GetSnapshotSetting(const pellix::Context& ctx) override {
    return c_->GetSnapshotSetting(ctx);
  }
  pellix::Status UpsertSnapshotSetting(const pellix::Context& ctx, const model::SnapshotSetting& setting) override {
    return c_->UpsertSnapshotSetting(ctx, setting);
  }

 private:
  std::unique_ptr<snapshot::DriveController> c_;
};

inline constexpr pellix::Sentinel kErrSnapshotsStopped{"snapshot manager stopped", pellix::Kind::kUnavailable};

// One controller serves the drive's snapshots and its setting.
class Controllers final : public SnapshotControllers {
 public:
  explicit Controllers(std::weak_ptr<snapshot::Manager> mgr) : mgr_(std::move(mgr)) {}
  pellix::Result<SnapshotDrivePtr> DriveController(const drivepath::PathHelper& ph) override {
    auto mgr = mgr_.lock();
    if (!mgr) return pellix::Fail(kErrSnapshotsStopped);
    PX_ASSIGN_OR_RETURN(auto c, mgr->DriveController(ph));
    return std::make_shared<Controller>(std::move(c));
  }
  pellix::Result<SnapshotDrivePtr> DriveSettingController(const drivepath::PathHelper& ph) override {
    return DriveController(ph);
  }

 private:
  std::weak_ptr<snapshot::Manager> mgr_;
};

}  // namespace

std::shared_ptr<EncryptionLocks> EncryptorLocks(system::EncryptorPtr encryptor) {
  return std::make_shared<Locks>(std::move(encryptor));
}

std::shared_ptr<PersonalDriveShares> UserServiceShares(std::shared_ptr<userservice::UserService> users) {
  return std::make_shared<UserShares>(std::move(users));
}

std::shared_ptr<SharedDriveShares> SharedDriveConnections(std::shared_ptr<shareddrive::Connections> connections) {
  return std::make_shared<DriveShares>(std::move(connections));
}

std::shared_ptr<SnapshotControllers> SnapshotManagerControllers(std::weak_ptr<snapshot::Manager> mgr) {
  return std::make_shared<Controllers>(std::move(mgr));
}

}  // namespace tavix::encryption::hooks
