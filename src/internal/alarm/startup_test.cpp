// The manifest filter, the default alarm sets and the start-up work over a real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/json.hpp>

#include "internal/alarm/alarm.h"
#include "internal/alarm/manifest.h"
#include "internal/alarm/tables.h"
#include "internal/alarm/testing/quiet_options.h"
#include "internal/model/basic.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/model/notification.h"
#include "internal/model/sys_event.h"
#include "internal/sysevent/registry.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::alarm {
namespace {

namespace json = boost::json;
using features::HardwareFeature;

// Reads in binary mode so that no byte is translated, because one test compares the filter's
// output with this text byte for byte. A file that cannot be opened yields an empty string, which
// then fails in the JSON parser.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Points into the source tree, so the tests check the manifest kept under configs and not a copy
// made for them.
const std::filesystem::path kShipped = std::filesystem::path(TAVIX_SOURCE_DIR) / "configs" / "alarm-manifest.json";

// Collects trigger ids over the whole manifest, or from the named category when one is given. It
// reads keys with at(), so a manifest without the expected keys ends the test with an exception
// instead of an empty set.
std::set<std::string> ManifestTriggers(const json::value& doc, std::string_view category = "") {
  std::set<std::string> out;
  for (const auto& c : doc.at("trigger_categories").as_array()) {
    if (!category.empty() && c.at("id").as_string() != category) continue;
    for (const auto& t : c.at("triggers").as_array()) out.emplace(t.at("id").as_string());
  }
  return out;
}

TEST(ShippedManifest, HoldsEveryDefaultAndMailTrigger) {
  auto doc = json::parse(Slurp(kShipped));
  const auto triggers = ManifestTriggers(doc);
  // Pins the size of the table: adding or dropping a default alarm means changing this number and
  // the other 98s in these tests.
  EXPECT_EQ(DefaultAlarmTitles().size(), 98U);
  for (const auto& a : DefaultAlarmTitles()) {
    EXPECT_TRUE(triggers.contains(std::string(a.trigger_id))) << a.trigger_id;
    // Each trigger sits in the category its id begins with.
    const std::string category(a.trigger_id.substr(0, a.trigger_id.find('.')));
    // Takes the text before the first dot as the category, so "storage.pool.failed" must be listed
    // under "storage" and not merely somewhere in the manifest.
    EXPECT_TRUE(ManifestTriggers(doc, category).contains(std::string(a.trigger_id))) << a.trigger_id;
  }
  int mails = 0;
  for (const auto& e : sysevent::GetAllEventDefinitions()) {
    // Events declared in the testing proto file are left out, so their mails need no trigger in
    // the shipped manifest.
    if (e.MessageType()->file()->name() == "testing_events.proto") continue;
    if (const auto* m = e.GetMailDefinition()) {
      ++mails;
      EXPECT_TRUE(triggers.contains(m->alarm_id())) << m->alarm_id();
    }
  }
  // Without this check the loop above would also pass if no event definition had a mail at all.
  EXPECT_GT(mails, 0);
}

TEST(ManifestFilter, ByMissingHardware) {
  const std::string manifest = Slurp(kShipped);
  const auto all = json::parse(manifest);
  const std::set<std::string> iscsi_worm = {
      "activity.iscsi.lun.created",        "activity.iscsi.lun.unmapped.from.host.group",
      "activity.iscsi.lun.size.changed",   "activity.iscsi.lun.removed",
      "activity.iscsi.host.group.created", "activity.iscsi.host.group.deleted",
      "activity.iscsi.host.group.disabled", "activity.shared.worm.drive.added",
      "activity.shared.worm.drive.deleted", "activity.shared.worm.drive.duplicated",
      "activity.worm.settings.reset"};

  // Every feature present: the file's bytes unchanged.
  auto same = FilterManifest(manifest, BuildManifestFilters({}));
  // ASSERT is needed before the dereference below, since a failed result holds no manifest to
  // compare.
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, manifest);

