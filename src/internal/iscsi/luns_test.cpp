// LUN creation, deletion, update, reads and pool unmount through the simulator's kernel
// target and configuration service.
#include <sys/stat.h>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/simtest_test.h"
#include "pellix/testing/matchers.h"

namespace tavix::iscsi::testing {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;

class LUNTest : public SimServiceTest {};

// Walks one thick LUN through each place it must appear: the returned value, the table row, the
// backing file, the kernel object, the dataset, the metadata, the events and the saved kernel
// configuration. A step dropped from creation shows up as one failing block here.
TEST_F(LUNTest, CreateThickLUNBuildsEveryPart) {
  auto lun = NewLUN("vol.a", 2, "thick");
  ASSERT_TRUE(lun) << lun.error().message();
  EXPECT_EQ(lun->quota_gb, 2);
  // Creation returns no status; GetLUN and UpdateLUN are the calls these tests expect to fill it
  // with "optimal".
  EXPECT_TRUE(lun->status.empty());
  const ISCSILun row = Row(lun->id);
  EXPECT_EQ(row.name, "vol.a");
  // The drive name is a UUID of its own, different from the LUN id, so paths to the dataset and
  // its file must be built from the stored row and not from the id.
  EXPECT_NE(row.drive_name, tvorm::ToString(lun->id));
  EXPECT_TRUE(tvorm::ParseUuid(row.drive_name));
  const std::string file = BackingFile(row.drive_name);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Quotas count decimal gigabytes: 2 gives 2 * 1000000000 bytes, not 2 GiB (2147483648).
  EXPECT_EQ(st.st_size, 2000000000);
  // st_blocks counts units of 512 bytes, so the product is the space really allocated. Thick does
  // not mean written out in full; the space is promised by the dataset reservation checked below.
  EXPECT_LT(st.st_blocks * 512, 2000000000) << "the backing file starts sparse";
  const std::string obj = LunDir(lun->id);
  ASSERT_FALSE(obj.empty());
  EXPECT_EQ(ReadText(obj + "/udev_path"), file);
  // A thick LUN reports "1" here and a thin one "2", as the next test shows.
  EXPECT_EQ(ReadText(obj + "/attrib/provisioning_type"), "1");
  EXPECT_EQ(ReadText(obj + "/attrib/emulate_tpu"), "1");
  EXPECT_EQ(ReadText(obj + "/attrib/emulate_tpws"), "1");
  EXPECT_NE(ReadText(obj + "/wwn/vpd_unit_serial").find(tvorm::ToString(lun->id)), std::string::npos);
  auto prop = client_->DrivePropGet(pellix::Context::Background(), srv_ + "/.iSCSI/.lun/" + row.drive_name);
  ASSERT_TRUE(prop && *prop);
  // A dataset without a reservation reads as 0 through value_or and fails the comparison.
  EXPECT_EQ((*prop)->reservation.value_or(0), 2000000000u);
  // The metadata and the events are compared after background work has been drained; reading them
  // earlier could race with it.
  svc_->WaitBackground();
  auto meta = svc_->ConfigFS().GetLUNMetadata(pellix::Context::Background(), file);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(*meta, (LUNMetadata{tvorm::ToString(lun->id), "vol.a", row.drive_name, "p1", 2, "thick", "standard", "16K",
                                "default", "1", "1"}));
  // Take is compared with the complete list, so a surplus or repeated event fails as well as a
  // missing one.
  EXPECT_EQ(events_->Take(), (std::vector<std::string>{"lunCreated vol.a pool 3 groups 0"}));
  auto saves = Calls("targetcli");
  // The save has to come last: a change made after it would be in the running kernel but not in
  // the saved configuration.
  EXPECT_EQ(saves.back(), "saveconfig");
}

// Counterpart of the thick case: the same path must leave the reservation at 0 and mark the object
// as thin.
TEST_F(LUNTest, ThinLUNHasNoReservation) {
  auto lun = NewLUN("thin1", 1, "thin");
  ASSERT_TRUE(lun) << lun.error().message();
  EXPECT_EQ(ReadText(LunDir(lun->id) + "/attrib/provisioning_type"), "2");
  auto got = svc_->GetLUN(pellix::Context::Background(), lun->id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->reserved_bytes, 0u);
  EXPECT_EQ(got->status, "optimal");
  // Usage may not exceed the quota of 1 GB, which is 1000000000 bytes.
  EXPECT_LE(got->backstore_usage_bytes, 1000000000);
}

// Each row of the table spoils one input and names the error expected for it. The dataset count
// taken around the loop proves that no refusal left a dataset behind.
TEST_F(LUNTest, CreateRefusalsComeBeforeAnyDataset) {
  ASSERT_TRUE(NewLUN("taken"));
  pools_->Set("p2", "healthy");
  // p9 gets both a stored row and a state, so its case gets past the pool lookup and is refused
  // for being suspended. p2 gets a state alone and must count as not found.
  Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p9', 9, 'raid5')");
  pools_->Set("p9", "suspended");
  struct Case {
    std::string name, pool;
    std::vector<Uuid> hgs;
    const pellix::Sentinel* want;
  };
  // The last row uses the same pool, quota and type as the first, so its refusal comes from the
  // name "ab".
  const std::vector<Case> cases{
      {"taken", "p1", {}, &kErrNameAlreadyExists},
      {"fresh", "p1", {tvorm::NewUuid()}, &kErrHostGroupNotFound},
      {"fresh", "nosuch", {}, &kErrStoragePoolNotFound},
      {"fresh", "p2", {}, &kErrStoragePoolNotFound},  // known to the pool manager, not stored
      {"fresh", "p9", {}, &kErrLUNStatusConflict},
      {"ab", "p1", {}, &kErrInvalidOptions},
  };
  std::error_code ec;
  // The LUN "taken" already owns a dataset, so the directory is compared with this count and not
  // with zero.
  const auto before = std::distance(fs::directory_iterator(srv_ + "/.iSCSI/.lun"), fs::directory_iterator());
  for (const auto& c : cases) {
    CreateLunOptions o{.name = c.name, .storage_pool_id = c.pool, .quota_gb = 1, .provision_type = "thin",
                       .host_group_ids = c.hgs};
    EXPECT_THAT(svc_->CreateLUN(pellix::Context::Background(), o), ErrorIs(*c.want)) << c.name << " on " << c.pool;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(srv_ + "/.iSCSI/.lun"), fs::directory_iterator()), before);
  auto dup = NewLUN("taken");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "LUN name already exists: taken");
}

