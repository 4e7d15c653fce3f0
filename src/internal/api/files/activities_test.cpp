/*
 * Feeds hand-built history records through EncodeFileActivities and compares the resulting JSON
 * literally, then sends a query through the continuation token and back. Rec and Upload make the
 * records, Lookups answers for users and drives, and Encode joins them for the listed drive kTeam,
 * also holding each successful encoding to the schema of FileActivitiesAnswer. The merge tests
 * list their records newest first, as the encoder expects, and depend on the exact distances from
 * kT0. Failures are tested by calling the encoder directly, because Encode reports an error as a
 * failed expectation.
 */
#include "internal/api/files/activities.h"

#include <gtest/gtest.h>

#include <map>

#include <boost/json.hpp>

#include "internal/api/files/activity_answers.h"
#include "internal/api/files/answer_fit_test.h"
#include "internal/api/listing/listing.h"
#include "pellix/strconv/base64.h"
#include "pellix/testing/matchers.h"

namespace tavix::api::files {
namespace {

namespace json = boost::json;
namespace fa = fileactivity;
using fa::FileActivity;
using namespace std::chrono_literals;

// Encode passes this as the listed drive and Rec stamps it on the records, so a message naming
// kTeam points back into the same drive.
const std::string kTeam = "11111111-1111-1111-1111-111111111111";
const std::string kOther = "22222222-2222-2222-2222-222222222222";
// The drive lookup answers this one as not shared; as a destination, its folder must not appear in
// the activity.
const std::string kPersonal = "33333333-3333-3333-3333-333333333333";
const std::string kAnn = "aaaaaaaa-0000-0000-0000-000000000001";
const std::string kBob = "aaaaaaaa-0000-0000-0000-000000000002";
// A whole second, so expected times can be written as plain integers: 10 ms earlier already falls
// into second 1699999999.
const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// Gives a record in the data root of a shared drive, made over the web; a test that needs the
// trash, a previous path, a folder or another source sets that field afterwards. `data` is a
// serialized protobuf message, and its type has to be the one that belongs to `action` and `sub`,
// since the record holds nothing but its bytes.
FileActivity Rec(std::int64_t id, std::chrono::system_clock::time_point at, const std::string& user, fa::Action action,
                 std::int32_t sub, const std::string& path, std::string data = {}) {
  FileActivity r;
  r.ID = id;
  r.CreatedAt = at;
  r.UserID = user;
  r.action = action;
  r.SubAction = sub;
  r.DriveID = kTeam;
  r.IsSharedDrive = true;
  r.root_type = fa::ROOT_TYPE_DATA;
  r.Path = path;
  r.source = fa::SOURCE_WEB;
  r.Data = std::move(data);
  return r;
}

// The guest's name goes into the upload message while the record keeps `user` as its UserID, so
// the encoder has to look into the message to tell a guest's upload from the user's own.
FileActivity Upload(std::int64_t id, std::chrono::system_clock::time_point at, const std::string& user,
                    const std::string& path, const std::string& guest = "") {
  fa::Create_Upload u;
  u.set_guest_name(guest);
  return Rec(id, at, user, fa::ACTION_CREATE, fa::Create_Action_UPLOAD, path, u.SerializeAsString());
}

// The `users` lambda captures `this`, so the object has to stay in place while its lookups are in
// use; a copy would still write to the original's map. The tests make a local one for each
// encoding.
struct Lookups {
  std::map<std::string, int> user_calls;
  ActivityUserLookup users = [this](const std::string& id) {
    ++user_calls[id];
    return ActivityUser{.id = id, .avatar = "/proxy/users/" + id, .full_name = id == kAnn ? "Ann" : "Bob"};
  };
  // Three known drives, one id that fails as if drives could not be read, and for any other id a
  // drive with its id alone, which is an answer and not an error.
  ActivityDriveLookup drives = [](const std::string& id) -> pellix::Result<ActivityDrive> {
    if (id == kTeam) return ActivityDrive{.id = id, .name = "Team", .is_shared = true};
    if (id == kOther) return ActivityDrive{.id = id, .name = "Other", .is_shared = true};
    if (id == kPersonal) return ActivityDrive{.id = id, .name = "bob", .is_shared = false};
    if (id == "broken") return pellix::Failf("database away");
    return ActivityDrive{.id = id};
  };
};

// An error is recorded with EXPECT and answered with an empty array, because gtest's ASSERT macros
// need a function returning void. A caller that indexes the result should therefore assert its
// size first.
json::array Encode(const std::vector<FileActivity>& records) {
  Lookups l;
  auto got = EncodeFileActivities(kTeam, records, l.users, l.drives);
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  // Every encoding is what the document describes.
  if (got) testing::ExpectFitsRecord<FileActivitiesAnswer>(json::object{{"activities", *got}}, "the activities");
  return got ? *got : json::array();
}

// Comparing parsed values ignores spacing and key order but still fails on a missing or an extra
// key, and arrays must agree in order. Malformed text throws.
json::value J(std::string_view text) { return json::parse(text); }

// Each record is encoded alone, so nothing can merge, and its action and target are compared
// whole. The messages built first hold the details that the cases serialize into their records.
TEST(EncodeFileActivities, OneRecordOfEachKind) {
  fa::Create_Copy dup;
  // Source and copy both lie in /docs of the listed drive, which is answered with isDuplicate
  // true; the copy from kOther below gets false.
  dup.set_src_drive_id(kTeam);
  dup.set_src_path("/docs/a.txt");
  fa::Create_Copy from_other;
  from_other.set_src_drive_id(kOther);
  from_other.set_src_path("/x/a.txt");
  fa::Delete_MoveToOtherDrive to_other;
  // For a shared destination the path is split: "/in/b.txt" gives dstFolder "/in" and the bare
  // name "b.txt" in the pair.
  to_other.set_dst_drive_id(kOther);
  to_other.set_dst_path("/in/b.txt");
  fa::Delete_MoveToOtherDrive to_personal;
  // Without a shared destination dstFolder is left out. A move still shows the new name "b.txt",
  // while the copy below to the same drive answers an empty dst.
  to_personal.set_dst_drive_id(kPersonal);
  to_personal.set_dst_path("/mine/b.txt");
  fa::Info_Copied copied_personal;
  copied_personal.set_dst_drive_id(kPersonal);
  copied_personal.set_dst_path("/mine/c.txt");
  fa::TakeSnapshot snap;
  // The message sets no more than an id and a time; the case gives the record to the system user,
  // and the activity then says isScheduled true.
  snap.set_snapshot_id("s1");
  snap.set_snapshot_timestamp(1600);
  fa::PermissionUpdate denied;
  denied.set_error(fa::ERROR_ACCESS_DENIED);
  fa::OwnershipChange owner;
  owner.set_new_owner_id(kBob);
  fa::ItemRetentionExtended forever;
  forever.set_forever(true);
  fa::LockSnapshotImmutable immutable;
  immutable.set_snapshot_id("s2");
  immutable.set_snapshot_timestamp(1700);
  immutable.set_expired_at(1800);

  // A move is classed by its paths and roots, not by a sub-action. Here both paths lie in /docs,
  // so it is answered as a rename with bare names.
  auto moved = Rec(1, kT0, kAnn, fa::ACTION_MOVE, 0, "/docs/new.txt");
  moved.PreviousPath = "/docs/old.txt";
  auto trashed = Rec(1, kT0, kAnn, fa::ACTION_MOVE, 0, "/docs/a.txt");
  // A move whose record now lies in the trash root is answered as delete.trash, though its action
  // is still ACTION_MOVE.
  trashed.root_type = fa::ROOT_TYPE_TRASH;
  auto untrashed = Rec(1, kT0, kAnn, fa::ACTION_MOVE, 0, "/docs/a.txt");
  // The reverse case: the current root stays the data root and the previous one is the trash,
  // which gives restore.untrash.
  untrashed.PreviousRootType = fa::ROOT_TYPE_TRASH;
  auto folder = Rec(1, kT0, kAnn, fa::ACTION_CREATE, 0, "/docs");
  // The flag alone makes the target "/docs/" with a trailing slash; the record's path has none.
  folder.IsDir = true;
  auto smb = Rec(1, kT0, kAnn, fa::ACTION_EDIT, 0, "/docs/a.txt");
  smb.source = fa::SOURCE_SMB;

  struct Case {
    std::string name;
    FileActivity record;
    std::string action;  // the "action" object
    std::string target;  // the "target" object
  } cases[] = {
      {"plain create of a folder", folder, R"({"create":{"create":{}}})", R"({"files":["/docs/"]})"},
      {"upload", Upload(1, kT0, kAnn, "/docs/report.pdf"), R"({"create":{"upload":{}}})",
       R"({"files":["/docs/report.pdf"]})"},
      {"duplicate", Rec(1, kT0, kAnn, fa::ACTION_CREATE, fa::Create_Action_COPY, "/docs/a (1).txt", dup.SerializeAsString()),
       R"({"create":{"copy":{"srcDrive":{"id":")" + kTeam + R"(","name":"Team","isSharedDrive":true},"isDuplicate":true}}})",
       R"({"files":["/docs/a (1).txt"]})"},
      {"copy from another drive",
       Rec(1, kT0, kAnn, fa::ACTION_CREATE, fa::Create_Action_COPY, "/docs/a.txt", from_other.SerializeAsString()),
       R"({"create":{"copy":{"srcDrive":{"id":")" + kOther + R"(","name":"Other","isSharedDrive":true},"isDuplicate":false}}})",
       R"({"files":["/docs/a.txt"]})"},
      {"rename", moved, R"({"move":{"rename":{"files":[{"src":"old.txt","dst":"new.txt"}]}}})",
       R"({"files":["/docs/new.txt"]})"},
      {"into the trash", trashed, R"({"delete":{"trash":{}}})", R"({"files":["/docs/a.txt"]})"},
      {"out of the trash", untrashed, R"({"restore":{"untrash":{}}})", R"({"files":["/docs/a.txt"]})"},
      {"moved to a shared drive",
       Rec(1, kT0, kAnn, fa::ACTION_DELETE, fa::Delete_Action_MOVE_TO_OTHER_DRIVE, "/docs/b.txt", to_other.SerializeAsString()),
       R"({"delete":{"moveToOtherDrive":{"dstDrive":{"id":")" + kOther +
           R"(","name":"Other","isSharedDrive":true},"dstFolder":"/in","files":[{"src":"b.txt","dst":"b.txt"}]}}})",
       R"({"files":["/docs/b.txt"]})"},
      {"moved to a personal drive: no folder shown",
       Rec(1, kT0, kAnn, fa::ACTION_DELETE, fa::Delete_Action_MOVE_TO_OTHER_DRIVE, "/docs/b.txt", to_personal.SerializeAsString()),
       R"({"delete":{"moveToOtherDrive":{"dstDrive":{"id":")" + kPersonal +
           R"(","name":"bob","isSharedDrive":false},"files":[{"src":"b.txt","dst":"b.txt"}]}}})",
       R"({"files":["/docs/b.txt"]})"},
      {"copied to a personal drive: no folder, empty dst",
       Rec(1, kT0, kAnn, fa::ACTION_INFO, fa::Info_Action_COPIED, "/docs/c.txt", copied_personal.SerializeAsString()),
       R"({"info":{"copied":{"dstDrive":{"id":")" + kPersonal +
           R"(","name":"bob","isSharedDrive":false},"files":[{"src":"c.txt","dst":""}]}}})",
       R"({"files":["/docs/c.txt"]})"},
      {"download", Rec(1, kT0, kAnn, fa::ACTION_INFO, fa::Info_Action_DOWNLOAD, "/docs/a.txt"),
       R"({"info":{"download":{}}})", R"({"files":["/docs/a.txt"]})"},
      {"permanent delete", Rec(1, kT0, kAnn, fa::ACTION_DELETE, fa::Delete_Action_PERMANENT, "/docs/a.txt"),
       R"({"delete":{"permanent":{}}})", R"({"files":["/docs/a.txt"]})"},
      {"scheduled snapshot has no files",
       Rec(1, kT0, std::string(fa::kSystemUserID), fa::ACTION_TAKE_SNAPSHOT, 0, "", snap.SerializeAsString()),
       R"({"takeSnapshot":{"snapshotID":"s1","snapshotTimestamp":1600,"isScheduled":true}})", "{}"},
      {"refused permission change",
       Rec(1, kT0, kAnn, fa::ACTION_PERMISSION_UPDATE, 0, "/docs/a.txt", denied.SerializeAsString()),
       R"({"permissionUpdate":{"error":"accessDenied"}})", R"({"files":["/docs/a.txt"]})"},
      {"permission change", Rec(1, kT0, kAnn, fa::ACTION_PERMISSION_UPDATE, 0, "/docs/a.txt"),
       R"({"permissionUpdate":{}})", R"({"files":["/docs/a.txt"]})"},
      {"new owner", Rec(1, kT0, kAnn, fa::ACTION_OWNERSHIP_CHANGE, 0, "/docs/a.txt", owner.SerializeAsString()),
       R"({"ownershipChange":{"newOwner":{"id":")" + kBob + R"(","avatar":"/proxy/users/)" + kBob +
           R"(","fullName":"Bob"}}})",
       R"({"files":["/docs/a.txt"]})"},
      {"retention kept forever",
       Rec(1, kT0, kAnn, fa::ACTION_ITEM_RETENTION_EXTENDED, 0, "/docs/a.txt", forever.SerializeAsString()),
       R"({"itemRetentionExtended":{"retention":"forever"}})", R"({"files":["/docs/a.txt"]})"},
      {"immutable snapshot",
       Rec(1, kT0, kAnn, fa::ACTION_LOCK_SNAPSHOT_IMMUTABLE, 0, "", immutable.SerializeAsString()),
       R"({"lockSnapshotAsImmutable":{"snapshotID":"s2","snapshotTimestamp":1700,"expiredAt":1800}})", "{}"},
      {"edit over SMB", smb, R"({"edit":{}})", R"({"files":["/docs/a.txt"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Encode({c.record});
    // Has to be an ASSERT: got[0] on the next line would be out of range for an empty result. It
    // also ends the test, so later cases do not run.
    ASSERT_EQ(got.size(), 1u);
    const auto& o = got[0].as_object();
    EXPECT_EQ(o.at("action"), J(c.action)) << json::serialize(o);
    EXPECT_EQ(o.at("target"), J(c.target)) << json::serialize(o);
    // A single record has a timestamp and no timeRange; the two are not written together.
    EXPECT_EQ(o.at("timestamp"), 1'700'000'000);
    EXPECT_FALSE(o.contains("timeRange"));
  }
  EXPECT_EQ(Encode({smb})[0].at("source"), "smb");
  auto no_source = smb;
  // An unspecified source leaves the key out instead of writing an empty or placeholder value.
  no_source.source = fa::SOURCE_UNSPECIFIED;
  EXPECT_FALSE(Encode({no_source})[0].as_object().contains("source"));
}

