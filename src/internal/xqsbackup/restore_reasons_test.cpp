// Reason codes, user sentences, restoration events and drive notifications of the
// restore side.
#include "internal/xqsbackup/restore_reasons.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/meta.h"
#include "internal/xqsbackup/restorefakes_test.h"
#include "internal/xqsbackup/resolver.h"
#include "internal/xqsbackup/writer.h"
#include "pellix/fileio/beneath.h"
#include "pkg/tvorm/codec.h"
#include "pkg/xqs/xqs.h"
#include "settings_tavixCloudStorage.pb.h"

namespace tavix::xqsbackup {
namespace {

namespace pb = ::tavix::drive::sysevent;

// Puts the sentinel beneath a wrapping error, so a case passes only if the classifier looks
// through the chain and not just at the outermost error.
pellix::Error Wrapped(const pellix::Sentinel& s) { return pellix::Wrap(pellix::Error(s, std::string(s.text()) + ": x"), "restore item"); }
// The same for a system error: the errno sits below the wrap, where ErrnoAt has to go down to find
// it.
pellix::Error Sys(int e) { return pellix::Wrap(SysError(e), "write /a/b"); }

// One error with the two codes expected for it. The columns differ only in the rows for a missing
// drive, ENOENT and the toolkit's not-found identity, which RestoreReasonCode rereads as a lost
// destination.
struct CodeCase {
  const char* name;
  pellix::Error err;
  std::string classify;
  std::string restore;
};

// Runs both classifiers over the same table, so a change to one that leaks into the other shows
// up. Most rows carry a single cause; the joined row at the end checks precedence, with a locked
// drive winning over the missing folder beside it. A new code needs a row here with both
// expectations.
TEST(RestoreReasonCodes, FirstMatchingRowWins) {
  const CodeCase cases[] = {
      {"locked", Wrapped(kDriveLocked), "E_DRIVE_LOCKED", "E_DRIVE_LOCKED"},
      {"isolated", Wrapped(kDriveNFSIsolated), "E_DRIVE_ISOLATED", "E_DRIVE_ISOLATED"},
      {"pool full", Wrapped(kErrInsufficientPoolStorage), "E_STORAGE_FULL", "E_STORAGE_FULL"},
      {"enospc", Sys(ENOSPC), "E_STORAGE_FULL", "E_STORAGE_FULL"},
      {"quota", Wrapped(xqs::kErrQuotaExceeded), "E_XQS_QUOTA_EXCEEDED", "E_XQS_QUOTA_EXCEEDED"},
      {"no subscription", Wrapped(xqs::kErrNoSubscription), "E_XQS_NO_SUBSCRIPTION", "E_XQS_NO_SUBSCRIPTION"},
      {"expired", Wrapped(xqs::kErrSubscriptionExpired), "E_XQS_SUBSCRIPTION_EXPIRED", "E_XQS_SUBSCRIPTION_EXPIRED"},
      {"suspended", Wrapped(xqs::kErrDeviceSuspended), "E_XQS_SUSPENDED", "E_XQS_SUSPENDED"},
      {"snapshot gone", Wrapped(kErrSnapshotNotFound), "E_SNAPSHOT_DROPPED", "E_SNAPSHOT_DROPPED"},
      {"item gone", Wrapped(kErrItemNotFound), "E_SNAPSHOT_DROPPED", "E_SNAPSHOT_DROPPED"},
      {"cloud 404", xqs::MakeCloudStorageError(404, "missing"), "E_SNAPSHOT_DROPPED", "E_SNAPSHOT_DROPPED"},
      {"folder too large", Wrapped(kErrFolderTooLarge), "E_FOLDER_TOO_LARGE", "E_FOLDER_TOO_LARGE"},
      {"archive too many", Wrapped(kErrArchiveTooManyFiles), "E_ARCHIVE_TOO_MANY_FILES", "E_ARCHIVE_TOO_MANY_FILES"},
      {"not resolvable", Wrapped(kErrDriveNotResolvable), "E_DRIVE_NOT_FOUND", "E_DRIVE_NOT_FOUND"},
      {"cloud 503", xqs::MakeCloudStorageError(503, "busy"), "E_CLOUD_UNREACHABLE", "E_CLOUD_UNREACHABLE"},
      {"unreachable", Wrapped(xqs::kErrCloudUnreachable), "E_CLOUD_UNREACHABLE", "E_CLOUD_UNREACHABLE"},
      {"drive not found", Wrapped(kDriveNotFound), "E_UNKNOWN", "E_DST_FOLDER_NOT_FOUND"},
      {"enoent", Sys(ENOENT), "E_UNKNOWN", "E_DST_FOLDER_NOT_FOUND"},
      {"toolkit not found", pellix::Error(pellix::kNotFound, "open x: no such file or folder"), "E_UNKNOWN",
       "E_DST_FOLDER_NOT_FOUND"},
      {"other", pellix::Error("boom"), "E_UNKNOWN", "E_UNKNOWN"},
      // A locked drive whose folder is also missing is still locked.
      {"locked and missing", pellix::Join({Wrapped(kDriveLocked), Sys(ENOENT)}), "E_DRIVE_LOCKED", "E_DRIVE_LOCKED"},
  };
  for (const auto& c : cases) {
    // The case name is streamed because all rows share this line, and the failure message alone
    // would not tell which row broke.
    EXPECT_EQ(ClassifyXQSReason(c.err), c.classify) << c.name;
    EXPECT_EQ(RestoreReasonCode(c.err), c.restore) << c.name;
  }
  // No error at all has to give E_UNKNOWN in both forms. RestoreReasonCode must not read it as a
  // lost destination, which would be a hard failure.
  EXPECT_EQ(ClassifyXQSReason(std::nullopt), "E_UNKNOWN");
  EXPECT_EQ(RestoreReasonCode(std::nullopt), "E_UNKNOWN");
}

// Compares whole sentences, so any change of wording in RestoreFailureReason has to be made here
// as well. The rows follow the order of the tests in that function, and the last one checks the
// fallback for an error nothing recognises. The 429, 404, 403 and 400 rows together hold the
// special statuses ahead of the general client-error range: moving the range first would break the
// first three. The symbolic-link row uses the toolkit identity without an errno, so it covers the
// second way in which HasErrno can match.
TEST(RestoreFailureSentences, FirstMatchingRowWins) {
  const std::pair<pellix::Error, std::string> cases[] = {
      {Wrapped(kDriveNotFound),
       "Target drive not found. Verify if the drive exists or select a different restore destination."},
      {Wrapped(kDriveLocked), "Target drive is encrypted and locked. Unlock the drive in system settings and try again."},
      {Wrapped(kDriveNFSIsolated),
       "Target drive is in NFS isolated mode and cannot be restored to. Download the file directly."},
      {Wrapped(kErrDriveNotResolvable), "Failed to read drive information. Ensure the drive is healthy and try again."},
      {Sys(ENOSPC), "Target storage pool is full. Free up space and try again."},
      {Sys(EDQUOT), "Drive storage quota exceeded. Increase the quota limit or free up space and try again."},
      {Wrapped(xqs::kErrQuotaExceeded), "XQS Cloud storage limit reached. Upgrade your cloud plan or clear cloud storage."},
      {Wrapped(xqs::kErrUnauthorized), "Cloud authentication failed. Sign in to your XQS Cloud account again and retry."},
      {Wrapped(kErrBlobIntegrity),
       "Snapshot integrity check failed. Data may be corrupted; Try restoring from a different snapshot."},
      {Wrapped(kErrInvalidSha256Hex), "Snapshot data is corrupted or invalid. Try restoring from a different snapshot."},
      {Wrapped(kErrItemNotFound),
       "File is missing from the backup snapshot list. Select from a different point in time and try again."},
      {pellix::Error(pellix::kCanceled),
       "Restore task was canceled by user. If files are still needed, initiate a new restore task."},
      {xqs::MakeCloudStorageError(429, "slow down"), "Cloud request rate limit exceeded. Wait a few moments and try again."},
      {xqs::MakeCloudStorageError(404, "gone"),
       "Cloud backup file no longer exists or access was denied. Select from a different point in time and try again."},
      {xqs::MakeCloudStorageError(403, "denied"),
       "Cloud backup file no longer exists or access was denied. Select from a different point in time and try again."},
      {xqs::MakeCloudStorageError(400, "bad"),
       "Cloud service request error. Try again later, or contact support if the issue persists."},
      {xqs::MakeCloudStorageError(503, "busy"),
       "Failed to connect to XQS Cloud server or connection timed out. Check network connection and try again."},
      {Wrapped(xqs::kErrServerError),
       "Failed to connect to XQS Cloud server or connection timed out. Check network connection and try again."},
      {Sys(ENOENT),
       "Target restore folder not found. Please verify the folder was not moved or deleted and restart the restore."},
      {Sys(ENOTDIR),
       "Path type mismatch (expected a directory). Clear conflicting files at the destination path and try again."},
      {Sys(EISDIR),
       "Path type mismatch (expected a file). Clear conflicting directories at the destination path and try again."},
      {Sys(ENOTEMPTY), "Target directory is not empty and cannot be overwritten. Manually move or clear the existing "
                       "directory and try again."},
      {pellix::Error(pellix::fileio::kLinkRefused, "link refused"),
       "A symbolic link exists in the destination path. For security, restore does not follow symbolic links. Remove or "
       "rename the link at the destination and try again."},
      {Sys(EACCES), "Insufficient write permissions. Check and grant write permissions to the target folder."},
      {Sys(EPERM), "The system did not allow this item to be written. The existing item at the destination may be "
                   "protected. Remove the protection or choose a different destination and try again."},
      {Sys(EROFS), "Target storage pool is currently read-only. Download the file directly."},
      {Sys(EIO), "Disk read/write error (I/O Error). Check disk health (S.M.A.R.T.) or download the file directly."},
      {Sys(ENAMETOOLONG), "File name exceeds system length limits. Download the file directly."},
      {pellix::Error("strange"), "Unexpected error occurred. Try again, or contact support if it persists."},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(RestoreFailureReason(err), text) << err.message();
}

// Checks which message type is built as well as its fields, since the type is what tells the
// failure forms apart.
TEST(RestoreFailureEvents, DestinationBeforeConnectionBeforePlain) {
  const Uuid task = tvorm::NewUuid();
  {
    // The connection code is listed first on purpose: the destination event must win by rank and
    // not by its place in the list.
    auto m = RestoreFailureEvent("nightly", task, {"E_CLOUD_UNREACHABLE", "E_DRIVE_NOT_FOUND"}, false);
    // The function returns the base message type, so the cast proves which concrete event was
    // built. A wrong type gives null, and the ASSERT stops the test before the pointer is used.
    const auto* e = dynamic_cast<const pb::BackupTaskRestorationFailedDestinationNotFoundV1*>(m.get());
    ASSERT_NE(e, nullptr) << m->GetTypeName();
    EXPECT_EQ(e->data().task(), "nightly");
    EXPECT_EQ(e->panel_data().backuptask().id(), tvorm::ToString(task));
    EXPECT_EQ(e->panel_data().backuptask().tasktype(), "remoteBackup");
    EXPECT_EQ(e->mail_data().task_name(), "nightly");
    EXPECT_EQ(e->mail_data().task_id(), tvorm::ToString(task));
    EXPECT_EQ(e->mail_data().is_failed(), "true");
  }
  {
    // An unknown code beside the connection code does not pull the result down to the plain form.
    // This form has no outcome text checked here, so the mail flag "false" is what shows the
    // partial result.
    auto m = RestoreFailureEvent("nightly", task, {"E_UNKNOWN", "E_CLOUD_UNREACHABLE"}, true);
    const auto* e = dynamic_cast<const pb::BackupTaskRestorationFailedConnectionInterruptedV1*>(m.get());
    ASSERT_NE(e, nullptr) << m->GetTypeName();
    EXPECT_EQ(e->mail_data().is_failed(), "false");
  }
  {
    auto m = RestoreFailureEvent("nightly", task, {"E_UNKNOWN"}, true);
    const auto* e = dynamic_cast<const pb::BackupTaskRestorationFailedV1*>(m.get());
    ASSERT_NE(e, nullptr) << m->GetTypeName();
    EXPECT_EQ(e->data().outcome(), "was partially successful");
    EXPECT_EQ(e->mail_data().is_failed(), "false");
  }
  {
    // Even without reasons a failure must produce an event, and it is the plain one. Together with
    // the case above it covers both outcome texts and both mail flags.
    auto m = RestoreFailureEvent("nightly", task, {}, false);
    const auto* e = dynamic_cast<const pb::BackupTaskRestorationFailedV1*>(m.get());
    ASSERT_NE(e, nullptr) << m->GetTypeName();
    EXPECT_EQ(e->data().outcome(), "failed");
    EXPECT_EQ(e->mail_data().is_failed(), "true");
  }
  // Nothing sets the mail flag for this event after TaskEvent has filled it, so this guards the
  // default "true" there.
  auto crashed = RestoreCrashedEvent("nightly", task);
  const auto* c = dynamic_cast<const pb::BackupTaskRestorationFailedNASRestartedV1*>(crashed.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->mail_data().is_failed(), "true");
  auto started = RestoreStartedEvent("Ann Lee", "nightly", task);
  const auto* s = dynamic_cast<const pb::BackupTaskRestorationStartedV1*>(started.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->data().user(), "Ann Lee");
  EXPECT_EQ(s->data().task(), "nightly");
}

using testing::LineNotifier;

// Gives each test a snapshot with two named drives and a recorder that turns every notification
// into one line of text. The notices hold plain pointers to row and rec, so both have to live as
// long as n, and a test can change row after SetUp and have the change take effect at once.
class DriveNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    row.id = tvorm::NewUuid();
    row.task_id = tvorm::NewUuid();
    row.source_snapshot_id = tvorm::NewUuid();
    // Any scope except "items" would do; with that one, On() would silence every call in these
    // tests.
    row.scope_type = "drives";
    DriveEntry a;
    a.drive_id = kA;
    a.drive_name = "Alpha";
    a.drive_type = "shared";
    DriveEntry b;
    b.drive_id = kB;
    b.drive_name = "Beta";
    b.drive_type = "personal";
    snap.drives = std::vector<DriveEntry>{a, b};
    n.notifier = &rec;
    n.row = &row;
  }
  // The ids begin with different characters, so the short forms "0a" and "0b" in the expected
  // lines show which drive was reported.
  const Uuid kA = *tvorm::ParseUuid("0a000000-0000-4000-8000-000000000001");
  const Uuid kB = *tvorm::ParseUuid("0b000000-0000-4000-8000-000000000002");
  RestorationRow row;
  Snapshot snap;
  LineNotifier rec;
  DriveNotices n;
};

// Six calls, five expected lines: the "inProgress" status is not an end and must send nothing.
TEST_F(DriveNoticesTest, TerminalByStatusWithTheDrivesOwnCause) {
  // The drive's own cause wins over the list, so E_DRIVE_LOCKED appears and E_UNKNOWN does not.
  // The next call leaves the cause out and gets the list back.
  n.Terminal("shared", "Alpha", "failed", {"E_UNKNOWN"}, Wrapped(kDriveLocked), "r/a.csv", kA);
  n.Terminal("shared", "Alpha", "failed", {"E_UNKNOWN"}, std::nullopt, "r/a.csv", kA);
  n.Terminal("shared", "Alpha", "partiallySuccessful", {"E_STORAGE_FULL"}, std::nullopt, "r/a.csv", kA);
  // The made-up code must not appear in the recorded line, because a success is sent without
  // reasons.
  n.Terminal("shared", "Alpha", "successful", {"E_X"}, std::nullopt, "", kA);
  n.Terminal("shared", "Alpha", "cancelled", {}, std::nullopt, "", kA);
  n.Terminal("shared", "Alpha", "inProgress", {}, std::nullopt, "", kA);
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{
                             "failed 0a shared Alpha [E_DRIVE_LOCKED] r/a.csv",
                             "failed 0a shared Alpha [E_UNKNOWN] r/a.csv",
                             "partial 0a shared Alpha [E_STORAGE_FULL] r/a.csv",
                             "successful 0a shared Alpha",
                             "cancelled 0a shared Alpha",
                         }));
}

