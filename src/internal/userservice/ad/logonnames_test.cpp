/*
 * Runs LogonNames against a migrated test database, with fakes in place of the directory listing,
 * the LDAP reader and the Samba client. The fixture hands out a full set of dependencies whose
 * callbacks record hook calls and e-mails, so a test sets up rows and fakes, calls one public
 * method and checks both the table and the records. User i has the same number throughout: Id(i)
 * as its id, "cn=u<i>" as its DN and "logon<i>" as its default logon name. Map rebuilds that go
 * through the throttler may finish later, so their count is polled or read after the callers have
 * been joined.
 */
#include "internal/userservice/ad/logonnames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/codec.h"

namespace tavix::userservice::ad {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace std::chrono_literals;

TEST(DomainUsername, Table) {
  EXPECT_EQ(DomainUsername("CORP", "jane.doe"), "CORP\\jane.doe");
  EXPECT_EQ(DomainUsername("CORP", "Jane Doe"), "\"CORP\\Jane Doe\"");
  // The blank sits in the workgroup here, which shows that the whole joined text decides about the
  // quotes.
  EXPECT_EQ(DomainUsername("MY CORP", "jane"), "\"MY CORP\\jane\"");
}

// Id(5) ends in 000000000005. The zero padding makes text order equal number order, so maps keyed
// by id iterate as user 0, 1, 2 and the tests can rely on the order of e-mails.
std::string Id(int n) { return fmt::format("40000000-0000-4000-8000-{:012d}", n); }

// The identity service's directory users: n of them, user i matched to console user i
// with the DN "cn=u<i>", listed in pages.
struct PagedUsers : DirectoryUsers {
  int total = 0;
  std::vector<int> pages_asked;
  pellix::Result<zulmgo::DirectoryUsersPage> GetADUsers(const pellix::Context&, std::string_view caller, int page,
                                                        int size) override {
    // The same id that owner_id returns in the fixture, so this proves that the listing is made in
    // the owner's name.
    EXPECT_EQ(caller, "10000000-0000-4000-8000-000000000001");
    pages_asked.push_back(page);
    zulmgo::DirectoryUsersPage out;
    out.pagination.total = total;
    // Pages count from 1 and the last may be short: with total 120 and size 50, page 3 covers
    // users 100 to 119. Past the end the range is empty.
    for (int i = (page - 1) * size; i < std::min(total, page * size); ++i) {
      out.users.push_back({.dn = fmt::format("cn=u{}", i), .email = "", .match_user_id = Id(i)});
    }
    // The stray has a DN, so its id alone makes ReadAll skip it. It comes on top of total, and
    // page 1 therefore holds 51 users when 50 are asked for.
    if (page == 1) out.users.push_back({.dn = "cn=stray", .email = "", .match_user_id = "not-a-uuid"});
    return out;
  }
};

// Names from the entries' DNs: u<i> is "logon<i>", except those told otherwise.
struct FakeReader : LogonNameReader {
  std::map<std::string, std::string> override_names;  // id -> name ("" : none)
  std::set<std::string> failing;
  int reads = 0;
  pellix::Result<std::string> Workgroup(const pellix::Context&, const std::string&, const zulmgo::ADConfig&) override {
    return std::string("CORP");
  }
  pellix::Result<LogonNameResult> LogonNames(const pellix::Context&, const zulmgo::ADConfig&,
                                             const std::vector<DirectoryEntry>& entries) override {
    ++reads;
    LogonNameResult out;
    for (const auto& e : entries) {
      if (failing.contains(e.id)) {
        // A failed search is reported in failed and not in names, which is what makes SyncWithDB
        // keep the stored name.
        out.failed.insert(e.id);
        continue;
      }
      // Cuts off the four characters "cn=u", so "cn=u12" becomes "logon12".
      std::string name = "logon" + e.dn.substr(4);
      if (auto it = override_names.find(e.id); it != override_names.end()) name = it->second;
      // An empty override leaves the id out of both names and failed: the user was looked up and
      // has no logon name, so a stored one gets cleared.
      if (!name.empty()) out.names[e.id] = name;
    }
    return out;
  }
};

// Records each map it is sent and answers the other calls with fixed results. Rebuilds can arrive
// from the throttler's pool, so maps is guarded by mu and Count takes the lock.
struct MapRecorder : SambaADClient {
  std::mutex mu;
  std::vector<std::vector<SambaADUsernameMapEntry>> maps;
  pellix::Status SambaADDisable(const pellix::Context&, const std::string&, const std::string&) override {
    return pellix::Ok();
  }
  EnableAnswer SambaADEnable(const pellix::Context&, const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&) override {
    return {};
  }
  pellix::Result<std::optional<SambaADTestResult>> SambaADTest(const pellix::Context&) override {
    return std::optional<SambaADTestResult>();
  }
  pellix::Status SambaADUpdateUsernameMap(const pellix::Context&, const std::vector<SambaADUsernameMapEntry>& e) override {
    std::lock_guard lock(mu);
    maps.push_back(e);
    return pellix::Ok();
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return maps.size();
  }
};

class LogonNamesTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Starts each test without stored logon names. One left in a row would be cleared by the first
    // sync and show up as an extra removal in the hook calls.
    Exec("UPDATE users SET ad_logon_name = ''");
  }
  void AddUser(int i, std::string username, std::string logon = "") {
    // Inserts or overwrites, so a test can set the name of a user whose row already exists.
    Exec("INSERT INTO users (id, username, status, ad_logon_name) VALUES ($1::uuid, $2, 'active', $3) "
         "ON CONFLICT (id) DO UPDATE SET username = $2, ad_logon_name = $3",
         Id(i), username, logon);
  }
  std::string Logon(int i) {
    // coalesce turns NULL into '', so a cleared name and one never set look alike, while "<no
    // row>" marks a missing user or a failed query.
    auto row = Db()->QueryRow(pellix::Context::Background(), "SELECT coalesce(ad_logon_name, '') FROM users WHERE id = $1::uuid",
                              Id(i));
    return row && *row ? std::string((**row)[0].Text()) : "<no row>";
  }
  std::unique_ptr<LogonNames> Make() { return std::make_unique<LogonNames>(Full()); }
  // Every collaborator, as the daemon sets them.
  LogonNameDeps Full() {
    // The callbacks read joined and tavos_users when they are called, so a test may change these
    // after Make(); log is copied here and must be set before. The budget of 100 ms stands against
    // a first wait set at 1 s, so that tests with a pending user do not sit through the default 15
    // s of retries.
    return LogonNameDeps{
        .log = log,
        .db = Db(),
        .samba = samba,
        .users = users,
        .reader = reader,
        .owner_id = [] { return std::string("10000000-0000-4000-8000-000000000001"); },
        .joined = [this] { return joined; },
        .hooks = [this] {
          return std::vector<PostSyncADLogonNamesFn>{[this](std::map<model::Uuid, std::string> names,
                                                            std::set<model::Uuid> removed) {
            std::lock_guard lock(hooks_mu);
            hook_calls.emplace_back(std::move(names), std::move(removed));
          }};
        },
        .users_by_id = [this](const pellix::Context&) -> pellix::Result<std::map<std::string, zulmgo::TavosUser>> {
          return tavos_users;
        },
        .send_email = [this](const pellix::Context&, const std::string& topic, const boost::json::value& payload) {
          std::lock_guard lock(hooks_mu);
          emails.emplace_back(topic, payload);
          return pellix::Ok();
        },
        .retry_budget = 100ms};
  }
  const pellix::Context ctx = pellix::Context::Background();
  pellix::logger::LoggerPtr log = pellix::logger::Discard();
  std::pair<std::string, std::string> joined{"CORP", "corp.test"};  // workgroup and domain; empty: not joined
  std::shared_ptr<MapRecorder> samba = std::make_shared<MapRecorder>();
  std::shared_ptr<PagedUsers> users = std::make_shared<PagedUsers>();
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  std::mutex hooks_mu;
  std::vector<std::pair<std::map<model::Uuid, std::string>, std::set<model::Uuid>>> hook_calls;
  std::map<std::string, zulmgo::TavosUser> tavos_users;
  std::vector<std::pair<std::string, boost::json::value>> emails;
};

