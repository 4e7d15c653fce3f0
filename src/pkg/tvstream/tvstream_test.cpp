#include "pkg/tvstream/tvstream.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/temp_dir.h"
#include "tvstream/test_service.pb.h"

#include <nats/nats.h>

namespace tavix::tvstream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tvstream::TestEvent;

TestEvent Event(const std::string& id) {
  TestEvent e;
  e.set_id(id);
  return e;
}

// Collects the ids a handler saw; tests wait for what they expect.
class Seen {
 public:
  void Add(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return ids_.size() >= n; });
  }
  // Waits (bounded) until the ids seen so far satisfy `done`. On a loaded machine a
  // delivery can reach a fetch the client has already given up on; the broker hands that
  // message out again only after the ack wait (two minutes), so the bound lies past it.
  template <typename Pred>
  bool WaitUntil(Pred done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 150s, [&] { return done(ids_); });
  }
  // Bounded past the ack wait too: a message whose release did not reach the broker
  // before a restart comes back only after it.
  bool WaitForId(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 150s, [&] { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); });
  }
  std::vector<std::string> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
};

class Reports {
 public:
  ErrorReporter Reporter() {
    return [this](const std::string& text) {
      std::lock_guard lock(mu_);
      texts_.push_back(text);
    };
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

class TvstreamTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = (root_ / "store").string(); }

  std::unique_ptr<Stream> Open(const std::string& store) {
    logs_ = std::make_shared<pellix::logger::MemoryWriter>();
    log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_);
    return NewStream(store, log_, reports_.Reporter());
  }
  Client<TestEvent> Register(Stream& stream, const std::string& name, std::function<pellix::Status(const TestEvent&)> fn) {
    return RegisterService<TestEvent>(stream, log_, name, std::move(fn));
  }
  static std::function<pellix::Status(const TestEvent&)> Collect(Seen& seen) {
    return [&seen](const TestEvent& e) {
      seen.Add(e.id());
      return pellix::Ok();
    };
  }
  static void Publish(const Client<TestEvent>& client, const std::string& id) {
    auto st = client.Publish(pellix::Context::Background(), Event(id));
    ASSERT_TRUE(st) << st.error().message();
  }
  int Count(std::string_view text) {
    int n = 0;
    for (const auto& l : logs_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  pellix::testing::TempDir root_{"tvstream"};
  std::string store_;
  Reports reports_;
  std::shared_ptr<pellix::logger::MemoryWriter> logs_;
  pellix::logger::LoggerPtr log_;
};

TEST_F(TvstreamTest, DeliversInOrderAndKeepsTheTokenPrivate) {
  Seen seen;  // outlives the stream, whose consumers call into it
  auto stream = Open(store_);
  ASSERT_TRUE(stream->Persistent()) << ::testing::PrintToString(reports_.Texts());
  auto client = Register(*stream, "FILESHARING-TOKEN-REVOKER", Collect(seen));
  for (const auto* id : {"a", "b", "c"}) Publish(client, id);
  ASSERT_TRUE(seen.WaitFor(3));
  EXPECT_EQ(seen.Ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fs::status(store_ + "/nats.token").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Count("created stream TAVIX-DRIVE-DEFAULT"), 1);
  stream->Shutdown();
  auto after = client.Publish(pellix::Context::Background(), Event("late"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "publish message failed: service has been closed");
}

TEST_F(TvstreamTest, SecondRegistrationOfANameRunsInMemory) {
  Seen first, second;  // outlive the stream, whose consumers call into them
  auto stream = Open(store_);
  ASSERT_TRUE(stream->Persistent());
  auto a = Register(*stream, "REMOTEBACKUP-DIR-RENAME", Collect(first));
  auto b = Register(*stream, "REMOTEBACKUP-DIR-RENAME", Collect(second));
  EXPECT_EQ(reports_.Texts(),
            (std::vector<std::string>{"[TVStream] register js stream service 'REMOTEBACKUP-DIR-RENAME'failed: consumer already exists"}));
  Publish(b, "mem");
  ASSERT_TRUE(second.WaitFor(1));
  Publish(a, "js");
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(first.Ids(), std::vector<std::string>{"js"});
  EXPECT_EQ(second.Ids(), std::vector<std::string>{"mem"});
}

TEST_F(TvstreamTest, FailedHandlerIsNotRedeliveredButRedeliverIs) {
  // Both outlive the stream: the handler counts its attempt after the test has seen it.
  Seen seen;
  std::atomic<int> again_attempts = 0;
  auto stream = Open(store_);
  ASSERT_TRUE(stream->Persistent());
  auto client = Register(*stream, "svc", [&](const TestEvent& e) -> pellix::Status {
    seen.Add(e.id());
    if (e.id() == "bad") return pellix::Fail(pellix::Error("revocation refused"));
    if (e.id() == "again" && again_attempts++ == 0) return pellix::Fail(kRedeliver);
    return pellix::Ok();
  });
  for (const auto* id : {"bad", "again", "good"}) Publish(client, id);
  // The second attempt of "again" comes after its pause; wait for it rather than for a
  // number of deliveries, which a slow machine may reach in another order.
  ASSERT_TRUE(seen.WaitUntil([](const std::vector<std::string>& ids) {
    return std::count(ids.begin(), ids.end(), "again") >= 2 && std::count(ids.begin(), ids.end(), "good") >= 1;
  }));
  const auto ids = seen.Ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "bad"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "again"), 2);
  const std::string failed = "[TVStream(svc)] Handle incoming message failed: handle message failed: revocation refused";
  EXPECT_TRUE(pellix::testing::Eventually([&] { return Count(failed) >= 1; }, 30s));
  EXPECT_EQ(Count(failed), 1);
}

