// Rules and renderings of the smaller records.
#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include <boost/json/serialize.hpp>

#include "internal/model/api_records.h"
#include "internal/model/encryption.h"
#include "internal/model/file_sharing.h"
#include "internal/model/nfs.h"
#include "internal/model/notification.h"
#include "internal/model/records.h"
#include "internal/model/service.h"

namespace tavix::model {
namespace {

using namespace std::chrono;

TEST(Services, StatesCountersAndDurations) {
  EXPECT_EQ(Service{.enable = false}.State(), "inactive");
  EXPECT_EQ(boost::json::serialize(*kRsyncService.ToDetail()),
            R"({"id":"b1e2f3a4-5678-9abc-def0-123456789abc","name":"rsync","enable":false})");
  FileTypeCount c;
  c.Incr("video", 2);
  // The counter is called "video" although its JSON key is "videos". The unknown name is ignored
  // by Incr, so the count stays 2, and Get answers -1 for it, which keeps it distinct from a real
  // count of 0.
  c.Incr("videos", 5);
  EXPECT_EQ(c.Get("video"), 2);
  EXPECT_EQ(c.Get("videos"), -1);
  // Merge adds field by field: 2 + 1 gives 3 videos, and the other four go from 0 to 1.
  c.Merge({1, 1, 1, 1, 1});
  EXPECT_EQ(c, (FileTypeCount{3, 1, 1, 1, 1}));

  // Rendering cuts toward zero instead of rounding: 1,999,999 ns gives 1 ms, and -1,500,000 ns
  // gives -1, not -2.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(DurationMilliSec{nanoseconds{1'999'999}})), "1");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(DurationMilliSec{nanoseconds{-1'500'000}})), "-1");
  auto rec = ParseFileTypesRecord(R"({"count":{"videos":1},"run_time":1500})");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->run_time.value, milliseconds{1500});
  // run_time has to be a whole JSON number. A fraction or a quoted number fails the parse instead
  // of being converted.
  EXPECT_FALSE(ParseFileTypesRecord(R"({"run_time":1.5})"));
  EXPECT_FALSE(ParseFileTypesRecord(R"({"run_time":"15"})"));
  // Milliseconds are held as nanoseconds, so the input must survive multiplication by 1,000,000 in
  // 64 bits. 9223372036854 still fits, because the largest nanosecond count is
  // 9223372036854775807, while the two larger magnitudes here are refused.
  EXPECT_FALSE(ParseFileTypesRecord(R"({"run_time":9223372036854775807})"));
  EXPECT_FALSE(ParseFileTypesRecord(R"({"run_time":-9223372036854775})"));
  EXPECT_TRUE(ParseFileTypesRecord(R"({"run_time":9223372036854})"));
  // Counters missing from the parsed text are written back as 0, so the output names all five.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(*rec)),
            R"({"count":{"videos":1,"audios":0,"images":0,"docs":0,"others":0},"run_time":1500})");
}

