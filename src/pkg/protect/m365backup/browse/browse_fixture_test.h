// A task laid out on a pool in a temporary folder, opened through the real task manager
// over the suite's PostgreSQL database, with helpers that write a user's drive and
// mailbox backups into the task's repository and catalogues as the backup runs leave
// them, and record their snapshots in the main database.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "pellix/process/process.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/browse/browser.h"
#include "pkg/protect/m365backup/mailbox/backup.h"
#include "pkg/protect/m365backup/mailbox/database.h"
#include "pkg/protect/m365backup/onedrive/db.h"
#include "pkg/protect/m365backup/store_testing.h"
#include "pkg/protect/m365backup/task/console_backup.h"
#include "pkg/protect/m365backup/task/testing/quiet_options.h"
#include "pkg/protect/m365backup/volumedb.h"
#include "pkg/protect/repository/v2/chunking.h"
#include "pkg/protect/repository/v2/objects_fixture_test.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::browse::testing {

namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;

// Thumbnails kept in a map.
class MapThumbnails : public ThumbnailCache {
 public:
  // Callers receive a shared pointer to the stored bytes, not a copy, and a null pointer is how a
  // miss is told from a hit. The lock covers only the map lookup, since the bytes are const.
  std::shared_ptr<const std::string> Get(const std::vector<std::string>& parts) override {
    std::lock_guard lock(mu);
    auto it = entries.find(Join(parts));
    return it == entries.end() ? nullptr : it->second;
  }
  void Add(std::shared_ptr<const std::string> bytes, const std::vector<std::string>& parts) override {
    std::lock_guard lock(mu);
    // A second Add under the same parts replaces the earlier entry, while readers that already
    // hold the old pointer keep the old bytes.
    entries[Join(parts)] = std::move(bytes);
  }
  // Puts a colon between parts, so {"t1", "u1", "m1", "a1", "3"} becomes "t1:u1:m1:a1:3". It is
  // public and static because MapMessages builds its keys with it too, and tests can use it to
  // look straight into the maps.
  static std::string Join(const std::vector<std::string>& parts) {
    std::string k;
    for (const auto& p : parts) k += (k.empty() ? "" : ":") + p;
    return k;
  }
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const std::string>> entries;
};

// Parsed messages kept in a map; counts the loads.
class MapMessages : public MessageContentCache {
 public:
  // The mutex is held while load runs, so two threads asking for the same key cause one load and
  // the second finds the entry. For the same reason load must not call back into this cache, as
  // std::mutex cannot be locked twice by one thread.
  pellix::Result<std::shared_ptr<const mailbox::MessageContent>> GetOrLoad(const std::vector<std::string>& parts,
                                                                           const Load& load) override {
    std::lock_guard lock(mu);
    const std::string key = MapThumbnails::Join(parts);
    if (auto it = entries.find(key); it != entries.end()) return it->second;
    // Counted before the load runs, so a failed load counts as well. A failure returns on the next
    // line without storing anything, and the next request for that key loads again.
    ++loads;
    PX_ASSIGN_OR_RETURN(auto content, load());
    auto shared = std::make_shared<const mailbox::MessageContent>(std::move(content));
    entries[key] = shared;
    return shared;
  }
  std::mutex mu;
  int loads = 0;
  std::map<std::string, std::shared_ptr<const mailbox::MessageContent>> entries;
};

// A sentinel of its own lets a test check that the streaming manager's error reached the caller,
// rather than some other not-found error.
inline constexpr pellix::Sentinel kFakeNotReady{"HLS files not ready", pellix::Kind::kNotFound};