// Puts several sources of a drive's result against each other. The shared status and reasons are
// given but must not show up in any line, since the outcome callback answers for each drive. Alpha
// becomes partially successful with its own reason, while Beta has both an outcome reason and a
// cause.
TEST_F(DriveNoticesTest, DrivesTakeLabelsOutcomesAndPathsPerDrive) {
  const std::map<Uuid, pellix::Error> causes = {{kB, Wrapped(kDriveNFSIsolated)}};
  // The third id is random and so is not in the snapshot; it must still get its notification.
  n.Drives(&snap, {kA, kB, tvorm::NewUuid()}, "failed", {"E_CLOUD_UNREACHABLE"}, causes,
           [](const Uuid& d) { return "p/" + tvorm::ToString(d).substr(0, 2); },
           [this](const Uuid& d) {
             return d == kA ? DriveOutcome{"partiallySuccessful", {"E_UNKNOWN"}} : DriveOutcome{"failed", {"E_X"}};
           });
  const auto lines = rec.Lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], "partial 0a shared Alpha [E_UNKNOWN] p/0a");
  // E_X from the outcome callback gives way to the code of Beta's cause, because the drive failed
  // and has an entry in causes.
  EXPECT_EQ(lines[1], "failed 0b personal Beta [E_DRIVE_ISOLATED] p/0b");
  // A drive the snapshot lacks has no label and no type.
  EXPECT_TRUE(lines[2].starts_with("failed ")) << lines[2];
  // The id is random, so the line is checked in pieces. "failed " is 7 characters long, hence
  // substr(7, 2) reads the short id, which the path callback must have received too. The three
  // spaces are the separators around an empty type and an empty name.
  EXPECT_TRUE(lines[2].ends_with("   [E_X] p/" + lines[2].substr(7, 2))) << lines[2];
}