// A wiring that leaves out what the logon-name sync reads, writes, runs or mails through
// fails where the queries are made, naming the member.
TEST_F(LogonNamesTest, EachRequiredCollaboratorLeftUnsetRefusesTheQueries) {
  const std::vector<std::pair<std::string, std::function<void(LogonNameDeps&)>>> drops = {
      {"db", [](LogonNameDeps& d) { d.db = nullptr; }},
      {"samba", [](LogonNameDeps& d) { d.samba = nullptr; }},
      {"users", [](LogonNameDeps& d) { d.users = nullptr; }},
      {"reader", [](LogonNameDeps& d) { d.reader = nullptr; }},
      {"owner_id", [](LogonNameDeps& d) { d.owner_id = nullptr; }},
      {"joined", [](LogonNameDeps& d) { d.joined = nullptr; }},
      {"hooks", [](LogonNameDeps& d) { d.hooks = nullptr; }},
      {"users_by_id", [](LogonNameDeps& d) { d.users_by_id = nullptr; }},
      {"send_email", [](LogonNameDeps& d) { d.send_email = nullptr; }},
  };
  for (const auto& [name, drop] : drops) {
    SCOPED_TRACE(name);
    // Built anew in each round, so exactly one member is missing and the message can name no
    // other.
    LogonNameDeps d = Full();
    drop(d);
    // The check is in the constructor, so making the object is enough to throw; no method has to
    // be called.
    EXPECT_THAT([&] { LogonNames q(std::move(d)); },
                ::testing::ThrowsMessage<pellix::MissingDependency>(
                    ::testing::HasSubstr("userservice::ad::LogonNameDeps." + name + " is required")));
  }
}

