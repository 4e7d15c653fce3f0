// Answers of the share-link, search and remote backup rows that the models render (not
// the handlers' records): each, full and bare, fits the schema the document gives its row,
// as our validator reads it and as the standard one (Ajv) does.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "internal/api/acl/acl.h"
#include "internal/api/openapi/fit_testing.h"
#include "internal/api/openapi/openapi.h"
#include "internal/model/file_item.h"
#include "internal/model/file_sharing.h"
#include "internal/model/payloads.h"
#include "internal/model/remote_backup.h"
#include "pellix/http/responses/responses.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::openapi {
namespace {

namespace json = boost::json;
using namespace fit_testing;
namespace responses = pellix::http::responses;

// Takes seconds since the epoch as they are, with no base added, so callers pass full values such
// as 1780000000.
model::Time At(std::int64_t seconds) { return model::Time(std::chrono::seconds(seconds)); }

// A file with everything an item may show, and a bare one.
model::Item FullItem() {
  model::Item i;
  i.name = "report.pdf";
  i.extension = "pdf";
  // Octal again: 0644 is 420 in decimal, read and write for the owner and read for everyone else.
  i.mode = 0644;
  i.birth_time = At(1780000000);
  i.modify_time = At(1780000100);
  i.path = "/docs/report.pdf";
  i.size = 4096;
  i.type = "document";
  i.owner = model::UserFullName{};
  i.owner.id = *tvorm::ParseUuid("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
  // The chain runs from right to left, so full_name is set first and first_name gets the same
  // text.
  i.owner.first_name = i.owner.full_name = "Una";
  i.acl = model::ItemACL{.effective_permissions = json::value(api::acl::MaskBits(0x1F01FF))};
  // A lock with an expiry but neither an auto-lock time nor a word on its contents, so a partly
  // filled WORM part is checked as well.
  i.worm = model::WormFileEmbed{.lock_status = "locked", .expires_at = At(1790000000), .auto_lock_at = {}, .contains_locked = {}};
  return i;
}

TEST(OpenAPIRendered, GuestLinkViewsFitTheirRecord) {
  model::User una;
  una.first_name = una.full_name = "Una";
  std::vector<Rendered> cases;
  // Filled by position below: name, type and password, then whether the link has a creator, then
  // whether it takes uploads. Swapping the two flags would compile without a complaint.
  struct Case {
    std::string name, type, password;
    bool creator, upload;
  };
  for (const auto& k :
       {Case{"a public link with a password", "public", "hash", true, true}, Case{"a public link", "public", "", false, false},
        Case{"a users-only link", "users-only", "", true, false}}) {
    model::FileSharing l;
    l.token = "T0kEn";
    l.type = k.type;
    l.password = k.password;
    // Without the flag the link has no creator at all, as in the second case, and PublicView has
    // to render it all the same.
    if (k.creator) l.created_by_user = una;
    // Only the first case takes uploads, so it alone gets an expiry, an access limit and a size
    // limit of 1 << 20, which is 1048576 bytes. The others render these fields with their
    // defaults.
    if (k.upload) {
      l.expires_at = At(1790000000);
      l.access_limit = 3;
      l.max_upload_file_size = 1 << 20;
      l.size_limit_mode = "custom";
    }
    auto view = l.PublicView();
    ASSERT_TRUE(view) << view.error().message();
    // As the handler adds to it.
    auto& o = view->as_object();
    // o refers to the object inside view, so these members end up in the answer pushed below. They
    // have to be written before view is wrapped, or the case would lack them.
    o["guestUpload"] = k.upload;
    o["maxUploadSize"] = l.max_upload_file_size;
    o["sizeLimitMode"] = l.size_limit_mode;
    cases.push_back({k.name, "GET", "/api/v1/file-sharing/public/link-info", 200, Single(*view)});
  }
  ExpectRenderedFit(Doc(), cases);
}

TEST(OpenAPIRendered, LinkItemsAndSearchHitsFitTheirRecord) {
  model::Resource folder;
  folder.item = FullItem();
  folder.item.is_dir = true;
  // In decimal this is 2147484141, just above the signed limit of 2147483647. The low bits, 0x1ED,
  // are 0755 in octal.
  folder.item.mode = 0x800001EDu;  // a folder's mode: past what a signed 32-bit number holds
  folder.item.name = "docs";
  // FullItem brings an extension along, which has to go once the item stands for a folder.
  folder.item.extension.clear();
  folder.num_dirs = 1;
  folder.num_files = 2;
  // One full and one default entry, both nested in the folder, so the entries are checked along
  // with it.
  folder.items = model::Items{FullItem(), model::Item{}};
  model::Resource file;  // a bare file: no entries
  file.item.name = "a.txt";
  std::vector<Rendered> cases;
  // Two records on three rows give six cases; the rows share one rendering, so they have to agree
  // on what an item looks like.
  for (const auto* r : {&folder, &file}) {
    const std::string which = r == &folder ? "a folder with its entries" : "a bare file";
    cases.push_back(
        {"a guest reads " + which, "GET", "/api/v1/file-sharing/public/resources/{resourcePath}", 200, Single(r->BriefObject())});
    cases.push_back({"a guest reads the link's item, " + which, "GET", "/api/v1/file-sharing/public/resources", 200,
                     Single(r->BriefObject())});
    cases.push_back({"a user reads " + which, "GET", "/api/v1/file-sharing/links/{linkId}/resources/{resourcePath}", 200,
                     Single(r->BriefObject())});
  }
  json::array hits;
  // The loop reads from a list of temporary items, which lives until the loop ends, so the
  // reference stays valid throughout.
  for (const auto& i : {FullItem(), model::Item{}}) {
    auto brief = i.ToBrief();
    ASSERT_TRUE(brief) << brief.error().message();
    hits.push_back(*brief);
  }
  // The first list is a copy of hits with two entries, the second is empty. Each goes to three
  // rows, which makes six cases, and list.empty() chooses the name.
  for (const auto& list : {hits, json::array{}}) {
    const std::string which = list.empty() ? " finds nothing" : " finds a full and a bare item";
    cases.push_back({"a guest's search" + which, "GET", "/api/v1/file-sharing/public/search", 200, Collection(list)});
    cases.push_back(
        {"a user's search in a link" + which, "GET", "/api/v1/file-sharing/links/{linkId}/search", 200, Collection(list)});
    cases.push_back({"a search of the drives" + which, "GET", "/api/v1/search", 200, Collection(list)});
  }
  ExpectRenderedFit(Doc(), cases);
}

// The archive rows of the links answer a refusal of the archive store (a selection of
// nothing it may pack, an archive that is not there, too many being built) by its status
// alone, the body null.
TEST(OpenAPIRendered, LinkArchiveRefusalsMayBeNull) {
  std::vector<Rendered> cases;
  // The first element spells out std::pair and so fixes the type of the list; the plain braces
  // after it are converted to that type. Without it the compiler could not deduce what to loop
  // over.
  for (const auto& [method, op] : {std::pair{"POST", "/api/v1/file-sharing/public/archives"},
                                   {"POST", "/api/v1/file-sharing/links/{linkId}/archives"},
                                   {"DELETE", "/api/v1/file-sharing/public/archives/{archivePath}"},
                                   {"GET", "/api/v1/file-sharing/public/archives/{archivePath}"}}) {
    // Three statuses on four rows make twelve cases.
    for (int status : {403, 404, 503}) {
      // The body is a plain null and is not put through Single, so the schema of each refusal has
      // to allow null in place of the envelope.
      cases.push_back({fmt::format("{} {} refused {}", method, op, status), method, op, status, nullptr});
    }
  }
  ExpectRenderedFit(Doc(), cases);
}

TEST(OpenAPIRendered, GuestArchiveStatesFitTheirRecord) {
  model::FileSharingArchiveStatus ready{.ready = true, .progress = std::nullopt};
  // The time left is 1500 milliseconds, one and a half seconds, so it is not a whole number of
  // seconds.
  model::FileSharingArchiveStatus timed{
      .ready = false,
      .progress = model::FileSharingArchiveProgress{
          .eta = model::DurationSec{std::chrono::milliseconds(1500)}, .speed = 2e6, .progress = 40}};
  // Progress is present but holds only defaults, so no time left is known. The next state has no
  // progress at all, which is a different form.
  model::FileSharingArchiveStatus untimed{.ready = false, .progress = model::FileSharingArchiveProgress{}};
  model::FileSharingArchiveStatus unknown{.ready = false, .progress = std::nullopt};
  std::vector<Rendered> cases;
  const std::string op = "/api/v1/file-sharing/public/archive-task-status/{archivePath}";
  for (const auto& [name, s] : {std::pair{"a built archive", ready},
                                {"one being built, its time left known", timed},
                                {"one being built, its time left not known", untimed},
                                {"one being built, no progress yet", unknown}}) {
    auto brief = s.ToBrief();
    ASSERT_TRUE(brief) << brief.error().message();
    // The status follows the state: the built archive is checked against the 200 answer, the three
    // still being built against the 202 answer.
    cases.push_back({name, "GET", op, s.ready ? 200 : 202, Single(*brief)});
  }
  ExpectRenderedFit(Doc(), cases);
}

// Builds the body with the server's own response types, so the list cases carry the paging part
// that a real collection has. Takes the array by value, so a caller can pass a list it still
// needs.
json::value Paged(json::array data) {
  auto body = responses::NewCollectionArbitraryResponse(std::move(data));
  // The count is read from the body because data has been moved from by now and its size can no
  // longer be relied on. Four tasks give 4, an empty list gives 0.
  const auto n = static_cast<std::uint32_t>(body.data.as_array().size());
  body.SetPaging(0, 0, n);
  return responses::ToJSON(body);
}

// A run with all a run may show: going on, its time left known, files being copied.
model::RemoteBackupTaskRun FullRun() {
  model::RemoteBackupTaskRun run;
  run.id = *tvorm::ParseUuid("6f1e2d3c-4b5a-4c8e-9a43-0c5a2b0e3f57");
  // The three times share one instant. finished_at is left alone, as the run is still going on.
  run.created_at = run.updated_at = run.started_at = At(1780000000);
  run.status = "running";
  run.error_codes.items = {"E_REMOTE_UNREACHABLE"};
  run.report = tvorm::Json{json::object{{"jobs", json::object{}}, {"progress", 40}, {"resumes", 1}}};
  // Ninety seconds left, 40 as progress and two current items; the untimed task below takes away
  // the first and the last of these.
  run.progress = model::RemoteBackupTaskRunProgress{
      .eta = model::DurationSec{std::chrono::seconds(90)}, .progress = 40, .current_items = {{"a.txt"}, {"b.txt"}}};
  return run;
}

TEST(OpenAPIRendered, RemoteBackupTasksFitTheirRecord) {
  model::RemoteBackupTask full;
  full.id = *tvorm::ParseUuid("1c3e5a7b-2d4f-4a6b-8c9d-0e1f2a3b4c5d");
  full.name = "nightly";
  full.remote.type = "rsync";
  full.remote.transport = "sshPath";
  full.remote.tavix_device_id = "peer-1";
  full.remote.oauth2_account = "una@example.com";
  full.remote.root_path = "/backups";
  full.remote.port = 22;
  full.schedule = model::SnapshotSchedule{
      .interval = 60, .weekdays = "1,3", .monthdays = "", .first_run_time = "01:00", .last_run_time = "05:00", .enable = true};
  full.source_dirs.items = {"/shared/Team"};
  full.created_by.id = *tvorm::ParseUuid("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
  full.created_by.username = "una";
  full.created_by.status = "active";
  // Gives last_task_run a value, and with it the progress inside; the copy named untimed reaches
  // through both with arrows and relies on them.
  full.last_task_run = FullRun();
  full.next_task_run_time = At(1780086400);
  full.deleted_at = At(1780090000);
  full.restorable = true;
  full.need_reauth = false;
  full.storage_usage = 1 << 30;
  full.pause_reason = "cloud storage is being moved";
  // A run going on whose time left is not known, and a deleted task's deletion.
  model::RemoteBackupTask untimed = full;
  // untimed is a copy, so emptying its run leaves the run of full as it was. The progress itself
  // stays, without a time left and without items.
  untimed.last_task_run->progress->eta.reset();
  untimed.last_task_run->progress->current_items.clear();
  // Copied from full and not from untimed, so it keeps the deletion time and all the rest.
  model::RemoteBackupTask deleted = full;
  // The whole run is replaced by a fresh one first; the status and finish time have to follow, or
  // this assignment would wipe them out.
  deleted.last_task_run = model::RemoteBackupTaskRun{};
  deleted.last_task_run->status = std::string(model::kRunDeleted);
  deleted.last_task_run->finished_at = At(1780090000);
  model::RemoteBackupTask bare;  // no owner, no run, nothing scheduled
  // The one field set on the bare task; everything else is rendered from its default.
  bare.remote.type = "s3";
  std::vector<Rendered> cases;
  json::array listed;
  // Pairs a name with the address of a task, so the tasks are not copied. The four tasks give
  // twelve cases in the loop.
  for (const auto& [which, t] : {std::pair{"a full task", &full},
                                 {"a task whose run's time left is not known", &untimed},
                                 {"a deleted task", &deleted},
                                 {"a bare task", &bare}}) {
    auto detail = t->ToDetail();
    ASSERT_TRUE(detail) << detail.error().message();
    cases.push_back({std::string(which) + " made", "POST", "/api/v1/remote-backup/tasks", 200, Single(*detail)});
    cases.push_back({std::string(which) + " read", "GET", "/api/v1/remote-backup/tasks/{taskId}", 200, Single(*detail)});
    cases.push_back({std::string(which) + " changed", "PATCH", "/api/v1/remote-backup/tasks/{taskId}", 200, Single(*detail)});
    // The list reuses the details rendered for the single rows, so a listed task is held to the
    // same form as one that is read.
    listed.push_back(*detail);
  }
  cases.push_back({"the tasks", "GET", "/api/v1/remote-backup/tasks", 200, Paged(listed)});
  // The braces make an empty array, so this checks the paging of a list with a count of 0.
  cases.push_back({"no tasks", "GET", "/api/v1/remote-backup/tasks", 200, Paged({})});
  ExpectRenderedFit(Doc(), cases);
}

TEST(OpenAPIRendered, RemoteBackupAccountsFitTheirRecord) {
  model::RemoteBackupAccount full;
  full.id = *tvorm::ParseUuid("26e6e0b2-53fc-4b59-a5a3-01f644778383");
  full.remote_type = "googleDrive";
  full.account = "una@example.com";
  full.created_at = full.updated_at = At(1780000000);
  // One task with a run, a name and both flags set, and one left at its defaults. The bare account
  // has no tasks.
  full.tasks = {model::RemoteBackupAccountTask{
                    .id = {}, .name = "nightly", .last_task_run = FullRun(), .need_reauth = true, .deleted = true},
                model::RemoteBackupAccountTask{}};
  // Metadata is stored as JSON text, not as a value. The number in it is past what 32 bits can
  // hold, signed or not.
  full.metadata.text = R"({"quota": 15000000000})";
  model::RemoteBackupAccount bare;
  std::vector<Rendered> cases;
  json::array listed;
  for (const auto* a : {&full, &bare}) {
    auto brief = a->ToBrief();
    ASSERT_TRUE(brief) << brief.error().message();
    const std::string which = a == &full ? "an account with its tasks" : "a bare account";
    // Each account is checked alone on this row and then once more as part of the list below.
    cases.push_back({which + " checked", "POST", "/api/v1/remote-backup/check-account/{accountId}", 200, Single(*brief)});
    listed.push_back(*brief);
  }
  cases.push_back({"the accounts", "GET", "/api/v1/remote-backup/accounts", 200, Paged(listed)});
  ExpectRenderedFit(Doc(), cases);
}

TEST(OpenAPIRendered, BackupCalendarAndDestinationsFitTheirRecords) {
  // The task is held by a shared pointer, so the run that took place and the one still to come
  // refer to the same object and no copy is made.
  auto task = std::make_shared<model::RemoteBackupTask>();
  task->id = *tvorm::ParseUuid("1c3e5a7b-2d4f-4a6b-8c9d-0e1f2a3b4c5d");
  task->name = "nightly";
  model::TaskRun done;
  done.status = "succeeded";
  done.created_at = done.started_at = done.updated_at = done.finished_at = At(1780000000);
  model::TaskRun pending;  // made, not started
  pending.status = "pending";
  pending.created_at = At(1780000000);
  model::RemoteBackupScheduleOverview overview;
  // Runs that took place have a run and a zero scheduled_at. One of them has no task, so a null
  // task has to render too.
  overview.occurred_runs = {{.run = done, .task = task, .scheduled_at = model::kZeroTime},
                            {.run = pending, .task = nullptr, .scheduled_at = model::kZeroTime}};
  // The reverse of the occurred runs: no run yet, but a real time at which it is due.
  overview.scheduled_runs = {{.run = std::nullopt, .task = task, .scheduled_at = At(1780086400)}};
  std::vector<Rendered> cases;
  model::RemoteBackupScheduleOverview empty;
  for (const auto* o : {&overview, &empty}) {
    auto brief = o->ToBrief();
    ASSERT_TRUE(brief) << brief.error().message();
    cases.push_back({o == &overview ? "a calendar with runs" : "an empty calendar", "GET",
                     "/api/v1/systems/remote-backup/schedule-overview", 200, Single(*brief)});
  }
  // One provider has a single region and the other has none, so a filled and an empty list stand
  // side by side.
  model::RemoteBackupRegionList regions{.s3 = {{"us-east-1", "US East (N. Virginia)"}}, .wasabi = {}};
  auto listed_regions = regions.ToBrief();
  ASSERT_TRUE(listed_regions);
  cases.push_back({"the regions", "GET", "/api/v1/systems/remote-backup/region-list", 200, Single(*listed_regions)});
  model::DirEntry drive{.path = "Team",
                        .name = "Team",
                        .drive_type = "shared",
                        .acl = std::pair<std::string, std::string>{"acl", "idle"},
                        .worm_mode = "compliance"};
  // Only the path and the name are given; the empty braces leave the drive type, ACL and WORM mode
  // unset, all of which drive has.
  model::DirEntry folder{.path = "backups", .name = "backups", .drive_type = {}, .acl = {}, .worm_mode = {}};
  json::array entries;
  for (const auto* e : {&drive, &folder}) {
    auto brief = e->ToBrief();
    ASSERT_TRUE(brief);
    entries.push_back(*brief);
  }
  cases.push_back({"a destination's folders", "GET", "/api/v1/systems/remote-backup/destinations/{remoteId}/{resourcePath}", 200,
                   Paged(entries)});
  ExpectRenderedFit(Doc(), cases);
}

}  // namespace
}  // namespace tavix::api::openapi
