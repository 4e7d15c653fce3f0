/*
 * Runs the Manager against a migrated test database, with a fake token console and a revoker that
 * records what it is given. ManagerTest covers creating links: token lifetimes, defaults,
 * duplicates, races and the return of unused tokens. RemovalTest builds on it with a fixed set of
 * links for two users and two shared drives, and compares rows left, tokens revoked and hooks run
 * after each removal. The fixtures write some rows directly in SQL, so that a test can choose
 * tokens and owners itself.
 */
#include "internal/filesharing/manager.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "internal/filesharing/errors.h"
#include "internal/filesharing/fakes_test.h"
#include "internal/filesharing/settings.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {
namespace {

using model::FileSharing;
using model::Uuid;
using std::chrono::seconds;

using fstest::FakeTokens;
using fstest::RecordingRevoker;

// Gives each test empty link, user and drive tables, a fresh Manager and one stored user, alice.
// The Manager keeps references to tokens_ and revoker_, so both are declared before manager_ and
// outlive it.
class ManagerTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("DELETE FROM file_sharings_users; DELETE FROM file_sharings; DELETE FROM users; DELETE FROM policies; "
               "DELETE FROM shared_drives;");
    // The clock reads now_ at each call and now_ stands still, which makes offsets such as "11
    // seconds ago" exact however slowly the test runs.
    manager_ = std::make_unique<Manager>(pellix::logger::Discard(), Db(), tokens_, revoker_, ManagerSettings{},
                                         [this] { return now_; });
    alice_ = tvorm::NewUuid();
    Exec("INSERT INTO users (id, username, status) VALUES ($1, 'alice', 'active')", tvorm::ToString(alice_));
  }
  // A link on alice's personal drive: it has a storage profile and no shared drive. Upload size
  // and mode are left alone so that StoreNewLink has to fill them in.
  FileSharing Link(const std::string& path) const {
    FileSharing l;
    l.type = "public";
    l.created_by = alice_;
    l.storage_profile_id = alice_profile_;
    l.resource_path = path;
    return l;
  }

  model::Time now_ = tvorm::Now();
  FakeTokens tokens_;
  RecordingRevoker revoker_;
  std::unique_ptr<Manager> manager_;
  Uuid alice_{};
  Uuid alice_profile_ = tvorm::NewUuid();
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(ManagerTest, TokensAreAskedWithTheLinksLifetime) {
  // The lifetimes themselves are TokenTTL's table; here what reaches the console.
  auto token = manager_->CreateSharedToken(ctx_, model::kZeroTime);
  ASSERT_TRUE(token);
  ASSERT_EQ(tokens_.configs.size(), 1U);
  // A link that never expires still asks the console for a finite lifetime.
  EXPECT_EQ(tokens_.configs[0].TTL, 315360000);
  EXPECT_EQ(tokens_.configs[0].MaxConnections, 6);

  // One second beyond the ten seconds an expiry may lie in the past.
  auto past = manager_->CreateSharedToken(ctx_, now_ - seconds(11));
  ASSERT_FALSE(past);
  EXPECT_TRUE(pellix::Is(past.error(), kErrInvalidExpireDate));
  EXPECT_EQ(tokens_.configs.size(), 1U);  // the console was not asked

  tokens_.refuse = true;
  auto refused = manager_->CreateSharedToken(ctx_, model::kZeroTime);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrInternalError));
}

TEST_F(ManagerTest, NewLinksTakeTheDefaultsAndLoad) {
  auto link = manager_->StoreNewLink(ctx_, Link("docs"), {});
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->token, "token-1");
  EXPECT_EQ(link->max_upload_file_size, 1'000'000'000);
  EXPECT_EQ(link->size_limit_mode, "preset");
  EXPECT_EQ(link->accessed_times, 0);
  // The input carried just the creator's id; the user record shows that the link was read back
  // from the store with its relations.
  ASSERT_TRUE(link->created_by_user);
  EXPECT_EQ(link->created_by_user->username, "alice");
  auto creator = manager_->GetLinkCreatorID(ctx_, tvorm::ToString(link->id));
  ASSERT_TRUE(creator);
  EXPECT_EQ(*creator, tvorm::ToString(alice_));
  // A token that ended up on a link must not be handed to the revoker.
  EXPECT_TRUE(revoker_.revoked.empty());

  // This text fails while it is parsed, whereas the random id further down is well formed and
  // fails in the store, hence the two different errors.
  auto bad = manager_->GetLinkCreator(ctx_, "not-an-id");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(R"(invalid link id "not-an-id")")) << bad.error().message();
  auto missing = manager_->GetLinkCreator(ctx_, tvorm::ToString(tvorm::NewUuid()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kErrFileSharingNotFound));
}

