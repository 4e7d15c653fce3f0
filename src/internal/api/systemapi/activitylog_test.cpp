/*
 * Checks the template table, the lookups and the paging against an in-memory world of users,
 * drives and activity rows. World supplies the callbacks that the code under test calls and counts
 * their use, while Rec and Uploads build the records. The first tests call FileActivityLogEvent
 * and RenderTemplate directly; the later ones go through Ask to the whole query and read its JSON
 * answer.
 */
#include "internal/api/systemapi/activitylog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <boost/json.hpp>

#include "drives.pb.h"
#include "pellix/strconv/base64.h"

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;
namespace fa = fileactivity;
using fa::FileActivity;
using namespace std::chrono_literals;

const std::string kTeam = "11111111-1111-1111-1111-111111111111";
const std::string kOther = "22222222-2222-2222-2222-222222222222";
const std::string kBobsDrive = "33333333-3333-3333-3333-333333333333";
// World's drive lookup does not know this id, so it stands for a drive that has been deleted.
const std::string kGoneDrive = "44444444-4444-4444-4444-444444444444";
const std::string kAnn = "aaaaaaaa-0000-0000-0000-000000000001";
// World's user lookup fails for this id, both as the user of a record and as the caller.
const std::string kGone = "aaaaaaaa-0000-0000-0000-00000000dead";
const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// An action by Ann in the Team drive, outside the trash. `data` holds the serialised details
// message that moves and copies between drives need; a test changes the other fields afterwards.
FileActivity Rec(fa::Action action, std::int32_t sub, const std::string& path, std::string data = {}) {
  FileActivity r;
  r.ID = 1;
  r.CreatedAt = kT0;
  r.UserID = kAnn;
  r.action = action;
  r.SubAction = sub;
  r.DriveID = kTeam;
  r.IsSharedDrive = true;
  r.root_type = fa::ROOT_TYPE_DATA;
  r.Path = path;
  r.Data = std::move(data);
  return r;
}

// The callbacks from Deps capture this object, so it must outlive the deps and any querier made
// from them.
struct World {
  std::map<std::string, int> user_calls, drive_calls;
  std::vector<FileActivity> rows;  // every shared-drive row
  int list_calls = 0;
  ActivityLogDeps Deps() {
    ActivityLogDeps d;
    d.log = pellix::logger::Discard();
    // Counts each call before answering, so a test can see whether the querier asked twice for one
    // id.
    d.user = [this](const std::string& id) -> pellix::Result<ActivityLogUser> {
      ++user_calls[id];
      if (id == kAnn) return ActivityLogUser{.full_name = "Ann Admin", .manages_drives = true};
      if (id == "bob") return ActivityLogUser{.full_name = "Bob", .manages_drives = false};
      return pellix::Failf("no such user");
    };
    d.drive = [this](const std::string& id) -> pellix::Result<std::optional<ActivityLogDrive>> {
      ++drive_calls[id];
      if (id == kTeam) return ActivityLogDrive{.name = "Team", .type = "shared"};
      if (id == kOther) return ActivityLogDrive{.name = "Other", .type = "shared"};
      if (id == kBobsDrive) return ActivityLogDrive{.name = "bob", .type = "personal"};
      // An error, unlike the empty result below it for an unknown id. The querier must turn both
      // into "Removed Drive".
      if (id == "broken") return pellix::Failf("database away");
      return std::nullopt;
    };
    d.shared_drive_id = [](const pellix::Context&, const std::string& name) -> pellix::Result<std::optional<std::string>> {
      if (name == "Team") return kTeam;
      return std::nullopt;
    };
    // The store's order and bounds: newest first by (time, id), below the cursor pair.
    d.list = [this](const pellix::Context&, const fa::SysLogQueryOptions& o) -> pellix::Result<std::vector<FileActivity>> {
      ++list_calls;
      std::vector<FileActivity> sorted = rows;
      // The id breaks ties between equal times, which gives the rows one fixed order that a cursor
      // can continue.
      std::ranges::sort(sorted, [](const auto& a, const auto& b) {
        return std::tie(a.CreatedAt, a.ID) > std::tie(b.CreatedAt, b.ID);
      });
      std::vector<FileActivity> out;
      for (const auto& r : sorted) {
        if (!o.DriveID.empty() && r.DriveID != o.DriveID) continue;
        // With an id, the pair is compared strictly: for a cursor at (t, 6), the row (t, 5) still
        // comes, while (t, 6) and (t, 7) do not.
        if (o.Before && o.StartID != 0 && !(std::tie(r.CreatedAt, r.ID) < std::tie(*o.Before, o.StartID))) continue;
        // Without an id there is only a time bound, and rows at exactly that time are left out.
        if (o.Before && o.StartID == 0 && !(r.CreatedAt < *o.Before)) continue;
        // The lower bound includes its own time, unlike the upper one.
        if (o.After && r.CreatedAt < *o.After) continue;
        if (static_cast<int>(out.size()) >= o.Limit) break;
        out.push_back(r);
      }
      return out;
    };
    return d;
  }
};

