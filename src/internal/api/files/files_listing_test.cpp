// The listing routes: paging, the entries' text, walks read ahead, folders listed again.
#include "internal/api/files/files_fixture_test.h"

#include "internal/api/files/answer_fit_test.h"
#include "internal/api/files/answers.h"

namespace tavix::api::files {
namespace {

// A listing's text, written by hand, fits the record the API document describes it by
// (ListingAnswer).
void ExpectFitsListingRecord(const std::string& body, std::string_view what) {
  json::parse_options raw;
  raw.allow_invalid_utf8 = true;  // names are bytes
  testing::ExpectFitsRecord<ListingAnswer>(json::parse(body, {}, raw), what);
}

// Following the tokens through the route gives every file once, in order; a token of
// another order is refused.
TEST_F(FilesRoutes, PagingProperty) {
  fs::create_directories(Data("Team") / "big");
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(Data("Team") / "big" / ("f" + std::to_string(i))) << std::string(static_cast<std::size_t>(i % 13), 'x');
  }
  fs::create_symlink("f1", Data("Team") / "big" / "zlink");
  for (std::string order : {"name", "size desc,name"}) {
    std::vector<std::pair<std::int64_t, std::string>> seen;
    std::string token;
    int pages = 0;
    for (; pages < 200; ++pages) {
      std::string target = Files("big/children?limit=100&orderBy=" + std::string(order == "name" ? "name" : "size%20desc%2Cname"));
      if (!token.empty()) target += "&nextToken=" + token;
      auto w = Serve("GET", target, viewer_);
      ASSERT_EQ(w.code(), 200) << order << ": " << w.body();
      auto body = json::parse(w.body()).as_object();
      for (const auto& f : body["files"].as_array()) {
        seen.emplace_back(f.at("size").as_int64(), std::string(f.at("name").as_string()));
      }
      if (!body.contains("nextToken")) break;
      token = std::string(body["nextToken"].as_string());
      // Base64 padding and "-" "_" travel in a query as they stand, "=" escaped.
      std::string escaped;
      for (char ch : token) escaped += ch == '=' ? std::string("%3D") : std::string(1, ch);
      token = escaped;
    }
    EXPECT_EQ(pages + 1, kFiles / 100) << order;
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kFiles)) << order;
    std::set<std::string> names;
    for (const auto& s : seen) names.insert(s.second);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles)) << order;
    EXPECT_FALSE(names.contains("zlink"));
    for (std::size_t i = 1; i < seen.size(); ++i) {
      if (order == "name") {
        EXPECT_LT(seen[i - 1].second, seen[i].second) << i;
      } else {
        EXPECT_TRUE(seen[i - 1].first > seen[i].first ||
                    (seen[i - 1].first == seen[i].first && seen[i - 1].second < seen[i].second))
            << i;
      }
    }
  }
  auto first = Serve("GET", Files("big/children?limit=5"), viewer_);
  std::string token(json::parse(first.body()).at("nextToken").as_string());
  std::string escaped;
  for (char ch : token) escaped += ch == '=' ? std::string("%3D") : std::string(1, ch);
  auto mismatch = Serve("GET", Files("big/children?orderBy=size&nextToken=" + escaped), viewer_);
  EXPECT_EQ(mismatch.code(), 400);
  EXPECT_EQ(mismatch.body(), R"({"err":{"msg":"orderBy parameter mismatch with next token","code":"ErrBadRequest"}})");
  // Without "orderBy" a token of the default order goes on.
  EXPECT_EQ(Serve("GET", Files("big/children?nextToken=" + escaped), viewer_).code(), 200);
}

