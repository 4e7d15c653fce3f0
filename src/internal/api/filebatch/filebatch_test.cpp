/*
 * Drives the batch, folder-size, whole-drive copy and legacy routes through an HTTP engine, over a
 * seeded database and files under a temporary host root. SetUp inserts users, drives and roles,
 * makes each drive's folder and serves the routes. A test that needs other hooks or a ledger
 * builds new Deps and serves again before its first request. Checks cover the answer, the files
 * left on disk and what the hooks were told. Background work outlives its request, so tests poll
 * the collected notifications before they look at its results.
 */
#include "internal/api/filebatch/filebatch.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/apitest.h"
#include "internal/api/filebatch/seed_test.h"
#include "internal/api/wormgate.h"
#include "internal/room/room.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/deep_tree.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"
#include "internal/worm/daemon.h"
#include "internal/worm/errors.h"
#include "internal/worm/store.h"
#include "internal/xattr/xattr.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::api::filebatch {
namespace {

namespace fs = std::filesystem;
using pellix::testing::Eventually;

// An id as text, the form in which the SQL parameters, JSON bodies, URLs and expected strings
// below carry it.
std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// Keeps what a batch notifies its users of, in order of arrival. Background operations push from
// their own threads while the test reads, hence the mutex around both.
class Inbox {
 public:
  // The returned function captures this Inbox by pointer, so it may be called only while the Inbox
  // lives.
  batchjobs::Notify Sink() {
    return [this](const batchjobs::Notification& n) {
      std::lock_guard lock(mu_);
      // One string a notification: the event name, a space, then the JSON body, as in
      // RESOURCE_OP_COMPLETED {"asyncID":"..."}. Tests cut at the first space to get the two
      // apart, so an event name must hold no space.
      got_.push_back(n.event + " " + boost::json::serialize(n.data));
    };
  }
  // Gives a copy, so a test can index it without the lock. Entries are never removed: a position
  // once seen stays valid, and a test with several operations counts on from the number it has
  // already met.
  std::vector<std::string> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> got_;
};

// What the drive's people are told, one line a notice: `Into` points a batch's notices here.
class Told {
 public:
  // Replaces five hooks of the Deps, so it has to run before the Deps are handed to Serve. The
  // text built here is what the tests compare word for word.
  void Into(Deps& deps) {
    deps.resource_created = [this](const std::string& p) { Note("created " + p); };
    deps.resource_updated = [this](const std::string& from, const std::string& to) { Note("moved " + from + " -> " + to); };
    // This hook names the drive and the path inside it, while the created, moved and storage hooks
    // get paths on disk. The expected lines differ likewise: "deleted <drive id> /stick.txt by
    // <user id>", but "created <root>/copied.txt".
    deps.resource_deleted = [this](const drives::Drive& d, const std::string& path, const std::string& user) {
      Note("deleted " + d.id + " " + path + " by " + user);
    };
    deps.storage_changed = [this](const std::string& p) { Note("storage " + p); };
    deps.trashed = [this](const pellix::Context&, const drives::Drive& d, const std::string& path,
                          const std::string& in_trash) { Note("trashed " + d.id + " " + path + " as " + in_trash); };
  }
  // Lines are kept in the order the hooks ran, and the tests compare that order too, not just the
  // set of lines.
  void Note(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // What was told since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Reading and emptying happen under one lock, so a line noted at the same moment lands either
    // in this result or in the next one, never in both or neither.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Alice and Bob with personal drives; the shared drive "team" (Alice edits, Bob views),
// "other" (Alice views) and a USB drive (Alice edits); files on disk under a host root
// of the test's own.
class FileBatchTest : public testing::SeededTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Set before the first path is worked out: the drives' folders made below, and the user
    // database the trash test writes, are then looked for in the temporary directory and not in
    // the machine's own tree.
    tvpath::SetHostRoot(host_.path().string());
    // Each entry is a user, the user's personal drive and the account name. The trash test writes
    // the same Name(alice_) into etc/passwd, which is how the lookup finds her uid.
    SeedPersonalDrives(pool_, {{alice_, mine_, Name(alice_)}, {bob_, bobs_, Name(bob_)}});
    for (auto d : {team_, other_}) {
      // The name of each drive is its id as text. Both drives share pool_, whose id comes back
      // later as the first part of an error list's path.
      Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, storage_pool_id, status) "
           "VALUES ($1::uuid, 0, 'shared', $1, 'rbac', $2, 'active')",
           S(d), pool_);
    }
    // A USB drive's row has no storage pool but carries its volume's UUID. That UUID is volume_,
    // from which usb_ is computed, so the id and the volume in the row agree.
    Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, status, usb) "
         "VALUES ($1::uuid, 0, 'usb', $1, 'rbac', 'active', $2::jsonb)",
         S(usb_), R"({"volume_uuid": ")" + volume_ + R"(", "fs_type": "ext4"})");
    // Bob gets no role on the USB drive or on "other"; the permission matrix relies on the first
    // of these for its "USB without a role" row.
    Role(team_, alice_, model::kEditorRoleID);
    Role(team_, bob_, model::kViewerRoleID);
    Role(other_, alice_, model::kViewerRoleID);
    Role(usb_, alice_, model::kEditorRoleID);
    drives_ = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    // The rows must be in place before this loop, as each drive is read back from the database to
    // learn its folder. A failed assertion returns from SetUp before anything is served.
    for (auto d : {team_, other_, usb_, mine_, bobs_}) {
      auto got = drives_->GetDrive(pellix::Context::Background(), S(d));
      ASSERT_TRUE(got) << got.error().message();
      fs::create_directories(got->OSPath({}, "/"));
      // The stored root has no trailing slash, which is why expected paths below are made by
      // adding "/name" to it.
      roots_[d] = got->OSPath({}, "/");
    }
    // Each file holds its own letter, so reading a destination tells which source reached it: a
    // "taken (1).txt" that reads "N" came from note.txt and not from taken.txt.
    Put(team_, "docs/a.txt", "A");
    Put(team_, "docs/sub/b.txt", "B");
    Put(team_, "note.txt", "N");
    Put(team_, "taken.txt", "T");
    Put(mine_, "keep.txt", "K");
    Put(usb_, "stick.txt", "S");
    // A link at the drive's top that leads out of the drive. The whole-drive copy counts it among
    // its entries and refuses it: docs, note.txt, taken.txt and the link make four, of which one
    // fails.
    fs::create_symlink("/etc", Root(team_) / "etc-link");
    Serve(FullDeps());
  }
  // What every batch of these tests is built from.
  Deps FullDeps() {
    Deps deps = BaseDeps(drives_);
    deps.notify = inbox_.Sink();
    // Both this and the next function read the fixture's member when they are called, so a test
    // can suspend the pool or withdraw the storage between two requests without serving again.
    deps.pool_status = [this](const std::string&) -> pellix::Result<std::string> { return pool_state_; };
    deps.storage_ready = [this] { return storage_ready_.load(); };
    // The default wait is two minutes. With 600 ms the test of a destination that never finishes
    // encrypting ends quickly, yet the limit is still longer than one half-second poll.
    deps.dest_ready_limit = std::chrono::milliseconds(600);
    return deps;
  }
  // "u" and the first eight characters of the id, so an id starting 1a2b3c4d gives "u1a2b3c4d".
  // The letter in front keeps the name from starting with a digit.
  static std::string Name(const model::Uuid& u) { return "u" + S(u).substr(0, 8); }
  // A plain insert that replaces nothing. A test that changes a role SetUp gave updates the row
  // instead, as the test of the isolated drive does.
  void Role(const model::Uuid& d, const model::Uuid& u, const model::Uuid& role) {
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(d), S(u), S(role));
  }
  // The lookup adds an empty path for an unknown drive, and a path joined to that would be
  // relative to the working directory. A test that makes a drive of its own must fill roots_
  // before it calls Root, Put or Read.
  fs::path Root(const model::Uuid& d) { return roots_[d]; }
  // The relative path must not start with a slash: joining an absolute path replaces the root
  // instead of extending it. That is why tests that start from a request path such as "/note.txt"
  // drop its first character.
  void Put(const model::Uuid& d, const std::string& rel, const std::string& text) {
    fs::create_directories((Root(d) / rel).parent_path());
    // Truncates a file that is already there. The stream is a temporary, closed at the end of the
    // statement, so the text is written out before the next line runs.
    std::ofstream(Root(d) / rel) << text;
  }
  std::string Read(const model::Uuid& d, const std::string& rel) { return pellix::testing::ReadFile(Root(d) / rel); }

  // The names the case files can use in place of ids. "op" is a new id at each call, so one case
  // file can refer to the same operation throughout without meeting another file's.
  std::map<std::string, std::string> Vars() const {
    return {{"alice", S(alice_)}, {"bob", S(bob_)},     {"team", S(team_)}, {"other", S(other_)},
            {"usb", S(usb_)},     {"mine", S(mine_)},   {"bobs", S(bobs_)}, {"op", S(tvorm::NewUuid())}};
  }
  // Serves one request as the user the X-UserId header names.
  pellix::http::httptest::ResponseRecorder Call(const std::string& method, const std::string& target,
                                                const model::Uuid& user, const std::string& body = "") {
    auto r = pellix::http::httptest::NewRequest(method, target, body);
    r.headers.Set("X-UserId", S(user));
    Prepare(r);
    pellix::http::httptest::ResponseRecorder w;
    // Returns once the answer is written. For a request answered 202 the work may still be running
    // then, so its files and notices have to be waited for.
    engine_->ServeHTTP(w, r);
    return w;
  }
  // Signs the request in from its X-UserId header. Call uses it directly and apitest::Run takes it
  // as a hook, so scripted cases and hand-made requests are signed in alike.
  static void Prepare(pellix::http::Request& r) {
    apitest::SignInFromHeader(r);
  }
  // Runs a file's cases in their order against one engine and one disk, so a case sees what those
  // before it left. The assertions here end only this helper, not the test that called it.
  void RunFile(const std::string& name) {
    const std::string text = pellix::testing::ReadFile(std::string(TAVIX_FILEBATCH_TESTDATA) + "/" + name);
    auto cases = apitest::Parse(name, text, Vars());
    ASSERT_TRUE(cases) << cases.error().message();
    // A file that parses to no cases would otherwise pass without testing anything.
    ASSERT_FALSE(cases->empty());
    auto handler = engine_->AsHandler();
    for (const auto& c : *cases) {
      auto diff = apitest::Run(c, handler, Prepare);
      // An expectation and not an assertion, so one differing case does not hide the results of
      // those after it.
      EXPECT_TRUE(diff.empty()) << diff;
    }
  }
  // One entry of a batch's "paths":
  // {"from":{"driveId":"...","path":"/a"},"to":{"driveId":"...","path":"/b"}}, with "taskId":"t1"
  // beside "from" and "to" when a task is given. Paths go in unescaped, so they must not hold
  // quotes or backslashes.
  static std::string Pair(const model::Uuid& from, const std::string& fp, const model::Uuid& to, const std::string& tp,
                          const std::string& task = "") {
    std::string t = task.empty() ? "" : R"(,"taskId":")" + task + R"(")";
    return R"({"from":{"driveId":")" + S(from) + R"(","path":")" + fp + R"("},"to":{"driveId":")" + S(to) +
           R"(","path":")" + tp + R"("})" + t + "}";
  }

  pellix::testing::TempDir host_{"filebatch"};
  std::string pool_ = S(tvorm::NewUuid());
  model::Uuid alice_ = tvorm::NewUuid(), bob_ = tvorm::NewUuid();
  model::Uuid mine_ = tvorm::NewUuid(), bobs_ = tvorm::NewUuid();
  model::Uuid team_ = tvorm::NewUuid(), other_ = tvorm::NewUuid();
  // A USB drive's id is made from its volume's UUID.
  std::string volume_ = "vol-" + S(tvorm::NewUuid()).substr(0, 8);
  // Must stay declared after volume_: members are initialised in the order of their declaration,
  // and this one is computed from that string.
  model::Uuid usb_ = *tvorm::ParseUuid(boost::uuids::to_string(tvpath::USBVolumeUUIDToDriveID(volume_)));
  std::map<model::Uuid, fs::path> roots_;
  // Atomic, as the test's thread sets it while handler or background threads may read it through
  // storage_ready.
  std::atomic<bool> storage_ready_{true};
  std::string pool_state_ = "ready";
  Inbox inbox_;
  std::shared_ptr<const drives::Drives> drives_;
};

