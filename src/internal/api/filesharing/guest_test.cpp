// The guests' side of links: signing in, listing, downloads, search and archives inside
// a link, the same seen by signed-in users, and uploads into a link's folder.
#include "internal/api/filesharing/fixture_test.h"

namespace tavix::api::filesharing::testing {

TEST_F(GuestRoutes, LinkInformationAndCredentials) {
  auto jwt = SignInAsGuest(open_);
  // Stops here when the sign-in failed; going on would turn one cause into a row of misleading
  // credential errors.
  ASSERT_FALSE(jwt.empty());
  // The file's cases refer to these names, as the tokens and the JWT exist only once the fixture
  // has run.
  RunFile("guest.txt", {{"open", open_}, {"secret", secret_}, {"listed", listed_}, {"jwt", jwt}});
}

// A guest plays a video of the link's folder: the playlist is remuxed on demand and the
// segment file it names follows.
TEST_F(GuestRoutes, AGuestStreamsAVideoOfTheLink) {
  // The clip is put straight into the folder on disk behind the link. A guest addresses the same
  // file as docs/clip.mp4, starting at the link's own folder.
  const auto video = root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data/docs/clip.mp4";
  // ffmpeg draws the clip itself from its lavfi test source, one second of 160x120 at 10 frames a
  // second, so no video has to be kept with the tests. The test needs ffmpeg at this path, with
  // the libx264 encoder.
  auto made = pellix::process::RunCombined(
      pellix::Context::Background(),
      pellix::process::Command{.name = "/usr/bin/ffmpeg",
                               .args = {"-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                        "testsrc=size=160x120:rate=10:duration=1", "-c:v", "libx264", video.string()}});
  ASSERT_TRUE(made) << made.error().message();
  auto jwt = SignInAsGuest(open_);
  ASSERT_FALSE(jwt.empty());
  auto playlist = Guest("GET", "/api/v1/file-sharing/public/streaming/docs/clip.mp4/vod.m3u8?token=" + open_, "", jwt);
  ASSERT_EQ(playlist.status, 200);
  ASSERT_TRUE(playlist.body.is_string());
  // An HLS playlist has to begin with this tag, so the first seven characters show that a playlist
  // came back and not an error text.
  EXPECT_EQ(std::string(playlist.body.as_string()).substr(0, 7), "#EXTM3U");
  auto media = Guest("GET", "/api/v1/file-sharing/public/streaming/docs/clip.mp4/media.mp4?token=" + open_, "", jwt);
  ASSERT_EQ(media.status, 200);
  ASSERT_TRUE(media.body.is_string());
  // An MP4 file starts with a box whose first four bytes are its length and whose next four are
  // its type, hence the offset of 4.
  EXPECT_EQ(std::string(media.body.as_string()).substr(4, 4), "ftyp");
}

// The link decides what a guest has to prove, not the authType sent along. A public link takes a
// password sign-in with any password, and a password link checks the password even when the body
// says "public". The declared type matters only in that it must be a known one, spelled exactly:
// "Public" is refused with 400.
TEST_F(GuestRoutes, WhatEachKindOfLinkAsksOfASignIn) {
  struct Case {
    std::string name;
    // Points at the fixture's token, and is read only when the case is run.
    std::string* link;
    std::string body;
    int status;
    std::string message;  // "" for a token
  };
  const std::vector<Case> cases = {
      {"public, nothing", &open_, R"({"authType": "public"})", 200, ""},
      {"public declared as password", &open_, R"({"authType": "password", "password": "x"})", 200, ""},
      {"password, right", &secret_, R"({"authType": "password", "password": "pw"})", 200, ""},
      {"password declared public, right", &secret_, R"({"authType": "public", "password": "pw"})", 200, ""},
      {"password, wrong", &secret_, R"({"authType": "password", "password": "nope"})", 403, "password challenge failed"},
      {"password declared public, none", &secret_, R"({"authType": "public"})", 403, "password challenge failed"},
      {"password declared user-login", &secret_, R"({"authType": "user-login", "username": "bob", "password": "bob-pw"})",
       403, "password challenge failed"},
      {"users-only, listed", &listed_, R"({"authType": "user-login", "username": "bob", "password": "bob-pw"})", 200, ""},
      {"users-only declared public", &listed_, R"({"authType": "public"})", 403, "challenge failed"},
      {"users-only, wrong password", &listed_, R"({"authType": "user-login", "username": "bob", "password": "x"})", 403,
       "challenge failed"},
      {"users-only, not listed", &listed_, R"({"authType": "user-login", "username": "carl", "password": "bob-pw"})",
       403, "challenge failed"},
      {"unknown type", &open_, R"({"authType": "Public"})", 400, "unknown auth type"},
      {"no type", &open_, R"({})", 400, "unknown auth type"},
      {"type not a string", &open_, R"({"authType": 1})", 400, "invalid request body"},
      {"not JSON", &open_, "authType=public", 400, "invalid request body"},
      {"an access token that is none", &open_, R"({"authType": "access-token", "accessToken": "x.y.z"})", 403,
       "invalid access token"},
  };
  for (const auto& c : cases) {
    auto r = Auth(*c.link, c.body, "198.51.100." + std::to_string(&c - cases.data()));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << json::serialize(r.body);
    if (c.message.empty()) {
      // The status is tested first because an error body need not have the "data" that at() would
      // then throw over.
      EXPECT_TRUE(r.status == 200 && r.body.at("data").at("accessToken").is_string()) << c.name;
    } else {
      EXPECT_EQ(Message(r), c.message) << c.name;
    }
  }
  // An unknown token is told apart from a failed challenge: 404 instead of 403.
  auto unknown = Auth("no-such-token", R"({"authType": "public"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Message(unknown), "file sharing link not found");
}

TEST_F(GuestRoutes, TooManyWrongPasswordsFromOneAddressRemoveTheLink) {
  const std::string wrong = R"({"authType": "password", "password": "nope"})";
  // Runs one attempt short of the limit, and up to there the answer gives no hint that a limit is
  // near.
  for (int i = 0; i < max_attempts_ - 1; ++i) {
    auto r = Auth(secret_, wrong);
    ASSERT_EQ(r.status, 403);
    ASSERT_EQ(Message(r), "password challenge failed");
  }
  auto last = Auth(secret_, wrong);
  EXPECT_EQ(last.status, 403);
  // The whole body is compared. The attempt that reaches the limit keeps the status 403, but its
  // message is longer and the metadata carries a code of its own.
  EXPECT_EQ(last.body, json::parse(R"({"err": {"msg": "password challenge failed; auth failed and attempt limit reached",
                                                 "data": [],
                                                 "metadata": {"code": "E_AUTH_FAILED_AND_ATTEMPT_LIMIT_REACHED"}},
                                         "type": "single", "data": null})"));
  // The link's row is gone, not merely disabled.
  EXPECT_EQ(Count("token = '" + secret_ + "'"), 0);
  // The attempt counts went with the link; none is left behind for a token that no longer exists.
  EXPECT_EQ(guard_->Size(), 0U);
  // Each failure goes out in both forms, the legacy one under the type the alarm mails
  // and the notification settings know; the removal names the limit.
  int failed = 0, removed = 0;
  for (const auto& e : center_->Entries()) {
    if (e.catalogue.message == "SharedLinkAccessFailedV1") {
      ++failed;
      // Must stop the test when the legacy form is absent, as the next lines dereference it.
      ASSERT_TRUE(e.legacy);
      EXPECT_EQ(e.legacy->type, "sharedLinkAccessFailed");
      EXPECT_FALSE(e.legacy->data.contains("limit"));
    }
    if (e.catalogue.message == "SharedLinkRemovedAfterFailedAttemptsV1") {
      ++removed;
      ASSERT_TRUE(e.legacy);
      EXPECT_EQ(e.legacy->type, "sharedLinkRemovedDueToTooManyFailedAttempts");
      EXPECT_EQ(e.legacy->data.at("limit").at("text"), json::value(std::to_string(max_attempts_)));
    }
  }
  // The last attempt counts on both sides: it is logged as a failure like the others and also
  // brings the single removal.
  EXPECT_EQ(failed, max_attempts_);
  EXPECT_EQ(removed, 1);
}

TEST_F(GuestRoutes, AttemptsAreCountedPerAddressAndClearedBySuccess) {
  const std::string wrong = R"({"authType": "password", "password": "nope"})";
  // Five bad, a good one, five bad: the success cleared the count.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Auth(secret_, wrong).status, 403);
  // Without the reset by this sign-in, the very next wrong password would be the sixth and remove
  // the link.
  ASSERT_EQ(Auth(secret_, R"({"authType": "password", "password": "pw"})").status, 200);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Message(Auth(secret_, wrong)), "password challenge failed");
  // Another address has its own count; "public" with a wrong password counts as well.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Message(Auth(secret_, R"({"authType": "public", "password": "x"})", "192.0.2.9")), "password challenge failed");
  // Ten wrong passwords stand against the link by now, five from each address. Were they counted
  // together, the link would be gone already.
  EXPECT_EQ(Count("token = '" + secret_ + "'"), 1);
  // The sixth from this address alone removes the link for everybody. The fives and this sixth are
  // written out and fit a limit of 6 only, whereas the test before this one follows max_attempts_;
  // a change of the limit has to be made here by hand.
  auto sixth = Auth(secret_, R"({"authType": "public", "password": "x"})", "192.0.2.9");
  EXPECT_EQ(sixth.status, 403);
  EXPECT_EQ(Count("token = '" + secret_ + "'"), 0);
}

TEST_F(GuestRoutes, ListingAndDownloadsStayInsideTheLink) {
  auto jwt = SignInAsGuest(open_);
  ASSERT_FALSE(jwt.empty());
  const std::string q = "?token=" + open_;
  // The link's root can be asked for in three ways, with no path, by the folder's name and with a
  // slash at the end; all three must give the same listing.
  for (const std::string path : {"", "/docs", "/docs/"}) {
    auto r = Guest("GET", "/api/v1/file-sharing/public/resources" + path + q, "", jwt);
    ASSERT_EQ(r.status, 200) << path << ": " << json::serialize(r.body);
    const auto& data = r.body.at("data").as_object();
    EXPECT_EQ(data.at("path").as_string(), "docs") << path;
    std::set<std::string> children;
    // Item paths start at the name of the shared folder, so a guest sees "docs/a.txt" and nothing
    // of where docs lies on the drive.
    for (const auto& i : data.at("items").as_array()) children.insert(std::string(i.at("path").as_string()));
    EXPECT_EQ(children, (std::set<std::string>{"docs/a.txt", "docs/sub"})) << path;
  }
  auto sub = Guest("GET", "/api/v1/file-sharing/public/resources/docs/sub" + q, "", jwt);
  ASSERT_EQ(sub.status, 200);
  EXPECT_EQ(sub.body.at("data").at("path").as_string(), "docs/sub");
  // Three ways out of the link: a path that leaves out the folder's name, one that climbs far
  // above it, and one that climbs to a neighbouring file. The answer is 403 for all of them, so it
  // does not tell whether the target exists.
  for (const std::string path : {"/sub", "/docs/../../x", "/docs/../notes.txt"}) {
    EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/resources" + path + q, "", jwt).status, 403) << path;
  }
  auto file = Guest("GET", "/api/v1/file-sharing/public/files/docs/a.txt" + q, "", jwt);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, json::value("hello guest"));
  // The files parameter is a comma-separated list with quoting: %22s%2Cub%22 decodes to "s,ub" in
  // quotes, which is one name with a comma in it.
  auto folder = Guest("GET", "/api/v1/file-sharing/public/files/docs" + q + "&files=a.txt,%22s%2Cub%22&algo=zip", "", jwt);
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(served_folders_, (std::vector<std::string>{"/docs [a.txt,s,ub] zip"}));
  // A quote that is opened and never closed makes the list malformed, which is a bad request
  // rather than a file that is not found.
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/files/docs" + q + "&files=%22a.txt", "", jwt).status, 400);
  // A file's thumbnail is served for the link's own file; a folder has none.
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/files/docs/a.txt" + q + "&thumbnail=true", "", jwt).status, 200);
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/files/docs" + q + "&thumbnail=1", "", jwt).status, 404);
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/files/docs/../notes.txt" + q + "&thumbnail=1", "", jwt).status, 403);
  // Only the first of the three requests reached the thumbnail maker; the folder and the climbing
  // path were turned away before it.
  ASSERT_EQ(served_thumbnails_.size(), 1u);
  EXPECT_TRUE(served_thumbnails_[0].ends_with("/docs/a.txt")) << served_thumbnails_[0];
  // Another link's token with this access token is refused.
  auto other = Guest("GET", "/api/v1/file-sharing/public/resources?token=" + secret_, "", jwt);
  // The JWT itself is still good, but it belongs to open_ and the request names secret_.
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(Message(other), "invalid access token");
}

TEST_F(GuestRoutes, SearchCoversTheWholeLinkAndShowsItsPaths) {
  const auto docs = root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data/docs";
  // The four files inside the link carry the query word in different places: after a prefix, at
  // the start, as the whole name, and before a double extension.
  std::ofstream(docs / "sub" / "q3-report.md") << "r";
  std::ofstream(docs / "report.txt") << "r";
  std::ofstream(docs / "sub" / "report") << "r";
  std::ofstream(docs / "sub" / "archive.report.tar.gz") << "r";
  // Beside the link's folder: never found through it.
  std::ofstream(docs.parent_path() / "report-outside.txt") << "r";
  auto jwt = SignInAsGuest(open_);
  ASSERT_FALSE(jwt.empty());
  // "location" does not narrow a guest's search.
  auto r = Guest("GET", "/api/v1/file-sharing/public/search?token=" + open_ + "&query=report&location=/docs/sub", "",
                 jwt);
  // The location sent above names docs/sub, and yet a hit directly in docs is expected below.
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  // Each hit's extension is given with its dot, as every listing of a file gives it.
  std::map<std::string, std::string> found;
  // Collected by path so that the comparison does not depend on the order of the hits, which the
  // test leaves open.
  for (const auto& i : r.body.at("data").as_array()) {
    found[std::string(i.at("path").as_string())] = std::string(i.at("extension").as_string());
  }
  // Only the last extension counts, ".gz" for a .tar.gz, and a name without a dot has an empty
  // one. The comparison is exact, so the file beside the folder would fail it as a fifth entry.
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"docs/report.txt", ".txt"},
                                                       {"docs/sub/q3-report.md", ".md"},
                                                       {"docs/sub/report", ""},
                                                       {"docs/sub/archive.report.tar.gz", ".gz"}}));
  auto none = Guest("GET", "/api/v1/file-sharing/public/search?token=" + open_ + "&query=zzz", "", jwt);
  // A search without hits is still a success with an empty list, not a 404.
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(none.body.at("data").as_array().empty());
}

