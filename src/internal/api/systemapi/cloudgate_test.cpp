// The cloud-storage gate over an access document answered in the process.
#include "internal/api/systemapi/cloudgate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace tavix::api::systemapi {
namespace {

using ::testing::HasSubstr;
namespace rc = pellix::restclient;

// Each test builds its own, so log lines, fake time and fetch count start fresh. The gate holds a
// pointer to clock and its transport captures this, so the fixture has to be declared before the
// gate and outlive it.
struct Fixture {
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::clock::FakeClock clock;
  std::atomic<int> fetches{0};
  std::string logged() const {
    std::string out;
    // One newline per record, so an empty result means that nothing was logged.
    for (const auto& l : lines->Lines()) out += l + "\n";
    return out;
  }
  // No ttl is given, so the gate runs with the default of 300 seconds that the expiry test counts
  // on. The logger takes everything from debug up, which lets a case prove silence and not just
  // the absence of errors.
  std::unique_ptr<CloudStorageGate> Gate(std::function<pellix::Result<rc::Response>()> answer,
                                         std::string url = "http://config.invalid/access.json") {
    return std::make_unique<CloudStorageGate>(CloudStorageGateOptions{
        .url = std::move(url),
        .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines),
        .clock = &clock,
        .transport = [this, answer](const rc::Request&, const std::string&) {
          // Counted before the answer is produced, so failed fetches count as well.
          ++fetches;
          return answer();
        }});
  }
};

rc::Response Answer(long status, std::string body) { return rc::Response{.status = status, .body = std::move(body)}; }

TEST(CloudStorageGate, OfferedOnlyWhenTheDocumentSaysBothAndClosedOnEveryFailure) {
  struct Case {
    std::string name;
    std::function<pellix::Result<rc::Response>()> answer;
    bool offered;
    std::string logged;  // empty: nothing logged
  } cases[] = {
      {"enabled and released", [] { return Answer(200, R"({"enabled":true,"released":true,"url":"https://x"})"); }, true, ""},
      {"enabled, not released", [] { return Answer(200, R"({"enabled":true,"released":false})"); }, false, ""},
      {"released, not enabled", [] { return Answer(200, R"({"released":true})"); }, false, ""},
      {"an error status", [] { return Answer(503, "busy"); }, false, "cloud storage gate: fail-closed: fetch access config: HTTP 503"},
      {"not JSON", [] { return Answer(200, "<html>"); }, false, "cloud storage gate: fail-closed: decode access config"},
      {"a switch that is no boolean", [] { return Answer(200, R"({"enabled":"yes","released":true})"); }, false,
       "decode access config: enabled is not a boolean"},
      {"no answer", [] { return pellix::Result<rc::Response>(pellix::Fail(pellix::Error("connection refused"))); }, false,
       "cloud storage gate: fail-closed: fetch access config: connection refused"},
  };
  // A new gate for every case keeps a document cached by one from answering the next.
  for (const auto& c : cases) {
    Fixture f;
    auto gate = f.Gate(c.answer);
    EXPECT_EQ(gate->Supported(pellix::Context::Background()), c.offered) << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ(f.logged(), "") << c.name;
    } else {
      // Only a part of the line is matched, so whatever the logger or the decoder adds around it
      // does not matter.
      EXPECT_THAT(f.logged(), HasSubstr(c.logged)) << c.name;
    }
  }
  Fixture f;
  // The answer would say yes to both switches, so a false result can only come from the empty
  // address, and the zero fetch count shows that the transport was never reached.
  auto without = f.Gate([] { return Answer(200, R"({"enabled":true,"released":true})"); }, "");
  EXPECT_FALSE(without->Supported(pellix::Context::Background())) << "no address configured";
  EXPECT_EQ(f.fetches, 0);
}

TEST(CloudStorageGate, ADocumentIsKeptFiveMinutesAndAFailureNotAtAll) {
  Fixture f;
  // The answer reads this by reference at each fetch, so flipping it changes what the same gate
  // gets next.
  std::atomic<bool> up{false};
  auto gate = f.Gate([&]() -> pellix::Result<rc::Response> {
    if (!up) return Answer(500, "");
    return Answer(200, R"({"enabled":true,"released":true})");
  });
  const auto ctx = pellix::Context::Background();
  EXPECT_FALSE(gate->Supported(ctx));
  EXPECT_FALSE(gate->Supported(ctx));
  EXPECT_EQ(f.fetches, 2) << "failures are asked again";
  up = true;
  EXPECT_TRUE(gate->Supported(ctx));
  EXPECT_EQ(f.fetches, 3);
  // From here a fetch would fail, so a true result can only come from the cache.
  up = false;
  f.clock.Advance(std::chrono::seconds(299));
  EXPECT_TRUE(gate->Supported(ctx)) << "kept while fresh";
  EXPECT_EQ(f.fetches, 3);
  // 299 + 1 = 300 seconds, exactly the ttl: the entry is already stale at that instant, and the
  // old yes is not reused when the new read fails.
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(gate->Supported(ctx)) << "read again after five minutes, and closed when that fails";
  EXPECT_EQ(f.fetches, 4);
}

}  // namespace
}  // namespace tavix::api::systemapi
