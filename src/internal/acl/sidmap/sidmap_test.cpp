/*
 * Tests the SID mapper from the parsers of its texts up to whole look-ups in both directions. The
 * parser tests need only recorded or written texts; the SidManagerTest cases put a real manager
 * over fakes of the passdb and the accounts, a users table in a migrated database and a shell
 * script in place of wbinfo. That script logs its arguments to a "calls" file before it answers,
 * so a test tells a cached or shared answer from a new run by counting lines. Time passes only
 * through a fake clock there, except for process time-outs. The last suite repeats the main cases
 * against a live winbind and needs the environment of its domain controller.
 */
#include "internal/acl/sidmap/sidmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::acl::sidmap {
namespace {

using pellix::testing::ErrorIs;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The two prefixes differ on purpose: a SID under the machine's goes to the resolver, one under
// the directory's goes through wbinfo.
const std::string kMachine = "S-1-5-21-100-200-300";
const std::string kDomain = "S-1-5-21-1004336348-1177238915-682003330";

// A file that cannot be opened gives an empty string, not an error, so callers whose expectations
// could hold for empty text must check for it.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(TAVIX_SIDMAP_TESTDATA) / "wbinfo" / name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The runs a wbinfo of the tests logged (one line of arguments each) that begin so.
int CallsLogged(const std::filesystem::path& log, std::string_view prefix) {
  // The log does not exist before the first run; the stream then fails to open, no line is read
  // and the count is 0.
  std::ifstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(ParseSID, RoundTripsAndRefusesMalformedTexts) {
  // Each text must come back letter for letter. 0x00FFFFFFFFFF is 2^40-1, above the 2^32 limit for
  // decimal authorities, so it is written with twelve upper-case hexadecimal digits, leading zeros
  // kept.
  for (const std::string& t :
       std::vector<std::string>{"S-1-5-21-100-200-300", "S-1-1-0", "S-1-5-32-544", "S-1-0x00FFFFFFFFFF-5", kDomain + "-1105"}) {
    auto got = ParseSID(t);
    ASSERT_TRUE(got) << t << ": " << got.error().message();
    EXPECT_EQ(got->String(), t);
  }
  EXPECT_TRUE(ParseSID("S-1-5-21-1-2-3")->DomainForm());
  EXPECT_FALSE(ParseSID("S-1-5-32-544")->DomainForm());
  // The numeric cases sit just past their limits: 4294967296 is 2^32, one more than a 32-bit
  // sub-authority holds, 256 is one more than the revision byte holds, and the last text has
  // sixteen sub-authorities where a SID may have fifteen.
  for (std::string_view bad : {"", "S-", "S-1", "X-1-5", "S-1-5-x", "S-1-5--1", "S-1-5-4294967296", "S-256-5",
                               "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    EXPECT_FALSE(ParseSID(bad)) << bad;
  }
}

TEST(ClassifyWbinfo, RecordedAndWrittenOutputs) {
  struct Case {
    std::string fixture;
    const pellix::Sentinel* want;
  };
  // Winbind being down and a SID being unknown can share the same line of standard error, so the
  // class must come from the whole text. Confusing them would report an outage as a missing
  // principal.
  const std::vector<Case> cases{
      {"winbind-down-lookup-sid.err", &kBackendUnavailable},  // it says "Could not lookup sid" too
      {"winbind-down-lookup-domain.err", &kBackendUnavailable},
      {"winbind-down-trusted-domains.err", &kBackendUnavailable},
      {"winbind-down-lookup-bad-sid.err", &kUnknownPrincipal},
      {"written-unknown-domain.err", &kUnknownPrincipal},
      {"written-none-mapped.err", &kUnknownPrincipal},
      // From the tests' domain controller: a RID nobody holds, a domain it does not
      // know, a malformed SID, and the domain information of a domain it does not know.
      {"dc-lookup-unused-rid.err", &kUnknownPrincipal},
      {"dc-lookup-unknown-domain.err", &kUnknownPrincipal},
      {"dc-lookup-bad-sid.err", &kUnknownPrincipal},
      {"dc-domain-info-unknown.err", &kBackendUnavailable},
  };
  for (const auto& c : cases) {
    const std::string err = Fixture(c.fixture);
    // Without this check a missing fixture could pass: empty standard error is classed as
    // kBackendUnavailable, and the empty substring below is found in any message.
    ASSERT_FALSE(err.empty()) << c.fixture;
    auto e = ClassifyWbinfo({.out = "", .err = err, .failure = pellix::Error("exit status 1")});
    EXPECT_TRUE(pellix::Is(e, *c.want)) << c.fixture << ": " << e.message();
    // Only the first line must be quoted. If there is no newline, find returns npos and substr
    // takes the whole text.
    EXPECT_THAT(e.message(), HasSubstr(std::string(err.substr(0, err.find('\n'))))) << "stderr quoted";
  }
  struct Text {
    std::string err;
    const pellix::Sentinel* want;
    std::string message;
  };
  // These pin the exact wording: an unknown principal is joined to its detail by a colon, a
  // backend failure by a comma. Empty standard error falls back to the text of the failure, and a
  // trailing newline is dropped.
  const std::vector<Text> texts{
      {"Could not convert sid S-1-2", &kUnknownPrincipal, "unknown principal: Could not convert sid S-1-2"},
      {"connect to winbindd: Connection refused", &kBackendUnavailable,
       "sidmap: backend unavailable, connect to winbindd: Connection refused"},
      {"", &kBackendUnavailable, "sidmap: backend unavailable, exit status 1"},
      {"something odd\n", &kBackendUnavailable, "sidmap: backend unavailable, something odd"},
  };
  for (const auto& t : texts) {
    auto e = ClassifyWbinfo({.out = "", .err = t.err, .failure = pellix::Error("exit status 1")});
    EXPECT_TRUE(pellix::Is(e, *t.want)) << t.err;
    EXPECT_EQ(e.message(), t.message);
  }
  // With neither a failure nor standard error there is nothing to quote, and the message is a
  // fixed one.
  EXPECT_EQ(ClassifyWbinfo({}).message(), "sidmap: wbinfo failed");
  // 300 bytes are cut to 256 and an ellipsis marks the cut. Standard error alone is enough for a
  // class; no failure has to be set.
  auto long_err = ClassifyWbinfo({.out = "", .err = std::string(300, 'x'), .failure = std::nullopt});
  EXPECT_EQ(long_err.message(), "sidmap: backend unavailable, " + std::string(256, 'x') + "…");
}

TEST(SystemAccounts, UIDsComeFromThePasswdFileUnderTheHostRoot) {
  pellix::testing::TempDir root{"sidmap-accounts"};
  std::filesystem::create_directories(root.path() / "etc");
  std::ofstream(root.path() / "etc/passwd") << "root:x:0:0:root:/root:/bin/bash\njane:x:2001:100::/home/jane:/bin/sh\n";
  // The host root is shared by the whole process, which is why the test ends by setting it back to
  // "/".
  tvpath::SetHostRoot(root.path().string());
  auto accounts = SystemAccounts();
  struct Case {
    std::string login;
    std::optional<std::string> uid;
  };
  // The uid stays text at this level, and a login absent from a readable file is a success holding
  // nullopt.
  for (const Case& c : {Case{"jane", "2001"}, Case{"root", "0"}, Case{"bob", std::nullopt}}) {
    auto got = accounts->UIDText(c.login);
    ASSERT_TRUE(got) << c.login << ": " << got.error().message();
    EXPECT_EQ(*got, c.uid) << c.login;
  }
  pellix::testing::TempDir empty{"sidmap-accounts-empty"};
  // The accounts object made under the first root is kept, so this also shows that the root is
  // looked up at each call and not fixed when the object is made.
  tvpath::SetHostRoot(empty.path().string());
  EXPECT_FALSE(accounts->UIDText("jane")) << "an unreadable passwd file is a failure, not a missing login";
  tvpath::SetHostRoot("/");
}

TEST(ParseLookupSid, Table) {
  struct Case {
    std::string fixture;
    std::pair<std::string, int> want;
  };
  // Recorded from the tests' domain controller, then written ones.
  const std::vector<Case> cases{
      {"dc-lookup-user.out", {"DIRTEST\\jane.doe", 1}},
      {"dc-lookup-group.out", {"DIRTEST\\Domain Users", 2}},
      {"dc-lookup-spaced-group.out", {"DIRTEST\\drive editors", 2}},
  };
  // Names may hold spaces, so the type number has to be split off at the last space:
  // "DIRTEST\drive editors 2" gives the name "DIRTEST\drive editors" and type 2.
  for (const auto& c : cases) {
    auto got = ParseLookupSid(Fixture(c.fixture));
    ASSERT_TRUE(got) << c.fixture << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.fixture;
  }
  auto dc_info = ParseDomainInfo("DIRTEST", Fixture("dc-domain-info.out"));
  ASSERT_TRUE(dc_info) << dc_info.error().message();
  EXPECT_EQ(dc_info->String(), "S-1-5-21-3780506151-823646308-2271808059");
  auto user = ParseLookupSid(Fixture("written-domain-user.out"));
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, (std::pair<std::string, int>{"CORP\\jane.doe", 1}));
  auto group = ParseLookupSid(Fixture("written-domain-group.out"));
  ASSERT_TRUE(group);
  EXPECT_EQ(*group, (std::pair<std::string, int>{"CORP\\Domain Users", 2}));
  // Refused are output with nothing in it, a type without a name and a type that is not a number.
  EXPECT_FALSE(ParseLookupSid(""));
  EXPECT_FALSE(ParseLookupSid(" 1"));
  EXPECT_FALSE(ParseLookupSid("CORP\\jane x"));
  auto info = ParseDomainInfo("CORP", Fixture("written-domain-info.out"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->String(), kDomain);
  // The domain passed in serves the error text, so that a failure names the command that caused
  // it.
  EXPECT_EQ(ParseDomainInfo("CORP", "Name : CORP\n").error().message(), "sidmap: wbinfo -D CORP: no SID line in output");
}

// A passdb held in a map. Tests set local and sids directly between calls; the lock covers the
// calls themselves, which a manager may make from several threads.
struct FakeResolver : Resolver {
  std::mutex mu;
  std::string local = kMachine;
  std::map<std::uint32_t, std::string> sids;  // uid -> SID
  // Counts the SidResolve calls alone, found or not, so it measures the misses of the uid-to-SID
  // cache.
  int sid_calls = 0;
  pellix::Result<std::string> GetLocalSID(const pellix::Context&) override {
    std::lock_guard lock(mu);
    return local;
  }
  pellix::Result<SIDFound> SidResolve(const pellix::Context&, std::uint32_t uid) override {
    std::lock_guard lock(mu);
    ++sid_calls;
    if (auto it = sids.find(uid); it != sids.end()) return SIDFound{it->second, true};
    // A missing uid is an answer with found left false, not an error; the manager turns it into
    // kUnknownPrincipal.
    return SIDFound{};
  }
  pellix::Result<UIDFound> UidResolve(const pellix::Context&, const std::string& sid) override {
    std::lock_guard lock(mu);
    // Searches the same map backwards by exact text, so one entry in sids serves both directions
    // and they cannot disagree.
    for (const auto& [uid, s] : sids) {
      if (s == sid) return UIDFound{uid, true};
    }
    return UIDFound{};
  }
};

// Login to uid as text, as the real account database gives it. A login that is not listed yields
// nullopt, which differs from a failed look-up.
struct FakeAccounts : Accounts {
  std::map<std::string, std::string> uids;
  pellix::Result<std::optional<std::string>> UIDText(const std::string& login) override {
    if (auto it = uids.find(login); it != uids.end()) return std::optional<std::string>(it->second);
    return std::optional<std::string>();
  }
};

// A wbinfo of the test's own: it logs its arguments and answers from files named after
// them; "hang" makes it never answer.
class SidManagerTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Logon names left on other rows could match the ones looked up here, so all are cleared
    // before the two users are given theirs.
    Exec("UPDATE users SET ad_logon_name = ''");
    // Jane's username and logon name differ so that a test can tell them apart: only the logon
    // "jane.doe" leads to her row, and only the username "jane" has a uid below. The upsert works
    // whether or not the row is there already.
    for (auto [id, name, logon] : {std::tuple{kJane, "jane", "jane.doe"}, {kBob, "bob", "bob"}}) {
      Exec("INSERT INTO users (id, username, status, ad_logon_name) VALUES ($1::uuid, $2, 'active', $3) "
           "ON CONFLICT (id) DO UPDATE SET ad_logon_name = $3",
           std::string(id), std::string(name), std::string(logon));
    }
    // Each answer file is named after the full argument line that it answers, so "wbinfo -D CORP"
    // prints "answers/-D CORP.out". An .err file is printed to standard error with exit status 1.
    dir_.Write("answers/-D CORP.out", Fixture("written-domain-info.out"));
    dir_.Write("answers/--trusted-domains.out", "BUILTIN\nCORP\n");  // as winbind lists them: BUILTIN too
    dir_.Write("answers/-s " + kDomain + "-1105.out", Fixture("written-domain-user.out"));
    dir_.Write("answers/-s " + kDomain + "-1106.out", "CORP\\bob 1\n");
    dir_.Write("answers/-s " + kDomain + "-513.out", Fixture("written-domain-group.out"));
    dir_.Write("answers/-s " + kDomain + "-9999.err", Fixture("written-none-mapped.err"));
    // The call is logged before the hang and slow switches are looked at, so runs that never
    // answer are counted too. With exec, sleep takes the place of the shell, and stopping that one
    // process leaves no child behind. Arguments without an answer file get the errors of an
    // unknown domain.
    const std::string script = dir_.Write("bin/wbinfo", R"(#!/bin/sh
here=$(dirname "$0")/..
echo "$*" >> "$here/calls"
[ -e "$here/hang" ] && exec sleep 60
[ -e "$here/slow" ] && sleep 0.3
if [ -e "$here/answers/$*.out" ]; then cat "$here/answers/$*.out"; exit 0; fi
if [ -e "$here/answers/$*.err" ]; then cat "$here/answers/$*.err" >&2; exit 1; fi
echo "failed to call wbcLookupSid: WBC_ERR_DOMAIN_NOT_FOUND" >&2
echo "Could not lookup sid $2" >&2
exit 1
)")
                                   .string();
    ::chmod(script.c_str(), 0755);
    // Keyed by username, not by logon name: this is the last step of a directory look-up.
    accounts_->uids = {{"jane", "2001"}, {"bob", "2002"}};
  }
  // An empty domain stands for a machine that is not joined. The time-out is far above the 0.3
  // seconds of a slow run, so only a truly stuck script would reach it. On failure the test is
  // marked failed and null is returned.
  std::shared_ptr<SidManager> Make(std::string domain = "CORP") {
    auto m = NewSidManager(pellix::Context::Background(),
                           {.resolver = resolver_,
                            .db = Db(),
                            .domain = [domain] { return domain; },
                            .accounts = accounts_,
                            .wbinfo = "wbinfo",
                            .wbinfo_dirs = {(dir_.path() / "bin").string()},
                            .wbinfo_timeout = 20s,
                            .clock = &clock_});
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : nullptr;
  }
  int Calls(std::string_view prefix) { return CallsLogged(dir_.path() / "calls", prefix); }
  // For well-formed texts only: the result is dereferenced without a check.
  SID S(const std::string& t) { return *ParseSID(t); }

  static constexpr std::string_view kJane = "30000000-0000-4000-8000-000000000001";
  static constexpr std::string_view kBob = "30000000-0000-4000-8000-000000000002";
  const pellix::Context ctx = pellix::Context::Background();
  pellix::testing::TempDir dir_{"sidmap"};
  // Managers hold a pointer to this clock, so it has to outlive them. It stands still until a test
  // advances it, and cached answers do not expire by themselves.
  pellix::clock::FakeClock clock_;
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
};

TEST_F(SidManagerTest, TheMachineSIDMustBeADomainSID) {
  struct Case {
    std::string local;
    std::string want;
  };
  // In order: two sub-authorities after the 21 instead of three, 32 in place of 21, a revision
  // that parses but is not 1, and a text that is no SID. All four are refused at construction,
  // before any look-up.
  const std::vector<Case> cases{
      {"S-1-5-21-1-2", "sidmap: machine SID must be S-1-5-21-A-B-C, got S-1-5-21-1-2"},
      {"S-1-5-32-1-2-3", "sidmap: machine SID must be S-1-5-21-A-B-C, got S-1-5-32-1-2-3"},
      {"S-2-5-21-1-2-3", "sidmap: machine SID revision 2 != 1"},
      {"nonsense", "sidmap: parse machine SID \"nonsense\""},
  };
  for (const auto& c : cases) {
    resolver_->local = c.local;
    auto m = NewSidManager(ctx, {.resolver = resolver_, .db = Db()});
    ASSERT_FALSE(m) << c.local;
    EXPECT_THAT(m.error().message(), HasSubstr(c.want));
  }
  EXPECT_THAT(NewSidManager(ctx, {.db = Db()}).error().message(), ::testing::HasSubstr("acl::sidmap::Options.resolver is required"));
  EXPECT_THAT(NewSidManager(ctx, {.resolver = resolver_}).error().message(), ::testing::HasSubstr("acl::sidmap::Options.db is required"));
}

TEST_F(SidManagerTest, LocalSIDsAndUIDsComeFromThePassdb) {
  resolver_->sids = {{1000, kMachine + "-1000"}};
  // Not joined, so a SID outside the machine's prefix is refused without asking wbinfo.
  auto m = Make("");
  EXPECT_THAT(m->SIDToUID(ctx, S(kMachine + "-1000")), pellix::testing::IsOkAndHolds(1000u));
  EXPECT_THAT(m->SIDToUID(ctx, S(kMachine + "-1001")), ErrorIs(kUnknownPrincipal));
  EXPECT_EQ(m->SIDToUID(ctx, S(kDomain + "-1105")).error().message(),
            "unknown principal: " + kDomain + "-1105 (no AD backend on non-joined NAS)");
  auto sid = m->UIDToSID(ctx, 1000);
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->String(), kMachine + "-1000");
  (void)m->UIDToSID(ctx, 1000);
  // The look-ups by SID before it go through UidResolve and are not counted; the second look-up of
  // uid 1000 adds nothing.
  EXPECT_EQ(resolver_->sid_calls, 1) << "cached";
  EXPECT_EQ(m->UIDToSID(ctx, 7).error().message(), "unknown principal: uid 7 not in passdb");
  // A local user's deletion evicts that uid only; the machine SID's change evicts all.
  m->PreLocalUserDelete(1000);
  (void)m->UIDToSID(ctx, 1000);
  // One call for the first look-up of uid 1000, one for the unknown uid 7 and one for uid 1000
  // again after its eviction.
  EXPECT_EQ(resolver_->sid_calls, 3);
  // The result says whether the machine SID changed. Here the resolver still returns the same one.
  EXPECT_THAT(m->RefreshMachineSID(ctx), pellix::testing::IsOkAndHolds(false));
  resolver_->local = "S-1-5-21-7-8-9";
  EXPECT_THAT(m->RefreshMachineSID(ctx), pellix::testing::IsOkAndHolds(true));
  EXPECT_EQ(m->MachineSID().String(), "S-1-5-21-7-8-9");
  (void)m->UIDToSID(ctx, 1000);
  EXPECT_EQ(resolver_->sid_calls, 4) << "purged";
  // The resolver still maps this SID to uid 1000, but its prefix no longer matches the machine's,
  // so the passdb is not consulted for it.
  EXPECT_THAT(m->SIDToUID(ctx, S(kMachine + "-1000")), ErrorIs(kUnknownPrincipal)) << "no longer local";
}