// Creation fails at the mapping step, and the undo must then take back the rows, the kernel
// objects and the dataset.
TEST_F(LUNTest, FailedMappingLeavesNothingBehind) {
  auto hg = NewHostGroup("hg1", "iqn.2024-01.com.example:t1", {{"iqn.2024-01.com.example:i1", "linux"}});
  ASSERT_TRUE(hg) << hg.error().message();
  // Emptying the call record first makes the later non-empty check speak of this creation and its
  // undo, not of the host group's setup.
  ASSERT_TRUE(Sim()->Ctl({{"cmd", "tools.calls.clear"}}));
  // Set after the host group exists and keyed on its initiator's ACL path, so the fault strikes
  // when the LUN is mapped to that group.
  Fault("targetcli", "/iscsi/iqn.2024-01.com.example:t1/tpg1/acls/iqn.2024-01.com.example:i1");
  auto lun = NewLUN("doomed", 1, "thick", {hg->id});
  ASSERT_FALSE(lun);
  EXPECT_NE(lun.error().message().find("failed to map LUN"), std::string::npos) << lun.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_luns"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_target_luns"), 0);
  EXPECT_TRUE(fs::is_empty(Target() + "/core") || std::distance(fs::recursive_directory_iterator(Target() + "/core"),
                                                                 fs::recursive_directory_iterator()) == 0);
  EXPECT_TRUE(fs::is_empty(Tpg("iqn.2024-01.com.example:t1") + "/lun"));
  EXPECT_TRUE(fs::is_empty(srv_ + "/.iSCSI/.lun"));
  auto calls = Calls("targetcli");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "saveconfig") << "the undo ends with a save of the kernel configuration";
}

// LUN a is deleted whole; b loses its kernel object and dataset beforehand. Deletion must treat
// parts that are already gone as done, or a half-removed LUN could not be cleaned up.
TEST_F(LUNTest, DeleteRemovesObjectDatasetAndRowAndSkipsMissingParts) {
  auto a = NewLUN("del.a");
  auto b = NewLUN("del.b");
  ASSERT_TRUE(a && b);
  // Read while the row exists, because the drive name needed to delete the dataset by hand is
  // taken from it.
  const ISCSILun rb = Row(b->id);
  ASSERT_THAT(svc_->DeleteLUN(pellix::Context::Background(), {.lun_id = a->id}), IsOk());
  EXPECT_EQ(LunDir(a->id), "");
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_luns WHERE name = 'del.a'"), 0);
  // b: its object and its dataset already gone.
  ASSERT_THAT(svc_->TargetCLI().DeleteLUN(pellix::Context::Background(), tvorm::ToString(b->id)), IsOk());
  ASSERT_TRUE(client_->DriveDelete(pellix::Context::Background(), srv_ + "/.iSCSI/.lun/" + rb.drive_name));
  EXPECT_THAT(svc_->DeleteLUN(pellix::Context::Background(), {.lun_id = b->id}), IsOk());
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_luns"), 0);
  EXPECT_TRUE(fs::is_empty(srv_ + "/.iSCSI/.lun"));
  // A missing row is the one absence that is an error: the id no longer names a LUN.
  EXPECT_THAT(svc_->DeleteLUN(pellix::Context::Background(), {.lun_id = b->id}), ErrorIs(kErrLUNNotFound));
  svc_->WaitBackground();
  // Two creations and two removals: the last, refused deletion of b adds no event.
  EXPECT_EQ(events_->Take(), (std::vector<std::string>{"lunCreated del.a pool 3 groups 0", "lunCreated del.b pool 3 groups 0",
                                                       "lunRemoved del.a", "lunRemoved del.b"}));
}

