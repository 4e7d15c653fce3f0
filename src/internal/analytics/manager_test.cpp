// The daemon's trace sender: over the framework's manager to tavsim's collectors, and over
// a stand-in framework where a test must hold a send.
#include "internal/analytics/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pellix/testing/eventually.h"
#include "pellix/testing/threads.h"
#include "pellix/testing/gate.h"
#include "sim/traces/tracestest/tracestest.h"

namespace tavix::analytics {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Lines of a memory log that contain a text.
std::size_t CountLines(const pellix::logger::MemoryWriter& w, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : w.Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

using tavsim::traces::tracestest::Collectors;

// The collectors are started once for the suite and emptied before each test, so a test counts
// only its own requests. Managers keep a raw pointer to framework_; they are locals of the test
// bodies and so are gone before the fixture releases it.
class SenderOverCollectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Collectors::Start(); }
  static void TearDownTestSuite() { Collectors::Stop(); }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Collectors::Reset());
    framework_ = tavsim::traces::tracestest::ToCollectors();
  }

  // Returns a started manager. A rand01 of 0.5 is the middle of the jitter range, so the waits are
  // exactly the policy's, and the fake clock records them instead of spending the time.
  std::shared_ptr<Manager> Make(std::int64_t retry_limit) {
    auto m = NewManager({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_),
                         .framework = framework_.get(),
                         .retry_limit = retry_limit,
                         .clock = &clock_,
                         .rand01 = [] { return 0.5; }});
    m->Start();
    return m;
  }

  static json::array Requests() { return Collectors::Requests(); }

  std::unique_ptr<brevane::analytics::Manager> framework_;
  std::shared_ptr<pellix::logger::MemoryWriter> log_ = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::clock::FakeClock clock_;
};

TEST_F(SenderOverCollectorTest, ErrorReportsBecomeGeneralErrorEvents) {
  auto m = Make(0);
  m->SendGeneralError("x");
  m->SendError("storage", "erase disk err: exit status 1");
  // The reports are sent by the worker, so the test polls for them; their order is certain, as one
  // worker sends them in turn.
  ASSERT_TRUE(pellix::testing::Eventually([] { return Requests().size() == 2; }));
  auto reqs = Requests();
  // The empty members are expected as well: ErrorMetric leaves those fields unset and they still
  // go out as empty strings. JSON objects compare without regard to the order of their members.
  const json::value want_general = json::parse(R"({"event_name": "general_error", "event_type": "error",
      "anonymous_user_id": "", "os": "", "browser": "", "error_type": "", "error_msg": "x"})");
  const json::value want_storage = json::parse(R"({"event_name": "general_error", "event_type": "error",
      "anonymous_user_id": "", "os": "", "browser": "", "error_type": "storage",
      "error_msg": "erase disk err: exit status 1"})");
  EXPECT_EQ(reqs[0].at("namespace"), "tavix:drive:application:events");
  EXPECT_EQ(reqs[0].at("body").at("meta").at("type"), "report");
  EXPECT_EQ(reqs[0].at("payloads"), json::array{want_general}) << json::serialize(reqs[0]);
  EXPECT_EQ(reqs[1].at("payloads"), json::array{want_storage}) << json::serialize(reqs[1]);
  // The error sender's meta part is always empty.
  EXPECT_FALSE(reqs[0].at("body").at("traces").at(0).as_object().contains("meta"));
  EXPECT_EQ(CountLines(*log_, "report general error: x"), 1u);
  EXPECT_EQ(CountLines(*log_, "report error: type: storage, message: erase disk err: exit status 1"), 1u);
  m->Stop();
}

// One redacted text serves the log and the trace, so both are checked: the value after password=
// is masked and the rest of the message stays.
TEST_F(SenderOverCollectorTest, SecretsInMessagesNeverLeave) {
  auto m = Make(0);
  m->SendGeneralError("mount //nas/share failed: password=hunter2 user=bob");
  ASSERT_TRUE(pellix::testing::Eventually([] { return Requests().size() == 1; }));
  EXPECT_EQ(Requests()[0].at("payloads").at(0).at("error_msg"), "mount //nas/share failed: password=REDACTED user=bob");
  for (const auto& line : log_->Lines()) EXPECT_THAT(line, Not(HasSubstr("hunter2")));
  m->Stop();
}

