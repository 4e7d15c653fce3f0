#include "brevane/pkg/discovery/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace brevane::discovery {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using ::testing::ElementsAre;

// Lines and messages a listener produced, awaited with a deadline.
class Recorder {
 public:
  LineLogger Log() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  OnDiscover Trigger() {
    return [this](Message m, std::vector<std::string> tags) {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(m));
      tags_.push_back(std::move(tags));
      cv_.notify_all();
    };
  }
  bool WaitMessages(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= n; });
  }
  bool WaitLine(std::string_view part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::vector<std::string>> Tags() {
    std::lock_guard lock(mu_);
    return tags_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<Message> messages_;
  std::vector<std::vector<std::string>> tags_;
};

void SendTo(std::uint16_t port, std::string_view data) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// Runs Listen on a thread of its own and waits for the socket's port.
class Running {
 public:
  explicit Running(UDPListener& l) : l_(l) {
    worker_ = std::jthread([this] { result_ = l_.Listen(); });
  }
  ~Running() {
    (void)l_.Close();
  }
  std::uint16_t Port(Recorder& rec) {
    EXPECT_TRUE(rec.WaitLine("listen on:"));
    auto a = l_.LocalAddr();
    return a ? a->port : 0;
  }
  pellix::Status Join() {
    worker_.join();
    return result_;
  }

 private:
  UDPListener& l_;
  pellix::Status result_ = pellix::Ok();
  std::jthread worker_;
};

TEST(BroadcastListener, ReceivesParsesAndSkips) {
  Recorder rec;
  BroadcastListener l(rec.Log(), 0, rec.Trigger());
  Running run(l);
  const auto port = run.Port(rec);
  ASSERT_NE(port, 0);
  SendTo(port, "");                                    // skipped without a line
  SendTo(port, std::string("\x01\x00\x00", 3));        // one decode failure line
  SendTo(port, std::string("\x01\x00\x00\x04\x0b\x00\x01h", 8));
  ASSERT_TRUE(rec.WaitMessages(1));
  EXPECT_THAT(rec.Messages()[0].Hostname(), pellix::testing::IsOkAndHolds(std::string("h")));
  EXPECT_TRUE(rec.Messages()[0].From().valid);
  EXPECT_THAT(rec.Tags()[0], ElementsAre("broadcast"));
  int decode_lines = 0;
  for (const auto& line : rec.Lines()) {
    if (line == "[broadcast] onReceived: decode failed, invalid format, less than 4: 3") ++decode_lines;
  }
  EXPECT_EQ(decode_lines, 1);

  // A datagram longer than the buffer is cut to 1,024 bytes: a body of 1,020 then parses.
  std::string big = std::string("\x01\x00\x03\xfc", 4) + std::string("\x63\x03\xf9", 3) + std::string(1017, 'x');
  big += std::string(76, 'y');
  SendTo(port, big);
  ASSERT_TRUE(rec.WaitMessages(2));
  EXPECT_EQ(rec.Messages()[1].RawData().size(), 1024u);
  // Closed from another thread: Listen ends with success.
  EXPECT_THAT(l.Close(), IsOk());
  EXPECT_THAT(run.Join(), IsOk());
  EXPECT_TRUE(l.IsClosed());
}

// A port no socket holds now: bound once and let go.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Whether a socket that allows reuse, as another listener's does, can bind `port`.
bool ReusingSocketBinds(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return bound;
}

TEST(BroadcastListener, TwoListenersShareOnePort) {
  Recorder rec;
  const auto port = FreePort();
  BroadcastListener first(rec.Log(), port, rec.Trigger());
  ASSERT_THAT(first.Reset(), IsOk());
  EXPECT_EQ(first.LocalAddr()->port, port);
  BroadcastListener second(rec.Log(), port, rec.Trigger());
  EXPECT_THAT(second.Reset(), IsOk());
  // Reset twice leaves one open socket, still on the port.
  EXPECT_THAT(second.Reset(), IsOk());
  EXPECT_EQ(second.LocalAddr()->port, port);
  EXPECT_THAT(first.Close(), IsOk());
  EXPECT_THAT(second.Close(), IsOk());
}

// A socket left to take any port keeps it to itself: another process's reusing socket
// handed the same port would take the replies meant for this one.
TEST(UDPListener, AnEphemeralPortIsNotShared) {
  Recorder rec;
  UnicastListener unicast(rec.Log(), rec.Trigger(), Addr{.ip = {127, 0, 0, 1}, .port = 9, .valid = true});
  BroadcastListener broadcast(rec.Log(), 0, rec.Trigger());
  for (UDPListener* l : std::initializer_list<UDPListener*>{&unicast, &broadcast}) {
    ASSERT_THAT(l->Reset(), IsOk());
    const auto port = l->LocalAddr()->port;
    ASSERT_NE(port, 0);
    EXPECT_FALSE(ReusingSocketBinds(port)) << port;
    EXPECT_THAT(l->Close(), IsOk());
  }
  // A listener on a port it was given shares it.
  BroadcastListener known(rec.Log(), FreePort(), rec.Trigger());
  ASSERT_THAT(known.Reset(), IsOk());
  EXPECT_TRUE(ReusingSocketBinds(known.LocalAddr()->port));
  EXPECT_THAT(known.Close(), IsOk());
}

TEST(UnicastListener, SendsRequestAndReceivesReply) {
  Recorder device_rec;
  BroadcastListener device(device_rec.Log(), 0, device_rec.Trigger());
  Running device_run(device);
  const auto port = device.LocalAddr() ? device.LocalAddr()->port : device_run.Port(device_rec);

  Recorder rec;
  UnicastListener finder(rec.Log(), rec.Trigger(), Addr{.ip = {127, 0, 0, 1}, .port = port, .valid = true});
  Running finder_run(finder);
  const auto finder_port = finder_run.Port(rec);
  finder.SendRequest();
  ASSERT_TRUE(device_rec.WaitMessages(1));
  const Message req = device_rec.Messages()[0];
  EXPECT_EQ(req.RawData(), std::string("\x01\x00\x00\x00", 4));
  EXPECT_TRUE(req.IsDiscoveryRequest());
  EXPECT_EQ(req.From().port, finder_port);
  for (const auto& line : rec.Lines()) EXPECT_EQ(line.find("[unicast] listen on:"), 0u) << line;

  Message reply;
  reply.SetVersion(2);
  reply.SetMacAndIPv4({1, 2, 3, 4, 5, 6}, IPv4Mapped(127, 0, 0, 1));
  SendTo(finder_port, reply.Pack());
  ASSERT_TRUE(rec.WaitMessages(1));
  EXPECT_THAT(rec.Tags()[0], ElementsAre("unicast"));
}

TEST(UnicastListener, SendBeforeResetIsLogged) {
  Recorder rec;
  UnicastListener finder(rec.Log(), rec.Trigger(), Addr{.ip = {127, 0, 0, 1}, .port = 9, .valid = true});
  finder.SendRequest();
  EXPECT_THAT(rec.Lines(), ElementsAre("[unicast] failed to send discovery: not ready",
                                       "[unicast] Send discovery packet failed: not ready", "[unicast] Sent wrong size 0"));
}

TEST(Closer, CloseTwiceAndResetClears) {
  Recorder rec;
  UnicastListener never(rec.Log(), rec.Trigger(), Addr{});
  auto st = never.Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kEmpty));
  EXPECT_EQ(st.error().message(), "failed to close UnicastListener socket: empty");
  EXPECT_TRUE(never.IsClosed());
  never.Report();
  EXPECT_THAT(rec.Lines(), ElementsAre("failed to close UnicastListener socket: empty"));
  EXPECT_THAT(never.Close(), IsOk());  // already closed: nothing is called
  ASSERT_THAT(never.Reset(), IsOk());
  EXPECT_FALSE(never.IsClosed());
  never.Report();
  EXPECT_EQ(rec.Lines().size(), 1u);  // no recorded error after the reset
  EXPECT_THAT(never.Close(), IsOk());

  int closes = 0;
  Closer c([&] { ++closes; return pellix::Ok(); }, nullptr, nullptr);
  EXPECT_THAT(c.Close(), IsOk());
  EXPECT_THAT(c.Close(), IsOk());
  EXPECT_EQ(closes, 1);
  auto no_reset = c.Reset();
  ASSERT_FALSE(no_reset);
  EXPECT_EQ(no_reset.error().message(), "invalid reset function: empty");
  Closer no_close(nullptr, nullptr, nullptr);
  auto nc = no_close.Close();
  ASSERT_FALSE(nc);
  EXPECT_EQ(nc.error().message(), "invalid close function: empty");
  EXPECT_FALSE(no_close.IsClosed());
}