TEST_F(SidManagerTest, DirectorySIDsResolveThroughWbinfoAndLogonNames) {
  auto m = Make();
  // The full path: wbinfo -s gives "CORP\jane.doe", the domain part is dropped, the logon finds
  // the user jane, and her account's "2001" becomes 2001.
  EXPECT_THAT(m->SIDToUID(ctx, S(kDomain + "-1105")), pellix::testing::IsOkAndHolds(2001u));
  EXPECT_THAT(m->SIDToUID(ctx, S(kDomain + "-9999")), ErrorIs(kUnknownPrincipal));
  // A group has no user behind it.
  EXPECT_EQ(m->SIDToUID(ctx, S(kDomain + "-513")).error().message(),
            "unknown principal: AD logon \"Domain Users\" has no Drive user");
  // Another domain's SID never reaches wbinfo -s.
  const int before = Calls("-s");
  EXPECT_EQ(m->SIDToUID(ctx, S("S-1-5-21-9-9-9-1105")).error().message(),
            "unknown principal: S-1-5-21-9-9-9-1105 (domain prefix not joined or trusted)");
  // The domain list is checked first, which spares a process run for a SID that could not resolve
  // anyway.
  EXPECT_EQ(Calls("-s"), before);
  // BUILTIN and the joined domain itself are in the list but are not counted as trusts. The true
  // says that the list could be read, so this 0 is a real answer.
  EXPECT_EQ(m->TrustedDomainCount(ctx), (std::pair<int, bool>{0, true}));
  EXPECT_EQ(Calls("-D"), 1) << "the domain list is kept";

  auto who = m->DirectoryIdentity(ctx, kDomain + "-513");
  ASSERT_TRUE(who) << who.error().message();
  // The identity keeps the domain part and works for groups, unlike the look-up of a uid, which
  // needs a user behind the bare logon.
  EXPECT_EQ(*who, (ForeignIdentity{"CORP\\Domain Users", "group"}));
  EXPECT_EQ(*m->DirectoryIdentity(ctx, kDomain + "-1105"), (ForeignIdentity{"CORP\\jane.doe", "user"}));
  EXPECT_THAT(Make("")->DirectoryIdentity(ctx, kDomain + "-1105"), ErrorIs(kUnknownPrincipal));
}