  // No iSCSI and no WORM: "activity" loses those eleven, in place; the rest is untouched.
  auto filters = BuildManifestFilters({HardwareFeature::kISCSI, HardwareFeature::kSharedWormDrive});
  // The size is checked before the indexing below, because operator[] on the map would add an
  // empty "activity" entry if there were none.
  ASSERT_EQ(filters.size(), 1U);
  // Both sides are compared as sets, so the order in which the filter lists its ids does not
  // matter here.
  EXPECT_EQ(std::set<std::string>(filters["activity"].begin(), filters["activity"].end()), iscsi_worm);
  auto got = FilterManifest(manifest, filters);
  ASSERT_TRUE(got) << got.error().message();
  auto doc = json::parse(*got);
  // The expected list is built from the unfiltered manifest and kept as a vector, so the later
  // comparison also fails if the remaining triggers change their order.
  std::vector<std::string> want_activity;
  for (const auto& c : all.at("trigger_categories").as_array()) {
    if (c.at("id") != "activity") continue;
    for (const auto& t : c.at("triggers").as_array()) {
      if (!iscsi_worm.contains(std::string(t.at("id").as_string()))) want_activity.emplace_back(t.at("id").as_string());
    }
  }
  std::vector<std::string> got_activity;
  for (const auto& c : doc.at("trigger_categories").as_array()) {
    if (c.at("id") == "activity") {
      for (const auto& t : c.at("triggers").as_array()) got_activity.emplace_back(t.at("id").as_string());
    } else {
      // Other categories and every other key keep their content.
      bool found = false;
      // Looks for an equal category anywhere in the original, which proves the content is
      // unchanged but not the position.
      for (const auto& orig : all.at("trigger_categories").as_array()) found |= orig == c;
      EXPECT_TRUE(found) << c.at("id");
    }
  }
  // Catches a wrongly removed trigger as well as one that was left in, and any change of order
  // between the survivors.
  EXPECT_EQ(got_activity, want_activity);
  EXPECT_EQ(doc.at("name"), all.at("name"));
  EXPECT_EQ(doc.at("actions"), all.at("actions"));

  // Features whose events have no trigger filter nothing.
  EXPECT_TRUE(BuildManifestFilters({HardwareFeature::kUSBDrive, HardwareFeature::kRaidTypeChange,
                                    HardwareFeature::kDriveOnlineState})
                  .empty());
  // The whole set of removable triggers, by feature.
  EXPECT_EQ(FilteredTriggerIDs({HardwareFeature::kSSDCache}),
            (std::set<std::string>{"storage.cache.removed", "storage.pool.cache.removed"}));
  // Two features give the union of their triggers: two ids from bad blocks and one from the disk
  // enclosure.
  EXPECT_EQ(FilteredTriggerIDs({HardwareFeature::kBadBlocks, HardwareFeature::kDiskEnclosure}),
            (std::set<std::string>{"storage.pool.bad.blocks.detected", "storage.pool.bad.blocks.at.risk",
                                   "storage.disk.enclosure.disconnected"}));
}

// Shows which malformed parts the filter passes through and which make it fail. The filter used
// here names a single trigger, so whatever else disappears from an output is an error.
TEST(ManifestFilter, OddManifests) {
  const ManifestFilters filters{{"activity", {"activity.iscsi.lun.created"}}};
  // A case is judged by the first field that applies: a non-empty error, then the exact text in
  // want, then want_json compared as parsed JSON.
  struct Case {
    std::string name, manifest;
    std::optional<std::string> want;  // the exact output; nullopt: compare as JSON with `want_json`
    std::string want_json;
    std::string error;
  };
  // The first two cases expect the input text itself, with its space after the colon. In the
  // third, the listed trigger survives under the numeric id 3 but goes from the last "activity"
  // entry, while the broken "activity" entry before it stays and does not end the search.
  const std::vector<Case> cases = {
      {"no categories", R"({"name": "drive"})", R"({"name": "drive"})", "", ""},
      {"categories not a list", R"({"trigger_categories": {"id": "activity"}})",
       R"({"trigger_categories": {"id": "activity"}})", "", ""},
      {"a category without a text id or a trigger list stays",
       R"({"trigger_categories": [{"id": 3, "triggers": [{"id": "activity.iscsi.lun.created"}]},
                                  {"id": "activity", "triggers": "none"}, "odd",
                                  {"id": "activity", "triggers": [{"id": "activity.iscsi.lun.created"}, {"id": 1}, 2,
                                                                  {"id": "activity.other"}]}]})",
       std::nullopt,
       R"({"trigger_categories": [{"id": 3, "triggers": [{"id": "activity.iscsi.lun.created"}]},
                                  {"id": "activity", "triggers": "none"}, "odd",
                                  {"id": "activity", "triggers": [{"id": 1}, 2, {"id": "activity.other"}]}]})",
       ""},
      {"not JSON", "{trigger", std::nullopt, "", "failed to unmarshal manifest"},
      // A number beyond a double would be written back as no JSON at all.
      {"a number out of range", R"({"trigger_categories": [{"id": "x", "n": 1E999}]})", std::nullopt, "",
       "failed to marshal filtered manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FilterManifest(c.manifest, filters);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // Compares just the start of the message, so the text that follows, such as a parser's own
      // explanation, can vary.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    } else if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_TRUE(got);
      // Parsing both sides leaves spacing out of the comparison but still checks the order of
      // array elements.
      EXPECT_EQ(json::parse(*got), json::parse(c.want_json));
    }
  }
}

