// Orphan LUN recovery: the rules that turn a metadata record into a row, the name
// conflicts, and a recovery run over LUN folders on the simulator's pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/iscsi/simtest_test.h"
#include "pellix/testing/matchers.h"

namespace tavix::iscsi {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// drive_name and storage_pool_id hold values that no test here passes as folder or pool, so a row
// that copied them from the record instead of the arguments would fail the comparisons below.
LUNMetadata Meta(std::string id = "5a000000-0000-4000-8000-000000000001") {
  return {.id = std::move(id), .name = "vol", .drive_name = "ignored", .storage_pool_id = "other",
          .quota_gb = 100, .provision_type = "thin", .data_sync = "standard", .record_size = "16K",
          .compression_level = "disabled"};
}

TEST(ValidateAndBuildLUN, QuotaIsTheSmallerOfRecordAndFileAndAtLeastOne) {
  struct Case {
    // quota and want are in gigabytes, size is in bytes.
    std::int64_t quota, size, want;
  };
  // Bytes count as whole decimal gigabytes, rounded down: 50000000000 gives 50, below the quota of
  // 100. 500000000 gives 0 and is lifted to 1, as is an empty file. 100999999999 gives 100, so the
  // started gigabyte is not counted.
  for (const auto& c : std::vector<Case>{{100, 50000000000, 50}, {100, 500000000, 1}, {100, 0, 1},
                                         {10, 50000000000, 10}, {100, 100999999999, 100}}) {
    auto md = Meta();
    md.quota_gb = c.quota;
    auto row = ValidateAndBuildLUN(md, "d1", "p1", c.size);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->quota_gb, c.want) << c.quota << " " << c.size;
  }
}

TEST(ValidateAndBuildLUN, RowTakesFolderAndPoolAndKeepsOnlyKnownProperties) {
  auto md = Meta();
  // None of these three values is accepted for a LUN, yet the record is not refused: each property
  // falls back on its own to 64K, default and disabled.
  md.record_size = "128K";
  md.compression_level = "high";
  md.data_sync = "always";
  auto row = ValidateAndBuildLUN(md, "folder", "p1", 200000000000);
  ASSERT_TRUE(row);
  EXPECT_EQ(tvorm::ToString(row->id), "5a000000-0000-4000-8000-000000000001");
  EXPECT_EQ(row->name, "vol");
  EXPECT_EQ(row->drive_name, "folder");
  EXPECT_EQ(row->storage_pool_id, "p1");
  EXPECT_EQ(row->provision_type, "thin");
  EXPECT_EQ(row->record_size, "64K");
  EXPECT_EQ(row->compression_level, "default");
  EXPECT_EQ(row->data_sync, "disabled");

  // The values of Meta() are accepted ones and differ from the fallbacks above, so a builder that
  // wrote the fallbacks every time would fail here.
  auto kept = ValidateAndBuildLUN(Meta(), "folder", "p1", 200000000000);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->record_size, "16K");
  EXPECT_EQ(kept->compression_level, "disabled");
  EXPECT_EQ(kept->data_sync, "standard");
}

TEST(ValidateAndBuildLUN, RefusedRecords) {
  struct Case {
    std::string what;
    LUNMetadata md;
    std::string drive;
    std::string want;
  };
  // Each record below breaks one thing only, so the message expected can come from no other check.
  // "Thin" shows that the provision type is compared with its case.
  auto no_quota = Meta();
  no_quota.quota_gb = 0;
  auto capital = Meta();
  capital.provision_type = "Thin";
  auto bad_id = Meta("not-a-uuid");
  for (const auto& c : std::vector<Case>{{"quota", no_quota, "d", "QuotaGB is empty"},
                                         {"type", capital, "d", "invalid ProvisionType: \"Thin\""},
                                         {"id", bad_id, "d", "invalid ID: \"not-a-uuid\""},
                                         {"folder", Meta(), "", "directory name is empty"}}) {
    auto row = ValidateAndBuildLUN(c.md, c.drive, "p1", 100000000000);
    ASSERT_FALSE(row) << c.what;
    EXPECT_EQ(row.error().message(), c.want) << c.what;
  }
}

TEST(ValidateAndBuildLUN, ZeroIdGetsAFreshOne) {
  // The all-zero id and the empty text both count as "no id" and are replaced, while other text
  // that is no UUID is refused, as in RefusedRecords. The two results must also differ, since a
  // fixed replacement would make the second such LUN a duplicate.
  auto a = ValidateAndBuildLUN(Meta("00000000-0000-0000-0000-000000000000"), "d", "p1", 100000000000);
  auto b = ValidateAndBuildLUN(Meta(""), "d", "p1", 100000000000);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, Uuid{});
  EXPECT_NE(b->id, Uuid{});
  EXPECT_NE(a->id, b->id);
}