TEST_F(GuestRoutes, ArchivesBelongToTheLinkAndTheGuestThatAskedForThem) {
  auto jwt = SignInAsGuest(open_);
  // A guest of another link, with valid credentials there, needed below to show that the archive
  // cannot be reached from outside its own link.
  auto other = SignInAsGuest(secret_, R"({"authType": "password", "password": "pw"})");
  ASSERT_FALSE(jwt.empty());
  ASSERT_FALSE(other.empty());
  const std::string create = "/api/v1/file-sharing/public/archives?token=" + open_;
  // Items of the link's own folder are named after it.
  auto outside = Guest("POST", create, R"({"Algo": "zip", "Files": ["other/a.txt"]})", jwt);
  // The refusal names the file, so the upper-case "Files" was read; the next request uses
  // lower-case keys and is accepted as well.
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(json::serialize(outside.body).find("file other/a.txt: invalid path") != std::string::npos, true)
      << json::serialize(outside.body);
  auto made = Guest("POST", create, R"({"algo": "zip", "files": ["docs/a.txt"]})", jwt);
  // 202, because the archive is still being built when the answer goes out; the Location header
  // tells where it will be.
  ASSERT_EQ(made.status, 202) << json::serialize(made.body);
  const std::string prefix = "/api/v1/file-sharing/public/archives/";
  ASSERT_TRUE(made.location.starts_with(prefix)) << made.location;
  // What follows the prefix is the archive's key. The same key serves the status, the download and
  // the deletion.
  const std::string key = made.location.substr(prefix.size());
  const std::string status = "/api/v1/file-sharing/public/archive-task-status/" + key;
  // The build runs in the background, so the status is polled until it turns to 200 before
  // anything is downloaded.
  ASSERT_TRUE(pellix::testing::Eventually(
      [&] { return Guest("GET", status + "?token=" + open_, "", jwt).status == 200; }));
  EXPECT_EQ(Guest("GET", status + "?token=" + open_, "", jwt).body.at("data"),
            json::parse(R"({"ready": true, "progress": null})"));
  auto fetched = Guest("GET", prefix + key + "?token=" + open_, "", jwt);
  EXPECT_EQ(fetched.status, 200);
  ASSERT_TRUE(fetched.body.is_string());
  // ZIP files begin with the letters PK, which shows that an archive was served and not an error
  // in JSON.
  EXPECT_TRUE(fetched.body.as_string().starts_with("PK"));
  // Another link's guest, with a valid token of that link, finds nothing.
  EXPECT_EQ(Guest("GET", status + "?token=" + secret_, "", other).status, 404);
  EXPECT_EQ(Guest("GET", prefix + key + "?token=" + secret_, "", other).status, 404);
  // The refused deletion must also have left the archive alone: the owner's own DELETE further
  // down still expects 200.
  EXPECT_EQ(Guest("DELETE", prefix + key + "?token=" + secret_, "", other).status, 404);
  // A broken link token fails on the credentials with 403, before the archive is looked for.
  EXPECT_EQ(Guest("GET", status + "?token=" + open_ + "x", "", jwt).status, 403);
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/archive-task-status/not-an-id/x.zip?token=" + open_, "", jwt).status,
            403);
  // The owner's deletion takes effect at once; the status that was 200 before now answers 404.
  EXPECT_EQ(Guest("DELETE", prefix + key + "?token=" + open_, "", jwt).status, 200);
  auto gone = Guest("GET", status + "?token=" + open_, "", jwt);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Message(gone), "archive unavailable");
}

