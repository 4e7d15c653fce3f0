/*
 * Runs a web client against real files in the fixture's drives and compares the stored rows, the
 * events and the log with what each report should have left. A test first brings the disk into the
 * state after the operation, then reports it, because the client looks items up on disk at report
 * time. Written() then stops the service and returns the rows, so it comes after the reports whose
 * rows are to be checked. Row indexes follow the order of the report calls, and a dropped report
 * leaves no gap.
 */
#include "internal/fileactivity/client.h"

#include <gtest/gtest.h>

#include "internal/fileactivity/fixture_test.h"

namespace tavix::fileactivity {
namespace {

using testing::Fixture;
namespace fs = std::filesystem;

class ClientTest : public Fixture {
 protected:
  // NewClient is called through svc_, so the fixture's own setup and the service start have to
  // come first.
  void SetUp() override {
    Fixture::SetUp();
    StartService();
    web_ = svc_->NewClient(SOURCE_WEB);
  }
  // Everything reported so far, as stored.
  std::vector<FileActivity> Written() {
    // Reports only queue their records, so the service is stopped before the rows are read;
    // reading first could miss records still in the queue.
    svc_->Stop();
    return Stored();
  }
  std::shared_ptr<Client> web_;
};

using testing::Entry;

// Each simple report queues one record of its action and sub-action, with the item's
// location and facts and the client's source; details where the operation has them.
TEST_F(ClientTest, SimpleReportsRecordTheirActionAndItem) {
  // Touch must also leave the docs folder behind, because several cases report on the folder
  // itself and a missing item would be dropped.
  const std::string file = Touch(team_data_ + "/docs/report.pdf");
  const std::string dir = team_data_ + "/docs";
  // The report is held as a function so that all cases can run in one pass before the service
  // stops. A null details function means the case has nothing to check beyond the common columns.
  struct Case {
    std::string name;
    std::function<void()> report;
    Action action;
    std::int32_t sub;
    std::function<void(const FileActivity&)> details;
  };
  // The order matters: row i is compared with case i. The lambdas capture file and dir by
  // reference, which holds because they run inside this test body.
  const std::vector<Case> cases = {
      {"create", [&] { web_->ReportCreate(alice_, dir); }, ACTION_CREATE, Create_Action_UNSPECIFIED, nullptr},
      {"upload", [&] { web_->ReportUpload(alice_, file); }, ACTION_CREATE, Create_Action_UPLOAD, nullptr},
      {"guest upload", [&] { web_->ReportGuestUpload(alice_, "Gina", file); }, ACTION_CREATE, Create_Action_UPLOAD,
       [](const FileActivity& a) {
         // The guest's name travels in the details while the report still takes a user id. The
         // guest folder case has the same action and sub-action as a plain create, so only this
         // name tells the two apart.
         EXPECT_EQ(a.GetCreateUpload().guest_name(), "Gina");
         EXPECT_TRUE(a.isGuestAttributed());
       }},
      {"guest folder", [&] { web_->ReportGuestFolderCreate(alice_, "Gina", dir); }, ACTION_CREATE,
       Create_Action_UNSPECIFIED, [](const FileActivity& a) { EXPECT_EQ(a.GetCreateCreate().guest_name(), "Gina"); }},
      {"edit", [&] { web_->ReportEdit(alice_, file); }, ACTION_EDIT, 0, nullptr},
      {"permission updated", [&] { web_->ReportPermissionUpdated(alice_, file); }, ACTION_PERMISSION_UPDATE, 0,
       [](const FileActivity& a) { EXPECT_TRUE(a.Data.empty()); }},
      {"permission refused", [&] { web_->ReportPermissionUpdateFailed(alice_, file); }, ACTION_PERMISSION_UPDATE, 0,
       [](const FileActivity& a) { EXPECT_EQ(a.GetPermissionUpdate().error(), ERROR_ACCESS_DENIED); }},
      {"inheritance off", [&] { web_->ReportInheritanceSet(alice_, dir, false); }, ACTION_PERMISSION_UPDATE, 0,
       [](const FileActivity& a) {
         EXPECT_EQ(a.GetPermissionUpdate().inheritance(), PermissionUpdate_Inheritance_INHERITANCE_DISABLED);
       }},
      {"replaced below", [&] { web_->ReportPermissionsReplaced(alice_, dir); }, ACTION_PERMISSION_UPDATE, 0,
       [](const FileActivity& a) { EXPECT_TRUE(a.GetPermissionUpdate().replaced_children()); }},
      {"owner", [&] { web_->ReportOwnershipChanged(alice_, file, "new-owner"); }, ACTION_OWNERSHIP_CHANGE, 0,
       [](const FileActivity& a) { EXPECT_EQ(a.GetOwnershipChange().new_owner_id(), "new-owner"); }},
      {"link made", [&] { web_->ReportCreateShareLink(alice_, file); }, ACTION_INFO, Info_Action_CREATE_SHARE_LINK,
       nullptr},
      {"link changed", [&] { web_->ReportUpdateShareLink(alice_, file); }, ACTION_INFO, Info_Action_UPDATE_SHARE_LINK,
       nullptr},
      {"link removed", [&] { web_->ReportRemoveShareLink(alice_, file); }, ACTION_INFO, Info_Action_REMOVE_SHARE_LINK,
       nullptr},
      {"expired", [&] { web_->ReportItemExpired(file); }, ACTION_ITEM_EXPIRED, 0,
       [](const FileActivity& a) { EXPECT_EQ(a.UserID, kSystemUserID); }},
      {"locked for ever", [&] {
         // No end time means locked for ever. This call takes uuids and the drive id from the
         // caller, unlike the text-id reports above.
         web_->ReportItemLocked(*tvorm::ParseUuid(alice_), *tvorm::ParseUuid(team_), file, "locked", std::nullopt);
       },
       ACTION_ITEM_LOCKED, 0,
       [](const FileActivity& a) {
         // A failed ASSERT inside a lambda leaves only that lambda. It protects the dereferences
         // below it, and the loop still goes on to the next case.
         auto m = a.GetItemLocked();
         ASSERT_TRUE(m);
         EXPECT_EQ(m->lock_status(), "locked");
         EXPECT_TRUE(m->forever());
       }},
      {"auto-locked", [&] {
         // An end time is stored as Unix seconds and clears the for-ever flag. The rule leaves
         // on_close at false, so the idle period of 3 and "day" is what the record must carry.
         web_->ReportItemLocked(*tvorm::ParseUuid(alice_), *tvorm::ParseUuid(team_), file, "auto",
                                std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)),
                                AutoLockRule{.idle_value = 3, .idle_unit = "day"});
       },
       ACTION_ITEM_LOCKED, 0,
       [](const FileActivity& a) {
         auto m = a.GetItemLocked();
         ASSERT_TRUE(m);
         EXPECT_EQ(m->expired_at(), 1800000000);
         EXPECT_FALSE(m->forever());
         EXPECT_EQ(m->idle_value(), 3);
         EXPECT_EQ(m->idle_unit(), "day");
       }},
      {"retention extended", [&] {
         // The new end comes first and the previous one second. Here the new end is absent, giving
         // forever, while the previous one is 1700000000 and so must not be marked as for ever.
         web_->ReportItemRetentionExtended(*tvorm::ParseUuid(alice_), *tvorm::ParseUuid(team_), file, std::nullopt,
                                           std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
       },
       ACTION_ITEM_RETENTION_EXTENDED, 0,
       [](const FileActivity& a) {
         auto m = a.GetItemRetentionExtended();
         ASSERT_TRUE(m);
         EXPECT_TRUE(m->forever());
         EXPECT_EQ(m->previous_expired_at(), 1700000000);
         EXPECT_FALSE(m->previous_forever());
       }},
  };
  for (const auto& c : cases) c.report();
  auto rows = Written();
  // Each case must give exactly one row; stopping here on a mismatch also keeps rows[i] below
  // within range.
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& a = rows[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.action, c.action);
    EXPECT_EQ(a.SubAction, c.sub);
    EXPECT_EQ(a.source, SOURCE_WEB);
    EXPECT_TRUE(a.IsSharedDrive);
    EXPECT_EQ(a.DriveID, team_);
    EXPECT_EQ(a.root_type, ROOT_TYPE_DATA);
    // Stored paths are relative to the drive's root, and the path selects the expected facts. For
    // "/docs" the inode is the folder's and the parent is the data root; for "/docs/report.pdf"
    // the parent is docs.
    const bool on_dir = a.Path == "/docs";
    EXPECT_TRUE(on_dir || a.Path == "/docs/report.pdf") << a.Path;
    EXPECT_EQ(a.IsDir, on_dir);
    EXPECT_EQ(a.Ino, Ino(on_dir ? dir : file));
    EXPECT_EQ(a.DirIno, Ino(on_dir ? team_data_ : dir));
    EXPECT_FALSE(a.PreviousPath || a.PreviousRootType || a.PreviousDirIno);
    if (c.details) c.details(a);
  }
}

