#include "internal/encryption/system/encryptor.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/encryption/system/ecryptfs.h"
#include "internal/encryption/system/zfs.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/storage/kind.h"

namespace tavix::encryption::system {
namespace {

struct Detector final : pkg::storage::ZfsDetector {
  explicit Detector(bool zfs) : zfs(zfs) {}
  bool IsZFSAvailable() override { return zfs; }
  pkg::storage::ZFSSystemInfo GetSystemInfo() override {
    if (!zfs) return {};
    return {.zfs_available = true,
            .version = pkg::storage::ParseZFSVersion(*pellix::logger::Discard(), "zfs-2.2.3-1\nzfs-kmod-2.2.3-1")};
  }
  bool zfs;
};

// The encryptor follows the pool file system decided at start; none before it is decided.
TEST(NewEncryptor, FollowsThePoolFileSystem) {
  pellix::testing::TempDir tmp("encnew");
  pkg::storage::ResetFileSystemTypeForTest();
  EXPECT_EQ(New(pellix::logger::Discard(), nullptr, nullptr, ".encryption_snapshot"), nullptr);

  for (bool zfs : {false, true}) {
    SCOPED_TRACE(zfs ? "ZFS" : "Btrfs");
    pkg::storage::ResetFileSystemTypeForTest();
    pkg::storage::Settings settings{.host_root = tmp.path().string()};
    settings.force_zfs = zfs;
    Detector detector(zfs);
    ASSERT_TRUE(pkg::storage::DecideFileSystemType(*pellix::logger::Discard(), settings, detector));
    auto enc = New(pellix::logger::Discard(), nullptr, nullptr, ".encryption_snapshot");
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<ZfsEncryptor>(enc) != nullptr, zfs);
    EXPECT_EQ(std::dynamic_pointer_cast<EcryptfsEncryptor>(enc) != nullptr, !zfs);
  }
  pkg::storage::ResetFileSystemTypeForTest();
}

}  // namespace
}  // namespace tavix::encryption::system