TEST_F(SenderOverCollectorTest, RetriesAreCappedByTheRetryLimit) {
  struct Case {
    std::int64_t retry_limit;
    std::size_t tries;
  };
  // A limit of 0 is a single try and a limit of 2 is three, since the limit counts retries and not
  // tries.
  for (const Case& c : {Case{0, 1}, Case{2, 3}}) {
    Collectors::Reset();
    Collectors::Ctl({{"cmd", "traces.fault"}, {"path", "/traces"}, {"status", 500}, {"times", -1}});
    // A fresh log and clock for each case, because the line count and the list of sleeps below
    // would otherwise include the case before.
    log_ = std::make_shared<pellix::logger::MemoryWriter>();
    pellix::clock::FakeClock clock;
    auto m = NewManager({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_),
                         .framework = framework_.get(),
                         .retry_limit = c.retry_limit,
                         .clock = &clock,
                         .rand01 = [] { return 0.5; }});
    // Start is not called: SendTrace works on this thread and returns after the last try, so the
    // requests can be counted at once.
    m->SendTrace(kReportNamespace, json::object{{"user_count", 3}});
    EXPECT_EQ(Requests().size(), c.tries) << c.retry_limit;
    EXPECT_EQ(CountLines(*log_, "send trace err: sent trace was not accepted, status code: 500"), 1u) << c.retry_limit;
    // Waits of the standard back-off, here without jitter: 0.5 s, then one and a half times more.
    std::vector<pellix::clock::Duration> want;
    // One try gives an empty list; three tries give 500 ms and 750 ms. The expression holds for no
    // more than three tries, so a case with a higher limit needs further values.
    for (std::size_t i = 1; i < c.tries; ++i) want.push_back(i == 1 ? std::chrono::milliseconds(500) : std::chrono::milliseconds(750));
    EXPECT_EQ(clock.Sleeps(), want) << c.retry_limit;
  }
}

// By the policy's numbers twelve growing waits, from 0.5 s to about 43 s, make about 129 s. Twelve
// waits of 60 s bring that to about 849 s, a little over 14 minutes, and one more would pass the
// 900 s of the budget. The bounds of 13 and 15 minutes leave room around that figure.
TEST_F(SenderOverCollectorTest, WithoutACapTheBackOffEndsAfterFifteenMinutes) {
  Collectors::Ctl({{"cmd", "traces.fault"}, {"path", "/traces"}, {"status", 503}, {"times", -1}});
  pellix::clock::FakeClock clock;
  auto m = NewManager({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_),
                       .framework = framework_.get(),
                       .retry_limit = -1,
                       .clock = &clock,
                       .rand01 = [] { return 0.5; }});
  m->SendTrace(kFeaturesNamespace, json::object{});
  pellix::clock::Duration waited{};
  for (auto d : clock.Sleeps()) {
    EXPECT_LE(d, std::chrono::seconds(60));
    waited += d;
  }
  EXPECT_LE(waited, std::chrono::minutes(15));
  EXPECT_GT(waited, std::chrono::minutes(13));
  // The first try has no wait before it, hence one more request than sleeps.
  EXPECT_EQ(Requests().size(), clock.Sleeps().size() + 1);
  EXPECT_EQ(CountLines(*log_, "send trace err:"), 1u);
}

// The first two tries fail and the third is accepted, within the limit of five retries. Requests
// also lists the refused tries, which is why three are seen. Success discards the earlier
// failures, so no error line is logged.
TEST_F(SenderOverCollectorTest, ARecoveringCollectorGetsTheTraceOnce) {
  Collectors::Ctl({{"cmd", "traces.fault"}, {"path", "/traces"}, {"status", 502}, {"times", 2}});
  auto m = Make(5);
  m->SendTrace(kEventsNamespace, json::object{{"event_name", "samba_login_success"}});
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].at("status"), 202);
  EXPECT_EQ(CountLines(*log_, "send trace err:"), 0u) << ::testing::PrintToString(log_->Lines());
}