// Covers both generators: one gives plain defaults, the other takes a map from trigger to the
// users whose e-mail choice is the opposite of the default.
TEST(DefaultAlarms, ReceiversAndEmailChoices) {
  // Without administrators every alarm goes to all items and carries no preferences.
  auto none = GenerateDefaultAlarms({});
  ASSERT_EQ(none.size(), 98U);
  for (const auto& a : none) {
    EXPECT_EQ(a.at("actions_data"), json::parse(R"([[{"id":"drive:notify","data":{"receivers":["ALL_ITEMS"]}}]])"));
    EXPECT_TRUE(a.at("per_user_notification_preferences").as_array().empty());
  }
  // The two overrides are picked from opposite sides: "storage.pool.failed" starts with e-mail on
  // and "activity.shared.drive.added" with e-mail off, so flipping is tested in both directions.
  const std::vector<std::string> admins{"a1", "a2"};
  auto alarms = GenerateUserSettingsAlarms(admins, {{"storage.pool.failed", {"a2"}}, {"activity.shared.drive.added", {"a1"}}});
  std::map<std::string, json::value> by_trigger;
  for (const auto& a : alarms) {
    // triggers_data is a list of lists; the inner list must hold exactly one trigger, whose id
    // carries the "drive:" prefix.
    const auto& t = a.at("triggers_data").as_array().at(0).as_array();
    ASSERT_EQ(t.size(), 1U);
    EXPECT_TRUE(t[0].at("data").is_null());
    by_trigger[TriggerFromAlarmID(t[0].at("id").as_string())] = a;
  }
  // The map is keyed by trigger, so a repeated trigger would overwrite its entry and lower this
  // count.
  ASSERT_EQ(by_trigger.size(), 98U);
  // Uses at() so that a missing trigger throws here, where operator[] would add a null value and
  // hide the cause.
  auto prefs = [&](const std::string& trigger) { return by_trigger.at(trigger).at("per_user_notification_preferences"); };
  EXPECT_EQ(by_trigger.at("storage.pool.failed").at("title"), "Storage Pool Array Failed");
  EXPECT_EQ(by_trigger.at("storage.pool.failed").at("triggers_data"),
            json::parse(R"([[{"id":"drive:storage.pool.failed","data":null}]])"));
  EXPECT_EQ(by_trigger.at("storage.pool.failed").at("actions_data"),
            json::parse(R"([[{"id":"drive:notify","data":{"receivers":["a1","a2"]}}]])"));
  // E-mail on by default, flipped off for a2.
  EXPECT_EQ(prefs("storage.pool.failed"), json::parse(R"([{"user_id":"a1","push":false,"email":true},
                                                          {"user_id":"a2","push":false,"email":false}])"));
  // E-mail off by default, flipped on for a1.
  EXPECT_EQ(prefs("activity.shared.drive.added"), json::parse(R"([{"user_id":"a1","push":false,"email":true},
                                                                  {"user_id":"a2","push":false,"email":false}])"));
  // A trigger without an override gives both users the default, which is off for this one.
  EXPECT_EQ(prefs("settings.encryption.key.updated"), json::parse(R"([{"user_id":"a1","push":false,"email":false},
                                                                      {"user_id":"a2","push":false,"email":false}])"));
  int email_on = 0;
  for (const auto& a : DefaultAlarmTitles()) email_on += EmailOnByDefault(a.trigger_id) ? 1 : 0;
  // The 98 default triggers less the 30 listed as starting with e-mail off leave 68.
  EXPECT_EQ(email_on, 68);
  // An unknown trigger is not in the off list either, so this fails if the check for default
  // triggers is dropped from EmailOnByDefault.
  EXPECT_FALSE(EmailOnByDefault("not.a.trigger"));
  EXPECT_EQ(DefaultTitle("settings.remote.backup.task.run.b2.limit.exceeded"),
            "Backup Task Failed - Backblaze B2 Transaction Or Storage Cap Exceeded");
}

