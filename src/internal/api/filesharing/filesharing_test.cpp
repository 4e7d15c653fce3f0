/*
 * Drives the share-link routes through a shared fixture, and checks two of their helpers on their
 * own. The fixture tests call the routes as named users, then compare the answers with the state
 * left behind: database rows, revoked tokens, published entries and mails. Longer request
 * sequences run from text files through `RunFile`, which takes the ids of links the test has just
 * made by name. The checks after such a run rest on what it changed, so the order of steps inside
 * a test matters. The last two tests use no fixture and walk tables of cases.
 */
#include "internal/api/filesharing/fixture_test.h"

namespace tavix::api::filesharing::testing {

TEST_F(FileSharingRoutes, TheSwitchAndItsSettings) {
  RunFile("switch.txt");
  // Two switches on and two off, each reported with the owner's name.
  std::vector<std::string> reported;
  // Joins the two forms of each entry, the legacy type and the catalogue message, so one
  // comparison covers both. The vector also fixes the order: on, off, on, off.
  for (const auto& e : center_->Entries()) reported.push_back(e.legacy->type + " " + e.catalogue.message);
  EXPECT_EQ(reported, (std::vector<std::string>{"fileSharingEnabled SharedLinksPermissionEnabledV1",
                                                "fileSharingDisabled SharedLinksPermissionDisabledV1",
                                                "fileSharingEnabled SharedLinksPermissionEnabledV1",
                                                "fileSharingDisabled SharedLinksPermissionDisabledV1"}));
}

TEST_F(FileSharingRoutes, SwitchingOffRemovesEveryLinkAndRevokesItsToken) {
  // With the switch off the link rows answer 403, as the end of this test shows, so links can be
  // made only after this.
  Enable();
  Create(alice_, R"({"type": "public", "path": "/mydrive/docs"})");
  Create(alice_, R"({"type": "public", "path": "/shared/Team/proj", "password": "pw"})");
  // Stops here unless both links exist; otherwise the count of 0 after switching off would prove
  // nothing.
  ASSERT_EQ(Count(), 2);
  auto off = Call("PATCH", "/api/v1/file-sharing/settings", olga_, R"({"enabled": false})");
  EXPECT_EQ(off.status, 204);
  EXPECT_EQ(Count(), 0);
  auto revoked = revoker_.Revoked();
  // The order in which links lose their tokens is not part of the check, so the tokens are sorted
  // before comparing.
  std::ranges::sort(revoked);
  EXPECT_EQ(revoked, (std::vector<std::string>{"token-1", "token-2"}));
  // Off, the link rows answer the guard's refusal; the guests' rows too, before any check.
  auto guarded = Call("GET", "/api/v1/file-sharing/links", alice_);
  EXPECT_EQ(guarded.status, 403);
  // Compares the serialized text rather than parsed values, so this also fixes the order of the
  // keys: `msg` before `code`.
  EXPECT_EQ(json::serialize(guarded.body),
            R"({"err":{"msg":"file sharing not enabled","code":"ErrFileSharingNotEnabled"}})");
  EXPECT_EQ(Call("GET", "/api/v1/file-sharing/public/link-info?token=token-1", alice_).status, 403);
}

TEST_F(FileSharingRoutes, CreatingLinks) {
  Enable();
  RunFile("create.txt");
  // What the successful creations stored.
  EXPECT_EQ(Count("shared_drive_id IS NULL AND policy_id = '" + tvorm::ToString(profile_) + "'"), 2);
  // A link carries one of two drive columns: `policy_id` on a personal drive, `shared_drive_id` on
  // a shared one, with the other NULL. Two rows of the first kind and one of the second match the
  // three token configs checked below.
  EXPECT_EQ(Count("shared_drive_id = '" + tvorm::ToString(team_) + "' AND policy_id IS NULL"), 1);
  EXPECT_EQ(Count("password <> ''"), 1);
  // Comparing the filtered count with the total makes this hold for every stored link, so links
  // that were created without naming an upload limit cannot slip by with another value.
  EXPECT_EQ(Count("max_upload_file_size = 1000000000 AND size_limit_mode = 'preset'"), Count());
  // Must be an ASSERT: the next lines index the first element, which would be undefined behaviour
  // on an empty vector.
  ASSERT_EQ(tokens_.configs.size(), 3U);
  EXPECT_EQ(tokens_.configs[0].TTL, 315360000);
  EXPECT_EQ(tokens_.configs[0].MaxConnections, 6);
}

TEST_F(FileSharingRoutes, LinksOnADriveNamedByItsId) {
  Enable();
  RunFile("drives.txt");
  EXPECT_EQ(Count("shared_drive_id = '" + tvorm::ToString(team_) + "'"), 1);
  EXPECT_EQ(Count("policy_id = '" + tvorm::ToString(profile_) + "'"), 1);
  // One row for each drive and two in total: no third link was stored under some other drive.
  EXPECT_EQ(Count(), 2);
  // Both links list under either form of their item.
  for (const std::string& path : std::vector<std::string>{"shared/Team/proj", "drives/" + tvorm::ToString(team_) + "/files/proj",
                                                          "mydrive/docs",
                                                          "drives/" + tvorm::ToString(profile_) + "/files/docs"}) {
    // The four paths are two spellings of two items. A total of 1 for each spelling shows that
    // both resolve to the same stored link, whichever form it was created with.
    auto got = Call("GET", "/api/v1/file-sharing/resource-links/" + path, alice_);
    ASSERT_EQ(got.status, 200) << path << ": " << json::serialize(got.body);
    EXPECT_EQ(got.body.at("total"), 1) << path;
  }
}

TEST_F(FileSharingRoutes, ReadingAndListingLinks) {
  Enable();
  // Has to be the first link made: the test later expects it to hold "token-1".
  const std::string mine = Create(alice_, R"({"type": "public", "path": "/mydrive/docs", "password": "pw"})");
  const std::string team = Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})");
  const std::string only = Create(alice_, "{\"type\": \"users-only\", \"path\": \"/mydrive/notes.txt\", "
                                          "\"sharedWith\": [\"" + tvorm::ToString(bob_) + "\"]}");
  RunFile("read.txt", {{"mine", mine}, {"teamlink", team}, {"only", only}});

  // The full answer of one link, with its resource seen through the link.
  auto one = Call("GET", "/api/v1/file-sharing/links/" + mine, alice_);
  ASSERT_EQ(one.status, 200) << json::serialize(one.body);
  // A reference into `one.body`, so `one` has to outlive the checks that use it.
  const auto& d = one.body.at("data").as_object();
  EXPECT_EQ(d.at("token"), "token-1");
  EXPECT_EQ(d.at("type"), "public");
  EXPECT_EQ(d.at("hasPassword"), true);
  EXPECT_EQ(d.at("expiresAt"), "");
  EXPECT_EQ(d.at("driveId").as_string(), tvorm::ToString(profile_));
  EXPECT_EQ(d.at("createdBy").at("id").as_string(), tvorm::ToString(alice_));
  // The in-drive path "/docs" is shown from the shared item's own name: the folder itself as
  // "docs" and its child as "docs/sub". The caller's "/mydrive" prefix does not appear.
  EXPECT_EQ(d.at("resource").at("path"), "docs");
  EXPECT_EQ(d.at("resource").at("items").at(0).at("path"), "docs/sub");
  // Owners by name; an owner that cannot be read leaves the item unnamed, not the answer.
  EXPECT_EQ(d.at("resource").at("owner").at("fullName"), "Alice Archer");
  EXPECT_EQ(d.at("resource").at("owner").at("id").as_string(), tvorm::ToString(alice_));
  EXPECT_EQ(d.at("resource").at("items").at(0).at("owner").at("fullName"), "");

  // bob sees the users-only link naming him, without learning where its item lies.
  auto me = Call("GET", "/api/v1/file-sharing/links/me", bob_);
  ASSERT_EQ(me.status, 200);
  ASSERT_EQ(me.body.at("data").as_array().size(), 1U);
  EXPECT_EQ(me.body.at("data").at(0).at("id").as_string(), only);
  EXPECT_EQ(me.body.at("data").at(0).at("path"), "");

  // The listings: alice's own links and the Team link; carl views Team; olga manages
  // every shared-drive link; bob created nothing.
  for (const auto& [who, want] : std::vector<std::pair<Uuid, std::size_t>>{{alice_, 3}, {carl_, 1}, {olga_, 1}, {bob_, 0}}) {
    // This listing is not about being named on a link: bob gets 0 here although `links/me` has
    // just returned one for him. Managing shared drives does not open personal ones either: olga
    // gets the Team link alone, not the two on alice's own drive.
    auto all = Call("GET", "/api/v1/file-sharing/links", who);
    ASSERT_EQ(all.status, 200) << json::serialize(all.body);
    EXPECT_EQ(all.body.at("type"), "collection");
    EXPECT_EQ(all.body.at("data").as_array().size(), want) << tvorm::ToString(who);
    EXPECT_EQ(all.body.at("total").as_int64(), static_cast<std::int64_t>(want));
  }
  auto item = Call("GET", "/api/v1/file-sharing/resource-links/shared/Team/proj", carl_);
  ASSERT_EQ(item.status, 200);
  ASSERT_EQ(item.body.at("data").as_array().size(), 1U);
  EXPECT_EQ(item.body.at("data").at(0).at("id").as_string(), team);
  EXPECT_EQ(item.body.at("data").at(0).at("resource").at("path"), "proj");

  // The item vanished: still 200, with no resource.
  stdfs::remove_all(root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data/docs");
  // The folder was removed straight from disk, so the link's row is still there and only its item
  // is missing. This comes last because the earlier checks read that folder.
  auto gone = Call("GET", "/api/v1/file-sharing/links/" + mine, alice_);
  ASSERT_EQ(gone.status, 200) << json::serialize(gone.body);
  EXPECT_TRUE(gone.body.at("data").at("resource").is_null());
}