TEST_F(GuestRoutes, AChangedLinkEndsItsTokensAndALimitCountsSignIns) {
  auto jwt = SignInAsGuest(open_);
  ASSERT_FALSE(jwt.empty());
  // Changes the limit and the time of change together. The added second keeps the new time from
  // falling on the old one, however quickly the test runs.
  Exec("UPDATE file_sharings SET access_limit = 2, updated_at = now() + interval '1 second' WHERE token = $1", open_);
  const std::string list = "/api/v1/file-sharing/public/resources?token=" + open_;
  EXPECT_EQ(Guest("GET", list, "", jwt).status, 403);
  // The old JWT cannot be traded for a new one either; the guest has to sign in again from the
  // start.
  EXPECT_EQ(Message(Auth(open_, R"({"authType": "access-token", "accessToken": ")" + jwt + R"("})")),
            "invalid access token");
  auto first = SignInAsGuest(open_);
  auto second = SignInAsGuest(open_);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // The second sign-in takes the place of the first: both are counted, but only the newer token
  // still opens the link.
  EXPECT_EQ(Guest("GET", list, "", first).status, 403);
  EXPECT_EQ(Guest("GET", list, "", second).status, 200);
  // The limit of 2 is used up by the two sign-ins above. The listings made with their tokens do
  // not count, or the second one would have failed already.
  EXPECT_EQ(Message(Auth(open_, R"({"authType": "public"})")), "access limit reached");
  // The refused sign-in was not added to the count.
  EXPECT_EQ(Strings("SELECT accessed_times FROM file_sharings WHERE token = '" + open_ + "'"),
            (std::vector<std::string>{"2"}));
}

TEST_F(GuestRoutes, OnAnACLManagedDriveALinkShowsNoMoreThanItsCreatorMayRead) {
  const auto proj = root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/team-dir/.data/proj";
  std::ofstream(proj / "open.txt") << "o";
  std::ofstream(proj / "secret.txt") << "s";
  // alice creates the link, so it is her rights that bound what a guest gets to see through it.
  const std::string token = TokenOf(Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})"));
  ASSERT_FALSE(token.empty());
  // alice, the creator, may read the folder and open.txt; secret.txt is carl's alone.
  StartACLs({{"/", {{0x1200A9, 2001}, {0x1200A9, 2002}}},
             {"/proj", {{0x1200A9, 2001}, {0x1200A9, 2002}}},
             {"/proj/open.txt", {{0x1200A9, 2001}}},
             {"/proj/secret.txt", {{0x1200A9, 2002}}}});
  auto jwt = SignInAsGuest(token);
  ASSERT_FALSE(jwt.empty());
  const std::string q = "?token=" + token;
  auto list = Guest("GET", "/api/v1/file-sharing/public/resources" + q, "", jwt);
  ASSERT_EQ(list.status, 200) << json::serialize(list.body);
  std::vector<std::string> shown;
  for (const auto& i : list.body.at("data").at("items").as_array()) shown.emplace_back(i.at("path").as_string());
  // The hidden file is left out silently; the listing as a whole still succeeds.
  EXPECT_EQ(shown, (std::vector<std::string>{"proj/open.txt"}));
  // The counts have to shrink with the list, otherwise the total would tell a guest that something
  // is being kept back.
  EXPECT_EQ(list.body.at("data").at("numFiles").to_number<int>() + list.body.at("data").at("numDirs").to_number<int>(), 1);
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/files/proj/open.txt" + q, "", jwt).status, 200);
  // Hiding the file from the listing is not enough: asking for it by name must be refused too.
  auto secret = Guest("GET", "/api/v1/file-sharing/public/files/proj/secret.txt" + q, "", jwt);
  EXPECT_EQ(secret.status, 403);
  EXPECT_EQ(Message(secret), "access denied");
  // A selection fails as a whole when one item may not be read.
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/files/proj" + q + "&files=open.txt,secret.txt", "", jwt).status,
            403);
  auto found = Guest("GET", "/api/v1/file-sharing/public/search" + q + "&query=txt", "", jwt);
  ASSERT_EQ(found.status, 200);
  std::vector<std::string> hits;
  for (const auto& i : found.body.at("data").as_array()) hits.emplace_back(i.at("path").as_string());
  // The word "txt" is in both names, so a search that skipped the rights check would return two
  // hits.
  EXPECT_EQ(hits, (std::vector<std::string>{"proj/open.txt"}));
}