TEST_F(DriveNoticesTest, NoDrivesMeansTheNilDriveAndItemsScopesGetNothing) {
  // The three empty arguments at the end are causes, path and outcome, so this also checks that
  // Drives works without either callback.
  n.Drives(&snap, {}, "cancelled", {}, {}, {}, {});
  n.EmptyScopeProgress();
  // The runs of spaces are deliberate: type and name are empty, and only their separators remain.
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"cancelled nil  ", "progress nil   0"}));
  // The notices see this through their pointer to row. The count below must stay at 2, which
  // proves that neither Drives nor InProgress added a line.
  row.scope_type = "items";
  n.Drives(&snap, {kA}, "failed", {"E_UNKNOWN"}, {}, {}, {});
  n.InProgress(40, kA, "shared", "Alpha");
  EXPECT_EQ(rec.Lines().size(), 2U);
  DriveNotices silent;
  silent.row = &row;
  // The scope is set back to one that does send, so the missing notifier is the only thing that
  // can keep the next call silent.
  row.scope_type = "drives";
  silent.Drives(&snap, {kA}, "failed", {}, {}, {}, {});  // no notifier: nothing, no crash
}

// Goes through the ways to an empty pair first: no snapshot, then a snapshot whose drive list was
// never set. Both must return before the list is read.
TEST(RestoreDriveLookup, LabelAndTypeOrEmpty) {
  Snapshot s;
  EXPECT_EQ(LookupDriveNameAndType(nullptr, tvorm::NewUuid()), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(LookupDriveNameAndType(&s, tvorm::NewUuid()), (std::pair<std::string, std::string>{}));
  DriveEntry e;
  e.drive_id = tvorm::NewUuid();
  e.drive_name = "stored";
  e.drive_type = "shared";
  s.drives = std::vector<DriveEntry>{e};
  // Without a labeler the stored name is returned; the call after it passes one and expects its
  // text in place of that name.
  EXPECT_EQ(LookupDriveNameAndType(&s, e.drive_id), (std::pair<std::string, std::string>{"stored", "shared"}));
  EXPECT_EQ(LookupDriveNameAndType(&s, e.drive_id, [](const DriveEntry&) { return std::string("label"); }).first,
            "label");
}

}  // namespace
}  // namespace tavix::xqsbackup
