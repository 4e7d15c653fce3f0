#include "cmd/tavix-drive/subsystem/subsystem.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/matchers.h"

namespace tavix::cmd::subsystem {
namespace {

using pellix::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records every Start and Stop into a shared journal; Start fails when asked to.
class Recorder final : public Subsystem {
 public:
  Recorder(std::string name, std::vector<std::string>& journal, bool fail = false)
      : name_(std::move(name)), journal_(journal), fail_(fail) {}
  std::string_view Name() const override { return name_; }
  std::vector<brevane::restful::API> Routes() override { return {{"GET", "/api/" + name_, nullptr}}; }
  delayinit::Lists DelayedItems() override { return {.after_setup = {{name_, nullptr}}, .setup = {{name_ + "-setup", nullptr}}}; }
  pellix::Status Start(const pellix::Context&) override {
    journal_.push_back("start " + name_);
    if (fail_) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "port taken"));
    return pellix::Ok();
  }
  void Stop() override { journal_.push_back("stop " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  bool fail_;
};

struct Wiring {
  std::vector<std::string> journal;
  std::string fail;  // the subsystem whose Start fails
  std::string refuse;  // the subsystem whose build fails
};

Factory<Wiring> Make(std::string name) {
  return [name](Wiring& w) -> pellix::Result<std::unique_ptr<Subsystem>> {
    if (w.refuse == name) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "bad setting"));
    return std::make_unique<Recorder>(name, w.journal, w.fail == name);
  };
}

const std::vector<Entry<Wiring>> kTable = {{"a", Make("a")}, {"b", Make("b")}, {"c", Make("c")}};

TEST(Runner, StartsInTableOrderAndStopsInReverseOnce) {
  Wiring w;
  Runner r(nullptr);
  ASSERT_THAT(r.Build(kTable, w), IsOk());
  ASSERT_THAT(r.Start(pellix::Context::Background()), IsOk());
  r.Stop();
  r.Stop();
  EXPECT_THAT(w.journal, ElementsAre("start a", "start b", "start c", "stop c", "stop b", "stop a"));
}

TEST(Runner, AFailedStartStopsThoseAlreadyStartedInReverse) {
  Wiring w{.fail = "c"};
  {
    Runner r(nullptr);
    ASSERT_THAT(r.Build(kTable, w), IsOk());
    auto st = r.Start(pellix::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("start subsystem c: port taken"));
    EXPECT_THAT(st, pellix::testing::KindIs(pellix::Kind::kUnavailable));
    // The runner going away stops nothing twice.
  }
  EXPECT_THAT(w.journal, ElementsAre("start a", "start b", "start c", "stop b", "stop a"));
}

TEST(Runner, ABuildFailureNamesTheEntryAndStartsNothing) {
  Wiring w{.refuse = "b"};
  Runner r(nullptr);
  auto st = r.Build(kTable, w);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("build subsystem b: bad setting"));
  EXPECT_TRUE(w.journal.empty());
}

TEST(Runner, CollectsRoutesAndDelayedItemsInTableOrder) {
  Wiring w;
  Runner r(nullptr);
  ASSERT_THAT(r.Build(kTable, w), IsOk());
  std::vector<std::string> paths;
  auto lists = r.Collect({.routes = [&](std::vector<brevane::restful::API> apis) {
    for (const auto& a : apis) paths.push_back(a.path);
  }});
  ASSERT_THAT(lists, IsOk());
  EXPECT_THAT(paths, ElementsAre("/api/a", "/api/b", "/api/c"));
  std::vector<std::string> after, setup;
  for (const auto& i : lists->after_setup) after.push_back(i.name);
  for (const auto& i : lists->setup) setup.push_back(i.name);
  EXPECT_THAT(after, ElementsAre("a", "b", "c"));
  EXPECT_THAT(setup, ElementsAre("a-setup", "b-setup", "c-setup"));
  // Routes without a server to take them are a wiring fault.
  EXPECT_FALSE(r.Collect({}));
}

// A subsystem with periodic jobs: one that counts its runs, one that runs until its
// context ends, and one whose schedule has no seconds field.
class Periodic final : public Subsystem {
 public:
  std::string_view Name() const override { return "periodic"; }
  std::vector<cron::SpecJob> Jobs() override {
    return {{.name = "count", .spec = "@every 1s", .add_error = "add count cronjob err", .run = [this](auto&) { ++runs; }},
            {.name = "five", .spec = "*/5 * * * *", .add_error = "add five cronjob err", .run = [](auto&) {}},
            {.name = "long",
             .spec = "* * * * * *",
             .add_error = "add long cronjob err",
             .run = [this](const pellix::Context& ctx) {
               if (long_started.IsOpen()) return;
               long_started.Open();
               (void)ctx.SleepFor(std::chrono::minutes(5));
               long_cancelled = ctx.Done();
               long_returned = true;
             }}};
  }
  std::atomic<int> runs{0};
  pellix::testing::Gate long_started;
  std::atomic<bool> long_cancelled{false};
  std::atomic<bool> long_returned{false};
};

TEST(Runner, JobsRunOnTheSchedulerAndAreJoinedAtTheStop) {
  // The runner owns the subsystem whose jobs the scheduler runs: it outlives the scheduler,
  // which joins those jobs when it goes, however the test leaves.
  Runner r(nullptr);
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  auto scheduler = cron::NewSpecScheduler(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, lines));
  auto owned = std::make_unique<Periodic>();
  Periodic& p = *owned;
  r.Add(std::move(owned));
  // Jobs without a scheduler to take them are a wiring fault.
  EXPECT_FALSE(r.Collect({}));
  ASSERT_THAT(r.Collect({.job = SchedulerSink(*scheduler)}), IsOk());
  ASSERT_THAT(r.Start(pellix::Context::Background()), IsOk());
  // Nothing runs before the scheduler starts (the console is not set up).
  EXPECT_EQ(p.runs.load(), 0);
  scheduler->Start();
  EXPECT_TRUE(pellix::testing::Eventually([&] { return p.runs.load() >= 2; }));
  ASSERT_TRUE(p.long_started.Wait());
  // The daemon's stop: the scheduler first, then the subsystems.
  scheduler->Stop();
  EXPECT_TRUE(p.long_cancelled.load());
  EXPECT_TRUE(p.long_returned.load());
  r.Stop();
  bool refused = false;
  for (const auto& l : lines->Lines()) {
    refused = refused || l.find("add five cronjob err: expected exactly 6 fields, found 5: [*/5 * * * *]") != std::string::npos;
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace tavix::cmd::subsystem
