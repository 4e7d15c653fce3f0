// The activity events: which change reports what, in which form, with which texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/iscsi/platform.h"
#include "internal/model/user.h"

namespace tavix::iscsi {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The parse result is dereferenced unchecked, so the text must be a valid UUID.
Uuid U(std::string_view s) { return *tvorm::ParseUuid(s); }
const Uuid kUser = U("0a000000-0000-4000-8000-00000000000a");
const Uuid kLun = U("1a000000-0000-4000-8000-000000000001");
const Uuid kG1 = U("9a000000-0000-4000-8000-000000000001");
const Uuid kG2 = U("9a000000-0000-4000-8000-000000000002");
// The fixture's group reader fails for this id; every other id gives a group.
const Uuid kGone = U("9a000000-0000-4000-8000-0000000000ff");

// The cases sit on both sides of the change from GB to TB (999 and 1000) and cover a kept trailing
// zero (1.50), rounding (2.05) and dropped decimals (10).
TEST(FormatLunSize, Table) {
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {1, "1 GB"}, {500, "500 GB"}, {999, "999 GB"}, {1000, "1 TB"}, {1500, "1.50 TB"}, {2048, "2.05 TB"}, {10000, "10 TB"}};
  for (const auto& [gb, want] : cases) EXPECT_EQ(FormatLunSize(gb), want) << gb;
}

// Drives a real activity reporter whose sink appends to seen_, so a test can check the number,
// order and content of the events. The reader is a lambda that names groups by id, and the log
// goes to memory for the test that expects a warning.
class ActivityEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = std::make_shared<pellix::logger::MemoryWriter>();
    reporter_ = NewActivityReporter(
        pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer_),
        [this](ActivityEvent e) { seen_.push_back(std::move(e)); },
        [](const pellix::Context&, const Uuid& id) -> pellix::Result<HostGroup> {
          if (id == kGone) return pellix::Fail(pellix::Error("host group not found"));
          HostGroup h;
          h.id = id;
          h.name = id == kG1 ? "hg1" : "hg2";
          return h;
        });
    auto u = std::make_shared<model::User>();
    u->id = kUser;
    u->full_name = "Mona M";
    user_ = u;
    lun_.id = kLun;
    lun_.name = "vol";
    // Chosen above 1000 so that the creation event shows the size in TB, as 1.50 TB.
    lun_.quota_gb = 1500;
  }
  // "<message> <legacy type or ->" per event.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& e : seen_) out.push_back(e.message + " " + (e.legacy ? e.legacy->type : "-"));
    return out;
  }
  // Parameter key -> "id|text" of the legacy form.
  std::map<std::string, std::string> Legacy(std::size_t i) const {
    std::map<std::string, std::string> out;
    // Index i must belong to an event that has a legacy form, because the optional is dereferenced
    // without a test. An empty id shows as a text that starts with the bar.
    for (const auto& [k, p] : seen_.at(i).legacy->data) out[k] = p.value.id + "|" + p.value.text;
    return out;
  }

  std::shared_ptr<pellix::logger::MemoryWriter> writer_;
  std::shared_ptr<EventReporter> reporter_;
  std::vector<ActivityEvent> seen_;
  UserRef user_;
  LUN lun_;
};

// Checks both forms of the same event in full: names in data, ids in panel_data, and id with text
// in the legacy parameters, where the pool and the size have no id.
TEST_F(ActivityEvents, LunCreatedWithoutGroupsIsOneEventInBothForms) {
  reporter_->LunCreated(user_, lun_, 2, {});
  ASSERT_THAT(Kinds(), ElementsAre("LunCreatedV1 iscsiLunCreated"));
  const auto& e = seen_[0];
  EXPECT_EQ(e.data, (json::object{{"user", "Mona M"}, {"lun", "vol"}, {"storagePool", "Storage Pool 2"}, {"lunSize", "1.50 TB"}}));
  EXPECT_EQ(e.panel_data, (json::object{{"performedBy", {{"id", "0a000000-0000-4000-8000-00000000000a"}}},
                                        {"lun", {{"id", "1a000000-0000-4000-8000-000000000001"}}}}));
  EXPECT_EQ(Legacy(0), (std::map<std::string, std::string>{{"admin", "0a000000-0000-4000-8000-00000000000a|Mona M"},
                                                           {"lun", "1a000000-0000-4000-8000-000000000001|vol"},
                                                           {"storagePool", "|Storage Pool 2"},
                                                           {"lunSize", "|1.50 TB"}}));
}

