// The transport against the real simulator: framing, status outcomes, reply matching,
// redialling and closing.
#include "tavix-drive-config/client/client.h"

#include <atomic>
#include <thread>

#include "pellix/testing/eventually.h"
#include "tavix-drive-config/client/fixture_test.h"

namespace tavix::drive_config::client {
namespace {

using boost::json::object;

TEST_F(ConfigServiceTest, EachStatusHasItsOutcome) {
  struct Case {
    int status;
    const char* error;  // nullptr: success
  } cases[] = {{200, nullptr},
               {204, nullptr},
               {201, "STATUS_CODE_CREATED"},
               {202, "STATUS_CODE_ACCEPTED"},
               {0, "STATUS_CODE_UNSPECIFIED"},
               {299, "299"},
               {404, "STATUS_CODE_NOT_FOUND"},
               {409, "STATUS_CODE_CONFLICT"},
               {499, "STATUS_CODE_CLIENT_CLOSED_REQUEST"},
               {503, "STATUS_CODE_SERVICE_UNAVAILABLE"}};
  for (const auto& c : cases) {
    Ctl({{"cmd", "configsvc.journal.clear"}});
    Fault({{"op", "OP_LINUX_SERVICESTATE"}, {"status", c.status}});
    auto state = client_->ServiceState(ctx_, "smbd");
    if (c.error == nullptr) {
      ASSERT_TRUE(state) << c.status << ": " << state.error().message();
      EXPECT_EQ(*state, "") << "a success without the member reads as empty";
      continue;
    }
    ASSERT_FALSE(state) << c.status;
    EXPECT_EQ(state.error().message(), c.error);
    // A status the service sent is never the transport's own sentinel: no redial, no resend.
    EXPECT_FALSE(pellix::Is(state.error(), kServiceUnavailable)) << c.status;
    EXPECT_FALSE(pellix::Is(state.error(), kClientClosedRequest)) << c.status;
    EXPECT_EQ(Journal("OP_LINUX_SERVICESTATE").size(), 1u) << c.status;
  }
  EXPECT_EQ(Connections(), 1u);
}

TEST_F(ConfigServiceTest, ReplySplitAtEveryByteIsReassembled) {
  Ctl({{"cmd", "configsvc.set"}, {"key", "services"}, {"value", object{{"smbd", "activating-a-longer-word"}}}});
  auto whole = client_->ServiceState(ctx_, "smbd");
  ASSERT_TRUE(whole);
  // 20 bytes of header, the status field and the member with its text.
  const int frame_size = 20 + 3 + 2 + 2 + static_cast<int>(whole->size());
  for (int cut = 1; cut < frame_size; ++cut) {
    Fault({{"op", "OP_LINUX_SERVICESTATE"}, {"splitAt", cut}});
    auto state = client_->ServiceState(ctx_, "smbd");
    ASSERT_TRUE(state) << "split at " << cut << ": " << state.error().message();
    EXPECT_EQ(*state, "activating-a-longer-word") << "split at " << cut;
  }
}

TEST_F(ConfigServiceTest, SeveralRepliesInOneReadReachTheirCallers) {
  constexpr int kCallers = 8;
  object units;
  for (int i = 0; i < kCallers; ++i) units[fmt::format("unit{}", i)] = fmt::format("state{}", i);
  Ctl({{"cmd", "configsvc.set"}, {"key", "services"}, {"value", units}});
  // The service holds the eight replies and writes them in one write, newest first.
  Fault({{"op", "OP_LINUX_SERVICESTATE"}, {"batch", kCallers}, {"count", kCallers}});
  std::vector<std::string> got(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto state = client_->ServiceState(ctx_, fmt::format("unit{}", i));
        got[i] = state ? *state : state.error().message();
      });
    }
  }
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], fmt::format("state{}", i));
  EXPECT_GT(Ctl({{"cmd", "configsvc.stats"}})["outOfOrder"].to_number<std::uint64_t>(), 0u);
}

