#include "brevane/pkg/discovery/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace brevane::discovery {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

std::string Entry(int type, std::string_view value) {
  std::string s = Bytes({type, static_cast<int>(value.size() >> 8), static_cast<int>(value.size() & 0xff)});
  return s + std::string(value);
}

std::string Datagram(int version, int cmd, const std::string& body) {
  return Bytes({version, cmd, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xff)}) + body;
}

TEST(ParseMessage, RefusesMalformedDatagrams) {
  struct Case {
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases{
      {Bytes({1, 0, 0}), "invalid format, less than 4: 3"},
      {Bytes({1, 0, 0, 5, 1, 0, 0, 0}), "invalid total 9 and data length 8"},
      {Bytes({1, 0, 0, 2, 1, 0}), "invalid format, length does not match 1, pos: 5, 6"},
      {Bytes({1, 0, 0, 5, 1, 0, 6, 170, 187}), "invalid format, length does not match 2, pos: 7, len: 6"},
      {Bytes({1, 0, 0, 0, 9}), "invalid total 4 and data length 5"},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.data, {});
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error().message(), c.want);
  }
}

TEST(ParseMessage, EmptyRequest) {
  Addr from{.ip = {10, 0, 0, 7}, .port = 10001, .valid = true};
  auto m = ParseMessage(Bytes({1, 0, 0, 0}), from);
  ASSERT_THAT(m, IsOk());
  EXPECT_TRUE(m->IsDiscoveryRequest());
  EXPECT_FALSE(m->IsDiscoveryResponse());
  EXPECT_FALSE(m->IsBeacon());
  EXPECT_THAT(m->Mac(), ErrorIs(kNotExists));
  EXPECT_EQ(m->From().String(), "10.0.0.7:10001");
  EXPECT_EQ(m->RawData(), Bytes({1, 0, 0, 0}));
}

TEST(ParseMessage, EntriesAreViewsAndLaterDuplicateWins) {
  const std::string body = Entry(11, "first") + Entry(11, "second") + Entry(3, "") + Entry(99, Bytes({1, 2}));
  auto m = ParseMessage(Datagram(2, 6, body), {});
  ASSERT_THAT(m, IsOk());
  EXPECT_THAT(m->Hostname(), IsOkAndHolds(std::string("second")));
  EXPECT_THAT(m->Firmware(), IsOkAndHolds(std::string()));
  EXPECT_THAT(m->Model(), ErrorIs(kNotExists));
  EXPECT_TRUE(m->IsBeacon());
  EXPECT_TRUE(m->IsDiscoveryResponse());
  // The value is a view into the message's own datagram.
  auto v = m->Bytes(11);
  ASSERT_THAT(v, IsOk());
  const auto raw = m->RawData();
  EXPECT_GE(v->data(), raw.data());
  EXPECT_LE(v->data() + v->size(), raw.data() + raw.size());
  // A copy keeps its views valid after the original is gone.
  Message copy;
  {
    Message tmp = *m;
    copy = tmp;
  }
  m = pellix::Fail(pellix::Error("gone"));
  EXPECT_THAT(copy.Hostname(), IsOkAndHolds(std::string("second")));
  auto unknown = copy.UnknownField();
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown.at(99), Bytes({1, 2}));
}

TEST(Classification, Table) {
  struct Case {
    int version, cmd;
    bool entries, request, response, beacon;
  };
  const std::vector<Case> cases{
      {1, 0, false, true, false, false}, {2, 0, false, false, false, false}, {1, 0, true, false, true, false},
      {2, 6, true, false, true, true},   {3, 6, true, false, false, true},   {1, 6, false, false, false, true},
      {1, 1, true, false, false, false},
  };
  for (const auto& c : cases) {
    Message m;
    m.SetVersion(static_cast<std::uint8_t>(c.version));
    m.SetCmd(static_cast<std::uint8_t>(c.cmd));
    if (c.entries) m.SetHostName("x");
    EXPECT_EQ(m.IsDiscoveryRequest(), c.request) << c.version << "/" << c.cmd;
    EXPECT_EQ(m.IsDiscoveryResponse(), c.response) << c.version << "/" << c.cmd;
    EXPECT_EQ(m.IsBeacon(), c.beacon) << c.version << "/" << c.cmd;
  }
}