// Both groups come from the targets passed in. The dash in the expected kinds shows that the
// mapping events have no legacy form.
TEST_F(ActivityEvents, LunCreatedWithTwoGroupsAddsTwoCatalogueOnlyMappings) {
  ISCSITarget a, b;
  a.id = kG1, a.name = "hg1";
  b.id = kG2, b.name = "hg2";
  reporter_->LunCreated(user_, lun_, 1, {a, b});
  EXPECT_THAT(Kinds(), ElementsAre("LunCreatedV1 iscsiLunCreated", "LunMappedToHostGroupV1 -", "LunMappedToHostGroupV1 -"));
  EXPECT_EQ(seen_[1].data, (json::object{{"lun", "vol"}, {"hostGroup", "hg1"}, {"user", "Mona M"}}));
  EXPECT_EQ(seen_[2].panel_data.at("hostGroup").at("id"), "9a000000-0000-4000-8000-000000000002");
}

// Size and groups change in one call, which fixes the order of the three events. The group kG2 is
// replaced by kG1, so there is one mapping and one unmapping.
TEST_F(ActivityEvents, UpdateReportsSizeThenAddedThenRemovedGroups) {
  LUN before = lun_, after = lun_;
  before.quota_gb = 100;
  before.host_group_ids = {kG2};
  after.quota_gb = 200;
  after.host_group_ids = {kG1};
  reporter_->LunUpdated(user_, before, after);
  EXPECT_THAT(Kinds(), ElementsAre("LunSizeChangedV1 iscsiLunSizeChanged", "LunMappedToHostGroupV1 -",
                                   "LunUnmappedFromHostGroupV1 iscsiLunUnmappedFromHostGroup"));
  EXPECT_EQ(seen_[0].data.at("lunSize"), "200 GB");
  // The three parameters are admin, lun and lunSize; for the unmapping below they are admin, lun
  // and hostGroup.
  EXPECT_EQ(Legacy(0).size(), 3u);
  EXPECT_EQ(seen_[1].data.at("hostGroup"), "hg1");
  EXPECT_EQ(Legacy(2).at("hostGroup"), "9a000000-0000-4000-8000-000000000002|hg2");
  EXPECT_EQ(Legacy(2).size(), 3u);
}

// The name and the compression level differ while size and groups are equal, which shows that
// those two fields raise no event.
TEST_F(ActivityEvents, UpdateWithoutSizeOrGroupChangeReportsNothing) {
  LUN before = lun_, after = lun_;
  after.name = "renamed";
  after.compression_level = "high";
  before.host_group_ids = after.host_group_ids = {kG1, kG2};
  reporter_->LunUpdated(user_, before, after);
  EXPECT_THAT(seen_, IsEmpty());
}

// The unreadable group is put first in the list, so the event for kG1 also proves that the loop
// goes on after a failed read.
TEST_F(ActivityEvents, GroupThatCannotBeReadIsLeftOutWithAWarning) {
  LUN before = lun_, after = lun_;
  after.host_group_ids = {kGone, kG1};
  reporter_->LunUpdated(user_, before, after);
  EXPECT_THAT(Kinds(), ElementsAre("LunMappedToHostGroupV1 -"));
  bool warned = false;
  // The log is searched for a part of the line, so whatever else the logger writes on it does not
  // matter.
  for (const auto& l : writer_->Lines()) {
    warned |= l.find("failed to get host group 9a000000-0000-4000-8000-0000000000ff for event: host group not found") !=
              std::string::npos;
  }
  EXPECT_TRUE(warned);
}

// Enabling is the one host group event here without a legacy form.
TEST_F(ActivityEvents, HostGroupEventsAndTheirForms) {
  HostGroup hg;
  hg.id = kG1;
  hg.name = "hg1";
  reporter_->HostGroupCreated(user_, hg);
  reporter_->HostGroupDeleted(user_, hg);
  reporter_->HostGroupEnabled(user_, hg);
  reporter_->HostGroupDisabled(user_, hg);
  reporter_->LunRemoved(user_, lun_);
  EXPECT_THAT(Kinds(), ElementsAre("HostGroupCreatedV1 iscsiHostGroupCreated", "HostGroupDeletedV1 iscsiHostGroupDeleted",
                                   "HostGroupEnabledV1 -", "HostGroupDisabledV1 iscsiHostGroupDisabled",
                                   "LunRemovedV1 iscsiLunRemoved"));
  EXPECT_EQ(seen_[0].data, (json::object{{"user", "Mona M"}, {"hostGroup", "hg1"}}));
  // Admin and hostGroup for the disabled group; admin and lun for the removed LUN.
  EXPECT_EQ(Legacy(3).size(), 2u);
  EXPECT_EQ(Legacy(4).size(), 2u);
}

// A null user must not suppress the event or crash the reporter. The legacy parameter is then a
// bare bar, with id and text both empty.
TEST_F(ActivityEvents, WithoutAUserTheNameAndIdAreEmpty) {
  reporter_->LunRemoved(nullptr, lun_);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].data.at("user"), "");
  EXPECT_EQ(seen_[0].panel_data.at("performedBy").at("id"), "");
  EXPECT_EQ(Legacy(0).at("admin"), "|");
}

}  // namespace
}  // namespace tavix::iscsi