TEST_F(SidManagerTest, ConcurrentLookupsOfOneSIDRunWbinfoOnce) {
  auto m = Make();
  // Makes each run last 0.3 seconds, so that the callers overlap and have to share the one in
  // progress.
  dir_.Write("slow", "");
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 50; ++i) {
    callers.emplace_back([&] {
      auto got = m->SIDToUID(ctx, S(kDomain + "-1105"));
      if (got && *got == 2001u) ++ok;
    });
  }
  // Destroying a jthread joins it, so all callers have finished before the counter is read.
  callers.clear();
  EXPECT_EQ(ok.load(), 50);
  // A caller that comes while the run is going waits for its result; one that comes later finds it
  // in the cache. Neither starts another.
  EXPECT_EQ(Calls("-s"), 1);
}

TEST_F(SidManagerTest, AUserChangeEvictsExactlyThatUsersAnswers) {
  auto m = Make();
  ASSERT_TRUE(m->SIDToUID(ctx, S(kDomain + "-1105")));
  ASSERT_TRUE(m->SIDToUID(ctx, S(kDomain + "-1106")));
  EXPECT_EQ(Calls("-s"), 2);
  // The user is named by the id of the users row, the key under which directory answers are
  // linked. An empty id, as in the next call, must evict nothing.
  m->OnUserChanged(kJane);
  m->OnUserChanged("");
  ASSERT_TRUE(m->SIDToUID(ctx, S(kDomain + "-1105")));
  ASSERT_TRUE(m->SIDToUID(ctx, S(kDomain + "-1106")));
  EXPECT_EQ(Calls("-s " + kDomain + "-1105"), 2) << "jane's answer was evicted";
  EXPECT_EQ(Calls("-s " + kDomain + "-1106"), 1) << "bob's was kept";
  // Answers expire after five minutes.
  clock_.Advance(300s);
  // The clock had not moved before, so bob's entry is exactly 300 seconds old: at that age it
  // already counts as expired.
  ASSERT_TRUE(m->SIDToUID(ctx, S(kDomain + "-1106")));
  EXPECT_EQ(Calls("-s " + kDomain + "-1106"), 2);
}

