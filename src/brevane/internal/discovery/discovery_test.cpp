#include "brevane/internal/discovery/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"

namespace brevane::internal::discovery {
namespace {

namespace d = brevane::discovery;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A UDP socket on loopback that plays a device: it answers each discovery request.
class Device {
 public:
  Device() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Device() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Waits for one request and answers it with `reply`; the request's bytes.
  std::string Answer(const std::string& reply) {
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return "";
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::string Reply(d::HardwareAddr mac, std::string_view host, bool with_mac = true) {
  d::Message m;
  m.SetVersion(1);
  if (with_mac) m.SetMacAndIPv4(mac, d::IPv4Mapped(127, 0, 0, 1));
  m.SetHostName(host);
  return m.Pack();
}

Options LoopbackOptions(std::uint16_t device_port) {
  return Options{.port = 0,
                 .destination = d::Addr{.ip = {127, 0, 0, 1}, .port = device_port, .valid = true},
                 .request_interval = std::chrono::milliseconds(50),
                 .retry_pause = std::chrono::milliseconds(50),
                 .list_interfaces = [] {
                   auto all = d::ListMulticastInterfaces();
                   return all.empty() ? std::vector<d::NetInterface>{{.index = 1, .name = "lo"}} : all;
                 }};
}

TEST(DiscoveryManager, KeepsTheLatestMessagePerDeviceUntilCollected) {
  Device device;
  auto m = New(pellix::logger::Discard(), LoopbackOptions(device.port()));
  m->RunDiscoverRoutine();
  // The first request goes out at once; each is the 4-byte request.
  EXPECT_EQ(device.Answer(Reply({1, 2, 3, 4, 5, 6}, "first")), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(device.Answer(Reply({1, 2, 3, 4, 5, 6}, "second")), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(device.Answer(Reply({1, 2, 3, 4, 5, 6}, "nomac", false)), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(device.Answer(Reply({0xaa, 0, 0, 0, 0, 1}, "other")), std::string("\x01\x00\x00\x00", 4));
  std::map<std::string, d::DiscoveryMessage> got;
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    for (auto& [k, v] : m->GetDiscoveryMessage()) got.insert_or_assign(k, std::move(v));
    return got.contains("aa:00:00:00:00:01");
  }));
  ASSERT_TRUE(got.contains("01:02:03:04:05:06"));
  EXPECT_THAT(got.at("01:02:03:04:05:06").Hostname(), pellix::testing::IsOkAndHolds(std::string("second")));
  EXPECT_NE(got.at("01:02:03:04:05:06").receive_time, std::chrono::system_clock::time_point{});
  EXPECT_EQ(got.size(), 2u);  // the message without a hardware address is never kept
  // What adoption asks: the devices heard stay known after the collection, at the address
  // they were heard from, in any case of their hardware address; no other device is.
  EXPECT_TRUE(m->Discovered("01:02:03:04:05:06", "127.0.0.1"));
  EXPECT_TRUE(m->Discovered("AA:00:00:00:00:01", "127.0.0.1"));
  EXPECT_FALSE(m->Discovered("01:02:03:04:05:06", "127.0.0.2"));
  EXPECT_FALSE(m->Discovered("02:00:00:00:00:01", "127.0.0.1"));
  m->Stop();
  EXPECT_THAT(m->GetDiscoveryMessage(), IsEmpty());
}

TEST(DiscoveryManager, AListenerThatCannotOpenIsRetriedWhileTheOthersRun) {
  Device device;
  auto options = LoopbackOptions(device.port());
  std::atomic<int> listed{0};
  // No interface takes multicast: the group's listener cannot open.
  options.list_interfaces = [&] {
    ++listed;
    return std::vector<d::NetInterface>{};
  };
  auto m = New(pellix::logger::Discard(), options);
  m->RunDiscoverRoutine();
  EXPECT_EQ(device.Answer(Reply({1, 2, 3, 4, 5, 6}, "up")), std::string("\x01\x00\x00\x00", 4));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return m->GetDiscoveryMessage().contains("01:02:03:04:05:06"); }));
  // Tried again after each pause.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return listed.load() >= 4; }));
  m->Stop();
}

std::string Mac(int i) { return fmt::format("02:00:00:00:{:02x}:{:02x}", (i >> 8) & 0xff, i & 0xff); }

d::DiscoveryMessage Heard(std::string_view host) {
  d::DiscoveryMessage m;
  m.SetHostName(host);
  return m;
}

// A flood of spoofed hardware addresses leaves the buffer at its bound, the devices heard
// most recently kept.
TEST(DeviceBuffer, HoldsAtMostItsBoundDroppingTheOldest) {
  DeviceBuffer buf;
  int dropped = 0;
  for (int i = 0; i < 10000; ++i) dropped += buf.Put(Mac(i), Heard("spoof")) ? 1 : 0;
  EXPECT_EQ(buf.size(), 4096u);
  EXPECT_EQ(dropped, 10000 - 4096);
  auto got = buf.Take();
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_FALSE(got.contains(Mac(10000 - 4097)));
  EXPECT_TRUE(got.contains(Mac(10000 - 4096)));
  EXPECT_TRUE(got.contains(Mac(9999)));
  EXPECT_EQ(buf.size(), 0u);
}

TEST(DeviceBuffer, ADeviceHeardAgainIsKeptAsTheNewest) {
  DeviceBuffer buf(3);
  EXPECT_FALSE(buf.Put("a", Heard("a1")));
  EXPECT_FALSE(buf.Put("b", Heard("b")));
  EXPECT_FALSE(buf.Put("c", Heard("c")));
  EXPECT_FALSE(buf.Put("a", Heard("a2")));  // no new device: nothing dropped
  EXPECT_TRUE(buf.Put("d", Heard("d")));    // "b" is now the one heard longest ago
  auto got = buf.Take();
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE(got.contains("b"));
  EXPECT_THAT(got.at("a").Hostname(), pellix::testing::IsOkAndHolds(std::string("a2")));
}

TEST(DiscoveryManager, StopEndsEveryTask) {
  Device device;
  auto m = New(pellix::logger::Discard(), LoopbackOptions(device.port()));
  m->RunDiscoverRoutine();
  (void)device.Answer(Reply({1, 2, 3, 4, 5, 6}, "x"));
  m->Stop();  // returns once all four tasks are joined
  m->Stop();
}

}  // namespace
}  // namespace brevane::internal::discovery
