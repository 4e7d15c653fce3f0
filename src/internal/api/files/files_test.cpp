#include "internal/api/files/files_fixture_test.h"

#include "internal/api/files/activity_answers.h"
#include "internal/api/files/answer_fit_test.h"

namespace tavix::api::files {
namespace {

// The case files of testdata/files: the wrapper's refusals, hostile paths, listing and
// details failures, folder creation and deletes, over a small tree.
TEST_F(FilesRoutes, CaseFiles) {
  Write("docs/a.txt", "hello world");
  Write("docs/b.txt", "b");
  Write("docs/sub/c.txt", "c");
  Write("gone.txt", "g");
  Write("real/f.txt", "f");
  pellix::testing::TempDir outside{"outside"};
  std::ofstream(outside.path() / "secret.txt") << "secret";
  fs::create_symlink(outside.path(), Data("Team") / "escape");
  fs::create_symlink(outside.path() / "secret.txt", Data("Team") / "secretlink");
  fs::create_symlink("real", Data("Team") / "inside");
  fs::create_symlink("docs/a.txt", Data("Team") / "alink");
  std::ofstream(Data("Worm") / "w.txt") << "w";
  std::map<std::string, std::string> vars = {{"team", S(team_)},     {"gone", S(gone_)},     {"iso", S(iso_)},
                                             {"susp", S(susp_)},     {"worm", S(worm_)},     {"viewer", S(viewer_)},
                                             {"editor", S(editor_)}, {"stranger", S(tvorm::NewUuid())},
                                             {"looker", S(looker_)}};
  RunCases("files", vars);
  // Nothing outside the drive was touched, and the deletes landed in the trash.
  EXPECT_EQ(Read(outside.path() / "secret.txt"), "secret");
  EXPECT_TRUE(fs::exists(Trash("Team") / "gone.txt"));
  EXPECT_TRUE(fs::is_directory(Data("Team") / "made"));
  EXPECT_TRUE(fs::exists(Data("Worm") / "w.txt"));
}

// The streaming rows of a drive file: the playlist remuxed on demand, the segment file
// served with byte ranges, and the refusals.
TEST_F(FilesRoutes, StreamingCaseFiles) {
  MakeVideo("clips/v.mp4", "libx264");
  MakeVideo("clips/other.mp4", "libx264");
  MakeVideo("clips/hevc.mp4", "libx265");
  Write("docs/a.txt", "hello world");
  pellix::testing::TempDir outside{"outside"};
  fs::copy_file(Data("Team") / "clips/v.mp4", outside.path() / "v.mp4");
  fs::create_symlink(outside.path() / "v.mp4", Data("Team") / "escape.mp4");
  RunCases("streaming", {{"team", S(team_)}, {"gone", S(gone_)}, {"viewer", S(viewer_)},
                         {"stranger", S(tvorm::NewUuid())}});
  EXPECT_FALSE(fs::exists(host_.path() / "volume/pool1/.srv/.tavix-drive/.streaming/Team/.data/escape.mp4"));

  // The playlist names byte ranges of media.mp4; a range of it answers 206 with its bytes.
  auto playlist = Serve("GET", Files("clips%252Fv.mp4/streaming/vod.m3u8"), viewer_);
  ASSERT_EQ(playlist.code(), 200);
  EXPECT_THAT(playlist.body(), ::testing::HasSubstr("#EXT-X-MAP:URI=\"media.mp4\""));
  auto part = Serve("GET", Files("clips%252Fv.mp4/streaming/media.mp4"), viewer_, {{"Range", "bytes=0-1023"}});
  ASSERT_EQ(part.code(), 206);
  ASSERT_EQ(part.body().size(), 1024u);
  EXPECT_EQ(part.body().substr(4, 4), "ftyp");
}

// On a drive with retention settings, listings and details carry each item's "worm"
// block, a locked file's delete answers 423 and an unlocked one goes for good, told to
// those who follow removals (the activity log, thumbnails, the room) as any removal is.
TEST_F(FilesRoutes, RetentionBlocksAndDeletes) {
  std::vector<std::string> heard;
  auto deps = std::make_shared<Deps>(*deps_);
  deps->removed = [&heard](const pellix::Context&, const drives::Drive& d, const std::string& path, bool is_dir,
                           const std::string& user_id) {
    heard.push_back(fmt::format("{} {}{} by {}", d.id, path, is_dir ? "/" : "", user_id));
  };
  deps_ = deps;
  engine_ = NewTree(deps->filters, {}, Routes(deps));
  std::ofstream(Data("Worm") / "kept.txt") << "k";
  std::ofstream(Data("Worm") / "free.txt") << "f";
  fs::create_directories(Data("Worm") / "box");
  struct stat kept{}, box{};
  ASSERT_EQ(::lstat((Data("Worm") / "kept.txt").c_str(), &kept), 0);
  ASSERT_EQ(::lstat((Data("Worm") / "box").c_str(), &box), 0);
  model::WormFile f;
  f.drive_id = worm_;
  f.ino = static_cast<std::int64_t>(kept.st_ino);
  f.path = "/kept.txt";
  f.lock_status = "immutable";
  // Locked once it was there.
  f.locked_at = std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now());
  f.expires_at = model::Time(std::chrono::seconds(4'000'000'000));
  worm::Store store(Db());
  ASSERT_TRUE(store.Lock(pellix::Context::Background(), f, {static_cast<std::int64_t>(box.st_ino)}));
  // A row the ledger still holds for an inode number that a file made after that lock
  // took (the locked file gone, a new one at the number): the lock is not the new file's.
  std::ofstream(Data("Worm") / "reborn.txt") << "r";
  struct stat reborn{};
  ASSERT_EQ(::lstat((Data("Worm") / "reborn.txt").c_str(), &reborn), 0);
  model::WormFile old = f;
  old.ino = static_cast<std::int64_t>(reborn.st_ino);
  old.path = "/reborn.txt";
  old.locked_at = model::Time(std::chrono::seconds(1'700'000'000));
  ASSERT_TRUE(store.Lock(pellix::Context::Background(), old, {}));
  api::SetWormLedgerReadiness([](const std::string&) { return true; });
  const std::string base = "/api/v2/drives/" + S(worm_) + "/files/";

  auto list = Serve("GET", base + "%252F/children", editor_);
  ASSERT_EQ(list.code(), 200) << list.body();
  std::map<std::string, json::value> blocks;
  const json::value listed = json::parse(list.body());
  for (const auto& e : listed.at("files").as_array())
    blocks[std::string(e.at("name").as_string())] = e.as_object().contains("worm") ? e.at("worm") : json::value();
  EXPECT_EQ(json::serialize(blocks["kept.txt"]), R"({"lockStatus":"immutable","expiresAt":"2096-10-02T07:06:40Z"})");
  EXPECT_EQ(json::serialize(blocks["free.txt"]), R"({"lockStatus":"editable","expiresAt":null})");
  EXPECT_EQ(json::serialize(blocks["reborn.txt"]), R"({"lockStatus":"editable","expiresAt":null})");
  EXPECT_EQ(json::serialize(blocks["box"]), R"({"expiresAt":null,"containsLocked":true})");
  auto details = Serve("GET", base + "kept.txt", editor_);
  ASSERT_EQ(details.code(), 200) << details.body();
  EXPECT_EQ(json::parse(details.body()).at("worm").at("lockStatus"), "immutable");

  auto locked = Serve("DELETE", base + "kept.txt", editor_);
  EXPECT_EQ(locked.code(), 423) << locked.body();
  EXPECT_NE(locked.body().find("E_WORM_FILE_LOCKED"), std::string::npos) << locked.body();
  auto folder = Serve("DELETE", base + "box", editor_);
  EXPECT_EQ(folder.code(), 423) << folder.body();
  auto gone = Serve("DELETE", base + "free.txt", editor_);
  EXPECT_EQ(gone.code(), 200) << gone.body();
  auto reborn_gone = Serve("DELETE", base + "reborn.txt", editor_);
  EXPECT_EQ(reborn_gone.code(), 200) << reborn_gone.body();
  api::SetWormLedgerReadiness(nullptr);
  EXPECT_TRUE(fs::exists(Data("Worm") / "kept.txt"));
  EXPECT_FALSE(fs::exists(Data("Worm") / "free.txt"));
  EXPECT_FALSE(fs::exists(Trash("Worm") / "free.txt"));
  const std::vector<std::string> want = {fmt::format("{} /free.txt by {}", S(worm_), S(editor_)),
                                         fmt::format("{} /reborn.txt by {}", S(worm_), S(editor_))};
  EXPECT_EQ(heard, want);
}

// Counts the generations that reach the real tools.
class CountingGenerator final : public pkg::thumbnail::Generator {
 public:
  pellix::Status Gen(const pellix::Context& ctx, const pkg::thumbnail::Source& src, const std::string& dst,
                     std::int64_t size) override {
    ++runs;
    return real_->Gen(ctx, src, dst, size);
  }
  void SetMagickConfigDir(std::string) override {}
  std::atomic<int> runs{0};

 private:
  std::shared_ptr<pkg::thumbnail::Generator> real_ = pkg::thumbnail::NewGenerator(
      {.ffmpeg = {.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"}, .vips = "/usr/bin/vips",
       .vipsheader = "/usr/bin/vipsheader", .consumed_memory_target = 256 << 20});
};

void Tool(std::vector<std::string> argv) {
  auto out = pellix::process::RunCombined(pellix::Context::Background(),
                                          {.name = argv.front(), .args = {argv.begin() + 1, argv.end()}});
  ASSERT_TRUE(out) << out.error().message();
}

// The thumbnail rows over the real thumbnail manager and tools: made once and then served
// from the cache, refused by type, format, path and role, and refused on a blocked drive.
TEST_F(FilesRoutes, ThumbnailCases) {
  tvpath::InitMultiPool(std::make_shared<tvpath::tvpathtest::FakeLookups>(),
                        [] { return pellix::Result<std::string>(std::string("pool1")); });
  fs::create_directories(Data("Team") / "pics");
  Tool({"/usr/bin/vips", "black", (Data("Team") / "pics/pic.png").string(), "300", "200", "--bands", "3"});
  Tool({"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=5:duration=2", "-c:v",
        "libx264", "-pix_fmt", "yuv420p", (Data("Team") / "pics/clip.mp4").string()});
  Write("pics/notes.txt", "plain words");
  std::ofstream(Data("Team") / "pics/photo.heic", std::ios::binary)
      << std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  std::ofstream(Data("Team") / "pics/cut.png", std::ios::binary) << Read(Data("Team") / "pics/pic.png").substr(0, 60);
  pellix::testing::TempDir outside{"outside"};
  Tool({"/usr/bin/vips", "black", (outside.path() / "secret.png").string(), "30", "30"});
  fs::create_symlink(outside.path() / "secret.png", Data("Team") / "secretlink.png");

  auto gen = std::make_shared<CountingGenerator>();
  auto thumbs = std::make_shared<thumbnail::Manager>(thumbnail::Options{.generator = gen, .worker_concurrency = 2, .size = 64});
  thumbs->StartWorker();
  auto deps = std::make_shared<Deps>(*deps_);
  deps->make_thumbnail = [thumbs](const pellix::Context& ctx, const tvpath::DriveFilePath& file) {
    return thumbs->Get(ctx, file);
  };
  // A client's own thumbnail reaches the upload with the picture and its time.
  fs::last_write_time(Data("Team") / "pics/photo.heic",
                      fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
  // The upload answers as the resumable upload it makes does: 201 and its address, no body.
  auto handed = std::make_shared<std::vector<std::pair<std::string, std::int64_t>>>();
  deps->upload_thumbnail = [handed](tree::Context& c, const Target& t, drives::FileTime mtime) {
    handed->emplace_back(t.path, std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count());
    c.Resp.Header().Set("Location", "/api/v1/files/0b6a37e5-d7f6-4316-98d1-93dab88a9472");
    c.Resp.WriteHeader(201);
  };
  engine_ = NewTree(deps->filters, {}, Routes(deps));
  RunCases("files-thumbnails", {{"team", S(team_)}, {"viewer", S(viewer_)}, {"editor", S(editor_)},
                                {"stranger", S(tvorm::NewUuid())}});
  // The HEIC picture, through both versions of the routes; nothing else reached the upload.
  const std::vector<std::pair<std::string, std::int64_t>> want = {{"/pics/photo.heic", 1700000000}, {"/pics/photo.heic", 1700000000}};
  EXPECT_EQ(*handed, want);
  // pic.png, clip.mp4, the text, the HEIC file (refused inside the generator before any
  // tool) and the cut picture; the cached request, the folder, the missing file and the
  // link never reached it.
  EXPECT_EQ(gen->runs, 5);

  // A link planted in the thumbnail tree never serves what it names.
  {
    fs::create_directories(Data("Team") / "planted");
    Tool({"/usr/bin/vips", "black", (Data("Team") / "planted/x.png").string(), "20", "20"});
    const auto file = tvpath::ParseDriveFilePath((Data("Team") / "planted/x.png").string());
    ASSERT_TRUE(file) << file.error().message();
    const fs::path thumb_dir = fs::path(file->ThumbnailPath()).parent_path();
    fs::create_directories(thumb_dir.parent_path());
    fs::create_directory_symlink(outside.path(), thumb_dir);
    std::ofstream(outside.path() / "x.png.thumb.jpg") << "\xFF\xD8\xFF secret";
    fs::last_write_time(outside.path() / "x.png.thumb.jpg", fs::last_write_time(Data("Team") / "planted/x.png"));
    auto planted = Serve("GET", Files("planted%252Fx.png/thumbnail"), viewer_);
    EXPECT_NE(planted.code(), 200);
    EXPECT_EQ(planted.body().find("secret"), std::string::npos) << planted.body();
    EXPECT_EQ(Read(outside.path() / "x.png.thumb.jpg"), "\xFF\xD8\xFF secret");
  }

  auto pic = Serve("GET", Files("pics%252Fpic.png/thumbnail"), viewer_);
  ASSERT_EQ(pic.code(), 200);
  EXPECT_EQ(pic.sent_headers().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(pic.body().substr(0, 3), "\xFF\xD8\xFF");

  // A drive being encrypted answers 403 for a thumbnail still to make, and serves again
  // once it is let go.
  Tool({"/usr/bin/vips", "black", (Data("Team") / "pics/new.png").string(), "40", "40"});
  auto drive = tvpath::ParseDrivePath((Data("Team") / "pics/new.png").string());
  ASSERT_TRUE(drive) << drive.error().message();
  thumbs->CancelAndLockProcessingByDrive(*drive->drive, "encrypting drive");
  EXPECT_EQ(Serve("GET", Files("pics%252Fnew.png/thumbnail"), viewer_).code(), 403);
  thumbs->UnlockProcessingByDrive(*drive->drive);
  EXPECT_EQ(Serve("GET", Files("pics%252Fnew.png/thumbnail"), viewer_).code(), 200);
  thumbs->Stop();
  tvpath::SetHostRoot("/");
}

// Folders and selections reach the archive hook with the parsed "files" and "algo", and
// stream as archives: links left out, empty folders kept, a selection of links refused.
TEST_F(FilesRoutes, FolderDownloadsStreamArchives) {
  Write("docs/a.txt", "hello");
  Write("docs/sub/c.txt", "c");
  fs::create_directories(Data("Team") / "docs/empty");
  fs::create_symlink("a.txt", Data("Team") / "docs/alink");
  std::vector<std::string> seen_files;
  std::string seen_algo;
  auto deps = std::make_shared<Deps>(*deps_);
  deps->download_archive = [&](tree::Context& c, const Target& t, const std::vector<std::string>& files,
                               const std::string& algo) {
    seen_files = files;
    seen_algo = algo;
    auto root = pellix::fileio::OpenRoot(Data("Team"));
    ASSERT_TRUE(root.has_value());
    auto r = archive::ServeFolder(c.Resp, {.root = root->get(), .folder = t.path, .files = files, .algo = algo});
    if (r.status != 200 && !c.Resp.HeaderWritten()) c.JSON(r.status, nullptr);
  };
  engine_ = NewTree(deps->filters, {}, Routes(deps));
  struct Case {
    std::string query;
    std::vector<std::string> files;
    int status;
    std::vector<std::string> names;  // entry names the body holds
    std::string disposition;         // prefix of the archive's file name
  };
  const Case cases[] = {
      {"", {}, 200, {"empty/", "sub/", "a.txt", "sub/c.txt"}, "docs.zip"},
      {"?files=a.txt,%22sub%22&algo=tar", {"a.txt", "sub"}, 200, {"a.txt", "sub/", "sub/c.txt"}, "docs-"},
      {"?files=alink&algo=tar", {"alink"}, 403, {}, ""},
      {"?algo=rar", {}, 500, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = Serve("GET", Files("docs/content" + c.query), viewer_);
    ASSERT_EQ(w.code(), c.status) << w.body();
    EXPECT_EQ(seen_files, c.files);
    if (c.status != 200) {
      EXPECT_EQ(w.body(), "null");
      continue;
    }
    EXPECT_TRUE(w.sent_headers().Get("Content-Disposition").starts_with("attachment; filename*=utf-8''" + c.disposition));
    for (const auto& n : c.names) EXPECT_NE(w.body().find(n), std::string::npos) << n;
    EXPECT_EQ(w.body().find("alink"), std::string::npos);
  }
  EXPECT_EQ(seen_algo, "rar");
}

// Byte ranges and conditions through the content route.
TEST_F(FilesRoutes, DownloadRanges) {
  Write("r/t.txt", "0123456789");
  const std::string url = Files("r%252Ft.txt/content");
  auto whole = Serve("GET", url, viewer_);
  ASSERT_EQ(whole.code(), 200) << whole.body();
  EXPECT_EQ(whole.body(), "0123456789");
  EXPECT_EQ(whole.sent_headers().Get("Content-Disposition"), "attachment; filename*=utf-8''t.txt");
  EXPECT_EQ(whole.sent_headers().Get("Cache-Control"), "private");
  EXPECT_EQ(whole.sent_headers().Get("X-Accel-Buffering"), "no");
  const std::string modified = whole.sent_headers().Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // "" for a multipart body, checked by its parts
    std::string content_range;
  } cases[] = {
      {"first byte", {{"Range", "bytes=0-0"}}, 206, "0", "bytes 0-0/10"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"end past the size", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"start past the end", {{"Range", "bytes=10-"}}, 416,
       R"({"err":{"msg":"Requested Range Not Satisfiable","code":"ErrRequestedRangeNotSatisfiable"}})", "bytes */10"},
      {"two ranges", {{"Range", "bytes=0-1,5-6"}}, 206, "", ""},
      {"stale If-Range", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 01 Jan 1990 00:00:00 GMT"}}, 200, "0123456789", ""},
      {"current If-Range", {{"Range", "bytes=0-1"}, {"If-Range", modified}}, 206, "01", "bytes 0-1/10"},
      {"not modified", {{"If-Modified-Since", modified}}, 304, "", ""},
  };
  for (const auto& c : cases) {
    auto w = Serve("GET", url, viewer_, c.headers);
    EXPECT_EQ(w.code(), c.status) << c.name;
    if (!c.content_range.empty()) {
      EXPECT_EQ(w.sent_headers().Get("Content-Range"), c.content_range) << c.name;
    }
    if (c.status == 206 && c.body.empty()) {
      EXPECT_TRUE(w.sent_headers().Get("Content-Type").starts_with("multipart/byteranges; boundary=")) << c.name;
      EXPECT_NE(w.body().find("Content-Range: bytes 0-1/10\r\n\r\n01"), std::string::npos) << c.name;
      EXPECT_NE(w.body().find("Content-Range: bytes 5-6/10\r\n\r\n56"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(w.body(), c.body) << c.name;
    }
  }
  // A name outside letters and digits is escaped in the disposition.
  Write("r/ä b;.txt", "x");
  auto odd = Serve("GET", Files("r%252F%25C3%25A4%2520b%253B.txt/content"), viewer_);
  EXPECT_EQ(odd.code(), 200) << odd.body();
  EXPECT_EQ(odd.sent_headers().Get("Content-Disposition"), "attachment; filename*=utf-8''%C3%A4%20b%3B.txt");
  // A named pipe answers at once with the disposition and no body.
  ASSERT_EQ(::mkfifo((Data("Team") / "r/pipe").c_str(), 0600), 0);
  auto pipe = Serve("GET", Files("r%252Fpipe/content"), viewer_);
  EXPECT_EQ(pipe.code(), 200);
  EXPECT_EQ(pipe.body(), "");
}

// Content that cannot be served answers its status with the error body a client reads
// everywhere else, never a bare null; a path that climbs with ".." stays in the drive.
TEST_F(FilesRoutes, ContentRefusalsCarryTheErrorBody) {
  Write("r/t.txt", "0123456789");
  const std::string not_found = R"({"err":{"msg":"Not Found","code":"ErrNotFound"}})";
  struct Case {
    std::string name, path;
    int status;
    std::string body;
  } cases[] = {
      {"a missing file", "r%252Fnope.txt", 404, not_found},
      {"a file in a missing folder", "nope%252Ft.txt", 404, not_found},
      {"a climb out of the drive", "r%252F..%252F..%252F..%252Fetc%252Fpasswd", 404, not_found},
      {"a climb that lands inside", "x%252F..%252Fr%252Ft.txt", 200, "0123456789"},
  };
  for (const auto& c : cases) {
    auto w = Serve("GET", Files(c.path + "/content"), viewer_);
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    if (c.status != 200) {
      EXPECT_TRUE(w.sent_headers().Get("Content-Type").starts_with("application/json")) << c.name;
    }
  }
}

// On a drive under ACLs the items carry the ACL views the hooks give: a listing reads
// its page's views in one batch, by in-drive path without the leading slash.
class FileACLViews : public FilesRoutes {
 protected:
  void SetUp() override {
    FilesRoutes::SetUp();
    Exec("UPDATE shared_drives SET acl_type = 'acl' WHERE id = $1::uuid", S(team_));
  }
  // The view the page hook gives the i-th path of a batch: every fifth none, the others
  // told apart by their inheritance and rights.
  static ACLView ViewOf(std::size_t i) {
    if (i % 5 == 4) return std::nullopt;
    json::object perms;
    perms["listReadData"] = true;
    if (i % 2 == 0) perms["readAttributes"] = true;
    return json::object{{"status", "idle"}, {"inheritanceEnabled", i % 3 != 0}, {"aces", json::array{}},
                        {"effectivePermissions", perms}};
  }
  // Hooks that record what they were asked and answer ViewOf.
  void Install(bool page_fails = false, const std::function<void(Deps&)>& adjust = {}) {
    auto deps = std::make_shared<Deps>(*deps_);
    if (adjust) adjust(*deps);
    deps->acl_page = [this, page_fails](const pellix::Context&, const Target& t, const std::vector<std::string>& paths)
        -> pellix::Result<std::vector<ACLView>> {
      batches_.push_back(paths);
      users_.push_back(t.user_id);
      if (page_fails) return pellix::Fail(pellix::Errorf("smb session refused"));
      std::vector<ACLView> views;
      for (std::size_t i = 0; i < paths.size(); ++i) views.push_back(ViewOf(i));
      return views;
    };
    deps->acl_item = [this](const pellix::Context&, const Target& t, std::string_view path) -> pellix::Result<ACLView> {
      items_.emplace_back(path);
      users_.push_back(t.user_id);
      if (path.ends_with("broken.txt")) return pellix::Fail(pellix::Errorf("descriptor unreadable"));
      if (path.ends_with("none.txt")) return ACLView{};
      return ViewOf(0);
    };
    deps->acl_attrs_hidden = HideBare(&attr_batches_);
    engine_ = NewTree(deps->filters, {}, Routes(deps));
  }
  // The attribute rights of a caller who may not read the attributes of items whose name
  // begins with "bare", and whose rights on items named "fail..." cannot be learnt.
  static decltype(Deps::acl_attrs_hidden) HideBare(std::vector<std::vector<std::string>>* asked) {
    return [asked](const pellix::Context&, const Target&,
                   const std::vector<std::string>& paths) -> pellix::Result<std::vector<bool>> {
      asked->push_back(paths);
      std::vector<bool> hidden;
      for (const auto& p : paths) {
        const std::string name = fs::path(p).filename().string();
        if (name.starts_with("fail")) return pellix::Fail(pellix::Errorf("smb session refused"));
        hidden.push_back(name.starts_with("bare"));
      }
      return hidden;
    };
  }
  // The listing's entries by name.
  std::map<std::string, json::object> Listed(const std::string& url, const model::Uuid& user,
                                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto got = Serve("GET", url, user, std::move(headers));
    EXPECT_EQ(got.code(), 200) << got.body().substr(0, 300);
    std::map<std::string, json::object> out;
    if (got.code() != 200) return out;
    auto body = json::parse(got.body()).as_object();
    if (!body.contains("files")) return out;
    for (const auto& f : body.at("files").as_array()) out[std::string(f.at("name").as_string())] = f.as_object();
    return out;
  }
  std::vector<std::vector<std::string>> attr_batches_;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::string> items_, users_;
};

// Every page of a walk through a 1,200-entry folder is one batched read of exactly its
// entries, and every entry carries the view given for its own path (the large pages are
// written in parts on several threads).
TEST_F(FileACLViews, ListingReadsOneBatchPerPage) {
  for (int i = 0; i < 1200; ++i) Write(fmt::format("big/f{:04}.txt", i), "x");
  Install();
  std::set<std::string> seen;
  std::string token;
  for (int page = 0; page < 3; ++page) {
    std::string query = "?limit=500";
    if (!token.empty()) query += "&nextToken=" + token;
    auto got = Serve("GET", Files("big/children" + query), editor_);
    ASSERT_EQ(got.code(), 200) << got.body().substr(0, 300);
    ASSERT_EQ(batches_.size(), static_cast<std::size_t>(page + 1)) << "one read per page";
    const auto& paths = batches_.back();
    ASSERT_EQ(attr_batches_.size(), batches_.size()) << "the attribute rights learnt once per page";
    EXPECT_EQ(attr_batches_.back(), paths);
    auto parsed = json::parse(got.body()).as_object();
    const auto& files = parsed.at("files").as_array();
    EXPECT_EQ(files.size(), page < 2 ? 500u : 200u);
    ASSERT_EQ(paths.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i].as_object();
      const std::string name(f.at("name").as_string());
      EXPECT_EQ(paths[i], "big/" + name);
      EXPECT_TRUE(seen.insert(name).second) << name;
      auto want = ViewOf(i);
      if (want) {
        ASSERT_TRUE(f.contains("acl")) << name;
        EXPECT_EQ(f.at("acl"), json::value(*want)) << name;
      } else {
        EXPECT_FALSE(f.contains("acl")) << name;
      }
    }
    token = parsed.contains("nextToken") ? std::string(parsed.at("nextToken").as_string()) : "";
    if (page < 2) {
      ASSERT_FALSE(token.empty());
    }
  }
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(seen.size(), 1200u);
  for (const auto& u : users_) EXPECT_EQ(u, S(editor_));
}

// The paths a batch names: the drive's root lists its children by name alone, a nested
// folder by its path inside the drive; a small page is written in turn and each view
// closes its entry.
TEST_F(FileACLViews, ListingPathsAndSmallPages) {
  Write("top.txt", "t");
  Write("a/b/deep.txt", "d");
  Install();
  struct Case {
    std::string url;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {Files("%252F/children"), {"a", "top.txt"}},
      {Files("a%252Fb/children"), {"a/b/deep.txt"}},
      {Files("a/children"), {"a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    batches_.clear();
    auto got = Serve("GET", c.url, viewer_);
    ASSERT_EQ(got.code(), 200) << got.body();
    ASSERT_EQ(batches_.size(), 1u);
    EXPECT_EQ(batches_[0], c.paths);
    const std::string closing = R"(,"acl":)" + json::serialize(*ViewOf(c.paths.size() - 1)) + "}]}";
    EXPECT_TRUE(got.body().ends_with(closing)) << got.body();
  }
}

// Drives on roles never reach the hooks, and their answers are byte for byte those of a
// router without them.
TEST_F(FileACLViews, RoleDrivesAreUntouched) {
  Exec("UPDATE shared_drives SET acl_type = 'rbac' WHERE id = $1::uuid", S(team_));
  for (int i = 0; i < 600; ++i) Write(fmt::format("r/f{:04}.txt", i), "x");
  Write("r/one.txt", "1");
  const std::vector<std::string> urls = {Files("r/children"), Files("r/children?limit=500"), Files("r%252Fone.txt"),
                                         Files("r?expand=numFiles")};
  std::vector<std::string> plain;
  for (const auto& u : urls) plain.push_back(Serve("GET", u, viewer_).body());
  Install();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto got = Serve("GET", urls[i], viewer_);
    EXPECT_EQ(got.code(), 200) << urls[i];
    // Times are those of the same files, so the texts compare whole.
    EXPECT_EQ(got.body(), plain[i]) << urls[i];
  }
  EXPECT_TRUE(batches_.empty());
  EXPECT_TRUE(items_.empty());
  EXPECT_TRUE(attr_batches_.empty());
}

// An entry the caller may see but whose attributes it may not read shows size 0 and both
// times at the Unix epoch in UTC, in every time format; every other member, and every
// other entry, is what the same listing shows without the rights (the small page written
// in turn, the large one in parts on several threads).
TEST_F(FileACLViews, ListingHidesTheAttributesOfItemsWithoutReadAttributes) {
  Write("h/bare-1.txt", "hidden text");
  Write("h/open.txt", "shown text!");
  Write("h/bare-dir/x.txt", "x");
  for (int i = 0; i < 1200; ++i) Write(fmt::format("big/{}{:04}.txt", i % 3 == 0 ? "bare" : "f", i), "xyz");
  struct Format {
    std::string header;
    json::value epoch;
  };
  const Format formats[] = {{"", json::value("1970-01-01T00:00:00Z")},
                            {"unix", json::value(0)},
                            {"unixMilli", json::value(0)},
                            {"unixNano", json::value(0)}};
  for (const auto& folder : {std::string("h"), std::string("big")}) {
    for (const auto& f : formats) {
      SCOPED_TRACE(folder + " " + f.header);
      std::vector<std::pair<std::string, std::string>> headers;
      if (!f.header.empty()) headers.emplace_back("X-Time-Format", f.header);
      const std::string url = Files(folder + "/children?limit=1500");
      auto plain = Listed(url, viewer_, headers);
      Install();
      auto shown = Listed(url, viewer_, headers);
      engine_ = NewTree(deps_->filters, {}, Routes(deps_));
      ASSERT_EQ(shown.size(), plain.size());
      ASSERT_FALSE(shown.empty());
      std::size_t hidden = 0;
      for (auto& [name, entry] : shown) {
        SCOPED_TRACE(name);
        json::object want = plain.at(name);
        if (name.starts_with("bare")) {
          ++hidden;
          if (!want.at("isDir").as_bool()) {
            EXPECT_NE(want.at("size"), json::value(0)) << "the fixture's files have a size";
          }
          want["birthTime"] = f.epoch;
          want["modifyTime"] = f.epoch;
          want["size"] = 0;
        }
        entry.erase("acl");
        EXPECT_EQ(json::value(entry), json::value(want));
      }
      EXPECT_EQ(hidden, folder == "h" ? 2u : 400u);
    }
  }
}

// Paging goes on by the items' real attributes: a walk ordered by size, one entry a page,
// meets every item once and in the order of their real sizes, whatever its entries show.
TEST_F(FileACLViews, PagingOrderedByHiddenAttributesVisitsEveryItemOnce) {
  const std::vector<std::string> names = {"bare-a", "f-b", "bare-c", "f-d", "bare-e", "f-f"};
  for (std::size_t i = 0; i < names.size(); ++i) Write("p/" + names[i], std::string(10 * (i + 1), 'x'));
  Install();
  std::vector<std::string> seen;
  std::string token;
  for (int page = 0; page < 20; ++page) {
    std::string target = Files("p/children?limit=1&orderBy=size%20desc");
    if (!token.empty()) target += "&nextToken=" + token;
    auto got = Serve("GET", target, viewer_);
    ASSERT_EQ(got.code(), 200) << got.body();
    auto body = json::parse(got.body()).as_object();
    for (const auto& f : body.at("files").as_array()) {
      const std::string name(f.at("name").as_string());
      seen.push_back(name);
      EXPECT_EQ(f.at("size").as_int64() == 0, name.starts_with("bare")) << name;
    }
    if (!body.contains("nextToken")) break;
    token.clear();
    for (char ch : body.at("nextToken").as_string()) token += ch == '=' ? std::string("%3D") : std::string(1, ch);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"f-f", "bare-e", "f-d", "bare-c", "f-b", "bare-a"}));
}

// Details hide the attributes of an item the caller may not read them of, and also where
// its rights cannot be learnt; a folder keeps its counts.
TEST_F(FileACLViews, DetailsHideTheAttributesOfItemsWithoutReadAttributes) {
  Write("d/bare.txt", "hidden text");
  Write("d/open.txt", "shown text!");
  Write("d/fail.txt", "unknown rights");
  Write("bare-folder/in.txt", "i");
  Install();
  struct Case {
    std::string path;
    bool hidden;
  };
  const Case cases[] = {{"d%252Fbare.txt", true},
                        {"d%252Fopen.txt", false},
                        {"d%252Ffail.txt", true},
                        {"bare-folder", true},
                        {"d", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    attr_batches_.clear();
    auto got = Serve("GET", Files(c.path + "?expand=numFiles"), viewer_, {{"X-Time-Format", "unix"}});
    ASSERT_EQ(got.code(), 200) << got.body();
    auto o = json::parse(got.body()).as_object();
    ASSERT_EQ(attr_batches_.size(), 1u);
    EXPECT_EQ(attr_batches_[0].size(), 1u);
    EXPECT_EQ(o.at("size") == json::value(0) && o.at("modifyTime") == json::value(0) &&
                  o.at("birthTime") == json::value(0),
              c.hidden)
        << got.body();
    EXPECT_TRUE(o.contains("name"));
    EXPECT_TRUE(o.contains("syncId"));
    if (c.path == "bare-folder") {
      EXPECT_EQ(o.at("numFiles"), json::value(1));
    }
  }
  // An item whose attributes show keeps its real modification time.
  struct stat st{};
  ASSERT_EQ(::stat((Data("Team") / "d").c_str(), &st), 0);
  auto d = json::parse(Serve("GET", Files("d"), viewer_, {{"X-Time-Format", "unix"}}).body()).as_object();
  EXPECT_EQ(d.at("modifyTime"), json::value(static_cast<std::int64_t>(st.st_mtime)));
}

// A throw while a part of a large page is written (here the owner's lookup) fails the
// listing: it is never answered 200 with entries missing or written in part.
TEST_F(FileACLViews, AThrowWhileWritingAPartFailsTheListing) {
  for (int i = 0; i < 200; ++i) Write(fmt::format("big/f{:04}.txt", i), "x");
  Install(false, [](Deps& d) {
    d.name_of_uid = [](uid_t) -> pellix::Result<std::string> { throw std::runtime_error("passwd unreadable"); };
  });
  auto got = Serve("GET", Files("big/children?limit=200"), viewer_);
  EXPECT_EQ(got.code(), 500) << got.body().substr(0, 300);
  EXPECT_EQ(got.body().find("f0000.txt"), std::string::npos) << "no partial page";
}

// The route cases of testdata/fileattrs: whole answers of items whose attributes the
// caller may not read, and a listing whose attribute rights cannot be learnt.
TEST_F(FileACLViews, AttributeCaseFiles) {
  Write("h/bare.txt", "hidden text");
  Write("f/fail.txt", "unknown rights");
  struct stat st{};
  ASSERT_EQ(::stat((Data("Team") / "h/bare.txt").c_str(), &st), 0);
  auto deps = std::make_shared<Deps>(*deps_);
  deps->acl_attrs_hidden = HideBare(&attr_batches_);
  engine_ = NewTree(deps->filters, {}, Routes(deps));
  std::map<std::string, std::string> vars = {{"team", S(team_)},
                                             {"viewer", S(viewer_)},
                                             {"editor", S(editor_)},
                                             {"bare_sync_id", FileSyncID(S(team_), st.st_ino)}};
  RunCases("fileattrs", vars);
}

// Details carry the item's own view under "acl"; a view that cannot be read, or none,
// leaves "acl" out and the details are still answered.
TEST_F(FileACLViews, DetailsCarryTheItemsView) {
  Write("d/a.txt", "a");
  Write("d/broken.txt", "b");
  Write("d/none.txt", "n");
  Install();
  struct Case {
    std::string path;
    bool has_acl;
  };
  const Case cases[] = {{"d%252Fa.txt", true}, {"d", true}, {"d%252Fbroken.txt", false}, {"d%252Fnone.txt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    items_.clear();
    auto got = Serve("GET", Files(c.path), viewer_);
    ASSERT_EQ(got.code(), 200) << got.body();
    auto o = json::parse(got.body()).as_object();
    EXPECT_EQ(items_.size(), 1u);
    EXPECT_EQ(o.contains("acl"), c.has_acl);
    if (c.has_acl) {
      EXPECT_EQ(o.at("acl"), json::value(*ViewOf(0)));
    }
    EXPECT_TRUE(o.contains("name"));
  }
  EXPECT_TRUE(batches_.empty());
}

// The route cases of testdata/fileacl, with a batch read that fails.
TEST_F(FileACLViews, CaseFiles) {
  Write("docs/a.txt", "a");
  fs::create_directories(Data("Team") / "empty");
  fs::create_directories(Trash("Team") / "old");
  std::ofstream(Trash("Team") / "old/x.txt") << "x";
  Install(true);
  std::map<std::string, std::string> vars = {{"team", S(team_)}, {"viewer", S(viewer_)}, {"editor", S(editor_)}};
  RunCases("fileacl", vars);
}

// Which targets carry views: shared drives under ACLs, outside snapshots, named by UUID.
TEST(ACLViewed, Table) {
  const std::string id = tvorm::ToString(tvorm::NewUuid());
  struct Case {
    std::string type, acl_type, id, snapshot;
    bool trash, want;
  };
  const Case cases[] = {
      {"shared", "acl", id, "", false, true},     {"shared", "acl", id, "", true, true},
      {"shared", "rbac", id, "", false, false},   {"shared", "", id, "", false, false},
      {"personal", "acl", id, "", false, false},  {"usb", "acl", id, "", false, false},
      {"shared", "acl", id, "s1", false, false},  {"shared", "acl", "team", "", false, false},
  };
  for (const auto& c : cases) {
    Target t{.drive = drives::Drive{.id = c.id, .type = c.type, .name = "T", .acl_type = c.acl_type},
             .path = "/",
             .root = {.is_trash = c.trash, .snapshot_id = c.snapshot}};
    EXPECT_EQ(ACLViewed(t), c.want) << c.type << " " << c.acl_type << " " << c.id << " " << c.snapshot;
  }
}

// Folders made, files downloaded and items deleted into the trash are recorded in the
// file-activity log, as the caller and with the web as their source.
TEST_F(FilesRoutes, ChangesAreRecordedAsFileActivities) {
  Exec("DELETE FROM file_activities");
  auto svc = fileactivity::Service::New({.db = Db(), .drives = std::make_shared<const drives::Drives>(Db(), nullptr)});
  auto deps = std::make_shared<Deps>(*deps_);
  deps->activity = svc->NewClient(fileactivity::SOURCE_WEB);
  deps_ = deps;
  engine_ = NewTree(deps->filters, {}, Routes(deps));
  Write("docs/report.pdf", "pdf");
  Write("old.txt", "o");
  ASSERT_EQ(Serve("POST", Files("made?newFolder=true"), editor_).code(), 200);
  ASSERT_EQ(Serve("GET", Files("docs%252Freport.pdf/content"), editor_).code(), 200);
  // A download that sends nothing is no download: a missing file, a range past the end.
  ASSERT_EQ(Serve("GET", Files("docs%252Fnone.pdf/content"), editor_).code(), 404);
  ASSERT_EQ(Serve("GET", Files("docs%252Freport.pdf/content"), editor_, {{"Range", "bytes=100-"}}).code(), 416);
  ASSERT_EQ(Serve("DELETE", Files("old.txt"), editor_).code(), 200);
  ASSERT_NE(Serve("POST", Files("made?newFolder=true"), editor_).code(), 200) << "a failed create records nothing";
  svc->Stop();
  auto rows = svc->ListAll(pellix::Context::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  const auto& made = (*rows)[0];
  EXPECT_EQ(made.action, fileactivity::ACTION_CREATE);
  EXPECT_EQ(made.SubAction, fileactivity::Create_Action_UNSPECIFIED);
  EXPECT_EQ(made.Path, "/made");
  EXPECT_TRUE(made.IsDir);
  EXPECT_EQ(made.UserID, S(editor_));
  EXPECT_EQ(made.DriveID, S(team_));
  EXPECT_TRUE(made.IsSharedDrive);
  EXPECT_EQ(made.source, fileactivity::SOURCE_WEB);
  const auto& download = (*rows)[1];
  EXPECT_EQ(download.action, fileactivity::ACTION_INFO);
  EXPECT_EQ(download.SubAction, fileactivity::Info_Action_DOWNLOAD);
  EXPECT_EQ(download.Path, "/docs/report.pdf");
  const auto& trashed = (*rows)[2];
  EXPECT_EQ(trashed.action, fileactivity::ACTION_MOVE);
  EXPECT_EQ(trashed.root_type, fileactivity::ROOT_TYPE_TRASH);
  EXPECT_EQ(trashed.GetPreviousRootType(), fileactivity::ROOT_TYPE_DATA);
  EXPECT_EQ(trashed.GetPreviousPath(), "/old.txt");
}

// The history route over the real log: records reported by the web client for items on
// disk, read back page by page, merged into runs, and refused past the item's own gate.
class ActivityRoutes : public FilesRoutes {
 protected:
  void SetUp() override {
    FilesRoutes::SetUp();
    svc_ = fileactivity::Service::New({.db = Db(), .drives = std::make_shared<const drives::Drives>(Db(), nullptr)});
    web_ = svc_->NewClient(fileactivity::SOURCE_WEB);
    Rebuild([](Deps&) {});
  }
  void TearDown() override {
    svc_->Stop();
    FilesRoutes::TearDown();
  }
  void Rebuild(const std::function<void(Deps&)>& change) {
    auto deps = std::make_shared<Deps>(*deps_);
    deps->activity = web_;
    deps->activity_user = [this](const std::string& id) -> pellix::Result<ActivityUser> {
      ++user_lookups_;
      if (id == S(editor_)) return ActivityUser{.id = id, .avatar = "/proxy/users/eda.png", .full_name = "Eda Editor"};
      return pellix::Failf("identity service away");
    };
    deps->activity_drive = [this](const std::string& id) -> pellix::Result<ActivityDrive> {
      return ActivityDrive{.id = id, .name = id == S(team_) ? "Team" : "", .is_shared = id == S(team_)};
    };
    change(*deps);
    engine_ = NewTree(deps->filters, {}, Routes(deps));
  }
  // The reports so far, in the table.
  void Flush() {
    svc_->Stop();
    svc_ = fileactivity::Service::New({.db = Db(), .drives = std::make_shared<const drives::Drives>(Db(), nullptr)});
    web_ = svc_->NewClient(fileactivity::SOURCE_WEB);
    Rebuild([](Deps&) {});
  }
  json::value Get(const std::string& target, int want = 200) {
    auto w = Serve("GET", Files(target), editor_);
    EXPECT_EQ(w.code(), want) << target << ": " << w.body();
    json::value got = json::parse(w.body());
    // A history is what the document describes.
    if (want == 200 && w.code() == 200) testing::ExpectFitsRecord<FileActivitiesAnswer>(got, target);
    return got;
  }
  std::string Path(const std::string& rel) const { return (Data("Team") / rel).string(); }

  std::shared_ptr<fileactivity::Service> svc_;
  std::shared_ptr<fileactivity::Client> web_;
  int user_lookups_ = 0;
};

TEST_F(ActivityRoutes, ParameterCaseFiles) {
  Write("docs/quiet.txt", "q");
  pellix::testing::TempDir outside{"outside"};
  std::ofstream(outside.path() / "secret.txt") << "secret";
  fs::create_symlink(outside.path(), Data("Team") / "escape");
  std::ofstream(Data("Iso") / "x.txt") << "x";
  RunCases("file-activities", {{"team", S(team_)}, {"iso", S(iso_)}, {"viewer", S(viewer_)},
                               {"stranger", S(tvorm::NewUuid())}});
}

TEST_F(ActivityRoutes, AnUploadAndItsRename) {
  Write("docs/report.pdf", "pdf");
  web_->ReportUpload(S(editor_), Path("docs/report.pdf"));
  Flush();
  auto got = Get("docs%252Freport.pdf/activities");
  const auto& acts = got.at("activities").as_array();
  ASSERT_EQ(acts.size(), 1u) << got;
  EXPECT_FALSE(got.as_object().contains("nextToken"));
  const auto& a = acts[0].as_object();
  EXPECT_EQ(a.at("source"), "web");
  EXPECT_EQ(a.at("actor"), json::parse(R"({"user":{"id":")" + S(editor_) +
                                       R"(","avatar":"/proxy/users/eda.png","fullName":"Eda Editor"}})"));
  EXPECT_EQ(a.at("action"), json::parse(R"({"create":{"upload":{}}})"));
  EXPECT_EQ(a.at("target"), json::parse(R"({"files":["/docs/report.pdf"]})"));
  EXPECT_TRUE(a.at("timestamp").is_int64());

  fs::rename(Data("Team") / "docs/report.pdf", Data("Team") / "docs/final.pdf");
  web_->ReportMove(S(editor_), Path("docs/report.pdf"), Path("docs/final.pdf"));
  Flush();
  user_lookups_ = 0;
  got = Get("docs%252Ffinal.pdf/activities");
  ASSERT_EQ(got.at("activities").as_array().size(), 2u) << got;
  EXPECT_EQ(got.at("activities").at(0).at("action"),
            json::parse(R"({"move":{"rename":{"files":[{"src":"report.pdf","dst":"final.pdf"}]}}})"));
  EXPECT_EQ(got.at("activities").at(1).at("action"), json::parse(R"({"create":{"upload":{}}})"));
  EXPECT_EQ(user_lookups_, 1) << "one identity lookup per user and request";
}

TEST_F(ActivityRoutes, AFolderUploadListsAsOneRun) {
  for (int i = 0; i < 20; ++i) {
    Write("up/f" + std::to_string(i) + ".txt", "x");
    web_->ReportUpload(S(editor_), Path("up/f" + std::to_string(i) + ".txt"));
  }
  Flush();
  auto got = Get("up/activities?isDir=true");
  const auto& acts = got.at("activities").as_array();
  ASSERT_EQ(acts.size(), 1u) << got;
  EXPECT_EQ(acts[0].at("target").at("files").as_array().size(), 20u);
  EXPECT_TRUE(acts[0].as_object().contains("timeRange"));
  EXPECT_FALSE(acts[0].as_object().contains("timestamp"));
  // Without the folder flag the folder's own history is empty.
  EXPECT_EQ(Get("up/activities").at("activities").as_array().size(), 0u);
}

TEST_F(ActivityRoutes, PagesFollowTheirTokenAndTheTokenIsBoundToItsItem) {
  Write("docs/a.txt", "a");
  Write("docs/b.txt", "b");
  // Three records of a.txt that never merge (a download, a share link, a permission change).
  web_->ReportDownloads(S(editor_), Path("docs"), {"a.txt"});
  web_->ReportCreateShareLink(S(editor_), Path("docs/a.txt"));
  web_->ReportPermissionUpdated(S(editor_), Path("docs/a.txt"));
  web_->ReportCreateShareLink(S(editor_), Path("docs/b.txt"));
  Flush();
  std::vector<json::value> seen;
  std::string target = "docs%252Fa.txt/activities?limit=2";
  std::string token;
  for (int page = 0; page < 3; ++page) {
    auto got = Get(target);
    for (const auto& a : got.at("activities").as_array()) seen.push_back(a.at("action"));
    if (!got.as_object().contains("nextToken")) break;
    token = std::string(got.at("nextToken").as_string());
    // The token replaces the query: the limit of the request is not used.
    target = "docs%252Fa.txt/activities?limit=1&nextToken=" + token;
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], json::parse(R"({"permissionUpdate":{}})"));
  EXPECT_EQ(seen[1], json::parse(R"({"info":{"createShareLink":{}}})"));
  EXPECT_EQ(seen[2], json::parse(R"({"info":{"download":{}}})"));
  ASSERT_FALSE(token.empty());

  // The token of a.txt does not read b.txt's history, nor one with its inode changed.
  auto refused = Get("docs%252Fb.txt/activities?nextToken=" + token, 400);
  EXPECT_EQ(refused.at("err").at("msg"), "invalid next token");
  auto q = DecodeActivityToken(token);
  ASSERT_TRUE(q);
  auto forged = *q;
  forged.ino += 1;
  EXPECT_EQ(Get("docs%252Fa.txt/activities?nextToken=" + *EncodeActivityToken(forged), 400).at("err").at("msg"),
            "invalid next token");
  forged = *q;
  forged.limit = 5000;
  EXPECT_EQ(Get("docs%252Fa.txt/activities?nextToken=" + *EncodeActivityToken(forged), 400).at("err").at("msg"),
            "invalid next token")
      << "the page ceiling holds in tokens too";
  forged = *q;
  forged.is_dir = true;
  EXPECT_EQ(Get("docs%252Fa.txt/activities?nextToken=" + *EncodeActivityToken(forged), 400).at("err").at("msg"),
            "invalid next token")
      << "a file has no children to list";
}

TEST_F(ActivityRoutes, UnknownUsersShowEmptyAndTheSystemAsSystem) {
  Write("docs/a.txt", "a");
  const std::string stranger = S(tvorm::NewUuid());
  web_->ReportCreateShareLink(stranger, Path("docs/a.txt"));
  web_->ReportItemExpired(Path("docs/a.txt"));
  Flush();
  auto got = Get("docs%252Fa.txt/activities");
  ASSERT_EQ(got.at("activities").as_array().size(), 2u) << got;
  EXPECT_EQ(got.at("activities").at(0).at("actor"), json::parse(R"({"system":{}})"));
  EXPECT_EQ(got.at("activities").at(1).at("actor"), json::parse(R"({"user":{"id":"","avatar":"","fullName":""}})"));
}

TEST_F(ActivityRoutes, TheGateAsksForEitherAttributeRight) {
  Write("docs/a.txt", "a");
  std::vector<std::uint32_t> asked;
  auto gate = [&](std::uint32_t granted) {
    Rebuild([&, granted](Deps& d) {
      d.require_acl = [&, granted](const pellix::Context&, const Target&, std::string_view, std::uint32_t mask) -> pellix::Status {
        asked.push_back(mask);
        if ((mask & granted) == mask) return {};
        return pellix::Fail(pellix::WithDetail(pellix::Error("denied"), GateAnswer{403, "E_ACL_DENIED"}));
      };
    });
  };
  struct Case {
    std::uint32_t granted;
    int want;
  } cases[] = {{0x80, 200}, {0x8, 200}, {0x88, 200}, {0x1, 403}};
  for (const auto& c : cases) {
    gate(c.granted);
    auto w = Serve("GET", Files("docs%252Fa.txt/activities"), editor_);
    EXPECT_EQ(w.code(), c.want) << std::hex << c.granted << ": " << w.body();
    if (c.want == 403) {
      EXPECT_EQ(json::parse(w.body()).at("err").at("msg"), "E_ACL_DENIED");
    }
  }
}

}  // namespace
}  // namespace tavix::api::files

namespace tavix::api::files {
namespace {

// Name-based (SHA-1) UUIDs of "<drive id>/<inode>" in the sync-id namespace, worked out
// by hand with python3's uuid.uuid5.
TEST(FileSyncID, KnownAnswers) {
  struct Case {
    std::string_view drive;
    std::uint64_t inode;
    std::string_view want;
  };
  const std::vector<Case> cases{
      {"0f8fad5b-d9cb-469f-a165-70867728950e", 12345, "a5bf843b-5250-5632-9521-5d5d7decdcd5"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", 0, "bfb437ed-c240-524f-8f32-6dc343c43f56"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", 18446744073709551615ull, "a58079b2-f832-5059-b061-8da85d065f69"},
      {"", 7, "711ab6dc-c523-5a1c-bf73-9c9f014be94d"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileSyncID(c.drive, c.inode), c.want) << c.drive << "/" << c.inode;
  // A drive id far longer than a uuid takes another way to the same kind of id.
  EXPECT_EQ(FileSyncID(std::string(300, 'x'), 5), "46d698a6-e277-5ede-9675-1f5d8bc1d638");
  std::string appended = "[";
  AppendFileSyncID(appended, cases[0].drive, cases[0].inode);
  EXPECT_EQ(appended, "[" + std::string(cases[0].want));
  // Ids asked again, in turn with others that may share where an id made before is kept
  // (inodes a power of two apart, the same inode on another drive, a drive id that only
  // adds to another's), are still their own.
  const std::vector<Case> again{
      {"0f8fad5b-d9cb-469f-a165-70867728950e", 12345 + 512, "cfcfee1c-c79a-5e7a-8ddc-6817cef1206c"},
      {"1f8fad5b-d9cb-469f-a165-70867728950e", 12345, "dccae769-3b06-561b-82ff-dbf85215125c"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e-0123456789a", 77, "ce37d71f-b5bd-529f-81e2-19ef2f414e25"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e-0123456789ab", 77, "77c10322-e08f-5933-8701-f2ba6385a328"},
      cases[0], cases[1], cases[3],
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : again) EXPECT_EQ(FileSyncID(c.drive, c.inode), c.want) << c.drive << "/" << c.inode;
    EXPECT_EQ(FileSyncID(cases[0].drive, cases[0].inode), cases[0].want);
  }
}

// The digest's input is the namespace (16 bytes), the drive id, "/" and the inode: drive
// ids of these lengths put its end on each side of where SHA-1's padding takes another
// block (55 and 56 bytes in a block, a block exactly, two, the longest drive id written
// in place). Worked out with python3's uuid.uuid5.
TEST(FileSyncID, InputsAroundBlockEnds) {
  const std::string letters = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "abcdefghij";
    return s;
  }();
  const std::vector<std::pair<std::size_t, std::string_view>> cases{
      {37, "09a74a51-0c6e-5491-9e6b-10feafc8610b"},  {38, "18192870-1eb2-59bb-b427-821262cbfd19"},
      {39, "596dc0a0-c835-59f5-9101-e801f7ffc18b"},  {45, "be1e69b9-64f4-53b8-9105-09b61bcdc489"},
      {46, "15dc65d7-9c53-5111-b4ec-daa152e806d3"},  {47, "a27fd202-5abd-5bc5-8c4d-26319c947158"},
      {101, "b145267e-6768-5054-9556-e71fbb055917"}, {102, "0efebc27-7313-54ed-8312-212b7a42d3e4"},
      {110, "eadc54d7-0be9-5d11-b674-f1a848e8aa20"}, {256, "2d284ce4-6b6e-5c90-955b-f131e902fc65"},
  };
  for (const auto& [length, want] : cases) {
    EXPECT_EQ(FileSyncID(letters.substr(0, length), 7), want) << "drive id of " << length << " bytes";
  }
}

}  // namespace
}  // namespace tavix::api::files

namespace tavix::api::files {
namespace {

// The snapshot folder `sid` of "Team"; the editor manages the console, since snapshot
// items of shared drives are managers' only.
fs::path SnapshotOfTeamForEditor(pellix::database::Service& db, const std::string& sid, const model::Uuid& team,
                                 const model::Uuid& editor) {
  auto added = db.Query(pellix::Context::Background(), "INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)",
                        S(model::kManagerGroupID), S(editor));
  EXPECT_TRUE(added) << added.error().message();
  drives::Drive d{.id = S(team), .type = "shared", .name = "Team", .on_disk_name = "Team", .volume_uuid = "pool1"};
  return d.OSPath({.snapshot_id = sid}, "/");
}

// A snapshot's listing shows no access views or retention blocks, so its pages are
// written as their statuses are read, part by part on several threads: each page reads
// as one written in turn, every entry once and in order with its own owner and guest
// upload name, and the pages' tokens lead through the folder.
TEST_F(FilesRoutes, SnapshotListingWrittenInPartsIsTheListingInTurn) {
  const std::string sid = S(tvorm::NewUuid());
  const fs::path snap = SnapshotOfTeamForEditor(*Db(), sid, team_, editor_);
  fs::create_directories(snap / "big");
  for (int i = 0; i < 700; ++i) {
    const fs::path path = snap / fmt::format("big/f{:04}.txt", (i * 337) % 700);
    std::ofstream(path) << std::string(static_cast<std::size_t>(i % 7), 'x');
    if (i % 3 == 0) {
      ASSERT_EQ(::chown(path.c_str(), 1000 + static_cast<unsigned>(i % 4), static_cast<gid_t>(-1)), 0);
    }
    if (i % 50 == 0) {
      ASSERT_TRUE(xattr::Set(path.string(), xattr::kGuestUploadName, fmt::format("guest{}.txt", i)));
    }
  }
  fs::create_directories(snap / "big/sub");
  drives::Drive team{.id = S(team_), .type = "shared", .name = "Team", .on_disk_name = "Team", .volume_uuid = "pool1"};
  for (std::string limit : {"", "193", "300"}) {
    std::vector<std::string> seen;
    std::string token;
    for (int page = 0; page < 10; ++page) {
      std::string query = "?snapshotId=" + sid;
      if (!limit.empty() && token.empty()) query += "&limit=" + limit;
      if (!token.empty()) query += "&nextToken=" + token;
      auto got = Serve("GET", Files("big/children" + query), editor_);
      ASSERT_EQ(got.code(), 200) << got.body().substr(0, 300);
      auto parsed = json::parse(got.body()).as_object();
      std::string want = R"({"files":[)";
      for (const auto& f : parsed.at("files").as_array()) {
        const std::string name(f.at("name").as_string());
        seen.push_back(name);
        auto info = team.StatFile({.snapshot_id = sid}, "/big/" + name);
        ASSERT_TRUE(info) << info.error().message();
        if (want.back() != '[') want += ',';
        want += json::serialize(ItemEntry(*deps_, team.id, *info, ""));
      }
      want += ']';
      if (parsed.contains("nextToken")) want += R"(,"nextToken":)" + json::serialize(parsed.at("nextToken"));
      want += '}';
      EXPECT_EQ(got.body(), want) << limit << " page " << page;
      if (!parsed.contains("nextToken")) break;
      token.clear();
      for (char ch : parsed.at("nextToken").as_string()) token += ch == '=' ? std::string("%3D") : std::string(1, ch);
    }
    std::vector<std::string> all;
    for (int i = 0; i < 700; ++i) all.push_back(fmt::format("f{:04}.txt", i));
    all.push_back("sub");
    EXPECT_EQ(seen, all) << limit;
  }
}

// Restoring one item out of a snapshot of "Team" into the live drive.
TEST_F(FilesRoutes, RestoreFromSnapshot) {
  const std::string sid = S(tvorm::NewUuid());
  const fs::path snap = SnapshotOfTeamForEditor(*Db(), sid, team_, editor_);
  auto put = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  put(snap / "docs/a.txt", "as taken");
  put(snap / "old/b.txt", "b as taken");
  put(snap / "old2/c.txt", "c as taken");
  put(snap / "empty.txt", "");
  Write("docs/a.txt", "changed since");
  Write("c.txt", "a live c");
  auto restore = [&](const std::string& path, const std::string& query, const model::Uuid& user) {
    return Serve("POST", Files(path) + "/restore" + query, user);
  };
  struct Case {
    const char* name;
    std::string path, query;
    int status;
    std::string body;  // "" : not compared
  };
  const std::vector<Case> cases = {
      {"overwrites a changed file", "docs%252Fa.txt", "?snapshotId=" + sid, 200, "null"},
      {"folder gone: at the drive root", "old%252Fb.txt", "?snapshotId=" + sid, 200, "null"},
      {"folder gone, name taken: renamed", "old2%252Fc.txt", "?snapshotId=" + sid, 200, "null"},
      {"a 0-byte item", "empty.txt", "?snapshotId=" + sid, 200, "null"},
      {"missing snapshotId", "docs%252Fa.txt", "", 400, ""},
      {"missing item", "nosuch.txt", "?snapshotId=" + sid, 404, ""},
      {"snapshot id climbing out", "docs%252Fa.txt", "?snapshotId=..", 403, ""},
      {"asynchronous without the operations registry", "docs%252Fa.txt", "?snapshotId=" + sid + "&asyncId=" + S(tvorm::NewUuid()),
       501, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = restore(c.path, c.query, editor_);
    EXPECT_EQ(w.code(), c.status) << w.body();
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body);
    }
  }
  EXPECT_EQ(Read(Data("Team") / "docs/a.txt"), "as taken");
  EXPECT_EQ(Read(Data("Team") / "b.txt"), "b as taken");
  EXPECT_EQ(Read(Data("Team") / "c.txt"), "a live c");
  EXPECT_EQ(Read(Data("Team") / "c (1).txt"), "c as taken");
  EXPECT_TRUE(fs::exists(Data("Team") / "empty.txt"));

  // A WORM drive never restores.
  auto w = Serve("POST", "/api/v2/drives/" + S(worm_) + "/files/w.txt/restore?snapshotId=" + sid, editor_);
  EXPECT_EQ(w.code(), 403);
  EXPECT_NE(w.body().find("E_WORM_RESTORE_BLOCKED"), std::string::npos) << w.body();
}

// A restore out of a snapshot is recorded in the file-activity log as an item made by a
// restoration from that snapshot, at its place in the drive.
TEST_F(FilesRoutes, RestoreFromSnapshotIsRecordedAsFileActivity) {
  Exec("DELETE FROM file_activities");
  const std::string sid = S(tvorm::NewUuid());
  const fs::path snap = SnapshotOfTeamForEditor(*Db(), sid, team_, editor_);
  Exec("INSERT INTO shared_drive_snapshots (id, created_at, updated_at, name, description, locked, shared_drive_id) "
       "VALUES ($1::uuid, now(), now(), 'nightly', '', false, $2::uuid)",
       sid, S(team_));
  fs::create_directories(snap / "docs");
  std::ofstream(snap / "docs/a.txt") << "as taken";
  Write("docs/keep.txt", "k");
  auto svc = fileactivity::Service::New({.db = Db(), .drives = std::make_shared<const drives::Drives>(Db(), nullptr)});
  auto deps = std::make_shared<Deps>(*deps_);
  deps->activity = svc->NewClient(fileactivity::SOURCE_WEB);
  engine_ = NewTree(deps->filters, {}, Routes(deps));
  auto w = Serve("POST", Files("docs%252Fa.txt") + "/restore?snapshotId=" + sid, editor_);
  ASSERT_EQ(w.code(), 200) << w.body();
  svc->Stop();
  auto rows = svc->ListAll(pellix::Context::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& made = (*rows)[0];
  EXPECT_EQ(made.action, fileactivity::ACTION_CREATE);
  EXPECT_EQ(made.SubAction, fileactivity::Create_Action_RESTORE_FROM_SNAPSHOT);
  EXPECT_EQ(made.Path, "/docs/a.txt");
  EXPECT_EQ(made.UserID, S(editor_));
  EXPECT_EQ(made.DriveID, S(team_));
}

// A restore refused for room is the room answer (507 and its code); a 0-byte item passes
// a full drive.
TEST_F(FilesRoutes, RestoreChecksTheQuota) {
  auto deps = std::make_shared<Deps>(*deps_);
  deps->available_bytes = [](const pellix::Context&, const drives::Drive&) -> pellix::Result<std::int64_t> { return 0; };
  engine_ = NewTree(deps->filters, {}, Routes(deps));
  const std::string sid = S(tvorm::NewUuid());
  const fs::path snap = SnapshotOfTeamForEditor(*Db(), sid, team_, editor_);
  fs::create_directories(snap);
  std::ofstream(snap / "full.txt") << "12345";
  std::ofstream(snap / "zero.txt") << "";
  auto w = Serve("POST", Files("full.txt") + "/restore?snapshotId=" + sid, editor_);
  EXPECT_EQ(w.code(), 507);
  EXPECT_EQ(w.body(), R"({"err":{"msg":"insufficient disk quota","code":"E_INSUFFICIENT_DISK_QUOTA"}})");
  EXPECT_FALSE(fs::exists(Data("Team") / "full.txt"));
  EXPECT_EQ(Serve("POST", Files("zero.txt") + "/restore?snapshotId=" + sid, editor_).code(), 200);
}

}  // namespace
}  // namespace tavix::api::files

namespace tavix::api::files {
namespace {

// After its copy a restore brings the access lists of what it made in line (the copy's
// plan) and tells the drive's people: a replaced item as updated, anything else as made,
// under its final name.
TEST_F(FilesRoutes, RestoreAppliesTheACLPlanAndAnnounces) {
  std::vector<std::string> acl, created, updated;
  auto deps = std::make_shared<Deps>(*deps_);
  deps->acl_plan = [&](const pellix::Context&, const drives::Drive& d, const fileops::Outcome& done) {
    for (const auto& e : done.plan) {
      acl.push_back(d.id + ":" + e.path + (e.action == fileops::PlanAction::kReset ? " reset" : " other"));
    }
  };
  deps->resource_created = [&](const std::string& p) { created.push_back(p); };
  deps->resource_updated = [&](const std::string& p) { updated.push_back(p); };
  engine_ = NewTree(deps->filters, {}, Routes(deps));
  const std::string sid = S(tvorm::NewUuid());
  const fs::path snap = SnapshotOfTeamForEditor(*Db(), sid, team_, editor_);
  fs::create_directories(snap / "docs");
  fs::create_directories(snap / "old");
  std::ofstream(snap / "docs/a.txt") << "as taken";
  std::ofstream(snap / "docs/new.txt") << "deleted since";
  std::ofstream(snap / "old/c.txt") << "c as taken";
  Write("docs/a.txt", "changed");
  Write("c.txt", "a live c");
  for (const char* p : {"docs%252Fa.txt", "docs%252Fnew.txt", "old%252Fc.txt"}) {
    auto w = Serve("POST", Files(p) + "/restore?snapshotId=" + sid, editor_);
    EXPECT_EQ(w.code(), 200) << p << ": " << w.body();
  }
  const std::string team = S(team_);
  // A file replaced in place keeps the access list it had; what is new inherits its place's.
  EXPECT_EQ(acl, (std::vector<std::string>{team + ":/docs/new.txt reset", team + ":/c (1).txt reset"}));
  EXPECT_EQ(updated, (std::vector<std::string>{(Data("Team") / "docs/a.txt").string()}));
  EXPECT_EQ(created, (std::vector<std::string>{(Data("Team") / "docs/new.txt").string(),
                                               (Data("Team") / "c (1).txt").string()}));
  // A refused restore changes nothing and tells nobody.
  auto w = Serve("POST", Files("nosuch.txt") + "/restore?snapshotId=" + sid, editor_);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(acl.size(), 2u);
  EXPECT_EQ(created.size() + updated.size(), 3u);
}

// The quota the restore checks is the configuration service's live figure of the drive's
// folder: too little refuses with the client code, enough lets the item in.
TEST_F(FilesRoutes, RestoreQuotaFromTheDrivesFolder) {
  class Quota final : public tvdc::quota::Source {
   public:
    std::int64_t avail = 0;
    std::vector<std::string> asked;
    pellix::Result<tvdc::quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string& path, bool) override {
      asked.push_back(path);
      return tvdc::quota::Quota{.avail = avail, .limit = 100, .usage = 100 - avail};
    }
    pellix::Result<tvdc::quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string&, tvdc::quota::Group,
                                                          bool) override {
      return pellix::Fail(pellix::Errorf("not asked"));
    }
  };
  auto quota = std::make_shared<Quota>();
  auto deps = std::make_shared<Deps>(*deps_);
  deps->available_bytes = QuotaLeft(quota);
  engine_ = NewTree(deps->filters, {}, Routes(deps));
  const std::string sid = S(tvorm::NewUuid());
  const fs::path snap = SnapshotOfTeamForEditor(*Db(), sid, team_, editor_);
  fs::create_directories(snap);
  std::ofstream(snap / "five.txt") << "12345";
  std::ofstream(snap / "zero.txt") << "";
  quota->avail = 4;
  auto w = Serve("POST", Files("five.txt") + "/restore?snapshotId=" + sid, editor_);
  EXPECT_EQ(w.code(), 507) << w.body();
  EXPECT_NE(w.body().find("E_INSUFFICIENT_DISK_QUOTA"), std::string::npos) << w.body();
  EXPECT_FALSE(fs::exists(Data("Team") / "five.txt"));
  quota->avail = 0;
  EXPECT_EQ(Serve("POST", Files("zero.txt") + "/restore?snapshotId=" + sid, editor_).code(), 200);
  quota->avail = 5;
  EXPECT_EQ(Serve("POST", Files("five.txt") + "/restore?snapshotId=" + sid, editor_).code(), 200);
  EXPECT_EQ(Read(Data("Team") / "five.txt"), "12345");
  drives::Drive team{.id = S(team_), .type = "shared", .name = "Team", .on_disk_name = "Team", .volume_uuid = "pool1"};
  ASSERT_FALSE(quota->asked.empty());
  EXPECT_EQ(quota->asked.front(), team.DrivePath()->String());
}

}  // namespace
}  // namespace tavix::api::files

#include <sys/mount.h>

namespace tavix::api::files {
namespace {

// A drive whose trash cannot take an item (here a trash on a file system smaller than the
// item) is still emptied: the delete removes the item for good, answers 200 with null,
// and those who follow removals hear of it, with the item's kind and the caller.
TEST_F(FilesRoutes, AnItemTheTrashHasNoRoomForGoesAtOnce) {
  struct Removal {
    std::string drive_id, path, user_id;
    bool is_dir = false;
  };
  std::vector<Removal> heard;
  auto deps = std::make_shared<Deps>(*deps_);
  deps->removed = [&heard](const pellix::Context&, const drives::Drive& d, const std::string& path, bool is_dir,
                           const std::string& user_id) { heard.push_back({d.id, path, user_id, is_dir}); };
  deps_ = deps;
  engine_ = NewTree(deps->filters, {}, Routes(deps));
  Write("big/blob.bin", std::string(512 * 1024, 'b'));
  Write("small.txt", "s");
  fs::create_directories(Trash("Team"));
  if (::mount("tavix-test", Trash("Team").c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "mounting is not allowed here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{Trash("Team")};

  auto big = Serve("DELETE", Files("big"), editor_);
  EXPECT_EQ(big.code(), 200) << big.body();
  EXPECT_EQ(big.body(), "null");
  EXPECT_FALSE(fs::exists(Data("Team") / "big"));
  EXPECT_TRUE(fs::is_empty(Trash("Team"))) << "nothing of it is left in the trash";
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].drive_id, S(team_));
  EXPECT_EQ(heard[0].path, "/big");
  EXPECT_TRUE(heard[0].is_dir);
  EXPECT_EQ(heard[0].user_id, S(editor_));

  // What fits still goes into the trash, and no removal is told.
  auto small = Serve("DELETE", Files("small.txt"), editor_);
  EXPECT_EQ(small.code(), 200) << small.body();
  EXPECT_TRUE(fs::exists(Trash("Team") / "small.txt"));
  EXPECT_EQ(heard.size(), 1u);
}

}  // namespace
}  // namespace tavix::api::files
