// Test fixture of the pool keys: pools whose service directories lie in a temporary
// folder, a clock the test sets, and reading helpers for the files the code writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/encryption/storage/password.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::encryption::storage {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

inline constexpr std::string_view kPassword = "Pool-Password-1";
inline constexpr std::string_view kNewPassword = "Pool-Password-2";

class PoolsFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kPasswordDir = "encryption/keys";

  // The service directory of a pool (made for every pool the test names).
  std::string ServiceDir(std::string_view pool) const { return (dir_ / "volume" / std::string(pool)).string(); }
  std::string PasswordDir(std::string_view pool) const { return ServiceDir(pool) + "/" + std::string(kPasswordDir); }
  std::string PasswdPath(std::string_view pool) const { return PasswordDir(pool) + "/passwd"; }
  std::string SecretPath(std::string_view pool) const { return PasswordDir(pool) + "/cryptor-secret"; }
  std::string KvDir() const { return (dir_ / "kv" / "store").string(); }
  // Outside every pool's service directory.
  std::string DeviceKeyFile() const { return (dir_ / "device" / "cache.key").string(); }

  ServiceDirFunc Dirs() const {
    return [root = dir_.path()](std::string_view pool) { return (root / "volume" / std::string(pool)).string(); };
  }
  UnixClock Clock() {
    return [this] { return now_.load(); };
  }

  std::unique_ptr<PasswordManager> NewManager() {
    auto mgr = NewPasswordManager(std::string(kPasswordDir), KvDir(),
                                  {.service_dir = Dirs(), .now = Clock(), .device_key_file = DeviceKeyFile()});
    EXPECT_TRUE(mgr) << mgr.error().message();
    return mgr ? std::move(*mgr) : nullptr;
  }

  // The pool's "passwd" as earlier versions wrote it: the current hash and revision, no key.
  void DropMasterKey(std::string_view pool) const {
    auto v = boost::json::parse(Read(PasswdPath(pool)));
    v.as_object().erase("master_key");
    Write(PasswdPath(pool), boost::json::serialize(v));
  }

  static std::string Read(const std::string& path) { return pellix::testing::ReadFile(path); }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static void Write(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

  pellix::testing::TempDir dir_{"poolkeys"};
  std::atomic<std::int64_t> now_{1'700'000'000};
};

}  // namespace tavix::encryption::storage