// A move inside one drive is one record with the old place; across drives it is a
// create at the new place and a delete at the old one, with one time, and only the
// first of the two gives an event when both drives are shared.
TEST_F(ClientTest, MovesInsideAndAcrossDrives) {
  const std::string src = Touch(team_data_ + "/a/x.txt");
  fs::create_directories(team_data_ + "/b");
  const std::string renamed = team_data_ + "/b/y.txt";
  // The rename comes before the report, since the new place is looked up on disk. The old folder
  // stays in place, so its inode can still be recorded as the previous parent.
  fs::rename(src, renamed);
  web_->ReportMove(alice_, src, renamed);
  const std::string across = other_data_ + "/y.txt";
  // A rename works only within one filesystem, so the fixture's drive roots must share one for
  // this test to run.
  fs::rename(renamed, across);
  web_->ReportMove(alice_, renamed, across);
  const std::string personal = personal_data_ + "/y.txt";
  fs::rename(across, personal);
  web_->ReportMove(alice_, across, personal);
  auto rows = Written();
  // One row for the move inside the drive, then two for each of the two moves across drives.
  ASSERT_EQ(rows.size(), 5u);

  EXPECT_EQ(rows[0].action, ACTION_MOVE);
  EXPECT_EQ(rows[0].Path, "/b/y.txt");
  // The file has been renamed twice more since this row was reported, so its inode is read at its
  // last place.
  EXPECT_EQ(rows[0].Ino, Ino(personal)) << "a rename keeps the inode";
  EXPECT_EQ(rows[0].DirIno, Ino(team_data_ + "/b"));
  EXPECT_EQ(rows[0].GetPreviousPath(), "/a/x.txt");
  EXPECT_EQ(rows[0].GetPreviousRootType(), ROOT_TYPE_DATA);
  EXPECT_EQ(rows[0].PreviousDirIno, Ino(team_data_ + "/a"));

  // The create half is queued before the delete half.
  const auto& created = rows[1];
  const auto& deleted = rows[2];
  EXPECT_EQ(created.action, ACTION_CREATE);
  EXPECT_EQ(created.SubAction, Create_Action_MOVE_FROM_OTHER_DRIVE);
  EXPECT_EQ(created.DriveID, other_);
  EXPECT_EQ(created.GetCreateMoveFromOtherDrive().src_drive_id(), team_);
  EXPECT_EQ(created.GetCreateMoveFromOtherDrive().src_path(), "/b/y.txt");
  EXPECT_EQ(deleted.action, ACTION_DELETE);
  EXPECT_EQ(deleted.SubAction, Delete_Action_MOVE_TO_OTHER_DRIVE);
  EXPECT_EQ(deleted.DriveID, team_);
  EXPECT_EQ(deleted.Path, "/b/y.txt");
  EXPECT_EQ(deleted.Ino, 0u);
  EXPECT_EQ(deleted.GetDeleteMoveToOtherDrive().dst_drive_id(), other_);
  EXPECT_EQ(deleted.GetDeleteMoveToOtherDrive().dst_path(), "/y.txt");
  EXPECT_EQ(created.CreatedAt, deleted.CreatedAt);
  EXPECT_FALSE(created.PreviousPath) << "previous-location columns are only for moves inside one drive";

  EXPECT_EQ(rows[3].DriveID, personal_);
  EXPECT_FALSE(rows[3].IsSharedDrive);
  // The events add up as 1 for the move inside the drive, 1 for the pair between shared drives and
  // 2 for the pair ending in the personal drive.
  EXPECT_EQ(rows[4].DriveID, other_);
  // Shared to shared: the delete half gave no event; shared to personal: both did.
  EXPECT_EQ(Events().size(), 4u);
}

