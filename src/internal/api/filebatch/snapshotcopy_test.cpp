/*
 * Tests the snapshot copy at two levels: the name helpers with plain values, and the route with
 * whole requests against a seeded database and real files under a temporary host root. The fixture
 * seeds the drives, asks them for their folders on disk, fills the snapshots and then serves the
 * engine, so the rows must exist before the folders can be found. A 202 comes back while the
 * copying may still be running, so tests that look at copied files first wait for the completion
 * events the fixture collects. The clock is fixed per test, which lets a test work out the
 * wrapper's name by itself.
 */
#include "internal/api/filebatch/snapshotcopy.h"

#include <time.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/api/apitest/apitest.h"
#include "internal/api/filebatch/filebatch.h"
#include "internal/api/filebatch/seed_test.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filebatch {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using pellix::testing::Eventually;

std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

TEST(SanitizeFolderSegment, Table) {
  struct Case {
    std::string in, want;
  };
  // In the third case ten characters go in and ten come out: the quotes, bar, brackets, star,
  // question mark and backslash each become one "_", and runs are not merged. The DEL case gives
  // its length, 4, to count the three letters and the DEL.
  const std::vector<Case> cases{
      {"Projects", "Projects"},      {"a/b:c", "a_b_c"},          {"\"q\"|<x>*?\\", "_q___x____"},
      {"  padded  ", "padded"},      {"...", "drive"},            {"", "drive"},
      {"   ", "drive"},              {"tab\there", "tab_here"},   {std::string("del\x7f", 4), "del_"},
      {". .", ". ."},                {"Ünïcode", "Ünïcode"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFolderSegment(c.in), c.want) << c.in;
}

TEST(SnapshotCopyWrapperBaseName, LocalTimeZeroPadded) {
  std::tm tm{};
  ASSERT_NE(::strptime("2026-03-03 14:05:09", "%Y-%m-%d %H:%M:%S", &tm), nullptr);
  tm.tm_isdst = -1;  // the local time zone's own
  // mktime reads the fields as local time and the code under test writes local time, so the
  // expected text holds in whatever zone the test runs.
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(SnapshotCopyWrapperBaseName("Projects", at), "Snapshot_Projects_2026-03-03_14-05-09");
  EXPECT_EQ(SnapshotCopyWrapperBaseName("a/b:c", at), "Snapshot_a_b_c_2026-03-03_14-05-09");
}

// Alice (a manager) and Bob with personal drives; "vault", a WORM shared drive with one
// snapshot; "team", a plain shared drive; an NFS-isolated WORM drive; a USB drive Alice
// may only view. Files on disk under a host root of the test's own.
class SnapshotCopyTest : public testing::SeededTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Must come before any drive is asked for its path, or the folders below would be made outside
    // the temporary root.
    tvpath::SetHostRoot(host_.path().string());
    SeedPersonalDrives(pool_, {{alice_, mine_, "alice"}, {bob_, bobs_, "bob"}});
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(alice_));
    // A drive that is not WORM gets a null in the worm column, not an empty object.
    auto shared = [&](const model::Uuid& id, const std::string& name, bool worm, bool isolated) {
      Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, storage_pool_id, status, worm, nfs_isolated) "
           "VALUES ($1::uuid, 0, 'shared', $2, 'rbac', $3, 'active', $4::jsonb, $5)",
           S(id), name, pool_, worm ? std::optional<std::string>(R"({"mode": "compliance"})") : std::nullopt,
           isolated);
    };
    // The colon, space and slash are there to show up in the wrapper's name once cleaned.
    shared(vault_, "Vault: a/b", true, false);
    shared(team_, "team", false, false);
    shared(iso_, "iso", true, true);
    Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, status, usb) "
         "VALUES ($1::uuid, 0, 'usb', $1, 'rbac', 'active', $2::jsonb)",
         S(usb_), R"({"volume_uuid": ")" + volume_ + R"(", "fs_type": "ext4"})");
    // The viewer role gives no upload right, so what Alice may do on the USB drive beyond viewing
    // comes from her being a manager.
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(usb_), S(alice_), S(model::kViewerRoleID));
    drives_ = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    // The folders come from the drives themselves, so the test writes where the server will look.
    for (auto d : {vault_, team_, iso_, usb_, mine_, bobs_}) {
      auto got = drives_->GetDrive(pellix::Context::Background(), S(d));
      ASSERT_TRUE(got) << got.error().message();
      fs::create_directories(got->OSPath({}, "/"));
      roots_[d] = got->OSPath({}, "/");
      if (d == vault_ || d == team_ || d == iso_) {
        auto dp = got->DrivePath()->Copy();
        dp->SetSnapshotID(S(snap_));
        snaps_[d] = dp->GetDataPath("").RootDir();
      }
    }
    // "a.txt" and "other/a.txt" share their last element but not their text, so a test can tell
    // which of them got the numbered name.
    for (auto d : {vault_, team_, iso_}) {
      Put(snaps_[d], "docs/a.txt", "A");
      Put(snaps_[d], "docs/sub/b.txt", "B");
      Put(snaps_[d], "a.txt", "top");
      Put(snaps_[d], "other/a.txt", "second a");
    }
    // One link is an item inside the snapshot, the other lies in a destination drive and points
    // out of it.
    fs::create_symlink("/etc", fs::path(snaps_[vault_]) / "etc-link");
    fs::create_symlink("/tmp", Root(mine_) / "out-link");
    Deps deps = BaseDeps(drives_);
    // May be called from the running operation while a test reads the list, hence the lock. Each
    // entry is the event's name, a space and its data, the form Completed searches.
    deps.notify = [this](const batchjobs::Notification& n) {
      std::lock_guard lock(mu_);
      events_.push_back(n.event + " " + json::serialize(n.data));
    };
    deps.now = [this] { return now_; };
    Serve(std::move(deps));
  }

  fs::path Root(const model::Uuid& d) { return roots_[d]; }
  static void Put(const fs::path& root, const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  std::vector<std::string> Events() {
    // Returns a copy made under the lock, so callers can go through it while more events arrive.
    std::lock_guard lock(mu_);
    return events_;
  }
  std::map<std::string, std::string> Vars() const {
    // "op", "nodrive" and "nosnap" are new ids that match no row and no folder; the last two stand
    // for a missing drive and a missing snapshot.
    return {{"alice", S(alice_)}, {"bob", S(bob_)},   {"vault", S(vault_)},        {"team", S(team_)},
            {"iso", S(iso_)},     {"usb", S(usb_)},   {"mine", S(mine_)},          {"bobs", S(bobs_)},
            {"snap", S(snap_)},   {"op", S(tvorm::NewUuid())}, {"nodrive", S(tvorm::NewUuid())},
            {"nosnap", S(tvorm::NewUuid())}};
  }
  static void Prepare(pellix::http::Request& r) { apitest::SignInFromHeader(r); }

  pellix::http::httptest::ResponseRecorder Copy(const model::Uuid& dst, const std::string& dst_path,
                                                const std::vector<std::pair<std::string, std::string>>& items,
                                                const std::string& async_id = S(tvorm::NewUuid()),
                                                const model::Uuid& src = {}) {
    // An src left out is the nil id and means the vault. The default async_id is evaluated at each
    // call, so two plain calls start two separate operations.
    json::array list;
    for (const auto& [path, task] : items) list.push_back(json::object{{"path", path}, {"taskId", task}});
    json::object body{{"asyncId", async_id},       {"uiAction", "restore-copy"},
                      {"srcDriveId", S(src.is_nil() ? vault_ : src)}, {"snapshotId", S(snap_)},
                      {"dstDriveId", S(dst)},      {"dstPath", dst_path},
                      {"items", list}};
    auto r = pellix::http::httptest::NewRequest("POST", "/api/v2/snapshot-items-copy", json::serialize(body));
    r.headers.Set("X-UserId", S(alice_));
    Prepare(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->ServeHTTP(w, r);
    return w;
  }
  // The completion events of the operation's tasks.
  std::size_t Completed(const std::string& async_id) {
    std::size_t n = 0;
    for (const auto& e : Events()) {
      // The name must stand at the start and the id may be anywhere in the data, so events of
      // other operations are not counted.
      if (e.starts_with(std::string(batchjobs::kEventBatchCompleted)) && e.find(async_id) != std::string::npos) ++n;
    }
    return n;
  }

  pellix::testing::TempDir host_{"snapcopy"};
  std::string pool_ = S(tvorm::NewUuid());
  model::Uuid alice_ = tvorm::NewUuid(), bob_ = tvorm::NewUuid();
  model::Uuid mine_ = tvorm::NewUuid(), bobs_ = tvorm::NewUuid();
  model::Uuid vault_ = tvorm::NewUuid(), team_ = tvorm::NewUuid(), iso_ = tvorm::NewUuid();
  model::Uuid snap_ = tvorm::NewUuid();
  std::string volume_ = "vol-" + S(tvorm::NewUuid()).substr(0, 8);
  // Worked out from the volume's id, as the drive's id has to match its volume. Members are
  // initialised in the order they are declared, so volume_ must stay above it.
  model::Uuid usb_ = *tvorm::ParseUuid(boost::uuids::to_string(tvpath::USBVolumeUUIDToDriveID(volume_)));
  std::map<model::Uuid, fs::path> roots_;
  std::map<model::Uuid, std::string> snaps_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::mutex mu_;
  std::vector<std::string> events_;
  std::shared_ptr<const drives::Drives> drives_;
};

TEST_F(SnapshotCopyTest, RefusedRequests) {
  const std::string text = pellix::testing::ReadFile(std::string(TAVIX_FILEBATCH_TESTDATA) + "/snapshotcopy.txt");
  auto cases = apitest::Parse("snapshotcopy.txt", text, Vars());
  ASSERT_TRUE(cases) << cases.error().message();
  auto handler = engine_->AsHandler();
  for (const auto& c : *cases) {
    // Run gives back the difference from the expected answer; an empty text means the case passed.
    auto diff = apitest::Run(c, handler, Prepare);
    EXPECT_TRUE(diff.empty()) << diff;
  }
  // None of them left a wrapper behind.
  for (auto d : {mine_, bobs_, usb_}) {
    for (const auto& e : fs::directory_iterator(Root(d))) {
      EXPECT_FALSE(e.path().filename().string().starts_with("Snapshot_")) << e.path();
    }
  }
}

TEST_F(SnapshotCopyTest, SourceInNFSIsolationIsRefused) {
  // The isolated drive is WORM too. The WORM check comes first, and a plain isolated drive would
  // be refused there with a 400.
  auto w = Copy(mine_, "/", {{"/docs", "t1"}}, S(tvorm::NewUuid()), iso_);
  EXPECT_EQ(w.code(), 403) << w.body();
  EXPECT_NE(w.body().find("E_SRC_NFS_ISOLATED"), std::string::npos) << w.body();
}

// USB drives take part in roles: the upload permission is asked there as well. Managers
// hold it through the administrators' role; without it in that role the copy is refused.
TEST_F(SnapshotCopyTest, USBDestinationNeedsTheUploadPermission) {
  Exec("DELETE FROM roles_permissions WHERE role_id = $1::uuid AND permission_id = $2::uuid", S(model::kAdminRoleID),
       model::kPermissionUploadFiles.String());
  auto w = Copy(usb_, "/", {{"/docs", "t1"}});
  EXPECT_EQ(w.code(), 403) << w.body();
  EXPECT_NE(w.body().find("missing destination drive permission"), std::string::npos) << w.body();
  // Even an empty wrapper would show here, so this proves the refusal came before anything was
  // made.
  EXPECT_TRUE(fs::is_empty(Root(usb_)));
}

TEST_F(SnapshotCopyTest, ItemsArriveInTheWrapper) {
  const std::string op = S(tvorm::NewUuid());
  // "/restored/here" does not exist yet, so this also covers the making of parent folders.
  auto w = Copy(mine_, "/restored/here", {{"/docs", "t1"}, {"/a.txt", "t2"}, {"/other/a.txt", "t3"}}, op);
  ASSERT_EQ(w.code(), 202) << w.body();
  auto answer = json::parse(w.body()).as_object();
  EXPECT_EQ(answer.at("dstDriveId").as_string(), S(mine_));
  const std::string wrapper = std::string(answer.at("wrapperPath").as_string());
  const std::string name = SnapshotCopyWrapperBaseName("Vault: a/b", now_);
  EXPECT_EQ(wrapper, "/restored/here/" + name);
  // "Vault: a/b" becomes "Vault_ a_b": the colon and slash are replaced while the space inside
  // stays.
  EXPECT_TRUE(name.starts_with("Snapshot_Vault_ a_b_")) << name;
  // One completion event is expected for each of the three items; the files are read only after
  // that.
  ASSERT_TRUE(Eventually([&] { return Completed(op) == 3; })) << ::testing::PrintToString(Events());
  const fs::path at = Root(mine_) / ("restored/here/" + name);
  EXPECT_EQ(pellix::testing::ReadFile(at / "docs/a.txt"), "A");
  EXPECT_EQ(pellix::testing::ReadFile(at / "docs/sub/b.txt"), "B");
  EXPECT_EQ(pellix::testing::ReadFile(at / "a.txt"), "top");
  // Two items of one name: the second gets the numbered suffix.
  EXPECT_EQ(pellix::testing::ReadFile(at / "a (1).txt"), "second a");
  // The snapshot is left as it was.
  EXPECT_EQ(pellix::testing::ReadFile(fs::path(snaps_[vault_]) / "a.txt"), "top");
}

TEST_F(SnapshotCopyTest, SecondCopyInTheSameSecondGetsTheNumberedWrapper) {
  auto first = Copy(mine_, "/", {{"/a.txt", "t1"}});
  ASSERT_EQ(first.code(), 202) << first.body();
  // A task id of its own: the first copy may still hold "t1" (a held task id is refused).
  auto second = Copy(mine_, "/", {{"/a.txt", "t2"}});
  ASSERT_EQ(second.code(), 202) << second.body();
  // Both requests see the same now_, so both ask for this name and the later one must take " (1)".
  const std::string name = SnapshotCopyWrapperBaseName("Vault: a/b", now_);
  EXPECT_EQ(json::parse(first.body()).at("wrapperPath").as_string(), "/" + name);
  EXPECT_EQ(json::parse(second.body()).at("wrapperPath").as_string(), "/" + name + " (1)");
}

TEST_F(SnapshotCopyTest, LinksInTheSnapshotAreNotFollowed) {
  const std::string op = S(tvorm::NewUuid());
  auto w = Copy(mine_, "/", {{"/etc-link", "t1"}}, op);
  // Accepted, because the check opens the link itself and finds it there. The refusal comes later,
  // in the item's task.
  ASSERT_EQ(w.code(), 202) << w.body();
  ASSERT_TRUE(Eventually([&] { return Completed(op) == 1; }));
  const std::string name = SnapshotCopyWrapperBaseName("Vault: a/b", now_);
  // exists() follows links, so it would be true if the link had been copied as a link as well as
  // if the folder behind it had been copied.
  EXPECT_FALSE(fs::exists(Root(mine_) / name / "etc-link" / "passwd"));
  EXPECT_NE(Events().back().find("failed"), std::string::npos) << Events().back();
}

}  // namespace
}  // namespace tavix::api::filebatch