TEST_F(FileBatchTest, TransferRoutes) {
  RunFile("transfer.txt");
  // What the cases left on disk.
  EXPECT_EQ(Read(team_, "back/a.txt"), "A");
  // The letter is note.txt's, so a name already in use got " (1)" before its extension and the
  // file that held the name was not the one written to.
  EXPECT_EQ(Read(team_, "taken (1).txt"), "N");
  EXPECT_EQ(Read(team_, "back/sub/b.txt"), "B");
  EXPECT_FALSE(fs::exists(Root(mine_) / "docs")) << "moved back";
}

TEST_F(FileBatchTest, PathsWithANulNameNoFile) {
  RunFile("names.txt");
  // Nothing moved, replaced or deleted; the one good copy made.
  EXPECT_EQ(Read(team_, "note.txt"), "N");
  EXPECT_EQ(Read(team_, "taken.txt"), "T");
  EXPECT_EQ(Read(team_, "docs/a.txt"), "A");
  EXPECT_EQ(Read(mine_, "copy.txt"), "N");
  // C file calls end a path at its first NUL byte, so a path let through would act on a shorter
  // name. None of these short names may have appeared.
  for (const char* name : {"n", "note.txt", "a.txt"}) EXPECT_FALSE(fs::exists(Root(mine_) / name)) << name;
  EXPECT_FALSE(fs::exists(Root(team_) / "n"));
}

TEST_F(FileBatchTest, DeleteAndSizeRoutes) {
  RunFile("delete_size.txt");
  // Without a provisioned pool nothing is deleted.
  storage_ready_ = false;
  // Sent after the scripted cases, which need the storage ready. The status alone would not prove
  // that the delete was held back, so the file is read again afterwards.
  auto w = Call("POST", "/api/v2/file-batch-operation?action=delete", alice_,
                R"({"paths": [{"from": {"driveId": ")" + S(team_) + R"(", "path": "/taken.txt"}}]})");
  EXPECT_EQ(w.code(), 503) << w.body();
  EXPECT_EQ(Read(team_, "taken.txt"), "T");
}