// Whether a link's creator may turn guest uploads on is decided by the creator's console
// roles and scopes, which the stored user row does not hold: the console owner and a drive
// administrator may, a plain user only while the non-admin switch is on.
TEST_F(ManagerTest, AnUpdatesGuestUploadCheckSeesTheCreatorsConsoleRoles) {
  // Clears stored settings, so the plain user's case runs with the non-admin switch at its
  // default, which refuses.
  ExecScript("DELETE FROM file_sharing_settings;");
  auto link = manager_->StoreNewLink(ctx_, Link("docs"), {});
  ASSERT_TRUE(link) << link.error().message();
  const Switches switches(pellix::logger::Discard(), Db(), [] { return pellix::Result<std::vector<Uuid>>(std::vector<Uuid>{}); });
  struct Case {
    std::string name;
    std::vector<model::TavosUserRole> roles;
    std::vector<std::string> scopes;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"the console owner", {{.system_key = std::string(model::kRoleOwner)}}, {}, true},
      {"a drive administrator", {}, {std::string(kManageDriveScope)}, true},
      {"a plain user", {}, {}, false},
  };
  for (const auto& c : cases) {
    // Stays empty if the update never reaches the permission check, which keeps "not asked" apart
    // from "refused".
    std::optional<pellix::Status> checked;
    // SetLookups replaces the whole set, and these callbacks refer to locals of this round, so
    // they are installed anew for each case.
    manager_->SetLookups(Lookups{
        .console_user = [&](const pellix::Context&, const Uuid& id) -> pellix::Result<model::TavosUser> {
          model::TavosUser u;
          u.id = id;
          u.username = "alice";
          u.roles = c.roles;
          u.scopes = c.scopes;
          return u;
        },
        .guest_upload_permission =
            [&](const pellix::Context& ctx, const std::optional<Uuid>& drive, const model::User& u) -> pellix::Status {
          checked = switches.EnforceGuestUploadPermission(ctx, drive, &u);
          // Stops the update here: what follows is not this test's.
          return pellix::Fail(pellix::Error("stop"));
        },
    });
    // The caller carries nothing but an id. Roles or scopes seen by the check can therefore come
    // only from the console_user lookup.
    model::User caller;
    caller.id = alice_;
    (void)manager_->UpdateFileSharing(ctx_, link->id, caller, {}, UpdateOptions{.upload_enabled = true});
    ASSERT_TRUE(checked.has_value()) << c.name;
    // The arrow goes through the optional, so this asks whether the status inside is a success,
    // not whether the check ran.
    EXPECT_EQ(checked->has_value(), c.allowed) << c.name;
    if (!c.allowed) {
      EXPECT_TRUE(pellix::Is(checked->error(), kErrPersonalDriveGuestUploadNotAllowed)) << c.name;
    }
  }
}

TEST_F(ManagerTest, ASecondLinkOnTheItemIsRefusedBeforeAnyToken) {
  ASSERT_TRUE(manager_->StoreNewLink(ctx_, Link("docs"), {}));
  auto again = manager_->StoreNewLink(ctx_, Link("docs"), {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), kErrDuplicatedFileSharing));
  // Still one request, the first link's: the second creation stopped at the lookup by item.
  EXPECT_EQ(tokens_.configs.size(), 1U);
  EXPECT_TRUE(revoker_.revoked.empty());
}