// The bare prefix "drive:" stays as it is, because stripping it would leave an empty id. A foreign
// prefix such as "other:" is kept too.
TEST(TriggerIDs, PrefixIsRemovedOnlyFromLongerIDs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"drive:storage.pool.failed", "storage.pool.failed"}, {"drive:", "drive:"}, {"drive:x", "x"},
      {"storage.pool.failed", "storage.pool.failed"},       {"other:x", "other:x"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(TriggerFromAlarmID(in), want) << in;
}

// Stands in for the console and keeps the payloads it is given, so tests can count uploads and
// resets and inspect what was sent.
class FakeConsole final : public brevane::alarm::Manager {
 public:
  pellix::Status ResetAlarms(const pellix::Context&, const json::value& payload) override {
    // The payload is stored before the failure is reported, so a rejected reset still counts as
    // one attempt. The failure cases rely on this when they expect one reset.
    resets.push_back(payload);
    if (fail_reset) return pellix::Failf("unexpected status code(500): down");
    return pellix::Ok();
  }
  pellix::Status SendEvent(const pellix::Context&, const json::value&) override { return pellix::Ok(); }
  pellix::Status UpdateManifest(const pellix::Context&, std::string manifest) override {
    // Stored before the failure check too, so the list counts attempted uploads and not accepted
    // ones.
    manifests.push_back(std::move(manifest));
    if (fail_manifest) return pellix::Failf("request failed: connection refused");
    return pellix::Ok();
  }
  std::vector<json::value> resets;
  std::vector<std::string> manifests;
  bool fail_reset = false, fail_manifest = false;
};

// Writes its three operations into one list, so a test can check the order between different
// operations as well as their arguments.
class RecordingUserAlarms final : public UserAlarms {
 public:
  pellix::Status PatchNewEventsEmailSetting(const std::string& user) override {
    calls.push_back("new " + user);
    return pellix::Ok();
  }
  pellix::Status DeleteUnsupportedEvents(const std::string& user) override {
    calls.push_back("delete " + user);
    return fail_delete ? pellix::Failf("status code 500: down") : pellix::Ok();
  }
  pellix::Status ReplaceDeleteWithRemove(const std::vector<std::string>& admins) override {
    // Records how many administrators were passed, not who they are: "rename 1" for one, "rename
    // 0" for none.
    calls.push_back("rename " + std::to_string(admins.size()));
    return pellix::Ok();
  }
  std::vector<std::string> calls;
  bool fail_delete = false;
};

