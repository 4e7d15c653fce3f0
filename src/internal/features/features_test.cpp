/*
 * Tests the kernel configuration parser on literal text, the firmware checker against a real file
 * in a temporary directory, and the iSCSI decision with a tool search path that leads nowhere. The
 * checker tests create and delete the file between calls, which shows whether an answer came from
 * disk or from memory.
 */
#include "internal/features/features.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pellix/testing/temp_dir.h"

namespace tavix::features {
namespace {

TEST(KernelConfig, OnlyTheEncryptionOptionSetToYesOrModule) {
  struct Case {
    std::string text;
    bool encryption;
  };
  // Values must match exactly, so "yes" fails. The last case opens with a line of 70 KiB, over the
  // 64 KiB limit, so parsing ends before it reaches the valid option.
  for (const auto& c : std::vector<Case>{{"CONFIG_ECRYPT_FS=y\n", true},
                                         {"CONFIG_ECRYPT_FS=m", true},
                                         {"  CONFIG_ECRYPT_FS = y  \n", true},
                                         {"# CONFIG_ECRYPT_FS is not set\n", false},
                                         {"CONFIG_ECRYPT_FS=n\n", false},
                                         {"CONFIG_ECRYPT_FS=yes\n", false},
                                         {"CONFIG_ECRYPT_FS\n", false},
                                         {"CONFIG_OTHER=y\n", false},
                                         {std::string(70 * 1024, 'x') + "\nCONFIG_ECRYPT_FS=y\n", false}}) {
    EXPECT_EQ(ParseKernelConfig(c.text).contains("encryption"), c.encryption) << c.text.substr(0, 40);
  }
}

TEST(FirmwareFeatureChecker, ReadsTheFileAgainWhileItIsMissing) {
  pellix::testing::TempDir tmp;
  const std::string path = std::string(tmp.path()) + "/config";
  // The constructor's own read fails here without any sign to the caller, because the file does
  // not exist yet.
  FirmwareFeatureChecker checker(path);
  EXPECT_FALSE(checker.IsSupported("encryption"));
  EXPECT_FALSE(checker.IsSupported("encryption")) << "every call fails while the file is missing";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next call reads it.
  std::ofstream(path) << "CONFIG_ECRYPT_FS=y\n";
  auto got = checker.IsSupported("encryption");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);
  // Once read, the answer is kept: the file is not read on every call any more.
  std::filesystem::remove(path);
  for (int i = 0; i < 3; ++i) {
    auto kept = checker.IsSupported("encryption");
    ASSERT_TRUE(kept) << "call " << i << ": " << kept.error().message();
    EXPECT_TRUE(*kept);
  }
  // The file is gone again, but the earlier read still counts, so the error concerns the name and
  // not the file.
  auto unknown = checker.IsSupported("compression");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(pellix::Is(unknown.error(), kUnknownFeature));
}

TEST(FirmwareFeatureChecker, AFileReadAtStartIsKept) {
  pellix::testing::TempDir tmp;
  const std::string path = std::string(tmp.path()) + "/config";
  std::ofstream(path) << "# kernel\nCONFIG_ECRYPT_FS=m\n";
  FirmwareFeatureChecker checker(path);
  // With the file removed before the first question, the answer can only come from the read in the
  // constructor.
  std::filesystem::remove(path);
  auto got = checker.IsSupported("encryption");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

TEST(AppFeatures, ISCSIOnlyOnZFSAndDecidedOnce) {
  // The file system check fails first, so the tools are not consulted for this one.
  AppFeatures btrfs(pellix::logger::Discard(), "Btrfs", utils::HostTools{.search_dirs = {"/nonexistent"}});
  EXPECT_FALSE(btrfs.IsSupportISCSI());
  // ZFS without the tools: no module, not supported.
  AppFeatures zfs(pellix::logger::Discard(), "ZFS", utils::HostTools{.search_dirs = {"/nonexistent"}});
  EXPECT_FALSE(zfs.IsSupportISCSI());
  // The second call returns the stored refusal without running the checks again.
  EXPECT_FALSE(zfs.IsSupportISCSI());
}

}  // namespace
}  // namespace tavix::features