TEST_F(FileSharingRoutes, ChangingAndRemovingLinks) {
  Enable();
  const std::string mine = Create(alice_, R"({"type": "public", "path": "/mydrive/docs", "accessLimit": 2})");
  const std::string team = Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})");
  const std::string plan = Create(alice_, R"({"type": "public", "path": "/shared/Team/plan"})");
  const std::string only = Create(alice_, "{\"type\": \"users-only\", \"path\": \"/mydrive/notes.txt\", "
                                          "\"sharedWith\": [\"" + tvorm::ToString(bob_) + "\"]}");
  // Puts the link in the used-up state directly: 2 accesses against a limit of 2, and a revocation
  // time. It has to run before the request file, whose change of the limit is what the checks
  // below look at.
  Exec("UPDATE file_sharings SET accessed_times = 2, revoked_at = now() WHERE id = $1::uuid", mine);
  RunFile("change.txt", {{"mine", mine}, {"teamlink", team}, {"plan", plan}, {"only", only}});

  // A new limit made the used-up link usable again.
  auto lifted = manager_->store().GetByID(pellix::Context::Background(), *tvorm::ParseUuid(mine));
  // Read from the store instead of a route, so the columns themselves are checked. The limit went
  // from 2 to 5, the access counter back to 0 and the revocation time was cleared.
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->access_limit, 5);
  EXPECT_EQ(lifted->accessed_times, 0);
  EXPECT_TRUE(tvorm::IsZero(lifted->revoked_at));
  // The users-only link names carl now, not bob.
  auto with = Db()->QueryRow(pellix::Context::Background(),
                             "SELECT string_agg(user_id::text, ',') FROM file_sharings_users WHERE file_sharing_id = $1::uuid",
                             only);
  // Two layers are checked before the double dereference: that the query succeeded and that it
  // returned a row. `string_agg` joins all ids with commas, so equality with carl's id alone also
  // proves that no second user is left on the link.
  ASSERT_TRUE(with && *with);
  EXPECT_EQ((**with)[0].Text(), tvorm::ToString(carl_));
  // The one deletion revoked its token.
  EXPECT_EQ(revoker_.Revoked(), (std::vector<std::string>{"token-2"}));
  // Four links were made and one was deleted. The others, `mine`, `plan` and `only`, are the ones
  // this test still reads.
  EXPECT_EQ(Count(), 3);

  // Whoever changes a public link becomes its creator.
  auto changed = Call("PATCH", "/api/v1/file-sharing/links/" + plan, olga_, R"({"accessLimit": 3})");
  ASSERT_EQ(changed.status, 200) << json::serialize(changed.body);
  EXPECT_EQ(changed.body.at("data").at("createdBy").at("id").as_string(), tvorm::ToString(olga_));
  EXPECT_EQ(changed.body.at("data").at("accessLimit"), 3);
  // The answer above could name olga without the row having changed, so the stored creator is
  // checked as well.
  EXPECT_EQ(Count("id = '" + plan + "' AND created_by = '" + tvorm::ToString(olga_) + "'"), 1);
}