TEST_F(SidManagerTest, AHungWbinfoEndsAtItsTimeOut) {
  // The time-out is real time and ends the run although the fake clock stands still.
  auto m = NewSidManager(ctx, {.resolver = resolver_,
                               .db = Db(),
                               .domain = [] { return std::string("CORP"); },
                               .accounts = accounts_,
                               .wbinfo_dirs = {(dir_.path() / "bin").string()},
                               .wbinfo_timeout = 200ms,
                               .clock = &clock_});
  ASSERT_TRUE(m);
  // Written after construction; from here on the script logs its call and then sleeps for 60
  // seconds.
  dir_.Write("hang", "");
  auto run = (*m)->RunWbinfo(ctx, {"-s", kDomain + "-1105"});
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->message(), "wbinfo: no answer within 200 ms");
  // The domain list could not be fetched, so the gate lets the SID through to wbinfo,
  // which does not answer either: the backend is unavailable, and nothing is cached.
  auto got = (*m)->SIDToUID(ctx, S(kDomain + "-1105"));
  EXPECT_THAT(got, ErrorIs(kBackendUnavailable));
  // Here the false tells that the list could not be read, which a bare 0 would not distinguish
  // from having no trusts.
  EXPECT_EQ((*m)->TrustedDomainCount(ctx), (std::pair<int, bool>{0, false}));
}