TEST(EncodeFileActivities, ActorsAreUsersGuestsOrTheSystem) {
  auto system = Rec(1, kT0, std::string(fa::kSystemUserID), fa::ACTION_ITEM_EXPIRED, 0, "/a");
  // The second record has the same UserID as the first but names a guest and is an hour older, so
  // the two stay apart.
  auto got = Encode({Upload(2, kT0, kAnn, "/a"), Upload(1, kT0 - 1h, kAnn, "/b", "Gus"), system});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].at("actor"), J(R"({"user":{"id":")" + kAnn + R"(","avatar":"/proxy/users/)" + kAnn +
                                   R"(","fullName":"Ann"}})"));
  // The guest's name takes the place of the user altogether: id and avatar are empty although the
  // record carries kAnn.
  EXPECT_EQ(got[1].at("actor"), J(R"({"user":{"id":"","avatar":"","fullName":"Gus"}})"));
  EXPECT_EQ(got[2].at("actor"), J(R"({"system":{}})"));
}

TEST(EncodeFileActivities, RunsMergeIntoOneActivity) {
  // Twenty files of one folder upload, newest first, a few milliseconds apart.
  std::vector<FileActivity> run;
  // Ids run from 100 down to 81 and times from kT0 back to kT0 - 190 ms, so the whole run lies far
  // inside the merge window.
  for (int i = 0; i < 20; ++i) run.push_back(Upload(100 - i, kT0 - std::chrono::milliseconds(10 * i), kAnn, "/up/f" + std::to_string(i)));
  auto got = Encode(run);
  ASSERT_EQ(got.size(), 1u);
  const auto& o = got[0].as_object();
  EXPECT_EQ(o.at("target").at("files").as_array().size(), 20u);
  // The files keep the order of the records, so the last path belongs to the oldest upload.
  EXPECT_EQ(o.at("target").at("files").as_array()[19], "/up/f19");
  EXPECT_FALSE(o.contains("timestamp"));
  // The oldest record is at 1699999999.81, and its fraction is dropped: the start is one second
  // before the end although the run lasts only 190 ms.
  EXPECT_EQ(o.at("timeRange"), J(R"({"start":1699999999,"end":1700000000})"));
}