// A link's creator is mailed, by sign-on id and with the item's path on disk, when the
// link is made and when someone else removes it; never for a removal of one's own.
TEST_F(FileSharingRoutes, TheCreatorIsMailedOfItsLinksMadeAndRemovedByOthers) {
  Enable();
  sso_ids_[alice_] = "sso-alice";
  // The item's path on disk: the drive's folder on its pool (under the test's host root).
  const std::string team_dir = root_.string() + "/volume/" + std::string(kPool) + "/.srv/.tavix-drive/team-dir/.data/";
  // The sign-on id is set before this because the mail goes out during creation; a creator without
  // one is not mailed, as bob's link shows below.
  const std::string proj = Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})");
  const std::string plan = Create(alice_, R"({"type": "public", "path": "/shared/Team/plan"})");
  ASSERT_EQ(mails_, (std::vector<Mail>{{{"sso-alice"}, "share-link-created", {{"resource_path", team_dir + "proj"}}},
                                       {{"sso-alice"}, "share-link-created", {{"resource_path", team_dir + "plan"}}}}));
  // bob has no sign-on id: his link is made, nobody is mailed.
  ASSERT_FALSE(Create(bob_, R"({"type": "public", "path": "/mydrive/b"})").empty());
  EXPECT_EQ(mails_.size(), 2U);

  // `who` points at a fixture member, so the cases must not outlive the test object. `want` is the
  // full list of mails the removal may cause; an empty list means none.
  struct Case {
    std::string name;
    std::string link;
    Uuid* who;
    std::vector<Mail> want;
  };
  const std::vector<Case> cases = {
      {"the console's manager removes alice's link", proj, &olga_,
       {{{"sso-alice"}, "share-link-removed-by-admin", {{"resource_path", team_dir + "proj"}}}}},
      {"alice removes her own link", plan, &alice_, {}},
  };
  for (const auto& c : cases) {
    // Drops the creation mails and those of the previous case, so each comparison sees just the
    // mails of its own removal.
    mails_.clear();
    auto r = Call("DELETE", "/api/v1/file-sharing/links/" + c.link, *c.who);
    ASSERT_EQ(r.status, 200) << c.name << ": " << json::serialize(r.body);
    EXPECT_EQ(mails_, c.want) << c.name;
  }
}

