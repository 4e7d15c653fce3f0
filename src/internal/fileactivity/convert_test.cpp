// The conversion of records into system-log events: which event each action gives, the
// texts and references it carries, the hidden paths of personal and missing drives, the
// permission texts, and the two expiring name caches.
#include "internal/fileactivity/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "internal/fileactivity/fixture_test.h"
#include "internal/sysevent/registry.h"

namespace tavix::fileactivity {
namespace {

namespace json = boost::json;

// The last two ids stand for the two ways a drive lookup fails: kGone is reported as
// drives::kDriveNotFound, while kBroken matches no branch of the lookup and falls through to its
// general error.
const std::string kAnn = "11111111-1111-1111-1111-111111111111";
const std::string kBob = "22222222-2222-2222-2222-222222222222";
const std::string kTeam = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
const std::string kOps = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";
const std::string kBobsDrive = "cccccccc-cccc-cccc-cccc-cccccccccccc";
const std::string kGone = "dddddddd-dddd-dddd-dddd-dddddddddddd";
const std::string kBroken = "eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee";

// The base is written ::testing::Test with leading colons because inside this namespace a plain
// testing names tavix::fileactivity::testing, the support code. GoogleTest builds a new fixture
// for each test, so the converter's caches and both counters start empty each time.
class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected texts, such as 2024-05-01_13-45, are UTC times, so the zone is pinned before
    // the converter runs. tzset makes the C library read the changed variable. The setting stays
    // for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    // The lookups capture this and the clock is passed as a raw pointer, so the converter must not
    // outlive the fixture. No logger is given, so failed lookups leave no trace here; the tests
    // see them through the names and the counters.
    conv_ = std::make_unique<Converter>(ConverterOptions{
        .user_name = [this](const std::string& id) -> pellix::Result<std::string> {
          // Counted before the id is compared, so a failed lookup counts too. The cache tests need
          // this, as they mostly ask for ids that are not found.
          ++user_lookups_;
          if (id == kAnn) return std::string("Ann Lee");
          if (id == kBob) return std::string("Bob Day");
          return pellix::Failf("no user {}", id);
        },
        .drive = [this](const std::string& id) -> pellix::Result<drives::Drive> {
          ++drive_lookups_;
          if (id == kTeam) return drives::Drive{.id = id, .type = "shared", .name = "Team"};
          if (id == kOps) return drives::Drive{.id = id, .type = "shared", .name = "Ops"};
          // The name "x" must never show in an event: the expected text for this drive is "Bob
          // Day's Drive", built from the owner's name. It therefore takes a user lookup as well as
          // the drive lookup.
          if (id == kBobsDrive) return drives::Drive{.id = id, .type = "personal", .name = "x", .owner_id = kBob};
          // The kind of error decides the name: kDriveNotFound gives "Removed Drive", and the
          // general failure below gives "Unknown Drive".
          if (id == kGone) return pellix::Fail(pellix::Error(drives::kDriveNotFound));
          return pellix::Failf("connection refused");
        },
        .file_system_type = "ZFS",
        .clock = &clock_});
  }

  // The base record for the cases: a web operation by kAnn on the shared drive kTeam, in its data
  // root and not a folder. The sub-action is a plain integer read according to the action, so the
  // same number means different things under different actions; cases whose action has none pass
  // 0.
  static FileActivity Rec(Action action, std::int32_t sub, std::string path, Source source = SOURCE_WEB) {
    FileActivity r;
    r.ID = 7;
    r.UserID = kAnn;
    r.action = action;
    r.SubAction = sub;
    r.IsSharedDrive = true;
    r.DriveID = kTeam;
    r.root_type = ROOT_TYPE_DATA;
    r.Path = std::move(path);
    r.source = source;
    return r;
  }
  // Stores the details as serialized bytes, as a record carries them. Protobuf bytes do not name
  // their message type, so the caller must pick the message that belongs to the record's action
  // and sub-action; a wrong one is not caught here.
  static FileActivity With(FileActivity r, const google::protobuf::Message& m) {
    r.Data = m.SerializeAsString();
    return r;
  }
  // A move inside one drive is a single record: Path and root_type hold the new place, the
  // Previous fields the old one. Moves between drives use a create or a delete record with its own
  // details instead.
  static FileActivity Moved(std::string from, std::string to, RootType from_root = ROOT_TYPE_DATA,
                            RootType to_root = ROOT_TYPE_DATA) {
    FileActivity r = Rec(ACTION_MOVE, 0, std::move(to));
    r.root_type = to_root;
    r.PreviousPath = std::move(from);
    r.PreviousRootType = from_root;
    return r;
  }