TEST_F(SidManagerTest, WbinfoOutsideItsFoldersIsNotRun) {
  // The folder does not exist. Since the list of folders is not empty, $PATH is not searched, and
  // a wbinfo installed on the host is not picked up.
  auto m = NewSidManager(ctx, {.resolver = resolver_,
                               .db = Db(),
                               .domain = [] { return std::string("CORP"); },
                               .wbinfo_dirs = {(dir_.path() / "empty").string()},
                               .clock = &clock_});
  ASSERT_TRUE(m);
  auto got = (*m)->SIDToUID(ctx, S(kDomain + "-1105"));
  // A program that cannot be started says nothing about the SID, so the error must not be
  // kUnknownPrincipal.
  EXPECT_THAT(got, ErrorIs(kBackendUnavailable));
}

// Against the tests' domain controller (scripts/with-domain-controller): the system's
// wbinfo asks the controller's winbind, through a wrapper of the test's own that logs
// each run first.
class DomainControllerWinbind : public model::modeltest::MigratedTest {
 protected:
  static std::string Env(const char* name) {
    // getenv returns null for an unset variable, and a std::string must not be made from null, so
    // unset and empty both become "".
    const char* v = std::getenv(name);
    return v == nullptr ? "" : v;
  }
  static pellix::Result<std::string> Run(const std::string& name, std::vector<std::string> args) {
    return pellix::process::RunCombined(pellix::Context::Background(), {.name = name, .args = std::move(args)});
  }
  // The directory account is made once for the suite, as creating the same name again would fail.
  // Without the controller's environment nothing is created, and SetUp reports the reason.
  static void SetUpTestSuite() {
    MigratedTest::SetUpTestSuite();
    if (Env("TAVIX_DC_REALM").empty()) return;
    auto made = Run("samba-tool", {"user", "create", "jane.doe", "Tavix-Jane-Pass1", "-s", Env("TAVIX_DC_SMB_CONF")});
    ASSERT_TRUE(made) << made.error().message();
  }
  void SetUp() override {
    MigratedTest::SetUp();
    // Fails instead of skipping, so a run without the controller cannot pass for a tested one.
    ASSERT_FALSE(Env("TAVIX_DC_REALM").empty()) << "run under scripts/with-domain-controller";
    domain_ = Env("TAVIX_DC_DOMAIN");
    domain_sid_ = Env("TAVIX_DC_DOMAIN_SID");
    auto jane = Run("wbinfo", {"-n", domain_ + "\\jane.doe"});
    ASSERT_TRUE(jane) << jane.error().message();
    // The controller picks the RID, so the SID is read back by name. The output starts with the
    // SID, and what follows the first space is cut off.
    jane_sid_ = jane->substr(0, jane->find(' '));
    ASSERT_THAT(jane_sid_, ::testing::StartsWith(domain_sid_ + "-"));
    Exec("INSERT INTO users (id, username, status, ad_logon_name) VALUES ($1::uuid, 'jane', 'active', 'jane.doe') "
         "ON CONFLICT (id) DO UPDATE SET ad_logon_name = 'jane.doe'",
         std::string(kJane));
    // The wrapper calls the system's program by its full path, so it cannot find itself, and "$@"
    // passes an argument with spaces on as one.
    const std::string script = dir_.Write("bin/wbinfo", R"(#!/bin/sh
echo "$*" >> "$(dirname "$0")/../calls"
exec /usr/bin/wbinfo "$@"
)")
                                   .string();
    ::chmod(script.c_str(), 0755);
    auto accounts = std::make_shared<FakeAccounts>();
    accounts->uids = {{"jane", "2001"}};
    auto resolver = std::make_shared<FakeResolver>();
    // No clock or time-out is given: this manager runs on the system clock with the default of 10
    // seconds per run.
    auto m = NewSidManager(ctx, {.resolver = resolver,
                                 .db = Db(),
                                 .domain = [d = domain_] { return d; },
                                 .accounts = accounts,
                                 .wbinfo_dirs = {(dir_.path() / "bin").string()}});
    ASSERT_TRUE(m) << m.error().message();
    m_ = *m;
  }
  int Calls(std::string_view prefix) { return CallsLogged(dir_.path() / "calls", prefix); }