// A mail the console refuses changes nothing of the answer: the link is made and removed.
TEST_F(FileSharingRoutes, AFailedLinkMailLeavesTheLinkAsAnswered) {
  Enable();
  sso_ids_[alice_] = "sso-alice";
  // Set before the first call, so the refusal meets both mails: the one for the creation and the
  // one for olga's removal of alice's link.
  mail_error_ = "remote access not enabled";
  const std::string proj = Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})");
  ASSERT_FALSE(proj.empty());
  EXPECT_EQ(Count(), 1);
  auto r = Call("DELETE", "/api/v1/file-sharing/links/" + proj, olga_);
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("data"), "OK");
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(mails_.empty());
}

TEST_F(FileSharingRoutes, TwoCreatesOnOneItemGiveOneLink) {
  Enable();
  const std::string body = R"({"type": "public", "path": "/shared/Team/proj"})";
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 2; ++i) {
    // `std::launch::async` is needed: under the default policy a call may be deferred until
    // `get()`, and the two would then run one after the other. `i` is captured by value because
    // the loop changes it while the threads run.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return Call("POST", "/api/v1/file-sharing/links", i == 0 ? alice_ : carl_, body).status;
    }));
  }
  // Either caller may win, so the statuses are compared without order. A multiset keeps
  // duplicates: two successes would show as {200, 200}, where a plain set would shrink them to
  // one. 403 is also what the error table answers for a duplicated link.
  std::multiset<int> statuses;
  for (auto& f : calls) statuses.insert(f.get());
  EXPECT_EQ(statuses, (std::multiset<int>{200, 403}));
  EXPECT_EQ(Count(), 1);
}