TEST_F(LogonNamesTest, ListedInPagesAndSkippingUnmatchedEntries) {
  users->total = 120;
  auto names = Make();
  auto got = names->ReadAll(ctx, {});
  ASSERT_TRUE(got) << got.error().message();
  // The users seen add up to 51, 101 and 121 with the stray on page 1. 121 reaches the total of
  // 120, so no fourth page is asked for.
  EXPECT_THAT(users->pages_asked, ElementsAre(1, 2, 3));
  EXPECT_EQ(got->names.size(), 120u) << "the entry whose match is no UUID is skipped";
  EXPECT_EQ(got->names.at(Id(119)), "logon119");
}

TEST_F(LogonNamesTest, NamesAreStoredClearedKeptOrPending) {
  AddUser(0, "ann");                 // gets logon0
  AddUser(1, "ben", "old-name");     // renamed to logon1
  AddUser(2, "cid", "logon2");       // unchanged
  AddUser(3, "dan", "stale");        // no longer named: cleared
  AddUser(4, "eve", "kept");         // its search failed: kept
  users->total = 6;                  // 5 has no row yet: pending
  reader->override_names[Id(3)] = "";
  reader->failing.insert(Id(4));
  auto names = Make();
  // One refresh covers each outcome: users 0 and 1 are written, 2 is struck out as equal, 3 is
  // cleared, 4 is kept, and 5 matches no row and stays pending.
  names->UpdateAllLogonNames(ctx, {}, false);
  EXPECT_EQ(Logon(0), "logon0");
  EXPECT_EQ(Logon(1), "logon1");
  EXPECT_EQ(Logon(2), "logon2");
  EXPECT_EQ(Logon(3), "");
  EXPECT_EQ(Logon(4), "kept");
  EXPECT_THAT(names->Pending(), ElementsAre(Pair(Id(5), "logon5")));
  // Updates and removals of one refresh reach the hook in a single call; the unchanged, kept and
  // pending users are in neither set.
  ASSERT_EQ(hook_calls.size(), 1u);
  EXPECT_EQ(hook_calls[0].first.size(), 2u) << "ann and ben";
  EXPECT_EQ(hook_calls[0].second.size(), 1u) << "dan";
  // The rebuild is handed to the throttler, so the map may arrive after the refresh has returned.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return samba->Count() == 1; }));

  // The user appears: the next poll applies the pending name once.
  AddUser(5, "fay");
  names->ApplyPendingLogonNames(ctx);
  // The first call took the name out of pending_, so this one returns before it writes anything or
  // runs hooks; the count of two hook calls below depends on that.
  names->ApplyPendingLogonNames(ctx);
  EXPECT_EQ(Logon(5), "logon5");
  EXPECT_THAT(names->Pending(), IsEmpty());
  ASSERT_EQ(hook_calls.size(), 2u);
  EXPECT_EQ(hook_calls[1].first.size(), 1u);
  EXPECT_THAT(hook_calls[1].second, IsEmpty());
}

