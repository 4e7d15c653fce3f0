// Answers of the snapshot, photo backup, group, user and file batch rows that a model renders
// (not the handler's record): each, rendered from a full and from a bare object, fits the
// schema the document gives its row, as our validator reads it and as Ajv does.

#include <initializer_list>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/api/acl/acl.h"
#include "internal/api/openapi/fit_testing.h"
#include "internal/api/openapi/openapi.h"
#include "internal/batchjobs/batchjobs.h"
#include "internal/model/file_item.h"
#include "internal/model/snapshot.h"
#include "internal/model/snapshot_overview.h"
#include "internal/model/user.h"
#include "internal/photobackup/photobackup.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::openapi {
namespace {

namespace json = boost::json;
using namespace fit_testing;

// Builds model objects by hand, has their own render methods or json::value_from turn them into
// JSON, and checks the results against the OpenAPI document. Each test collects cases that pair a
// label, a method, a route and a status with the body such a call would answer. Nothing is
// compared until the closing ExpectRenderedFit, so a test that stops early at an ASSERT has
// checked no schema at all. The /api/v1 bodies are wrapped by Single or Collection first, while
// the /api/v2 ones go in as rendered or in a data object written out here. Tests share helpers but
// no state.
void Add(std::vector<Rendered>& cases, std::string name, std::string method, std::string operation, int status, json::value body) {
  cases.push_back({std::move(name), std::move(method), std::move(operation), status, std::move(body)});
}

// Dereferences the parse result unchecked, so it is meant for well-formed literals written in this
// file, not for text that could fail to parse.
model::Uuid Id(std::string_view text) { return *tvorm::ParseUuid(text); }
model::Time At(std::string_view text) { return *tvorm::ParseTimestamp(text); }

// One filled schedule for both the settings and the summaries below. It selects weekdays and
// leaves monthdays empty, so the rendered form has one of the two day lists filled.
model::SnapshotSchedule Schedule() {
  return {.interval = 60, .weekdays = "1,2,3,4,5", .monthdays = "", .first_run_time = "08:00", .last_run_time = "18:00", .enable = true};
}

TEST(OpenAPIRendered, SnapshotsFitTheirRecords) {
  model::Snapshot personal;
  personal.id = Id("5b0c1f6e-2d3a-4c8b-9e7f-0a1b2c3d4e5f");
  personal.name = "GMT+00_2027-01-04_10-00-00";
  personal.description = "before the move";
  personal.locked = true;
  personal.created_at = At("2027-01-04T10:00:00Z");
  model::SharedDriveSnapshot locked;
  // Assigns just the Snapshot part of the derived object. The shared drive members keep their
  // defaults until the next lines set them, and personal stays usable for its own list.
  static_cast<model::Snapshot&>(locked) = personal;
  locked.shared_drive_id = Id("9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a");
  locked.shared_drive_name = "Team";
  // A lock with a finite term: created on 2027-01-04 at 10:00 and kept for 7 days, it expires on
  // 2027-01-11 at 10:00.
  locked.worm = model::SnapshotWormConfig{.lock_kind = "immutable",
                                          .retention = model::WormRetention{.duration = model::WormDuration{.value = 7, .unit = "day"}},
                                          .expires_at = At("2027-01-11T10:00:00Z")};
  model::SharedDriveSnapshot forever = locked;
  // Replaces the whole lock and not just its retention. Otherwise the copy would keep the 7 day
  // duration and the expiry it took from locked, beside forever.
  forever.worm = model::SnapshotWormConfig{.lock_kind = "immutable", .retention = model::WormRetention{.forever = true}};
  model::SharedDriveSnapshot bare_shared;  // no lock, nothing named
  std::vector<Rendered> cases;
  // Personal snapshots render through Object, which gives the JSON directly, so there is no result
  // to test first as with ToDetail below.
  Add(cases, "a personal drive's snapshots", "GET", "/api/v1/snapshots/mydrive", 200,
      Collection(json::array{personal.Object(), model::Snapshot{}.Object()}));
  json::array shared;
  for (const auto* s : {&locked, &forever, &bare_shared}) {
    auto v = s->ToDetail();
    // A failed assertion returns from the test, which is what makes the dereferences after it
    // valid.
    ASSERT_TRUE(v);
    shared.push_back(*v);
    // Each rendering serves twice, as an element of the list and as the answer to a lock change.
    // The three snapshots give three PUT cases and one list of three.
    Add(cases, "a shared drive's snapshot after its lock changed", "PUT", "/api/v1/snapshots/shared/{sharedDriveName}/{snapshotId}/lock",
        200, Single(*v));
  }
  Add(cases, "a shared drive's snapshots", "GET", "/api/v1/snapshots/shared/{sharedDriveName}", 200, Collection(shared));
  // Same route, method and status as the cases in the loop, but a plain string in place of a
  // record. The schema of that row has to admit both forms.
  Add(cases, "a lock set by \"locked\"", "PUT", "/api/v1/snapshots/shared/{sharedDriveName}/{snapshotId}/lock", 200, Single("OK"));
  Add(cases, "a personal snapshot's lock", "PUT", "/api/v1/snapshots/mydrive/{snapshotId}/lock", 200, Single("OK"));
  // The restoration is registered under 202, so its text is held against the schema for that
  // status and not the one for 200.
  Add(cases, "a restore on ZFS", "POST", "/api/v1/snapshots/mydrive/{snapshotId}/restorations", 202, Single("Accepted"));
  ExpectRenderedFit(Doc(), cases);
}

TEST(OpenAPIRendered, SnapshotSettingsAndOverviewsFitTheirRecords) {
  model::PersonalDriveSnapshotSetting mine;
  mine.id = Id("1e2d3c4b-5a69-4788-9a0b-1c2d3e4f5a6b");
  mine.schedule = Schedule();
  mine.max_snapshots = 24;
  mine.user_id = Id("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
  mine.username = "una";
  model::SharedDriveSnapshotSetting team;
  // Takes over the SnapshotSetting part alone, schedule and limit included. Whatever
  // PersonalDriveSnapshotSetting adds of its own stays behind.
  static_cast<model::SnapshotSetting&>(team) = mine;
  team.paused = true;
  team.shared_drive_id = Id("9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a");
  team.shared_drive_name = "Team";
  std::vector<Rendered> cases;
  json::array personal_list, shared_list;
  // The braces copy mine into a temporary list, so it has to be complete before this loop. The
  // original is still intact for the summaries, which reuse its id and user_id.
  for (const auto& s : {mine, model::PersonalDriveSnapshotSetting{}}) {
    auto v = s.ToDetail();
    ASSERT_TRUE(v);
    personal_list.push_back(*v);
    // One rendering backs three routes: the own drive, a given user's drive and, through
    // personal_list, the list of them. Changing ToDetail for one of them therefore affects the
    // others.
    Add(cases, "the own drive's setting", "GET", "/api/v1/snapshot-settings/mydrive", 200, Single(*v));
    Add(cases, "a user's drive's setting", "GET", "/api/v1/snapshot-settings/personal/{userId}", 200, Single(*v));
  }
  for (const auto& s : {team, model::SharedDriveSnapshotSetting{}}) {
    auto v = s.ToDetail();
    ASSERT_TRUE(v);
    shared_list.push_back(*v);
    Add(cases, "a shared drive's setting", "GET", "/api/v1/snapshot-settings/shared/{sharedDriveName}", 200, Single(*v));
  }
  Add(cases, "every personal drive's setting", "GET", "/api/v1/snapshot-settings/personal", 200, Collection(personal_list));
  Add(cases, "every shared drive's setting", "GET", "/api/v1/snapshot-settings/shared", 200, Collection(shared_list));
  // The PATCH answers with a bare text, unlike the GET on the same path, which returns the setting
  // itself.
  Add(cases, "a setting changed", "PATCH", "/api/v1/snapshot-settings/shared/{sharedDriveName}", 200, Single("OK"));

  model::PersonalDriveSnapshotSummary una;
  una.total_count = 3;
  una.locked_count = 1;
  una.max_count = 24;
  una.paused = true;
  una.pause_reason = "pool-degraded";
  una.last_snapshot_time = At("2027-01-04T10:00:00Z");
  una.next_snapshot_time = At("2027-01-04T11:00:00Z");
  una.schedule = Schedule();
  // Ties the summary to the setting built above, so both carry the same identifier.
  una.setting_id = mine.id;
  // 1 << 20 is 1048576.
  una.coverage_size = 1 << 20;
  una.user_id = mine.user_id;
  una.username = "una";
  una.user_first_name = "Una";
  una.storage_profile_id = Id("26e6e0b2-53fc-4b59-a5a3-01f644778383");
  una.storage_profile_enable = true;
  model::SharedDriveSnapshotSummary drive;
  static_cast<model::SnapshotSummary&>(drive) = una;
  drive.shared_drive_id = team.shared_drive_id;
  drive.shared_drive_name = "Team";
  drive.shared_drive_status = "ready";
  for (const auto& s : {una, model::PersonalDriveSnapshotSummary{}}) {
    auto v = s.ToDetail();
    ASSERT_TRUE(v);
    Add(cases, "the own drive's summary", "GET", "/api/v1/systems/snapshot/mydrive", 200, Single(*v));
  }
  // Pairs a filled summary with a default one in each list, so both forms of an element are
  // checked inside the overview. The second overview has nothing in its lists and covers the empty
  // answer.
  for (const auto& o : {model::SnapshotOverview{.personal_drives = {una, {}}, .shared_drives = {drive, {}}}, model::SnapshotOverview{}}) {
    auto v = o.ToDetail();
    ASSERT_TRUE(v);
    Add(cases, "every drive's summary", "GET", "/api/v1/systems/snapshot", 200, Single(*v));
  }

  // A finished run that lasted five seconds, from 10:00:00 to 10:00:05. Start and finish are
  // copied from the created and updated times, so those two must be set first.
  model::TaskRun done;
  done.created_at = At("2027-01-04T10:00:00Z");
  done.updated_at = At("2027-01-04T10:00:05Z");
  done.started_at = done.created_at;
  done.finished_at = done.updated_at;
  done.status = "succeeded";
  model::SnapshotScheduleRun took{.run = done,
                                  .snapshot_id = Id("5b0c1f6e-2d3a-4c8b-9e7f-0a1b2c3d4e5f"),
                                  .user = model::UserFullName{.id = una.user_id, .first_name = "Una", .full_name = "Una"}};
  // Has a run, but a default one with no times or status filled in, and no snapshot id yet. The
  // planned entries below set no run and carry scheduled_at instead.
  model::SnapshotScheduleRun pending{.run = model::TaskRun{},
                                     .shared_drive = model::SnapshotScheduleRunSharedDrive{.id = drive.shared_drive_id, .name = "Team"}};
  model::SnapshotScheduleRun planned{.shared_drive = model::SnapshotScheduleRunSharedDrive{.id = drive.shared_drive_id, .name = "Team"},
                                     .scheduled_at = At("2027-01-05T08:00:00Z")};
  // The user is given but left blank, which differs from planned, where no user is set at all.
  model::SnapshotScheduleRun planned_user{.user = model::UserFullName{}, .scheduled_at = At("2027-01-05T08:00:00Z")};
  for (const auto& o : {model::SnapshotScheduleOverview{.occurred_runs = {took, pending}, .scheduled_runs = {planned, planned_user}},
                        model::SnapshotScheduleOverview{}}) {
    auto v = o.ToBrief();
    ASSERT_TRUE(v);
    Add(cases, "the schedule overview", "GET", "/api/v1/systems/snapshot/schedule-overview", 200, Single(*v));
  }
  json::array days;
  for (const auto& d : {model::SnapshotScheduleBusyDay{.date = "2027-01-05", .scheduled_runs = 9}, model::SnapshotScheduleBusyDay{}}) {
    days.push_back(*d.ToBrief());
  }
  Add(cases, "the busy days", "GET", "/api/v1/systems/snapshot/schedule-overview/busy-days", 200, Collection(days));
  Add(cases, "no busy days", "GET", "/api/v1/systems/snapshot/schedule-overview/busy-days", 200, Collection({}));
  ExpectRenderedFit(Doc(), cases);
}

TEST(OpenAPIRendered, SnapshotResourcesAndDeletionsFitTheirRecords) {
  model::Item file;
  file.extension = "txt";
  // The leading zero makes this octal: 0644 is 420 in decimal, and that is the number the model
  // holds.
  file.mode = 0644;
  file.birth_time = file.modify_time = At("2027-01-04T10:00:00Z");
  file.name = "report.txt";
  file.path = "/docs/report.txt";
  file.size = 12;
  file.type = "file";
  file.owner = {.id = Id("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a"), .first_name = "Una", .full_name = "Una"};
  file.acl = model::ItemACL{.effective_permissions = json::value(api::acl::MaskBits(0x1200A9))};  // as the ACL enricher writes it
  file.worm = model::WormFileEmbed{.lock_status = "locked", .expires_at = At("2027-02-01T00:00:00Z"),
                                   .auto_lock_at = At("2027-01-05T00:00:00Z"), .contains_locked = false};
  model::Item unlocked = file;
  // Keeps a lock record on the item but with default contents. The plain Item in the folder's list
  // below covers an item for which no worm was ever assigned.
  unlocked.worm = model::WormFileEmbed{};
  model::Resource folder;
  folder.item.is_dir = true;
  folder.item.name = "docs";
  folder.item.path = "/docs";
  // Three children: locked, with a blank lock record, and entirely empty. num_files is set by hand
  // to agree with them, so change both together.
  folder.items = model::Items{file, unlocked, model::Item{}};
  folder.num_files = 3;
  folder.quota = 10;
  folder.usage = 24;
  // Sets the item and nothing else, as the counterpart to the folder: no children, count, quota or
  // usage.
  model::Resource lone{.item = file};
  std::vector<Rendered> cases;
  for (const auto* r : {&folder, &lone}) {
    // Each of the two resources is run beside an empty one, on two routes, which makes eight
    // cases. The empty resource is thus rendered once per outer pass.
    for (const auto& res : {*r, model::Resource{}}) {
      Add(cases, "a snapshot's item", "GET", "/api/v1/snapshot-resources/{urlPath}", 200, Single(res.BriefObject()));
      Add(cases, "a personal drive's item", "GET", "/api/v1/resources/mydrive/{resourcePath}", 200, Single(res.BriefObject()));
    }
  }
  // Partly filled on purpose: one of four personal snapshots and none of two shared ones are
  // counted, the user lacks a full name and the shared drive has a name but no id.
  model::SnapshotDeletion under_way{
      .personal_drives = std::vector<model::PDSnapshotDeletion>{{.count = 1, .total = 4, .user = {.id = file.owner.id, .first_name = "Una"}}},
      .shared_drives = std::vector<model::SDSnapshotDeletion>{{.count = 0, .total = 2, .shared_drive = {.name = "Team"}}},
      .system = 3};
  for (const auto& d : {under_way, model::SnapshotDeletion{}}) {
    auto v = d.ToDetail();
    ASSERT_TRUE(v);
    Add(cases, "the snapshot deletions", "GET", "/api/v1/snapshot-deletion", 200, Single(*v));
  }
  ExpectRenderedFit(Doc(), cases);
}

TEST(OpenAPIRendered, PhotoOrganizeProgressFitsItsRecord) {
  namespace pb = tavix::photobackup;
  // This many seconds after the epoch is 2027-01-04 10:00:00 UTC, the same moment the snapshot
  // tests write as text.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1799056800));
  // The counters agree with each other: of 9 files 4 are processed, 3 moved and 1 skipped.
  // finished_at stays unset because the run is still going.
  pb::OrganizeProgress running{.status = pb::OrganizeRunStatus::kInProgress, .total_files = 9, .processed_files = 4, .moved_files = 3,
                               .skipped_files = 1, .started_at = at};
  // Starts from the running state, so the failed one keeps its partial counts and start time and
  // adds an end 30 seconds later.
  pb::OrganizeProgress failed = running;
  failed.status = pb::OrganizeRunStatus::kFailed;
  failed.finished_at = at + std::chrono::seconds(30);
  std::vector<Rendered> cases;
  for (const auto& p : {running, failed, pb::OrganizeProgress{}}) {
    // Starting the job and asking for its progress answer with the same rendering, under 202 and
    // 200, so the two rows must accept the same three states.
    cases.push_back({"the organizing started", "POST", "/api/v2/photo-backup/{deviceId}/organize", 202, json::value_from(p)});
    cases.push_back({"the organizing's progress", "GET", "/api/v2/photo-backup/{deviceId}/organize", 200, json::value_from(p)});
  }
  ExpectRenderedFit(Doc(), cases);
}

TEST(OpenAPIRendered, FileBatchTasksFitTheirRecord) {
  tavix::batchjobs::FileTask copy{.task_id = "0f9e8d7c-6b5a-4938-8271-605f4e3d2c1b",
                           .async_id = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d",
                           .action = "copy",
                           .ui_action = "Copy",
                           .override = true,
                           .from = {"9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", "/docs/a.txt"},
                           .to = tavix::batchjobs::Endpoint{"1e2d3c4b-5a69-4788-9a0b-1c2d3e4f5a6b", "/in/a.txt"},
                           .user_id = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a"};
  // A deletion has no destination, so to stays unset. The async id, the UI action and the user are
  // left out as well, which covers a task between the full copy and the default one.
  tavix::batchjobs::FileTask removal{.task_id = "1f9e8d7c-6b5a-4938-8271-605f4e3d2c1b", .action = "delete", .from = {"x", "/old"}, .is_dir = true};
  std::vector<Rendered> cases;
  cases.push_back({"the tasks in progress", "GET", "/api/v2/file-batch-operation", 200,
                   json::object{{"data", json::array{json::value_from(copy), json::value_from(removal), json::value_from(tavix::batchjobs::FileTask{})}}}});
  // With no elements to look at, this case tests the surrounding object alone: data must be
  // allowed to be an empty array.
  cases.push_back({"no task in progress", "GET", "/api/v2/file-batch-operation", 200, json::object{{"data", json::array{}}}});
  ExpectRenderedFit(Doc(), cases);
}

TEST(OpenAPIRendered, UserListsFitTheirRecords) {
  model::User full;
  full.id = Id("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
  full.username = "una";
  full.first_name = "Una";
  full.full_name = "Una";
  full.email = "una@example.com";
  full.avatar = "/avatars/una.png";
  full.group_ids = std::vector<model::Uuid>{Id("26e6e0b2-53fc-4b59-a5a3-01f644778383")};
  // The policy has to be assigned before the next line reaches through it with the arrow, since a
  // default user has none to write into.
  full.applied_policy = model::Policy{};
  full.applied_policy->quota = -1;
  const model::User bare;
  json::array brief, detail;
  // The element type is spelled out because &full is a User* and &bare a const User*. From bare
  // braces the loop could not deduce one common type.
  for (const model::User* u : std::initializer_list<const model::User*>{&full, &bare}) {
    brief.push_back(u->BriefObject());
    // Rendered afresh, so blanking the fields leaves the entry already pushed untouched. The keys
    // stay present with empty text, so the schema must accept an empty username and email and not
    // merely their absence.
    json::object hidden = u->BriefObject();  // as a caller who is no manager sees it
    hidden["username"] = "";
    hidden["email"] = "";
    brief.push_back(hidden);
    auto d = u->ToDetail();
    ASSERT_TRUE(d);
    detail.push_back(*d);
  }
  std::vector<Rendered> cases;
  // The brief and the detailed form are answers of one route with one status, so its schema has to
  // take both. The brief list holds four entries, two for each user, and the detailed list two.
  Add(cases, "the brief list", "GET", "/api/v1/users", 200, Collection(brief));
  Add(cases, "the detailed list", "GET", "/api/v1/users", 200, Collection(detail));
  Add(cases, "an empty list", "GET", "/api/v1/users", 200, Collection({}));
  ExpectRenderedFit(Doc(), cases);
}

}  // namespace
}  // namespace tavix::api::openapi