TEST(FileSharing, Predicates) {
  Time now = tvorm::Now();
  FileSharing l;
  // With neither id set the answer is empty text, not an all-zero UUID.
  EXPECT_EQ(l.DriveID(), "");
  l.storage_profile_id = *tvorm::ParseUuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(l.DriveID(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  l.shared_drive_id = *tvorm::ParseUuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(l.DriveID(), "7c9e6679-7425-40de-944b-e07fc1f90ae7") << "the shared drive's id wins";
  // A link without expires_at does not expire. Once the time is set, one second in the past is
  // enough.
  EXPECT_FALSE(l.Expired(now));
  l.expires_at = now - seconds{1};
  EXPECT_TRUE(l.Expired(now));
  EXPECT_FALSE(l.BeyondAccessLimit());
  // The limit is the number of accesses allowed, so a link used 2 times out of 2 is already beyond
  // it.
  l.access_limit = 2;
  l.accessed_times = 2;
  EXPECT_TRUE(l.HasAccessLimit());
  EXPECT_TRUE(l.BeyondAccessLimit());
  EXPECT_FALSE(l.HasPassword());
}

// Builds a rule the way it is stored, with its options as JSON text, so ToNFSConnections has to
// parse them again.
NFSSharedDriveRule Rule(Uuid drive, std::string client, NFSRuleOptions o) {
  NFSSharedDriveRule r;
  r.shared_drive_id = drive;
  r.client = std::move(client);
  r.options.text = boost::json::serialize(boost::json::value_from(o));
  return r;
}

TEST(Nfs, ConnectionsFromRules) {
  Uuid a = tvorm::NewUuid(), b = tvorm::NewUuid(), c = tvorm::NewUuid();
  std::map<Uuid, SharedDrive> drives;
  drives[a].name = "A";
  drives[a].encryption_status = "unencrypted";
  std::vector<NFSSharedDriveRule> rules = {Rule(a, "10.0.0.9", {"rw", true, false}), Rule(b, "alpha", {"ro", false, true}),
                                           Rule(c, "10.0.0.9", {"ro", false, false}), Rule(c, "Zeta", {"rw", false, false})};
  // This rule has no drive and no options text. Its client must still be listed, with an empty
  // drive list and the error codes of its nfs_client.
  NFSSharedDriveRule lonely;
  lonely.client = "beta";
  lonely.nfs_client = NFSClient{"beta", {{"E_RESOLVE_HOSTNAME_FAILED"}}};
  rules.push_back(lonely);
  auto got = ToNFSConnections(rules, drives);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  const auto& list = **got;
  ASSERT_EQ(list.size(), 4u);
  // Clients are sorted by byte value: digits come first, then upper case, then lower case, so
  // "Zeta" precedes "alpha".
  EXPECT_EQ(list[0].client, "10.0.0.9");
  EXPECT_EQ(list[1].client, "Zeta");
  EXPECT_EQ(list[2].client, "alpha");
  EXPECT_EQ(list[3].client, "beta");
  EXPECT_FALSE(list[0].async) << "the last rule of a client sets async";
  ASSERT_EQ(list[0].shared_drives.size(), 2u);
  EXPECT_EQ(list[0].shared_drives[0].name, "A");
  // A drive missing from the map is kept with its id and an empty name rather than dropped.
  EXPECT_EQ(list[0].shared_drives[1].id, c);
  EXPECT_EQ(list[0].shared_drives[1].name, "");
  EXPECT_TRUE(list[3].shared_drives.empty());
  EXPECT_EQ(list[3].error_codes, std::vector<std::string>{"E_RESOLVE_HOSTNAME_FAILED"});
  EXPECT_TRUE(boost::json::value_from(list[2]).as_object().at("sharedDrives").as_array()[0].as_object().contains("noRootSquash"));
  EXPECT_FALSE(
      boost::json::value_from(list[0]).as_object().at("sharedDrives").as_array()[0].as_object().contains("noRootSquash"));

  // No rules at all and an empty rule list are different answers: the first gives an empty
  // optional inside a successful result, the second a list with no entries.
  auto absent = ToNFSConnections(std::nullopt, drives);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(NFSSettings{}.ToBrief()->as_object().at("connections").is_null());
  EXPECT_EQ(NFSSettings{}.ToBrief()->as_object().at("security").as_string(), "AUTH_SYS");
  auto empty = ToNFSConnections(std::vector<NFSSharedDriveRule>{}, drives);
  EXPECT_TRUE((*empty)->empty());

  // One rule whose options cannot be parsed fails the whole conversion; it is not skipped.
  rules[1].options.text = "{not json";
  EXPECT_FALSE(ToNFSConnections(rules, drives));
}

TEST(Encryption, ErrorsAndMigrationSummary) {
  // An error counts as empty when its metadata is absent or an object without keys. A single
  // metadata key is enough to make it an error, even with empty text.
  EXPECT_TRUE((EncryptionError{"", JSONMap{boost::json::object{}}}.IsEmpty()));
  EXPECT_FALSE((EncryptionError{"", JSONMap{boost::json::object{{"k", 1}}}}.IsEmpty()));
  EXPECT_TRUE(EncryptionError{}.IsEmpty());
  DriveMigrationSummary s;
  // Unset pool ids are rendered as null, whereas the failed-drive lists of a last migration below
  // are rendered as empty arrays.
  EXPECT_EQ(boost::json::serialize(*s.ToBrief()),
            R"({"needMigration":false,"storagePoolIds":null,"migrating":false,"lastMigration":null})");
  s.last_migration = LastDriveMigration{.success = true};
  EXPECT_EQ(boost::json::serialize(s.ToBrief()->as_object().at("lastMigration")),
            R"({"success":true,"failedPersonalDrives":[],"failedSharedDrives":[]})");
}

TEST(Notifications, DefaultsRenderingsAndEventMap) {
  auto c = UserNotificationConfig::Default(tvorm::NewUuid());
  auto m = c.ToMap();
  EXPECT_EQ(m.size(), 57u);
  EXPECT_TRUE(m.at("storagePoolFailed").as_object().at("email").as_bool());
  EXPECT_FALSE(m.at("nfsConnectivityDisabled").as_object().at("email").as_bool());
  EXPECT_TRUE(m.at("sharedLinkRemovedDueToTooManyFailedAttempts").as_object().at("email").as_bool());
  // Summing the sets counts the switches that are on, as long as the defaults are 0 or 1.
  int on = 0;
  for (auto s : c.sets) on += s;
  EXPECT_EQ(on, 24);

  // The email flag is bit 0 of a set: 3 is binary 11 and has it, 2 is binary 10 and does not.
  c.sets[0] = 3;
  c.sets[1] = 2;
  m = c.ToMap();
  EXPECT_TRUE(m.at("myDriveStorageUsageApproachingLimit").as_object().at("email").as_bool());
  EXPECT_FALSE(m.at("myDriveStorageUsageLimitReached").as_object().at("email").as_bool());
  // The two flags each add their own switches to a base of 52: the first adds 3, the second 2.
  // Together they make up the 57 keys of ToMap.
  EXPECT_EQ(c.ToBriefFor(false, true).size(), 54u);
  EXPECT_EQ(c.ToBriefFor(true, false).size(), 55u);
  EXPECT_EQ(c.ToBriefFor(false, false).size(), 52u);

  auto events = c.ToSysEventMap();
  // There are more events than switches because one switch can feed several events. The drive
  // snapshot switch set below turns up under both a personal and a shared drive event.
  EXPECT_EQ(events.size(), 60u);
  // The switch is found by key, so the test does not depend on its position in the table.
  for (std::size_t i = 0; i < kNotificationSwitchCount; ++i) {
    if (NotificationSwitches()[i].key == "scheduledDriveSnapshotFailedAllLocked") c.sets[i] = 1;
  }
  events = c.ToSysEventMap();
  EXPECT_EQ(events.at("scheduledPersonalDriveSnapshotFailedAllLocked"), 1);
  EXPECT_EQ(events.at("scheduledSharedDriveSnapshotFailedAllLocked"), 1);
  EXPECT_EQ(events.at("myDriveStorageUsageApproachingLimit"), 3) << "the whole set, not only bit 0";
  // The event name lacks the word "Task", and the longer spelling must not appear in the map.
  EXPECT_TRUE(events.contains("remoteBackupDstDirRenameFailed"));
  EXPECT_FALSE(events.contains("remoteBackupTaskDstDirRenameFailed"));
}

TEST(SystemRecords, Renderings) {
  ZFSDeduplicationRatioEstimation e{.id = "t", .drive_id = "d", .status = "running"};
  // finishedAt must be missing, not null, while the estimation has no finish time.
  EXPECT_FALSE(e.ToDTO().contains("finishedAt"));
  EXPECT_EQ(boost::json::serialize(*Preference{true}.ToBrief()), R"({"showHiddenFiles":true})");
  EXPECT_EQ(Preference{true}.ToFields().front().first, "show_hidden_files");
}

}  // namespace
}  // namespace tavix::model

