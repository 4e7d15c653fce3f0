// The event center: reports before and after the log is ready, the drop of reports that
// wait too long, handlers on their own tasks, and the adapter of the producers' JSON form.
#include "internal/sysevent/center.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "activity_userAndDriveManagement.pb.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/sysevent/legacy_adapter.h"
#include "pellix/testing/eventually.h"

namespace tavix::sysevent {
namespace {

using namespace std::chrono_literals;
using pellix::testing::Eventually;

// Keeps the type of each event in arrival order. The center calls it on its pool while the test
// thread polls, so both sides touch the list under mu.
class Recorder final : public EventHandler {
 public:
  void HandleEvents(std::vector<model::SysEvent> events) override {
    std::lock_guard lock(mu);
    for (auto& e : events) types.push_back(e.type);
    // The types are already recorded when this throws, and the flag is cleared first, so one
    // setting fails one batch and later ones pass.
    if (throw_next) {
      throw_next = false;
      throw std::runtime_error("boom");
    }
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu);
    return types;
  }
  std::mutex mu;
  std::vector<std::string> types;
  bool throw_next = false;
};

std::unique_ptr<const Message> Added(const std::string& user) {
  auto m = std::make_unique<pb::UserAddedV1>();
  m->mutable_data()->set_admin("Ann");
  m->mutable_data()->set_user(user);
  return m;
}

// Members are destroyed in reverse order, so center_ goes before log_ and clock_, both of which it
// was given as bare pointers.
class CenterTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // An event message's descriptor is read only once the catalogue is built.
    (void)GetAllEventDefinitions();
    Exec("TRUNCATE system_events");
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
    // Two clocks run apart: wall_ stamps the stored rows and clock_ ages the waiting reports, so a
    // test moves each by itself.
    log_ = std::make_unique<Service>(Options{.log = log, .db = Db(), .now = [this] {
                                               std::lock_guard lock(mu_);
                                               return wall_;
                                             }});
    // With a poll of 5 ms instead of the default second, a sleep of 30 ms leaves room for several
    // sweeps.
    center_ = std::make_unique<Center>(CenterOptions{.log = log, .clock = &clock_, .sweep_poll = 5ms});
    handler_ = std::make_shared<Recorder>();
    center_->AddHandler(handler_);
    center_->SetLog(log_.get());
  }
  // The center stops first, so its sweeper and handler tasks have ended before the log's writer is
  // cancelled. A test that never called Ready() has no thread to join and no cancel_ to call.
  void TearDown() override {
    center_->Stop();
    if (writer_.joinable()) {
      cancel_();
      writer_.join();
    }
  }
  // Call at most once per test: assigning to writer_ while it is still joinable would terminate
  // the process.
  void Ready() {
    log_->Init();
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    cancel_ = cancel;
    writer_ = std::thread([this, ctx = ctx] { log_->Start(ctx); });
  }
  void SetWall(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  // One text per row in id order, such as "UserAddedV1@1000" for a row stamped at the starting
  // wall time.
  std::vector<std::string> Stored() {
    return Strings("SELECT event_name || '@' || extract(epoch from created_at)::bigint FROM system_events ORDER BY id");
  }
  int Warnings(const std::string& text) {
    int n = 0;
    for (const auto& l : lines_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::mutex mu_;
  WallTime wall_{std::chrono::seconds(1000)};
  pellix::clock::FakeClock clock_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::unique_ptr<Service> log_;
  std::unique_ptr<Center> center_;
  std::shared_ptr<Recorder> handler_;
  pellix::CancelFunc cancel_;
  std::thread writer_;
};

TEST_F(CenterTest, ReadyLogTakesTheReportAtOnce) {
  Ready();
  center_->ProcessAndReportNewEvent(model::SysEvent{.type = "userAdded"}, Added("bob"));
  ASSERT_TRUE(Eventually([&] { return Stored().size() == 1; }));
  EXPECT_EQ(Stored()[0], "UserAddedV1@1000");
  ASSERT_TRUE(Eventually([&] { return handler_->Types().size() == 1; }));
  EXPECT_EQ(handler_->Types()[0], "userAdded");
}

TEST_F(CenterTest, ReportsWaitForReadinessAndKeepTheirOrder) {
  center_->ProcessAndReportNewEvent(model::SysEvent{.type = "a"}, Added("first"));
  center_->ReportNewEventOnly(Added("second"));
  center_->ProcessAndReportNewEvent(model::SysEvent{.type = "c"}, Added("third"));
  EXPECT_EQ(center_->Pending(), 3u);
  // Ten of the 60 seconds allowed pass, so nothing is dropped. The wall moves from 1000 to 1010,
  // which tells a stamp taken at delivery from one taken at the report.
  clock_.Advance(10s);
  SetWall(WallTime(std::chrono::seconds(1010)));
  Ready();
  ASSERT_TRUE(Eventually([&] { return Stored().size() == 3; }));
  // Delivered with the delivery time, in report order.
  EXPECT_THAT(Stored(), ::testing::Each(::testing::Eq("UserAddedV1@1010")));
  // The pattern takes the run of small letters that ends the stored bytes, which is the user name;
  // the length byte before it (5 for "first") is no letter.
  EXPECT_THAT(Strings("SELECT substring(encode(data, 'escape') from '[a-z]+$') FROM system_events ORDER BY id"),
              ::testing::ElementsAre("first", "second", "third"));
  // Two and not three: the second report had no legacy form, so the handlers never see it.
  ASSERT_TRUE(Eventually([&] { return handler_->Types().size() == 2; }));
  EXPECT_EQ(center_->GetCounters().dropped_unready, 0u);
}

TEST_F(CenterTest, ReportsThatWaitAMinuteAreDroppedWithOneWarning) {
  center_->ProcessAndReportNewEvent(model::SysEvent{.type = "a"}, Added("x"));
  center_->ReportNewEventOnly(Added("y"));
  // One second short of the limit; the sleep gives the sweeper time to drop the reports wrongly.
  clock_.Advance(59s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(center_->Pending(), 2u);
  // 59 s and 1 s make exactly 60 s, so a report whose age equals the limit is already dropped.
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return center_->GetCounters().dropped_unready == 2; }));
  EXPECT_EQ(Warnings("events dropped"), 1);
  Ready();
  // The absence of a row cannot be polled for, so the test waits a fixed time before it looks.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(handler_->Types().empty());
}

