/*
 * Checks the usage breakdown against a fake quota source that answers from a map and records each
 * request. The fixture sets up path building with a dummy database and a callback for the minimum
 * pool's id. Each test fills the map or clears the id, runs the function once, and then compares
 * the figures, the error text and the recorded requests.
 */
#include "internal/tvdc/quotagroup/quotagroup.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/tvpath/servicepath.h"

namespace tavix::tvdc::quotagroup {
namespace {

class FakeSource final : public quota::Source {
 public:
  std::map<quota::Group, pellix::Result<quota::Quota>> groups;
  std::vector<std::pair<std::string, quota::Group>> asked;
  pellix::Result<quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string&, bool) override {
    return pellix::Failf("unused");
  }
  pellix::Result<quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string& path, quota::Group group,
                                                  bool with_writes_uncommitted) override {
    EXPECT_TRUE(with_writes_uncommitted);
    asked.emplace_back(path, group);
    // at() throws for a group without an entry, so a test that gets as far as the requests must
    // fill in all three groups, a failing one included.
    return groups.at(group);
  }
};

class QuotaGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot("/");
    // The callback reads min_ when it is called, not at set-up, so a test body can still clear it
    // to make the lookup fail.
    tvpath::InitMultiPool(tvpath::NewDummyServicePathDB(), [this]() -> pellix::Result<std::string> {
      if (min_.empty()) return pellix::Failf("pool id not found");
      return min_;
    });
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }
  std::string min_ = "p1";
};

TEST_F(QuotaGroupTest, AllGroupsInOrder) {
  FakeSource src;
  src.groups.emplace(quota::Group::kGlobal, quota::Quota{.avail = 500, .limit = 0, .usage = 100});
  src.groups.emplace(quota::Group::kPersonalDrive, quota::Quota{.usage = 30});
  src.groups.emplace(quota::Group::kSharedDrive, quota::Quota{.usage = 50});
  auto [usage, st] = GetMinPoolGroupUsage(pellix::Context::Background(), src);
  ASSERT_TRUE(st);
  // Other is 100 - 30 - 50 = 20, and the available space comes from the global group alone.
  EXPECT_EQ(usage, (GroupUsage{30, 50, 20, 500}));
  const std::string srv = "/volume/p1/.srv/.tavix-drive";
  EXPECT_EQ(src.asked, (std::vector<std::pair<std::string, quota::Group>>{
                           {srv, quota::Group::kGlobal}, {srv, quota::Group::kPersonalDrive}, {srv, quota::Group::kSharedDrive}}));
}

// A failed group counts as zeros; the other figures are still given.
TEST_F(QuotaGroupTest, FailedGroupGivesPartialFigures) {
  FakeSource src;
  src.groups.emplace(quota::Group::kGlobal, quota::Quota{.avail = 500, .usage = 100});
  src.groups.emplace(quota::Group::kPersonalDrive, pellix::Fail(pellix::Error("STATUS_CODE_INTERNAL")));
  src.groups.emplace(quota::Group::kSharedDrive, quota::Quota{.usage = 50});
  auto [usage, st] = GetMinPoolGroupUsage(pellix::Context::Background(), src);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "group personal drive quota: STATUS_CODE_INTERNAL");
  // The failed personal group counts as 0, so its share moves into other: 100 - 0 - 50 = 50.
  EXPECT_EQ(usage, (GroupUsage{0, 50, 50, 500}));
}

TEST_F(QuotaGroupTest, NoMinimumPool) {
  min_.clear();
  FakeSource src;
  auto [usage, st] = GetMinPoolGroupUsage(pellix::Context::Background(), src);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get min service paths failed: get minimum pool id failed: pool id not found");
  // The path is resolved before the first request, so without a pool the source is not asked at
  // all.
  EXPECT_TRUE(src.asked.empty());
  EXPECT_EQ(usage, GroupUsage{});
}

}  // namespace
}  // namespace tavix::tvdc::quotagroup
