// Answers of the system routes that models render (not the handlers' records): each fits
// the record the checked-in document gives its row, as our validator reads it and as the
// standard one (Ajv) does.

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevane/application/application.h"
#include "brevane/application/status.h"
#include "brevane/pkg/storage/storage.h"
#include "brevane/pkg/tavcore/device.h"
#include "internal/api/openapi/fit_testing.h"
#include "internal/api/openapi/openapi.h"
#include "internal/api/systemapi/activitylog.h"
#include "internal/api/systemapi/features.h"
#include "internal/api/systemapi/logdefs.h"
#include "internal/api/systemapi/profiles.h"
#include "internal/api/systemapi/stats.h"
#include "internal/api/systemapi/syslogs.h"
#include "internal/api/systemapi/systemapi.h"
#include "internal/model/records.h"
#include "pellix/logger/logger.h"

namespace tavix::api::openapi {
namespace {

namespace json = boost::json;
using namespace fit_testing;

// Feeds hand-made inputs to the renderers of the console core and of systemapi, and holds the JSON
// against the checked-in OpenAPI document. Most tests gather labelled cases and pass them to
// ExpectRenderedFit in one go; the system summary is instead checked member by member through
// ExpectMemberFits, because its helpers render parts and not a whole answer. Whatever a renderer
// would fetch from a running console is supplied by structs and lambdas set up in the test, and
// log output is discarded. The tests share nothing but the document.
TEST(OpenAPIRendered, ConsoleCoreAnswersFitTheirRecords) {
  brevane::application::Status full_status;
  full_status.version = "1.4.0";
  // The values are plain numbers, even for ready, which is a time one second (1000 ms) after
  // startedAt and not a flag. They exceed 32 bits, so the schema must not limit them to that
  // range.
  full_status.info = {{"startedAt", 1780309230000}, {"adoptedDevicesCount", 2}, {"ready", 1780309231000}};
  full_status.controller_status = "READY";
  full_status.restore_percentage = 40;
  brevane::application::Status bare_status;

  // Designated initializers have to follow the order in which the struct declares its members, so
  // moving a member there means moving it here.
  brevane::application::Manifest full_manifest{.name = "drive", .type = "app", .port = 7070, .ui_dir = "/srv/ui",
                                               .ui_cdn = "https://cdn.example.com", .ui_index = "index.html",
                                               .ui_version = "1.4.0", .version = "1.4.0", .swai_version = 2,
                                               .features = {"iscsi"}};
  // Updates, Metadata and Features are filled by position, unlike the device around them.
  // Reordering two members of the same type there would still compile and silently swap the
  // values.
  brevane::tavcore::Device full_device{.UniqueID = "u1", .Mac = "aa:bb:cc:dd:ee:ff", .IP = "192.0.2.7", .Name = "Cam",
                                       .Status = "online", .FirmwareStatus = "upToDate",
                                       .UpdateAvailable = brevane::tavcore::Updates{"2.0", "https://example.com/notes"},
                                       .Firmware = "1.0", .StartupTime = 12, .AdoptionTime = 34, .GUID = "g",
                                       .Shortname = "cam", .Metadata = brevane::tavcore::Metadata{3, true, false},
                                       .Features = brevane::tavcore::Features{true}};

  brevane::storage::Storage full_storage;
  // Fills the members of a disk, including a size of 4000000000000, which needs more than 32 bits,
  // and a list of reasons that is often the part left empty.
  full_storage.Disks.push_back({.Healthy = "good", .Model = "M", .PowerOnHours = 10, .RPM = 7200, .SATA = "6.0", .Serial = "S",
                                .Size = 4000000000000, .Slot = 1, .State = "normal", .Temperature = 31, .Type = "hdd",
                                .Node = "sda", .Reason = {"smart"}});
  // The set names sda and sdb while Disks holds just sda. That does not matter here: the check
  // concerns the shape of the answer, not whether its parts agree.
  full_storage.Spaces.push_back({.Device = "md0", .Health = "healthy", .Action = "", .SpaceType = "raid1", .TotalBytes = 10,
                                 .UsedBytes = 5, .Estimate = 0, .Progress = 0,
                                 .Raid = brevane::storage::Raid{2, 2, {"sda", "sdb"}},
                                 .Reasons = {{.Type = "disk", .Level = "warn", .Slot = 2}}});
  brevane::storage::Storage bare_storage;
  // The default space is needed. With an empty Spaces list there would be no element to show how a
  // missing RAID set renders.
  bare_storage.Spaces.push_back({});  // a space without a RAID set

  // The tavcore bodies are used as they are or under a named key, while the storage summary is
  // wrapped by Single. Its row must also accept the text OK, which stands in until there is a
  // summary.
  std::vector<Rendered> cases = {
      {"a restoring application's status", "GET", "/api/tavcore/status", 200, json::value_from(full_status)},
      {"a starting application's status", "GET", "/api/tavcore/status", 200, json::value_from(bare_status)},
      {"a full manifest", "GET", "/api/tavcore/manifest", 200, json::object{{"apps", json::array{json::value_from(full_manifest)}}}},
      {"a bare manifest", "GET", "/api/tavcore/manifest", 200,
       json::object{{"apps", json::array{json::value_from(brevane::application::Manifest{})}}}},
      {"a full and a bare device", "GET", "/api/tavcore/devices", 200,
       json::object{{"devices", json::array{json::value_from(full_device), json::value_from(brevane::tavcore::Device{})}}}},
      {"no devices", "GET", "/api/tavcore/devices", 200, json::object{{"devices", json::array{}}}},
      {"a storage summary with disks and a RAID set", "GET", "/api/sys/storage", 200, Single(brevane::storage::Render(full_storage))},
      {"a storage summary without a RAID set", "GET", "/api/sys/storage", 200, Single(brevane::storage::Render(bare_storage))},
      {"no storage summary yet", "GET", "/api/sys/storage", 200, Single("OK")},
  };
  ExpectRenderedFit(CheckedInDoc(), cases);
}

// A member of a record's schema in the document, and whether `value` fits it.
void ExpectMemberFits(std::string_view what, std::string_view record, std::string_view member, const json::value& value) {
  // Held by reference, as is the schema taken from it, so neither is copied for the many calls
  // made below.
  const auto& doc = CheckedInDoc();
  // at throws when the record or the member is absent, so renaming one in the document fails the
  // test instead of skipping the check. It looks directly under properties, so the member has to
  // be declared there.
  const auto& schema = doc.at("components").at("schemas").at(record).at("properties").at(member);
  // The whole document goes along with the fragment, since a schema in it can refer to others
  // under components.
  auto fits = Validate(schema, value, doc);
  // EXPECT and not ASSERT, so one misfit does not hide those of later profiles. The error is read
  // just when the check failed, because a success has none.
  EXPECT_TRUE(fits) << what << ": " << (fits ? "" : fits.error().message()) << "\n" << json::serialize(value);
}

// The parts of the system summary its helpers render: the model's hardware figures and
// front panel for every profile (and a model the table does not know), and the features.
TEST(OpenAPIRendered, SystemInfoPartsFitTheirRecord) {
  using systemapi::Profile;
  // Starts with an empty optional, the model the table does not know, and then gains the six
  // profiles: seven entries and two checks for each. The profiles are listed by hand, so a new one
  // has to be added to the list.
  std::vector<std::optional<Profile>> profiles = {std::nullopt};
  for (auto p : {Profile::kA, Profile::kB, Profile::kC, Profile::kD, Profile::kE, Profile::kF}) profiles.emplace_back(p);
  for (const auto& p : profiles) {
    // The letter comes from the enumerator's number: 0 gives A and 2 gives C. Just this label
    // depends on the profiles being numbered from zero without gaps.
    const std::string which = p ? fmt::format("profile {}", static_cast<char>('A' + static_cast<int>(*p))) : "an unknown model";
    ExpectMemberFits(which, "SystemInfoAnswer", "modelSpecs", systemapi::ModelSpecs(p));
    ExpectMemberFits(which, "SystemInfoAnswer", "deviceLayout", systemapi::DeviceLayout(p));
  }
  const auto log = pellix::logger::Discard();
  // None of the callbacks is assigned, so this also requires GetSystemFeatures to manage without
  // them.
  systemapi::FeatureInputs bare;
  ExpectMemberFits("the features of a console with nothing known", "SystemInfoAnswer", "features", systemapi::GetSystemFeatures(bare, log));
  systemapi::FeatureInputs full{.firmware_version = std::string("5.2.0"), .sysid = 5, .application_events_http = true, .zfs = true,
                                .profile_d = true};
  // The chain gives the three entries the same version, 5.0.0, which lies below the firmware
  // version 5.2.0 set above.
  full.dep.file_sharing_ip_tracking = full.dep.local_portal_auto_login = full.dep.storage_setup = "5.0.0";
  full.identity_features = [] { return pellix::Result<systemapi::FeatureInputs::IdentityFeatures>({true, true}); };
  // Says yes to whatever feature it is asked about, so no firmware condition can hold one back.
  full.firmware_supports = [](std::string_view) { return pellix::Result<bool>(true); };
  full.iscsi_supported = [] { return true; };
  full.cloud_storage_offered = [] { return true; };
  ExpectMemberFits("the features of a console that offers them all", "SystemInfoAnswer", "features", systemapi::GetSystemFeatures(full, log));
}

TEST(OpenAPIRendered, DeviceSummariesFitTheirRecord) {
  systemapi::Deps d;
  d.log = pellix::logger::Discard();
  // The table knows a single model, sysid 5. The hardware with SysID 99 below therefore finds no
  // entry, which is the case of an unknown model.
  auto models = systemapi::ModelTable::Parse(R"({"models": [{"sysid": 5, "profile": "B", "model": "M5"}]})");
  ASSERT_TRUE(models) << models.error().message();
  // Comes after the assertion because a failed parse leaves nothing to dereference.
  d.models = *models;
  d.config.version = "1.4.0";
  d.console = [] { return systemapi::ConsoleFacts{.state = "STATE_RUNNING", .startup_time = "2027-01-04T10:00:00Z", .fabric_name = "f",
                                                  .fabric_id = "1"}; };
  d.external_storage_attached = [](const pellix::Context&) { return pellix::Result<bool>(true); };
  const brevane::hardware::Hardware with_usb{.SysID = 5, .ShortName = "M5", .FWVersion = "5.2.0"};
  const brevane::hardware::Hardware unknown{.SysID = 99};
  const json::value io = json::object{{"readKBPS", 0}, {"writeKBPS", 0}, {"timestamp", 0}, {"readIOPS", 0}, {"writeIOPS", 0}};
  // Mixes fractions such as 12.5 with whole numbers, so the rate members of the schema must be
  // numbers and not integers. The object before it covers rates that are all zero.
  const json::value rates = json::object{{"readKBPS", 12.5}, {"writeKBPS", 3.25}, {"timestamp", 1780309230}, {"readIOPS", 0}, {"writeIOPS", 0}};
  const pellix::Context ctx = pellix::Context::Background();
  std::vector<Rendered> cases;
  for (const auto* hw : {&with_usb, &unknown}) {
    const std::string which = hw == &with_usb ? "a model with a USB port" : "a model the table does not know";
    // The older row takes rates and is wrapped by Single; the newer one below passes no rates and
    // is used bare. With two pieces of hardware that makes four cases.
    cases.push_back({which + ", the /api/v1 row", "GET", "/api/v1/systems/device-info", 200,
                     Single(systemapi::DeviceSummary(d, ctx, *hw, hw == &with_usb ? &rates : &io))});
    cases.push_back({which + ", the /api/v2 row", "GET", "/api/v2/systems/device-info", 200, systemapi::DeviceSummary(d, ctx, *hw, nullptr)});
  }
  ExpectRenderedFit(CheckedInDoc(), cases);
}

TEST(OpenAPIRendered, StatisticsFitTheirRecords) {
  const auto log = pellix::logger::Discard();
  // Both ends count: from 0 to 120 in steps of 60 gives the times 0, 60 and 120, hence 3 samples.
  // Change the four numbers together.
  const systemapi::StatsTimeWindow w{.start = 0, .end = 120, .interval = 60, .samples = 3};
  // Slot 1 holds the disk old at time 0 and S1 at 60, so its disk changes within the window. The
  // last row also has slot id 1 but is a cache slot, so the id alone does not tell the two apart.
  // Slot 2 has a row at 60 and none at 0 or 120. Each row leaves out some figures, so absent
  // values are rendered too.
  std::vector<systemapi::DiskStatRow> disks = {
      {.timestamp = 0, .slot_id = "1", .type = "HDD", .serial = "old", .temperature = 30.0},
      {.timestamp = 60, .slot_id = "1", .type = "HDD", .serial = "S1", .temperature = 31.5, .read_kbps = 1, .write_kbps = 2,
       .bad_sector_count = 0},
      {.timestamp = 60, .slot_id = "2", .type = "SSD", .serial = "S2", .life_span = 97},
      {.timestamp = 120, .slot_id = "1", .is_cache_slot = true, .type = "NVMe", .serial = "S3"},
  };
  // The pool has one row, at 60, so the samples at 0 and 120 have no data behind them. The calls
  // with an empty list have no rows for any sample.
  std::vector<Rendered> cases = {
      {"a pool's rates with a gap", "GET", "/api/v1/systems/storage-io-stats", 200,
       Single(systemapi::FillIOStatHistory(w, {{.timestamp = 60, .read_kbps = 1.5, .write_kbps = 2}}, log))},
      {"a pool without rates", "GET", "/api/v1/systems/storage-io-stats", 200, Single(systemapi::FillIOStatHistory(w, {}, log))},
      {"disks of every kind, a slot that changed its disk and a cache slot", "GET", "/api/v2/systems/disk-stats", 200,
       systemapi::FillDiskStatsHistory(w, disks, log)},
      {"no disks", "GET", "/api/v2/systems/disk-stats", 200, systemapi::FillDiskStatsHistory(w, {}, log)},
  };
  ExpectRenderedFit(CheckedInDoc(), cases);
}

TEST(OpenAPIRendered, SystemLogsAndTheirDefinitionsFitTheirRecords) {
  std::vector<Rendered> cases;
  const std::vector<tavix::features::HardwareFeature> none;
  std::vector<tavix::features::HardwareFeature> all;
  // Builds the list by casting the numbers from 0 up to the count, so a feature added within that
  // range is picked up without a change here. It relies on the enumerators having no gaps.
  for (int f = 0; f < tavix::features::kHardwareFeatureCount; ++f) all.push_back(static_cast<tavix::features::HardwareFeature>(f));
  // The first element names std::pair and so fixes the type for the two in plain braces after it.
  for (auto [scope, name] : {std::pair{systemapi::LogScope::kAll, "all"}, {systemapi::LogScope::kFlow, "flow"},
                             {systemapi::LogScope::kAudit, "audit"}}) {
    // The second argument lists the hardware features that are missing: none of them here, all of
    // them in the next case. Three scopes with two lists each make six cases.
    cases.push_back({fmt::format("the definitions of the scope {}", name), "GET", "/api/v2/systems/log-definitions", 200,
                     systemapi::LogDefinitions(scope, none)});
    cases.push_back({fmt::format("the definitions of the scope {} without the hardware", name), "GET",
                     "/api/v2/systems/log-definitions", 200, systemapi::LogDefinitions(scope, all)});
  }
  // Rows of the older log as entries of the system log: one with its data, one without.
  json::array logs;
  const auto log = pellix::logger::Discard();
  // The second event has a type but no data, so the name its template asks for has no value. The
  // conversion must still succeed, or the assertion below ends the test.
  for (const auto* event : {R"({"type": "shareCreated", "data": {"name": "Team"}})", R"({"type": "somethingElse"})"}) {
    model::SysLog row;
    row.category = "activity";
    row.event.value = json::parse(event);
    row.template_revision = 2;
    row.template_text = "{name} made";
    row.created_at = tvorm::Time(std::chrono::seconds(1780309230));
    auto entry = systemapi::ConvertSysLog(row, *log);
    ASSERT_TRUE(entry) << entry.error().message();
    logs.push_back(entry->json);
  }
  cases.push_back({"older rows in a page of the system log", "GET", "/api/v2/systems/logs", 200,
                   json::object{{"logs", logs}, {"nextToken", "abc"}}});
  // Leaves nextToken out altogether, so the schema may not require it, whereas the page before
  // carries one.
  cases.push_back({"an empty last page", "GET", "/api/v2/systems/logs", 200, json::object{{"logs", json::array{}}}});
  ExpectRenderedFit(CheckedInDoc(), cases);
}

// The shared drives' file activities as entries of the older log: a page with more to
// come, of activities by a user, by one who is gone and by the system, and the last page.
TEST(OpenAPIRendered, FileActivityLogPagesFitTheirRecord) {
  namespace fa = tavix::fileactivity;
  const std::string team = "11111111-1111-1111-1111-111111111111";
  const std::string ann = "aaaaaaaa-0000-0000-0000-000000000001";
  // The creation time is a fixed base plus the id, so a higher id is also a later activity: id 3
  // falls one second after id 2. The paging below depends on the two orders agreeing.
  auto row = [&](std::int64_t id, fa::Action action, const std::string& user, const std::string& path) {
    fa::FileActivity r;
    r.ID = id;
    r.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + id));
    r.UserID = user;
    r.action = action;
    r.DriveID = team;
    r.IsSharedDrive = true;
    r.root_type = fa::ROOT_TYPE_DATA;
    r.Path = path;
    return r;
  };
  auto folder = row(3, fa::ACTION_CREATE, ann, "/docs/new");
  folder.IsDir = true;
  // Kept newest first, ids 3, 2 and 1. The listing below walks this order and stops at its limit,
  // so another order would return the wrong rows.
  const std::vector<fa::FileActivity> rows = {folder, row(2, fa::ACTION_CREATE, "aaaaaaaa-0000-0000-0000-00000000dead", "/a.txt"),
                                              row(1, fa::ACTION_TAKE_SNAPSHOT, std::string(fa::kSystemUserID), "")};
  systemapi::ActivityLogDeps d;
  d.log = pellix::logger::Discard();
  // Knows ann alone; any other id is a failure and not an empty user, which is how the deleted
  // account of row 2 appears. Like the other lambdas it refers to locals of this test, which have
  // to outlive d.
  d.user = [&](const std::string& id) -> pellix::Result<systemapi::ActivityLogUser> {
    if (id == ann) return systemapi::ActivityLogUser{.full_name = "Ann Admin", .manages_drives = true};
    return pellix::Failf("no such user");
  };
  d.drive = [&](const std::string& id) -> pellix::Result<std::optional<systemapi::ActivityLogDrive>> {
    if (id == team) return systemapi::ActivityLogDrive{.name = "Team", .type = "shared"};
    // An unknown drive is an empty success here, in contrast to an unknown user above, which is an
    // error.
    return std::nullopt;
  };
  d.shared_drive_id = [](const pellix::Context&, const std::string&) -> pellix::Result<std::optional<std::string>> {
    return std::nullopt;
  };
  d.list = [&](const pellix::Context&, const fa::SysLogQueryOptions& o) -> pellix::Result<std::vector<fa::FileActivity>> {
    std::vector<fa::FileActivity> out;
    for (const auto& r : rows) {
      // Continues strictly after the cursor, comparing time first and id second, so rows of the
      // same second are neither repeated nor lost. With a cursor at row 2, rows 3 and 2 are
      // skipped and row 1 is returned. Without both a time and a non-zero id nothing is skipped.
      if (o.Before && o.StartID != 0 && !(std::tie(r.CreatedAt, r.ID) < std::tie(*o.Before, o.StartID))) continue;
      // Tested before the push, so the result does not grow past the limit, and a limit of 0 gives
      // no rows.
      if (static_cast<int>(out.size()) >= o.Limit) break;
      out.push_back(r);
    }
    return out;
  };
  const auto ctx = pellix::Context::Background();
  // Two of three rows fit on the page, so one remains and the answer has to offer a token.
  auto first = systemapi::QueryFileActivityLogs(ctx, d, {.caller = ann, .limit = 2});
  ASSERT_EQ(first.status, 200) << first.message;
  // Guards the point of the case: without a token the body could still fit the schema, and the
  // page with more to come would go untested.
  ASSERT_TRUE(first.body.contains("nextToken")) << json::serialize(first.body);
  auto all = systemapi::QueryFileActivityLogs(ctx, d, {.caller = ann});
  ASSERT_EQ(all.status, 200) << all.message;
  // The bodies come complete from the query, so they are passed on without Single or Collection.
  ExpectRenderedFit(CheckedInDoc(), {{"a page with more to come", "GET", "/api/v1/systems/logs", 200, first.body},
             {"every activity on one page", "GET", "/api/v1/systems/logs", 200, all.body}});
}

}  // namespace
}  // namespace tavix::api::openapi