// An item a batch sends to the trash names who deleted it: the deleter's account as the
// host's user database lists it.
TEST_F(FileBatchTest, TheTrashNamesWhoDeletedAnItem) {
  fs::create_directories(host_.path() / "etc");
  // In this format the third field is the uid, here 4321 for Alice's account. It differs from
  // root's 0, so the attribute checked below can match only if her own line was found.
  std::ofstream(host_.path() / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                             << Name(alice_) << ":x:4321:4321::/home/alice:/usr/sbin/nologin\n";
  auto w = Call("POST", "/api/v2/file-batch-operation?action=delete", alice_,
                R"({"paths": [{"from": {"driveId": ")" + S(team_) + R"(", "path": "/note.txt"}}]})");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto team = drives_->GetDrive(pellix::Context::Background(), S(team_));
  ASSERT_TRUE(team) << team.error().message();
  // The same item path resolved in the drive's trash tree instead of its data tree.
  const fs::path trashed = team->OSPath({.is_trash = true}, "/note.txt");
  // The fallback "?" turns a missing attribute into a readable mismatch. The value is the uid as
  // decimal text, not the account name.
  EXPECT_EQ(xattr::Get(trashed.string(), xattr::kDeleteBy).value_or("?"), "4321");
  // For an item at the drive's top this is the drive's web path alone, without the item's name.
  EXPECT_EQ(xattr::Get(trashed.string(), xattr::kDeleteFrom).value_or("?"), "/shared/" + S(team_));
}

// Thumbnails are told of the items that move (into the trash too) and of the items that
// go for good.
TEST_F(FileBatchTest, ThumbnailsFollowMovesAndRemovals) {
  std::mutex mu;
  std::vector<std::string> moved, removed;
  Deps deps = FullDeps();
  // Hooks are set on a copy of the Deps and take effect with the Serve call below. They write to
  // this test's own vectors, under its mutex.
  deps.thumbnail_moved = [&](const tvpath::DriveFilePath& from, const tvpath::DriveFilePath& to) {
    std::lock_guard lock(mu);
    moved.push_back(from.String() + " -> " + to.String() + (to.IsTrash() ? " (trash)" : ""));
  };
  deps.thumbnail_removed = [&](const tvpath::DriveFilePath& item, bool is_dir) {
    std::lock_guard lock(mu);
    removed.push_back(item.String() + (is_dir ? " (folder)" : ""));
  };
  Serve(deps);
  auto move = Call("POST", "/api/v2/file-batch-operation?action=move", alice_,
                   R"({"paths": [)" + Pair(team_, "/docs/a.txt", team_, "/moved/a.txt") + "]}");
  ASSERT_EQ(move.code(), 200) << move.body();
  // The copy is here for what it must not do: it leaves its source in place, so neither list may
  // gain a line. Two moves are counted at the end, that of a.txt and that of note.txt into the
  // trash.
  auto copy = Call("POST", "/api/v2/file-batch-operation?action=copy", alice_,
                   R"({"paths": [)" + Pair(team_, "/note.txt", team_, "/copied.txt") + "]}");
  ASSERT_EQ(copy.code(), 200) << copy.body();
  auto trashed = Call("POST", "/api/v2/file-batch-operation?action=delete", alice_,
                      R"({"paths": [{"from": {"driveId": ")" + S(team_) + R"(", "path": "/note.txt"}}]})");
  ASSERT_EQ(trashed.code(), 200) << trashed.body();
  // The USB drive keeps no trash, so this delete is a removal for good and shows up in the other
  // list.
  auto gone = Call("POST", "/api/v2/file-batch-operation?action=delete", alice_,
                   R"({"paths": [{"from": {"driveId": ")" + S(usb_) + R"(", "path": "/stick.txt"}}]})");
  ASSERT_EQ(gone.code(), 200) << gone.body();
  std::lock_guard lock(mu);
  ASSERT_EQ(moved.size(), 2u) << ::testing::PrintToString(moved);
  EXPECT_EQ(moved[0], (Root(team_) / "docs/a.txt").string() + " -> " + (Root(team_) / "moved/a.txt").string());
  // Only the start and the end of the line are compared, which leaves the trash's own location
  // open.
  EXPECT_TRUE(moved[1].starts_with((Root(team_) / "note.txt").string() + " -> ")) << moved[1];
  EXPECT_TRUE(moved[1].ends_with("note.txt (trash)")) << moved[1];
  EXPECT_EQ(removed, std::vector<std::string>{(Root(usb_) / "stick.txt").string()});
}

// The drive's people hear of every change a batch makes: an entry copied appears, an entry
// moved (into the trash too) changes its path, an entry removed for good goes; the space
// figures of the drive that took an entry are told, and of the one it left when that differs.
TEST_F(FileBatchTest, TheDrivesPeopleHearOfCopiesMovesTrashAndRemovals) {
  Told told;
  Deps deps = FullDeps();
  told.Into(deps);
  Serve(std::move(deps));
  const std::string team = Root(team_).string(), mine = Root(mine_).string();
  // The cases run in order on one disk and build on each other: the third moves the copied.txt
  // that the first one made. For a move between drives the destination's space is told before the
  // source's, and a removal for good names the drive's root in its storage line.
  struct Case {
    std::string name, action, body;
    std::vector<std::string> want;
  } cases[] = {
      {"copy inside a drive", "copy", Pair(team_, "/note.txt", team_, "/copied.txt"),
       {"created " + team + "/copied.txt", "storage " + team + "/copied.txt"}},
      {"move inside a drive", "move", Pair(team_, "/docs/a.txt", team_, "/moved/a.txt"),
       {"moved " + team + "/docs/a.txt -> " + team + "/moved/a.txt", "storage " + team + "/moved/a.txt"}},
      {"move into another drive", "move", Pair(team_, "/copied.txt", mine_, "/c.txt"),
       {"moved " + team + "/copied.txt -> " + mine + "/c.txt", "storage " + mine + "/c.txt", "storage " + team + "/copied.txt"}},
      {"into the trash", "delete", R"({"from": {"driveId": ")" + S(team_) + R"(", "path": "/taken.txt"}})",
       {"trashed " + S(team_) + " /taken.txt as /taken.txt"}},
      {"for good on a drive without trash", "delete", R"({"from": {"driveId": ")" + S(usb_) + R"(", "path": "/stick.txt"}})",
       {"deleted " + S(usb_) + " /stick.txt by " + S(alice_), "storage " + Root(usb_).string()}},
  };
  for (const auto& c : cases) {
    (void)told.Take();
    auto w = Call("POST", "/api/v2/file-batch-operation?action=" + c.action, alice_, R"({"paths": [)" + c.body + "]}");
    // An assertion, because later cases need the files this one leaves.
    ASSERT_EQ(w.code(), 200) << c.name << ": " << w.body();
    // The whole list is compared, so a surplus notice or another order fails as much as a missing
    // one.
    EXPECT_EQ(told.Take(), c.want) << c.name;
  }
}

// A batch delete whose drive's trash has no room for an item (a trash on a file system
// smaller than the item) removes it for good and tells it as every removal for good is
// told; what fits still goes into the trash.
TEST_F(FileBatchTest, AnItemTheTrashHasNoRoomForGoesAtOnce) {
  Told told;
  Deps deps = FullDeps();
  told.Into(deps);
  Serve(std::move(deps));
  auto team = drives_->GetDrive(pellix::Context::Background(), S(team_));
  ASSERT_TRUE(team) << team.error().message();
  const fs::path trash = team->OSPath({.is_trash = true}, "/");
  // 512 * 1024 is 524288 bytes, eight times the 64 KiB the trash is given below, while note.txt
  // with its single byte fits easily.
  Put(team_, "big/blob.bin", std::string(512 * 1024, 'b'));
  fs::create_directories(trash);
  // The mount point has to exist first, hence the create_directories above. Mounted there, the
  // trash is a file system of its own, so an item cannot just be renamed into it and needs room
  // for its bytes. Mounting takes privileges a test run may lack; then the test is skipped.
  if (::mount("tavix-test", trash.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "mounting is not allowed here";
  struct Unmount {
    fs::path at;
    // Runs on an early return from a failed assertion too, so the mount does not outlast the test.
    // MNT_DETACH takes it out of the tree even while something still has it open.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{trash};
  struct Case {
    std::string name, path;
    std::vector<std::string> want;
  } cases[] = {
      {"no room", "/big", {"deleted " + S(team_) + " /big by " + S(alice_), "storage " + Root(team_).string()}},
      {"room", "/note.txt", {"trashed " + S(team_) + " /note.txt as /note.txt"}},
  };
  for (const auto& c : cases) {
    (void)told.Take();
    auto w = Call("POST", "/api/v2/file-batch-operation?action=delete", alice_,
                  R"({"paths": [{"from": {"driveId": ")" + S(team_) + R"(", "path": ")" + c.path + R"("}}]})");
    ASSERT_EQ(w.code(), 200) << c.name << ": " << w.body();
    EXPECT_EQ(told.Take(), c.want) << c.name;
    // Whichever way an item went, it has left the drive. The checks after the loop tell the two
    // apart by looking in the trash, where no part of "big" may remain.
    EXPECT_FALSE(fs::exists(Root(team_) / c.path.substr(1))) << c.name;
  }
  EXPECT_FALSE(fs::exists(trash / "big"));
  EXPECT_TRUE(fs::exists(trash / "note.txt"));
}

// A sealer that only records what it was asked.
class NoteSealer final : public worm::Sealer {
 public:
  pellix::Status ConvertToImmutable(const pellix::Context&, const std::string& path) override { return Note("convert " + path); }
  // Records only whether an expiry was given, not the time itself, so the expected calls do not
  // depend on the clock.
  pellix::Status Extend(const pellix::Context&, const std::string& path, const std::optional<model::Time>& e) override {
    return Note("extend " + path + (e ? "" : " forever"));
  }
  // Refuses busy.txt before noting anything, so a refused file does not appear among the calls
  // compared at the end. Without an expiry the line ends in " forever".
  pellix::Status Seal(const pellix::Context&, const std::string& path, bool append_only,
                      const std::optional<model::Time>& e) override {
    // A file someone holds open for writing, as the service refuses it.
    if (path.ends_with("/busy.txt")) return pellix::Fail(pellix::Error(worm::kErrSealDeferred));
    return Note("seal " + path + (append_only ? " appendOnly" : " immutable") + (e ? "" : " forever"));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Reports success without touching the file, so the batch goes on to write its ledger row just
  // as after a real seal.
  pellix::Status Note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
    return pellix::Ok();
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(FileBatchTest, WormActionRoutes) {
  const auto vault = tvorm::NewUuid();
  Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, storage_pool_id, status, worm) "
       "VALUES ($1::uuid, 0, 'shared', $1, 'rbac', $2, 'active', '{\"mode\":\"compliance\"}'::jsonb)",
       S(vault), pool_);
  Role(vault, alice_, model::kEditorRoleID);
  // Leaves an existing group row as it is. Other tests join the same group without inserting it
  // first.
  Exec("INSERT INTO groups (id, name) VALUES ($1::uuid, 'managers') ON CONFLICT DO NOTHING", S(model::kManagerGroupID));
  Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(alice_));
  auto got = drives_->GetDrive(pellix::Context::Background(), S(vault));
  ASSERT_TRUE(got) << got.error().message();
  fs::create_directories(got->OSPath({}, "/"));
  // The drive was made after SetUp filled roots_, so its root has to be entered here before the
  // first Put.
  roots_[vault] = got->OSPath({}, "/");
  Put(vault, "log.txt", "L");
  Put(vault, "free.txt", "F");
  Put(vault, "busy.txt", "B");
  Put(vault, "scratch.txt", "S");
  Put(vault, "docs/x.txt", "X");
  Put(vault, "deep/er/kept.txt", "K");
  // A link whose target lies outside the drive. The sealer's calls compared below name neither the
  // link nor its target.
  fs::create_symlink("/etc/passwd", Root(vault) / "passwd-link");
  auto sealer = std::make_shared<NoteSealer>();
  auto store = std::make_shared<worm::Store>(Db());
  std::vector<std::string> changed;
  // The batch made in SetUp is stopped before another takes its place, so no background work of
  // the old one runs on beside the new.
  batch_->Stop();
  Deps deps = FullDeps();
  deps.worm_sealer = sealer;
  deps.worm_store = store;
  deps.worm_changed = [&changed](const std::string& p) { changed.push_back(p); };
  // Fills in the required hooks this test has no interest in, which have to be there when the
  // routes are built. It leaves worm_changed as set above: the count of changed files at the end
  // depends on that.
  QuietHooks(deps);
  batch_ = std::make_shared<FileBatch>(std::move(deps));
  engine_ = NewTree(filters_, {}, batch_->Routes());
  // The folder above a locked file, locked by hand through the ledger.
  struct stat st{};
  // The ledger row carries the inode number beside the path, so the real file's number is read
  // here. lstat would describe a link itself and not what it points to.
  ASSERT_EQ(::lstat((Root(vault) / "deep/er/kept.txt").c_str(), &st), 0);
  struct stat deep{};
  ASSERT_EQ(::lstat((Root(vault) / "deep").c_str(), &deep), 0);
  model::WormFile kept;
  kept.drive_id = vault;
  kept.ino = static_cast<std::int64_t>(st.st_ino);
  kept.path = "/deep/er/kept.txt";
  kept.lock_status = "immutable";
  // The cast is needed where the model's time is coarser than the system clock, since such a
  // conversion is not implicit. No expiry is set, so this row reads as kept forever in the listing
  // below.
  kept.locked_at = std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now());
  // One ancestor is given, the inode of "deep". With one row each for the folder above log.txt and
  // free.txt, that makes the three ancestors counted below.
  ASSERT_TRUE(store->Lock(pellix::Context::Background(), kept, {static_cast<std::int64_t>(deep.st_ino)}));
  // Declares the ledger served for every drive; without it the actions answer 503. The setting
  // belongs to the process and not to this fixture, so it is taken back once the cases have run.
  api::SetWormLedgerReadiness([](const std::string&) { return true; });

  auto vars = Vars();
  // The case file needs this drive's id as well, which is why it is parsed here with its own
  // variables and not through RunFile.
  vars["vault"] = S(vault);
  const std::string text = pellix::testing::ReadFile(std::string(TAVIX_FILEBATCH_TESTDATA) + "/worm.txt");
  auto cases = apitest::Parse("worm.txt", text, vars);
  ASSERT_TRUE(cases) << cases.error().message();
  auto handler = engine_->AsHandler();
  for (const auto& c : *cases) {
    auto diff = apitest::Run(c, handler, Prepare);
    EXPECT_TRUE(diff.empty()) << diff;
  }
  api::SetWormLedgerReadiness(nullptr);
  // While the drive's ledger is being rebuilt no action runs: a locked file would read as
  // relockable without its row.
  auto rebuilding = Call("POST", "/api/v2/file-batch-operation?action=lock", alice_,
                         R"({"paths": [{"from": {"driveId": ")" + S(vault) +
                             R"(", "path": "/scratch2.txt"}}], "worm": {"lockStatus": "immutable", "retention": "forever"}})");
  EXPECT_EQ(rebuilding.code(), 503) << rebuilding.body();
  EXPECT_NE(rebuilding.body().find("worm status unavailable, try again later"), std::string::npos) << rebuilding.body();

  const std::string root = Root(vault).string();
  // log.txt is sealed append-only with an expiry and then converted; free.txt is sealed with an
  // expiry and then extended forever. The ledger below agrees: log.txt reads immutable with an
  // expiry left, free.txt has none. Refused files left no call.
  EXPECT_EQ(sealer->Calls(), (std::vector<std::string>{"seal " + root + "/log.txt appendOnly", "convert " + root + "/log.txt",
                                                       "seal " + root + "/free.txt immutable",
                                                       "extend " + root + "/free.txt forever"}));
  EXPECT_EQ(Strings("SELECT path || ':' || lock_status || ':' || (expires_at IS NULL)::text FROM worm_files "
                    "WHERE drive_id = '" + S(vault) + "' ORDER BY path"),
            (std::vector<std::string>{"/deep/er/kept.txt:immutable:true", "/free.txt:immutable:true",
                                      "/log.txt:immutable:false"}));
  // Two ancestors of log.txt... the data root only; free.txt likewise.
  EXPECT_EQ(Strings("SELECT count(*)::text FROM worm_ancestors WHERE drive_id = '" + S(vault) + "'"),
            std::vector<std::string>{"3"});
  // One notice for each of the four calls the sealer accepted.
  EXPECT_EQ(changed.size(), 4u);
  EXPECT_TRUE(fs::exists(Root(vault) / "log.txt"));
  EXPECT_TRUE(fs::exists(Root(vault) / "deep/er/kept.txt"));
  EXPECT_FALSE(fs::exists(Root(vault) / "docs/x.txt")) << "the unlocked item of a batch with locked ones goes";
  EXPECT_FALSE(fs::exists(Root(vault) / "scratch.txt"));
  // Gone for good: nothing of it in the drive's trash.
  bool in_trash = false;
  // The trash folder may never have been made, and the iterator throws on a folder that does not
  // exist.
  if (fs::exists(got->OSPath({.is_trash = true}, "/")))
    for (const auto& e : fs::recursive_directory_iterator(got->OSPath({.is_trash = true}, "/")))
      in_trash = in_trash || e.path().filename() == "scratch.txt";
  EXPECT_FALSE(in_trash);
}