// The refusal must come before the kernel object is touched, so the LUN directory is still there
// afterwards.
TEST_F(LUNTest, DeleteOnFailedPoolIsRefused) {
  auto a = NewLUN("onfailed");
  ASSERT_TRUE(a);
  pools_->Set("p1", "failed");
  EXPECT_THAT(svc_->DeleteLUN(pellix::Context::Background(), {.lun_id = a->id}), ErrorIs(kErrLUNStatusConflict));
  EXPECT_NE(LunDir(a->id), "");
  pools_->Set("p1", "healthy");
}

// Growth from 1 to 2 has to reach the file, the kernel object, the row and the metadata alike; the
// checks below take them one by one.
TEST_F(LUNTest, GrowThinLUN) {
  auto a = NewLUN("grow", 1, "thin");
  ASSERT_TRUE(a);
  // Drains the creation's background work and drops its event, so the last comparison sees the
  // update alone.
  svc_->WaitBackground();
  (void)events_->Take();
  auto up = svc_->UpdateLUN(pellix::Context::Background(), a->id, {.quota_gb = 2});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->quota_gb, 2);
  EXPECT_EQ(up->status, "optimal");
  const ISCSILun row = Row(a->id);
  EXPECT_EQ(row.quota_gb, 2);
  EXPECT_EQ(fs::file_size(BackingFile(row.drive_name)), 2000000000u);
  // The kernel object reports a size of its own, and growing the file without the object would
  // leave this at 1000000000.
  EXPECT_EQ(ParseInfoSize(ReadText(LunDir(a->id) + "/info")), 2000000000);
  svc_->WaitBackground();
  auto meta = svc_->ConfigFS().GetLUNMetadata(pellix::Context::Background(), BackingFile(row.drive_name));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->quota_gb, 2);
  EXPECT_EQ(events_->Take(), (std::vector<std::string>{"lunUpdated grow 1->2"}));
}

// Asking for 1 on a LUN of 2 is refused with both numbers in the message, and the stored quota
// stays 2.
TEST_F(LUNTest, ShrinkIsRefusedBeforeAnyChange) {
  auto a = NewLUN("shrink", 2);
  ASSERT_TRUE(a);
  auto up = svc_->UpdateLUN(pellix::Context::Background(), a->id, {.quota_gb = 1});
  ASSERT_THAT(up, ErrorIs(kErrShrinkLUNQuota));
  EXPECT_EQ(up.error().message(), "shrink LUN quota is disallowed: 1 < 2");
  EXPECT_EQ(Row(a->id).quota_gb, 2);
}

TEST_F(LUNTest, FailedRenameUndoesTheGrowth) {
  auto a = NewLUN("first", 1, "thick");
  auto b = NewLUN("second", 1, "thick");
  ASSERT_TRUE(a && b);
  // One update carries a valid growth from 1 to 3 and a name already held by b. The name error
  // must be the one returned, and file, kernel object, reservation and row must all stand at 1 GB
  // afterwards; a partial undo would leave one of them at 3.
  auto up = svc_->UpdateLUN(pellix::Context::Background(), a->id, {.name = "second", .quota_gb = 3});
  ASSERT_THAT(up, ErrorIs(kErrNameAlreadyExists));
  const ISCSILun row = Row(a->id);
  EXPECT_EQ(row.name, "first");
  EXPECT_EQ(row.quota_gb, 1);
  EXPECT_EQ(fs::file_size(BackingFile(row.drive_name)), 1000000000u);
  EXPECT_EQ(ParseInfoSize(ReadText(LunDir(a->id) + "/info")), 1000000000);
  auto prop = client_->DrivePropGet(pellix::Context::Background(), srv_ + "/.iSCSI/.lun/" + row.drive_name);
  ASSERT_TRUE(prop && *prop);
  EXPECT_EQ((*prop)->reservation.value_or(0), 1000000000u);
}