TEST(EncodeFileActivities, MergeRules) {
  // Builds the same kind of record as `move` below; only the paths passed decide. "/d/a" to "/d/b"
  // stays in one folder and is a rename, "/x/a" to "/y/a" changes folder and is a move.
  auto rename = [](std::int64_t id, std::chrono::system_clock::time_point at, std::string from, std::string to) {
    auto r = Rec(id, at, kAnn, fa::ACTION_MOVE, 0, to);
    r.PreviousPath = std::move(from);
    return r;
  };
  auto move = [](std::int64_t id, std::chrono::system_clock::time_point at, std::string from, std::string to) {
    auto r = Rec(id, at, kAnn, fa::ACTION_MOVE, 0, to);
    r.PreviousPath = std::move(from);
    return r;
  };
  struct Case {
    std::string name;
    std::vector<FileActivity> records;
    // How many activities the records give: 1 when they merge, 2 when something keeps them apart.
    // In most cases they are only milliseconds apart, so that time is not the reason. Two
    // permission changes stay apart even at the same moment.
    std::size_t activities;
  } cases[] = {
      {"same user, close together", {Upload(2, kT0, kAnn, "/a"), Upload(1, kT0 - 10ms, kAnn, "/b")}, 1},
      {"another user", {Upload(2, kT0, kAnn, "/a"), Upload(1, kT0 - 10ms, kBob, "/b")}, 2},
      {"another guest", {Upload(2, kT0, kAnn, "/a", "Gus"), Upload(1, kT0 - 10ms, kAnn, "/b", "Gil")}, 2},
      {"the same guest", {Upload(2, kT0, kAnn, "/a", "Gus"), Upload(1, kT0 - 10ms, kAnn, "/b", "Gus")}, 1},
      {"more than 15 minutes apart", {Upload(2, kT0, kAnn, "/a"), Upload(1, kT0 - 901s, kAnn, "/b")}, 2},
      {"two renames", {rename(2, kT0, "/d/a", "/d/b"), rename(1, kT0 - 10ms, "/d/c", "/d/e")}, 1 + 1},
      {"two plain moves", {move(2, kT0, "/x/a", "/y/a"), move(1, kT0 - 10ms, "/x/b", "/y/b")}, 1},
      {"a share link and a download", {Rec(2, kT0, kAnn, fa::ACTION_INFO, fa::Info_Action_DOWNLOAD, "/a"),
                                        Rec(1, kT0 - 1ms, kAnn, fa::ACTION_INFO, fa::Info_Action_CREATE_SHARE_LINK, "/a")},
       2},
      {"two permission changes", {Rec(2, kT0, kAnn, fa::ACTION_PERMISSION_UPDATE, 0, "/a"),
                                  Rec(1, kT0, kAnn, fa::ACTION_PERMISSION_UPDATE, 0, "/b")},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.records).size(), c.activities);
  }
}