// A copy records the source and the copy; between shared drives (one drive included)
// only the source's record gives an event.
TEST_F(ClientTest, CopiesRecordBothSides) {
  const std::string src = Touch(team_data_ + "/a.txt");
  // The report copies nothing itself; it only looks at two items that already exist, so two
  // touched files stand for a finished copy.
  const std::string dst = Touch(team_data_ + "/a (1).txt");
  web_->ReportCopy(alice_, src, dst);
  auto rows = Written();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, ACTION_INFO);
  EXPECT_EQ(rows[0].SubAction, Info_Action_COPIED);
  EXPECT_EQ(rows[0].Path, "/a.txt");
  EXPECT_EQ(rows[0].GetInfoCopied().dst_path(), "/a (1).txt");
  EXPECT_EQ(rows[1].action, ACTION_CREATE);
  EXPECT_EQ(rows[1].SubAction, Create_Action_COPY);
  EXPECT_EQ(rows[1].GetCreateCopy().src_drive_id(), team_);
  EXPECT_EQ(rows[1].GetCreateCopy().src_path(), "/a.txt");
  // Unlike a move, the copy has an inode of its own.
  EXPECT_EQ(rows[1].Ino, Ino(dst));
  EXPECT_EQ(Events().size(), 1u);
}

// Only the first principal of a web ACL change is recorded, ten of its distinct
// entries at most, counted before the cut.
TEST_F(ClientTest, PermissionSetRecordsTheFirstPrincipal) {
  const std::string file = Touch(team_data_ + "/p.txt");
  web_->ReportPermissionSet(alice_, file, {});
  // Bob's two entries are not adjacent, yet both belong to the first principal and are kept in
  // list order: the allow entry, then the deny entry. Carl and Dora are left out, and the log
  // counts 3 principals for the 4 entries.
  std::vector<PermissionEntry> three = {Entry("Bob", "u-bob", 0x1F01FF), Entry("Carl", "", 0x120089),
                                        Entry("Bob", "u-bob", 0x120089, true), Entry("Dora", "u-dora", 1)};
  web_->ReportPermissionSet(alice_, file, three);
  std::vector<PermissionEntry> twelve;
  // The access value differs from 1 to 12, which makes twelve distinct entries for one principal.
  for (std::uint32_t i = 1; i <= 12; ++i) twelve.push_back(Entry("Eve", "", i));
  twelve.push_back(Entry("Eve", "", 1));            // the same entry again counts once
  twelve.push_back(Entry("Eve", "", 1, false, 0));  // an absent scope counts as 0
  web_->ReportPermissionSet(alice_, file, twelve);
  auto rows = Written();
  ASSERT_EQ(rows.size(), 2u) << "an empty list records nothing";
  auto first = rows[0].GetPermissionUpdate();
  ASSERT_EQ(first.entries_size(), 2);
  EXPECT_EQ(first.entries(0).user_id(), "u-bob");
  EXPECT_TRUE(first.entries(1).deny());
  EXPECT_EQ(first.total_entries(), 2u);
  EXPECT_TRUE(Logged("permission activity: web edit of " + file + " changed 3 principals, logging only the first"));
  auto second = rows[1].GetPermissionUpdate();
  // Of the 14 entries passed in, 2 are duplicates, which leaves 12. Ten are stored and the total
  // stays 12, so a reader can tell that two were cut.
  EXPECT_EQ(second.entries_size(), 10);
  EXPECT_EQ(second.total_entries(), 12u);
}