// A streaming manager that keeps the bytes it was handed under the key.
class FakeStreams : public VideoStreams {
 public:
  // For "t1", "u1", "f1" and version 3 the key is "t1-u1-f1-3". Mailbox attachments arrive with
  // message and attachment already joined as the item, which gives "t1-u1-m1-a1-3".
  std::string BuildCacheKey(std::string_view task, std::string_view user, std::string_view item, std::uint64_t version) override {
    return fmt::format("{}-{}-{}-{}", task, user, item, version);
  }
  // Drains the source in 4096-byte chunks until a read returns 0, then records the bytes and the
  // announced size separately, so that a test can compare the two. The source is left open,
  // because closing it is the caller's job.
  pellix::Result<std::string> GetManifest(const pellix::Context&, std::string_view key, mailbox::ReadCloser& source,
                                          std::int64_t size) override {
    std::string bytes, buf(4096, '\0');
    for (;;) {
      // A read error returns here, before anything is recorded, so GetMediaPath still reports the
      // key as not ready.
      PX_ASSIGN_OR_RETURN(auto n, source.Read(std::as_writable_bytes(std::span(buf.data(), buf.size()))));
      if (n == 0) break;
      bytes.append(buf.data(), n);
    }
    std::lock_guard lock(mu);
    sources[std::string(key)] = bytes;
    sizes[std::string(key)] = size;
    return "/hls/" + std::string(key) + "/vod.m3u8";
  }
  pellix::Result<std::string> GetMediaPath(std::string_view key) override {
    std::lock_guard lock(mu);
    // The media path exists only for a key that GetManifest has stored, which makes a test ask for
    // the manifest first, with the same key.
    if (!sources.contains(std::string(key))) return pellix::Fail(kFakeNotReady);
    return "/hls/" + std::string(key) + "/media.mp4";
  }
  std::mutex mu;
  std::map<std::string, std::string> sources;
  std::map<std::string, std::int64_t> sizes;
};

// The real generator, counted.
class CountingGenerator : public pkg::thumbnail::Generator {
 public:
  // Uses the ffmpeg and vips programs at fixed paths under /usr/bin, so tests that produce
  // thumbnails need both installed there.
  CountingGenerator()
      : real_(pkg::thumbnail::NewGenerator({.logger = pellix::logger::Discard(),
                                            .ffmpeg = {.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"},
                                            .vips = "/usr/bin/vips",
                                            .vipsheader = "/usr/bin/vipsheader",
                                            .consumed_memory_target = 256 << 20})) {}
  pellix::Status Gen(const pellix::Context& ctx, const pkg::thumbnail::Source& source, const std::string& destination,
                     std::int64_t size) override {
    // Counted before the real generator is called, so failed runs are included. A test of the
    // thumbnail cache can ask twice and expect the count to stay at 1.
    ++runs;
    last_source = source.path();
    last_size = size;
    return real_->Gen(ctx, source, destination, size);
  }
  void SetMagickConfigDir(std::string dir) override { real_->SetMagickConfigDir(std::move(dir)); }
  std::atomic<int> runs{0};
  std::string last_source;
  std::int64_t last_size = 0;

 private:
  std::shared_ptr<pkg::thumbnail::Generator> real_;
};

// Each test gets a new fixture object, so the task, caches and counters start fresh. The drive and
// mailbox databases are opened on first use by the helpers below, and a test that writes to
// neither never opens them.
class BrowseFixture : public m365backup::testing::StoreTest {
 protected:
  // The order follows the dependencies: the base class provides the database, the store sits on
  // it, the console backup takes the store and the volumes, and the task manager takes them all. A
  // failed ASSERT leaves SetUp early with the later members still null.
  void SetUp() override {
    StoreTest::SetUp();
    store_ = std::make_shared<TaskStore>(Db());
    volumes_ = std::make_shared<VolumeDBManager>(nullptr);
    backup_ = std::make_shared<ConsoleBackup>(store_, volumes_, nullptr);
    manager_ = std::make_shared<TaskManager>(tasktest::Quiet(TaskManagerOptions{
        .store = store_,
        .service = nullptr,
        .resolve_pool_path = [this](std::string_view pool) -> pellix::Result<fs::path> { return root_.path() / pool; },
        .storage_enc_mgr = nullptr,
        .logger = pellix::logger::Discard(),
        .console_backup = backup_,
    }));
    // The resolver above maps a pool name to a folder of that name under the temporary root, so
    // "pool-1" resolves to this directory, which is created before the task is initialised.
    fs::create_directories(root_.path() / "pool-1");
    ASSERT_TRUE(Store().CreateApplication(App("tenant-a", "app-1")));
    User alice = MakeUser("tenant-a", "u1", "alice@contoso.com");
    alice.display_name = "Alice";
    InsertUser(alice);
    task_ = MakeTask("tenant-a", "Weekly");
    ASSERT_THAT(manager_->InitTask(task_), IsOk());
    task_id_ = tvorm::ToString(task_.id);
    auto open = manager_->OpenTask(task_id_);
    ASSERT_THAT(open, IsOk());
    // Keeping this reference gives the helpers the task's repository and database paths for the
    // whole test, until TearDown drops it.
    open_ = *open;
  }
  // Runs from the users inward: the directly opened databases first, then the task reference, the
  // manager, the volumes and last the base class. GoogleTest calls this even after SetUp failed,
  // hence the null checks.
  void TearDown() override {
    if (drive_db_) {
      EXPECT_THAT(drive_db_->Close(), IsOk());
    }
    if (mail_db_) {
      EXPECT_THAT(mail_db_->Close(), IsOk());
    }
    open_.reset();
    if (manager_) manager_->Close();
    volumes_->CloseAll();
    StoreTest::TearDown();
  }