std::string Data(const google::protobuf::Message& m) { return m.SerializeAsString(); }

// One record for each row of the table, with the sentence expected. Conditions overlap, so a row
// moved in front of a narrower one shows up here as a wrong key.
TEST(FileActivityLogEvent, TheTemplateTableRowByRow) {
  fa::Create_MoveFromOtherDrive from_personal;
  from_personal.set_src_drive_id(kBobsDrive);
  from_personal.set_src_path("/x/a.txt");
  fa::Create_MoveFromOtherDrive from_shared;
  from_shared.set_src_drive_id(kOther);
  from_shared.set_src_path("/x/a.txt");
  fa::Create_Copy copy_dup;
  // Same drive and same folder as the copy made at "/docs/a (1).txt", which is what makes it a
  // duplicate; only the file name differs.
  copy_dup.set_src_drive_id(kTeam);
  copy_dup.set_src_path("/docs/a.txt");
  fa::Create_Copy copy_shared;
  copy_shared.set_src_drive_id(kOther);
  copy_shared.set_src_path("/x/a.txt");
  fa::Create_Copy copy_personal;
  // No source path is set, since the sentence for a personal drive says "{user}'s Drive" and shows
  // no path.
  copy_personal.set_src_drive_id(kBobsDrive);
  fa::Delete_MoveToOtherDrive to_personal;
  to_personal.set_dst_drive_id(kBobsDrive);
  fa::Delete_MoveToOtherDrive to_shared;
  to_shared.set_dst_drive_id(kOther);
  to_shared.set_dst_path("/in/a.txt");
  fa::Info_Copied copied_personal;
  copied_personal.set_dst_drive_id(kBobsDrive);
  fa::Info_Copied copied_shared;
  // A drive that no longer exists counts as shared, so the case expects the row with the
  // destination path and the name "Removed Drive".
  copied_shared.set_dst_drive_id(kGoneDrive);
  copied_shared.set_dst_path("/in/a.txt");

  auto folder = Rec(fa::ACTION_CREATE, 0, "/docs/new");
  folder.IsDir = true;
  auto trashed = Rec(fa::ACTION_MOVE, 0, "/docs/a.txt");
  // The previous path stays unset: the trash condition is tried before the paths are compared.
  trashed.root_type = fa::ROOT_TYPE_TRASH;
  auto untrashed = Rec(fa::ACTION_MOVE, 0, "/docs/a.txt");
  untrashed.PreviousRootType = fa::ROOT_TYPE_TRASH;
  auto renamed = Rec(fa::ACTION_MOVE, 0, "/docs/b.txt");
  renamed.PreviousPath = "/docs/a.txt";
  // At the root the folder is empty, so the sentence must end in "Team." and not in "Team/.".
  auto renamed_at_root = Rec(fa::ACTION_MOVE, 0, "/b.txt");
  renamed_at_root.PreviousPath = "/a.txt";
  auto moved = Rec(fa::ACTION_MOVE, 0, "/in/a.txt");
  moved.PreviousPath = "/docs/a.txt";
  auto removed_in_trash = Rec(fa::ACTION_DELETE, fa::Delete_Action_PERMANENT, "/docs/a.txt");
  removed_in_trash.root_type = fa::ROOT_TYPE_TRASH;
  // Has the same action as the snapshot made by Ann; only the user id selects the scheduled
  // sentence.
  auto scheduled = Rec(fa::ACTION_TAKE_SNAPSHOT, 0, "");
  scheduled.UserID = std::string(fa::kSystemUserID);

  struct Case {
    FileActivity record;
    std::string key;
    std::string rendered;
  } cases[] = {
      {folder, "fileActivityCreateFolderV1", "Ann Admin created a folder: Team/docs/new."},
      {Rec(fa::ACTION_CREATE, fa::Create_Action_UPLOAD, "/docs/report.pdf"), "fileActivityCreateUploadV1",
       "Ann Admin uploaded an item: Team/docs/report.pdf."},
      {Rec(fa::ACTION_CREATE, fa::Create_Action_MOVE_FROM_OTHER_DRIVE, "/docs/a.txt", Data(from_personal)),
       "fileActivityCreateMoveFromPersonalV1", "Ann Admin created an item in Team/docs/a.txt from Ann Admin's Drive."},
      {Rec(fa::ACTION_CREATE, fa::Create_Action_MOVE_FROM_OTHER_DRIVE, "/docs/a.txt", Data(from_shared)),
       "fileActivityCreateMoveFromSharedV1", "Ann Admin created an item in Team/docs/a.txt from Other/x/a.txt."},
      {Rec(fa::ACTION_CREATE, fa::Create_Action_COPY, "/docs/a (1).txt", Data(copy_dup)), "fileActivityCreateDuplicateV1",
       "Ann Admin created a duplicate item in Team/docs/a (1).txt."},
      {Rec(fa::ACTION_CREATE, fa::Create_Action_COPY, "/docs/a.txt", Data(copy_shared)), "fileActivityCreateCopyFromSharedV1",
       "Ann Admin created an item in Team/docs/a.txt from Other/x/a.txt."},
      {Rec(fa::ACTION_CREATE, fa::Create_Action_COPY, "/docs/a.txt", Data(copy_personal)),
       "fileActivityCreateCopyFromPersonalV1", "Ann Admin created an item in Team/docs/a.txt from Ann Admin's Drive."},
      {Rec(fa::ACTION_CREATE, fa::Create_Action_RESTORE_FROM_SNAPSHOT, "/docs/a.txt"), "fileActivityRestoreSnapshotV1",
       "Ann Admin restored an item to Team/docs/a.txt."},
      {trashed, "fileActivityMoveTrashV1", "Ann Admin moved an item in Team/docs/a.txt to trash."},
      {untrashed, "fileActivityMoveUntrashV1", "Ann Admin restored an item from trash to Team/docs/a.txt."},
      {renamed, "fileActivityRenameV1", "Ann Admin renamed a.txt to b.txt in Team/docs."},
      {renamed_at_root, "fileActivityRenameV1", "Ann Admin renamed a.txt to b.txt in Team."},
      {moved, "fileActivityMoveV1", "Ann Admin moved an item from Team/docs/a.txt to Team/in/a.txt."},
      {Rec(fa::ACTION_DELETE, fa::Delete_Action_MOVE_TO_OTHER_DRIVE, "/docs/a.txt", Data(to_personal)),
       "fileActivityDeleteMoveToPersonalV1", "Ann Admin moved an item from Team/docs/a.txt to Ann Admin's Drive."},
      {Rec(fa::ACTION_DELETE, fa::Delete_Action_MOVE_TO_OTHER_DRIVE, "/docs/a.txt", Data(to_shared)),
       "fileActivityDeleteMoveToSharedV1", "Ann Admin moved an item from Team/docs/a.txt to Other/in/a.txt."},
      {removed_in_trash, "fileActivityDeleteTrashV1", "Ann Admin permanently removed an item: Trash/Team/docs/a.txt."},
      {Rec(fa::ACTION_DELETE, fa::Delete_Action_PERMANENT, "/docs/a.txt"), "fileActivityDeleteV1",
       "Ann Admin permanently removed an item: Team/docs/a.txt."},
      {Rec(fa::ACTION_INFO, fa::Info_Action_COPIED, "/docs/a.txt", Data(copied_personal)),
       "fileActivityInfoCopyToPersonalV1", "Ann Admin copied an item in Team/docs/a.txt to Ann Admin's Drive."},
      {Rec(fa::ACTION_INFO, fa::Info_Action_COPIED, "/docs/a.txt", Data(copied_shared)), "fileActivityInfoCopyToSharedV1",
       "Ann Admin copied an item in Team/docs/a.txt to Removed Drive/in/a.txt."},
      {Rec(fa::ACTION_INFO, fa::Info_Action_CREATE_SHARE_LINK, "/docs/a.txt"), "fileActivityInfoCreateShareLinkV1",
       "Ann Admin created share link for Team/docs/a.txt."},
      {Rec(fa::ACTION_INFO, fa::Info_Action_REMOVE_SHARE_LINK, "/docs/a.txt"), "fileActivityInfoRemoveShareLinkV1",
       "Ann Admin removed share link for Team/docs/a.txt."},
      {Rec(fa::ACTION_INFO, fa::Info_Action_DOWNLOAD, "/docs/a.txt"), "fileActivityInfoDownloadV1",
       "Ann Admin initiated the download of an item from Team/docs/a.txt."},
      {scheduled, "fileActivityTakeSnapshotScheduledV1", "A scheduled snapshot has been created on Team."},
      {Rec(fa::ACTION_TAKE_SNAPSHOT, 0, ""), "fileActivityTakeSnapshotV1", "Ann Admin created a snapshot for Team."},
  };
  World w;
  auto deps = w.Deps();
  // One querier serves all the cases, as one serves a whole request, so the counts at the end show
  // its caching.
  ActivityQuerier q(deps);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto e = FileActivityLogEvent(q, c.record);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->key, c.key);
    EXPECT_EQ(RenderTemplate(*e), c.rendered);
  }
  EXPECT_EQ(w.user_calls[kAnn], 1) << "one lookup per user and request";
  EXPECT_EQ(w.drive_calls[kTeam], 1) << "one lookup per drive and request";
}