// The JWT is issued while alice is still active and only her own row is changed, not the link's.
// The refusal therefore comes from the check of the creator's status at each request, as the
// message shows: "Forbidden" and not "invalid access token".
TEST_F(GuestRoutes, ADeactivatedCreatorShowsGuestsNothing) {
  auto jwt = SignInAsGuest(open_);
  ASSERT_FALSE(jwt.empty());
  Exec("UPDATE users SET status = 'deactivated' WHERE id = $1::uuid", tvorm::ToString(alice_));
  const std::string q = "?token=" + open_;
  // A listing and a download, since either route could miss the check on its own.
  for (const std::string route : {"/resources", "/files/docs/a.txt"}) {
    auto r = Guest("GET", "/api/v1/file-sharing/public" + route + q, "", jwt);
    EXPECT_EQ(r.status, 403) << route;
    EXPECT_EQ(Message(r), "Forbidden") << route;
  }
}

// Signed-in users through links: alice's folder "docs" (the guests' open link) and her
// folder "proj" on the Team drive.
class LinkResources : public GuestRoutes {
 protected:
  void SetUp() override {
    // Must run first: open_ and alice_, which the next lines use, come from the base fixture.
    GuestRoutes::SetUp();
    mine_ = IDOf(open_);
    // Create gives the link's id, which is what the signed-in routes take in their path. Guest
    // routes need the token instead, which the ACL test looks up from this id.
    team_link_ = Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})");
    ASSERT_FALSE(mine_.empty());
    ASSERT_FALSE(team_link_.empty());
  }
  // Gives an empty string for an unknown token rather than reading the front of an empty list;
  // SetUp asserts against it.
  std::string IDOf(const std::string& token) {
    auto t = Strings("SELECT id FROM file_sharings WHERE token = '" + token + "'");
    return t.empty() ? std::string() : t.front();
  }
  // Sends a request through a link as a signed-in user. The link is named by id in the path and no
  // link token is passed, unlike the Guest calls.
  Reply Member(const std::string& method, const std::string& link, const std::string& rest, const Uuid& who,
               const std::string& body = "") {
    return Call(method, "/api/v1/file-sharing/links/" + link + rest, who, body);
  }
  // Indexes items by path so that tests do not depend on their order. Two items with one path
  // would become a single entry, and [] on an absent path adds an empty object, so callers check
  // size and contains first.
  static std::map<std::string, json::object> ByPath(const json::value& items) {
    std::map<std::string, json::object> out;
    for (const auto& i : items.as_array()) out[std::string(i.at("path").as_string())] = i.as_object();
    return out;
  }
  stdfs::path Docs() const { return root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data/docs"; }
  stdfs::path Proj() const { return root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/team-dir/.data/proj"; }

  std::string mine_, team_link_;
};

TEST_F(LinkResources, TheRoutesAnswersAndRefusals) {
  RunFile("links.txt", {{"mine", mine_}, {"teamlink", team_link_}});
}

TEST_F(LinkResources, SignedInUsersSeeWhatGuestsSeeWithTheOwnersNamed) {
  for (const std::string path : {"/", "/docs", "/docs/"}) {
    auto r = Member("GET", mine_, "/resources" + path, alice_);
    ASSERT_EQ(r.status, 200) << path << ": " << json::serialize(r.body);
    const auto& data = r.body.at("data").as_object();
    EXPECT_EQ(data.at("path"), "docs") << path;
    auto items = ByPath(data.at("items"));
    ASSERT_EQ(items.size(), 2U) << path;
    // Checked before the lookups below, which would otherwise insert empty objects and then throw
    // in at().
    ASSERT_TRUE(items.contains("docs/a.txt") && items.contains("docs/sub")) << path;
    EXPECT_EQ(items["docs/a.txt"].at("owner").at("fullName"), "Alice Archer");
    // Eleven is the length of "hello guest", the text the file holds.
    EXPECT_EQ(items["docs/a.txt"].at("size").to_number<int>(), 11);
    // An owner that cannot be read leaves the item unnamed.
    EXPECT_EQ(items["docs/sub"].at("owner").at("fullName"), "");
  }
  auto sub = Member("GET", mine_, "/resources/docs/sub", alice_);
  ASSERT_EQ(sub.status, 200);
  EXPECT_EQ(sub.body.at("data").at("path"), "docs/sub");
  // A guest's listing of the same link names nobody.
  auto jwt = SignInAsGuest(open_);
  auto guest = Guest("GET", "/api/v1/file-sharing/public/resources?token=" + open_, "", jwt);
  ASSERT_EQ(guest.status, 200);
  // The field is still there for a guest, only empty, so both kinds of viewer get items of the
  // same shape.
  EXPECT_EQ(ByPath(guest.body.at("data").at("items"))["docs/a.txt"].at("owner").at("fullName"), "");

  auto file = Member("GET", mine_, "/files/docs/a.txt", alice_);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, json::value("hello guest"));
  auto folder = Member("GET", mine_, "/files/docs?files=a.txt,sub&algo=tar", alice_);
  EXPECT_EQ(folder.status, 200);
  auto whole = Member("GET", mine_, "/files/docs/sub?algo=zip", alice_);
  EXPECT_EQ(whole.status, 200);
  // Both folder downloads are recorded in the order they were made. A request without files asks
  // for the whole folder, shown as a star.
  EXPECT_EQ(served_folders_, (std::vector<std::string>{"/docs [a.txt,sub] tar", "/docs/sub [*] zip"}));
}

TEST_F(LinkResources, ASignedInSearchKeepsToItsLocationAndNamesOwners) {
  // One match below docs/sub, one directly in docs and one beside the link's folder, so that each
  // location in the table gives a different answer if the bounds are wrong.
  std::ofstream(Docs() / "sub" / "q3-report.md") << "r";
  std::ofstream(Docs() / "report.txt") << "r";
  std::ofstream(Docs().parent_path() / "report-outside.txt") << "r";
  struct Case {
    std::string location;
    std::set<std::string> found;
  };
  // An empty location means the whole link and equals "/docs"; "/docs/sub" drops the match that
  // lies one level higher. This is where the signed-in search differs from a guest's, which
  // ignores the location.
  for (const auto& c : std::vector<Case>{{"", {"docs/report.txt", "docs/sub/q3-report.md"}},
                                         {"/docs", {"docs/report.txt", "docs/sub/q3-report.md"}},
                                         {"/docs/sub", {"docs/sub/q3-report.md"}}}) {
    auto r = Member("GET", mine_, "/search?query=report&location=" + c.location, alice_);
    ASSERT_EQ(r.status, 200) << c.location << ": " << json::serialize(r.body);
    auto items = ByPath(r.body.at("data"));
    std::set<std::string> found;
    for (const auto& [path, item] : items) {
      found.insert(path);
      EXPECT_EQ(item.at("owner").at("fullName"), "Alice Archer") << path;
      EXPECT_EQ(item.at("extension"), path.ends_with(".md") ? ".md" : ".txt") << path;
    }
    EXPECT_EQ(found, c.found) << c.location;
  }
  // bob is signed in but has no access through this link, and being a known user does not change
  // that.
  EXPECT_EQ(Member("GET", mine_, "/search?query=report", bob_).status, 403);
}