// A framework manager whose sends the test holds and counts.
class HeldFramework final : public brevane::analytics::Manager {
 public:
  explicit HeldFramework(pellix::Status answer) : answer_(std::move(answer)) {}
  pellix::Status SendTrace(std::string_view ns, std::string_view, const std::optional<json::value>&,
                           const json::value& payload) override {
    {
      // Recorded before the count is raised: a test that sees calls reach 3 can rely on three
      // entries in Seen. The lock is given up before the wait on release, so Seen works while a
      // send is held.
      std::lock_guard lock(mu_);
      seen_.push_back(std::string(ns) + " " + json::serialize(payload));
    }
    ++calls;
    // entered tells the test that a send is under way; release lets it finish.
    entered.Open();
    if (hold) release.Wait();
    return answer_;
  }
  pellix::Status SendCrashReport(std::string_view) override { return pellix::Ok(); }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::atomic<int> calls{0};
  // A plain bool read on the worker's thread, so a test sets it before Start.
  bool hold = false;
  pellix::testing::Gate entered, release;

 private:
  pellix::Status answer_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The disabled answer ends the delivery at the first try although two retries are allowed, so the
// clock sees no sleep. The skip is logged at debug level, hence the kDebug logger.
TEST(SenderTest, DisabledAnalyticsIsOneCallAndNoError) {
  HeldFramework fw{pellix::Fail(brevane::analytics::kDisabled)};
  auto log = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::clock::FakeClock clock;
  auto m = NewManager({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log),
                       .framework = &fw,
                       .retry_limit = 2,
                       .clock = &clock});
  m->SendTrace(kFeaturesNamespace, json::object{});
  EXPECT_EQ(fw.calls.load(), 1);
  EXPECT_EQ(CountLines(*log, "analytics is disabled, skip sending features trace"), 1u);
  EXPECT_EQ(CountLines(*log, "send trace err"), 0u);
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(SenderTest, ErrorReportsNeverWaitAndAFullQueueDrops) {
  HeldFramework fw{pellix::Ok()};
  fw.hold = true;
  auto m = NewManager({.log = pellix::logger::Discard(), .framework = &fw, .retry_limit = 2, .queue_size = 2});
  m->Start();
  // The first report is taken by the sender, which the collector now holds.
  m->SendGeneralError("one");
  // Until the worker has taken the first report it fills one of the two places in the queue, and
  // "three" could then be dropped. Waiting here makes the count exact.
  ASSERT_TRUE(fw.entered.Wait());
  // These return although nothing more can be sent: two wait in the queue, the rest drop.
  m->SendError("storage", "two");
  m->SendError("storage", "three");
  m->SendGeneralError("four");
  EXPECT_FALSE(m->Post(kEventsNamespace, json::object{{"n", 5}}));
  EXPECT_EQ(m->Dropped(), 2u);
  fw.release.Open();
  ASSERT_TRUE(pellix::testing::Eventually([&] { return fw.calls.load() == 3; }));
  auto seen = fw.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0], HasSubstr("\"error_msg\":\"one\""));
  EXPECT_THAT(seen[1], HasSubstr("\"error_msg\":\"two\""));
  EXPECT_THAT(seen[2], HasSubstr("\"error_msg\":\"three\""));
  for (const auto& s : seen) EXPECT_THAT(s, ::testing::StartsWith("tavix:drive:application:events "));
  m->Stop();
  // A stopped sender drops what it is given.
  EXPECT_FALSE(m->Post(kEventsNamespace, json::object{}));
  // Stop found the queue empty and added nothing; the third drop is the Post just above.
  EXPECT_EQ(m->Dropped(), 3u);
}

TEST(SenderTest, StopDropsTheQueueAndJoins) {
  HeldFramework fw{pellix::Ok()};
  fw.hold = true;
  auto m = NewManager({.log = pellix::logger::Discard(), .framework = &fw, .queue_size = 8});
  m->Start();
  m->SendGeneralError("held");
  ASSERT_TRUE(fw.entered.Wait());
  m->SendGeneralError("queued 1");
  m->SendGeneralError("queued 2");
  // Stop runs on the test's thread and blocks until the held send returns, so the gate has to be
  // opened from another thread. Stop adds the two queued traces to the count before it waits,
  // which gives this thread its signal. The gate opens even when the check fails, so Stop still
  // returns.
  std::thread opener([&] {
    // Stop must wait for the send in flight; let it finish once Stop has emptied the queue.
    EXPECT_TRUE(pellix::testing::Eventually([&] { return m->Dropped() == 2; }));
    fw.release.Open();
  });
  m->Stop();
  opener.join();
  EXPECT_EQ(fw.calls.load(), 1);
  EXPECT_EQ(m->Dropped(), 2u);
}