TEST_F(FileBatchTest, LegacyResourceRoutes) {
  auto r = pellix::http::router::New("");
  auto api = r->SubRouter("/api");
  // The routes are registered by hand on a plain router, since the legacy table is a list of
  // method, path and handler and not part of the tree that engine_ serves.
  for (auto& route : batch_->LegacyRoutes()) {
    if (route.method == "PATCH") api->PATCH(route.path, route.handler);
    if (route.method == "POST") api->POST(route.path, route.handler);
    if (route.method == "DELETE") api->DELETE(route.path, route.handler);
  }
  const std::string text = pellix::testing::ReadFile(std::string(TAVIX_FILEBATCH_TESTDATA) + "/legacy.txt");
  auto cases = apitest::Parse("legacy.txt", text, Vars());
  ASSERT_TRUE(cases) << cases.error().message();
  auto handler = r->Router()->AsHandler();
  for (const auto& c : *cases) {
    auto diff = apitest::Run(c, handler, Prepare);
    EXPECT_TRUE(diff.empty()) << diff;
  }
  EXPECT_EQ(Read(mine_, "n.txt"), "N");
  EXPECT_EQ(Read(team_, "stick.txt"), "S");
  // More than 20 pairs: refused before any runs.
  std::string pairs;
  // Twenty-one pairs, m0.txt to m20.txt, one more than a batch may hold. Each source exists and
  // each destination is free, so the size is the only ground for refusal.
  for (int i = 0; i < 21; ++i) {
    pairs += std::string(i ? "," : "") + R"({"Src": "/shared/)" + S(team_) + R"(/note.txt", "Dst": "/mydrive/m)" +
             std::to_string(i) + R"(.txt"})";
  }
  // One request of Alice's on the legacy routes.
  auto serve = [&](const std::string& method, const std::string& target, const std::string& body) {
    auto req = pellix::http::httptest::NewRequest(method, target, body);
    req.headers.Set("X-UserId", S(alice_));
    Prepare(req);
    pellix::http::httptest::ResponseRecorder w;
    r->Router()->ServeHTTP(w, req);
    return w;
  };
  auto w = serve("POST", "/api/v1/resources/batch-operation?action=copy", R"({"SrcDsts": [)" + pairs + "]}");
  EXPECT_EQ(w.code(), 400) << w.body();
  EXPECT_NE(w.body().find("invalid batch size"), std::string::npos) << w.body();
  // The first pair would have made this file, so its absence shows that the size is checked before
  // any pair runs.
  EXPECT_FALSE(fs::exists(Root(mine_) / "m0.txt"));
  ASSERT_TRUE(Eventually([&] { return !inbox_.Got().empty(); })) << "the background batch reports";
  // Read only after a report has arrived: the batch that writes this file was answered before its
  // work was done.
  EXPECT_EQ(Read(mine_, "b6.txt"), "N");

  // A tree deeper than a copy goes is the client's to fix: 400 in the walk's words, and
  // nothing of it is left at the destination.
  pellix::testing::MakeFolderChain(Root(team_) / "deep", 600, [](int folder, int level) {
    // Puts a small file at every two-hundredth level, so the tree has contents well above the
    // depth at which the walk gives up. A copy that began before measuring the depth would leave
    // some of them behind.
    if (level % 200 == 0) pellix::testing::WriteAt(folder, "f.txt", "f");
  });
  auto refused = serve("PATCH", "/api/v1/resources/shared/" + S(team_) + "/deep?action=copy",
                       R"({"Destination": "/mydrive/deep"})");
  EXPECT_EQ(refused.code(), 400) << refused.body();
  EXPECT_NE(refused.body().find("folders nested too deep"), std::string::npos) << refused.body();
  EXPECT_FALSE(fs::exists(Root(mine_) / "deep"));
}

// The legacy routes tell the drive's people of what they did, as the batch routes do: a copy
// makes an entry and changes the space of the drive that took it; a move changes the entry's
// path, and the space of both drives only when it left its own; a failed pair tells nothing.
TEST_F(FileBatchTest, LegacyCopiesAndMovesTellTheDrivesPeople) {
  Told told;
  Deps deps = FullDeps();
  told.Into(deps);
  Serve(std::move(deps));
  auto r = pellix::http::router::New("");
  auto api = r->SubRouter("/api");
  for (auto& route : batch_->LegacyRoutes()) {
    if (route.method == "PATCH") api->PATCH(route.path, route.handler);
    if (route.method == "POST") api->POST(route.path, route.handler);
  }
  const std::string team = Root(team_).string(), mine = Root(mine_).string(), t = "/shared/" + S(team_);
  // The notices differ from the batch routes' in two ways: a move inside one drive tells no
  // storage change, and a move between drives tells the source's space before the destination's.
  // In the batch of two only the pair that worked tells anything, and the answer is 207.
  struct Case {
    std::string name, method, target, body;
    int code;
    std::vector<std::string> want;
  } cases[] = {
      {"copy into the personal drive", "PATCH", "/api/v1/resources" + t + "/note.txt?action=copy",
       R"({"Destination": "/mydrive/n-copy.txt"})", 200,
       {"created " + mine + "/n-copy.txt", "storage " + mine + "/n-copy.txt"}},
      {"copy beside itself, renamed", "PATCH", "/api/v1/resources" + t + "/note.txt?action=copy&rename=true",
       R"({"Destination": ")" + t + R"(/note.txt"})", 200,
       {"created " + team + "/note (1).txt", "storage " + team + "/note (1).txt"}},
      {"move inside a drive", "PATCH", "/api/v1/resources" + t + "/docs/a.txt?action=rename",
       R"({"Destination": ")" + t + R"(/a-moved.txt"})", 200, {"moved " + team + "/docs/a.txt -> " + team + "/a-moved.txt"}},
      {"move into another drive", "PATCH", "/api/v1/resources" + t + "/taken.txt?action=rename",
       R"({"Destination": "/mydrive/t.txt"})", 200,
       {"moved " + team + "/taken.txt -> " + mine + "/t.txt", "storage " + team + "/taken.txt", "storage " + mine + "/t.txt"}},
      {"a batch of two, one missing", "POST", "/api/v1/resources/batch-operation?action=copy",
       R"({"SrcDsts": [{"Src": ")" + t + R"(/nothing", "Dst": "/mydrive/x"}, {"Src": ")" + t +
           R"(/docs/sub/b.txt", "Dst": "/mydrive/b.txt"}]})",
       207, {"created " + mine + "/b.txt", "storage " + mine + "/b.txt"}},
      {"a missing source", "PATCH", "/api/v1/resources" + t + "/nothing?action=rename", R"({"Destination": "/mydrive/y"})",
       404, {}},
  };
  for (const auto& c : cases) {
    (void)told.Take();
    auto req = pellix::http::httptest::NewRequest(c.method, c.target, c.body);
    req.headers.Set("X-UserId", S(alice_));
    Prepare(req);
    pellix::http::httptest::ResponseRecorder w;
    r->Router()->ServeHTTP(w, req);
    ASSERT_EQ(w.code(), c.code) << c.name << ": " << w.body();
    // Compared for refused requests too, where the wanted list is empty.
    EXPECT_EQ(told.Take(), c.want) << c.name;
  }
}