  static constexpr std::string_view kJane = "30000000-0000-4000-8000-000000000001";
  const pellix::Context ctx = pellix::Context::Background();
  pellix::testing::TempDir dir_{"sidmap-dc"};
  std::string domain_, domain_sid_, jane_sid_;
  std::shared_ptr<SidManager> m_;
};

TEST_F(DomainControllerWinbind, FiftyConcurrentLookupsOfOneSIDMakeOneRun) {
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  // Parsed once and only read by the threads, which share it by reference.
  const SID jane = *ParseSID(jane_sid_);
  for (int i = 0; i < 50; ++i) {
    callers.emplace_back([&] {
      auto got = m_->SIDToUID(ctx, jane);
      if (got && *got == 2001u) ++ok;
    });
  }
  callers.clear();
  EXPECT_EQ(ok.load(), 50);
  // No slowing is needed for the count to hold: callers who miss the shared run are served from
  // the cache.
  EXPECT_EQ(Calls("-s "), 1);
}

TEST_F(DomainControllerWinbind, DirectoryIdentitiesOfTheRealWinbind) {
  struct Case {
    std::string sid;
    std::optional<ForeignIdentity> want;  // nullopt: an unknown principal
  };
  // The RID of jane is known only at run time, 513 is the well-known RID of Domain Users, and 9999
  // is one that nobody is expected to hold.
  const std::vector<Case> cases{
      {jane_sid_, ForeignIdentity{domain_ + "\\jane.doe", "user"}},
      {domain_sid_ + "-513", ForeignIdentity{domain_ + "\\Domain Users", "group"}},
      {domain_sid_ + "-9999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = m_->DirectoryIdentity(ctx, c.sid);
    if (c.want) {
      ASSERT_TRUE(got) << c.sid << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.sid;
    } else {
      EXPECT_THAT(got, ErrorIs(kUnknownPrincipal)) << c.sid;
    }
  }
  // A SID of a domain the controller does not know is refused before wbinfo -s.
  const int before = Calls("-s ");
  EXPECT_THAT(m_->SIDToUID(ctx, *ParseSID("S-1-5-21-9-9-9-1105")), ErrorIs(kUnknownPrincipal));
  // Compared with the count taken just before, since other look-ups of this test have already run
  // wbinfo -s.
  EXPECT_EQ(Calls("-s "), before);
  // The controller trusts no other domain: its list holds only itself and BUILTIN.
  EXPECT_EQ(m_->TrustedDomainCount(ctx), (std::pair<int, bool>{0, true}));
}

}  // namespace
}  // namespace tavix::acl::sidmap