  // The caches, the generator and the streams are shared with the fixture, so a test can inspect
  // their maps and counters after calling the browser. The result is a plain value, and a test can
  // clear a field, such as message_cache, before building a browser from it.
  BrowserOptions Options() {
    return BrowserOptions{.store = store_,
                          .db = Db(),
                          .tasks = manager_,
                          .thumbnails = generator_,
                          .thumbnail_cache = thumbs_,
                          .message_cache = messages_,
                          .streams = streams_,
                          .view = nullptr,
                          .cloud = nullptr,
                          .subscription = nullptr,
                          .logger = pellix::logger::Discard()};
  }

  // ---- Snapshots in the main database ----
  void Snapshot(M365Service service, std::uint64_t version, Time at = tvorm::Now(), const Uuid* task = nullptr,
                const std::string& user = "u1") {
    // A null task means the fixture's own task; passing another id records a snapshot for a
    // different task.
    const Uuid tid = task ? *task : task_.id;
    const auto key = std::make_tuple(tid, user, service);
    // One backup state serves all snapshots of the same task, user and service. Drive versions 1
    // and 2 share a state row, while a mailbox snapshot for the same user gets a second one.
    if (!states_.contains(key)) states_[key] = InsertState(tid, user, service).id;
    auto conn = Db()->Acquire(Ctx());
    ASSERT_TRUE(conn);
    m365backup::Snapshot snap{.backup_state_id = states_[key], .version = version, .created_at = at};
    ASSERT_THAT(tvorm::Insert(*conn, SnapshotTable(), snap), IsOk());
  }