TEST(ResolveNameConflict, Table) {
  // "vol" and its first suffix are both taken, so the search has to go on to 2, while "other" gets
  // 1. An empty name is not looked up at all but replaced by a random one.
  std::set<std::string> taken{"vol", "vol-recovered-1", "other"};
  EXPECT_EQ(ResolveNameConflict("free", taken), "free");
  EXPECT_EQ(ResolveNameConflict("other", taken), "other-recovered-1");
  EXPECT_EQ(ResolveNameConflict("vol", taken), "vol-recovered-2");
  EXPECT_THAT(ResolveNameConflict("", taken), MatchesRegex("restore-[0-9a-f]{8}"));
  std::set<std::string> full{"x"};
  // With "x" and every suffix from 1 to 1024 taken, the numbered names are used up and eight
  // random hex digits are expected. The numbers have at most four digits, so the pattern cannot
  // match a taken name.
  for (int n = 1; n <= 1024; ++n) full.insert("x-recovered-" + std::to_string(n));
  auto got = ResolveNameConflict("x", full);
  EXPECT_THAT(got, MatchesRegex("x-recovered-[0-9a-f]{8}"));
  EXPECT_FALSE(full.contains(got));
}

class OrphanRecoveryTest : public testing::SimServiceTest {
 protected:
  // Logged() searches what writer_ has collected, so log_ is pointed at it before Build() is
  // called.
  void SetUp() override {
    SimServiceTest::SetUp();
    writer_ = std::make_shared<pellix::logger::MemoryWriter>();
    log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer_);
    Build();
  }
  // A LUN folder with a backing file of `size` bytes and, unless null, its metadata.
  void Folder(const std::string& drive, std::int64_t size, const std::optional<LUNMetadata>& md) {
    const auto dir = srv_ + "/.iSCSI/.lun/" + drive;
    testing::fs::create_directories(dir);
    // A negative size leaves the folder without a backing file, and `md` is then ignored.
    if (size < 0) return;
    { std::ofstream(dir + "/lun"); }
    // Growing the file by a resize writes no data, which keeps the 50 GB cases cheap.
    testing::fs::resize_file(dir + "/lun", static_cast<std::uintmax_t>(size));
    if (md) {
      // A failed ASSERT leaves only Folder(), and the test that called it runs on.
      ASSERT_TRUE(svc_->ConfigFS().SetLUNMetadata(pellix::Context::Background(), dir + "/lun", *md));
      svc_->ConfigFS().WaitWrites();  // the record is written in the background
    }
  }
  std::vector<ISCSILun> Rows() {
    auto conn = Db()->Acquire(pellix::Context::Background());
    auto rows = tvorm::Find(*conn, ISCSILunTable(), "ORDER BY drive_name");
    // This has to be an EXPECT: an ASSERT returns without a value, which a function with a result
    // does not allow.
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<ISCSILun>{};
  }
  // Runs the recovery; Logged then looks only at the recovery's own lines since.
  void Recover() {
    from_ = writer_->Lines().size();
    svc_->RecoverOrphanLUNs(pellix::Context::Background(), "p1");
  }
  bool Logged(const std::string& part) {
    const auto lines = writer_->Lines();
    for (std::size_t i = from_; i < lines.size(); ++i) {
      // Both texts must be in the same line, so a match in another message of the service does not
      // count.
      if (lines[i].find("recover orphan LUNs") != std::string::npos && lines[i].find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::size_t from_ = 0;
  std::shared_ptr<pellix::logger::MemoryWriter> writer_;
};

TEST_F(OrphanRecoveryTest, PoolWithoutLunFolderOnlyLogs) {
  testing::fs::remove_all(srv_ + "/.iSCSI/.lun");
  Recover();
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Logged("recover orphan LUNs: read dir " + srv_ + "/.iSCSI/.lun"));
}

TEST_F(OrphanRecoveryTest, RecoversFoldersWithRecordsAndSkipsTheRest) {
  // This row holds the name that folder a's record asks for below, which forces the rename to
  // "taken-recovered-1".
  auto existing = NewLUN("taken");
  ASSERT_TRUE(existing) << existing.error().message();
  const auto existing_row = Row(existing->id);

  const std::string a = "a0000000-0000-4000-8000-000000000001";
  const std::string b = "b0000000-0000-4000-8000-000000000002";
  const std::string c = "c0000000-0000-4000-8000-000000000003";
  const std::string d = "d0000000-0000-4000-8000-000000000004";
  const std::string e = "e0000000-0000-4000-8000-000000000005";
  auto md_a = Meta("1a000000-0000-4000-8000-000000000001");
  md_a.name = "taken";
  Folder(a, 50000000000, md_a);
  auto md_b = md_a;  // the same id again: a duplicate
  // The name differs from folder a's, so the id is the only clash. The checks below expect a to
  // win and b to be skipped, which relies on the folders being handled in name order.
  md_b.name = "second";
  Folder(b, 50000000000, md_b);
  Folder(c, -1, std::nullopt);  // no backing file
  auto md_d = Meta("1d000000-0000-4000-8000-000000000004");
  md_d.provision_type = "Thin";
  Folder(d, 50000000000, md_d);
  // Everything about e has to be made up: a new id for the zero one, a "restore-" name for the
  // empty one, and 1 GB for a file of half a gigabyte.
  auto md_e = Meta("00000000-0000-0000-0000-000000000000");
  md_e.name = "";
  Folder(e, 500000000, md_e);
  // This record and the next are valid, so only the folder name can rule them out: one is no UUID,
  // the other has a leading dot. The last entry has a proper UUID name but is a plain file.
  Folder("not-a-uuid", 1000, Meta("1f000000-0000-4000-8000-000000000009"));
  Folder(".f0000000-0000-4000-8000-000000000006", 1000, Meta("1f000000-0000-4000-8000-00000000000a"));
  { std::ofstream(srv_ + "/.iSCSI/.lun/f0000000-0000-4000-8000-000000000007"); }
  // The folder of the row itself, with a record that says otherwise: left alone.
  auto md_own = Meta(tvorm::ToString(existing->id));
  md_own.name = "changed";
  md_own.quota_gb = 9;
  ASSERT_TRUE(svc_->ConfigFS().SetLUNMetadata(pellix::Context::Background(), BackingFile(existing_row.drive_name), md_own));
  svc_->ConfigFS().WaitWrites();

  Recover();

  std::map<std::string, ISCSILun> by_drive;
  for (const auto& r : Rows()) by_drive[r.drive_name] = r;
  // The three are the existing row and the folders a and e; b, c and d are refused.
  ASSERT_EQ(by_drive.size(), 3u);
  // The whole row is compared, so neither the changed name nor the quota of 9 from the record may
  // have reached it.
  EXPECT_EQ(by_drive.at(existing_row.drive_name), existing_row);
  const auto& ra = by_drive.at(a);
  EXPECT_EQ(tvorm::ToString(ra.id), "1a000000-0000-4000-8000-000000000001");
  EXPECT_EQ(ra.name, "taken-recovered-1");
  EXPECT_EQ(ra.quota_gb, 50);
  EXPECT_EQ(ra.storage_pool_id, "p1");
  const auto& re = by_drive.at(e);
  EXPECT_NE(re.id, Uuid{});
  EXPECT_THAT(re.name, MatchesRegex("restore-[0-9a-f]{8}"));
  EXPECT_EQ(re.quota_gb, 1);

  EXPECT_TRUE(Logged("recover orphan LUNs: duplicate ID 1a000000-0000-4000-8000-000000000001 from " + b + ", skipping"));
  EXPECT_TRUE(Logged("recover orphan LUNs: stat backstore " + srv_ + "/.iSCSI/.lun/" + c + "/lun: "));
  EXPECT_TRUE(Logged("recover orphan LUNs: skipped " + d + ": invalid ProvisionType: \"Thin\""));
  EXPECT_TRUE(Logged("recover orphan LUNs: recovered LUN " + a + " (name: taken-recovered-1) successfully"));
  // Entries that are no LUN folder by name or type are passed over without a line, unlike b, c and
  // d, which each log their reason.
  EXPECT_FALSE(Logged("not-a-uuid"));
  EXPECT_FALSE(Logged("f0000000-0000-4000-8000-000000000006"));
  EXPECT_FALSE(Logged("f0000000-0000-4000-8000-000000000007"));

  // A second run finds nothing new.
  Recover();
  // The count stays at 3, so a and e are recognised as having rows and are not recovered again
  // under new names.
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(OrphanRecoveryTest, NameTakenOnAnotherPoolFailsTheInsertAndLeavesTheFolder) {
  // The name "vol" is held by a row of pool p2 while the recovery runs for p1. A failed insert is
  // expected and not a renamed LUN, so the rename does not cover names held on other pools.
  ExecScript("INSERT INTO iscsi_luns (id, name, drive_name, storage_pool_id, quota_gb, provision_type, data_sync, "
             "record_size, compression_level, created_at, updated_at) VALUES ('2a000000-0000-4000-8000-000000000001', "
             "'vol', 'x', 'p2', 1, 'thin', 'standard', '16K', 'default', now(), now())");
  const std::string a = "a0000000-0000-4000-8000-000000000001";
  Folder(a, 50000000000, Meta());
  Recover();
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(Logged("recover orphan LUNs: failed to create LUN " + a + ": "));
}

}  // namespace
}  // namespace tavix::iscsi