TEST_F(ConfigServiceTest, ManyThreadsEachGetTheirOwnReplies) {
  constexpr int kThreads = 64;
  constexpr int kRequests = 20;
  ASSERT_TRUE(client_->DriveWorkspaceInit(ctx_, svc_, "drive", "drive"));
  for (int t = 0; t < kThreads; ++t) {
    std::string drive = fmt::format("{}/d{}", svc_, t);
    ASSERT_TRUE(client_->DriveCreate(ctx_, drive, "drive", "drive"));
    ASSERT_TRUE(client_->DriveQuotaSet(ctx_, drive, std::to_string(1000 + t)));
  }
  // Replies come back in batches, newest first, while all threads are busy.
  Fault({{"op", "OP_DRIVE_QUOTA_GET"}, {"batch", 16}, {"count", 320}});
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          auto quota = client_->DriveQuotaGet(ctx_, fmt::format("{}/d{}", svc_, t), false);
          if (!quota || !*quota || (*quota)->limit != 1000 + t) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Journal("OP_DRIVE_QUOTA_GET").size(), static_cast<std::size_t>(kThreads * kRequests));
  EXPECT_GT(Ctl({{"cmd", "configsvc.stats"}})["outOfOrder"].to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(Connections(), 1u);
}

TEST_F(ConfigServiceTest, ServiceDownIsUnavailableAndARestartTakesOneRedial) {
  ASSERT_TRUE(client_->SambaReload(ctx_));
  Ctl({{"cmd", "module.stop"}, {"name", "configsvc"}});
  auto down = client_->SambaReload(ctx_);
  ASSERT_FALSE(down);
  EXPECT_TRUE(pellix::Is(down.error(), kServiceUnavailable));
  EXPECT_EQ(down.error().message(), "STATUS_CODE_SERVICE_UNAVAILABLE");

  for (int round = 0; round < 2; ++round) {  // every later outage goes the same way
    Ctl({{"cmd", "module.stop"}, {"name", "configsvc"}});
    Ctl({{"cmd", "module.start"}, {"name", "configsvc"}});
    const auto before = Connections();
    ASSERT_TRUE(client_->SambaReload(ctx_)) << "round " << round;
    EXPECT_EQ(Connections(), before + 1) << "round " << round;
  }
}

TEST_F(ConfigServiceTest, OverlappingRedialsMakeOneConnection) {
  Ctl({{"cmd", "module.stop"}, {"name", "configsvc"}});
  Ctl({{"cmd", "module.start"}, {"name", "configsvc"}});
  const auto before = Connections();
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 16; ++i) {
      callers.emplace_back([&] {
        if (!client_->SambaReload(ctx_)) ++failed;
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Connections(), before + 1);
  EXPECT_EQ(Journal("OP_SAMBA_RELOAD").size(), 16u);
}

TEST_F(ConfigServiceTest, ServiceThatReadsAndClosesEndsTheCallOnce) {
  Fault({{"op", "OP_SAMBA_RELOAD"}, {"drop", true}});
  auto st = client_->SambaReload(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kClientClosedRequest));
  EXPECT_EQ(st.error().message(), "STATUS_CODE_CLIENT_CLOSED_REQUEST");
  EXPECT_EQ(Journal("OP_SAMBA_RELOAD").size(), 1u) << "the request is not resent";
  EXPECT_TRUE(client_->SambaReload(ctx_)) << "the next call redials";
  EXPECT_EQ(Journal("OP_SAMBA_RELOAD").size(), 2u);
}

TEST_F(ConfigServiceTest, ReplyThatCannotBeFramedClosesTheConnection) {
  // Shorter than the header: the reader gives the connection up.
  ASSERT_TRUE(client_->SambaReload(ctx_));  // the first connection is accepted before counting
  for (std::uint32_t length : {0u, 3u, 19u}) {
    const auto before = Connections();
    Fault({{"op", "OP_SAMBA_RELOAD"}, {"badLength", length}});
    auto st = client_->SambaReload(ctx_);
    ASSERT_FALSE(st) << length;
    EXPECT_TRUE(pellix::Is(st.error(), kClientClosedRequest)) << length;
    EXPECT_TRUE(client_->SambaReload(ctx_)) << length;
    EXPECT_EQ(Connections(), before + 1) << length;
  }
}