  // ---- Drive ----
  void OpenDrive() {
    // The database pointer is assigned last, so it marks a completed open: later calls return at
    // once, and after a failed attempt the next call tries again.
    if (drive_db_) return;
    auto b = open_->Repo()->Bucket(Ctx(), "/users/u1/drive");
    ASSERT_THAT(b, IsOk());
    drive_bucket_.emplace(*b);
    auto db = onedrive::OpenDatabase(open_->GetUserBackupDatabasePath("u1", M365Service::kDrive));
    ASSERT_THAT(db, IsOk());
    drive_db_ = std::move(*db);
  }
  // Writes one version of an item as a repository object plus a catalogue row. PutFile("f1", 2,
  // "root", "hello") stores content and metadata under ItemObjectID("f1", 2) and a row of size 5.
  // Both must carry the same id and version, because the object's id is derived from them.
  void PutItem(const std::string& id, std::uint64_t v, onedrive::ChangeType ct, const std::string& parent,
               onedrive::ItemType type, std::string_view content = "", std::string name = "") {
    OpenDrive();
    // The name falls back to the id, so a test that does not care about names can leave it out.
    boost::json::object meta{{"id", id}, {"name", name.empty() ? id : name}};
    if (type == onedrive::ItemType::kFolder) meta["folder"] = boost::json::object{{"childCount", 0}};
    if (type == onedrive::ItemType::kFile) meta["file"] = boost::json::object{};
    // A deletion has no object of its own: it is only a catalogue row with size 0 and unknown
    // type, so the method returns before the store step.
    if (ct == onedrive::ChangeType::kDeleted) {
      ASSERT_THAT(drive_db_->DeleteItem(id, onedrive::ItemVersion{id, v, ct, parent, 0, onedrive::ItemType::kUnknown}), IsOk());
      return;
    }
    // The object goes in before the row that refers to it, so a failed store leaves no row
    // pointing at nothing.
    ASSERT_THAT(repository::v2::testdata::StoreString(*drive_bucket_, onedrive::ItemObjectID(id, v), content,
                                                      boost::json::serialize(meta)),
                IsOk());
    ASSERT_THAT(drive_db_->SaveItem(onedrive::ItemState{id, "e", "c", v},
                                    onedrive::ItemVersion{id, v, ct, parent, static_cast<std::int64_t>(content.size()), type}),
                IsOk());
  }
  void PutFolder(const std::string& id, std::uint64_t v, const std::string& parent, std::string name = "") {
    PutItem(id, v, onedrive::ChangeType::kAdded, parent, onedrive::ItemType::kFolder, "", std::move(name));
  }
  void PutFile(const std::string& id, std::uint64_t v, const std::string& parent, std::string_view content,
               std::string name = "") {
    PutItem(id, v, onedrive::ChangeType::kAdded, parent, onedrive::ItemType::kFile, content, std::move(name));
  }

  // ---- Mailbox ----
  void OpenMailbox() {
    // Same first-use rule as OpenDrive: the database pointer is set last and stands for a finished
    // open.
    if (mail_db_) return;
    auto b = open_->Repo()->Bucket(Ctx(), "/users/u1/mailbox");
    ASSERT_THAT(b, IsOk());
    mail_bucket_.emplace(*b);
    auto db = mailbox::openDatabase(open_->GetUserBackupDatabasePath("u1", M365Service::kMailbox));
    ASSERT_THAT(db, IsOk());
    mail_db_ = std::move(*db);
  }
  // A folder lives in the catalogue only; unlike a message it has no repository object. Renaming
  // or moving one in a test means adding it again with a higher version.
  void AddFolder(const std::string& id, const std::string& name, const std::string& parent, std::uint64_t v) {
    OpenMailbox();
    ASSERT_THAT(mail_db_->SaveFolderVersion(mailbox::FolderVersion{id, v, mailbox::ChangeType::kAdded, parent, name, false, ""}),
                IsOk());
  }
  // The JSON becomes the object's metadata and the MIME text its content. The received time is
  // fixed, while the Date header is whatever the test puts in the MIME text, so tests can tell
  // which of the two a result was taken from.
  void AddMessage(const std::string& id, const std::string& folder, std::uint64_t v, const std::string& mime,
                  const std::string& subject) {
    OpenMailbox();
    boost::json::object o{
        {"subject", subject}, {"isRead", false}, {"changeKey", "ck"}, {"receivedDateTime", "2024-03-04T10:00:00Z"}};
    repository::v2::BytesReader src(mime);
    // MessageObjectID takes the version before the id, the reverse of ItemObjectID on the drive
    // side.
    ASSERT_THAT(mail_bucket_->Store(Ctx(), mailbox::MessageObjectID(v, id), boost::json::serialize(o), &src), IsOk());
    ASSERT_THAT(mail_db_->SaveMessage(mailbox::MessageState{id, folder, "e" + std::to_string(v), v},
                                      mailbox::MessageVersion{id, v, mailbox::ChangeType::kAdded, folder, {}}),
                IsOk());
  }