TEST(FileActivityLogEvent, UnsupportedActivitiesAndGoneNames) {
  World w;
  auto deps = w.Deps();
  ActivityQuerier q(deps);
  // No row of the table fits these. The first is a creation without a sub-action that is not a
  // folder, which would fit if IsDir were set.
  for (const auto& r : {Rec(fa::ACTION_CREATE, 0, "/a.txt"), Rec(fa::ACTION_EDIT, 0, "/a.txt"),
                        Rec(fa::ACTION_INFO, fa::Info_Action_UPDATE_SHARE_LINK, "/a.txt"),
                        Rec(fa::ACTION_INFO, 0, "/a.txt"), Rec(fa::ACTION_PERMISSION_UPDATE, 0, "/a.txt"),
                        Rec(fa::ACTION_CREATE, fa::Create_Action_RESTORE_FROM_XQS_BACKUP, "/a.txt"),
                        Rec(fa::ACTION_COPIED_FROM_SNAPSHOT_SOURCE, 0, "/a.txt")}) {
    EXPECT_FALSE(FileActivityLogEvent(q, r)) << fa::String(r.action) << " " << r.SubAction;
  }
  auto gone = Rec(fa::ACTION_INFO, fa::Info_Action_DOWNLOAD, "/a.txt");
  gone.UserID = kGone;
  gone.DriveID = "broken";
  auto e = FileActivityLogEvent(q, gone);
  ASSERT_TRUE(e);
  EXPECT_EQ(RenderTemplate(*e), "Removed User initiated the download of an item from Removed Drive/a.txt.");
  // The values keep the order in which they were put: user first, then drive.
  const auto& user = e->data[0].second;
  EXPECT_EQ(user.id, kGone);
  EXPECT_TRUE(user.no_link);
  const auto& drive = e->data[1].second;
  EXPECT_EQ(drive.id, "broken");
  EXPECT_TRUE(drive.no_link);
}