TEST_F(ManagerTest, ConcurrentCreatesOnOneItemGiveOneLinkAndOneDuplicate) {
  const Uuid drive = tvorm::NewUuid();
  Exec("INSERT INTO shared_drives (id, name, quota) VALUES ($1, 'team', 5)", tvorm::ToString(drive));
  auto on_drive = [&] {
    auto l = Link("docs");
    // A shared-drive link has no storage profile, so the one set by Link() is taken off.
    l.storage_profile_id.reset();
    l.shared_drive_id = drive;
    return l;
  };
  // Which thread wins, and how far the loser gets, varies from run to run; several rounds give
  // more than one interleaving a chance.
  for (int round = 0; round < 5; ++round) {
    Exec("DELETE FROM file_sharings");
    revoker_.revoked.clear();
    // Both threads wait on this gate, so they start together instead of one finishing while the
    // other is still being launched.
    std::promise<void> go;
    auto start = go.get_future().share();
    auto create = [&] {
      start.wait();
      return manager_->StoreNewLink(ctx_, on_drive(), {});
    };
    auto a = std::async(std::launch::async, create);
    auto b = std::async(std::launch::async, create);
    go.set_value();
    auto ra = a.get(), rb = b.get();
    // Exactly one of the two succeeded; two successes or two failures both break this.
    ASSERT_NE(ra.has_value(), rb.has_value());
    const auto& lost = ra ? rb : ra;
    // The loser may have been stopped by the lookup or by the insert, and the caller must see the
    // same error either way.
    EXPECT_TRUE(pellix::Is(lost.error(), kErrDuplicatedFileSharing)) << lost.error().message();
    EXPECT_EQ(Strings("SELECT count(*)::text FROM file_sharings"), std::vector<std::string>{"1"});
    // A loser that got as far as a token hands it back.
    for (const auto& t : revoker_.revoked) EXPECT_NE(t, (ra ? ra->token : rb->token));
  }
}

TEST_F(ManagerTest, AFailedInsertHandsItsTokenToTheRevoker) {
  // The insert fails after the token was issued: the token is taken by another link.
  Exec("INSERT INTO file_sharings (token, type, resource_path) VALUES ('token-1', 'public', 'elsewhere')");
  // No link is on "docs", so the lookup passes and the fake console issues its first token,
  // "token-1", which the row above already holds.
  auto link = manager_->StoreNewLink(ctx_, Link("docs"), {});
  ASSERT_FALSE(link);
  EXPECT_TRUE(pellix::Is(link.error(), kErrDuplicatedFileSharing));
  // Shows that the token had been issued before the failure and was given back.
  EXPECT_EQ(revoker_.revoked, std::vector<std::string>{"token-1"});
  EXPECT_EQ(Strings("SELECT count(*)::text FROM file_sharings WHERE resource_path = 'docs'"),
            std::vector<std::string>{"0"});
}

class RemovalTest : public ManagerTest {
 protected:
  // Also called by the bulk test between its cases. The base SetUp empties the tables and builds a
  // new Manager, so rows and hooks do not pile up; hooks_ and the revoker's record are kept and
  // need clearing by the test.
  void SetUp() override {
    ManagerTest::SetUp();
    drive_ = tvorm::NewUuid();
    other_drive_ = tvorm::NewUuid();
    profile_ = tvorm::NewUuid();
    bob_ = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, name, quota) VALUES ($1, 'team', 5), ($2, 'other', 5)",
         tvorm::ToString(drive_), tvorm::ToString(other_drive_));
    // Alice's personal links, Bob's personal links, and links on two shared drives.
    Add("a-docs", alice_, std::nullopt, "docs");
    Add("a-docs-sub", alice_, std::nullopt, "docs/a/b");
    Add("a-docs2", alice_, std::nullopt, "docs2");
    Add("a-under", alice_, std::nullopt, "my_docs");
    Add("a-underx", alice_, std::nullopt, "myxdocs/a");  // "_" of my_docs must not match "x"
    Add("b-docs", bob_, std::nullopt, "docs");
    Add("t-docs", alice_, drive_, "docs");
    Add("t-docs-sub", bob_, drive_, "docs/x");
    Add("o-docs", bob_, other_drive_, "docs");
    // The prefixes record which hook ran, so the tests can check the order as well as the number
    // of calls.
    manager_->AddDeleteHook([this](const FileSharing& l) { hooks_.push_back("1:" + l.token); });
    manager_->AddDeleteHook([this](const FileSharing& l) { hooks_.push_back("2:" + l.token); });
    manager_->AddDeleteAllHook([this] { hooks_.push_back("all-1"); });
    manager_->AddDeleteAllHook([this] { hooks_.push_back("all-2"); });
  }
  // Writes the row directly, bypassing the Manager, so that the token can be a readable name. A
  // link has either a shared drive or, in policy_id, the creator's storage profile, and the other
  // column stays NULL.
  void Add(const std::string& token, const Uuid& creator, std::optional<Uuid> drive, const std::string& path) {
    std::optional<std::string> d, p;
    if (drive) d = tvorm::ToString(*drive);
    else p = tvorm::ToString(creator == bob_ ? bob_profile_ : profile_);
    Exec("INSERT INTO file_sharings (token, type, created_by, shared_drive_id, policy_id, resource_path, created_at) "
         "VALUES ($1, 'public', $2::uuid, $3::uuid, $4::uuid, $5, clock_timestamp())",
         token, tvorm::ToString(creator), d, p, path);
  }
  std::vector<std::string> Left() { return Strings("SELECT token FROM file_sharings ORDER BY token"); }
  // Sorted because a DELETE returns its rows in no promised order.
  std::vector<std::string> Revoked() {
    auto r = revoker_.revoked;
    std::sort(r.begin(), r.end());
    return r;
  }

  Uuid drive_{}, other_drive_{}, profile_{}, bob_{};
  Uuid bob_profile_ = tvorm::NewUuid();
  std::vector<std::string> hooks_;
};