TEST_F(LinkResources, ASignedInArchiveIsTheUsersOwnAndIsToldWhenDone) {
  // An id chosen by the client, which lets it match the later notice to its own request.
  const std::string async = "0b7c1f9e-0000-4000-8000-0000000000aa";
  auto made = Member("POST", mine_, "/archives?asyncId=" + async, alice_, R"({"Algo": "zip", "Files": ["docs/a.txt"]})");
  ASSERT_EQ(made.status, 202) << json::serialize(made.body);
  const std::string prefix = "/api/v1/file-sharing/links/" + mine_ + "/archives/";
  // The chosen id becomes the first part of the archive's key.
  ASSERT_TRUE(made.location.starts_with(prefix + async + "/")) << made.location;
  const std::string key = made.location.substr(prefix.size());
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Member("GET", mine_, "/archives/" + key, alice_).status == 200; }));
  auto fetched = Member("GET", mine_, "/archives/" + key, alice_);
  ASSERT_TRUE(fetched.body.is_string());
  EXPECT_TRUE(fetched.body.as_string().starts_with("PK"));
  {
    // The notice comes from the background work that builds the archive, so the list is read under
    // its mutex. The inner block gives the lock back before further requests are made.
    const std::lock_guard lock(notices_mu_);
    ASSERT_FALSE(notices_.empty());
    const auto& last = notices_.back();
    EXPECT_EQ(last.event, "ARCHIVE_CREATED");
    EXPECT_EQ(last.user, tvorm::ToString(alice_));
    EXPECT_EQ(last.data.at("id").as_string(), async);
    EXPECT_EQ(last.data.at("location").as_string(), made.location);
    // The same event would carry an errorCode had the build failed, so its absence is part of what
    // success means.
    EXPECT_FALSE(last.data.contains("errorCode"));
  }
  // The id is used once while the archive lives.
  EXPECT_EQ(Member("POST", mine_, "/archives?asyncId=" + async, alice_, R"({"Algo": "zip"})").status, 409);
  // Nobody else finds it: a guest of the same link, or another user through a link on Team.
  auto jwt = SignInAsGuest(open_);
  // The guest holds a valid token for the very same link and still gets 404: an archive belongs to
  // whoever asked for it, not to the link alone.
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/archives/" + key + "?token=" + open_, "", jwt).status, 404);
  EXPECT_EQ(Member("GET", team_link_, "/archives/" + key, carl_).status, 404);
  EXPECT_EQ(Member("DELETE", team_link_, "/archives/" + key, carl_).status, 404);
  // A guest's archive is not the user's either.
  auto guests = Guest("POST", "/api/v1/file-sharing/public/archives?token=" + open_, R"({"Algo": "zip"})", jwt);
  ASSERT_EQ(guests.status, 202);
  // Cuts the key out of the guest's Location; 10 is the length of "/archives/".
  const std::string guest_key = guests.location.substr(guests.location.rfind("/archives/") + 10);
  // The separation holds in the other direction too, even though alice is the link's creator.
  EXPECT_EQ(Member("GET", mine_, "/archives/" + guest_key, alice_).status, 404);

  EXPECT_EQ(Member("DELETE", mine_, "/archives/" + key, alice_).status, 200);
  EXPECT_EQ(Member("GET", mine_, "/archives/" + key, alice_).status, 404);
}

TEST_F(LinkResources, OnAnACLManagedDriveEveryViewerSeesNoMoreThanTheCreatorMayRead) {
  // The contents are chosen for their lengths: "open" must show up as size 4, while the five bytes
  // of "blind" must be reported as 0.
  std::ofstream(Proj() / "open.txt") << "open";
  std::ofstream(Proj() / "secret.txt") << "s";
  std::ofstream(Proj() / "blind.txt") << "blind";
  // alice, the creator, reads open.txt, may read blind.txt but not its attributes;
  // secret.txt is carl's alone.
  StartACLs({{"/", {{0x1200A9, 2001}, {0x1200A9, 2002}}},
             {"/proj", {{0x1200A9, 2001}, {0x1200A9, 2002}}},
             {"/proj/open.txt", {{0x1200A9, 2001}, {0x1200A9, 2002}}},
             {"/proj/blind.txt", {{0x120029, 2001}, {0x1200A9, 2002}}},
             {"/proj/secret.txt", {{0x1200A9, 2002}}}});
  // The guest routes need the link's token, and SetUp kept only its id.
  const std::string token = Strings("SELECT token FROM file_sharings WHERE id = '" + team_link_ + "'").front();
  auto jwt = SignInAsGuest(token);
  ASSERT_FALSE(jwt.empty());
  // Two viewers behind one function type, so that the same checks run for a guest and for a
  // signed-in user. A request is given by its path below the link, and the function adds the
  // credentials.
  const std::vector<std::pair<std::string, std::function<Reply(const std::string& rest)>>> viewers = {
      {"guest", [&](const std::string& rest) {
         // The token is joined with "?" or "&" depending on whether the request already has a
         // query: "/search?query=txt" gets "&token=", "/resources/" gets "?token=".
         const auto q = rest.find('?') == std::string::npos ? "?token=" + token : "&token=" + token;
         return Guest("GET", "/api/v1/file-sharing/public" + rest + q, "", jwt);
       }},
      // carl may read everything himself; the link still shows what alice may.
      {"carl", [&](const std::string& rest) { return Member("GET", team_link_, rest, carl_); }},
  };
  for (const auto& [who, get] : viewers) {
    auto list = get("/resources/");
    ASSERT_EQ(list.status, 200) << who << ": " << json::serialize(list.body);
    auto items = ByPath(list.body.at("data").at("items"));
    // Two of the three files: secret.txt must be missing for carl as well, although he could open
    // it directly on the drive.
    ASSERT_EQ(items.size(), 2U) << who;
    ASSERT_TRUE(items.contains("proj/open.txt") && items.contains("proj/blind.txt")) << who;
    EXPECT_EQ(list.body.at("data").at("numFiles").to_number<int>(), 2) << who;
    EXPECT_EQ(list.body.at("data").at("numDirs").to_number<int>(), 0) << who;
    EXPECT_EQ(items["proj/open.txt"].at("size").to_number<int>(), 4) << who;
    // Both files were written moments ago, so equal times would mean that the withheld attributes
    // had come through or that both had been blanked.
    EXPECT_NE(items["proj/open.txt"].at("modifyTime"), items["proj/blind.txt"].at("modifyTime")) << who;
    // Readable without its attributes: no size, times at the Unix epoch.
    EXPECT_EQ(items["proj/blind.txt"].at("size").to_number<int>(), 0) << who;
    EXPECT_TRUE(items["proj/blind.txt"].at("modifyTime").as_string().starts_with("1970-01-01T00:00:00")) << who;

    EXPECT_EQ(get("/files/proj/secret.txt").status, 403) << who;
    // Streaming goes through the same gate as the download; a route of its own would otherwise be
    // a way around it.
    EXPECT_EQ(get("/streaming/proj/secret.txt/vod.m3u8").status, 403) << who;
    // The gate lets the readable file through; a text is no video, and the media tools
    // refuse it as unsupported.
    auto remux = get("/streaming/proj/open.txt/vod.m3u8");
    EXPECT_EQ(remux.status, 403) << who;
    // The status is 403 here too, just as for the forbidden file. The word "probe" in the body is
    // what shows that the media tools were reached and the rights check was passed.
    EXPECT_NE(json::serialize(remux.body).find("probe"), std::string::npos) << who << ": " << json::serialize(remux.body);
    auto found = get("/search?query=txt");
    ASSERT_EQ(found.status, 200) << who;
    auto hits = ByPath(found.body.at("data"));
    EXPECT_EQ(hits.size(), 2U) << who;
    EXPECT_FALSE(hits.contains("proj/secret.txt")) << who;
    // The search blanks the unreadable attributes in the same way as the listing.
    EXPECT_EQ(hits["proj/blind.txt"].at("size").to_number<int>(), 0) << who;
    // The archive of the whole folder leaves secret.txt out.
    served_folders_.clear();
    EXPECT_EQ(get("/files/proj?algo=zip").status, 200) << who;
    // The star stands for the whole folder that was asked for, and the names after it are the ones
    // the creator may read.
    EXPECT_EQ(served_folders_, (std::vector<std::string>{"/proj [*,blind.txt,open.txt] zip"})) << who;
  }
}