TEST_F(CenterTest, AFailingHandlerIsLoggedAndTheEventStillStored) {
  handler_->throw_next = true;
  Ready();
  center_->ProcessAndReportNewEvent(model::SysEvent{.type = "a"}, Added("x"));
  ASSERT_TRUE(Eventually([&] { return center_->GetCounters().handler_failures == 1; }));
  ASSERT_TRUE(Eventually([&] { return Stored().size() == 1; }));
}

TEST_F(CenterTest, TheAdapterBuildsCatalogueMessagesByName) {
  Ready();
  // The adapter takes a shared pointer while the fixture keeps ownership, so the deleter does
  // nothing; a plain one would delete the center twice.
  auto center = std::shared_ptr<Center>(center_.get(), [](Center*) {});
  CenterAdapter adapter(center, pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_));
  adapter.ProcessAndReportNewEvent(
      {.type = "userAdded", .data = {}},
      {.message = "UserAddedV1", .data = {{"admin", "Ann"}, {"user", "Bob"}},
       .panel_data = {{"targetUser", boost::json::object{{"id", "00000000-0000-0000-0000-000000000009"}}}}});
  // An unknown name yields a warning and no row, so the single row expected below comes from the
  // first call.
  adapter.ReportNewEventOnly({.message = "NoSuchEventV1", .data = {{"x", "y"}}, .panel_data = {}});
  ASSERT_TRUE(Eventually([&] { return Stored().size() == 1; }));
  EXPECT_EQ(Warnings("Event definition NoSuchEventV1 not found"), 1);
  ASSERT_TRUE(Eventually([&] { return handler_->Types().size() == 1; }));
}

}  // namespace
}  // namespace tavix::sysevent