TEST(MulticastListener, NoInterfaceFailsTheReset) {
  Recorder rec;
  MulticastListener l(rec.Log(), {233, 89, 188, 1}, 0, rec.Trigger(), [] { return std::vector<NetInterface>{}; });
  auto st = l.Reset();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "reset failed: udp4: failed to join any of these interfaces: []");
  EXPECT_FALSE(l.LocalAddr());
  EXPECT_EQ(l.BindAddr().String(), "233.89.188.1:0");
  auto listen = l.Listen();
  ASSERT_FALSE(listen);
  EXPECT_EQ(listen.error().message(), st.error().message());
}

TEST(MulticastListener, JoinsAndReceivesGroupDatagrams) {
  auto interfaces = ListMulticastInterfaces();
  if (interfaces.empty()) GTEST_SKIP() << "no interface that is up and takes multicast";
  Recorder rec;
  MulticastListener l(rec.Log(), {233, 89, 188, 1}, 0, rec.Trigger());
  Running run(l);
  const auto port = run.Port(rec);
  ASSERT_NE(port, 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const unsigned char loop = 1;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop), 0);
  ip_mreqn out{};
  out.imr_ifindex = interfaces[0].index;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "233.89.188.1", &sa.sin_addr);
  const std::string data("\x01\x06\x00\x04\x0b\x00\x01m", 8);
  if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    ::close(fd);
    GTEST_SKIP() << "no multicast route";
  }
  ::close(fd);
  ASSERT_TRUE(rec.WaitMessages(1));
  EXPECT_TRUE(rec.Messages()[0].IsBeacon());
  EXPECT_THAT(rec.Tags()[0], ElementsAre("multicast"));
}

}  // namespace
}  // namespace brevane::discovery