// `n` uploads into Team, one a second, all but the ones named sharing times in pairs.
std::vector<FileActivity> Uploads(int n, bool pairs) {
  std::vector<FileActivity> out;
  for (int i = 0; i < n; ++i) {
    auto r = Rec(fa::ACTION_CREATE, fa::Create_Action_UPLOAD, "/up/f" + std::to_string(i));
    r.ID = i + 1;
    // With pairs, i / 2 gives two neighbours the same second: seven rows lie at 0, 0, 1, 1, 2, 2
    // and 3 seconds. Ids still rise with i, so a higher number is newer in either mode.
    r.CreatedAt = kT0 + std::chrono::seconds(pairs ? i / 2 : i);
    out.push_back(r);
  }
  return out;
}

ActivityLogAnswer Ask(World& w, ActivityLogRequest r) {
  // A test that does not care about the caller gets Ann, who may manage drives.
  if (r.caller.empty()) r.caller = kAnn;
  auto deps = w.Deps();
  return QueryFileActivityLogs(pellix::Context::Background(), deps, r);
}

TEST(QueryFileActivityLogs, PagesListEveryEntryOnceAcrossEqualTimes) {
  World w;
  w.rows = Uploads(7, /*pairs=*/true);
  std::vector<std::string> seen;
  // Pages of two split the pairs: f6 and f5 come first, then f4, which has the same time as f5. A
  // cursor with only the time would lose f4 or repeat f5.
  ActivityLogRequest r{.keywords = std::string("up"), .limit = 2};
  // The bound ends the test if tokens keep coming; the seven rows need four pages.
  for (int page = 0; page < 10; ++page) {
    auto a = Ask(w, r);
    ASSERT_EQ(a.status, 200) << a.message;
    for (const auto& e : a.body.at("data").as_array()) {
      seen.push_back(std::string(e.at("event").at("data").at("path").at("text").as_string()));
      EXPECT_EQ(e.at("category"), "fileActivity");
      EXPECT_EQ(e.at("templateRevision"), 1);
      EXPECT_EQ(e.at("template"), "{user} uploaded an item: {drive}{path}.");
      // Compares the whole object, so a stray "noLink" on an existing user would fail as well.
      EXPECT_EQ(e.at("event").at("data").at("user"), json::parse(R"({"id":")" + kAnn + R"(","text":"Ann Admin"})"));
    }
    // The fourth page has one entry and reaches the end of the log, so it carries no token.
    if (!a.body.contains("nextToken")) break;
    r.next_token = std::string(a.body.at("nextToken").as_string());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/up/f6", "/up/f5", "/up/f4", "/up/f3", "/up/f2", "/up/f1", "/up/f0"}));
}

TEST(QueryFileActivityLogs, KeywordsFilterTheRenderedSentence) {
  World w;
  w.rows = Uploads(5, false);
  auto link = Rec(fa::ACTION_INFO, fa::Info_Action_CREATE_SHARE_LINK, "/up/Plan.PDF");
  link.ID = 99;
  w.rows.push_back(link);
  // Both words must match whatever their case: the lowered sentence is "ann admin created share
  // link for team/up/plan.pdf.", and the uploads contain neither word.
  auto a = Ask(w, {.keywords = std::string("SHARE LINK,plan")});
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body.at("data").as_array().size(), 1u);
  EXPECT_EQ(a.body.at("data").at(0).at("template"), "{user} created share link for {drive}{path}.");
  // All six rows fit in one short batch, so the end is known and no token is given.
  EXPECT_FALSE(a.body.contains("nextToken"));
  // A "drive:" keyword narrows to that drive; an unknown one is not found.
  auto other = Rec(fa::ACTION_INFO, fa::Info_Action_DOWNLOAD, "/o.txt");
  other.DriveID = kOther;
  other.ID = 100;
  w.rows.push_back(other);
  a = Ask(w, {.keywords = std::string("drive:Team")});
  ASSERT_EQ(a.status, 200);
  // The five uploads and the link are in Team; the download in the other drive is left out.
  EXPECT_EQ(a.body.at("data").as_array().size(), 6u);
  EXPECT_EQ(Ask(w, {.keywords = std::string("drive:Nowhere")}).status, 404);
}