// The permission a pair of drives needs, for each kind of drive and role.
TEST_F(FileBatchTest, TransferPermissionMatrix) {
  struct Case {
    std::string name;
    std::string action;
    model::Uuid user, from;
    std::string from_path;
    model::Uuid to;
    int want;
  };
  // Bob's /x names no file in his drive, yet Alice gets 403 and not 404: permission is settled
  // before the item is looked for. The USB stick's file is copied before a later row moves it
  // away, and the last row is refused whether or not it is still there.
  const std::vector<Case> cases{
      {"own personal to own personal", "copy", alice_, mine_, "/keep.txt", mine_, 200},
      {"personal to a shared drive the user edits", "copy", alice_, mine_, "/keep.txt", team_, 200},
      {"personal to a shared drive the user views", "copy", alice_, mine_, "/keep.txt", other_, 403},
      {"shared (viewer) to own personal", "copy", bob_, team_, "/note.txt", bobs_, 200},
      {"shared (viewer) moved out needs delete", "move", bob_, team_, "/note.txt", bobs_, 403},
      {"shared (viewer) inside the drive needs edit", "copy", bob_, team_, "/note.txt", team_, 403},
      {"shared (editor) inside the drive", "copy", alice_, team_, "/note.txt", team_, 200},
      {"another user's personal drive as source", "copy", alice_, bobs_, "/x", mine_, 403},
      {"another user's personal drive as destination", "copy", alice_, mine_, "/keep.txt", bobs_, 403},
      {"USB (editor) to a shared drive", "copy", alice_, usb_, "/stick.txt", team_, 200},
      {"shared to USB (editor)", "copy", alice_, team_, "/note.txt", usb_, 200},
      {"USB moved out needs delete (editor holds it)", "move", alice_, usb_, "/stick.txt", mine_, 200},
      {"USB without a role", "copy", bob_, usb_, "/stick.txt", bobs_, 403},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row writes to a name of its own, /matrix-0, /matrix-1 and so on, so no row can fail
    // because an earlier one took its destination.
    const std::string dst = "/matrix-" + std::to_string(n++);
    auto w = Call("POST", "/api/v2/file-batch-operation?action=" + c.action, c.user,
                  R"({"paths":[)" + Pair(c.from, c.from_path, c.to, dst) + "]}");
    EXPECT_EQ(w.code(), c.want) << c.name << ": " << w.body();
  }
}

// A background batch of three reports once, with every item; in task mode each task
// reports on its own and the listing shows what is still to run.
TEST_F(FileBatchTest, BackgroundBatches) {
  const std::string op = S(tvorm::NewUuid());
  const std::string body = R"({"paths":[)" + Pair(team_, "/note.txt", mine_, "/n1.txt") + "," +
                           Pair(team_, "/missing", mine_, "/n2.txt") + "," + Pair(team_, "/docs", mine_, "/d") + "]}";
  auto w = Call("POST", "/api/v2/file-batch-operation?action=copy&asyncId=" + op, alice_, body);
  ASSERT_EQ(w.code(), 202) << w.body();
  EXPECT_EQ(w.body(), "null");
  // Waits for exactly one notification: three items without task ids make a single report, and its
  // body is taken apart below.
  ASSERT_TRUE(Eventually([&] { return inbox_.Got().size() == 1; }));
  const std::string team_url = tvpath::URLPath(tvpath::NewSharedDrivePath(pool_, S(team_))->GetDataPath("/"));
  const auto got = boost::json::parse(inbox_.Got()[0].substr(inbox_.Got()[0].find(' ') + 1)).as_object();
  EXPECT_EQ(inbox_.Got()[0].substr(0, inbox_.Got()[0].find(' ')), batchjobs::kEventBatchCompleted);
  EXPECT_EQ(got.at("asyncID").as_string(), op);
  EXPECT_EQ(got.at("totalCnt"), 3);
  // The missing source fails alone and the two items beside it are still copied, so a background
  // batch does not stop at its first failure.
  ASSERT_EQ(got.at("failed").as_array().size(), 1u);
  EXPECT_EQ(got.at("failed").as_array()[0].at("errorCode"), "E_NOT_FOUND");
  EXPECT_EQ(got.at("succeeded").as_array().size(), 2u);
  EXPECT_EQ(Read(mine_, "d/sub/b.txt"), "B");

  // Task mode: one notification per task, each with its task id.
  const std::string op2 = S(tvorm::NewUuid());
  const std::string tasks = R"({"paths":[)" + Pair(team_, "/note.txt", mine_, "/t1.txt", "t1") + "," +
                            Pair(team_, "/note.txt", mine_, "/t2.txt", "t2") + "]}";
  w = Call("POST", "/api/v2/file-batch-operation?action=copy&asyncId=" + op2, alice_, tasks);
  ASSERT_EQ(w.code(), 202) << w.body();
  // Three, because the report of the first batch is still in the inbox. The tasks' own reports are
  // therefore at positions 1 and 2, and the checks below also expect t1 before t2.
  ASSERT_TRUE(Eventually([&] { return inbox_.Got().size() == 3; }));
  EXPECT_NE(inbox_.Got()[1].find(R"("taskId":"t1")"), std::string::npos) << inbox_.Got()[1];
  EXPECT_NE(inbox_.Got()[2].find(R"("taskId":"t2")"), std::string::npos) << inbox_.Got()[2];
  EXPECT_EQ(Read(mine_, "t2.txt"), "N");
}

// One asynchronous item operation (a restore) tells its user that it ended, by its id and,
// when it failed, its status.
TEST_F(FileBatchTest, AnAsynchronousItemOperationEndsWithItsOwnNotice) {
  struct Case {
    std::string name;
    int status;
    std::string want;  // the body after the async id
  } cases[] = {
      {"succeeded", 200, ""},
      {"failed", 404, R"(,"errorStatusCode":404)"},
      {"failed inside", 500, R"(,"errorStatusCode":500)"},
  };
  std::size_t seen = inbox_.Got().size();
  for (const auto& c : cases) {
    const std::string op = S(tvorm::NewUuid());
    // The step only returns its status. It refers to the loop's case, which lives in an array that
    // outlasts the wait below.
    ASSERT_TRUE(batch_->StartAsync(op, S(alice_), [&c](const pellix::Context&) { return c.status; })) << c.name;
    ASSERT_TRUE(Eventually([&] { return inbox_.Got().size() == seen + 1; })) << c.name;
    // The status is left out of the body when it is 200: success gives {"asyncID":"..."} and a 404
    // gives {"asyncID":"...","errorStatusCode":404}.
    EXPECT_EQ(inbox_.Got()[seen], std::string(batchjobs::kEventOpCompleted) + R"( {"asyncID":")" + op + "\"" + c.want + "}")
        << c.name;
    // Spells the event name out once, so that renaming the constant, which the other checks would
    // follow silently, fails here.
    EXPECT_EQ(std::string(batchjobs::kEventOpCompleted), "RESOURCE_OP_COMPLETED");
    ++seen;
  }
}

