// Answers of the encryption and cloud backup rows that the models render (not the handlers'
// records): a full and a bare one of each fit the schema the checked-in document gives the
// row, as our own validator reads it and as the standard one (Ajv) does.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "internal/api/openapi/fit_testing.h"
#include "internal/api/openapi/openapi.h"
#include "internal/model/encryption.h"
#include "internal/model/worm.h"
#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/listing.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::openapi {
namespace {

namespace json = boost::json;
using namespace fit_testing;

// The parse result is dereferenced without a check, so text has to be a well-formed UUID; the
// callers in these tests pass literals only.
model::Uuid Id(std::string_view text) { return *tvorm::ParseUuid(text); }

// The argument is an offset from one fixed instant, not a time of its own: At(0) is second
// 1780309230 and At(3600) is 1780312830, an hour later. Nothing reads the clock, so each run
// renders the same times.
model::Time At(int seconds) { return model::Time{std::chrono::seconds(1780309230 + seconds)}; }

// The filled half of a pair whose other half is a default-constructed record. An optional field
// added to the model has to be set here too, or its filled form never reaches the schema check.
model::PersonalDriveStorageEncryption FullPersonal() {
  model::PersonalDriveStorageEncryption p;
  p.status = "encrypted";
  // Metadata with one member, where FullShared gives an object without members and the bare drives
  // leave the field at its default, so three forms of it go through the check.
  p.error = {.code = "E_NAME_TOO_LONG", .metadata = {json::object{{"path", "/a/very/long/name"}}}};
  p.storage_profile.id = Id("3b1f6c2e-8d4a-4f9b-a1c3-5e7d9f0b2c4a");
  p.storage_profile.name = "Standard";
  p.storage_profile.storage_pool_id = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  p.storage_profile.enable = true;
  p.user.id = Id("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
  p.user.status = "active";
  p.user.first_name = "Una";
  p.user.last_name = "Vale";
  p.storage_usage = 4096;
  p.snapshot.total_count = 3;
  p.snapshot.max_count = 64;
  p.snapshot.paused = true;
  p.snapshot.pause_reason = "drive encrypting";
  p.snapshot.next_snapshot_time = At(3600);
  p.snapshot.setting_id = Id("9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a");
  p.snapshot.coverage_size = 1 << 20;
  return p;
}

// Fills snapshot fields that FullPersonal leaves alone, so the two records complement each other
// and neither can stand in for the other.
model::SharedDriveStorageEncryption FullShared() {
  model::SharedDriveStorageEncryption s;
  s.status = "decrypting";
  s.error = {.code = "E_UNKNOWN", .metadata = {json::object{}}};
  s.shared_drive.id = Id("7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d");
  s.shared_drive.name = "Team";
  s.shared_drive.status = "active";
  s.shared_drive.storage_pool_id = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  // The shift is done in int before the assignment: 1 << 30 is 1073741824, the last power of two
  // an int of 32 bits holds. 1 << 31 would turn negative.
  s.storage_usage = 1 << 30;
  s.snapshot.restoring_drive = true;
  s.snapshot.restore_trigger_disabled = true;
  return s;
}

// The drives' encryption overview, the own drive's state and a query by web path, with
// drives whose every optional part is filled and drives with none (a user gone, no error
// metadata, no snapshot setting).
TEST(OpenAPIRendered, DriveEncryptionStatesFitTheirRecords) {
  // The personal records are rendered by three routes below: inside the overview, on their own,
  // and as values of the path query. A change to their rendering can therefore fail several cases
  // at once.
  const auto full_p = FullPersonal();
  const model::PersonalDriveStorageEncryption bare_p;
  const auto full_s = FullShared();
  const model::SharedDriveStorageEncryption bare_s;
  std::vector<Rendered> cases;

  // Each list holds a full and a bare record side by side, so the schema of an element has to
  // accept both within one array.
  model::StorageEncryption all{.personal = {full_p, bare_p}, .shared = {full_s, bare_s}};
  auto overview = all.ToBrief();
  // A failed ASSERT leaves the test function at once, which keeps the dereference on the next line
  // from touching a result without a value.
  ASSERT_TRUE(overview);
  cases.push_back({"the overview of every drive", "GET", "/api/v1/encryption/drives", 200, Single(*overview)});
  // Both lists stay empty, so this checks the frame of the overview alone, without any element.
  auto none = model::StorageEncryption{}.ToBrief();
  ASSERT_TRUE(none);
  cases.push_back({"the overview without drives", "GET", "/api/v1/encryption/drives", 200, Single(*none)});

  // A single drive goes through the JSON conversion of its type, which hands back a value
  // directly; there is no result to test first, unlike with ToBrief.
  cases.push_back({"the own drive", "GET", "/api/v1/encryption/mydrive", 200, Single(json::value_from(full_p))});
  cases.push_back({"the own drive, bare", "GET", "/api/v1/encryption/mydrive", 200, Single(json::value_from(bare_p))});
  // The null goes through Single, so it is the data inside the usual envelope and not the whole
  // body.
  cases.push_back({"the own drive without a record", "GET", "/api/v1/encryption/mydrive", 200, Single(nullptr)});

  model::StorageEncryptionQueryResult q;
  q.personal["/personal/3b1f6c2e-8d4a-4f9b-a1c3-5e7d9f0b2c4a"] = full_p;
  q.personal["/mydrive"] = bare_p;
  // A path can map to a full record, to a bare one, or to nullopt when no drive answers to it. The
  // personal map holds all three, the shared map the first and the last.
  q.personal["/personal/0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a"] = std::nullopt;
  q.shared["/shared/Team"] = full_s;
  q.shared["/shared/Other"] = std::nullopt;
  auto queried = q.ToBrief();
  ASSERT_TRUE(queried);
  cases.push_back({"a query by web path", "POST", "/api/v1/encryption/query", 200, Single(*queried)});
  auto empty = model::StorageEncryptionQueryResult{}.ToBrief();
  ASSERT_TRUE(empty);
  cases.push_back({"a query of no path", "POST", "/api/v1/encryption/query", 200, Single(*empty)});
  // The cases are gathered first and checked in one call, each under its own name. This test file
  // reads CheckedInDoc(), so a schema change shows here only once that document has it.
  ExpectRenderedFit(CheckedInDoc(), cases);
}

// The drive migration's summary (after a migration that failed for some drives, and before
// any) and a snapshot's migration state.
TEST(OpenAPIRendered, MigrationStatesFitTheirRecords) {
  model::DriveMigrationSummary full{.need_migration = true,
                                    .storage_pool_ids = std::vector<std::string>{"5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10"},
                                    .migrating = true};
  // last_migration has to hold a value before the two push_back calls further down, since both
  // reach through it with an arrow. The bare summary never sets it.
  full.last_migration = model::LastDriveMigration{.success = false};
  model::EncryptedPersonalDriveFailedMigration personal;
  personal.policy_id = Id("3b1f6c2e-8d4a-4f9b-a1c3-5e7d9f0b2c4a");
  personal.error_code = "E_INSUFFICIENT_CAPACITY";
  // The personal failure says how much space it lacked; the shared one below gives only its drive
  // and its code.
  personal.required_space = 4096;
  model::EncryptedSharedDriveFailedMigration shared;
  shared.shared_drive_id = Id("7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d");
  shared.error_code = "E_UNKNOWN";
  full.last_migration->failed_personal_drive_migration.push_back(personal);
  full.last_migration->failed_shared_drive_migration.push_back(shared);
  model::DriveMigrationSummary bare;
  std::vector<Rendered> cases;
  // The loop goes over addresses, and s == &full picks the case name by identity, so the records
  // need no equality operator.
  for (const auto* s : {&full, &bare}) {
    auto v = s->ToDetail();
    ASSERT_TRUE(v);
    cases.push_back({s == &full ? "a migration that failed for two drives" : "no migration yet", "GET",
                     "/api/v1/encryption/migration/drives", 200, Single(*v)});
  }
  // Both flags take the same value, so the pairs tried are true with true and false with false;
  // mixed pairs are not covered.
  for (const bool on : {true, false}) {
    auto v = model::SnapshotMigration{.need_migration = on, .migrating = on}.ToBrief();
    ASSERT_TRUE(v);
    cases.push_back({fmt::format("a personal drive's snapshot, migrating {}", on), "GET",
                     "/api/v1/encryption/migration/snapshots/mydrive/{snapshotId}", 200, Single(*v)});
    // One rendered value serves two rows, so it must not be moved into the first case: the second
    // still reads it.
    cases.push_back({fmt::format("a shared drive's snapshot, migrating {}", on), "GET",
                     "/api/v1/encryption/migration/snapshots/shared/{sharedDriveName}/{snapshotId}", 200, Single(*v)});
  }
  ExpectRenderedFit(CheckedInDoc(), cases);
}

// A cloud version's drives, a folder's page and an item's detail as the browse service
// renders them: a write-once drive, a folder with its counts and parents, and their bare
// forms (no backup time, a file, the root's child, the last page).
TEST(OpenAPIRendered, CloudBackupBrowsingFitsItsRecords) {
  // Placeholders such as {taskId} stay as they are, because a row is named by its path template
  // and not by a real address. The longer paths below are built by appending to this one.
  const std::string base = "/api/v2/remote-backup/tasks/{taskId}/xqs/versions/{version}/drives";
  xqsbackup::DriveSummary worm{.drive_id = Id("7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d"),
                               .drive_name = "Team",
                               .drive_type = std::string(xqsbackup::kDriveTypeShared),
                               .status = "successful",
                               .backup_time = At(0),
                               .root_folder_id = "cm9vdA",
                               .size = 300,
                               .file_count = 2,
                               .restorable = true};
  // The optional parts are nested, so the order counts: first the WORM configuration gets a value,
  // then the write lock inside it, and only then can the lock and retention settings be written
  // through both arrows.
  worm.worm = model::WormDriveConfig{.mode = "enterprise"};
  worm.worm->auto_write_lock = model::AutoWriteLock{.lock_status = "locked"};
  worm.worm->auto_write_lock->lock_after.immediately = true;
  worm.worm->auto_write_lock->retention.forever = true;
  xqsbackup::DriveSummary plain{.drive_id = Id("3b1f6c2e-8d4a-4f9b-a1c3-5e7d9f0b2c4a"),
                                .drive_type = std::string(xqsbackup::kDriveTypePersonal),
                                .status = "failed"};
  // A copy of plain, so the two differ in the WORM part alone. That part has a mode but no write
  // lock, the middle ground between worm and plain.
  xqsbackup::DriveSummary worm_bare = plain;
  worm_bare.worm = model::WormDriveConfig{.mode = "compliance"};
  std::vector<Rendered> cases;
  cases.push_back(
      {"a version's drives", "GET", base, 200,
       json::object{{"data", json::array{json::value_from(worm), json::value_from(plain), json::value_from(worm_bare)}}}});
  cases.push_back({"a version without drives the caller sees", "GET", base, 200, json::object{{"data", json::array{}}}});

  xqsbackup::FileEntry folder{.item_id = "Zm9sZGVy",
                              .name = "docs",
                              .is_dir = true,
                              .size = 90,
                              .file_count = 4,
                              .birth_time = At(0),
                              .modify_time = At(60),
                              .type = "folder",
                              .version = "7"};
  xqsbackup::FileEntry file{.item_id = "ZmlsZQ", .name = "a.txt", .extension = ".txt", .is_file = true, .size = 12};
  xqsbackup::FolderPage page{.files = {folder, file}, .next_token = "bmV4dA"};
  // No files and no next_token, while page above has both.
  xqsbackup::FolderPage last{.files = {}};
  cases.push_back(
      {"a page with more to come", "GET", base + "/{driveId}/files", 200, json::object{{"data", json::value_from(page)}}});
  cases.push_back(
      {"the last page, empty", "GET", base + "/{driveId}/files", 200, json::object{{"data", json::value_from(last)}}});

  xqsbackup::FileInfo deep;
  // Assigning through the base reference copies the listing fields of folder in one go and leaves
  // the members that FileInfo adds at their defaults. Those are filled in the lines after it.
  static_cast<xqsbackup::FileEntry&>(deep) = folder;
  deep.fullpath = "/docs";
  deep.parent_ids = std::vector<xqsbackup::ItemID>{"cm9vdA", "cGFyZW50"};
  // The counts by type add up to the file_count copied from folder: 1 + 3 = 4.
  deep.num_types = std::map<std::string, std::int64_t>{{"folder", 1}, {"document", 3}};
  xqsbackup::FileInfo top;
  static_cast<xqsbackup::FileEntry&>(top) = file;
  // parent_ids and num_types stay unset here, so the detail of a file is checked without them.
  top.fullpath = "/a.txt";
  for (const auto* i : {&deep, &top}) {
    cases.push_back({i == &deep ? "a folder's detail" : "a file beneath the root", "GET", base + "/{driveId}/files/{itemId}", 200,
                     json::object{{"data", json::value_from(*i)}}});
  }
  ExpectRenderedFit(CheckedInDoc(), cases);
}

}  // namespace
}  // namespace tavix::api::openapi
