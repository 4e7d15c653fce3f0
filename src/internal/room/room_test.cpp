#include "internal/room/room.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"
#include "tavix-drive-config/client/quota_sets.h"

namespace tavix::room {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::Eventually;
using pellix::testing::IsOk;

constexpr const char* kDrive = "/share/pool/Small";

// A drive as the configuration service tells it: what it has left, set by the test.
class Drive final : public tvdc::quota::Source {
 public:
  std::atomic<std::int64_t> avail{1000};
  std::atomic<int> reads{0};

  pellix::Result<tvdc::quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string& path, bool) override {
    EXPECT_EQ(path, kDrive);
    ++reads;
    return tvdc::quota::Quota{.avail = avail.load(), .limit = 1000, .usage = 1000 - avail.load()};
  }
  pellix::Result<tvdc::quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string&, tvdc::quota::Group,
                                                        bool) override {
    return pellix::Failf("unused");
  }
};

const pellix::Context& Ctx() {
  static const pellix::Context ctx = pellix::Context::Background();
  return ctx;
}

Ledger::Options Quiet() { return {.refresh = std::chrono::hours(1)}; }

// Writers at once: what they hold never passes what the drive has left, and room comes
// back as a hold ends with less written than it held.
TEST(Ledger, HoldsAtOnceNeverPassWhatTheDriveHasLeft) {
  auto drive = std::make_shared<Drive>();
  Ledger ledger(drive, Quiet());
  auto first = ledger.Take(Ctx(), kDrive, 600);
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(ledger.Take(Ctx(), kDrive, 600), ErrorIs(kNoRoom));
  EXPECT_THAT(ledger.Fits(Ctx(), kDrive, 401), ErrorIs(kNoRoom));
  auto second = ledger.Take(Ctx(), kDrive, 400);
  ASSERT_THAT(second, IsOk());
  EXPECT_THAT(ledger.Take(Ctx(), kDrive, 1), ErrorIs(kNoRoom));
  // The first writer stopped after 100 bytes (the service counts them): the 500 it did
  // not write are free again.
  first->End(100);
  drive->avail = 900;
  EXPECT_THAT(ledger.Fits(Ctx(), kDrive, 500), IsOk());
  EXPECT_THAT(ledger.Fits(Ctx(), kDrive, 501), ErrorIs(kNoRoom));

  // Many writers racing for the same room: the bytes held never pass it.
  Ledger racing(std::make_shared<Drive>(), Quiet());
  std::atomic<std::int64_t> taken{0};
  std::vector<Hold> holds(32);
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < 32; ++i) {
      writers.emplace_back([&, i] {
        auto h = racing.Take(Ctx(), kDrive, 100);
        if (!h) return;
        taken += h->bytes();
        holds[static_cast<std::size_t>(i)] = std::move(*h);
      });
    }
  }
  EXPECT_EQ(taken.load(), 1000);
}

// Bytes a writer wrote count against the drive until figures read after its end take
// them in; what the drive tells then (a file removed over SMB) is what counts.
TEST(Ledger, WrittenBytesCountUntilTheDriveTellsThem) {
  auto drive = std::make_shared<Drive>();
  Ledger ledger(drive, Quiet());
  {
    auto h = ledger.Take(Ctx(), kDrive, 700);
    ASSERT_THAT(h, IsOk());
  }  // all 700 written
  drive->avail = 300;  // the service counts them now
  EXPECT_THAT(ledger.Fits(Ctx(), kDrive, 301), ErrorIs(kNoRoom));
  EXPECT_THAT(ledger.Fits(Ctx(), kDrive, 300), IsOk());
  // Room made at another door: a question the kept figures would refuse reads them again.
  drive->avail = 1000;
  EXPECT_THAT(ledger.Fits(Ctx(), kDrive, 900), IsOk());
}

// Questions are answered from the kept figures; a quota the daemon sets is met by the
// next question, and the background reads bring in what other doors wrote.
TEST(Ledger, AQuotaSetIsSeenByTheNextQuestionAndKeptFiguresServeTheRest) {
  auto drive = std::make_shared<Drive>();
  Ledger ledger(drive, Quiet());
  ASSERT_THAT(ledger.Fits(Ctx(), kDrive, 900), IsOk());
  for (int i = 0; i < 10; ++i) ASSERT_THAT(ledger.Fits(Ctx(), kDrive, 900), IsOk());
  EXPECT_EQ(drive->reads.load(), 1);
  drive->avail = 100;  // the quota lowered
  drive_config::client::TellQuotaSet(std::string(kDrive) + "/");
  EXPECT_THAT(ledger.Fits(Ctx(), kDrive, 900), ErrorIs(kNoRoom));
  // Another drive's quota leaves these figures alone.
  const int reads = drive->reads.load();
  drive_config::client::TellQuotaSet("/share/pool/Other");
  EXPECT_THAT(ledger.Fits(Ctx(), kDrive, 100), IsOk());
  EXPECT_EQ(drive->reads.load(), reads);

  auto fed = std::make_shared<Drive>();
  Ledger feeding(fed, {.refresh = std::chrono::seconds(1)});
  ASSERT_THAT(feeding.Fits(Ctx(), kDrive, 900), IsOk());
  fed->avail = 500;  // an SMB put
  EXPECT_TRUE(Eventually([&] { return fed->reads.load() >= 2; }));
  EXPECT_THAT(feeding.Take(Ctx(), kDrive, 600), ErrorIs(kNoRoom));
}