// A manager duplicates a drive's top entries into another drive: inside the request, or
// in the background with progress, a completion and the list of what failed.
TEST_F(FileBatchTest, DriveContentCopy) {
  Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(alice_));
  auto copy = [&](const model::Uuid& from, const model::Uuid& to, const std::string& query = "") {
    return Call("POST", "/api/v2/drive-content-copy" + query, alice_,
                R"({"fromDriveId":")" + S(from) + R"(","toDriveId":")" + S(to) + R"("})");
  };
  // Source and destination being one drive is refused, with the same message as a drive that is
  // not found.
  auto w = copy(team_, team_);
  EXPECT_EQ(w.code(), 400) << w.body();
  EXPECT_EQ(w.body(), R"({"err":{"msg":"source or destination drive not found","code":"ErrBadRequest"}})");
  // The drive ids are no UUIDs, and still the answer is 403 and not 400: the caller is checked
  // before the body's ids matter.
  EXPECT_EQ(Call("POST", "/api/v2/drive-content-copy", bob_, R"({"fromDriveId":"a","toDriveId":"b"})").code(), 403)
      << "managers only";
  // docs, note.txt and taken.txt are copied; the link at the top is refused.
  w = copy(team_, mine_);
  EXPECT_EQ(w.code(), 207) << w.body();
  EXPECT_EQ(w.body(), R"({"totalCnt":4,"failedCnt":1})");
  EXPECT_EQ(Read(mine_, "docs/sub/b.txt"), "B");
  EXPECT_FALSE(fs::exists(Root(mine_) / "etc-link"));

  // Frees one name for the second run. docs can then be copied again, while note.txt and taken.txt
  // meet the copies from the first run and the link is refused as before, which makes three errors
  // out of four.
  fs::remove_all(Root(mine_) / "docs");
  const std::string op = S(tvorm::NewUuid());
  w = copy(team_, mine_, "?asyncId=" + op);
  ASSERT_EQ(w.code(), 202) << w.body();
  // Progress notices arrive first, so the wait is for the last entry to be the completion and not
  // merely for something to arrive.
  ASSERT_TRUE(Eventually([&] {
    auto got = inbox_.Got();
    return !got.empty() && got.back().starts_with(std::string(batchjobs::kEventContentCopyCompleted));
  }));
  const auto got = inbox_.Got();
  // The first progress notice is sent before any entry is done: 0 of 4.
  EXPECT_EQ(got.front(), std::string(batchjobs::kEventContentCopyProgress) + R"( {"asyncID":")" + op +
                             R"(","processedCnt":0,"totalCnt":4})");
  // The path by which a client fetches the error list: the pool, the operation's id and a fixed
  // file name.
  const std::string token = pool_ + "/" + op + "/errors.csv";
  EXPECT_EQ(got.back(), std::string(batchjobs::kEventContentCopyCompleted) + R"( {"asyncID":")" + op +
                            R"(","totalCnt":4,"errorCnt":3,"errorListPath":")" + token + R"("})")
      << "note.txt and taken.txt exist now, and the link is refused";
  EXPECT_EQ(Read(mine_, "docs/a.txt"), "A");
  auto list = Call("GET", "/api/v2/drive-content-copy/error-lists/" + token, alice_);
  EXPECT_EQ(list.code(), 200);
  // The list starts with the UTF-8 byte order mark and then its header row. The hex escape ends
  // before "Path" because P is not a hex digit.
  EXPECT_TRUE(list.body().starts_with("\xEF\xBB\xBFPath,Code\n")) << list.body();
  // A path with ".." in place of an operation id is refused as malformed, whereas a well-formed id
  // that has no list gives 404.
  EXPECT_EQ(Call("GET", "/api/v2/drive-content-copy/error-lists/" + pool_ + "/../errors.csv", alice_).code(), 400);
  EXPECT_EQ(Call("GET", "/api/v2/drive-content-copy/error-lists/" + pool_ + "/" + S(tvorm::NewUuid()) + "/errors.csv",
                 alice_)
                .code(),
            404);
  auto running = Call("GET", "/api/v2/drive-content-copy?status=in_progress", alice_);
  // Only the status is checked: the answer may list nothing, since the copy above has already
  // reported its completion.
  EXPECT_EQ(running.code(), 200);

  // A destination whose encryption runs past the wait, or failed, takes nothing.
  struct Case {
    std::string status, error_code;
    std::string want_code;
  };
  // The first row stays at "encrypting", so its request lasts the full 600 ms wait. The second
  // reads "encrypted" but carries an error code, and it is the error code that makes it a failed
  // destination.
  const std::vector<Case> cases{{"encrypting", "", "E_DRIVE_PROVISIONING"}, {"encrypted", "E_KEY", "E_DEST_ENCRYPTION_FAILED"}};
  for (const auto& c : cases) {
    // Each case gets a new drive, so the state of one encryption cannot affect the other.
    const model::Uuid dest = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, storage_pool_id, status) "
         "VALUES ($1::uuid, 0, 'shared', $1, 'rbac', $2, 'active')",
         S(dest), pool_);
    Role(dest, alice_, model::kEditorRoleID);
    Exec("INSERT INTO shared_drive_encryptions (id, status, error_code, error_metadata, shared_drive_id) "
         "VALUES ($1::uuid, $2, $3, '{}'::jsonb, $4)",
         S(tvorm::NewUuid()), c.status, c.error_code, S(dest));
    w = copy(team_, dest);
    EXPECT_EQ(w.code(), 409) << w.body();
    EXPECT_EQ(w.body(), R"({"err":{"msg":"destination drive not ready for copy","code":")" + c.want_code + R"("}})");
  }
}

// The start of a whole-drive copy is told once the request passed its checks, with the
// user and both drives; a refused request tells nothing.
TEST_F(FileBatchTest, AWholeDriveCopyTellsItsStartOnceItsChecksPassed) {
  Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(alice_));
  std::mutex mu;
  std::vector<std::string> started;
  Deps deps = FullDeps();
  deps.content_copy_started = [&](const pellix::Context&, const std::string& user, const drives::Drive& from,
                                  const drives::Drive& to) {
    std::lock_guard l(mu);
    started.push_back(user + " " + from.id + " " + to.id);
  };
  Serve(std::move(deps));
  struct Case {
    std::string name;
    model::Uuid caller, from, to;
    int status;
    bool told;
  } cases[] = {
      {"the same drive twice", alice_, team_, team_, 400, false},
      {"a caller who is no manager", bob_, team_, mine_, 403, false},
      {"a copy that runs", alice_, team_, mine_, 207, true},
  };
  for (const auto& c : cases) {
    {
      // The inner block gives the lock back before the request. The hook takes the same mutex
      // while the request runs, so holding it across Call would deadlock.
      std::lock_guard l(mu);
      started.clear();
    }
    auto w = Call("POST", "/api/v2/drive-content-copy", c.caller,
                  R"({"fromDriveId":")" + S(c.from) + R"(","toDriveId":")" + S(c.to) + R"("})");
    EXPECT_EQ(w.code(), c.status) << c.name << ": " << w.body();
    std::lock_guard l(mu);
    if (c.told) {
      // The copy counts as told although it ends in 207 because of the refused link: the notice
      // concerns its start, not its outcome.
      EXPECT_EQ(started, std::vector<std::string>{S(c.caller) + " " + S(c.from) + " " + S(c.to)}) << c.name;
    } else {
      EXPECT_TRUE(started.empty()) << c.name;
    }
  }
}

// An asynchronous folder size answers 202 and reports its size once.
TEST_F(FileBatchTest, AsynchronousFolderSize) {
  const std::string op = S(tvorm::NewUuid());
  auto w = Call("POST", "/api/v2/drives/" + S(team_) + "/files/docs/size?asyncId=" + op, alice_);
  ASSERT_EQ(w.code(), 202) << w.body();
  ASSERT_TRUE(Eventually([&] { return !inbox_.Got().empty(); }));
  const std::string done = inbox_.Got().back();
  // rfind with position 0 matches only at the start, so this compares a prefix. The size itself is
  // left open.
  EXPECT_EQ(done.rfind("RESOURCE_FOLDER_SIZE_COMPLETED {\"id\":\"" + op + "\",\"size\":", 0), 0u) << done;
  // The id is free again and the size now comes from the cache.
  w = Call("POST", "/api/v2/drives/" + S(team_) + "/files/docs/size", alice_);
  EXPECT_EQ(w.code(), 200) << w.body();
}