// Team under ACLs: alice reads "proj" and "plan" (read set 0x1200A9: list, traverse and
// read permissions among it), carl lists "proj" without reading its permissions and reads
// "plan", olga is a manager.
TEST_F(FileSharingRoutes, LinksOnAnACLManagedDrive) {
  // Link operations need every bit of `kShareLinkReadMask`, 0x20001. Alice's read set covers it:
  // 0x1200A9 & 0x20001 = 0x20001. Carl's rights on "proj" do not, since he cannot read its
  // permissions there.
  const auto [team, plan] = TeamLinksUnderACLs();

  // Listing: carl's roles show him both Team links, the ACLs only "plan"; a manager all.
  for (const auto& [who, want] : std::vector<std::pair<Uuid, std::vector<std::string>>>{
           {carl_, {plan}}, {alice_, {team, plan}}, {olga_, {team, plan}}}) {
    auto all = Call("GET", "/api/v1/file-sharing/links", who);
    ASSERT_EQ(all.status, 200) << json::serialize(all.body);
    std::vector<std::string> ids;
    for (const auto& l : all.body.at("data").as_array()) ids.emplace_back(l.at("id").as_string());
    // Both sides are sorted, so the check is about which links are visible and not about the order
    // of the listing.
    std::ranges::sort(ids);
    auto sorted = want;
    std::ranges::sort(sorted);
    EXPECT_EQ(ids, sorted) << tvorm::ToString(who);
  }
  // Runs after the listings because it ends with both links removed.
  RunFile("acl.txt", {{"teamlink", team}, {"plan", plan}});
  EXPECT_EQ(Count(), 0) << "alice removed both of her links";
}