  pellix::clock::FakeClock clock_;
  int user_lookups_ = 0;
  int drive_lookups_ = 0;
  // Declared last, so it is destroyed first, while the clock and the counters that it refers to
  // still exist.
  std::unique_ptr<Converter> conv_;
};

json::object Who() { return {{"id", kAnn}}; }
// The panel's reference to an item, with the drive's id where the data holds its name. It has no
// rootType; the one case that expects it, a removal from the trash, spells its object out.
json::object At(const std::string& drive, const std::string& path) { return {{"driveId", drive}, {"path", path}}; }

// Table test of the event chosen for a record and of its full contents. Both JSON objects are
// compared whole, so a surplus member fails a case just as a missing one does.
TEST_F(Conversion, EachActionGivesItsEvent) {
  // The source path is set so that the case can prove it is dropped: the personal drive keeps its
  // id and name in the event, but its path is expected empty in both the data and the panel.
  Create_MoveFromOtherDrive from_personal;
  from_personal.set_src_drive_id(kBobsDrive);
  from_personal.set_src_path("/mine/a.txt");
  // Whether a copy is a duplicate depends on drive and folder together. Here /docs/a.txt and the
  // record's /docs/a (1).txt share both, giving ItemDuplicatedV1; the next message differs in
  // folder (/old against /docs), giving ItemCopiedV1.
  Create_Copy copy_same;
  copy_same.set_src_drive_id(kTeam);
  copy_same.set_src_path("/docs/a.txt");
  Create_Copy copy_other_folder;
  copy_other_folder.set_src_drive_id(kTeam);
  copy_other_folder.set_src_path("/old/a.txt");
  // The source side of a copy: the record's own path is the source and the details name the
  // destination. Both folders are /docs, but the drives differ, so it must stay a copy and not
  // become a duplicate.
  Info_Copied copied_to_ops;
  copied_to_ops.set_dst_drive_id(kOps);
  copied_to_ops.set_dst_path("/docs/a.txt");
  // The destination drive is not found, so its path is hidden like that of a personal drive, while
  // the panel still carries the id.
  Delete_MoveToOtherDrive to_gone;
  to_gone.set_dst_drive_id(kGone);
  to_gone.set_dst_path("/x/a.txt");
  // No snapshot name is set, so the event's time has to come from the timestamp.
  Create_SnapshotRestore restore;
  restore.set_snapshot_id("snap1");
  restore.set_snapshot_timestamp(1714571100);  // 2024-05-01 13:45 UTC
  OwnershipChange owner;
  owner.set_new_owner_id(kBob);
  // Differs from the "removed for good" record in its root type alone, which changes the event and
  // adds rootType to the panel. In both cases the text keeps the path while the panel's path is
  // empty.
  FileActivity trashed_delete = Rec(ACTION_DELETE, Delete::PERMANENT, "/a.txt");
  trashed_delete.root_type = ROOT_TYPE_TRASH;
  // The folder flag is what raises the event: the same action and sub-action without it is the
  // "file created empty" case of the next test, which gives nothing.
  FileActivity folder = Rec(ACTION_CREATE, Create::UNSPECIFIED, "/new");
  folder.IsDir = true;

  struct Case {
    std::string name;
    FileActivity record;
    Converted want;
  };
  // The move cases fix the order of choice. The trash is looked at before the folders: /x.txt to
  // /y.txt is a rename within the data root, yet the same paths within the trash give
  // ItemMovedToTrashV1. A rename of /a/x.txt has the folder path "/a", and one at the top level
  // has "" rather than "/". A created share link carries no source.
  const std::vector<Case> cases{
      {"folder created", folder,
       {"FolderCreatedV1",
        {{"user", "Ann Lee"}, {"drive", "Team"}, {"path", "/new"}, {"source", "Web"}},
        {{"performedBy", Who()}, {"path", At(kTeam, "/new")}}}},
      {"upload", Rec(ACTION_CREATE, Create::UPLOAD, "/docs/r.pdf"),
       {"ItemUploadedV1",
        {{"user", "Ann Lee"}, {"drive", "Team"}, {"path", "/docs/r.pdf"}, {"source", "Web"}},
        {{"performedBy", Who()}, {"path", At(kTeam, "/docs/r.pdf")}}}},
      {"move in from a personal drive hides its path",
       With(Rec(ACTION_CREATE, Create::MOVE_FROM_OTHER_DRIVE, "/in/a.txt"), from_personal),
       {"ItemMovedV1",
        {{"user", "Ann Lee"},
         {"srcDrive", "Bob Day's Drive"},
         {"srcPath", ""},
         {"dstDrive", "Team"},
         {"dstPath", "/in/a.txt"},
         {"source", "Web"}},
        {{"performedBy", Who()}, {"srcPath", At(kBobsDrive, "")}, {"dstPath", At(kTeam, "/in/a.txt")}}}},
      {"copy within the folder is a duplicate", With(Rec(ACTION_CREATE, Create::COPY, "/docs/a (1).txt"), copy_same),
       {"ItemDuplicatedV1",
        {{"user", "Ann Lee"}, {"drive", "Team"}, {"path", "/docs/a (1).txt"}, {"source", "Web"}},
        {{"performedBy", Who()}, {"path", At(kTeam, "/docs/a (1).txt")}}}},
      {"copy into another folder", With(Rec(ACTION_CREATE, Create::COPY, "/docs/a.txt"), copy_other_folder),
       {"ItemCopiedV1",
        {{"user", "Ann Lee"},
         {"srcDrive", "Team"},
         {"srcPath", "/old/a.txt"},
         {"dstDrive", "Team"},
         {"dstPath", "/docs/a.txt"},
         {"source", "Web"}},
        {{"performedBy", Who()}, {"srcPath", At(kTeam, "/old/a.txt")}, {"dstPath", At(kTeam, "/docs/a.txt")}}}},
      {"copied into an equal folder of another drive", With(Rec(ACTION_INFO, Info::COPIED, "/docs/a.txt"), copied_to_ops),
       {"ItemCopiedV1",
        {{"user", "Ann Lee"},
         {"srcDrive", "Team"},
         {"srcPath", "/docs/a.txt"},
         {"dstDrive", "Ops"},
         {"dstPath", "/docs/a.txt"},
         {"source", "Web"}},
        {{"performedBy", Who()}, {"srcPath", At(kTeam, "/docs/a.txt")}, {"dstPath", At(kOps, "/docs/a.txt")}}}},
      {"move out to a removed drive", With(Rec(ACTION_DELETE, Delete::MOVE_TO_OTHER_DRIVE, "/a.txt"), to_gone),
       {"ItemMovedV1",
        {{"user", "Ann Lee"},
         {"srcDrive", "Team"},
         {"srcPath", "/a.txt"},
         {"dstDrive", "Removed Drive"},
         {"dstPath", ""},
         {"source", "Web"}},
        {{"performedBy", Who()}, {"srcPath", At(kTeam, "/a.txt")}, {"dstPath", At(kGone, "")}}}},
      {"restore from a snapshot by time", With(Rec(ACTION_CREATE, Create::RESTORE_FROM_SNAPSHOT, "/a.txt"), restore),
       {"ItemRestoredFromSnapshotV1",
        {{"user", "Ann Lee"}, {"drive", "Team"}, {"path", "/a.txt"}, {"source", "Web"}, {"time", "2024-05-01_13-45"}},
        {{"performedBy", Who()},
         {"path", At(kTeam, "/a.txt")},
         {"snapshotVersion", json::object{{"driveId", kTeam}, {"id", "snap1"}}}}}},
      {"rename at the top level", Moved("/x.txt", "/y.txt"),
       {"ItemRenamedV1",
        {{"user", "Ann Lee"},
         {"drive", "Team"},
         {"folderPath", ""},
         {"srcName", "x.txt"},
         {"dstName", "y.txt"},
         {"source", "Web"}},
        {{"performedBy", Who()}, {"path", At(kTeam, "/y.txt")}}}},
      {"rename in a folder", Moved("/a/x.txt", "/a/y.txt"),
       {"ItemRenamedV1",
        {{"user", "Ann Lee"},
         {"drive", "Team"},
         {"folderPath", "/a"},
         {"srcName", "x.txt"},
         {"dstName", "y.txt"},
         {"source", "Web"}},
        {{"performedBy", Who()}, {"path", At(kTeam, "/a/y.txt")}}}},
      {"move to another folder", Moved("/a/x.txt", "/b/x.txt"),
       {"ItemMovedV1",
        {{"user", "Ann Lee"},
         {"srcDrive", "Team"},
         {"srcPath", "/a/x.txt"},
         {"dstDrive", "Team"},
         {"dstPath", "/b/x.txt"},
         {"source", "Web"}},
        {{"performedBy", Who()}, {"srcPath", At(kTeam, "/a/x.txt")}, {"dstPath", At(kTeam, "/b/x.txt")}}}},
      {"into the trash, also from the trash", Moved("/x.txt", "/y.txt", ROOT_TYPE_TRASH, ROOT_TYPE_TRASH),
       {"ItemMovedToTrashV1",
        {{"user", "Ann Lee"}, {"drive", "Team"}, {"srcPath", "/x.txt"}, {"dstPath", "/y.txt"}, {"source", "Web"}},
        {{"performedBy", Who()}, {"srcPath", At(kTeam, "/x.txt")}, {"dstPath", At(kTeam, "/y.txt")}}}},
      {"out of the trash", Moved("/x.txt", "/docs/x.txt", ROOT_TYPE_TRASH, ROOT_TYPE_DATA),
       {"ItemRestoredFromTrashV1",
        {{"user", "Ann Lee"}, {"drive", "Team"}, {"path", "/docs/x.txt"}, {"source", "Web"}},
        {{"performedBy", Who()}, {"path", At(kTeam, "/docs/x.txt")}}}},
      {"removed for good", Rec(ACTION_DELETE, Delete::PERMANENT, "/a.txt"),
       {"ItemPermanentlyDeletedV1",
        {{"user", "Ann Lee"}, {"drive", "Team"}, {"path", "/a.txt"}, {"source", "Web"}},
        {{"performedBy", Who()}, {"path", At(kTeam, "")}}}},
      {"removed from the trash", trashed_delete,
       {"ItemPermanentlyDeletedFromTrashV1",
        {{"user", "Ann Lee"}, {"drive", "Team"}, {"path", "/a.txt"}, {"source", "Web"}},
        {{"performedBy", Who()}, {"path", json::object{{"driveId", kTeam}, {"path", ""}, {"rootType", 1}}}}}},
      {"share link created", Rec(ACTION_INFO, Info::CREATE_SHARE_LINK, "/a.txt"),
       {"SharedLinkCreatedV1",
        {{"user", "Ann Lee"}, {"drive", "Team"}, {"path", "/a.txt"}},
        {{"performedBy", Who()}, {"path", At(kTeam, "/a.txt")}}}},
      {"download over SMB", Rec(ACTION_INFO, Info::DOWNLOAD, "/a.txt", SOURCE_SMB),
       {"ItemDownloadedV1",
        {{"user", "Ann Lee"}, {"drive", "Team"}, {"path", "/a.txt"}, {"source", "SMB"}},
        {{"performedBy", Who()}, {"path", At(kTeam, "/a.txt")}}}},
      {"ownership over SMB", With(Rec(ACTION_OWNERSHIP_CHANGE, 0, "/a.txt", SOURCE_SMB), owner),
       {"ItemOwnershipChangedViaProtocolV1",
        {{"user", "Ann Lee"}, {"drive", "Team"}, {"path", "/a.txt"}, {"source", "SMB"}, {"newOwner", "Bob Day"}},
        {{"performedBy", Who()}, {"path", At(kTeam, "/a.txt")}, {"newOwner", json::object{{"id", kBob}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = conv_->toSystemEvent(c.record);
    // A fatal check, since the lines below dereference the result. It leaves the whole test, so
    // the cases after a failing one do not run; the checks below let the loop go on.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message, c.want.message);
    EXPECT_EQ(got->data, c.want.data);
    EXPECT_EQ(got->panel_data, c.want.panel_data);
    // What the conversion gives is what the catalogue takes.
    auto msg = sysevent::BuildEvent(got->message, got->data, got->panel_data);
    // The streamed text is evaluated just when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(msg) << msg.error().message();
  }
}

// The counterpart of the table above: records for which toSystemEvent must return an empty
// optional.
TEST_F(Conversion, RecordsThatRaiseNothing) {
  // The guest name alone silences the record: it still has a user id, a shared drive and the
  // upload sub-action, which without the name give ItemUploadedV1.
  Create_Upload by_guest;
  by_guest.set_guest_name("visitor");
  Create_Create folder_by_guest;
  folder_by_guest.set_guest_name("visitor");
  FileActivity guest_folder = With(Rec(ACTION_CREATE, Create::UNSPECIFIED, "/in"), folder_by_guest);
  guest_folder.IsDir = true;
  FileActivity personal = Rec(ACTION_CREATE, Create::UPLOAD, "/a.txt");
  // The drive id remains kTeam, so the flag decides and not the kind of drive that a lookup would
  // report.
  personal.IsSharedDrive = false;
  const std::vector<std::pair<std::string, FileActivity>> cases{
      {"personal drive", personal},
      {"guest upload", With(Rec(ACTION_CREATE, Create::UPLOAD, "/in/a.txt"), by_guest)},
      {"guest folder", guest_folder},
      {"file created empty", Rec(ACTION_CREATE, Create::UNSPECIFIED, "/a.txt")},
      {"restore from a backup", Rec(ACTION_CREATE, Create::RESTORE_FROM_XQS_BACKUP, "/a.txt")},
      {"edit", Rec(ACTION_EDIT, 0, "/a.txt")},
      {"share link changed", Rec(ACTION_INFO, Info::UPDATE_SHARE_LINK, "/a.txt")},
      {"take snapshot", Rec(ACTION_TAKE_SNAPSHOT, 0, "/")},
      {"restore snapshot", Rec(ACTION_RESTORE_SNAPSHOT, 0, "/")},
      {"copy from snapshot, destination side", Rec(ACTION_COPIED_FROM_SNAPSHOT_DESTINATION, 0, "/a.txt")},
      {"unknown action", Rec(static_cast<Action>(19), 0, "/a.txt")},
  };
  // A personal drive's record needs no names at all.
  EXPECT_FALSE(conv_->toSystemEvent(personal).has_value());
  // This must stand before the loop, whose other records may look names up. A zero sum shows that
  // the personal-drive check comes before both lookups.
  EXPECT_EQ(user_lookups_ + drive_lookups_, 0);
  for (const auto& [name, record] : cases) EXPECT_FALSE(conv_->toSystemEvent(record).has_value()) << name;
}

// Checks which event a permission change gives. A refusal is chosen first, then the protocol
// sources, and the details count just for the rest: replaced children over SMB give the general
// protocol event, on the web ItemPermissionsReplacedV1.
TEST_F(Conversion, PermissionChanges) {
  // Puts deny before the mask, so that a case reads as principal, allow or deny, rights and scope.
  // A principal is either a literal name or a user id to be looked up, with the other left empty.
  const auto entry = [](std::string name, std::string user, bool deny, std::uint32_t mask,
                        std::optional<std::uint32_t> scope) {
    return testing::Entry(std::move(name), std::move(user), mask, deny, scope);
  };
  const auto update = [](std::vector<PermissionEntry> entries) {
    PermissionUpdate u;
    for (auto& e : entries) *u.add_entries() = std::move(e);
    return u;
  };
  PermissionUpdate denied;
  denied.set_error(ERROR_ACCESS_DENIED);
  PermissionUpdate replaced;
  replaced.set_replaced_children(true);
  PermissionUpdate off;
  off.set_inheritance(PermissionUpdate::INHERITANCE_DISABLED);
  PermissionUpdate on;
  on.set_inheritance(PermissionUpdate::INHERITANCE_ENABLED);
  // Scopes are described for folders alone: the file case below has scope 3 and still expects an
  // empty applies_to.
  const auto folder = [](FileActivity r) {
    r.IsDir = true;
    return r;
  };
  // The source matters as much as the details here. SOURCE_UNSPECIFIED is treated like SMB, as a
  // protocol, whereas SOURCE_SYSTEM is treated like the web and keeps the detailed event.
  const auto perm = [&](const PermissionUpdate& u, Source s = SOURCE_WEB) {
    return With(Rec(ACTION_PERMISSION_UPDATE, 0, "/docs", s), u);
  };
  // Holds just what differs between cases; the loop adds the four common members. The panel is not
  // compared here, merely passed on to BuildEvent.
  struct Case {
    std::string name;
    FileActivity record;
    std::string event;
    std::map<std::string, std::string> extra;  // Data beyond user, drive, path and source
  };
  // In the folder case the first entry makes kBob the principal, so the "Sales" entry is skipped.
  // His four entries give the four permission texts, a zero mask reading "None". Scopes 0 and 0x10
  // both read "This folder" and appear once; 11 is 8 | 3, which leaves out "This folder" and gives
  // the second text. The zero-mask entry's scope 3 adds nothing.
  const std::vector<Case> cases{
      {"refused over SMB", perm(denied, SOURCE_SMB), "ItemPermissionUpdateFailedViaProtocolV1", {}},
      {"refused on the web", perm(denied), "ItemPermissionUpdateFailedV1", {}},
      {"over SMB whatever the details", perm(replaced, SOURCE_SMB), "ItemPermissionUpdatedViaProtocolV1", {}},
      {"without a source is a protocol", perm(replaced, SOURCE_UNSPECIFIED), "ItemPermissionUpdatedViaProtocolV1", {}},
      {"children replaced", perm(replaced), "ItemPermissionsReplacedV1", {}},
      {"inheritance off", perm(off), "InheritanceDisabledV1", {}},
      {"inheritance on", perm(on, SOURCE_SYSTEM), "InheritanceEnabledV1", {}},
      {"only entry without rights", perm(update({entry("Sales", "", false, 0, std::nullopt)})),
       "ItemPermissionsRemovedV1", {{"principal", "Sales"}}},
      {"extra bits above read and execute, on a file",
       perm(update({entry("", kBob, false, 0x200A9 | 0x100000, 3)})),
       "ItemPermissionUpdatedV1",
       {{"principal", "Bob Day"}, {"permission", "Allow Read & Execute"}, {"applies_to", ""}}},
      {"a folder: the first principal only, its scopes once",
       folder(perm(update({entry("", kBob, false, 0x20089, 0), entry("Sales", "", true, 0x116, 0),
                           entry("", kBob, true, 0x116, 0x10 | 0), entry("", kBob, false, 0, 3),
                           entry("", kBob, false, 0xF01FF, 11)}))),
       "ItemPermissionUpdatedV1",
       {{"principal", "Bob Day"},
        {"permission", "Allow Read, Deny Write, None, Allow Full Control"},
        {"applies_to", " These permissions apply to This folder; Child folder, Child files and All descendants."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = conv_->toSystemEvent(c.record);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message, c.event);
    json::object want{{"user", "Ann Lee"}, {"drive", "Team"}, {"path", "/docs"},
                      {"source", std::string(DisplayName(c.record.source))}};
    for (const auto& [k, v] : c.extra) want[k] = v;
    EXPECT_EQ(got->data, want);
    auto msg = sysevent::BuildEvent(got->message, got->data, got->panel_data);
    EXPECT_TRUE(msg) << msg.error().message();
  }
}

// Both functions are pure, so this test needs no fixture, clock or lookups.
TEST(PermissionTexts, ScopesAndLevels) {
  // Bit 1 adds the child files and bit 2 the child folder, and either brings "All descendants"
  // unless bit 4 is set. Bit 8 takes "This folder" away. So 3 | 4 names the folder and both kinds
  // of children without descendants, while 8 alone or 8 | 4 leaves nothing to name and gives an
  // empty text.
  const std::vector<std::pair<std::uint32_t, std::string>> scopes{
      {0, "This folder"},
      {1, "This folder, Child files and All descendants"},
      {2, "This folder, Child folder and All descendants"},
      {3, "This folder, Child folder, Child files and All descendants"},
      {3 | 4, "This folder, Child folder and Child files"},
      {8 | 1, "Child files and All descendants"},
      {8, ""},
      {8 | 4, ""},
  };
  for (const auto& [flags, want] : scopes) EXPECT_EQ(permissionScope(flags), want) << flags;
  // A level needs all of its bits: 0x20088 is 0x20089 without the lowest one and drops to
  // "Custom". The extra bit 0x100000 does not matter: 0x100116 is still "Write", as 0x116 is.
  const std::vector<std::pair<std::uint32_t, std::string>> levels{
      {0x116, "Write"},         {0x20089, "Read"},         {0x200A9, "Read & Execute"}, {0x301BF, "Modify"},
      {0x1F01FF, "Full Control"}, {0x20088, "Custom"},   {0x100116, "Write"},
  };
  for (const auto& [mask, want] : levels) EXPECT_EQ(permissionLevel(mask), want) << mask;
}

// Covers the actions whose details carry times: locks, longer retention, immutable snapshots and
// copies out of a snapshot.
TEST_F(Conversion, LocksRetentionAndSnapshots) {
  ItemLocked lock;
  lock.set_lock_status("immutable");
  // Both an endless expiry and an idle time are set, so that one message can serve two events,
  // each of which must pick its own field.
  lock.set_forever(true);
  lock.set_idle_value(3);
  lock.set_idle_unit("day");
  // The system as source makes this an automatic lock: it names no user, has no performedBy, and
  // shows the idle time as "3 days". The same details from the web give ItemLockedV1, which shows
  // the expiry instead.
  auto auto_lock = conv_->toSystemEvent(With(Rec(ACTION_ITEM_LOCKED, 0, "/a", SOURCE_SYSTEM), lock));
  ASSERT_TRUE(auto_lock);
  EXPECT_EQ(auto_lock->message, "ItemAutoLockedV1");
  EXPECT_EQ(auto_lock->data,
            (json::object{{"drive", "Team"}, {"path", "/a"}, {"lockStatus", "immutable"}, {"duration", "3 days"}}));
  EXPECT_EQ(auto_lock->panel_data, (json::object{{"path", At(kTeam, "/a")}}));
  auto user_lock = conv_->toSystemEvent(With(Rec(ACTION_ITEM_LOCKED, 0, "/a"), lock));
  ASSERT_TRUE(user_lock);
  EXPECT_EQ(user_lock->message, "ItemLockedV1");
  EXPECT_EQ(user_lock->data.at("expiry"), "forever");
  EXPECT_EQ(user_lock->data.at("lockStatus"), "immutable");

  ItemLocked one;
  one.set_idle_value(1);
  one.set_idle_unit("hour");
  EXPECT_EQ(formatIdleDuration(one), "1 hour");
  // The value of 1 hour is still set, so this shows that the immediate flag wins over value and
  // unit. The check before it covers the singular: a value of 1 adds no "s".
  one.set_idle_immediately(true);
  EXPECT_EQ(formatIdleDuration(one), "immediately (on close)");

  ItemRetentionExtended ext;
  ext.set_previous_expired_at(1714571100);
  // No new end is set; the flag alone must give "forever", while the previous end is still written
  // as a time.
  ext.set_forever(true);
  auto extended = conv_->toSystemEvent(With(Rec(ACTION_ITEM_RETENTION_EXTENDED, 0, "/a"), ext));
  ASSERT_TRUE(extended);
  EXPECT_EQ(extended->data.at("retention"), "forever");
  EXPECT_EQ(extended->data.at("previous"), "2024-05-01_13-45");

  // Details that do not decode still give the event, with zero values.
  FileActivity bad = Rec(ACTION_ITEM_LOCKED, 0, "/a");
  // Two bytes with the continuation bit set and nothing after them are a number cut short, which
  // protobuf refuses to parse. The unset expiry then reads as second 0, hence 1970-01-01_00-00.
  bad.Data = "\xff\xff";
  auto broken = conv_->toSystemEvent(bad);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->data.at("lockStatus"), "");
  EXPECT_EQ(broken->data.at("expiry"), "1970-01-01_00-00");

  LockSnapshotImmutable immutable;
  immutable.set_snapshot_id("s1");
  immutable.set_snapshot_timestamp(1714571100);
  // Exactly 86400 seconds after the snapshot's time, so the expiration shows the same hour and
  // minute one day later.
  immutable.set_expired_at(1714657500);
  auto snap = conv_->toSystemEvent(With(Rec(ACTION_LOCK_SNAPSHOT_IMMUTABLE, 0, "/"), immutable));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->message, "LockSnapshotAsImmutableV1");
  EXPECT_EQ(snap->data, (json::object{{"user", "Ann Lee"},
                                      {"drive", "Team"},
                                      {"snapshot_time", "2024-05-01_13-45"},
                                      {"expiration", "2024-05-02_13-45"}}));
  EXPECT_EQ(snap->panel_data, (json::object{{"performedBy", Who()},
                                            {"drive", json::object{{"id", kTeam}}},
                                            {"snapshotVersion", json::object{{"driveId", kTeam}, {"id", "s1"}}}}));

  // The record's own path is "/", so the expected /a.txt can come from nowhere but source_path.
  // The destination is a personal drive: it is named after its owner and its path is hidden.
  CopiedFromSnapshotSource out;
  out.set_snapshot_id("s1");
  out.set_snapshot_timestamp(1714571100);
  out.set_source_path("/a.txt");
  out.set_dst_drive_id(kBobsDrive);
  out.set_dst_path("/mine/a.txt");
  auto copied = conv_->toSystemEvent(With(Rec(ACTION_COPIED_FROM_SNAPSHOT_SOURCE, 0, "/"), out));
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->message, "CopiedFromSnapshotV1");
  EXPECT_EQ(copied->data.at("dstDrive"), "Bob Day's Drive");
  EXPECT_EQ(copied->data.at("dstPath"), "");
  EXPECT_EQ(copied->panel_data.at("srcPath"),
            (json::object{{"driveId", kTeam}, {"path", "/a.txt"}, {"snapshotId", "s1"}}));
  for (const auto* c : {&*auto_lock, &*user_lock, &*extended, &*snap, &*copied}) {
    auto msg = sysevent::BuildEvent(c->message, c->data, c->panel_data);
    EXPECT_TRUE(msg) << c->message << ": " << msg.error().message();
  }
}

TEST_F(Conversion, SnapshotTimesOutsideZFSUseTheLongForm) {
  // Neither lookup is set, so this converter must cope with empty functions; the names it falls
  // back to are checked at the end of the test.
  Converter btrfs(ConverterOptions{.file_system_type = "BTRFS", .clock = &clock_});
  Create_SnapshotRestore restore;
  // Seven seconds past the minute, because the long form shows seconds where the ZFS form stops at
  // minutes.
  restore.set_snapshot_timestamp(1714571107);
  auto got = btrfs.toSystemEvent(With(Rec(ACTION_CREATE, Create::RESTORE_FROM_SNAPSHOT, "/a"), restore));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.at("time"), "2024-05-01 13:45:07 +0000 UTC");
  // A named snapshot shows its name; without lookups every name is a removed one.
  restore.set_snapshot_name("before upgrade");
  // The timestamp is still set, so the name is shown in preference to it.
  got = btrfs.toSystemEvent(With(Rec(ACTION_CREATE, Create::RESTORE_FROM_SNAPSHOT, "/a"), restore));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.at("time"), "before upgrade");
  EXPECT_EQ(got->data.at("user"), "Removed User");
  // A converter without a drive lookup gives the name of a failed lookup, not the "Removed Drive"
  // of a drive reported as not found.
  EXPECT_EQ(got->data.at("drive"), "Unknown Drive");
}

// One sentence holds one form of time: a lock's or a retention's end reads as the snapshot
// times do on the console's stack (the long form outside ZFS, the short one on it).
TEST_F(Conversion, EndsOfLocksReadAsTheSnapshotTimesBesideThem) {
  Converter btrfs(ConverterOptions{.file_system_type = "BTRFS", .clock = &clock_});
  LockSnapshotImmutable immutable;
  immutable.set_snapshot_id("s1");
  immutable.set_snapshot_timestamp(1714571100);
  immutable.set_expired_at(1714657500);
  auto snap = btrfs.toSystemEvent(With(Rec(ACTION_LOCK_SNAPSHOT_IMMUTABLE, 0, "/"), immutable));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->data.at("snapshot_time"), "2024-05-01 13:45:00 +0000 UTC");
  EXPECT_EQ(snap->data.at("expiration"), "2024-05-02 13:45:00 +0000 UTC");

  ItemRetentionExtended ext;
  ext.set_previous_expired_at(1714571100);
  ext.set_expired_at(1714657500);
  auto extended = btrfs.toSystemEvent(With(Rec(ACTION_ITEM_RETENTION_EXTENDED, 0, "/a"), ext));
  ASSERT_TRUE(extended);
  EXPECT_EQ(extended->data.at("previous"), "2024-05-01 13:45:00 +0000 UTC");
  EXPECT_EQ(extended->data.at("retention"), "2024-05-02 13:45:00 +0000 UTC");
  // The end set above stays in the message, so this shows that forever takes precedence over a
  // given time.
  ext.set_forever(true);
  extended = btrfs.toSystemEvent(With(Rec(ACTION_ITEM_RETENTION_EXTENDED, 0, "/a"), ext));
  ASSERT_TRUE(extended);
  EXPECT_EQ(extended->data.at("retention"), "forever");
}

// Failed lookups are cached like successful ones, so a broken drive source is not asked again for
// each record.
TEST_F(Conversion, NamesAreCachedForTenSeconds) {
  EXPECT_EQ(conv_->getDriveName(kGone).name, "Removed Drive");
  EXPECT_TRUE(conv_->getDriveName(kGone).personal);
  EXPECT_EQ(conv_->getDriveName(kBroken).name, "Unknown Drive");
  // A drive that cannot be looked up counts as personal, so its paths are treated as hidden rather
  // than shown.
  EXPECT_TRUE(conv_->getDriveName(kBroken).personal);
  EXPECT_EQ(conv_->getUserFullName("33333333-3333-3333-3333-333333333333"), "Removed User");
  const int drives_before = drive_lookups_;
  const int users_before = user_lookups_;
  // One millisecond short of kNameCacheTTL, so all three names must still come from the caches and
  // both counters stand still.
  clock_.Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(conv_->getDriveName(kGone).name, "Removed Drive");
  EXPECT_EQ(conv_->getDriveName(kBroken).name, "Unknown Drive");
  EXPECT_EQ(conv_->getUserFullName("33333333-3333-3333-3333-333333333333"), "Removed User");
  EXPECT_EQ(drive_lookups_, drives_before);
  EXPECT_EQ(user_lookups_, users_before);
  // Now 9999 + 1 = 10000 ms have passed, and an entry is already expired at exactly its TTL. The
  // reads one millisecond earlier did not prolong it: the time runs from storing, not from the
  // last use.
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(conv_->getDriveName(kGone).name, "Removed Drive");
  EXPECT_EQ(drive_lookups_, drives_before + 1);
}

TEST_F(Conversion, NameCachesHoldThirtyTwoEntries) {
  // Thirty-three users: the first one named is looked up again, the last thirty-two not.
  auto id = [](int i) { return fmt::format("{:08}-0000-0000-0000-000000000000", i); };
  // None of these ids is known, so each call fails its lookup and stores "Removed User". The 33rd
  // store exceeds kNameCacheSize and pushes out the oldest entry, id 0.
  for (int i = 0; i < 33; ++i) (void)conv_->getUserFullName(id(i));
  const int lookups = user_lookups_;
  // Leaves id 0 for last: asking for it would store it again and push out another entry, which
  // would then count as a further lookup.
  for (int i = 32; i >= 1; --i) (void)conv_->getUserFullName(id(i));
  EXPECT_EQ(user_lookups_, lookups);
  (void)conv_->getUserFullName(id(0));
  // Exactly one more lookup proves that id 0 was the entry pushed out.
  EXPECT_EQ(user_lookups_, lookups + 1);
}

}  // namespace
}  // namespace tavix::fileactivity
