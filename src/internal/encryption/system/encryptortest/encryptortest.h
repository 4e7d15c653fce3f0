// Drive encryptors for tests that need one but look at only a few of its operations:
// every operation does nothing and succeeds, and a test's fake derives and overrides the
// ones it records or scripts.
//
//   class FakeEncryptor final : public encryptortest::IdleEncryptor {
//     pellix::Status Lock(const pellix::Context&, const std::vector<system::LockOption>&) override;
//   };
//
// Idle<system::Base> serves a fake of the shared base: it leaves the base's own
// operations (listings, recovery, recycle bin) to the base.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/encryption/system/encryptor.h"

namespace tavix::encryption::system::encryptortest {

// The operations each file system's encryptor implements itself, idle: no locks, every
// drive unlocked, no hooks; a run is refused with "not used".
template <class B>
class Idle : public B {
 public:
  using B::B;

  pellix::Status EnsureEncryptedSystemDir(const pellix::Context&, const std::string&, const std::string&,
                                          const std::string&) override {
    return pellix::Ok();
  }
  pellix::Status LockEncryptedSystemDir(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Status AddDecryptionLock(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Status AddEncryptionLock(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Result<bool> CheckDriveDataFolderLocked(const std::string&) override { return false; }
  pellix::Result<bool> CheckIfResourceDriveLocked(const std::string&, const std::vector<CheckOption>&) override {
    return false;
  }
  pellix::Result<bool> CheckIfResourceDriveLockedV2(const tvpath::DrivePath&) override { return false; }
  pellix::Status CleanupDeletedResource(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Result<ProgressChannel> DecryptDrive(const pellix::Context&, const std::string&, const std::string&) override {
    return pellix::Fail(pellix::Error("not used"));
  }
  pellix::Result<ProgressChannel> EncryptDrive(const pellix::Context&, const std::string&, const std::string&) override {
    return pellix::Fail(pellix::Error("not used"));
  }
  pellix::Status Lock(const pellix::Context&, const std::vector<LockOption>&) override { return pellix::Ok(); }
  pellix::Status Unlock(const pellix::Context&, const std::string&, const std::vector<UnlockOption>&) override {
    return pellix::Ok();
  }
  void OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>&) override {}
  PersonalDriveHook PostPersonalDriveTransferFn() override { return {}; }
  PersonalDriveHook PostPersonalDriveUpdateFn() override { return {}; }
  UserDeleteHook PostUserDeleteFn() override { return {}; }
  SnapshotResourceDeleteHook SnapshotResourceDeleteFn() override { return {}; }
};

// A whole encryptor, idle: no pool and no drive is encrypted, recovery finds nothing.
class IdleEncryptor : public Idle<Encryptor> {
 public:
  pellix::Result<std::vector<std::string>> GetEncryptedStoragePoolIDs() override { return std::vector<std::string>{}; }
  pellix::Result<std::vector<Encryption>> GetEncryptions() override { return std::vector<Encryption>{}; }
  pellix::Result<std::vector<std::string>> GetStoragePoolEncryptedDrivePaths(const std::vector<std::string>&) override {
    return std::vector<std::string>{};
  }
  pellix::Result<std::vector<Encryption>> GetStoragePoolEncryptions(const std::string&) override {
    return std::vector<Encryption>{};
  }
  pellix::Result<std::map<std::string, std::string>> Recover(const pellix::Context&, const std::string&) override {
    return std::map<std::string, std::string>{};
  }
  int MaxFilenameLength(const tvpath::DrivePath&) override { return 255; }
  multipool::OnStoragePoolReadyFn OnStoragePoolReady() override { return {}; }
  void SetRecycleMgr(std::shared_ptr<recycle::Manager>) override {}
};

}  // namespace tavix::encryption::system::encryptortest