// alice's folder "docs" open to guest uploads of any size.
class GuestUploads : public GuestRoutes {
 protected:
  void SetUp() override {
    GuestRoutes::SetUp();
    ASSERT_TRUE(switches_->Update(pellix::Context::Background(), std::nullopt, true));
    // The link is changed before the sign-in below, so that jwt_ is issued for the link as it then
    // stands.
    Exec("UPDATE file_sharings SET upload_enabled = true, size_limit_mode = 'unlimited' WHERE token = $1", open_);
    jwt_ = SignInAsGuest(open_);
    ASSERT_FALSE(jwt_.empty());
    docs_ = root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data/docs";
  }
  // Opens a tus upload: metadata and length travel in headers and the body stays empty. An empty
  // length leaves the Upload-Length header out altogether, which is how the missing length is
  // tested.
  Reply Start(const fileupload::MetaData& meta, const std::string& length) {
    std::vector<std::pair<std::string, std::string>> h = {{"Tus-Resumable", "1.0.0"},
                                                          {"Upload-Metadata", fileupload::FormatMetadataHeader(meta)}};
    if (!length.empty()) h.emplace_back("Upload-Length", length);
    return Guest("POST", "/api/v1/file-sharing/public/uploads?token=" + open_, "", jwt_, "203.0.113.7", h);
  }
  // Sends one chunk; offset is the number of bytes already sent for this upload. The key "-" means
  // the upload's own key, an empty one leaves the header out, and any other value is sent as
  // given.
  Reply Send(const Reply& started, std::int64_t offset, const std::string& bytes, std::string key = "-") {
    if (key == "-") key = started.upload_key;
    std::vector<std::pair<std::string, std::string>> h = {{"Tus-Resumable", "1.0.0"},
                                                          {"Content-Type", "application/offset+octet-stream"},
                                                          {"Upload-Offset", std::to_string(offset)}};
    if (!key.empty()) h.emplace_back("X-Upload-Key", key);
    // The Location of an upload is relative to /api/v1/, unlike that of an archive, which carries
    // the full path.
    return Guest("PATCH", "/api/v1/" + started.location + "?token=" + open_, bytes, jwt_, "203.0.113.7", h);
  }
  // A file that is missing or cannot be opened reads as an empty string, so a comparison with the
  // expected content also proves that the file is there.
  static std::string Read(const stdfs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string jwt_;
  stdfs::path docs_;
};

// The hooks the upload store runs are refused when a member is left unset, by name.
TEST(GuestUploadHooks, AMemberLeftUnsetIsRefusedByName) {
  // Declared first because the trackers built below refer to it, and it must outlive them.
  fs::ThreadTimers timers;
  // Builds a complete set anew at each call, so a case can clear one member without touching the
  // next case's set.
  auto full = [&timers] {
    return GuestUploadHooks{
        .log = pellix::logger::Discard(),
        .batches = std::make_shared<fs::BatchTracker>(std::chrono::seconds(60), [](fs::BatchOutcome) {}, timers),
        .detector = std::make_shared<fs::AbnormalUploadDetector>(
            pellix::logger::Discard(), nullptr, [](const std::string&) { return pellix::Result<std::int64_t>(0); },
            [](const fs::VolumeAlert&) {}),
        .drive_of = [](const pellix::Context&, tvpath::DriveFilePath&) { return GuestDrive{}; },
        .uploaded = [](const std::string&, const std::string&, const std::string&) {}};
  };
  // Pairs the name expected in the refusal with the change that clears that member. The last
  // function builds the hooks, which must succeed for the complete set.
  pellix::testing::ExpectRefused<GuestUploadHooks>(
      full(),
      {
          {"api::filesharing::GuestUploadHooks.batches", [](GuestUploadHooks& h) { h.batches = nullptr; }},
          {"api::filesharing::GuestUploadHooks.detector", [](GuestUploadHooks& h) { h.detector = nullptr; }},
          {"api::filesharing::GuestUploadHooks.drive_of", [](GuestUploadHooks& h) { h.drive_of = nullptr; }},
          {"api::filesharing::GuestUploadHooks.uploaded", [](GuestUploadHooks& h) { h.uploaded = nullptr; }},
      },
      [](GuestUploadHooks h) { EXPECT_NE(NewGuestUploadHooks(std::move(h)), nullptr); });
}

TEST_F(GuestUploads, OnADriveNFSClientsAlsoWriteTheTargetFolderGetsGroupAccessFirst) {
  // A personal drive is never exported over NFS.
  ASSERT_EQ(Start({{"guest-name", "Ann"}, {"filename", "a.txt"}}, "1").status, 201);
  EXPECT_TRUE(nfs_fixed_.empty());
  // Start reads open_ and jwt_, so pointing both at a link on the Team drive sends the later
  // uploads there. olga creates it, on a folder of her choice.
  open_ = TokenOf(Create(olga_, R"({"type": "public", "path": "/shared/Team/plan"})"));
  Exec("UPDATE file_sharings SET upload_enabled = true, size_limit_mode = 'unlimited' WHERE token = $1", open_);
  jwt_ = SignInAsGuest(open_);
  ASSERT_FALSE(jwt_.empty());
  struct Case {
    std::string name;
    bool isolated;
    std::string dir;
    // The folders expected to be handed over for group access, as paths on the drive; empty when
    // nothing is to be done.
    std::vector<std::string> fixed;
  };
  // The folder that will receive the file is the one fixed, not always the link's own: dir
  // "in/deep" below the link's folder "/plan" gives "/plan/in/deep". No chunk is sent, so it
  // happens when the upload is created. An isolated drive is left alone.
  for (const auto& c : std::vector<Case>{{"the link's folder", false, "", {"/plan"}},
                                         {"a folder below it", false, "in/deep", {"/plan/in/deep"}},
                                         {"an NFS-isolated drive", true, "in", {}}}) {
    Exec("UPDATE shared_drives SET nfs_isolated = $1", c.isolated);
    // Cleared after the setting is changed and before the upload, so the list holds this case's
    // folders only.
    nfs_fixed_.clear();
    auto r = Start({{"guest-name", "Ann"}, {"filename", "a.txt"}, {"dir", c.dir}}, "1");
    EXPECT_EQ(r.status, 201) << c.name << ": " << json::serialize(r.body);
    EXPECT_EQ(nfs_fixed_, c.fixed) << c.name;
  }
}

TEST_F(GuestUploads, AnUploadLandsWithTheGuestsNameAndIsReportedOnceTheGuestIsIdle) {
  auto started = Start({{"guest-name", "Ann"}, {"filename", "Report.PDF"}, {"dir", "new/deep"}}, "5");
  ASSERT_EQ(started.status, 201) << json::serialize(started.body);
  // The id starts with "guest-", and the route is the public one.
  EXPECT_TRUE(started.location.starts_with("file-sharing/public/uploads/guest-")) << started.location;
  ASSERT_FALSE(started.upload_key.empty());
  auto sent = Send(started, 0, "hello");
  // All five announced bytes arrive in one chunk, so this request also completes the upload and
  // puts the file in place.
  ASSERT_EQ(sent.status, 204) << json::serialize(sent.body);
  const stdfs::path landed = docs_ / "new/deep/Report.PDF";
  EXPECT_EQ(Read(landed), "hello");
  // Recorded as the guest's file activity at once, with the link and the landed path.
  ASSERT_EQ(uploaded_.size(), 1u);
  EXPECT_TRUE(uploaded_[0].ends_with(" Ann " + landed.string())) << uploaded_[0];
  // The record starts with the link's id followed by a space; a leading space would mean that the
  // id was empty.
  EXPECT_FALSE(uploaded_[0].starts_with(" ")) << "the link id is known";
  char name[64] = {};
  // The guest's name is stored with the file as an extended attribute, which survives
  // independently of the database.
  const ssize_t n = ::getxattr(landed.c_str(), std::string(kGuestNameAttribute).c_str(), name, sizeof(name));
  // Skips the check only where the file system has no extended attributes. With any other error n
  // is negative, the name is compared as empty, and the test fails.
  if (n >= 0 || errno != ENOTSUP) {
    EXPECT_EQ(std::string(name, n > 0 ? n : 0), "Ann");
  }
  // The report waits for the guest to stay away for the idle time.
  timers_.Advance(std::chrono::seconds(59));
  // One second short of the idle time nothing may be reported yet; the next second makes it 60 and
  // closes the batch. The time is moved by hand, so the test does not really wait.
  EXPECT_TRUE(reported_.empty());
  timers_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].key.guest_name, "Ann");
  EXPECT_EQ(reported_[0].key.guest_ip, "203.0.113.7");
  EXPECT_EQ(reported_[0].succeeded, (std::vector<std::string>{"Report.PDF"}));
  // Both "new" and "new/deep" were made, but only the topmost new folder is listed.
  EXPECT_EQ(reported_[0].new_folders, (std::vector<std::string>{(docs_ / "new").string()}));
  // The report names the drive by its id and display name, not by its folder.
  EXPECT_EQ(reported_[0].drive_id, "drive-of-alice");
  // The display name, where the folder on disk is called "alice".
  EXPECT_EQ(reported_[0].drive_name, "Alice's Drive");
  const auto events = center_->Entries();
  EXPECT_TRUE(std::ranges::any_of(events, [](const auto& e) { return e.legacy && e.legacy->type == "guestUploadCreated"; }));
}