// The object is removed directly through targetcli, so the row remains while the kernel part is
// gone. A change is refused in that state, but reading still works and reports it.
TEST_F(LUNTest, UpdateRefusesLUNMissingFromKernel) {
  auto a = NewLUN("gone");
  ASSERT_TRUE(a);
  ASSERT_THAT(svc_->TargetCLI().DeleteLUN(pellix::Context::Background(), tvorm::ToString(a->id)), IsOk());
  EXPECT_THAT(svc_->UpdateLUN(pellix::Context::Background(), a->id, {.name = "gone2"}), ErrorIs(kErrLUNStatusConflict));
  auto got = svc_->GetLUN(pellix::Context::Background(), a->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "configFSLUNMissing");
  // Both conditions now hold at once, a failed pool and a missing object, which settles the order
  // in which the status is chosen.
  pools_->Set("p1", "failed");
  got = svc_->GetLUN(pellix::Context::Background(), a->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "poolFailed") << "the pool's state wins over the missing object";
  pools_->Set("p1", "healthy");
}

// The list given to an update replaces the old mappings and is not added to them: h1 must lose the
// LUN when h2 gains it.
TEST_F(LUNTest, HostGroupsOfALUNAreReplaced) {
  auto h1 = NewHostGroup("h1", "iqn.2024-01.com.example:h1");
  auto h2 = NewHostGroup("h2", "iqn.2024-01.com.example:h2");
  ASSERT_TRUE(h1 && h2);
  auto a = NewLUN("mapped", 1, "thin", {h1->id});
  ASSERT_TRUE(a) << a.error().message();
  svc_->WaitBackground();
  (void)events_->Take();
  // The random second id matches no group and is dropped without an error. Creation differs: there
  // an unknown group fails with kErrHostGroupNotFound.
  auto up = svc_->UpdateLUN(pellix::Context::Background(), a->id,
                            {.host_group_ids = std::vector<Uuid>{h2->id, tvorm::NewUuid()}});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->host_group_ids, std::vector<Uuid>{h2->id});
  EXPECT_TRUE(fs::is_empty(Tpg("iqn.2024-01.com.example:h1") + "/lun"));
  EXPECT_TRUE(fs::exists(Tpg("iqn.2024-01.com.example:h2") + "/lun/lun_1"));
  // An empty list is a real value that removes the mappings, so the link table ends with no rows.
  up = svc_->UpdateLUN(pellix::Context::Background(), a->id, {.host_group_ids = std::vector<Uuid>{}});
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->host_group_ids.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_target_luns"), 0);
}

TEST_F(LUNTest, ListsAndUnmountByPool) {
  // The result has three layers: an error, an absent list and the list itself. With no LUNs the
  // list must be present and empty, which is why both outer layers are asserted first.
  auto none = svc_->ListLUNs(pellix::Context::Background(), std::nullopt);
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());
  auto a = NewLUN("un1");
  ASSERT_TRUE(a) << a.error().message();
  auto b = NewLUN("un2");
  ASSERT_TRUE(b) << b.error().message();
  // The status is requested explicitly through expand_status before it is compared.
  auto list = svc_->ListLUNs(pellix::Context::Background(),
                             ListLunsOptions{.pool_id = "p1", .expand_host_group_ids = true, .expand_status = true});
  ASSERT_TRUE(list && *list);
  ASSERT_EQ((*list)->size(), 2u);
  for (const auto& l : **list) EXPECT_EQ(l.status, "optimal") << l.name;
  // Filtering by a pool without LUNs gives an empty list, not an error.
  auto other = svc_->ListLUNs(pellix::Context::Background(), ListLunsOptions{.pool_id = "p2"});
  ASSERT_TRUE(other && *other);
  EXPECT_TRUE((*other)->empty());
  // Taken before the unmount, which deletes the row that holds the drive name.
  const ISCSILun ra = Row(a->id);
  // Unmounting removes rows and kernel objects as deletion does, but keeps the backing files.
  ASSERT_THAT(svc_->UnmountLUNsByPoolID(pellix::Context::Background(), "p1"), IsOk());
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_luns"), 0);
  EXPECT_EQ(LunDir(a->id), "");
  EXPECT_EQ(LunDir(b->id), "");
  EXPECT_TRUE(fs::exists(BackingFile(ra.drive_name))) << "the data stays on the pool";
}

// Holds the operation lock the way background work would, so a user's creation must give up with
// kErrISCSIBusy.
TEST_F(LUNTest, BusyLockRefusesAUserChange) {
  Build(std::chrono::milliseconds(50));
  auto held = svc_->AcquireOpLockBlocking(pellix::Context::Background());
  ASSERT_TRUE(held);
  EXPECT_THAT(NewLUN("busy"), ErrorIs(kErrISCSIBusy));
  (*held)();
  // The same name succeeds after the release, so the refused attempt left no row that would cause
  // a name conflict.
  EXPECT_TRUE(NewLUN("busy"));
}

}  // namespace
}  // namespace tavix::iscsi::testing