TEST_F(ConfigServiceTest, ReplyOverTheLimitFailsOnlyItsOwnCall) {
  ASSERT_TRUE(client_->SambaReload(ctx_));
  // A call already waiting when the oversize reply streams past, and one after it.
  Fault({{"op", "OP_SAMBA_RELOAD"}, {"delayMs", 300}});
  Fault({{"op", "OP_LINUX_SERVICESTATE"}, {"padTo", (64u << 20) + 4096}});
  pellix::Status waiting = pellix::Failf("not run");
  std::jthread other([&] { waiting = client_->SambaReload(ctx_); });
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Requests() == 2u; }));
  auto big = client_->ServiceState(ctx_, "smbd");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("passes the limit"), std::string::npos) << big.error().message();
  other.join();
  EXPECT_TRUE(waiting) << waiting.error().message();
  EXPECT_TRUE(client_->ServiceState(ctx_, "smbd"));
  EXPECT_EQ(Connections(), 1u);
}

// A service that takes its time: each call ends at its own caller's deadline or stop,
// and the other calls on the same client go on meanwhile.
TEST_F(ConfigServiceTest, HungCallEndsAtItsCallersDeadlineOrStop) {
  ASSERT_TRUE(client_->SambaReload(ctx_));
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
  } cases[] = {{"deadline", false}, {"stop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault({{"op", "OP_LINUX_SERVICESTATE"}, {"delayMs", 20000}});
    auto [call_ctx, cancel] = c.cancel ? pellix::WithCancel(ctx_) : pellix::WithTimeout(ctx_, std::chrono::seconds(2));
    const auto start = std::chrono::steady_clock::now();
    pellix::Result<std::string> hung = pellix::Failf("not run");
    const auto before = Requests();
    std::jthread caller([&, ctx = call_ctx] { hung = client_->ServiceState(ctx, "smbd"); });
    ASSERT_TRUE(pellix::testing::Eventually([&] { return Requests() > before; }));
    // The hung call holds the reader's turn; other callers still get their replies.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client_->SambaReload(ctx_)) << i;
    if (c.cancel) cancel();
    caller.join();
    ASSERT_FALSE(hung);
    EXPECT_TRUE(pellix::Is(hung.error(), c.cancel ? pellix::kCanceled : pellix::kDeadlineExceeded)) << hung.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(client_->SambaReload(ctx_)) << "the connection stays usable";
  }
  EXPECT_EQ(Connections(), 1u);
}

TEST_F(ConfigServiceTest, ClosedClientSendsNothingUntilDialled) {
  ASSERT_TRUE(client_->Close());
  auto again = client_->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), kClientClosedRequest));
  auto st = client_->SambaReload(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kClientClosedRequest));
  EXPECT_TRUE(Journal("OP_SAMBA_RELOAD").empty());
  ASSERT_TRUE(client_->Dial(ctx_));
  EXPECT_TRUE(client_->SambaReload(ctx_));
}

TEST(ConfigServiceClientTest, CloseWithoutConnectionAndDialFailures) {
  auto [client, st] = NewClient("unix", "/nonexistent/configsvc.sock");
  ASSERT_FALSE(st);
  auto call = client->SambaReload(pellix::Context::Background());
  ASSERT_FALSE(call);
  EXPECT_TRUE(pellix::Is(call.error(), kServiceUnavailable));
  auto closed = client->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(pellix::Is(closed.error(), kServiceUnavailable));
  auto [other, bad] = NewClient("udp", "x");
  EXPECT_FALSE(bad);
}

TEST_F(ConfigServiceTest, OversizeRequestIsRefusedAndTheConnectionStays) {
  auto st = client_->RsyncConfigReplaceAll(ctx_, std::string(std::size_t{65} << 20, 'x'));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("passes the limit"), std::string::npos);
  EXPECT_TRUE(Journal("OP_RSYNC_CONFIG_REPLACE_ALL").empty());
  EXPECT_TRUE(client_->SambaReload(ctx_));
  EXPECT_EQ(Connections(), 1u);
}

TEST_F(ConfigServiceTest, StatusTextNamesOrDigits) {
  EXPECT_EQ(StatusText(404), "STATUS_CODE_NOT_FOUND");
  EXPECT_EQ(StatusText(0), "STATUS_CODE_UNSPECIFIED");
  EXPECT_EQ(StatusText(299), "299");
}

}  // namespace
}  // namespace tavix::drive_config::client