// Every route that deletes, purges, replaces or renames over an item of a drive with a
// WORM configuration refuses it while the retention ledger is not served; copies that
// replace nothing and reads still pass. Each row runs against the shared drive without
// and with a WORM configuration.
TEST_F(FileBatchTest, WormDrivesRefuseDeletesPurgesAndReplacements) {
  auto legacy = pellix::http::router::New("");
  auto api = legacy->SubRouter("/api");
  for (auto& route : batch_->LegacyRoutes()) {
    if (route.method == "PATCH") api->PATCH(route.path, route.handler);
  }
  // "plain" and "worm" are the statuses expected of the same request without and with a WORM
  // configuration on the shared drive. An empty worm_answer means that only the status is
  // compared.
  struct Row {
    std::string name;
    bool legacy;
    std::string target;  // "{n}" names this row's files
    std::string body;
    int plain, worm;
    std::string worm_answer;  // the body expected on the WORM drive (legacy rows: its "msg"), when compared
  };
  const std::string team = S(team_), mine = S(mine_);
  auto one = [](const std::string& from) { return R"({"paths":[)" + from + "]}"; };
  auto ref = [](const std::string& drive, const std::string& path) {
    return R"({"driveId":")" + drive + R"(","path":")" + path + R"("})";
  };
  auto pair = [&](const std::string& fd, const std::string& fp, const std::string& td, const std::string& tp) {
    return one(R"({"from":)" + ref(fd, fp) + R"(,"to":)" + ref(td, tp) + "}");
  };
  // Two bodies for the same 503. Deletes and purges say that the retention status is unavailable,
  // while a move out of the drive reports a failed batch with a generic code.
  const std::string unavailable = R"({"err":{"msg":"batch operation failed","code":"E_UNKNOWN"}})";
  const std::string not_ready = R"({"err":{"msg":"worm status unavailable, try again later","code":"ErrServiceUnavailable"}})";
  // Replacing an item is forbidden outright on a WORM drive (403), while removing or renaming one
  // is refused only because the ledger cannot be asked (503). A delete that mixes both drives is
  // refused as a whole: the personal drive's item must stay as well.
  const std::vector<Row> rows{
      {"delete into the trash", false, "/api/v2/file-batch-operation?action=delete",
       one(R"({"from":)" + ref(team, "/{n}.txt") + "}"), 200, 503, not_ready},
      {"delete beside an item of a drive without retention", false, "/api/v2/file-batch-operation?action=delete",
       R"({"paths":[{"from":)" + ref(mine, "/{n}.txt") + R"(},{"from":)" + ref(team, "/{n}.txt") + "}]}", 200, 503,
       not_ready},
      {"purge from the trash", false, "/api/v2/file-batch-operation?action=delete-trash",
       one(R"({"from":)" + ref(team, "/{n}-trashed.txt") + "}"), 200, 503, not_ready},
      {"empty the trash", false, "/api/v2/file-batch-operation?action=delete-trash",
       one(R"({"from":)" + ref(team, "/") + "}"), 200, 503, ""},
      {"copy with override", false, "/api/v2/file-batch-operation?action=copy&override=true",
       pair(mine, "/{n}.txt", team, "/{n}.txt"), 200, 403,
       R"({"err":{"msg":"batch operation failed","code":"E_WORM_REPLACE_FORBIDDEN"}})"},
      {"move with override", false, "/api/v2/file-batch-operation?action=move&override=true",
       pair(mine, "/{n}.txt", team, "/{n}.txt"), 200, 403, ""},
      {"move out of the drive", false, "/api/v2/file-batch-operation?action=move",
       pair(team, "/{n}.txt", mine, "/{n}-out.txt"), 200, 503, unavailable},
      {"rename inside the drive", false, "/api/v2/file-batch-operation?action=rename",
       pair(team, "/{n}.txt", team, "/{n}-renamed.txt"), 200, 503, ""},
      {"copy to a free name", false, "/api/v2/file-batch-operation?action=copy",
       pair(mine, "/{n}.txt", team, "/{n}-new.txt"), 200, 200, "null"},
      {"copy out of the drive", false, "/api/v2/file-batch-operation?action=copy",
       pair(team, "/{n}.txt", mine, "/{n}-copy.txt"), 200, 200, ""},
      {"legacy copy with override", true, "/api/v1/resources/mydrive/{n}.txt?action=copy&override=true",
       R"({"Destination": "/shared/)" + team + R"(/{n}.txt"})", 200, 403,
       "cannot replace an existing file on a worm drive"},
      {"legacy move out of the drive", true, "/api/v1/resources/shared/" + team + "/{n}.txt?action=rename",
       R"({"Destination": "/mydrive/{n}-legacy.txt"})", 200, 503, "worm status unavailable, try again later"},
  };
  auto subst = [](std::string text, const std::string& n) {
    // Replaces every "{n}", three characters long: with n = "w6", "/{n}-out.txt" becomes
    // "/w6-out.txt". The loop searches from the start each time and ends because the inserted text
    // holds no "{n}" itself.
    for (auto at = text.find("{n}"); at != std::string::npos; at = text.find("{n}")) text.replace(at, 3, n);
    return text;
  };
  for (const bool worm : {false, true}) {
    // The pass without retention stores a JSON null in the column, not an SQL NULL. It has to
    // count as no configuration, or the plain column's 200s would fail.
    Exec("UPDATE shared_drives SET worm = $2::jsonb WHERE id = $1::uuid", team, worm ? R"({"mode":"compliance"})" : "null");
    const fs::path trash = drives_->GetDrive(pellix::Context::Background(), team)->OSPath({.is_trash = true}, "/");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // The pass and the row make the name, as in p4 and w4, so files left by one row or by the
      // first pass cannot collide with those of another.
      const std::string n = (worm ? "w" : "p") + std::to_string(i);
      // Both drives get a file of the same name but different text. An override that went through
      // would therefore show as "mine w4" in the shared drive.
      Put(team_, n + ".txt", "team " + n);
      Put(mine_, n + ".txt", "mine " + n);
      // Repeated for each row, as one of the rows empties the trash. Nothing happens when the
      // folder is already there.
      fs::create_directories(trash);
      std::ofstream(trash / (n + "-trashed.txt")) << "trashed";
      auto req = pellix::http::httptest::NewRequest(r.legacy ? "PATCH" : "POST", subst(r.target, n), subst(r.body, n));
      req.headers.Set("X-UserId", S(alice_));
      Prepare(req);
      pellix::http::httptest::ResponseRecorder w;
      if (r.legacy) {
        legacy->Router()->ServeHTTP(w, req);
      } else {
        engine_->ServeHTTP(w, req);
      }
      EXPECT_EQ(w.code(), worm ? r.worm : r.plain) << r.name << (worm ? " (worm)" : "") << ": " << w.body();
      if (worm && !r.worm_answer.empty() && r.legacy) {
        EXPECT_EQ(boost::json::parse(w.body()).at("err").at("msg"), r.worm_answer.c_str()) << r.name << ": " << w.body();
      } else if (worm && !r.worm_answer.empty()) {
        // Both sides are parsed first, so the order of keys and the spacing of the answer do not
        // matter.
        EXPECT_EQ(boost::json::parse(w.body()), boost::json::parse(r.worm_answer)) << r.name << ": " << w.body();
      }
      // A refusal must come before any change, so after each one both drives' files and the
      // trashed file are checked.
      if (worm && r.worm != 200) {
        EXPECT_EQ(Read(team_, n + ".txt"), "team " + n) << r.name << ": the item stays as it was";
        EXPECT_EQ(Read(mine_, n + ".txt"), "mine " + n) << r.name << ": so does the other drive's";
        EXPECT_TRUE(fs::exists(trash / (n + "-trashed.txt"))) << r.name << ": the trash keeps its items";
      }
    }
  }
}

// The folder-size route passes the drive-files wrapper: a drive isolated for NFS and a
// suspended pool are refused before anything is walked. Batch items of an isolated drive
// carry the code of the side that is isolated.
TEST_F(FileBatchTest, FolderSizePassesTheWrapperAndBatchesNameTheIsolatedSide) {
  Exec("UPDATE shared_drives SET nfs_isolated = true WHERE id = $1::uuid", S(other_));
  // Raises Alice from viewer to editor on this drive. As a viewer she would get 403 for writing
  // there anyway, and the isolated destination could not be told from a missing role.
  Exec("UPDATE shared_drives_users_roles SET role_id = $3::uuid WHERE shared_drive_id = $1::uuid AND user_id = $2::uuid",
       S(other_), S(alice_), S(model::kEditorRoleID));
  Put(other_, "docs/x.txt", "x");
  auto w = Call("POST", "/api/v2/drives/" + S(other_) + "/files/docs/size", alice_);
  EXPECT_EQ(w.code(), 403) << w.body();
  EXPECT_EQ(boost::json::parse(w.body()), boost::json::parse(R"({"err":{"msg":"Forbidden","code":"E_DRIVE_NFS_ISOLATED"}})"));
  pool_state_ = "suspended";
  w = Call("POST", "/api/v2/drives/" + S(team_) + "/files/docs/size", alice_);
  EXPECT_EQ(w.code(), 403) << w.body();
  EXPECT_EQ(boost::json::parse(w.body()), boost::json::parse(R"({"err":{"msg":"Forbidden","code":"E_POOL_SUSPENDED"}})"));
  // Restores the pool before the last size request, which must pass: the refusal followed the
  // pool's status at that moment and was not remembered.
  pool_state_ = "ready";
  EXPECT_EQ(Call("POST", "/api/v2/drives/" + S(team_) + "/files/docs/size", alice_).code(), 200);

  struct Case {
    std::string name;
    model::Uuid from, to;
    std::string from_path, code;
  };
  // Isolation is reported by side, so the same drive gives E_SRC_NFS_ISOLATED when read from and
  // E_DST_NFS_ISOLATED when written to.
  const std::vector<Case> cases{{"isolated source", other_, mine_, "/docs/x.txt", "E_SRC_NFS_ISOLATED"},
                                {"isolated destination", mine_, other_, "/keep.txt", "E_DST_NFS_ISOLATED"}};
  for (const auto& c : cases) {
    w = Call("POST", "/api/v2/file-batch-operation?action=copy", alice_,
             R"({"paths":[)" + Pair(c.from, c.from_path, c.to, "/nfs-" + c.code) + "]}");
    EXPECT_EQ(w.code(), 403) << c.name << ": " << w.body();
    EXPECT_EQ(boost::json::parse(w.body()),
              boost::json::parse(R"({"err":{"msg":"batch operation failed","code":")" + c.code + R"("}})"))
        << c.name;
  }
}