namespace tavix::model {
namespace {

TEST(FileSharing, OwnerAndVisitorViews) {
  FileSharing l;
  l.token = "t";
  l.type = "public";
  // The path is cleaned before it is shown: "a/../b" becomes "b", placed under /mydrive because no
  // shared drive is set.
  l.resource_path = "a/../b";
  User ann;
  ann.id = kAdminRoleID;
  ann.username = "ann";
  ann.first_name = "Ann";
  l.created_by_user = ann;
  auto o = l.OwnerView();
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->at("path").as_string(), "/mydrive/b");
  // A link without an expiry shows empty text here, not null.
  EXPECT_EQ(o->at("expiresAt").as_string(), "");
  EXPECT_TRUE(o->at("sharedWith").as_array().empty());
  EXPECT_EQ(o->at("createdBy").as_object().at("username").as_string(), "ann");

  SharedDrive d;
  d.name = "Team";
  d.on_disk_name = "team-1";
  l.shared_drive = d;
  // The path uses the drive's on-disk name, "team-1", and not its display name, "Team".
  EXPECT_EQ(*l.GetPath(), "/shared/team-1/b");
  // This cleans to "../b", which would leave the drive's root, so the view fails instead of
  // showing a path.
  l.resource_path = "a/../../b";
  EXPECT_EQ(l.OwnerView().error().message(), "invalid path");
  // An empty resource path stays empty, although CleanPath alone would turn it into ".".
  l.resource_path = "";
  EXPECT_EQ(*l.GetPath(), "");

