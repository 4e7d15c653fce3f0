// For the package's tests: a console with one pool under a temporary host root, the user
// bob with his personal drive on it, a quota source of a fixed free space, and stand-ins
// for the manager's required collaborators a test does not look at.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "internal/model/user.h"
#include "internal/photobackup/photobackup.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/testing/closed_database.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::photobackup::testing {

inline constexpr std::string_view kPool = "0b6f0c3e-5f7a-4a4e-9d55-6d3c1a2b9e01";

inline const pellix::Context& Ctx() {
  static const pellix::Context c = pellix::Context::Background();
  return c;
}

class FakeQuota final : public tvdc::quota::Source {
 public:
  std::atomic<std::int64_t> avail{std::int64_t{100} << 30};
  std::atomic<int> calls{0};
  pellix::Result<tvdc::quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string&, bool) override {
    return tvdc::quota::Quota{};
  }
  pellix::Result<tvdc::quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string&, tvdc::quota::Group,
                                                        bool) override {
    ++calls;
    return tvdc::quota::Quota{.avail = avail.load()};
  }
};

using ClosedDatabase = pellix::testing::ClosedDatabase;

// The options with a stand-in that does nothing in every required place the test left
// unset: the database is out of reach, no drive is locked, no notice is sent and no error
// reported.
[[nodiscard]] inline Options Quiet(Options o) {
  if (!o.db) o.db = std::make_shared<ClosedDatabase>();
  if (!o.drive_locked) o.drive_locked = [](const tvpath::DrivePath&) -> pellix::Result<bool> { return false; };
  if (!o.notify) o.notify = [](const std::string&, const std::string&, const boost::json::value&) {};
  if (!o.report_general_error) o.report_general_error = [](const std::string&) {};
  return o;
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot(host_.path().string());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->users["bob"] = std::string(kPool);
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string(kPool)); });
    srv_ = (host_ / "volume" / std::string(kPool) / ".srv/.tavix-drive").string();
    data_ = srv_ + "/homes/bob/.data";
    std::filesystem::create_directories(data_);
    bob_.id = boost::uuids::uuid{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
    bob_.username = "bob";
    model::Policy p;
    p.storage_pool_id = std::string(kPool);
    p.enable = true;
    p.quota = 1 << 30;
    bob_.applied_policy = p;
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  pellix::testing::TempDir host_{"photobackup"};
  std::string srv_;
  std::string data_;
  model::User bob_;
  std::shared_ptr<FakeQuota> quota_ = std::make_shared<FakeQuota>();
};

}  // namespace tavix::photobackup::testing