// Copies and moves between drives ask the destination's live quota first: what does not
// fit is refused before anything is copied; a move inside one drive brings nothing new.
// The drives live in the simulator's pool, whose configuration service keeps the quota.
TEST_F(FileBatchTest, TransfersCheckTheDestinationsQuota) {
  tavsim::testing::Options options;
  options.args = {"--sandbox", host_.path().string()};
  // The simulator's pool is mounted at srv beneath the test's host root, so its configuration
  // service sees the very files the batch reads and writes.
  options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"},
                                                                     {"mountPoint", host_.path().string() + "/srv"}}}}};
  auto sim = tavsim::testing::Sim::Start(std::move(options));
  ASSERT_TRUE(sim) << sim.error().message();
  auto [client, st] = drive_config::client::NewClient("unix", (*sim)->Socket("configsvc"));
  ASSERT_TRUE(st) << st.error().message();
  const auto ctx = pellix::Context::Background();
  const std::string team_folder = drives_->GetDrive(ctx, S(team_))->DrivePath()->String();
  Put(mine_, "big.txt", std::string(100, 'b'));
  Put(team_, "big-inside.txt", std::string(100, 'i'));
  // Asked after the hundred-byte file was put into the shared drive, so the usage includes it. The
  // limit set below is that figure plus ten: a usage of 4000 would give a limit of 4010.
  auto quota = tvdc::quota::NewClientSource(client);
  auto before = quota->DriveQuotaGet(ctx, team_folder, false);
  ASSERT_TRUE(before) << before.error().message();
  // Ten bytes are left in the shared drive.
  ASSERT_TRUE(client->DriveQuotaSet(ctx, team_folder, std::to_string(before->usage + 10)));

  // The ledger every writer into the drives holds its room in.
  auto ledger = std::make_shared<room::Ledger>(quota, room::Ledger::Options{});
  Deps quota_deps{.log = pellix::logger::Discard(),
                  .db = Db(),
                  .filters = filters_,
                  .drives = drives_,
                  .identity_owner = [](std::string_view) { return pellix::Result<bool>(false); },
                  .notify = inbox_.Sink(),
                  .room = ledger};
  // The Deps above name only what this test uses; this supplies the other hooks that have to be
  // set when Routes is called.
  QuietHooks(quota_deps);
  auto batch = std::make_shared<FileBatch>(std::move(quota_deps));
  auto engine = NewTree(filters_, {}, batch->Routes());
  auto call = [&](const std::string& action, const std::string& body) {
    auto r = pellix::http::httptest::NewRequest("POST", "/api/v2/file-batch-operation?action=" + action, body);
    r.headers.Set("X-UserId", S(alice_));
    Prepare(r);
    pellix::http::httptest::ResponseRecorder w;
    engine->ServeHTTP(w, r);
    return w;
  };
  struct Case {
    std::string name, action;
    model::Uuid from;
    std::string from_path;
    model::Uuid to;
    std::string to_path;
    int want;
  };
  // With ten bytes left, each hundred-byte copy is refused, even inside the drive, while the one
  // byte of keep.txt fits. The move inside the drive passes although its hundred bytes exceed what
  // is left. It must come after the refused inside copy, which needs the same source file in
  // place.
  const std::vector<Case> cases{
      {"a copy larger than what is left", "copy", mine_, "/big.txt", team_, "/big.txt", 507},
      {"a move between drives likewise", "move", mine_, "/big.txt", team_, "/big.txt", 507},
      {"a copy inside the drive larger than what is left", "copy", team_, "/big-inside.txt", team_, "/big-copy.txt", 507},
      {"a copy that fits", "copy", mine_, "/keep.txt", team_, "/keep.txt", 200},
      {"a move inside one drive", "move", team_, "/big-inside.txt", team_, "/moved.txt", 200},
      {"into a drive without a limit", "copy", team_, "/note.txt", mine_, "/n.txt", 200},
  };
  for (const auto& c : cases) {
    auto w = call(c.action, R"({"paths":[)" + Pair(c.from, c.from_path, c.to, c.to_path) + "]}");
    EXPECT_EQ(w.code(), c.want) << c.name << ": " << w.body();
    if (c.want == 507) {
      EXPECT_EQ(boost::json::parse(w.body()),
                boost::json::parse(R"({"err":{"msg":"batch operation failed","code":"E_INSUFFICIENT_DISK_QUOTA"}})"))
          << c.name;
      // The leading slash is dropped because joining an absolute path would replace the drive's
      // root.
      EXPECT_FALSE(fs::exists(Root(c.to) / c.to_path.substr(1))) << c.name << ": nothing copied";
      EXPECT_TRUE(fs::exists(Root(c.from) / c.from_path.substr(1))) << c.name << ": the source stays";
    }
  }
  EXPECT_EQ(Read(team_, "moved.txt"), std::string(100, 'i'));
  // Room another writer holds (an upload's chunk under way) is no room for a copy: what
  // would fit alone is refused while it is held, and goes once it is let go.
  {
    auto left = quota->DriveQuotaGet(ctx, team_folder, false);
    ASSERT_TRUE(left) << left.error().message();
    // At least one byte must be free, or the copy of note.txt would be refused even without the
    // other writer and the check below would prove nothing.
    ASSERT_GE(left->avail, 1);
    // Takes all that is left without writing a byte: the drive's usage stays the same, and only
    // the ledger knows of the hold.
    auto other = ledger->Take(ctx, team_folder, left->avail);
    ASSERT_TRUE(other) << other.error().message();
    auto held = call("copy", R"({"paths":[)" + Pair(team_, "/note.txt", team_, "/note-copy.txt") + "]}");
    EXPECT_EQ(held.code(), 507) << held.body();
    EXPECT_FALSE(fs::exists(Root(team_) / "note-copy.txt"));
    // Ends the other writer's hold. The same request then passes, so the hold was the only reason
    // for the refusal before.
    other->End(0);
    auto freed = call("copy", R"({"paths":[)" + Pair(team_, "/note.txt", team_, "/note-copy.txt") + "]}");
    EXPECT_EQ(freed.code(), 200) << freed.body();
    EXPECT_EQ(Read(team_, "note-copy.txt"), "N");
  }
  // A copy onto a name the destination holds, with neither override nor rename, is the
  // client's conflict and says so; the file there stays as it was.
  auto taken = call("copy", R"({"paths":[)" + Pair(team_, "/note.txt", mine_, "/n.txt") + "]}");
  // /n.txt is there from the last row of the table above, and that drive has no limit, so the name
  // is the only obstacle.
  EXPECT_EQ(taken.code(), 409) << taken.body();
  EXPECT_EQ(boost::json::parse(taken.body()),
            boost::json::parse(R"({"err":{"msg":"batch operation failed","code":"ErrConflict"}})"));

  // The legacy route answers the shortage in its own words.
  auto legacy = pellix::http::router::New("");
  auto api = legacy->SubRouter("/api");
  for (auto& route : batch->LegacyRoutes()) {
    if (route.method == "PATCH") api->PATCH(route.path, route.handler);
  }
  auto r = pellix::http::httptest::NewRequest("PATCH", "/api/v1/resources/mydrive/big.txt?action=copy",
                                              R"({"Destination": "/shared/)" + S(team_) + R"(/big.txt"})");
  r.headers.Set("X-UserId", S(alice_));
  Prepare(r);
  pellix::http::httptest::ResponseRecorder w;
  legacy->Router()->ServeHTTP(w, r);
  // The batch route answers the same shortage with 507.
  EXPECT_EQ(w.code(), 403) << w.body();
  EXPECT_EQ(boost::json::parse(w.body()).at("err").at("msg"), "quota check failed: insufficient disk quota");
  EXPECT_FALSE(fs::exists(Root(team_) / "big.txt"));
  // The batch goes first, then the client, then the simulator they both depend on, so nothing
  // still asks the configuration service while it shuts down.
  batch->Stop();
  client.reset();
  EXPECT_TRUE((*sim)->Stop());
}

// A copy the destination drive's quota has room for, onto a pool that has not, is told as
// a full pool: not as a quota reached. The source is a sparse file far larger than the
// pool's free space.
TEST_F(FileBatchTest, CopiesOntoAFullPoolAreToldAsAFullPool) {
  tavsim::testing::Options options;
  options.args = {"--sandbox", host_.path().string()};
  options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"},
                                                                     {"mountPoint", host_.path().string() + "/srv"}}}}};
  auto sim = tavsim::testing::Sim::Start(std::move(options));
  ASSERT_TRUE(sim) << sim.error().message();
  auto [client, st] = drive_config::client::NewClient("unix", (*sim)->Socket("configsvc"));
  ASSERT_TRUE(st) << st.error().message();
  const auto ctx = pellix::Context::Background();
  const std::string team_folder = drives_->GetDrive(ctx, S(team_))->DrivePath()->String();
  Put(mine_, "huge.bin", "");
  // 1 << 42 is 4398046511104 bytes. Resizing only sets the file's length, so the temporary
  // directory needs no such space, while the copy's room check sees the full size.
  fs::resize_file(Root(mine_) / "huge.bin", std::uintmax_t{1} << 42);  // 4 TiB, no block of it written
  auto quota = tvdc::quota::NewClientSource(client);
  auto before = quota->DriveQuotaGet(ctx, team_folder, false);
  ASSERT_TRUE(before) << before.error().message();
  // Leaves 10^17 bytes of quota, far more than the 4.4 * 10^12 of the file, so the quota cannot be
  // what stops the copy.
  ASSERT_TRUE(client->DriveQuotaSet(ctx, team_folder, std::to_string(before->usage + 100'000'000'000'000'000)));
  auto now = quota->DriveQuotaGet(ctx, team_folder, false);
  ASSERT_TRUE(now) << now.error().message();
  // The space reported as available is bounded by the pool's free space as well as by the quota.
  // The test depends on that being less than the file's size, and stops here on a machine with 4
  // TiB or more free.
  ASSERT_LT(now->avail, std::int64_t{1} << 42) << "the pool has that much free";

  Deps deps{.log = pellix::logger::Discard(),
            .db = Db(),
            .filters = filters_,
            .drives = drives_,
            .identity_owner = [](std::string_view) { return pellix::Result<bool>(false); },
            .notify = inbox_.Sink(),
            .room = std::make_shared<room::Ledger>(quota, room::Ledger::Options{})};
  QuietHooks(deps);
  auto batch = std::make_shared<FileBatch>(std::move(deps));
  auto engine = NewTree(filters_, {}, batch->Routes());
  auto r = pellix::http::httptest::NewRequest(
      "POST", "/api/v2/file-batch-operation?action=copy", R"({"paths":[)" + Pair(mine_, "/huge.bin", team_, "/huge.bin") + "]}");
  r.headers.Set("X-UserId", S(alice_));
  Prepare(r);
  pellix::http::httptest::ResponseRecorder w;
  engine->ServeHTTP(w, r);
  // The status is the same 507 as for a quota reached; only the code, E_INSUFFICIENT_SPACE instead
  // of E_INSUFFICIENT_DISK_QUOTA, tells a client which of the two it met.
  EXPECT_EQ(w.code(), 507) << w.body();
  EXPECT_EQ(boost::json::parse(w.body()),
            boost::json::parse(R"({"err":{"msg":"batch operation failed","code":"E_INSUFFICIENT_SPACE"}})"));
  EXPECT_FALSE(fs::exists(Root(team_) / "huge.bin")) << "nothing copied";
}

}  // namespace
}  // namespace tavix::api::filebatch