TEST_F(RemovalTest, BulkRemovalsTakeTheirLinksOnly) {
  const struct {
    const char* name;
    // The callbacks take the Manager as an argument and read the ids through `this` when they run.
    // Both are needed because SetUp replaces the Manager and draws new ids between cases.
    std::function<pellix::Status(Manager&)> remove;
    std::vector<std::string> removed;  // sorted
  } cases[] = {
      {"creator", [this](Manager& m) { return m.DeleteFileSharingsByCreator(ctx_, bob_); }, {"b-docs", "o-docs", "t-docs-sub"}},
      {"personal drive", [this](Manager& m) { return m.DeletePDFileSharingsByUserID(ctx_, bob_); }, {"b-docs"}},
      {"shared drive", [this](Manager& m) { return m.DeleteSDFileSharings(ctx_, {drive_}); }, {"t-docs", "t-docs-sub"}},
      {"drive ids", [this](Manager& m) {
         // Mixes the two kinds of id: the shared drive brings "o-docs", the profile alice's five
         // personal links, six in all.
         return m.DeleteFileSharingByDriveIDs(ctx_, {tvorm::ToString(other_drive_), tvorm::ToString(profile_)}); },
       {"a-docs", "a-docs-sub", "a-docs2", "a-under", "a-underx", "o-docs"}},
      {"trashed personal folder", [this](Manager& m) { return m.DeleteFileSharingsByTrashedPath(ctx_, std::nullopt, alice_, "/docs"); },
       {"a-docs", "a-docs-sub"}},
      {"trashed name with LIKE characters", [this](Manager& m) { return m.DeleteFileSharingsByTrashedPath(ctx_, std::nullopt, alice_, "my_docs"); },
       {"a-under"}},
      {"trashed shared folder", [this](Manager& m) { return m.DeleteFileSharingsByTrashedPath(ctx_, drive_, alice_, "/docs"); },
       {"t-docs", "t-docs-sub"}},
      {"trashed drive root", [this](Manager& m) { return m.DeleteFileSharingsByTrashedPath(ctx_, drive_, alice_, "/"); }, {}},
      {"nothing", [this](Manager& m) { return m.DeleteSDFileSharings(ctx_, {}); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Left();
    revoker_.revoked.clear();
    hooks_.clear();
    ASSERT_TRUE(c.remove(*manager_));
    EXPECT_EQ(Revoked(), c.removed);
    std::vector<std::string> want_left;
    // set_difference needs both lists sorted, hence the order in Left() and in the table. For
    // "creator", nine links less three leaves six.
    std::set_difference(before.begin(), before.end(), c.removed.begin(), c.removed.end(), std::back_inserter(want_left));
    EXPECT_EQ(Left(), want_left);
    // Every hook once per removed link, in the order they were added.
    ASSERT_EQ(hooks_.size(), c.removed.size() * 2);
    // Hook entries come in pairs, one pair per link: three removed links give six entries, "1:"
    // and "2:" with the same token side by side.
    for (std::size_t i = 0; i + 1 < hooks_.size(); i += 2) {
      EXPECT_EQ(hooks_[i].substr(0, 2), "1:");
      EXPECT_EQ(hooks_[i + 1], "2:" + hooks_[i].substr(2));
    }
    // Back to the full set of links for the next case.
    SetUp();
  }
}

TEST_F(RemovalTest, SwitchingOffRemovesEveryLinkAndRevokesItsToken) {
  // Taken before the removal, since afterwards no row is left to name the tokens.
  const auto all = Left();
  ASSERT_TRUE(manager_->DeleteAllFileSharings(ctx_));
  EXPECT_TRUE(Left().empty());
  EXPECT_EQ(Revoked(), all);
  // Each delete-all hook ran once, and the per-link hooks, though registered, did not run at all.
  EXPECT_EQ(hooks_, (std::vector<std::string>{"all-1", "all-2"}));
}

}  // namespace
}  // namespace tavix::filesharing