// Downloads of one call share their time; a name that is gone is logged and skipped.
TEST_F(ClientTest, DownloadsShareOneTime) {
  Touch(team_data_ + "/d/one.txt");
  Touch(team_data_ + "/d/two.txt");
  // The missing name stands in the middle to show that the names after it are still recorded.
  web_->ReportDownloads(alice_, team_data_ + "/d", {"one.txt", "gone.txt", "two.txt"});
  auto rows = Written();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].CreatedAt, rows[1].CreatedAt);
  for (const auto& r : rows) {
    EXPECT_EQ(r.action, ACTION_INFO);
    EXPECT_EQ(r.SubAction, Info_Action_DOWNLOAD);
    EXPECT_EQ(r.DirIno, Ino(team_data_ + "/d"));
  }
  EXPECT_EQ(rows[1].Path, "/d/two.txt");
  EXPECT_TRUE(Logged("get file '" + team_data_ + "/d/gone.txt' with info for download activity failed"));
}

// Deletions carry inode 0 and the caller's folder flag; a trash move is a move into
// the trash root.
TEST_F(ClientTest, DeletesAndTrash) {
  fs::create_directories(team_data_ + "/old");
  // The item is already gone when this is reported, so its kind cannot be read from disk and comes
  // from the caller. The parent folder still exists and gives DirIno.
  web_->ReportPermanentDelete(alice_, team_data_ + "/old/gone", true);
  const std::string src = Touch(team_data_ + "/t.txt");
  const std::string in_trash = team_trash_ + "/t.txt";
  fs::rename(src, in_trash);
  // Data and trash are two roots of the same drive, so this stays a single move record and the two
  // root types tell where the item went.
  web_->ReportMove(alice_, src, in_trash);
  auto rows = Written();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, ACTION_DELETE);
  EXPECT_EQ(rows[0].SubAction, Delete_Action_PERMANENT);
  EXPECT_EQ(rows[0].Ino, 0u);
  EXPECT_TRUE(rows[0].IsDir);
  EXPECT_EQ(rows[0].DirIno, Ino(team_data_ + "/old"));
  EXPECT_EQ(rows[1].action, ACTION_MOVE);
  EXPECT_EQ(rows[1].root_type, ROOT_TYPE_TRASH);
  EXPECT_EQ(rows[1].GetPreviousRootType(), ROOT_TYPE_DATA);
}