TEST_F(TvstreamTest, UnacknowledgedMessagesSurviveARestart) {
  {
    Seen seen;  // outlives the stream, whose consumers call into it
    auto stream = Open(store_);
    ASSERT_TRUE(stream->Persistent());
    auto client = Register(*stream, "svc", [&](const TestEvent& e) -> pellix::Status {
      seen.Add(e.id());
      return pellix::Fail(kRedeliver);  // never done: stays in the stream
    });
    for (const auto* id : {"1", "2", "3"}) Publish(client, id);
    ASSERT_TRUE(seen.WaitFor(1));
    stream->Shutdown();
  }
  Seen seen;  // outlives the stream, whose consumers call into it
  auto stream = Open(store_);
  ASSERT_TRUE(stream->Persistent());
  EXPECT_EQ(Count("created stream"), 0);  // found again on the same store
  auto client = Register(*stream, "svc", Collect(seen));
  // A message left for redelivery comes back after its pause; delivery is at least once,
  // so one may come twice before another arrives.
  for (const auto* id : {"1", "2", "3"}) ASSERT_TRUE(seen.WaitForId(id)) << id;
  auto ids = seen.Ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"1", "2", "3"}));
}

TEST_F(TvstreamTest, BrokerKilledIsStartedAgain) {
  Seen seen;  // outlives the stream, whose consumers call into it
  auto stream = Open(store_);
  ASSERT_TRUE(stream->Persistent());
  auto client = Register(*stream, "svc", Collect(seen));
  Publish(client, "before");
  ASSERT_TRUE(seen.WaitFor(1));

  pid_t pid = 0;
  for (const auto& entry : fs::directory_iterator(store_ + "/run")) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("nats-server_") && name.ends_with(".ports")) pid = std::stoi(name.substr(12));
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  // Publishing fails while the broker is down and works again once it is back.
  bool published = false;
  for (int i = 0; i < 60 && !published; ++i) {
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), 1s);
    published = client.Publish(ctx, Event("after")).has_value();
    cancel();
    if (!published) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(published);
  // Delivery is at least once: an acknowledgement the killed broker had not stored yet
  // brings "before" again. "after" must arrive, whatever comes first.
  ASSERT_TRUE(seen.WaitForId("after"));
  // At least once: the broker comes back on its old port, and where something else took
  // that port meanwhile the start fails and is tried again a second later.
  EXPECT_GE(Count("nats-server exited on its own"), 1);
}