// The target folder is checked when the upload is created, but the file lands only with the last
// byte. Between the two, the test puts a symbolic link in the folder's place, and the landing has
// to fail instead of following it out of the drive.
TEST_F(GuestUploads, AFolderSwappedForALinkBeforeTheLastByteWritesNothingOutsideTheDrive) {
  const stdfs::path outside = tmp_.path() / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(docs_ / "kept");
  struct Case {
    std::string name;
    std::string dir;      // where the guest uploads
    std::string swapped;  // the folder beneath docs that becomes a link meanwhile
  };
  // The link replaces a folder that is not there yet, one that is, and one that is a parent of the
  // target. The third shows that looking at the last part of the path alone would not do.
  const std::vector<Case> cases = {
      {"a folder to be made", "fresh", "fresh"},
      {"an existing folder", "kept", "kept"},
      {"a parent of a folder to be made", "kept/inner", "kept"},
  };
  for (const auto& c : cases) {
    auto started = Start({{"guest-name", "Eve"}, {"filename", "x.txt"}, {"dir", c.dir}}, "3");
    ASSERT_EQ(started.status, 201) << c.name << ": " << json::serialize(started.body);
    // Two of the three bytes are sent, so the upload is still open when the folder is swapped.
    ASSERT_EQ(Send(started, 0, "ab").status, 204) << c.name;
    // Does nothing for "fresh", which does not exist yet; remove_all takes an absent path without
    // an error.
    stdfs::remove_all(docs_ / c.swapped);
    stdfs::create_directory_symlink(outside, docs_ / c.swapped);
    auto last = Send(started, 2, "c");
    // Any error status will do here; what counts is the empty folder checked next.
    EXPECT_GE(last.status, 400) << c.name;
    EXPECT_TRUE(stdfs::is_empty(outside)) << c.name;
    // Removes the symbolic link itself and not the folder it points to.
    stdfs::remove(docs_ / c.swapped);
    // The next cases need "kept" as a real folder again; for the first case, which never touched
    // it, the call changes nothing.
    stdfs::create_directories(docs_ / "kept");
  }
}