TEST(QueryFileActivityLogs, Refusals) {
  World w;
  ::fileactivity::FileActivitySysLogQuery big;
  // A well-formed query whose page size is over the limit, so it passes decoding and parsing and
  // is refused only by the range check.
  big.set_limit(5000);
  struct Case {
    std::string name;
    ActivityLogRequest r;
    int status;
    std::string message;
  } cases[] = {
      {"no drive manager", {.caller = "bob"}, 403, "Forbidden"},
      {"a caller the identity service does not know", {.caller = kGone}, 500, "Internal Server Error"},
      {"a page past the largest", {.limit = 1001}, 400, "invalid limit parameter"},
      {"a token that is no Base64", {.next_token = "***"}, 400, "invalid next token"},
      {"a token that is no query", {.next_token = "____"}, 400, "invalid next token"},
      {"a token of a page past the largest", {.next_token = pellix::strconv::EncodeBase64URL(big.SerializeAsString())},
       400, "invalid next token"},
  };
  for (const auto& c : cases) {
    // The refusal cases share one World, so its count of list calls covers them all.
    auto a = Ask(w, c.r);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.message, c.message) << c.name;
  }
  EXPECT_EQ(w.list_calls, 0) << "nothing is read for a refused request";
  // A limit below 1 or unreadable reads as 100.
  w.rows = Uploads(150, false);
  // An empty keyword matches each sentence. All 150 rows arrive in the first batch, the page is
  // full at the hundredth, and the token stands for the other 50.
  auto a = Ask(w, {.keywords = std::string(""), .limit = 0});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.at("data").as_array().size(), 100u);
  EXPECT_TRUE(a.body.contains("nextToken"));
}

}  // namespace
}  // namespace tavix::api::systemapi