TEST(EncodeFileActivities, ARunEndsAtFifteenMinutes) {
  // Uploads 50 s apart: the run takes those within 900 s of its newest record.
  std::vector<FileActivity> run;
  // Each record is only 50 s older than the one before it, so comparing neighbours would merge all
  // twenty. The window is measured from the newest record of the run instead.
  for (int i = 0; i < 20; ++i) run.push_back(Upload(100 - i, kT0 - std::chrono::seconds(50 * i), kAnn, "/f" + std::to_string(i)));
  auto got = Encode(run);
  ASSERT_EQ(got.size(), 2u);
  // The limit is inclusive: record 18 is 18 * 50 = 900 s old and still belongs to the run, record
  // 19 at 950 s does not.
  EXPECT_EQ(got[0].at("target").at("files").as_array().size(), 19u);
  EXPECT_EQ(got[0].at("timeRange"), J(R"({"start":1699999100,"end":1700000000})"));
  // The record that ended the first run opens the next one, and being alone there it gets a
  // timestamp.
  EXPECT_EQ(got[1].at("target"), J(R"({"files":["/f19"]})"));
  EXPECT_EQ(got[1].at("timestamp"), 1'700'000'000 - 950);
}

TEST(EncodeFileActivities, ADuplicateBesideTheItemIsLeftOut) {
  fa::Info_Copied beside;
  // Same drive and same folder as the item: "/docs/a.txt" copied to "/docs/a (1).txt". Such a
  // record gives no activity at all, so a page may hold fewer activities than records even without
  // merging.
  beside.set_dst_drive_id(kTeam);
  beside.set_dst_path("/docs/a (1).txt");
  fa::Info_Copied elsewhere;
  elsewhere.set_dst_drive_id(kTeam);
  elsewhere.set_dst_path("/other/a.txt");
  auto got = Encode({Rec(3, kT0, kAnn, fa::ACTION_INFO, fa::Info_Action_COPIED, "/docs/a.txt", beside.SerializeAsString()),
                     Rec(2, kT0 - 1h, kAnn, fa::ACTION_INFO, fa::Info_Action_COPIED, "/docs/a.txt",
                         elsewhere.SerializeAsString())});
  // Only the copy into /other is left. Its destination drive is shared, so folder and new name are
  // both shown.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("action").at("info").at("copied").at("dstFolder"), "/other");
  EXPECT_EQ(got[0].at("action").at("info").at("copied").at("files"), J(R"([{"src":"a.txt","dst":"a.txt"}])"));
}

TEST(EncodeFileActivities, MovesToAnotherDriveGatherTheirPairs) {
  // All three records share user, time and destination drive; the folder part of `dst` is what
  // varies.
  auto rec = [](std::int64_t id, std::chrono::system_clock::time_point at, const std::string& name, const std::string& dst) {
    fa::Delete_MoveToOtherDrive m;
    m.set_dst_drive_id(kOther);
    m.set_dst_path(dst);
    return Rec(id, at, kAnn, fa::ACTION_DELETE, fa::Delete_Action_MOVE_TO_OTHER_DRIVE, "/d/" + name, m.SerializeAsString());
  };
  auto got = Encode({rec(3, kT0, "a", "/in/a"), rec(2, kT0, "b", "/in/b"), rec(1, kT0, "c", "/elsewhere/c")});
  ASSERT_EQ(got.size(), 2u) << "another destination folder starts a new activity";
  // The pairs stand in the action and the full source paths in the target, both in record order,
  // so the entries at one index describe the same file.
  EXPECT_EQ(got[0].at("action").at("delete").at("moveToOtherDrive").at("files"),
            J(R"([{"src":"a","dst":"a"},{"src":"b","dst":"b"}])"));
  EXPECT_EQ(got[0].at("target"), J(R"({"files":["/d/a","/d/b"]})"));
}

// Each record is one the encoder has to refuse, and the exact message is compared. One such record
// fails the whole encoding; no partial array comes back.
TEST(EncodeFileActivities, FailuresNameTheRecord) {
  fa::Create_MoveFromOtherDrive broken;
  // This id makes the drive lookup fail, and the lookup's own message must survive after the
  // encoder's prefix.
  broken.set_src_drive_id("broken");
  struct Case {
    FileActivity record;
    std::string message;
  } cases[] = {
      {Rec(1, kT0, kAnn, fa::ACTION_UNSPECIFIED, 0, "/a"), "got unspecified action"},
      {Rec(1, kT0, kAnn, fa::ACTION_CREATE, 9, "/a"), "got undefined create action(9)"},
      {Rec(1, kT0, kAnn, fa::ACTION_DELETE, 9, "/a"), "got undefined delete action(9)"},
      {Rec(1, kT0, kAnn, fa::ACTION_INFO, 9, "/a"), "got undefined info action(9)"},
      {Rec(1, kT0, kAnn, static_cast<fa::Action>(77), 0, "/a"), "got unknown activity action '77'"},
      {Rec(1, kT0, kAnn, fa::ACTION_CREATE, fa::Create_Action_MOVE_FROM_OTHER_DRIVE, "/a", broken.SerializeAsString()),
       "get drive failed(1,2): database away"},
  };
  for (const auto& c : cases) {
    Lookups l;
    auto got = EncodeFileActivities(kTeam, {c.record}, l.users, l.drives);
    // The error may be read only once the result is known to have failed, hence the ASSERT before
    // it.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ActivityToken, RoundTripsAndRefusesBadText) {
  // No field has its default value, so one that is lost on the way through the token shows up
  // below.
  ActivityQuery q{.ino = 42, .is_dir = true, .limit = 5, .start_id = 77, .after_timestamp = 1600, .is_root = true};
  auto text = EncodeActivityToken(q);
  ASSERT_TRUE(text);
  auto back = DecodeActivityToken(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ino, 42u);
  EXPECT_TRUE(back->is_dir);
  EXPECT_EQ(back->limit, 5);
  EXPECT_EQ(back->start_id, 77);
  EXPECT_EQ(back->after_timestamp, 1600);
  EXPECT_TRUE(back->is_root);
  // The spaces and the "!" are outside the Base64 alphabet, so this fails before any bytes are
  // decoded.
  EXPECT_THAT(DecodeActivityToken("not base64!"), pellix::testing::ErrorIs(listing::kInvalidTokenEncoding));
  // Three 0xff bytes encode to valid text, "____", so the decoding of the Base64 succeeds and it
  // is the query inside that is refused.
  EXPECT_THAT(DecodeActivityToken(pellix::strconv::EncodeBase64URL("\xff\xff\xff")),
              pellix::testing::ErrorIs(listing::kInvalidToken));
}

}  // namespace
}  // namespace tavix::api::files