// A connection of our own to the running broker, as another process would make.
struct Direct {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  explicit Direct(const std::string& store) {
    std::string url;
    for (const auto& entry : fs::directory_iterator(store + "/run")) {
      if (entry.path().extension() != ".ports") continue;
      std::ifstream in(entry.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto at = text.find("nats://127.0.0.1:");
      url = text.substr(at, text.find('"', at) - at);
    }
    std::ifstream token_file(store + "/nats.token");
    std::string token;
    token_file >> token;
    if (natsOptions_Create(&opts) == NATS_OK && natsOptions_SetURL(opts, url.c_str()) == NATS_OK &&
        natsOptions_SetToken(opts, token.c_str()) == NATS_OK && natsConnection_Connect(&nc, opts) == NATS_OK) {
      natsConnection_JetStream(&js, nc, nullptr);
    }
  }
  ~Direct() {
    if (js) jsCtx_Destroy(js);
    if (nc) natsConnection_Destroy(nc);
    if (opts) natsOptions_Destroy(opts);
  }
  std::chrono::nanoseconds AckWait(const std::string& consumer) const {
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr{};
    if (js_GetConsumerInfo(&ci, js, std::string(kDefaultStreamName).c_str(), consumer.c_str(), nullptr, &jerr) != NATS_OK) {
      return std::chrono::nanoseconds(-1);
    }
    const std::chrono::nanoseconds wait(ci->Config->AckWait);
    jsConsumerInfo_Destroy(ci);
    return wait;
  }
};

TEST_F(TvstreamTest, ConsumerStartsWithMessagesStoredAfterItWasCreated) {
  Seen seen;  // outlives the stream, whose consumers call into it
  auto stream = Open(store_);
  ASSERT_TRUE(stream->Persistent());
  // Publish as another process would, straight to the broker, before the consumer exists.
  {
    Direct broker(store_);
    ASSERT_NE(broker.js, nullptr);
    std::string early;
    ASSERT_TRUE(Event("early").SerializeToString(&early));
    jsErrCode jerr{};
    ASSERT_EQ(js_Publish(nullptr, broker.js, "TAVIX-DRIVE.DEFAULT.late-service", early.data(), static_cast<int>(early.size()),
                         nullptr, &jerr),
              NATS_OK);
  }

  auto client = Register(*stream, "late-service", Collect(seen));
  Publish(client, "after");
  ASSERT_TRUE(seen.WaitFor(1));
  stream->Shutdown();
  EXPECT_EQ(seen.Ids(), std::vector<std::string>{"after"});
}

// A message in hand when the daemon dies is delivered again once its ack wait runs out:
// that must be minutes, also for a consumer an earlier version stored with an hour.
TEST_F(TvstreamTest, AckWaitIsMinutesAlsoForConsumersStoredEarlier) {
  Seen seen;  // outlives the stream, whose consumers call into it
  auto stream = Open(store_);
  ASSERT_TRUE(stream->Persistent());
  Direct broker(store_);
  ASSERT_NE(broker.js, nullptr);
  jsConsumerConfig cfg;
  jsConsumerConfig_Init(&cfg);
  cfg.Durable = "stored-earlier";
  cfg.FilterSubject = "TAVIX-DRIVE.DEFAULT.stored-earlier";
  cfg.DeliverPolicy = js_DeliverNew;
  cfg.AckPolicy = js_AckExplicit;
  cfg.AckWait = std::chrono::nanoseconds(1h).count();
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr{};
  ASSERT_EQ(js_AddConsumer(&ci, broker.js, std::string(kDefaultStreamName).c_str(), &cfg, nullptr, &jerr), NATS_OK);
  jsConsumerInfo_Destroy(ci);

  auto earlier = Register(*stream, "stored-earlier", Collect(seen));
  auto fresh = Register(*stream, "fresh", Collect(seen));
  for (const std::string name : {"stored-earlier", "fresh"}) {
    const auto wait = broker.AckWait(name);
    EXPECT_GT(wait, 0s) << name;
    EXPECT_LE(wait, 5min) << name;
  }
  Publish(earlier, "a");  // the updated consumer still delivers
  EXPECT_TRUE(seen.WaitForId("a"));
}

TEST_F(TvstreamTest, FallsBackToMemoryWhenTheBrokerCannotStart) {
  const std::string not_a_dir = (root_ / "file").string();
  std::ofstream(not_a_dir) << "x";
  Seen seen;  // outlives the stream, whose consumers call into it
  // Bounded waits, so that a failure below ends the test instead of leaving the worker
  // holding "first" for ever.
  pellix::testing::Gate entered, release;
  auto stream = Open(not_a_dir);
  EXPECT_FALSE(stream->Persistent());
  const auto reports = reports_.Texts();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("[TVStream] create js stream failed: create store directory")) << reports[0];

  auto client = Register(*stream, "svc", [&](const TestEvent& e) {
    entered.Open();
    release.Wait();
    seen.Add(e.id());
    return pellix::Ok();
  });
  Publish(client, "first");
  ASSERT_TRUE(entered.Wait());  // the worker holds "first"
  // 64 more fit into the queue; the next waits five seconds for room.
  for (int i = 0; i < 64; ++i) Publish(client, std::to_string(i));
  auto full = client.Publish(pellix::Context::Background(), Event("65"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "publish message failed: publish mem stream timeout");
  release.Open();
  stream->Shutdown();  // returns once everything queued is handled
  EXPECT_EQ(seen.Ids().size(), 65u);
  EXPECT_EQ(seen.Ids().front(), "first");
}

}  // namespace
}  // namespace tavix::tvstream
