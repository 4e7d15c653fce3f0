/*
 * Follows an alarm mail from a notify action's JSON down to the payload given to the mail service,
 * with in-memory fakes for the console, the mail service and the user list. The tests of
 * EventMail, EventTypeTitle and DeviceType call those functions directly. Most of the others set
 * up a Rig, adjust its fields, make a Manager from its Opts and then read what the fakes and the
 * log recorded. The manager holds pointers and callbacks into the Rig, so the Rig is declared
 * first and has to outlive it. kBase repeats the console variables that the Rig's default facts
 * lead to, which lets both groups share their expected mails.
 */
#include "internal/alarm/alarm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <boost/json.hpp>

#include "internal/alarm/manifest.h"
#include "internal/alarm/tables.h"
#include "internal/alarm/testing/quiet_options.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::alarm {
namespace {

namespace json = boost::json;
pellix::Context Bg() { return pellix::Context::Background(); }

// Stands in for the console's alarm manager and keeps each payload it is given. A payload is
// stored before the fail flags are looked at, so a refused call still shows up in the vectors. The
// lock covers the calls themselves; a test reading the vectors takes no lock and has to wait until
// the calls are over.
class FakeConsole final : public brevane::alarm::Manager {
 public:
  pellix::Status ResetAlarms(const pellix::Context&, const json::value& payload) override {
    std::lock_guard lock(mu_);
    resets.push_back(payload);
    if (fail_reset) return pellix::Failf("unexpected status code(500): down");
    return pellix::Ok();
  }
  pellix::Status SendEvent(const pellix::Context&, const json::value& payload) override {
    std::lock_guard lock(mu_);
    events.push_back(payload);
    return pellix::Ok();
  }
  pellix::Status UpdateManifest(const pellix::Context&, std::string manifest) override {
    std::lock_guard lock(mu_);
    manifests.push_back(std::move(manifest));
    if (fail_manifest) return pellix::Failf("request failed: connection refused");
    return pellix::Ok();
  }
  std::mutex mu_;
  std::vector<json::value> resets, events;
  std::vector<std::string> manifests;
  // Unlike FakeEmail's counter, these flags stay up until a test clears them, so repeated calls
  // keep failing.
  bool fail_reset = false, fail_manifest = false;
};

// Keeps topic and payload of each send under the same index. The send is recorded before it may
// fail, so payloads counts attempts, not deliveries.
class FakeEmail final : public brevane::email::Manager {
 public:
  pellix::Status SendEmail(const pellix::Context&, const std::string& topic, const json::value& payload) override {
    topics.push_back(topic);
    payloads.push_back(payload);
    // Counts down, so with fail_next at 1 the first send fails and a second would succeed. A
    // caller that carried on after the failure would therefore leave a second payload behind.
    if (fail_next > 0) {
      --fail_next;
      return pellix::Failf("mail service down");
    }
    return pellix::Ok();
  }
  std::vector<std::string> topics;
  std::vector<json::value> payloads;
  int fail_next = 0;
};

// Serves a fixed user list and counts the lookups, so a test can also prove that no lookup took
// place.
class FakeUsers final : public zulmgo::helper::UsersGetter {
 public:
  pellix::Result<zulmgo::helper::UserList> GetAllUsersWithCache() const override {
    ++calls;
    // Hands out a copy, so a list already returned does not change when a test later assigns
    // users.
    return std::make_shared<const std::vector<model::TavosUser>>(users);
  }
  // Ignores the argument and returns the whole list, so narrowing it down is left to the code
  // under test. The lookup is counted here too, through the shared call.
  pellix::Result<zulmgo::helper::UserList> GetUsers(std::string_view) const override { return GetAllUsersWithCache(); }
  std::vector<model::TavosUser> users;
  // Mutable because the getters are const and still have to count.
  mutable int calls = 0;
};

// The id has to be valid UUID text, since the parse result is dereferenced unchecked. With admin
// set the user gets the drive management scope next to an unrelated one, so the scope has to be
// found within a list; without it the scopes stay as the model leaves them.
model::TavosUser User(std::string id, std::string sso, bool admin) {
  model::TavosUser u;
  u.id = *tvorm::ParseUuid(id);
  u.sso_id = std::move(sso);
  if (admin) u.scopes = {"read:controller", std::string(model::kScopeManageDrive)};
  return u;
}

// Full UUIDs rather than short names, because User parses them and the envelopes carry the same
// text as user_id.
constexpr std::string_view kAdmin1 = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kAdmin2 = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kMember = "33333333-3333-4333-8333-333333333333";

// Has to agree with the Rig: "Office" and "dev-1" come from its callbacks, and "tvs-sim" is the
// slug expected for its hardware pair 61712 and "SIM-1". Changing one side alone breaks the
// HandleAction expectations.
const MailVars kBase{{"console_name", "Office"}, {"device_id", "dev-1"}, {"device_type", "tvs-sim"}};

// Assigns instead of inserting, so a key already in kBase is replaced: With({{"device_id",
// "other"}}) has three entries, not four. That is the precedence expected of the mails themselves.
MailVars With(MailVars more) {
  MailVars v = kBase;
  for (auto& [k, val] : more) v[k] = val;
  return v;
}

// A legacy event as the alarm bridge sends it.
std::string Legacy(std::string type, std::vector<std::pair<std::string, std::string>> params) {
  // The parameter disk with text "Disk 2" becomes "disk":{"id":"id-disk","text":"Disk
  // 2","type":""}. The id differs from the text on purpose, so a mail that takes the wrong one of
  // the two is noticed, as in the backup task case that expects "id-task" beside "Nightly".
  json::object data;
  for (auto& [k, text] : params) data[k] = json::object{{"id", "id-" + k}, {"text", text}, {"type", ""}};
  return json::serialize(json::object{{"type", type}, {"data", data}});
}

// One call of EventMail with its four texts in argument order, and either the mail it should give
// or the start of its error.
struct MailCase {
  std::string name;
  std::string trigger, template_name, data, custom;
  std::optional<Mail> want;
  std::string error;  // the failure's text when want is nullopt
};

// Covers the three ways to a mail: custom content gives the generic template, a template name
// gives a catalogue mail with the data taken as variables, and with neither the type inside the
// legacy data picks the template.
TEST(EventMail, TemplatesAndVariables) {
  // Two pairs are easy to misread. A pool at risk passes its disks on as disk_name, while a failed
  // pool passes them on as drives. An address that does not parse drops ip_address and still
  // mails, whereas an absent or empty disk or drive name fails the mail. In the shared link case
  // "old/.." cancels out and the doubled slash and the dot vanish, so "/Team//docs/./old/.." with
  // "plan.txt" gives "/Team/docs/plan.txt".
  const std::vector<MailCase> cases = {
      {"custom content with a default trigger", "storage.pool.failed", "", "null", "Pool 1 failed twice",
       Mail{"drive-app-generic", With({{"subject", "Pool 1 failed twice"},
                                       {"description", "Pool 1 failed twice"},
                                       {"title", "Storage Pool Array Failed"}})}},
      {"custom content of a catalogue-only trigger has no title", "storage.pool.expanded", "", "{}", "grown",
       Mail{"drive-app-generic", With({{"subject", "grown"}, {"description", "grown"}})}},
      {"catalogue mail", "storage.pool.suspended", "drive-app-storage-pool-suspended",
       R"({"pool_name":"Storage Pool 1"})", "",
       Mail{"drive-app-storage-pool-suspended", With({{"pool_name", "Storage Pool 1"}})}},
      {"catalogue data replaces a console variable", "storage.pool.expanded", "drive-app-storage-pool-expanded",
       R"({"device_id":"other"})", "", Mail{"drive-app-storage-pool-expanded", With({{"device_id", "other"}})}},
      {"catalogue data emptying console_name", "storage.pool.expanded", "t", R"({"console_name":""})", "",
       std::nullopt, "invalid mail variables: var console_name is empty"},
      {"catalogue data that is not texts", "storage.pool.expanded", "t", R"({"pool_name":3})", "", std::nullopt,
       "failed to unmarshal event data"},
      {"disk at risk", "storage.drive.at.risk", "", Legacy("storageDriveAtRisk", {{"disk", "Disk 2"}}), "",
       Mail{"drive-app-storage-drive-at-risk", With({{"disk_name", "Disk 2"}})}},
      {"pool at risk without disks or plural", "storage.pool.at.risk", "",
       Legacy("storagePoolAtRisk", {{"pool", "Storage Pool 1"}}), "",
       Mail{"drive-app-storage-pool-array-at-risk-v2", With({{"pool_name", "Storage Pool 1"}})}},
      {"pool failed names its disks drives", "storage.pool.failed", "",
       Legacy("storagePoolFailed", {{"pool", "Storage Pool 1"}, {"disks", "Disk 1, Disk 2"}, {"isPlural", "true"}}),
       "",
       Mail{"drive-app-storage-pool-array-failed-v2",
            With({{"pool_name", "Storage Pool 1"}, {"drives", "Disk 1, Disk 2"}, {"is_plural", "true"}})}},
      {"plural other than true is left out", "storage.pool.at.risk", "",
       Legacy("storagePoolAtRisk", {{"pool", "P"}, {"disks", "Disk 1"}, {"isPlural", "false"}}), "",
       Mail{"drive-app-storage-pool-array-at-risk-v2", With({{"pool_name", "P"}, {"disk_name", "Disk 1"}})}},
      {"web access from a non-address", "activity.web.access.unauthenticated", "",
       Legacy("webAccessUnauthenticated", {{"user", "max"}, {"address", "somewhere"}, {"platform", "Linux"}}), "",
       Mail{"drive-app-web-access-unauthenticated", With({{"user_name", "max"}, {"os_name", "Linux"}})}},
      {"web access from an IPv6 address", "activity.web.access.unauthenticated", "",
       Legacy("webAccessUnauthenticated", {{"user", "max"}, {"address", "fe80::1"}, {"platform", "Linux"}}), "",
       Mail{"drive-app-web-access-unauthenticated",
            With({{"user_name", "max"}, {"ip_address", "fe80::1"}, {"os_name", "Linux"}})}},
      {"shared link path is joined and cleaned", "activity.shared.link.removed.due.to.too.many.failed.attempts", "",
       Legacy("sharedLinkRemovedDueToTooManyFailedAttempts",
              {{"resourceDir", "/Team//docs/./old/.."}, {"resourceFile", "plan.txt"}, {"address", "10.0.0.9"},
               {"limit", "5"}}),
       "",
       Mail{"drive-app-shared-link-removed-after-failed-attempts",
            With({{"shared_resource_path", "/Team/docs/plan.txt"}, {"ip_address", "10.0.0.9"},
                  {"max_failed_attempts", "5"}})}},
      {"backup task reads the task's id and text", "settings.remote.backup.task.run.invalid.server.credentials", "",
       Legacy("remoteBackupTaskRunInvalidServerCredentials", {{"task", "Nightly"}, {"server_type", "rsync"}}), "",
       Mail{"drive-app-remote-backup-task-run-invalid-server-credentials",
            With({{"task_id", "id-task"}, {"task_name", "Nightly"}, {"server_type", "rsync"}})}},
      {"encryption names the second parameter", "settings.drives.encrypted", "",
       Legacy("drivesEncrypted", {{"admin", "olive"}, {"drives", "Team, Sales"}}), "",
       Mail{"drive-app-drives-encrypted", With({{"admin_name", "olive"}, {"drive_names", "Team, Sales"}})}},
      {"locked pools name no administrator", "settings.all.encrypted.drives.locked", "",
       Legacy("allEncryptedDrivesLocked", {{"storagePool", "Storage Pool 1"}, {"admin", "olive"}}), "",
       Mail{"drive-app-all-encrypted-drives-locked", With({{"storage_pool", "Storage Pool 1"}})}},
      {"connectivity templates end in disable", "settings.smb.connectivity.disabled", "",
       Legacy("smbConnectivityDisabled", {{"admin", "olive"}}), "",
       Mail{"drive-app-smb-connectivity-disable", With({{"admin_name", "olive"}})}},
      {"a missing parameter fails the mail", "storage.drive.at.risk", "", Legacy("storageDriveAtRisk", {}), "",
       std::nullopt, "var disk_name is empty"},
      {"an empty parameter fails the mail", "activity.shared.drive.deleted", "",
       Legacy("sharedDriveDeleted", {{"admin", "olive"}, {"sharedDrive", ""}}), "", std::nullopt,
       "var drive_name is empty"},
      {"a type without a mail", "activity.usb.drive.mounted", "", Legacy("usbDriveMounted", {{"usb", "Stick"}}), "",
       std::nullopt, "event type not supported"},
      {"a legacy event that is not an object", "storage.drive.at.risk", "", "[1]", "", std::nullopt,
       "failed to unmarshal event data to legacy format"},
      {"undecodable legacy data", "storage.drive.at.risk", "", "{", "", std::nullopt,
       "failed to unmarshal event data to legacy format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<pellix::logger::MemoryWriter>();
    auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
    auto got = EventMail(c.trigger, c.template_name, c.data, c.custom, kBase, *log);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->message_type, c.want->message_type);
      // Compares the whole map, so an extra variable fails the case just as a missing one does.
      // This is what proves that is_plural is left out for "false".
      EXPECT_EQ(got->vars, c.want->vars);
    } else {
      ASSERT_FALSE(got);
      // A prefix is enough, which leaves room for a parser's own detail after the fixed text.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
  // The unsupported type is recognisable by callers.
  auto log = pellix::logger::Discard();
  // The trigger id "x" plays no part in the refusal: the type in the data decides, and it is
  // refused even without parameters.
  auto unsupported = EventMail("x", "", Legacy("usbDriveMounted", {}), "", kBase, *log);
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(pellix::Is(unsupported.error(), kNotSupported));
}

// An unknown trigger costs the mail its title and no more, so the call has to succeed and the log
// is the one place where the gap shows.
TEST(EventMail, CustomContentWithoutKnownTriggerWarns) {
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
  ASSERT_TRUE(EventMail("storage.pool.expanded", "", "null", "c", kBase, *log));
  bool warned = false;
  // Any one line containing the text will do, so other log lines may come before or after it.
  for (const auto& l : lines->Lines()) warned |= l.find("no sys event type found for trigger ID storage.pool.expanded") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(EventMail, TitlesOfCustomContent) {
  // The four legacy types with titles of their own, a type without one, and a default title.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"remoteBackupTaskRunB2LimitExceeded", "Backup Task Failed - Backblaze B2 Transaction or Storage Cap Exceeded"},
      {"remoteBackupTaskRunDstDriveLocked", "Backup Task Failed - Destination Locked"},
      {"remoteBackupTaskRunDstDriveDeactivated", "Backup Task Failed - Destination Deactivated"},
      {"remoteBackupTaskRunDstDriveEjected", "Backup Task Failed - USB Not Plugged In"},
      {"sharedWormDriveAdded", ""},
      {"m365TaskEncrypted", ""},
      {"sharedDriveDeleted", "Shared Drive Removed"},
      {"allDrivesDecrypted", "Drive Encryption Disabled"},
  };
  // An empty expected title means the type has none.
  for (const auto& [type, title] : cases) EXPECT_EQ(EventTypeTitle(type), title) << type;
}

// A key is either the system id alone or the id, a slash and the short name. With 200 and "B2X"
// both "200" and "200/B2X" fit and the longer key wins, giving "beta-x"; "B2" has no key of its
// own and falls back to "beta". 300 has no bare key, so "C2" finds nothing.
TEST(DeviceTypes, BySystemIDAndShortName) {
  const DeviceTypes types{{"100", "alpha"}, {"200", "beta"}, {"200/B2X", "beta-x"}, {"300/C1", "gamma"}};
  struct Case {
    std::optional<std::int64_t> id;
    std::string short_name;
    std::string want;  // "" for unknown
  };
  const std::vector<Case> cases = {
      {100, "", "alpha"}, {100, "ANY", "alpha"}, {200, "B2", "beta"}, {200, "B2X", "beta-x"},
      {300, "C1", "gamma"}, {300, "C2", ""}, {400, "", ""}, {std::nullopt, "", ""}, {0, "", ""},
  };
  for (const auto& c : cases) {
    auto got = DeviceType(types, c.id, c.short_name);
    if (c.want.empty()) {
      // Prints -1 for an absent id, which keeps it apart from the case whose id is 0.
      ASSERT_FALSE(got) << c.id.value_or(-1) << " " << c.short_name;
      EXPECT_TRUE(pellix::Is(got.error(), kUnknownDeviceType));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  // The simulator's console model has a slug.
  EXPECT_TRUE(DeviceType(DefaultDeviceTypes(), 61712, "SIM-1"));
}

// A manager over fakes; the database is only needed by the start-up and reset tests.
struct Rig {
  FakeConsole console;
  FakeEmail email;
  std::shared_ptr<FakeUsers> users = std::make_shared<FakeUsers>();
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  // Read through a callback at the time of use, as is hardware below, so a test may change either
  // one even after the manager is made.
  bool remote = true;
  std::optional<std::pair<std::int64_t, std::string>> hardware = std::pair<std::int64_t, std::string>{61712, "SIM-1"};

  // The callbacks capture this and the options point at console and email, so a Rig must not be
  // copied, moved or destroyed while a manager uses its options. A manager also needs a db and
  // user_alarms, which are not supplied here by default; QuietCollaborators has to fill them in or
  // the constructor would throw.
  Options Opts(std::shared_ptr<pellix::database::Service> db = nullptr) {
    return alarmtest::QuietCollaborators({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines),
                                          .db = std::move(db),
                                          .client = &console,
                                          .email = &email,
                                          .remote_access_enabled = [this] { return remote; },
                                          .console_name = [] { return std::string("Office"); },
                                          .device_id = [] { return std::string("dev-1"); },
                                          .hardware = [this] { return hardware; },
                                          .users = users});
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : lines->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Returns a copy, so the result does not depend on the payload staying alive.
json::object MessageOf(const json::value& payload) { return payload.at("message").as_object(); }

TEST(SendEmail, AddsTheConsoleVariables) {
  Rig r;
  Manager m(r.Opts());
  ASSERT_TRUE(m.SendEmail(Bg(), {"sso-1"}, "share-link-created", {{"resource_path", "/Team/a"}}));
  ASSERT_EQ(r.email.payloads.size(), 1U);
  EXPECT_EQ(r.email.topics[0], "");
  // Objects compare equal whatever the order of their keys, so the order in which the variables
  // were added does not matter here.
  EXPECT_EQ(r.email.payloads[0],
            json::parse(R"({"message":{"to":["sso-1"],"messageType":"share-link-created","vars":{
              "console_name":"Office","device_id":"dev-1","device_type":"tvs-sim","resource_path":"/Team/a"}}})"));

  // A caller's variable replaces the console's; an empty recipient list is still sent.
  ASSERT_TRUE(m.SendEmail(Bg(), {}, "t", {{"device_type", "mine"}}));
  EXPECT_EQ(MessageOf(r.email.payloads[1]).at("vars").at("device_type"), "mine");
  EXPECT_TRUE(MessageOf(r.email.payloads[1]).at("to").as_array().empty());
}

// Each case turns one fact of a working Rig bad. The error is matched by its sentinel rather than
// its text, and nothing may have reached the mail service.
TEST(SendEmail, Refusals) {
  struct Case {
    std::string name;
    bool remote;
    std::optional<std::pair<std::int64_t, std::string>> hardware;
    // Points at one of the namespace's sentinels, which outlive the table.
    const pellix::Sentinel* want;
  };
  const std::vector<Case> cases = {
      {"remote access off", false, std::pair<std::int64_t, std::string>{61712, "SIM-1"}, &kRemoteAccessNotEnabled},
      {"no hardware facts", true, std::nullopt, &kUnknownDeviceType},
      {"a model without a slug", true, std::pair<std::int64_t, std::string>{1, "X"}, &kUnknownDeviceType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.remote = c.remote;
    r.hardware = c.hardware;
    Manager m(r.Opts());
    auto st = m.SendEmail(Bg(), {"sso"}, "t", {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(pellix::Is(st.error(), *c.want)) << st.error().message();
    EXPECT_TRUE(r.email.payloads.empty());
  }
}

// Push is on for every receiver, so a receiver with e-mail off who is still left out shows that
// push does not count as a wish for mail.
std::string Envelope(std::vector<std::pair<std::string_view, bool>> receivers, json::array events,
                     json::value data = nullptr) {
  json::array rs;
  for (auto [id, email] : receivers) rs.emplace_back(json::object{{"user_id", id}, {"email", email}, {"push", true}});
  json::object o{{"alarm_id", "a-1"}, {"events", std::move(events)}, {"receivers", std::move(rs)}};
  // A null data leaves the key out altogether instead of sending "data":null.
  if (!data.is_null()) o["data"] = std::move(data);
  return json::serialize(o);
}

// Legacy returns text, so it is parsed back to place the event in the envelope as a nested object
// and not as a quoted string.
json::value DiskEvent(std::string disk) {
  return json::object{{"id", "storage.drive.at.risk"},
                      {"data", json::parse(Legacy("storageDriveAtRisk", {{"disk", std::move(disk)}}))}};
}

// Runs raw request bodies through the whole path and compares the messages that reached the mail
// service, in order.
TEST(HandleAction, Envelopes) {
  struct Case {
    std::string name;
    std::string body;
    int fail_sends = 0;
    std::vector<json::value> want_mails;  // the message objects sent
    std::string error;                    // "" for success
  };
  // Builds the message object in the shape SendEmail gives it, so a case states just recipients,
  // template and variables.
  const auto mail = [](std::vector<std::string> to, std::string type, MailVars vars) {
    json::array t;
    for (auto& s : to) t.emplace_back(s);
    json::object v;
    for (auto& [k, val] : vars) v[k] = val;
    return json::value(json::object{{"to", t}, {"vars", v}, {"messageType", type}});
  };
  // With three receivers in the first case, kAdmin2 drops out for having e-mail off and kMember
  // for lacking the scope, which leaves "sso-1". In the failing case the mail for "Disk 1" is
  // still listed because the fake records it before refusing it, and "Disk 2" is missing because
  // the run ended there. The catalogue case names kAdmin1 twice and expects the recipient once.
  const std::vector<Case> cases = {
      {"mails the drive administrators who chose e-mail",
       Envelope({{kAdmin1, true}, {kAdmin2, false}, {kMember, true}}, {DiskEvent("Disk 2")}),
       0,
       {mail({"sso-1"}, "drive-app-storage-drive-at-risk", With({{"disk_name", "Disk 2"}}))}},
      {"no e-mail receivers", Envelope({{kAdmin1, false}}, {DiskEvent("Disk 2")}), 0, {}},
      {"no receivers at all", R"({"alarm_id":"a","events":[{"id":"storage.drive.at.risk"}]})", 0, {}},
      {"receivers without the scope or a sign-on id", Envelope({{kMember, true}}, {DiskEvent("Disk 2")}), 0, {}},
      {"the first mail failing stops the rest",
       Envelope({{kAdmin1, true}}, {DiskEvent("Disk 1"), DiskEvent("Disk 2")}), 1,
       {mail({"sso-1"}, "drive-app-storage-drive-at-risk", With({{"disk_name", "Disk 1"}}))}, "mail service down"},
      {"a numeric custom content counts as none",
       Envelope({{kAdmin1, true}}, {DiskEvent("Disk 3")}, json::object{{"custom_content", 7}}), 0,
       {mail({"sso-1"}, "drive-app-storage-drive-at-risk", With({{"disk_name", "Disk 3"}}))}},
      {"custom content replaces the event's own mail",
       Envelope({{kAdmin1, true}}, {DiskEvent("Disk 3")}, json::object{{"custom_content", "Look at disk 3"}}), 0,
       {mail({"sso-1"}, "drive-app-generic",
             With({{"subject", "Look at disk 3"}, {"description", "Look at disk 3"}, {"title", "Drive at Risk"}}))}},
      {"a catalogue mail by template",
       Envelope({{kAdmin1, true}, {kAdmin1, true}},
                {json::object{{"id", "storage.pool.suspended"},
                              {"template_name", "drive-app-storage-pool-suspended"},
                              {"data", json::object{{"pool_name", "Storage Pool 1"}}}}}),
       0,
       {mail({"sso-1"}, "drive-app-storage-pool-suspended", With({{"pool_name", "Storage Pool 1"}}))}},
      {"an event of a type without a mail",
       Envelope({{kAdmin1, true}}, {json::object{{"id", "x"}, {"data", json::parse(Legacy("usbDriveMounted", {}))}}}),
       0, {}, "event type not supported"},
      {"not JSON", "{\"alarm_id\":", 0, {}, "failed to unmarshal action envelope"},
      {"receivers of the wrong shape", R"({"receivers":{"a":1}})", 0, {}, "failed to unmarshal action envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The member has a sign-on id but no scope, so the scope alone keeps that user out of the
    // mails.
    r.users->users = {User(std::string(kAdmin1), "sso-1", true), User(std::string(kAdmin2), "sso-2", true),
                      User(std::string(kMember), "sso-3", false)};
    r.email.fail_next = c.fail_sends;
    Manager m(r.Opts());
    auto st = m.HandleAction(Bg(), c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
    std::vector<json::value> sent;
    for (const auto& p : r.email.payloads) sent.push_back(p.at("message"));
    EXPECT_EQ(sent, c.want_mails);
  }
}

// The receiver and the event would give a mail if remote access were on, so the switch is the sole
// reason for the refusal. The error has to reach both the caller and the log.
TEST(HandleAction, RemoteAccessOffMailsNothing) {
  Rig r;
  r.remote = false;
  r.users->users = {User(std::string(kAdmin1), "sso-1", true)};
  Manager m(r.Opts());
  auto st = m.HandleAction(Bg(), Envelope({{kAdmin1, true}}, {DiskEvent("Disk 2")}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kRemoteAccessNotEnabled));
  EXPECT_TRUE(r.email.payloads.empty());
  EXPECT_TRUE(r.Logged("failed to send email: remote access not enabled"));
}

TEST(HandleAction, UnsupportedTypeAsksNoIdentityService) {
  Rig r;
  r.users->users = {User(std::string(kAdmin1), "sso-1", true)};
  Manager m(r.Opts());
  ASSERT_FALSE(m.HandleAction(Bg(), Envelope({{kAdmin1, true}}, {json::object{
                                                   {"id", "x"}, {"data", json::parse(Legacy("usbDriveMounted", {}))}}})));
  // The event has to be refused before its receivers are looked up; zero calls pins that order.
  EXPECT_EQ(r.users->calls, 0);
}

// Either ground is enough to skip a receiver: the member lacks the scope, the administrator has an
// empty sign-on id. Being left with no recipients is a success, not an error.
TEST(HandleAction, SkippedReceiversAreLogged) {
  Rig r;
  r.users->users = {User(std::string(kMember), "sso-3", false), User(std::string(kAdmin2), "", true)};
  Manager m(r.Opts());
  ASSERT_TRUE(m.HandleAction(Bg(), Envelope({{kMember, true}, {kAdmin2, true}}, {DiskEvent("Disk 2")})));
  EXPECT_TRUE(r.email.payloads.empty());
  EXPECT_TRUE(r.Logged(fmt::format("User({}) is skipped for email notification: IsAdmin=false", kMember)));
  // IsAdmin=true in the line tells the reader that the scope was there and the sign-on id was what
  // was missing.
  EXPECT_TRUE(r.Logged(fmt::format("User({}) is skipped for email notification: IsAdmin=true", kAdmin2)));
}

// A manager made without one of the collaborators its alarms and mails go through is
// refused, naming the member, so a start wired without it fails.
TEST(AlarmManager, WithoutACollaboratorIsRefusedByName) {
  struct Case {
    std::string member;
    // Clears one member of otherwise complete options, so the exception can be due to that member
    // alone.
    std::function<void(Options&)> drop;
  };
  const std::vector<Case> cases = {
      {"log", [](Options& o) { o.log.reset(); }},
      {"db", [](Options& o) { o.db.reset(); }},
      {"client", [](Options& o) { o.client = nullptr; }},
      {"email", [](Options& o) { o.email = nullptr; }},
      {"remote_access_enabled", [](Options& o) { o.remote_access_enabled = nullptr; }},
      {"console_name", [](Options& o) { o.console_name = nullptr; }},
      {"device_id", [](Options& o) { o.device_id = nullptr; }},
      {"hardware", [](Options& o) { o.hardware = nullptr; }},
      {"users", [](Options& o) { o.users.reset(); }},
      {"user_alarms", [](Options& o) { o.user_alarms.reset(); }},
  };
  for (const auto& c : cases) {
    // Made anew for each member, so one case's removal cannot carry over into the next.
    Rig r;
    auto o = r.Opts();
    c.drop(o);
    try {
      Manager m(std::move(o));
      // Does not end the test, so the remaining members are still tried and one run names all
      // those that slipped through.
      ADD_FAILURE() << c.member << ": manager made";
    } catch (const pellix::MissingDependency& e) {
      // The member name is part of the expected text; a refusal that blamed another member would
      // fail here.
      EXPECT_NE(std::string(e.what()).find("alarm::Options." + c.member + " is required"), std::string::npos) << e.what();
    }
  }
  // Without the hardware features every feature counts as present.
  Rig r;
  auto o = r.Opts();
  o.features.reset();
  EXPECT_NO_THROW({ Manager m(std::move(o)); });
}

}  // namespace
}  // namespace tavix::alarm