TEST(Mac, PrefersTypeOneAndChecksLengths) {
  const std::string two = Entry(2, Bytes({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 192, 168, 1, 9}));
  auto with_bad_one = ParseMessage(Datagram(1, 0, Entry(1, Bytes({1, 2, 3, 4, 5})) + two), {});
  ASSERT_THAT(with_bad_one, IsOk());
  EXPECT_THAT(with_bad_one->Mac(), ErrorIs(kParseFailed));

  auto only_two = ParseMessage(Datagram(1, 0, two), {});
  ASSERT_THAT(only_two, IsOk());
  EXPECT_THAT(only_two->Mac(), IsOkAndHolds(HardwareAddr{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  EXPECT_THAT(only_two->IPv4(), IsOkAndHolds(IPv4Mapped(192, 168, 1, 9)));

  auto short_two = ParseMessage(Datagram(1, 0, Entry(2, Bytes({1, 2, 3}))), {});
  ASSERT_THAT(short_two, IsOk());
  EXPECT_THAT(short_two->Mac(), ErrorIs(kParseFailed));
  EXPECT_THAT(short_two->IPv4(), ErrorIs(kParseFailed));

  Message built;
  built.SetMacAndIPv4({1, 2, 3, 4, 5, 6}, IPv4Mapped(10, 1, 2, 3));
  EXPECT_EQ(*built.Bytes(2), Bytes({1, 2, 3, 4, 5, 6, 10, 1, 2, 3}));
}

TEST(Integers, ReadersAndWriters) {
  Message m;
  EXPECT_THAT(m.Port(), ErrorIs(kNotExists));
  EXPECT_THAT(m.ToInt32(36), ErrorIs(kNotExists));
  EXPECT_THAT(m.ToInt64(35), ErrorIs(kNotExists));
  m.SetBytes(50, Bytes({1, 2}));
  EXPECT_THAT(m.ToInt32(50), IsOkAndHolds(0));
  m.SetBytes(51, Bytes({0, 0, 1, 0, 9, 9}));
  EXPECT_THAT(m.ToInt32(51), IsOkAndHolds(256));
  m.SetPort(-2);
  EXPECT_EQ(*m.Bytes(36), Bytes({0xff, 0xff, 0xff, 0xfe}));
  EXPECT_THAT(m.Port(), IsOkAndHolds(-2));
  m.SetRevision(0x0102030405060708);
  EXPECT_EQ(*m.Bytes(35), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_THAT(m.Revision(), IsOkAndHolds(0x0102030405060708));
  m.SetUptimeSeconds((std::int64_t{1} << 32) + 5);  // low 32 bits
  EXPECT_THAT(m.UptimeSeconds(), IsOkAndHolds(5));
  m.SetMode("r");
  EXPECT_THAT(m.UptimeSeconds(), IsOkAndHolds(0));
  EXPECT_THAT(m.Mode(), IsOkAndHolds(std::string("r")));
}

TEST(Flags, AdoptedAndDefaultCredentials) {
  Message m;
  EXPECT_THAT(m.Adopted(), ErrorIs(kNotExists));
  EXPECT_THAT(m.DefaultCredentials(), ErrorIs(kNotExists));
  m.SetAdopted(true);
  EXPECT_EQ(*m.Bytes(23), Bytes({0}));
  EXPECT_THAT(m.Adopted(), IsOkAndHolds(true));
  m.SetAdopted(false);
  EXPECT_THAT(m.Adopted(), IsOkAndHolds(false));
  m.SetBytes(23, Bytes({2}));
  EXPECT_THAT(m.Adopted(), IsOkAndHolds(true));
  m.SetBytes(23, Bytes({0, 1}));  // the last byte counts
  EXPECT_THAT(m.Adopted(), IsOkAndHolds(false));
  m.SetBytes(23, "");
  EXPECT_THAT(m.Adopted(), IsOk());
  m.SetBytes(44, Bytes({1, 0}));
  EXPECT_THAT(m.DefaultCredentials(), IsOkAndHolds(true));
  m.SetBytes(44, Bytes({0, 1}));
  EXPECT_THAT(m.DefaultCredentials(), IsOkAndHolds(false));
  m.SetBytes(44, "");
  EXPECT_THAT(m.DefaultCredentials(), IsOkAndHolds(false));
}

TEST(ControllerID, LastSixteenBytes) {
  Message m;
  auto absent = m.ControllerID();
  ASSERT_FALSE(absent);
  EXPECT_TRUE(pellix::Is(absent.error(), kNotExists));
  EXPECT_EQ(absent.error().message(), "controller ID: NotExists");
  std::string v = Bytes({9, 9, 9, 9});
  for (int i = 0; i < 16; ++i) v += static_cast<char>(0x10 + i);
  m.SetBytes(38, v);
  EXPECT_THAT(m.ControllerID(), IsOkAndHolds(std::string("10111213-1415-1617-1819-1a1b1c1d1e1f")));
  m.SetBytes(38, v.substr(0, 15));
  auto short_id = m.ControllerID();
  ASSERT_FALSE(short_id);
  EXPECT_TRUE(pellix::Is(short_id.error(), kLengthIsNotEnough));
  EXPECT_EQ(short_id.error().message(), "controller ID: LengthIsNotEnough");
}

TEST(Pack, RoundTrips) {
  Message empty;
  empty.SetVersion(1);
  EXPECT_EQ(empty.Pack(), Bytes({1, 0, 0, 0}));

  Message m;
  m.SetVersion(2);
  m.SetCmd(6);
  m.SetHostName("nas");
  m.SetModel("M1");
  m.SetPort(8080);
  m.SetBytes(99, Bytes({1, 2}));
  auto back = ParseMessage(m.Pack(), {});
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->Version(), 2);
  EXPECT_EQ(back->Cmd(), 6);
  ASSERT_EQ(back->Data().size(), m.Data().size());
  for (const auto& [type, value] : m.Data()) EXPECT_EQ(back->Data().at(type), value) << int(type);
}

TEST(String, RendersKnownAndUnknownEntries) {
  Message m;
  m.SetVersion(1);
  m.SetCmd(0);
  m.SetMacAndIPv4({0xaa, 0xbb, 0xcc, 0x01, 0x02, 0x03}, IPv4Mapped(192, 168, 1, 5));
  m.SetFirmware("1.2.3");
  m.SetHostName("cam");
  m.SetUptimeSeconds(72 * 3600 + 180);
  m.SetBytes(16, Bytes({0xab, 0x01}));
  m.SetAdopted(false);
  m.SetPort(443);
  m.SetAppVersion("hidden");
  m.SetBytes(99, Bytes({1, 2}));
  EXPECT_EQ(m.String(),
            "message: from <nil>\n"
            "Request: false, Response: true, Beacon: false\n"
            "\tmac: aa:bb:cc:01:02:03\n"
            "\tip: 192.168.1.5\n"
            "\tfirmware: 1.2.3\n"
            "\thostname: cam\n"
            "\tuptime:72h3m0s\n"
            "\tSystemId: ab01\n"
            "\tAdopted: false\n"
            "\tPort: 443\n"
            "\tUnknown 99([1 2])\n");
  Message zero;
  zero.SetUptimeSeconds(0);
  EXPECT_NE(zero.String().find("\tuptime:0s\n"), std::string::npos);
}

}  // namespace
}  // namespace brevane::discovery

namespace brevane::discovery {
namespace {

TEST(ParseAddr, Table) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases{
      {"127.0.0.1:10001", true, "127.0.0.1:10001"},
      {"233.89.188.1:1", true, "233.89.188.1:1"},
      {"10.0.0.2:65535", true, "10.0.0.2:65535"},
      {"10.0.0.2:65536", false, ""},
      {"10.0.0.2:0", false, ""},
      {"10.0.0.2:", false, ""},
      {"10.0.0.2", false, ""},
      {"10.0.0.2:12x", false, ""},
      {"localhost:10001", false, ""},
      {"[::1]:10001", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseAddr(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got->String(), c.want);
    }
  }
}

}  // namespace
}  // namespace brevane::discovery