  auto pub = l.PublicView()->as_object();
  EXPECT_EQ(pub.at("authType").as_string(), "public");
  EXPECT_EQ(pub.size(), 6u);
  // A password changes only the public type. With the same password still set, a users-only link
  // reports "user-login", and an unrecognized type fails the view.
  l.password = "hash";
  EXPECT_EQ(l.PublicView()->as_object().at("authType").as_string(), "password");
  l.type = "users-only";
  EXPECT_EQ(l.PublicView()->as_object().at("authType").as_string(), "user-login");
  l.type = "friends";
  EXPECT_EQ(l.PublicView().error().message(), "unknown auth type");

  // Without a creator the owner sees null, while a visitor still gets an object with an empty
  // name, so the two views need different handling.
  FileSharing orphan;
  orphan.type = "public";
  EXPECT_TRUE(orphan.OwnerView()->at("createdBy").is_null());
  EXPECT_EQ(orphan.PublicView()->as_object().at("createdBy").as_object().at("fullName").as_string(), "");

  l.type = "public";
  // A locked drive hides the resource even though one is supplied; unlocking it below brings the
  // object back.
  l.drive_locked = true;
  FileSharingWithResource with{.link = l, .resource = Resource{}};
  EXPECT_TRUE(with.ToBrief()->as_object().at("resource").is_null());
  with.link.drive_locked = false;
  EXPECT_TRUE(with.ToBrief()->as_object().at("resource").is_object());
}

TEST(FileSharing, CleanPath) {
  // Cleaning works on the text alone. A relative path keeps a ".." it cannot resolve, while a
  // rooted one drops it, since nothing lies above "/".
  EXPECT_EQ(CleanPath("a/../b"), "b");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath("/../a//b/./"), "/a/b");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/"), "/");
}

}  // namespace
}  // namespace tavix::model

namespace tavix::model {
namespace {

TEST(ApiRecords, Renderings) {
  // Empty values differ by record: an empty blacklist, missing statistics and missing users become
  // null, while empty critical events drop their key.
  EXPECT_TRUE(Blacklist{}.ToBrief()->is_null());
  EXPECT_EQ(boost::json::serialize(*Blacklist{{"a", "b"}}.ToBrief()), R"(["a","b"])");
  EXPECT_FALSE(KnavInfo{}.ToBrief()->as_object().at("metadata").as_object().contains("critical_events"));
  KnavInfo k;
  k.metadata.critical_events = {{1, "storagePoolFailed", "Pool failed"}};
  EXPECT_EQ(k.ToBrief()->as_object().at("metadata").as_object().at("critical_events").as_array().size(), 1u);
  EXPECT_EQ(boost::json::serialize(*SignInStats{}.ToBrief()), R"({"count":0,"statistics":null})");
  EXPECT_TRUE(OnlineUsers{}.ToBrief()->as_object().at("users").is_null());
}

}  // namespace
}  // namespace tavix::model

namespace tavix::model {
namespace {

TEST(Encryption, OverviewRenderings) {
  PersonalDriveStorageEncryption p;
  p.status = "encrypted";
  auto o = boost::json::value_from(p).as_object();
  EXPECT_EQ(boost::json::serialize(o.at("user")), R"({"id":"","status":"","firstName":"","lastName":""})");
  EXPECT_TRUE(o.at("error").as_object().at("metadata").is_null());
  // The overview renders its drives as arrays; the query result below renders them as objects
  // keyed by path.
  EXPECT_EQ(boost::json::serialize(*StorageEncryption{}.ToBrief()), R"({"personal":[],"shared":[]})");
  StorageEncryptionQueryResult q;
  // A path without a result stays in the answer as null, so the reader can tell it from a path
  // that is not there.
  q.personal["/mydrive"] = std::nullopt;
  q.shared["/shared/Docs"] = SharedDriveStorageEncryption{.status = "unencrypted"};
  auto r = q.ToBrief()->as_object();
  EXPECT_TRUE(r.at("personal").as_object().at("/mydrive").is_null());
  EXPECT_EQ(r.at("shared").as_object().at("/shared/Docs").as_object().at("status").as_string(), "unencrypted");
}

}  // namespace
}  // namespace tavix::model