TEST_F(GuestUploads, WhatACreationIsRefused) {
  struct Case {
    std::string name;
    fileupload::MetaData meta;
    std::string length;
    int status;
    std::string code;
  };
  // Valid on its own, so each case below fails for the one thing it changes.
  const fileupload::MetaData good = {{"guest-name", "Ann"}, {"filename", "a.txt"}};
  auto with = [&](std::string key, std::string value) {
    auto m = good;
    m[key] = std::move(value);
    return m;
  };
  // The two bad lengths fail differently: "12x" is no number and gives E_INVALID_VALUE, while "-1"
  // can be read as a number and is refused by the size limit.
  const std::vector<Case> cases = {
      {"no guest name", {{"filename", "a.txt"}}, "1", 400, "E_INVALID_GUEST_NAME"},
      {"a guest name of 17 characters", with("guest-name", std::string(17, 'g')), "1", 400, "E_INVALID_GUEST_NAME"},
      {"a slash in the file name", with("filename", "a/b.txt"), "1", 400, "E_INVALID_FILENAME"},
      {"a folder that climbs", with("dir", "../x"), "1", 400, "E_INVALID_DIR"},
      {"an absolute folder", with("dir", "/etc"), "1", 400, "E_INVALID_DIR"},
      {"a type that is not allowed", with("filename", "run.sh"), "1", 400, "E_FILE_TYPE_NOT_ALLOWED"},
      {"no length", good, "", 400, "E_INVALID_VALUE"},
      {"a length that is no number", good, "12x", 400, "E_INVALID_VALUE"},
      {"a negative length", good, "-1", 400, "E_EXCEED_FILE_SIZE_LIMIT"},
  };
  for (const auto& c : cases) {
    auto r = Start(c.meta, c.length);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << json::serialize(r.body);
    // An answer without "err" gives an empty string here, so a creation that wrongly succeeds
    // shows up as a mismatch and not as an exception. The code is compared in its serialized form,
    // hence the quotes around it.
    EXPECT_EQ(r.body.is_object() && r.body.as_object().contains("err") ? json::serialize(r.body.at("err").at("code"))
                                                                        : std::string(),
              "\"" + c.code + "\"")
        << c.name;
  }
  // A limited link refuses a file above its limit.
  Exec("UPDATE file_sharings SET size_limit_mode = 'custom', max_upload_file_size = 4 WHERE token = $1", open_);
  // The link's row has changed, so the guest signs in again and the next uploads are judged by the
  // new limit.
  jwt_ = SignInAsGuest(open_);
  EXPECT_EQ(Start(good, "5").status, 400);
  // The limit is inclusive: with a maximum of 4, a file of 4 bytes is taken and one of 5 is not.
  EXPECT_EQ(Start(good, "4").status, 201);
  // A link that does not take uploads.
  Exec("UPDATE file_sharings SET upload_enabled = false WHERE token = $1", open_);
  jwt_ = SignInAsGuest(open_);
  auto off = Start(good, "1");
  // 403 rather than the 400 of the cases above: the request itself is fine, but the link does not
  // allow it.
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(json::serialize(off.body.at("err").at("code")), "\"E_GUEST_UPLOAD_NOT_ALLOWED\"");
}

// A guest's upload is held to the drive's room as every upload is: a length that does not
// fit is refused when the upload is made, and a chunk that does not fit beside what the
// drive holds (another upload's bytes included) is refused before a byte of it is written,
// both 507 E_INSUFFICIENT_DISK_QUOTA; the refused chunk's file goes into the guest's
// batch as one that lacked room.
TEST_F(GuestUploads, UploadsMustFitTheDrivesRoom) {
  // Ten bytes left in alice's drive.
  auto now = Room(this).DriveQuotaGet(pellix::Context::Background(), docs_.parent_path().parent_path().string(), false);
  ASSERT_TRUE(now);
  // The cap is set relative to what the drive holds at this moment, so the room is 10 bytes
  // whatever the fixture has put there.
  room_cap_ = now->usage + 10;
  const fileupload::MetaData a = {{"guest-name", "Ann"}, {"filename", "room-a.txt"}};
  const fileupload::MetaData b = {{"guest-name", "Ann"}, {"filename", "room-b.txt"}};
  auto big = Start(a, "11");
  EXPECT_EQ(big.status, 507);
  EXPECT_EQ(json::serialize(big.body.at("err").at("code")), "\"E_INSUFFICIENT_DISK_QUOTA\"");
  auto one = Start(a, "6");
  // Both uploads of 6 bytes are accepted although together they need 12: creating one reserves
  // nothing, and each of them fits into the 10 bytes by itself.
  auto two = Start(b, "6");
  ASSERT_EQ(one.status, 201);
  ASSERT_EQ(two.status, 201);
  EXPECT_EQ(Send(one, 0, "aaaaaa").status, 204);
  // After the first file 4 bytes are left, so these 6 no longer fit. The check has to be made
  // again for each chunk, as the one at creation is out of date by now.
  auto refused = Send(two, 0, "bbbbbb");
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(json::serialize(refused.body.at("err").at("code")), "\"E_INSUFFICIENT_DISK_QUOTA\"");
  EXPECT_FALSE(stdfs::exists(docs_ / "room-b.txt"));
  EXPECT_EQ(Read(docs_ / "room-a.txt"), "aaaaaa");
  // The guest's batch holds the refused file as one that lacked room.
  timers_.Advance(std::chrono::seconds(60));
  // One report for both files, since the same guest on the same link fills one batch.
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].succeeded, (std::vector<std::string>{"room-a.txt"}));
  EXPECT_EQ(reported_[0].failed, (std::vector<std::string>{"room-b.txt"}));
  // The text that GuestReporter compares the reason with; any other wording would be taken for a
  // failure of another kind, without event or mail for it.
  EXPECT_EQ(reported_[0].failure_reason, "Insufficient Storage");
}

TEST_F(GuestUploads, LaterRequestsNeedTheUploadsOwnKey) {
  auto one = Start({{"guest-name", "Ann"}, {"filename", "one.txt"}}, "2");
  // A second upload by the same guest on the same link, so that its key is genuine and only
  // belongs to the wrong upload.
  auto two = Start({{"guest-name", "Ann"}, {"filename", "b.txt"}}, "2");
  ASSERT_EQ(one.status, 201);
  ASSERT_EQ(two.status, 201);
  auto none = Send(one, 0, "ab", "");
  // A missing key and a wrong one are both 403 and differ only in the message.
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(json::serialize(none.body.at("err").at("msg")), "\"missing upload key\"");
  auto other = Send(one, 0, "ab", two.upload_key);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(json::serialize(other.body.at("err").at("msg")), "\"invalid upload key\"");
  // The key belongs to its own link: presented with another upload link's credentials it
  // is refused.
  Exec("UPDATE file_sharings SET upload_enabled = true, size_limit_mode = 'unlimited' WHERE token = $1", secret_);
  const std::string secret_jwt = SignInAsGuest(secret_, R"({"authType": "password", "password": "pw"})");
  ASSERT_FALSE(secret_jwt.empty());
  // Written out instead of using Send, which always goes through open_ and jwt_; here the upload
  // and its key are right and the link is the wrong one.
  auto foreign = Guest("PATCH", "/api/v1/" + one.location + "?token=" + secret_, "ab", secret_jwt, "203.0.113.7",
                       {{"Tus-Resumable", "1.0.0"},
                        {"Content-Type", "application/offset+octet-stream"},
                        {"Upload-Offset", "0"},
                        {"X-Upload-Key", one.upload_key}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(json::serialize(foreign.body.at("err").at("msg")), "\"invalid upload key\"");
  // A changed link ends the keys of its unfinished uploads.
  Exec("UPDATE file_sharings SET updated_at = now() + interval '1 second' WHERE token = $1", open_);
  // Signs in again so that the JWT is current and only the upload's key is out of date; otherwise
  // the refusal could come from the JWT.
  jwt_ = SignInAsGuest(open_);
  auto stale = Send(one, 0, "ab");
  EXPECT_EQ(stale.status, 403) << json::serialize(stale.body);
  // None of the refused chunks left a file behind, though two of them carried all of its bytes
  // with a key that was once good.
  EXPECT_FALSE(stdfs::exists(docs_ / "one.txt"));
  // The signed-in routes never reach a guest's upload: the store marks it.
  auto origin = upload_store_->GetUploadOrigin(pellix::Context::Background(), two.location.substr(two.location.rfind('/') + 1));
  ASSERT_TRUE(origin);
  // The store is asked by the upload's id, which is the last part of its Location.
  EXPECT_EQ(origin->origin, "guest");
}

}  // namespace tavix::api::filesharing::testing