// The sender's thread comes with the first trace and ends when nothing is left to send.
TEST(SenderTest, AnIdleSenderHoldsNoThread) {
  const auto threads = [] {
    return pellix::testing::ThreadsNamed("analytics") + pellix::testing::ThreadsNamed("analytics-1");
  };
  HeldFramework fw{pellix::Ok()};
  auto m = NewManager({.log = pellix::logger::Discard(), .framework = &fw});
  m->Start();
  // Start with nothing parked gives the pool no task, so no thread appears.
  EXPECT_EQ(threads(), 0);
  m->SendGeneralError("one");
  ASSERT_TRUE(pellix::testing::Eventually([&] { return fw.calls.load() == 1; }));
  EXPECT_TRUE(pellix::testing::Eventually([&] { return threads() == 0; })) << threads();
  // After the worker has ended, a new report must bring one up again.
  m->SendGeneralError("two");
  ASSERT_TRUE(pellix::testing::Eventually([&] { return fw.calls.load() == 2; }));
  m->Stop();
}

// Traces given before Start wait for it, in order; Stop drops those still waiting.
TEST(SenderTest, TracesBeforeStartGoOutAtStart) {
  HeldFramework fw{pellix::Ok()};
  auto m = NewManager({.log = pellix::logger::Discard(), .framework = &fw, .queue_size = 2});
  m->SendGeneralError("early 1");
  m->SendGeneralError("early 2");
  EXPECT_FALSE(m->Post(kEventsNamespace, json::object{}));  // past the queue
  EXPECT_EQ(fw.calls.load(), 0);
  m->Start();
  ASSERT_TRUE(pellix::testing::Eventually([&] { return fw.calls.load() == 2; }));
  auto seen = fw.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0], HasSubstr("\"error_msg\":\"early 1\""));
  EXPECT_THAT(seen[1], HasSubstr("\"error_msg\":\"early 2\""));
  m->Stop();
  EXPECT_EQ(m->Dropped(), 1u);

  auto never = NewManager({.log = pellix::logger::Discard(), .framework = &fw});
  never->SendGeneralError("never sent");
  // Without Start the trace is still in early_, which Stop clears and counts. The call count stays
  // at the 2 made through the first manager.
  never->Stop();
  EXPECT_EQ(never->Dropped(), 1u);
  EXPECT_EQ(fw.calls.load(), 2);
}

TEST(SignInNames, BothTablesNameEverySignInType) {
  struct Case {
    std::string type, success, failure;
  };
  const std::vector<Case> cases{
      {"tavix", "tavix_login_success", "tavix_login_failure"},
      {"local_tavos", "local_tavos_login_success", "local_tavos_login_failure"},
      {"local_drive_portal", "local_drive_portal_login_success", "local_drive_portal_login_failure"},
      {"cloud_drive_portal", "cloud_drive_portal_login_success", "cloud_drive_portal_login_failure"},
      {"qvid", "qvid_login_success", "qvid_login_failure"},
      {"samba", "samba_login_success", "samba_login_failure"},
  };
  // Equal sizes together with a hit for each listed type rule out an extra entry in either table.
  EXPECT_EQ(LoginSuccessEventNames().size(), cases.size());
  EXPECT_EQ(LoginFailureEventNames().size(), cases.size());
  for (const auto& c : cases) {
    EXPECT_EQ(LoginSuccessEventNames().at(c.type), c.success);
    EXPECT_EQ(LoginFailureEventNames().at(c.type), c.failure);
  }
  EXPECT_EQ(TraceNamespace(kReportNamespace), "tavix:drive:application:report");
}

// A trace sender without the framework's manager would drop every trace as if analytics
// were off; without a logger it would fail at its first full queue.
TEST(AnalyticsManagerNew, WithoutLogOrFrameworkIsRefusedByName) {
  HeldFramework fw{pellix::Ok()};
  // Each case leaves out one of the two required members and expects to find it by name in the
  // exception.
  for (const auto& [member, options] : std::vector<std::pair<std::string, ManagerOptions>>{
           {"log", ManagerOptions{.framework = &fw}},
           {"framework", ManagerOptions{.log = pellix::logger::Discard()}},
       }) {
    try {
      auto m = NewManager(options);
      ADD_FAILURE() << member << ": manager made";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("analytics::ManagerOptions." + member + " is required"));
    }
  }
}

}  // namespace
}  // namespace tavix::analytics