TEST_F(LogonNamesTest, UsersWhoseNameWasSetAreEMailed) {
  AddUser(0, "ann");
  AddUser(1, "ben");
  AddUser(2, "cid", "logon2");  // unchanged: no e-mail
  AddUser(3, "dan");            // no address: skipped
  // The name can stay pending just as long as no row has this id, so one that exists is removed
  // first.
  Exec("DELETE FROM users WHERE id = $1::uuid", Id(4));
  users->total = 5;             // 4 has no row yet: pending
  tavos_users[Id(0)].email = "ann@example.com";
  tavos_users[Id(1)].user_email = "ben@example.com";  // the second address when there is no first
  tavos_users[Id(2)].email = "cid@example.com";
  // Indexing creates an entry with both addresses empty. The user is thus known but cannot be
  // mailed, which is another branch than an id missing from the map.
  tavos_users[Id(3)];
  auto names = Make();
  names->UpdateAllLogonNames(ctx, {}, false);
  auto mail = [](const std::string& to, const std::string& logon) {
    return boost::json::value{{"senderNamePrefix", "Tavix Drive"},
                              {"type", "drive-app-ad-available"},
                              {"recipientEmails", boost::json::array{boost::json::string(to)}},
                              {"vars", {{"ad_domain", "CORP"}, {"ad_account_name", logon}}}};
  };
  // Names were set for users 0, 1 and 3, and 3 has no address, which leaves two mails, in id
  // order.
  ASSERT_EQ(emails.size(), 2u);
  EXPECT_EQ(emails[0].first, "ArbitraryRecipient");
  EXPECT_EQ(emails[0].second, mail("ann@example.com", "logon0"));
  EXPECT_EQ(emails[1].second, mail("ben@example.com", "logon1"));
  // The pending name applied later is e-mailed then, once.
  AddUser(4, "eve");
  tavos_users[Id(4)].email = "eve@example.com";
  names->ApplyPendingLogonNames(ctx);
  // Must add no mail: nothing is pending any more.
  names->ApplyPendingLogonNames(ctx);
  ASSERT_EQ(emails.size(), 3u);
  EXPECT_EQ(emails[2].second, mail("eve@example.com", "logon4"));
}

TEST_F(LogonNamesTest, TheMapQuotesNamesWithBlanks) {
  AddUser(0, "ann", "Ann Smith");
  AddUser(1, "ben", "ben");
  auto names = Make();
  names->UpdateUsernameMap(ctx);
  ASSERT_EQ(samba->Count(), 1u);
  std::map<std::string, std::string> got;
  // Reading maps without the lock works here because UpdateUsernameMap was called directly and has
  // returned, and no rebuild was scheduled.
  for (const auto& e : samba->maps[0]) got[e.unix_name] = e.client_name;
  EXPECT_EQ(got["ann"], "\"CORP\\Ann Smith\"");
  EXPECT_EQ(got["ben"], "CORP\\ben");
}

// A console that never joined a domain has no map to build: nothing is written and
// nothing is logged as an error.
TEST_F(LogonNamesTest, WithoutADomainTheMapIsLeftAloneQuietly) {
  AddUser(0, "ann", "ann");
  auto errors = std::make_shared<pellix::logger::MemoryWriter>();
  // Has to come before Make(), which copies the logger. At error level the debug line about the
  // missing domain is not collected, so an empty list means that no error was logged.
  log = pellix::logger::NewWithWriter(pellix::logger::Level::kError, errors);
  // Both strings become empty, and the empty domain is what makes the rebuild return early.
  joined = {};
  auto names = Make();
  names->UpdateUsernameMap(ctx);
  EXPECT_EQ(samba->Count(), 0u);
  EXPECT_TRUE(errors->Lines().empty()) << errors->Lines().front();
}

TEST_F(LogonNamesTest, TenRenamesInOneSecondRebuildTheMapAtMostTwice) {
  AddUser(0, "ann", "ann");
  auto names = Make();
  std::vector<std::jthread> renames;
  // All ten requests fall well within the 2 s default interval, which the fixture leaves in place:
  // one rebuild may start at once, and the rest share at most one later run.
  for (int i = 0; i < 10; ++i) renames.emplace_back([&] { names->ScheduleUsernameMapRefresh(); });
  // Clearing the vector joins the threads, so the counts below are read after every request has
  // returned.
  renames.clear();  // each returns once its rebuild ran or a later one replaced it
  EXPECT_GE(samba->Count(), 1u);
  EXPECT_LE(samba->Count(), 2u);
}

}  // namespace
}  // namespace tavix::userservice::ad