// A drive whose first read answers and whose later reads hang until their context ends.
class Hanging final : public tvdc::quota::Source {
 public:
  std::atomic<int> reads{0};
  std::atomic<int> hanging{0};

  pellix::Result<tvdc::quota::Quota> DriveQuotaGet(const pellix::Context& ctx, const std::string&, bool) override {
    if (++reads > 1) {
      ++hanging;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      (void)pellix::Wait(ctx, cv, lock, [] { return false; });
      return pellix::Fail(ctx.Err());
    }
    return tvdc::quota::Quota{.avail = 1000, .limit = 1000, .usage = 0};
  }
  pellix::Result<tvdc::quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string&, tvdc::quota::Group,
                                                        bool) override {
    return pellix::Failf("unused");
  }
};

// A stop ends the background reads, one under way too, before the source's client goes;
// the kept figures still answer the questions after it.
TEST(Ledger, StopEndsTheBackgroundReadsUnderWay) {
  auto drive = std::make_shared<Hanging>();
  Ledger ledger(drive, {.refresh = std::chrono::seconds(1)});
  ASSERT_THAT(ledger.Fits(Ctx(), kDrive, 900), IsOk());
  ASSERT_TRUE(Eventually([&] { return drive->hanging.load() >= 1; }));
  ledger.Stop();  // returns: the hanging read was cancelled and the feed joined
  const int reads = drive->reads.load();
  EXPECT_THAT(ledger.Fits(Ctx(), kDrive, 900), IsOk());
  EXPECT_EQ(drive->reads.load(), reads);
  ledger.Stop();
}

// A drive whose figures the test sets whole: a quota (0: none), its usage, and what the
// service says is left, which the pool's free space may make less than the quota leaves.
class Figures final : public tvdc::quota::Source {
 public:
  explicit Figures(tvdc::quota::Quota q) : q_(q) {}
  pellix::Result<tvdc::quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string&, bool) override {
    return q_;
  }
  pellix::Result<tvdc::quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string&, tvdc::quota::Group,
                                                        bool) override {
    return pellix::Failf("unused");
  }

 private:
  tvdc::quota::Quota q_;
};

// A refusal names what is short: the drive's quota, or the pool's free space when the
// quota has room (or the drive has none).
TEST(Ledger, ARefusalNamesTheQuotaOrThePoolWhicheverIsShort) {
  struct Case {
    std::string name;
    tvdc::quota::Quota figures;
    std::int64_t held;  // by another writer first
    std::int64_t bytes;
    const pellix::Sentinel* want;  // nullptr: fits
  };
  const std::vector<Case> cases{
      {"quota with room on a full pool", {.avail = 50, .limit = 1000, .usage = 100}, 0, 200, &kNoPoolSpace},
      {"no quota on a full pool", {.avail = 50, .limit = 0, .usage = 5000}, 0, 200, &kNoPoolSpace},
      {"quota reached, pool with room", {.avail = 10, .limit = 1000, .usage = 990}, 0, 200, &kNoRoom},
      {"quota and pool both short", {.avail = 10, .limit = 1000, .usage = 990}, 0, 2000, &kNoRoom},
      {"quota filled by what others hold", {.avail = 900, .limit = 1000, .usage = 100}, 800, 200, &kNoRoom},
      {"pool filled by what others hold", {.avail = 300, .limit = 1000, .usage = 100}, 200, 200, &kNoPoolSpace},
      {"fits", {.avail = 50, .limit = 1000, .usage = 100}, 0, 50, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger(std::make_shared<Figures>(c.figures), Quiet());
    Hold other;
    if (c.held > 0) {
      auto h = ledger.Take(Ctx(), kDrive, c.held);
      ASSERT_THAT(h, IsOk());
      other = std::move(*h);
    }
    if (c.want == nullptr) {
      EXPECT_THAT(ledger.Take(Ctx(), kDrive, c.bytes), IsOk());
      continue;
    }
    EXPECT_THAT(ledger.Take(Ctx(), kDrive, c.bytes), ErrorIs(*c.want));
    EXPECT_THAT(ledger.Fits(Ctx(), kDrive, c.bytes), ErrorIs(*c.want));
  }
}

}  // namespace
}  // namespace tavix::room