TEST_F(FileSharingRoutes, OnAnACLManagedDriveALinkShowsTheViewersRightsAndHidesFromWhoMayNotReadThem) {
  const auto [team, plan] = TeamLinksUnderACLs();
  // Object equality in Boost.JSON ignores key order but needs the same keys on both sides. A right
  // the viewer lacks must therefore be absent from the answer; listing it as false would fail too.
  const json::object read_set{{"listReadData", true},   {"readExtendedAttributes", true}, {"traverseExecute", true},
                              {"readAttributes", true}, {"readPermissions", true}};
  json::object full;
  for (const auto* key : {"listReadData", "createFilesWrite", "createFoldersAppend", "readExtendedAttributes",
                          "writeExtendedAttributes", "traverseExecute", "deleteSubfolderFiles", "readAttributes",
                          "writeAttributes", "delete", "readPermissions", "changePermissions", "takeOwnership"}) {
    full[key] = true;
  }
  // One link: the viewer's own rights on its item; a manager holds them all.
  for (const auto& [who, want] : std::vector<std::pair<Uuid, json::object>>{{carl_, read_set}, {olga_, full}}) {
    auto one = Call("GET", "/api/v1/file-sharing/links/" + plan, who);
    ASSERT_EQ(one.status, 200) << json::serialize(one.body);
    EXPECT_EQ(one.body.at("data").at("resource").at("acl").at("effectivePermissions"), want) << tvorm::ToString(who);
  }
  // The links of one item: only to who may list it and read its permissions.
  struct Case {
    Uuid who;
    std::string path;
    std::vector<std::string> links;
  };
  for (const auto& c : std::vector<Case>{{carl_, "/shared/Team/proj", {}},
                                         {carl_, "/shared/Team/plan", {plan}},
                                         {alice_, "/shared/Team/proj", {team}},
                                         {olga_, "/shared/Team/proj", {team}}}) {
    // Each path brings its own leading slash, so the prefix ends without one. Lacking the rights
    // is not an error on this row: carl gets 200 with an empty list for "proj", although a link
    // exists there.
    auto r = Call("GET", "/api/v1/file-sharing/resource-links" + c.path, c.who);
    ASSERT_EQ(r.status, 200) << json::serialize(r.body);
    std::vector<std::string> ids;
    for (const auto& l : r.body.at("data").as_array()) ids.emplace_back(l.at("id").as_string());
    EXPECT_EQ(ids, c.links) << tvorm::ToString(c.who) << " " << c.path;
  }
}

