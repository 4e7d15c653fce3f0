#include "internal/rsyncclient/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pellix/testing/held_port.h"

namespace tavix::rsyncclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback server that answers each connection with a greeting, then either closes or
// keeps the connection open until the test ends.
class GreetingServer {
 public:
  GreetingServer(std::string greeting, bool close_after) : greeting_(std::move(greeting)), close_after_(close_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) throw std::runtime_error("listen");
    // The port was left 0 in the bind, so the kernel chose a free one; getsockname reads it back
    // into the same address.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<int> open;
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The wait is cut to 50 ms so that the loop sees a stop request soon; a plain blocking
        // accept would leave the destructor's join hanging when no client comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (!greeting_.empty()) (void)!::write(c, greeting_.data(), greeting_.size());
        if (close_after_) {
          ::close(c);
        } else {
          open.push_back(c);
        }
      }
      for (int c : open) ::close(c);
    });
  }
  ~GreetingServer() {
    // The thread is stopped and joined by hand because the member's own destructor runs only after
    // this body, when the descriptor it polls would already be closed.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string greeting_;
  bool close_after_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(RsyncDetectTransport, TellsTheServerByItsGreeting) {
  struct Case {
    std::string greeting;
    bool close_after;
    std::string want;  // a transport, or the start of the error
  };
  // The two empty greetings reach the same error by different ways: the first server stays silent
  // with the connection open, so DetectTransport must end the wait itself, while the second closes
  // and gives it an end of stream.
  const Case cases[] = {
      {"@RSYNCD: 31.0\n", false, "daemon"},
      {"SSH-2.0-OpenSSH_9.6\r\n", false, "ssh"},
      {"@RSYNCD:", true, "daemon"},  // a partial line is judged as it came
      {"SSH-", true, "ssh"},
      {"@RSYNC\n", false, "unknown protocol on "},
      {"", false, "no server banner from "},
      {"", true, "no server banner from "},
  };
  for (const auto& c : cases) {
    GreetingServer server(c.greeting, c.close_after);
    auto got = DetectTransport(pellix::Context::Background(), "127.0.0.1", server.port());
    if (c.want == "daemon" || c.want == "ssh") {
      ASSERT_TRUE(got) << c.greeting << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.greeting;
      EXPECT_THAT(got.error().message(), StartsWith(c.want + "127.0.0.1:" + std::to_string(server.port())));
    }
  }
}

TEST(RsyncDetectTransport, LongGreetingsAreShownCut) {
  // 40 characters go in and 32 come back, followed by "..." inside the quotes.
  GreetingServer server(std::string(40, 'x') + "\n", false);
  auto got = DetectTransport(pellix::Context::Background(), "127.0.0.1", server.port());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "unknown protocol on 127.0.0.1:" + std::to_string(server.port()) + ": banner \"" + std::string(32, 'x') + "...\"");
}

TEST(RsyncDetectTransport, UnreachableAndCancelled) {
  pellix::testing::HeldPort held;  // bound, not listening: refused
  auto refused = DetectTransport(pellix::Context::Background(), "127.0.0.1", held.port());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("cannot reach 127.0.0.1:" + std::to_string(held.port()) + ": "));

  GreetingServer silent("", false);
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  // Cancelled before the dial, so the error must come from the context and not from the silent
  // server.
  cancel();
  auto cancelled = DetectTransport(ctx, "127.0.0.1", silent.port());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(pellix::Is(cancelled.error(), pellix::kCanceled)) << cancelled.error().message();

  // IPv6 hosts are dialled in brackets.
  auto v6 = DetectTransport(pellix::Context::Background(), "::1", held.port());
  ASSERT_FALSE(v6);
  EXPECT_THAT(v6.error().message(), StartsWith("cannot reach [::1]:" + std::to_string(held.port())));
}

TEST(RsyncProbeHosts, LoopbackLinkLocalAndUnspecifiedAreNeverProbed) {
  for (std::string host : {"::1", "127.0.0.1", "127.1.2.3", "169.254.1.1", "0.0.0.0", "0.1.2.3", "::ffff:127.0.0.1",
                           "::", "fe80::1", "ff02::1", "224.0.0.251", "localhost"}) {
    EXPECT_FALSE(ResolveProbeHost(host)) << host;
  }
  for (std::string host : {"192.168.1.10", "10.0.0.5", "172.16.0.1", "fd00::5", "8.8.8.8", "224.0.1.1", "ff05::1"}) {
    EXPECT_EQ(ResolveProbeHost(host), host) << host;
  }
  EXPECT_FALSE(ResolveProbeHost("no-such-host.invalid"));
  EXPECT_TRUE(IsBlockedIPText("::ffff:169.254.0.9"));
  EXPECT_FALSE(IsBlockedIPText("not an address"));
}

}  // namespace
}  // namespace tavix::rsyncclient