// Gives a test a database that looks like one before the first start, with one administrator and
// one ordinary member. The console, the user alarms and the log writer belong to the fixture, so
// they outlive the managers created inside test bodies.
class StartUp : public model::modeltest::MigratedTest {
 protected:
  // The base set-up runs before any SQL here. Old group memberships, legacy notification settings
  // and the rename marker are then cleared and the initialized flag is lowered, so rows left by an
  // earlier test cannot change what Init does.
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM groups_users");
    Exec("DELETE FROM user_notification_configs");
    Exec("DELETE FROM key_values WHERE key = 'alarm_replace_delete_with_remove_migration_v2'");
    Exec("UPDATE settings SET alarm_manager_initialized = false");
    // Users are not deleted above, so the insert tolerates rows that exist already.
    for (auto [id, name] : {std::pair{admin_, "boss"}, {member_, "ann"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active') ON CONFLICT DO NOTHING", id, name);
    }
    // Only the first user joins the manager group; the second exists to show that an ordinary
    // member gets no alarms and has no influence on them.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)",
         tvorm::ToString(model::kManagerGroupID), admin_);
  }
  // Builds a new manager over the same database and fakes, which is how a test imitates a restart
  // of the process.
  Manager Make() {
    return Manager(alarmtest::QuietCollaborators({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                                                  .db = Db(),
                                                  .client = &console_,
                                                  .manifest_path = kShipped.string(),
                                                  .user_alarms = users_}));
  }
  // Compares the complete result with one "true" row, so an empty settings table also counts as
  // not initialized.
  bool Initialized() { return Strings("SELECT alarm_manager_initialized::text FROM settings") == std::vector<std::string>{"true"}; }
  // Searches for a part of a line over everything logged so far. Lines from an earlier step still
  // match unless the writer is replaced first.
  bool Logged(std::string_view text) const {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  const std::string admin_ = "20000000-0000-4000-8000-000000000001";
  const std::string member_ = "20000000-0000-4000-8000-000000000002";
  FakeConsole console_;
  std::shared_ptr<RecordingUserAlarms> users_ = std::make_shared<RecordingUserAlarms>();
  std::shared_ptr<pellix::logger::MemoryWriter> lines_ = std::make_shared<pellix::logger::MemoryWriter>();
};

TEST_F(StartUp, FirstStartResetsAndCarriesOldChoices) {
  // The administrator had switched every mail off; the member's settings change nothing.
  auto off = model::UserNotificationConfig::Default(*tvorm::ParseUuid(admin_));
  off.enable = false;
  auto member = model::UserNotificationConfig::Default(*tvorm::ParseUuid(member_));
  // Both rows go in through the model's table, so the migration reads complete legacy settings and
  // not hand-written SQL.
  for (auto* c : {&off, &member}) {
    auto conn = Db()->Acquire(pellix::Context::Background());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(tvorm::Insert(*conn, model::UserNotificationConfigTable(), *c));
  }
  auto m = Make();
  m.Init();
  ASSERT_EQ(console_.manifests.size(), 1U);
  ASSERT_EQ(console_.resets.size(), 1U);
  EXPECT_TRUE(Initialized());
  EXPECT_TRUE(Logged("Alarm manager initialized"));
  // The legacy rows are gone after the migration, including the member's row, which did not affect
  // the alarms.
  EXPECT_EQ(Strings("SELECT count(*)::text FROM user_notification_configs"), std::vector<std::string>{"0"});
  const auto& alarms = console_.resets[0].as_array();
  ASSERT_EQ(alarms.size(), 98U);
  for (const auto& a : alarms) {
    EXPECT_EQ(a.at("actions_data").at(0).at(0).at("data").at("receivers"), json::array{json::value(admin_)});
    const auto& prefs = a.at("per_user_notification_preferences").as_array();
    ASSERT_EQ(prefs.size(), 1U);
    // Every legacy type's mail was off: triggers of legacy types are off, the catalogue-only ones keep their default.
    const std::string trigger = TriggerFromAlarmID(a.at("triggers_data").at(0).at(0).at("id").as_string());
    // A trigger that maps back to a legacy event type takes the old choice, here off. An empty
    // result means no legacy type exists for it, so the default applies.
    const bool legacy = !model::SysEventTypeFromTriggerID(trigger).empty();
    EXPECT_EQ(prefs[0].at("email").as_bool(), legacy ? false : EmailOnByDefault(trigger)) << trigger;
  }
  // The first start does the reset but none of the per-user upkeep.
  EXPECT_TRUE(users_->calls.empty());

  // A second start resets nothing and runs the per-start upkeep for each administrator.
  auto again = Make();
  again.Init();
  EXPECT_EQ(console_.resets.size(), 1U);
  // The manifest is uploaded on this start as well, although the alarms are not reset again.
  EXPECT_EQ(console_.manifests.size(), 2U);
  EXPECT_EQ(users_->calls, (std::vector<std::string>{"new " + admin_, "delete " + admin_, "rename 1"}));
  // The rename runs once.
  again.Init();
  // Three calls from the second start plus "new" and "delete" from this one make five; a repeated
  // rename would make six.
  EXPECT_EQ(users_->calls.size(), 5U);
  EXPECT_EQ(users_->calls.back(), "delete " + admin_);
}

TEST_F(StartUp, FailuresOfTheFirstStart) {
  // The arrange and undo steps may be left empty. resets is the number of reset calls that must
  // reach the console, and logged is a part of the expected log line.
  struct Case {
    std::string name;
    std::function<void()> arrange, undo;
    std::string manifest_path;
    int resets;
    std::string logged;
  };
  const std::string shipped = kShipped.string();
  // The count tells how far the start got: 0 when the manifest or the flag stops it before the
  // reset, 1 when the reset itself is refused.
  const std::vector<Case> cases = {
      {"manifest upload fails", [this] { console_.fail_manifest = true; }, {}, shipped, 0,
       "failed to update alarm manifest: request failed: connection refused"},
      {"manifest file missing", {}, {}, "/nonexistent/alarm-manifest.json", 0,
       "failed to update alarm manifest: failed to read manifest from /nonexistent/alarm-manifest.json"},
      {"reset fails", [this] { console_.fail_reset = true; }, {}, shipped, 1,
       "failed to migrate alarms: failed to reset alarms: unexpected status code(500): down"},
      // A passing database fault must not let the first reset replace everyone's choices.
      {"the flag cannot be read",
       [] { Exec("ALTER TABLE settings RENAME COLUMN alarm_manager_initialized TO alarm_manager_initialized_away"); },
       [] { Exec("ALTER TABLE settings RENAME COLUMN alarm_manager_initialized_away TO alarm_manager_initialized"); },
       shipped, 0, "failed to check if alarm manager is initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console_.resets.clear();
    // Clears the switches set by an earlier case; otherwise a failing manifest upload would stop
    // the later cases before the step they test.
    console_.fail_manifest = console_.fail_reset = false;
    // A fresh writer keeps the messages of earlier cases out of the search. It must be replaced
    // before the manager is built, since the manager's logger is created over it.
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    if (c.arrange) c.arrange();
    Manager m(alarmtest::QuietCollaborators({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                                             .db = Db(),
                                             .client = &console_,
                                             .manifest_path = c.manifest_path,
                                             .user_alarms = users_}));
    m.Init();
    // The column gets its name back before the checks, because Initialized() reads it under the
    // original name.
    if (c.undo) c.undo();
    EXPECT_EQ(console_.resets.size(), static_cast<std::size_t>(c.resets));
    EXPECT_TRUE(Logged(c.logged));
    // A failed first start leaves the flag down, so the next start is treated as a first one
    // again.
    EXPECT_FALSE(Initialized());
  }
  EXPECT_TRUE(users_->calls.empty());
}

TEST_F(StartUp, ResetOnRequestAndUpkeepFailuresGoOn) {
  auto m = Make();
  ASSERT_TRUE(m.ResetAlarms(pellix::Context::Background()));
  ASSERT_EQ(console_.resets.size(), 1U);
  // A reset on request sends the plain defaults for the current administrators, with no e-mail
  // overrides.
  EXPECT_EQ(console_.resets[0], GenerateDefaultAlarms({admin_}));
  // Without administrators the upkeep asks nothing per user; a deletion failure is logged
  // and the rename still runs.
  Exec("UPDATE settings SET alarm_manager_initialized = true");
  users_->fail_delete = true;
  m.Init();
  // The text names the failure twice: once for the upkeep step and once with the user it happened
  // for.
  EXPECT_TRUE(Logged("failed to delete unsupported events: failed to delete unsupported events for user(" + admin_ +
                     "): status code 500: down"));
  EXPECT_EQ(users_->calls, (std::vector<std::string>{"new " + admin_, "delete " + admin_, "rename 1"}));
  Exec("DELETE FROM groups_users");
  users_->calls.clear();
  // The rename left its marker in the previous run; without this deletion the last Init would skip
  // it and record nothing.
  Exec("DELETE FROM key_values WHERE key = 'alarm_replace_delete_with_remove_migration_v2'");
  m.Init();
  EXPECT_EQ(users_->calls, std::vector<std::string>{"rename 0"});
}

}  // namespace
}  // namespace tavix::alarm