// Paths through a link begin with the shared item's name.
TEST(LinkRelativePath, BeginsWithTheSharedItemsName) {
  struct Case {
    std::string base, path, want;
  };
  // The match works on whole path segments. "/Projects/20245/x" begins with the text
  // "/Projects/2024" but does not lie below it, so the whole path is kept after the name:
  // "2024/Projects/20245/x", not "20245/x". A trailing slash on the base changes nothing. The
  // root's own name is "/", which gives "/a/b", while an empty base has no name and just drops the
  // leading slash.
  const std::vector<Case> cases = {
      {"/Projects/2024", "/Projects/2024/a/b.txt", "2024/a/b.txt"},
      {"/Projects/2024", "/Projects/2024", "2024"},
      {"/Projects/2024/", "/Projects/2024/a", "2024/a"},
      {"/notes.txt", "/notes.txt", "notes.txt"},
      {"/Projects/2024", "/Projects/20245/x", "2024/Projects/20245/x"},
      {"/", "/a/b", "/a/b"},
      {"", "/a/b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkRelativePath(c.base, c.path), c.want) << c.base << " " << c.path;
}

// The error table: each failure answers by its identity; failures printing alike stay apart.
TEST(SendFileSharingError, AnswersByIdentity) {
  struct Case {
    std::string name;
    pellix::Error err;
    int status;
    std::string body;
  };
  // The two "invalid path" errors carry the same text but get different bodies, so matching on the
  // message would not do. Some request details have a code of their own, the rest fall back to
  // ErrBadRequest, and personal uploads being off answers 403 instead of 400. Escape, join and
  // missing permission all read "Forbidden", which hides the cause. An ACL error below 500 keeps
  // its text; from 500 on it is replaced, so "smbd gone" does not reach the client.
  const std::vector<Case> cases = {
      {"size limit detail", fs::RequestError(fs::kErrInvalidSizeLimitMode), 400,
       R"({"err":{"msg":"invalid request: invalid size limit mode","code":"E_INVALID_SIZE_LIMIT_MODE"}})"},
      {"other request detail", fs::RequestError(fs::kErrUnknownType), 400,
       R"({"err":{"msg":"invalid request: unknown type","code":"ErrBadRequest"}})"},
      {"personal uploads off", fs::RequestError(fs::kErrPersonalDriveGuestUploadNotAllowed), 403,
       R"({"err":{"msg":"invalid request: personal drive guest upload is not currently allowed","code":"E_NON_ADMIN_PERSONAL_DRIVE_GUEST_UPLOAD_NOT_ENABLED"}})"},
      {"folder only", fs::RequestError(fs::kErrGuestUploadFolderOnly), 400,
       R"({"err":{"msg":"invalid request: guest upload is only available on a folder","code":"E_GUEST_UPLOAD_FOLDER_ONLY"}})"},
      {"the API's invalid path", api::kInvalidPath, 400,
       R"({"err":{"msg":"invalid path","data":[],"metadata":null},"type":"single","data":null})"},
      {"the links' invalid path", fs::kErrInvalidPath, 400, R"({"err":{"msg":"invalid path","code":"ErrBadRequest"}})"},
      {"the API's invalid body", api::kInvalidRequestBody, 400,
       R"({"err":{"msg":"invalid request body","data":[],"metadata":null},"type":"single","data":null})"},
      {"link not found", fs::kErrFileSharingNotFound, 404,
       R"({"err":{"msg":"file sharing link not found","code":"ErrNotFound"}})"},
      {"escape", fs::kErrResourcePathEscape, 403, R"({"err":{"msg":"Forbidden","code":"ErrForbidden"}})"},
      {"join", fs::kErrInvalidResourcePath, 403, R"({"err":{"msg":"Forbidden","code":"ErrForbidden"}})"},
      {"no permission", fs::kErrNoPermission, 403, R"({"err":{"msg":"Forbidden","code":"ErrForbidden"}})"},
      {"password", fs::PasswordChallengeFailed(), 403,
       R"({"err":{"msg":"password challenge failed","code":"ErrForbidden"}})"},
      {"duplicated", fs::kErrDuplicatedFileSharing, 403,
       R"({"err":{"msg":"duplicated file sharing link","code":"ErrForbidden"}})"},
      {"drive locked", fs::kErrDriveLocked, 403, R"({"err":{"msg":"drive locked","code":"ErrForbidden"}})"},
      {"root", fs::kErrCannotShareRoot, 400, R"({"err":{"msg":"can not share root folder","code":"ErrBadRequest"}})"},
      {"acl below 500", acl::NewError(acl::kNotFound, "no such entry"), 404,
       R"({"err":{"msg":"no such entry","code":"ACL_NOT_FOUND"}})"},
      {"acl from 500", acl::NewError(acl::kBackendUnavailable, "smbd gone"), 503,
       R"({"err":{"msg":"ACL backend error","code":"ACL_BACKEND_UNAVAILABLE"}})"},
      {"acl gate refusal", pellix::Error(kErrACLDenied, "access denied"), 403,
       R"({"err":{"msg":"access denied","code":"ACL_DENIED"}})"},
      {"acl migration", acl::NewError(acl::kDriveMigrating, "migrating"), 423,
       R"({"err":{"msg":"migrating","code":"DRIVE_MIGRATING"}})"},
      {"anything else", pellix::Error("disk on fire"), 500,
       R"({"err":{"msg":"disk on fire","code":"ErrInternalServerError"}})"},
  };
  for (const auto& c : cases) {
    // A fresh request and recorder for each case, so no status or body carries over. The path
    // plays no part, as the function is called directly without a router.
    auto r = pellix::http::httptest::NewRequest("GET", "/x", "");
    pellix::http::httptest::ResponseRecorder w;
    tree::Context ctx(w, r);
    SendFileSharingError(ctx, c.err);
    EXPECT_EQ(w.code(), c.status) << c.name;
    // Both sides are parsed first, so differences in whitespace do not count; the raw body is
    // printed on failure.
    EXPECT_EQ(apitest::Diff(json::parse(w.body()), json::parse(c.body)), "") << c.name << ": " << w.body();
  }
}

}  // namespace tavix::api::filesharing::testing
