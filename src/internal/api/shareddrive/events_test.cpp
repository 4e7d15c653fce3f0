/*
 * Checks the shared-drive events in both forms, using one fixed caller and one fixed drive.
 * Permission reports go to a recording event center and are compared as short text lines or as
 * full JSON, while the whole-drive functions are checked on the pairs they return. A last test
 * passes catalogue events to the sysevent builder to see that each message name accepts the data
 * and panel data given with it.
 */
#include "internal/api/shareddrive/events.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "internal/sysevent/registry.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::shareddrive {
namespace {

namespace json = boost::json;
using model::Uuid;

// The four ids differ, so a caller, user or drive put in another's place shows up in the JSON
// comparisons.
const Uuid kAnn = model::FixedUuid("00000000-0000-4000-8000-0000000000a1");
const Uuid kBob = model::FixedUuid("00000000-0000-4000-8000-0000000000b2");
const Uuid kBoss = model::FixedUuid("00000000-0000-4000-8000-0000000000c3");
const Uuid kDrive = model::FixedUuid("00000000-0000-4000-8000-0000000000d4");

// The expected texts hold the two names joined by a space, "Bea Boss".
model::TavosUser Boss() {
  model::TavosUser u;
  u.id = kBoss;
  u.first_name = "Bea";
  u.last_name = "Boss";
  return u;
}

// The quota of 1500 is what the expected texts show as "1.50 TB". No retention settings are filled
// in here; tests that need them set `worm` on their copy.
model::SharedDrive Drive(std::string type = "shared") {
  model::SharedDrive d;
  d.id = kDrive;
  d.name = "Team";
  d.type = std::move(type);
  d.quota = 1500;
  return d;
}

// Each event as "<legacy type or -> <catalogue message> <user> <role text>".
std::vector<std::string> Lines(const userservice::RecordingEventCenter& center) {
  std::vector<std::string> out;
  for (const auto& e : center.Entries()) {
    const auto& d = e.catalogue.data;
    // A missing key is written as ".", which keeps it apart from a key that is present but empty.
    auto text = [&](const char* k) { return d.contains(k) ? std::string(d.at(k).as_string()) : std::string("."); };
    // Grants on USB drives carry "roleWithArticle" where the other permission events carry "role",
    // so one column can serve both.
    std::string role = d.contains("roleWithArticle") ? text("roleWithArticle") : text("role");
    out.push_back((e.legacy ? e.legacy->type : std::string("-")) + " " + e.catalogue.message + " " + text("user") +
                  " " + role);
  }
  return out;
}

// Each case gives the lists before and after, the drive type and the exact lines in order. The
// equal lists hold the same members in a different order, which shows that position alone causes
// no event. In the USB case Bob goes from admin to owner and Ann is new, so Bob's revocation and
// grant come before Ann's grant. The unknown user's line has two spaces in a row where the empty
// name stands.
TEST(PermissionEvents, OneEventPerChangedUserAndTwoForARoleChange) {
  const UserNameRole ann_viewer{kAnn, "Ann Lee", "viewer"}, ann_editor{kAnn, "Ann Lee", "editor"};
  const UserNameRole bob_admin{kBob, "Bob Roe", "admin"}, bob_owner{kBob, "Bob Roe", "owner"};
  struct Case {
    std::string name;
    std::vector<UserNameRole> before, after;
    std::string type;
    std::vector<std::string> want;
  } cases[] = {
      {"equal lists", {ann_viewer, bob_admin}, {bob_admin, ann_viewer}, "shared", {}},
      {"creation with two members",
       {},
       {ann_viewer, bob_admin},
       "shared",
       {"sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 Ann Lee Viewer",
        "sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 Bob Roe Admin"}},
      {"deletion with two members",
       {ann_viewer, bob_admin},
       {},
       "shared",
       {"sharedDrivePermissionDeleted SharedDrivePermissionRevokedV1 Ann Lee Viewer",
        "sharedDrivePermissionDeleted SharedDrivePermissionRevokedV1 Bob Roe Admin"}},
      {"a role change is a revocation, then a grant",
       {ann_viewer},
       {ann_editor},
       "shared",
       {"sharedDrivePermissionDeleted SharedDrivePermissionRevokedV1 Ann Lee Viewer",
        "sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 Ann Lee Editor"}},
      {"only the last entry of a user counts", {ann_viewer, ann_editor}, {ann_editor}, "shared", {}},
      {"a user unknown to the identity service keeps an empty name",
       {},
       {{kAnn, "", "viewer"}},
       "shared",
       {"sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1  Viewer"}},
      {"usb drives report catalogue messages only, grants with the article",
       {bob_admin},
       {bob_owner, ann_editor},
       "usb",
       {"- UsbPermissionRevokedV1 Bob Roe Admin", "- UsbPermissionUpdatedV1 Bob Roe an Owner",
        "- UsbPermissionUpdatedV1 Ann Lee an Editor"}},
      {"the article looks at the stored first byte", {}, {{kAnn, "Ann Lee", "Admin"}}, "usb",
       {"- UsbPermissionUpdatedV1 Ann Lee a Admin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new center for each case keeps the events of earlier cases out of the comparison.
    userservice::RecordingEventCenter center;
    ReportSharedDrivePermissionEvents(center, c.before, c.after, Boss(), Drive(c.type));
    EXPECT_EQ(Lines(center), c.want);
  }
}

TEST(PermissionEvents, LegacyFormCarriesTextIdPairsAndTheArticleOnlyOnGrants) {
  userservice::RecordingEventCenter center;
  // One role change yields a revocation and a grant, so a single call covers both legacy forms.
  ReportSharedDrivePermissionEvents(center, {{kAnn, "Ann Lee", "viewer"}}, {{kAnn, "Ann Lee", "admin"}}, Boss(),
                                    Drive());
  auto entries = center.Entries();
  // This has to stop the test on a wrong count, because the entries are indexed below.
  ASSERT_EQ(entries.size(), 2u);
  const std::string ann = tvorm::ToString(kAnn), boss = tvorm::ToString(kBoss), drive = tvorm::ToString(kDrive);
  // People and the drive appear as id and text pairs, while the role has only a text.
  json::object revoked{{"admin", {{"id", boss}, {"text", "Bea Boss"}}},
                       {"user", {{"id", ann}, {"text", "Ann Lee"}}},
                       {"sharedDrive", {{"id", drive}, {"text", "Team"}}},
                       {"role", {{"text", "Viewer"}}}};
  EXPECT_EQ(entries[0].legacy->data, revoked) << json::serialize(entries[0].legacy->data);
  // The grant is expected to match the revocation except for the new role and the added article,
  // so it starts as a copy. The article is "an" because the stored role is "admin".
  json::object granted = revoked;
  granted["role"] = json::object{{"text", "Admin"}};
  granted["article"] = json::object{{"text", "an"}};
  EXPECT_EQ(entries[1].legacy->data, granted) << json::serialize(entries[1].legacy->data);
  // Comparing serialized text also fixes the order of the keys, which the object comparisons above
  // ignore.
  EXPECT_EQ(json::serialize(entries[1].catalogue.panel_data),
            json::serialize(json::object{
                {"performedBy", {{"id", boss}}}, {"targetUser", {{"id", ann}}}, {"sharedDrive", {{"id", drive}}}}));
}

TEST(DriveEvents, EachWholeDriveChangeHasItsMessages) {
  model::SharedDrive worm = Drive();
  worm.worm = model::WormDriveConfig{.mode = "compliance"};
  // An empty `size` means that "storageSize" must be absent, and `panel_drive` tells whether the
  // panel data must refer to the drive. Only the plain deletion goes without that reference.
  struct Case {
    std::string what;
    model::SharedDrive drive;
    std::string legacy, catalogue, size;
    bool panel_drive;
  } cases[] = {
      {"added", Drive(), "sharedDriveAdded", "SharedDriveCreatedV1", "1.50 TB", true},
      {"activated", Drive(), "sharedDriveActivated", "SharedDriveReactivatedV1", "1.50 TB", true},
      {"deactivated", Drive(), "sharedDriveDeactivated", "SharedDriveDeactivatedV1", "", true},
      {"deleted", Drive(), "sharedDriveDeleted", "SharedDriveDeletedV1", "", false},
      {"deleted", worm, "sharedWormDriveDeleted", "SharedWormDriveDeletedV1", "", true},
  };
  for (const auto& c : cases) {
    // The legacy type labels the case because `what` is "deleted" in two of them.
    SCOPED_TRACE(c.legacy);
    auto [legacy, cat] = SharedDriveEvents(c.what, Boss(), c.drive);
    EXPECT_EQ(legacy.type, c.legacy);
    EXPECT_EQ(cat.message, c.catalogue);
    EXPECT_EQ(cat.data.at("admin"), "Bea Boss");
    EXPECT_EQ(cat.data.at("sharedDrive"), "Team");
    EXPECT_EQ(cat.data.contains("storageSize") ? std::string(cat.data.at("storageSize").as_string()) : "", c.size);
    EXPECT_EQ(cat.panel_data.contains("sharedDrive"), c.panel_drive);
  }
  model::SharedDrive unlimited = Drive();
  // A quota of -1 has no size of its own and is worded relative to the console.
  unlimited.quota = -1;
  EXPECT_EQ(SharedDriveEvents("added", Boss(), unlimited).second.data.at("storageSize"), "the same size as the console");
  // The mode is stored in lower case and must reach the legacy event with its first letter raised.
  EXPECT_EQ(SharedDriveEvents("deleted", Boss(), worm).first.data.at("mode").at("text"), "Compliance");
}

// A whole drive copied into a retention drive: who, from which drive, into which, in what
// mode and with what room, in both forms.
TEST(DriveEvents, ARetentionDriveDuplicateNamesBothDrives) {
  model::SharedDrive worm = Drive();
  worm.worm = model::WormDriveConfig{.mode = "enterprise"};
  // A new id for the source differs from kDrive, so exchanging source and destination would fail
  // the checks.
  const model::Uuid source = tvorm::NewUuid();
  const std::string src = tvorm::ToString(source), dst = tvorm::ToString(kDrive), boss = tvorm::ToString(kBoss);
  auto [legacy, cat] = WormDuplicatedEvents(Boss(), source, "Source", worm);
  EXPECT_EQ(cat.message, "SharedWormDriveDuplicatedV1");
  // The full objects are compared, so an extra key fails as surely as a missing one.
  EXPECT_EQ(cat.data, (json::object{{"admin", "Bea Boss"}, {"srcDrive", "Source"}, {"srcPath", "/"}, {"dstDrive", "Team"},
                                    {"dstPath", "/"}, {"mode", "Enterprise"}, {"storageSize", "1.50 TB"}}));
  EXPECT_EQ(cat.panel_data, (json::object{{"performedBy", {{"id", boss}}},
                                          {"srcPath", {{"driveId", src}, {"path", "/"}}},
                                          {"dstPath", {{"driveId", dst}, {"path", "/"}}}}));
  EXPECT_EQ(legacy.type, "sharedWormDriveDuplicated");
  // Here the source drive is an id and text pair, while the catalogue panel data above gives its
  // id with a path.
  EXPECT_EQ(legacy.data.at("sourceSharedDrive"), (json::object{{"id", src}, {"text", "Source"}}))
      << json::serialize(legacy.data);
  EXPECT_EQ(legacy.data.at("mode").at("text"), "Enterprise");
}

// The legacy form of every whole-drive event, parameter by parameter.
TEST(DriveEvents, LegacyFormsOfDriveChanges) {
  model::SharedDrive worm = Drive();
  worm.worm = model::WormDriveConfig{.mode = "compliance"};
  const std::string boss = tvorm::ToString(kBoss), drive = tvorm::ToString(kDrive);
  const json::object admin{{"id", boss}, {"text", "Bea Boss"}};
  const json::object team{{"id", drive}, {"text", "Team"}};
  // The events are built while the table is filled, so the loop only compares types and data.
  // Adding a drive gives "after" the drive's id along with the size, whereas a quota change has
  // bare texts: 1000 becomes "1 TB" and 1500 becomes "1.50 TB".
  struct Case {
    std::string name;
    userservice::LegacyEvent got;
    std::string type;
    json::object data;
  } cases[] = {
      {"added", SharedDriveEvents("added", Boss(), Drive()).first, "sharedDriveAdded",
       {{"admin", admin}, {"sharedDrive", team}, {"after", {{"id", drive}, {"text", "1.50 TB"}}}}},
      {"deactivated", SharedDriveEvents("deactivated", Boss(), Drive()).first, "sharedDriveDeactivated",
       {{"admin", admin}, {"sharedDrive", team}, {"after", {{"id", drive}, {"text", "1.50 TB"}}}}},
      {"worm added", SharedDriveEvents("worm-added", Boss(), worm).first, "sharedWormDriveAdded",
       {{"admin", admin}, {"sharedDrive", team}, {"mode", {{"text", "Compliance"}}}, {"storage", {{"text", "1.50 TB"}}}}},
      {"worm deleted", SharedDriveEvents("deleted", Boss(), worm).first, "sharedWormDriveDeleted",
       {{"admin", admin}, {"sharedDrive", team}, {"mode", {{"text", "Compliance"}}}}},
      {"quota", QuotaChangedEvents(Boss(), 1000, Drive()).first, "sharedDriveLimitChanged",
       {{"admin", admin}, {"sharedDrive", team}, {"before", {{"text", "1 TB"}}}, {"after", {{"text", "1.50 TB"}}}}},
      // Both names of a rename point at the drive.
      {"renamed", RenamedEvents(Boss(), "Old", Drive()).first, "sharedDriveRenamed",
       {{"admin", admin},
        {"sharedDrive", team},
        {"before", {{"id", drive}, {"text", "Old"}}},
        {"after", {{"id", drive}, {"text", "Team"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.type, c.type);
    EXPECT_EQ(c.got.data, c.data) << json::serialize(c.got.data);
  }
}

// The event log builds the catalogue message from these JSON forms and drops what does
// not fit its schema.
TEST(DriveEvents, EveryCatalogueEventFitsItsSchema) {
  // The message name is passed along with both JSON objects, so a key that does not suit that
  // message fails here. The error text is read only when building failed, since there is no error
  // to ask for otherwise.
  auto fits = [](const userservice::CatalogueEvent& c) {
    auto msg = sysevent::BuildEvent(c.message, c.data, c.panel_data);
    EXPECT_TRUE(msg) << c.message << ": " << (msg ? "" : msg.error().message());
  };
  model::SharedDrive worm = Drive();
  worm.worm = model::WormDriveConfig{.mode = "compliance"};
  for (const char* what : {"added", "activated", "deactivated", "deleted"}) fits(SharedDriveEvents(what, Boss(), Drive()).second);
  fits(SharedDriveEvents("worm-added", Boss(), worm).second);
  // The same word as in the loop above leads to a different message here, because this drive has
  // retention settings.
  fits(SharedDriveEvents("deleted", Boss(), worm).second);
  // Source and destination may be the same drive here, as only the form of the event is checked.
  fits(WormDuplicatedEvents(Boss(), kDrive, "Source", worm).second);
  fits(QuotaChangedEvents(Boss(), 10, Drive()).second);
  fits(RenamedEvents(Boss(), "Old", Drive()).second);
  userservice::RecordingEventCenter center;
  ReportSharedDrivePermissionEvents(center, {{kAnn, "Ann Lee", "viewer"}}, {{kAnn, "Ann Lee", "editor"}}, Boss(), Drive());
  // Without this check an empty center would let the loop below pass without testing anything.
  ASSERT_EQ(center.Entries().size(), 2u);
  for (const auto& e : center.Entries()) fits(e.catalogue);
}

}  // namespace
}  // namespace tavix::api::shareddrive