// What the entries carry: details with counts, the listing's entries, a created folder's
// sync id, and a deleted file in the trash with its deleter and both tags.
TEST_F(FilesRoutes, EntriesDetailsFoldersAndTheTrash) {
  Write("d/a.jpg", "12345");
  Write("d/b.txt", "1");
  Write("d/sub/x", "");
  fs::create_symlink("a.jpg", Data("Team") / "d/link");

  auto details = Serve("GET", Files("d"), viewer_);
  ASSERT_EQ(details.code(), 200) << details.body();
  auto o = json::parse(details.body()).as_object();
  EXPECT_EQ(o["name"], "d");
  EXPECT_EQ(o["isDir"], true);
  EXPECT_EQ(o["numFiles"], 2);  // the link is not counted
  EXPECT_EQ(o["numDirs"], 1);
  EXPECT_FALSE(o.contains("numTypes"));
  EXPECT_EQ(o["isInPhotoBackupFolder"], false);
  auto types = json::parse(Serve("GET", Files("d?expand=numTypes"), viewer_).body()).as_object();
  EXPECT_EQ(types["numTypes"], (json::object{{"folder", 1}, {"image", 1}, {"document", 1}}));
  EXPECT_FALSE(types.contains("numFiles"));
  auto root = json::parse(Serve("GET", Files("%252F?expand="), viewer_).body()).as_object();
  EXPECT_EQ(root["name"], "");
  EXPECT_FALSE(root.contains("numFiles"));

  auto file = json::parse(Serve("GET", Files("d%252Fa.jpg?expand=numFiles"), viewer_).body()).as_object();
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(file["type"], "image");
  EXPECT_EQ(file["extension"], ".jpg");
  EXPECT_FALSE(file.contains("numFiles"));
  struct stat st{};
  ASSERT_EQ(::stat((Data("Team") / "d/a.jpg").c_str(), &st), 0);
  EXPECT_EQ(file["syncId"].as_string(), FileSyncID(S(team_), st.st_ino));
  EXPECT_EQ(file["owner"].as_object()["fullName"], "Eda Editor");  // the file belongs to this test's account
  // Times as the client asks for them.
  auto unix = json::parse(Serve("GET", Files("d%252Fa.jpg"), viewer_, {{"X-Time-Format", "unix"}}).body());
  EXPECT_EQ(unix.at("modifyTime").as_int64(), st.st_mtim.tv_sec);

  auto listed = json::parse(Serve("GET", Files("d/children?orderBy=isDir%20desc"), viewer_).body()).as_object();
  std::vector<std::string> names;
  for (const auto& f : listed["files"].as_array()) names.emplace_back(f.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "a.jpg", "b.txt"}));
  EXPECT_FALSE(listed.contains("nextToken"));
  // A guest's upload shows the guest's name as its owner, whichever order read the page.
  ASSERT_TRUE(xattr::Set((Data("Team") / "d/b.txt").string(), xattr::kGuestUploadName, "Gus Guest"));
  for (std::string order : {"name", "size%20desc"}) {
    auto page = json::parse(Serve("GET", Files("d/children?types=document&orderBy=" + order), viewer_).body());
    EXPECT_EQ(page.at("files").at(0).at("owner"), (json::object{{"id", nullptr}, {"fullName", "Gus Guest"}})) << order;
  }
  auto none = json::parse(Serve("GET", Files("d/children?types="), viewer_).body()).as_object();
  EXPECT_TRUE(none.empty());  // no "files", no "nextToken"
  auto folders = json::parse(Serve("GET", Files("d/children?types=folder"), viewer_).body()).as_object();
  EXPECT_EQ(folders["files"].as_array().size(), 1u);

  // A folder made with the client's modification time.
  auto made = Serve("POST", Files("d%252Fnew?newFolder=true"), editor_,
                    {{"Upload-Metadata", "modify-time MjAyNC0wNS0wMVQxMDoyMDozMFo="}});  // 2024-05-01T10:20:30Z
  ASSERT_EQ(made.code(), 200) << made.body();
  EXPECT_EQ(made.body(), "null");
  ASSERT_EQ(::stat((Data("Team") / "d/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1714558830);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  EXPECT_EQ(made.sent_headers().Get("X-File-Sync-Id"), FileSyncID(S(team_), st.st_ino));

  // Delete into the trash: both tags, and the trash listing names the deleter.
  auto del = Serve("DELETE", Files("d%252Fb.txt"), editor_);
  ASSERT_EQ(del.code(), 200) << del.body();
  EXPECT_EQ(del.body(), R"({"path":"/trash/shared/Team/b.txt"})");
  const std::string trashed = (Trash("Team") / "b.txt").string();
  EXPECT_EQ(xattr::Get(trashed, xattr::kDeleteBy).value_or("?"), std::to_string(::geteuid()));
  EXPECT_EQ(xattr::Get(trashed, xattr::kDeleteFrom).value_or("?"), "/shared/Team/d");
  const std::string trash_text = Serve("GET", Files("%252F/children?rootType=trash"), viewer_).body();
  ExpectFitsListingRecord(trash_text, "the trash");
  auto trash = json::parse(trash_text).as_object();
  ASSERT_EQ(trash["files"].as_array().size(), 1u);
  auto entry = trash["files"].as_array()[0].as_object();
  EXPECT_EQ(entry["name"], "b.txt");
  EXPECT_TRUE(entry.contains("deleteTime"));
  EXPECT_EQ(entry["deletedBy"].as_object()["fullName"], "Eda Editor");
  // A second file of the same name lands beside the first.
  Write("d/sub/b.txt", "2");
  auto again = Serve("DELETE", Files("d%252Fsub%252Fb.txt"), editor_);
  EXPECT_EQ(again.body(), R"({"path":"/trash/shared/Team/b (1).txt"})");
  // A link is deleted itself; its target stays.
  EXPECT_EQ(Serve("DELETE", Files("d%252Flink"), editor_).code(), 200);
  EXPECT_TRUE(fs::exists(Data("Team") / "d/a.jpg"));
  EXPECT_TRUE(fs::is_symlink(Trash("Team") / "link"));
}

// In a photo backup folder the details tell so, and files show their live-photo asset
// when "mediaAsset" is asked for, in details and in listings; folders never do.
TEST_F(FilesRoutes, PhotoBackupFoldersShowLivePhotoAssets) {
  Write("pb/IMG_1.HEIC", "still");
  Write("pb/plain.jpg", "x");
  Write("pb/sub/x", "");
  Write("other/IMG_2.HEIC", "still");
  const std::string backup = (Data("Team") / "pb").string();
  auto deps = std::make_shared<Deps>(*deps_);
  std::vector<std::string> asked;
  deps->in_photo_backup_folder = [backup](const std::string& full) {
    return full == backup || full.starts_with(backup + "/");
  };
  deps->media_asset = [&asked](const drives::Drive&, const std::string& full) -> std::optional<json::object> {
    asked.push_back(fs::path(full).filename().string());
    if (!full.ends_with(".HEIC")) return std::nullopt;
    return json::object{{"assetId", "a1"}, {"role", "still_photo"}};
  };
  engine_ = NewTree(deps->filters, {}, Routes(deps));
  const json::value want{{"assetId", "a1"}, {"role", "still_photo"}};

  auto still = json::parse(Serve("GET", Files("pb%252FIMG_1.HEIC?expand=mediaAsset"), viewer_).body()).as_object();
  EXPECT_EQ(still["isInPhotoBackupFolder"], true);
  EXPECT_EQ(still["mediaAsset"], want);
  auto plain = json::parse(Serve("GET", Files("pb%252FIMG_1.HEIC"), viewer_).body()).as_object();
  EXPECT_FALSE(plain.contains("mediaAsset"));
  auto folder = json::parse(Serve("GET", Files("pb%252Fsub?expand=mediaAsset"), viewer_).body()).as_object();
  EXPECT_EQ(folder["isInPhotoBackupFolder"], true);
  EXPECT_FALSE(folder.contains("mediaAsset"));
  auto outside = json::parse(Serve("GET", Files("other%252FIMG_2.HEIC?expand=mediaAsset"), viewer_).body()).as_object();
  EXPECT_EQ(outside["isInPhotoBackupFolder"], false);
  EXPECT_FALSE(outside.contains("mediaAsset"));

  asked.clear();
  auto listing = Serve("GET", Files("pb/children?expand=mediaAsset"), viewer_);
  ASSERT_EQ(listing.code(), 200) << listing.body();
  ExpectFitsListingRecord(listing.body(), "a backup folder with its assets");
  const json::value page = json::parse(listing.body());
  for (const auto& v : page.at("files").as_array()) {
    const auto& e = v.as_object();
    if (e.at("name") == "IMG_1.HEIC") {
      EXPECT_EQ(e.at("mediaAsset"), want);
    } else {
      EXPECT_FALSE(e.contains("mediaAsset")) << e.at("name");
    }
  }
  // Folders are never asked about.
  EXPECT_EQ(asked, (std::vector<std::string>{"IMG_1.HEIC", "plain.jpg"}));
  auto unasked = Serve("GET", Files("pb/children"), viewer_);
  EXPECT_EQ(unasked.body().find("mediaAsset"), std::string::npos);
  auto elsewhere = Serve("GET", Files("other/children?expand=mediaAsset"), viewer_);
  EXPECT_EQ(elsewhere.body().find("mediaAsset"), std::string::npos);
}

// A listing page is written as text: it must be byte for byte what serializing each
// entry as the details route builds it gives, names that need escaping included.
TEST_F(FilesRoutes, ListingTextIsTheSerializedEntries) {
  const std::vector<std::string> names = {"plain.txt", "quote\"d.jpg", "back\\slash", "tab\tand\nnew line",
                                          "ctl\x01\x1f.doc", "utf8-caf\xc3\xa9.mp4", "bad-\xff\xfe.bin", "sub"};
  for (const auto& n : names) {
    if (n == "sub") {
      fs::create_directories(Data("Team") / "l" / n);
    } else {
      Write("l/" + n, n);
    }
  }
  ASSERT_TRUE(xattr::Set((Data("Team") / "l/plain.txt").string(), xattr::kGuestUploadName, "G\"u\\s"));
  // One file changed long after it was made (its times differ), the others as made.
  const struct timespec changed[2] = {{.tv_sec = 1000000000, .tv_nsec = 5}, {.tv_sec = 1000000001, .tv_nsec = 120000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (Data("Team") / "l/quote\"d.jpg").c_str(), changed, 0), 0);
  // And one whose modification time is exactly its birth time.
  struct statx made{};
  ASSERT_EQ(::statx(AT_FDCWD, (Data("Team") / "l/plain.txt").c_str(), 0, STATX_BTIME, &made), 0);
  ASSERT_TRUE(made.stx_mask & STATX_BTIME);
  const struct timespec born[2] = {{.tv_sec = made.stx_btime.tv_sec, .tv_nsec = made.stx_btime.tv_nsec},
                                   {.tv_sec = made.stx_btime.tv_sec, .tv_nsec = made.stx_btime.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (Data("Team") / "l/plain.txt").c_str(), born, 0), 0);
  drives::Drive team{.id = S(team_), .type = "shared", .name = "Team", .on_disk_name = "Team", .volume_uuid = "pool1"};
  for (std::string format : {"", "unixNano"}) {
    for (std::string query : {"", "?orderBy=size%20desc", "?limit=3"}) {
      auto got = Serve("GET", Files("l/children" + query), viewer_, {{"X-Time-Format", format}});
      ASSERT_EQ(got.code(), 200) << got.body();
      ExpectFitsListingRecord(got.body(), format + query);
      EXPECT_EQ(got.sent_headers().Get("Content-Type"), "application/json; charset=utf-8");
      json::parse_options raw;
      raw.allow_invalid_utf8 = true;  // names are bytes
      auto parsed = json::parse(got.body(), {}, raw).as_object();
      std::string want = R"({"files":[)";
      for (const auto& f : parsed.at("files").as_array()) {
        std::string name(f.at("name").as_string());
        auto info = team.StatFile({}, "/l/" + name);
        ASSERT_TRUE(info) << info.error().message();
        if (want.back() != '[') want += ',';
        want += json::serialize(ItemEntry(*deps_, team.id, *info, format));
      }
      want += ']';
      if (parsed.contains("nextToken")) want += R"(,"nextToken":)" + json::serialize(parsed.at("nextToken"));
      want += '}';
      EXPECT_EQ(got.body(), want) << format << " " << query;
      if (query.empty()) {
        EXPECT_EQ(parsed.at("files").as_array().size(), names.size());
      }
    }
  }
  // A page large enough to be written in parts on several threads reads as one written
  // in turn: every entry once, in order, with its own owner and guest upload name.
  for (int i = 0; i < 700; ++i) {
    const std::string name = fmt::format("big/f{:04}.txt", i);
    Write(name, std::string(static_cast<std::size_t>(i % 7), 'x'));
    const auto path = Data("Team") / name;
    if (i % 3 == 0) {
      ASSERT_EQ(::chown(path.c_str(), 1000 + static_cast<unsigned>(i % 4), static_cast<gid_t>(-1)), 0);
    }
    if (i % 50 == 0) {
      ASSERT_TRUE(xattr::Set(path.string(), xattr::kGuestUploadName, fmt::format("guest{}.txt", i)));
    }
  }
  for (std::string query : {"", "?limit=500", "?orderBy=size%20desc,name&limit=400"}) {
    auto got = Serve("GET", Files("big/children" + query), viewer_);
    ASSERT_EQ(got.code(), 200) << got.body().substr(0, 300);
    ExpectFitsListingRecord(got.body(), "a page written in parts " + query);
    auto parsed = json::parse(got.body()).as_object();
    std::string want = R"({"files":[)";
    for (const auto& f : parsed.at("files").as_array()) {
      auto info = team.StatFile({}, "/big/" + std::string(f.at("name").as_string()));
      ASSERT_TRUE(info) << info.error().message();
      if (want.back() != '[') want += ',';
      want += json::serialize(ItemEntry(*deps_, team.id, *info, ""));
    }
    want += ']';
    if (parsed.contains("nextToken")) want += R"(,"nextToken":)" + json::serialize(parsed.at("nextToken"));
    want += '}';
    EXPECT_EQ(got.body(), want) << query;
    const std::size_t n = parsed.at("files").as_array().size();
    EXPECT_EQ(n, query.empty() ? 700u : (query == "?limit=500" ? 500u : 400u)) << query;
  }

  // The folder's open is its link check: a link inside the drive as the listed folder is
  // refused, one as a middle component is followed.
  fs::create_directory_symlink("l", Data("Team") / "linked");
  auto refused = Serve("GET", Files("linked/children"), viewer_);
  EXPECT_EQ(refused.code(), 403) << refused.body();
  EXPECT_NE(refused.body().find("invalid path"), std::string::npos) << refused.body();
  auto through = Serve("GET", Files("linked%252Fsub/children"), viewer_);
  EXPECT_EQ(through.code(), 200) << through.body();
  // An empty folder's page has no "files".
  EXPECT_EQ(through.body(), "{}");
  ExpectFitsListingRecord(through.body(), "an empty folder");
}

// A walk, each next page read ahead while the client reads the last, is answered as the
// folder is when each page is asked for: in the time format the page is asked in, with
// the changes made between pages, every entry once. Large pages and small ones (read
// ahead many at a time, each written in parts) alike.
TEST_F(FilesRoutes, AWalkReadAheadAnswersAsTheFolderIs) {
  auto deps = std::make_shared<Deps>(*deps_);
  const auto [room, ann, home] = AnnsHome(deps);
  const fs::path dir = home.OSPath({}, "/w");
  fs::create_directories(dir);
  for (int i = 0; i < 2000; ++i) {
    std::ofstream(dir / fmt::format("f{:04}.txt", i)) << std::string(static_cast<std::size_t>(i % 7), 'x');
  }
  struct Step {
    std::string format;            // the page's time format
    std::function<void()> before;  // done before the page is asked for
  };
  const Step steps[] = {
      {"", nullptr},
      {"unixNano", nullptr},
      {"", [&] { std::ofstream(dir / "f1950.txt", std::ios::app) << "grown"; }},
  };
  for (const int limit : {900, 100}) {
    SCOPED_TRACE(limit);
    const std::size_t hits_before = deps->listing_statuses->stats().hits;
    std::set<std::string> seen;
    std::string token;
    std::size_t pages = 0;
    for (std::size_t k = 0; k == 0 || !token.empty(); ++k) {
      SCOPED_TRACE(k);
      const Step step = k < std::size(steps) ? steps[k] : Step{};
      if (step.before) step.before();
      std::string query = fmt::format("?limit={}", limit);
      if (!token.empty()) query += "&nextToken=" + token;
      auto got = Serve("GET", "/api/v2/drives/" + S(room) + "/files/w/children" + query, ann,
                       {{"X-Time-Format", step.format}});
      ASSERT_EQ(got.code(), 200) << got.body().substr(0, 300);
      ++pages;
      auto parsed = json::parse(got.body()).as_object();
      std::string want = R"({"files":[)";
      for (const auto& f : parsed.at("files").as_array()) {
        const std::string name(f.at("name").as_string());
        EXPECT_TRUE(seen.insert(name).second) << name;
        auto info = home.StatFile({}, "/w/" + name);
        ASSERT_TRUE(info) << info.error().message();
        if (want.back() != '[') want += ',';
        want += json::serialize(ItemEntry(*deps_, home.id, *info, step.format));
      }
      want += ']';
      token = parsed.contains("nextToken") ? std::string(parsed.at("nextToken").as_string()) : "";
      if (!token.empty()) want += R"(,"nextToken":)" + json::serialize(parsed.at("nextToken"));
      want += '}';
      EXPECT_EQ(got.body(), want);
      EXPECT_EQ(got.sent_headers().Get("Content-Length"), std::to_string(got.body().size()));
    }
    EXPECT_EQ(pages, (2000u + static_cast<std::size_t>(limit) - 1) / static_cast<std::size_t>(limit));
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_GE(deps->listing_statuses->stats().hits - hits_before, static_cast<std::size_t>(limit))
        << "the second page was read ahead";
  }
}

// A folder listed again and again is answered as the folder is at each listing: a change
// made by another path between two listings shows in the next, and so do owners' full
// names changed meanwhile and the caller's time format.
TEST_F(FilesRoutes, AFolderListedAgainAnswersAsTheFolderIs) {
  auto deps = std::make_shared<Deps>(*deps_);
  auto names = std::make_shared<std::shared_ptr<const model::NameMap>>(std::make_shared<const model::NameMap>(
      model::NameMap{{Me(), model::UserFullName{.id = editor_, .first_name = "Eda", .full_name = "Eda Editor"}}}));
  deps->full_names = [names]() -> pellix::Result<std::shared_ptr<const model::NameMap>> { return *names; };
  const auto [room, ann, home] = AnnsHome(deps);
  const fs::path dir = home.OSPath({}, "/small");
  fs::create_directories(dir);
  for (int i = 0; i < 6; ++i) std::ofstream(dir / fmt::format("f{}.txt", i)) << std::string(static_cast<std::size_t>(i), 'x');
  fs::create_directories(home.OSPath({}, "/other"));
  struct Step {
    std::string what;
    std::function<void()> before;  // done before the listing
    std::string format = "";       // the listing's time format
  };
  const Step steps[] = {
      {"first", nullptr},
      {"again", nullptr},
      {"appended", [&] { std::ofstream(dir / "f1.txt", std::ios::app) << "more"; }},
      {"made", [&] { std::ofstream(dir / "g.txt") << "new"; }},
      {"removed", [&] { fs::remove(dir / "f2.txt"); }},
      {"moved in", [&] {
         std::ofstream(home.OSPath({}, "/other/h.txt")) << std::string(9, 'h');
         fs::rename(home.OSPath({}, "/other/h.txt"), dir / "f3.txt");
       }},
      {"another time format", nullptr, "unixNano"},
      {"owners renamed", [&] {
         *names = std::make_shared<const model::NameMap>(
             model::NameMap{{Me(), model::UserFullName{.id = editor_, .first_name = "Eda", .full_name = "Eda Renamed"}}});
       }},
      {"again after all", nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) step.before();
    auto got = Serve("GET", "/api/v2/drives/" + S(room) + "/files/small/children", ann, {{"X-Time-Format", step.format}});
    ASSERT_EQ(got.code(), 200) << got.body().substr(0, 300);
    std::set<std::string> sorted;
    for (const auto& e : fs::directory_iterator(dir)) sorted.insert(e.path().filename().string());
    std::string want = R"({"files":[)";
    for (const auto& name : sorted) {
      auto info = home.StatFile({}, "/small/" + name);
      ASSERT_TRUE(info) << info.error().message();
      if (want.back() != '[') want += ',';
      want += json::serialize(ItemEntry(*deps_, home.id, *info, step.format));
    }
    want += "]}";
    EXPECT_EQ(got.body(), want);
  }
  EXPECT_GE(deps->listing_statuses->stats().written_hits, 2u) << "pages written before answered again";
}


}  // namespace
}  // namespace tavix::api::files
