/*
 * Runs visits to shared links through a Manager on a migrated database, with the user password
 * check and the drive lock answered by lambdas. A test stores a link with Store, visits it through
 * VerifyAndAccess or Access, then checks the error's sentinel and the accessed_times column read
 * back by SQL. Stampede serves the concurrent cases by releasing many visits of one link at once.
 * The lambdas read and write fixture fields, so a test steers a visit by setting those fields
 * first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/filesharing/errors.h"
#include "internal/filesharing/fakes_test.h"
#include "internal/filesharing/manager.h"
#include "internal/filesharing/password.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {
namespace {

using model::FileSharing;
using model::Uuid;

class VisitTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A fatal failure here returns from SetUp, and GoogleTest then skips the test body, which
    // would otherwise use a null manager_.
    ASSERT_TRUE(SetHashParams(HashParams{}));
    // Rows that name other rows go first: the links' user lists, then the links, then the users
    // who created them.
    ExecScript("DELETE FROM file_sharings_users; DELETE FROM file_sharings; DELETE FROM users;");
    manager_ = std::make_unique<Manager>(pellix::logger::Discard(), Db(), tokens_, revoker_);
    alice_ = AddUser("alice");
    bob_ = AddUser("bob");
    carol_ = AddUser("carol");
    Lookups l;
    // Counts before it answers, so refused logins count as calls too. Listing carol with the
    // password "busy" is how a test makes the identity service hold back.
    l.verify_user_password = [this](std::string_view user, std::string_view password) -> pellix::Status {
      ++identity_calls_;
      if (user == "bob" && password == "bob-pw") return {};
      if (user == "carol" && password == "busy") return pellix::Fail(kErrTooManyRequests);
      return pellix::Fail(pellix::Error(kErrChallengeFailed, "invalid username or password"));
    };
    // Reads the flag on each call rather than once, so a test can lock the drive after its links
    // are stored.
    l.drive_locked = [this](const pellix::Context&, const drivepath::PathHelper&) -> pellix::Result<bool> {
      return locked_.load();
    };
    manager_->SetLookups(std::move(l));
  }
  Uuid AddUser(const std::string& name) {
    const Uuid id = tvorm::NewUuid();
    Exec("INSERT INTO users (id, username, status) VALUES ($1, $2, 'active')", tvorm::ToString(id), name);
    return id;
  }
  // Stores a link created by alice_ and returns the stored row, whose token and id the tests go on
  // to use. An empty password leaves the link without one, and a limit of 0 means visits are not
  // limited.
  FileSharing Store(const std::string& path, const std::string& type, const std::string& password, int limit,
                    const std::vector<Uuid>& shared_with = {}) {
    FileSharing l;
    l.type = type;
    l.created_by = alice_;
    l.storage_profile_id = tvorm::NewUuid();
    l.resource_path = path;
    l.access_limit = limit;
    if (!password.empty()) {
      auto h = HashPassword(password);
      EXPECT_TRUE(h);
      l.password = *h;
    }
    auto stored = manager_->StoreNewLink(ctx_, l, shared_with);
    EXPECT_TRUE(stored) << stored.error().message();
    return *stored;
  }
  // Asks the table, not a returned FileSharing, so it shows what the database holds after the
  // visit. If the link's row is gone, at(0) throws and the test fails.
  int Accessed(const FileSharing& l) {
    return std::stoi(Strings("SELECT accessed_times FROM file_sharings WHERE id = '" + tvorm::ToString(l.id) + "'")
                         .at(0));
  }

  fstest::FakeTokens tokens_;
  fstest::RecordingRevoker revoker_;
  std::unique_ptr<Manager> manager_;
  Uuid alice_{}, bob_{}, carol_{};
  // Atomic, as are the flags below, because a lookup may run on one of Stampede's threads and not
  // on the test's own.
  std::atomic<int> identity_calls_ = 0;
  std::atomic<bool> locked_ = false;
  pellix::Context ctx_ = pellix::Context::Background();
};

// The asks_identity column also pins the order of the checks. carol is a real user but not on the
// list, so her "busy" password must never reach the lookup: she gets kErrChallengeFailed, where
// the lookup would have said kErrTooManyRequests.
TEST_F(VisitTest, EachKindOfLinkAsksForItsOwnCredentials) {
  const auto open = Store("open", "public", "", 0);
  const auto secret = Store("secret", "public", "s3cret", 0);
  const auto listed = Store("listed", "users-only", "", 0, {bob_});
  struct Case {
    std::string name;
    const FileSharing* link;
    Challenge challenge;
    const pellix::Sentinel* want;  // null: the visit passes
    bool asks_identity;
  };
  // The wrong password differs from the stored one only in the case of one letter. A valid user's
  // name and password do not open a password link, and an unlisted user is refused with the same
  // sentinel as an unknown one.
  const std::vector<Case> cases = {
      {"public, nothing given", &open, {}, nullptr, false},
      {"public, any password", &open, {"x", "whatever"}, nullptr, false},
      {"password, right", &secret, {"", "s3cret"}, nullptr, false},
      {"password, wrong", &secret, {"", "S3cret"}, &kErrChallengeFailed, false},
      {"password, none", &secret, {}, &kErrChallengeFailed, false},
      {"password, a user's name and password", &secret, {"bob", "bob-pw"}, &kErrChallengeFailed, false},
      {"users-only, listed user", &listed, {"bob", "bob-pw"}, nullptr, true},
      {"users-only, wrong password", &listed, {"bob", "nope"}, &kErrChallengeFailed, true},
      {"users-only, unknown user", &listed, {"mallory", "bob-pw"}, &kErrChallengeFailed, false},
      {"users-only, user not listed", &listed, {"carol", "busy"}, &kErrChallengeFailed, false},
      {"users-only, nothing given", &listed, {}, &kErrChallengeFailed, false},
  };
  for (const auto& c : cases) {
    // Reset for each case, since the check at the end is whether this visit alone asked for an
    // identity.
    identity_calls_ = 0;
    auto r = manager_->VerifyAndAccess(ctx_, c.link->token, c.challenge, {});
    if (c.want == nullptr) {
      // The streamed r.error() is evaluated only when the expectation fails, so the error of a
      // passing visit is never read.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(pellix::Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(identity_calls_ > 0, c.asks_identity) << c.name;
  }
  auto unknown = manager_->VerifyAndAccess(ctx_, "no-such-token", {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(pellix::Is(unknown.error(), kErrFileSharingNotFound));
}

// Here carol is on the list, so the visit gets as far as the identity lookup. Its
// kErrTooManyRequests must come through unchanged and not be folded into kErrChallengeFailed.
TEST_F(VisitTest, TheIdentityServiceHoldingBackSurfacesAsTooManyRequests) {
  const auto listed = Store("listed", "users-only", "", 0, {carol_});
  auto r = manager_->VerifyAndAccess(ctx_, listed.token, {"carol", "busy"}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(pellix::Is(r.error(), kErrTooManyRequests));
}

TEST_F(VisitTest, LimitsCountVerifiedVisitsOnlyAndComeFirst) {
  const auto limited = Store("limited", "public", "pw", 3);
  // Starting at 2 of 3 leaves a single visit. If the wrong password below used it up, the right
  // one after it would be refused.
  Exec("UPDATE file_sharings SET accessed_times = 2 WHERE id = $1", tvorm::ToString(limited.id));
  auto wrong = manager_->VerifyAndAccess(ctx_, limited.token, {"", "bad"}, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(Accessed(limited), 2);
  auto third = manager_->VerifyAndAccess(ctx_, limited.token, {"", "pw"}, {});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->accessed_times, 3);
  // `limited` is the row as first stored, so this shows that counting a visit also moves
  // updated_at.
  EXPECT_GT(third->updated_at, limited.updated_at);
  // Used up: the limit answers before the password is looked at.
  auto after = manager_->VerifyAndAccess(ctx_, limited.token, {"", "bad"}, {});
  ASSERT_FALSE(after);
  EXPECT_TRUE(pellix::Is(after.error(), kErrAccessLimitReached));
  EXPECT_EQ(Accessed(limited), 3);

  const auto open = Store("open", "public", "", 0);
  ASSERT_TRUE(manager_->VerifyAndAccess(ctx_, open.token, {}, {}));
  // The visit passed, yet the counter stays at 0: without a limit nothing is counted.
  EXPECT_EQ(Accessed(open), 0);
  // Access is given checks and no challenge; one check that returns false is enough to refuse the
  // visit.
  auto refused = manager_->Access(ctx_, open.token, {[](const FileSharing&) { return false; }});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrAccessCheckFailed));

  // The same link passed a moment ago, so the flag alone accounts for the refusal.
  locked_ = true;
  auto locked = manager_->VerifyAndAccess(ctx_, open.token, {}, {});
  ASSERT_FALSE(locked);
  EXPECT_TRUE(pellix::Is(locked.error(), kErrDriveLocked));
}

// The column is overwritten by SQL to get a value that cannot be read as a hash. It must surface
// as kErrInternalError and not as kErrChallengeFailed, or a damaged row would look like a
// visitor's typing mistake.
TEST_F(VisitTest, ABadStoredHashIsAnInternalError) {
  auto link = Store("bad", "public", "", 0);
  Exec("UPDATE file_sharings SET password = 'zz:not-hex' WHERE id = $1", tvorm::ToString(link.id));
  auto r = manager_->VerifyAndAccess(ctx_, link.token, {"", "pw"}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(pellix::Is(r.error(), kErrInternalError)) << r.error().message();
}

// Runs `n` visits of the link at once; the number that passed and the failures' texts.
std::pair<int, std::vector<std::string>> Stampede(Manager& m, const std::string& token, const Challenge& ch, int n) {
  std::promise<void> go;
  // One shared future holds every task back until all are launched; otherwise early visits could
  // be over before the last ones begin.
  auto start = go.get_future().share();
  std::vector<std::future<pellix::Result<FileSharing>>> visits;
  visits.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // launch::async gives each visit its own thread, where a deferred task would run only inside
    // get(), one after another. The references stay valid because each future is waited for before
    // this function returns.
    visits.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      return m.VerifyAndAccess(pellix::Context::Background(), token, ch, {});
    }));
  }
  go.set_value();
  int ok = 0;
  std::vector<std::string> failures;
  for (auto& v : visits) {
    auto r = v.get();
    if (r) {
      ++ok;
    } else {
      failures.push_back(r.error().message());
    }
  }
  return {ok, failures};
}

TEST_F(VisitTest, ConcurrentVisitorsNeverExceedTheLimit) {
  constexpr int kLimit = 4;
  const auto link = Store("crowd", "public", "", kLimit);
  // Twelve visits for a limit of 4: exactly 4 pass, and the other 8 must each fail because of the
  // limit, not on a lock or a database error.
  auto [ok, failures] = Stampede(*manager_, link.token, {}, 3 * kLimit);
  EXPECT_EQ(ok, kLimit);
  EXPECT_EQ(Accessed(link), kLimit);
  for (const auto& f : failures) EXPECT_EQ(f, "access limit reached");
}

TEST_F(VisitTest, PasswordVisitorsOfALimitedLinkDoNotWaitOutTheLock) {
  // Every derivation takes its turn at the console's two slots; none of them holds the
  // row, so the lock wait never runs out however long the queue is.
  constexpr int kVisitors = 50;
  // The limit is far above the 50 visits, so it cannot cause a failure, but it has to be there: a
  // link without one is not counted, and the last check reads the count.
  const auto link = Store("busy", "public", "pw", 1000);
  auto [ok, failures] = Stampede(*manager_, link.token, {"", "pw"}, kVisitors);
  EXPECT_EQ(ok, kVisitors);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(Accessed(link), kVisitors);
}

TEST_F(VisitTest, APasswordChangedWhileVerifyingIsVerifiedAgain) {
  auto link = Store("moving", "public", "old", 10);
  // The first read sees "old"; before the lock the owner sets "new": the visit that
  // gave "old" must not be counted with the new password in force.
  std::atomic<int> reads = 0;
  Lookups l;
  l.drive_locked = [&](const pellix::Context&, const drivepath::PathHelper&) -> pellix::Result<bool> {
    // Only the first call changes the password. Later rounds then find a settled row; otherwise
    // each would write it again under the visit being tested.
    if (reads++ == 0) {
      auto h = HashPassword("new");
      EXPECT_TRUE(h);
      Exec("UPDATE file_sharings SET password = $2 WHERE id = $1", tvorm::ToString(link.id), *h);
    }
    return false;
  };
  // Replaces both lookups at once. The user password check is left empty, which suits a public
  // link because it never asks for an identity.
  manager_->SetLookups(std::move(l));
  auto r = manager_->VerifyAndAccess(ctx_, link.token, {"", "old"}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(pellix::Is(r.error(), kErrChallengeFailed)) << r.error().message();
  EXPECT_EQ(Accessed(link), 0);
}

}  // namespace
}  // namespace tavix::filesharing