// Failures reach the log, never the caller, and queue nothing.
TEST_F(ClientTest, FailuresAreLoggedAndDropped) {
  web_->ReportUpload(alice_, "/etc/passwd");
  // The file exists and the context is cancelled before the call, so the cancellation is what
  // makes this restore report fail.
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  const std::string file = Touch(team_data_ + "/r.txt");
  web_->ReportXQSBackupRestore(ctx, alice_, file, "task", "Nightly", std::chrono::system_clock::now());
  EXPECT_TRUE(Written().empty());
  // The line names the action but gives the sub-action as its number, here 1 for an upload.
  EXPECT_TRUE(Logged("report activity failed(ACTION_CREATE, 1, " + alice_ + ", /etc/passwd): get drive info failed"));
  EXPECT_TRUE(Logged("report file restore RESTORE_FROM_XQS_BACKUP failed(" + alice_ + ", " + file + "): "));
}

// An item moved or trashed before its report looked at it is no fault: the report is
// dropped at info level, and only failures of our own reach the error level.
TEST_F(ClientTest, ItemsGoneBeforeTheirReportAreDroppedWithoutAnError) {
  // Neither path is ever created, so the move and the copy find nothing at either end.
  const std::string gone = team_data_ + "/moved-away.txt";
  const std::string moved = team_data_ + "/elsewhere.txt";
  web_->ReportUpload(alice_, gone);
  web_->ReportMove(alice_, gone, moved);
  web_->ReportCopy(alice_, gone, moved);
  web_->ReportDownloads(alice_, team_data_, {"moved-away.txt"});
  web_->ReportDownloads(alice_, team_data_ + "/no-folder", {"x.txt"});
  EXPECT_TRUE(Written().empty());
  int info = 0;
  for (const auto& l : LogLines()) {
    EXPECT_EQ(l.find("[error]"), std::string::npos) << l;
    // The conditional applies to the whole && expression, so a line counts once and only when it
    // is at info level and names the file.
    info += l.find("[info]") != std::string::npos && l.find("moved-away.txt") != std::string::npos ? 1 : 0;
  }
  // Four of the five reports concern moved-away.txt; the last one names only x.txt in a missing
  // folder and is not counted.
  EXPECT_GE(info, 3);
  // A path in no drive is still ours to look at.
  web_->ReportUpload(alice_, "/etc/passwd");
  // This part follows the loop above because it adds an error line on purpose. The service is
  // already stopped, but the lookup fails on the caller's thread before anything would be queued.
  bool ours = false;
  for (const auto& l : LogLines()) ours |= l.find("[error]") != std::string::npos && l.find("/etc/passwd") != std::string::npos;
  EXPECT_TRUE(ours);
}

// Drive-level records carry no path and no inodes; scheduled snapshots are the system's.
TEST_F(ClientTest, SnapshotRecordsAreDriveLevel) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1750000000));
  // A client's source is fixed when it is made, so the system's snapshot needs a client other than
  // web_.
  svc_->NewClient(SOURCE_SYSTEM)->ReportSystemUserTakeSnapshot(team_, "snap-1", at, true);
  web_->ReportLockSnapshotImmutable(*tvorm::ParseUuid(alice_), *tvorm::ParseUuid(other_), "snap-2", at, std::nullopt);
  auto rows = Written();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, ACTION_TAKE_SNAPSHOT);
  EXPECT_EQ(rows[0].UserID, kSystemUserID);
  EXPECT_EQ(rows[0].source, SOURCE_SYSTEM);
  EXPECT_EQ(rows[0].GetTakeSnapshot().snapshot_timestamp(), 1750000000);
  EXPECT_EQ(rows[0].Path, "");
  EXPECT_EQ(rows[0].Ino, 0u);
  auto lock = rows[1].GetLockSnapshotImmutable();
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->forever());
  // The immutable lock call has no shared argument, so the flag in the row is not something the
  // caller supplied.
  EXPECT_TRUE(rows[1].IsSharedDrive);
}

}  // namespace
}  // namespace tavix::fileactivity