  // A one-second video made by the media tool.
  std::string Mp4() {
    const fs::path p = root_.path() / "clip.mp4";
    // The pattern is 64x48 at 10 frames a second for 1 second, so 10 frames. The -y flag lets a
    // test call this again over the same file.
    pellix::process::Command cmd{
        .name = "/usr/bin/ffmpeg",
        .args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "libx264",
                 "-pix_fmt", "yuv420p", p.string()}};
    auto out = pellix::process::RunCombined(pellix::Context::Background(), cmd);
    // EXPECT lets the method go on after a failure, and if no file was written the stream reads as
    // empty and the result is an empty string.
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // A small PNG made by the image tool.
  std::string Png(int w = 40, int h = 30) {
    const fs::path p = root_.path() / "img.png";
    // The default is a black 40x30 image with three bands; tests can pass other sizes.
    pellix::process::Command cmd{.name = "/usr/bin/vips",
                                 .args = {"black", p.string(), std::to_string(w), std::to_string(h), "--bands", "3"}};
    auto out = pellix::process::RunCombined(pellix::Context::Background(), cmd);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // Reads a stream (a repository object or a decoded attachment) to its end.
  template <typename Stream>
  static std::string ReadAll(Stream& r) {
    std::string out, buf(4096, '\0');
    for (;;) {
      auto n = r.Read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
      // A failed read is recorded as a test failure and ends the loop, so the result is then only
      // what was read up to that point.
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      out.append(buf.data(), *n);
    }
    return out;
  }

  // Runs the archive to its end; the zip's bytes and its file name.
  std::pair<std::string, std::string> RunArchive(std::string_view name, ArchiverFactory gen) {
    auto mgr = NewArchiveManager({.dir = root_.path() / "archives", .logger = nullptr});
    std::mutex mu;
    std::condition_variable cv;
    // The outer optional tells whether the archive has finished, the inner one whether it failed.
    // Not set means still running, set but empty inside means success, and set with an error means
    // failure.
    std::optional<std::optional<pellix::Error>> outcome;
    auto id = mgr->CreateArchive(Ctx(), name, std::move(gen), {}, [&](const std::string&, const std::optional<pellix::Error>& e) {
      std::lock_guard lock(mu);
      // Assigning sets the outer optional even when e holds no error, which is what ends the wait
      // below.
      outcome = e;
      cv.notify_all();
    });
    EXPECT_THAT(id, IsOk());
    if (!id) return {};
    {
      std::unique_lock lock(mu);
      // The predicate also covers a callback that fired before the wait began. After 30 seconds
      // without an outcome the test fails instead of hanging.
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return outcome.has_value(); }));
      if (outcome && *outcome) ADD_FAILURE() << (*outcome)->message();
    }
    auto path = mgr->GetArchivePath(*id);
    EXPECT_THAT(path, IsOk());
    mgr->Stop();
    if (!path) return {};
    std::ifstream in(path->path, std::ios::binary);
    return {std::string((std::istreambuf_iterator<char>(in)), {}), path->name};
  }

  // Declared first so that it is destroyed last, after the members that work with files beneath
  // it. The pool resolver passed to the task manager also reads it.
  pellix::testing::TempDir root_{"m365-browse"};
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<VolumeDBManager> volumes_;
  std::shared_ptr<ConsoleBackup> backup_;
  std::shared_ptr<TaskManager> manager_;
  M365BackupTask task_;
  std::string task_id_;
  std::shared_ptr<Task> open_;
  // Backup state ids already inserted by Snapshot, by task, user and service.
  std::map<std::tuple<Uuid, std::string, M365Service>, Uuid> states_;

  std::shared_ptr<CountingGenerator> generator_ = std::make_shared<CountingGenerator>();
  std::shared_ptr<MapThumbnails> thumbs_ = std::make_shared<MapThumbnails>();
  std::shared_ptr<MapMessages> messages_ = std::make_shared<MapMessages>();
  std::shared_ptr<FakeStreams> streams_ = std::make_shared<FakeStreams>();

  // Optional because a bucket exists only once OpenDrive has fetched it from the open task's
  // repository; the mailbox bucket below follows the same pattern.
  std::optional<repository::v2::Bucket> drive_bucket_;
  std::unique_ptr<onedrive::OneDriveDB> drive_db_;
  std::optional<repository::v2::Bucket> mail_bucket_;
  std::unique_ptr<mailbox::mailboxDB> mail_db_;
};

}  // namespace tavix::m365backup::browse::testing
