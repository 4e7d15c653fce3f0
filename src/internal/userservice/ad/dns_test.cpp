#include "internal/userservice/ad/dns.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "pellix/testing/temp_dir.h"

namespace tavix::userservice::ad {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Keeps the servers' order, since the tests check which server comes first as well as which ones
// are kept.
std::vector<std::string> Texts(const std::vector<NameServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.HostPort());
  return out;
}

TEST(ParseNameservers, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"only the stub", "nameserver 127.0.0.53\n", {}},
      {"stubs dropped, IPv6 bracketed, three at most",
       "nameserver 10.0.0.2\nnameserver 127.0.0.54\nnameserver ::1\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n",
       {"10.0.0.2:53", "[::1]:53", "10.0.0.3:53"}},
      {"unspecified, missing and bad addresses skipped; search ignored",
       "search corp.example\nnameserver 0.0.0.0\nnameserver ::\nnameserver\nnameserver dns.example\nnameserver 10.1.1.1\n",
       {"10.1.1.1:53"}},
      {"a comment after the address", "nameserver 10.0.0.9 # upstream\n", {"10.0.0.9:53"}},
      {"canonical IPv6 with a zone", "nameserver 2001:DB8:0:0::1\nnameserver fe80::1%lo\n",
       {"[2001:db8::1]:53", "[fe80::1%lo]:53"}},
      {"tabs and leading blanks", "\t nameserver\t192.0.2.1\n", {"192.0.2.1:53"}},
      {"not the keyword", "nameservers 10.0.0.1\n# nameserver 10.0.0.2\n", {}},
      {"no final newline", "nameserver 10.0.0.7", {"10.0.0.7:53"}},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the name tells
  // which row it was.
  for (const auto& c : cases) EXPECT_EQ(Texts(ParseNameservers(c.text)), c.want) << c.name;
}

TEST(ParseNameservers, ReadsOnlyTheFirst64KiB) {
  // The newline lands at offset 65526 and the server line starts at 65527, so just 9 of its bytes,
  // "nameserve", fall within the first 65536. The keyword itself is cut, and no server may come of
  // it.
  std::string text(65536 - 10, '#');
  text += "\nnameserver 10.0.0.1\n";  // begins inside the limit, ends past it
  EXPECT_TRUE(ParseNameservers(text).empty());
  pellix::testing::TempDir dir;
  // A file that cannot be opened gives an empty list, not an error.
  EXPECT_TRUE(UpstreamDNSServers(dir.path().string() + "/missing").empty());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line reads it.
  std::ofstream(dir.path().string() + "/resolv.conf") << "nameserver 10.0.0.5\n";
  EXPECT_THAT(Texts(UpstreamDNSServers(dir.path().string() + "/./resolv.conf")), ElementsAre("10.0.0.5:53"));
}

TEST(AttemptBudget, Table) {
  // A context without a deadline leaves just the 4-second cap.
  EXPECT_EQ(AttemptBudget(pellix::Context::Background(), 4), 4s);
  auto [ten, cancel] = pellix::WithTimeout(pellix::Context::Background(), 10s);
  // 10 s shared by 4 attempts is 2.5 s each, less the moment already spent. The lower bound of 2 s
  // holds until 2 of the 10 seconds have passed, so a slow machine does not fail the test.
  auto first = AttemptBudget(ten, 4);
  EXPECT_LE(first, 2500ms);
  EXPECT_GT(first, 2000ms);
  EXPECT_EQ(AttemptBudget(ten, 1), 4s) << "capped at 4 seconds";
  cancel();
  // A deadline already past gives a budget of zero or less; it is not raised to some minimum.
  auto [gone, cancel2] = pellix::WithTimeout(pellix::Context::Background(), -1s);
  EXPECT_LE(AttemptBudget(gone, 2), 0s);
  cancel2();
}

// A DNS server on 127.0.0.1 that answers from a table: name and type to records.
class FakeDNSServer {
 public:
  // With both lists empty and the flag unset this becomes a successful reply with zero records,
  // which is also what a question outside the table gets.
  struct Answer {
    std::vector<SRVRecord> srv;
    std::vector<std::string> a;
    bool nxdomain = false;
  };
  explicit FakeDNSServer(std::map<std::pair<std::string, int>, Answer> table) : table_(std::move(table)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero here, so the kernel picks a free one; getsockname then reads
    // it back for port().
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses the bound descriptor and the table at once from its own
    // thread.
    worker_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~FakeDNSServer() {
    // Stop and join come before the close, so the worker never polls a closed descriptor. The join
    // waits for at most about one 50 ms poll plus the reply in hand.
    worker_.request_stop();
    worker_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int questions() const { return questions_.load(); }

 private:
  // High byte first, as DNS wants it: 389 is 0x0185 and goes out as 0x01, 0x85.
  static void Put16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  }
  // Writes each label behind its length and ends with a zero byte: "dc1.corp.test" becomes 3 dc1 4
  // corp 4 test 0, 15 bytes in all. The name is written in full, without compression pointers.
  static void PutName(std::string& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
      auto dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out.push_back(static_cast<char>(dot - start));
      out += name.substr(start, dot - start);
      start = dot + 1;
    }
    out.push_back('\0');
  }
  void Serve(std::stop_token stop) {
    std::string buf(1500, '\0');
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // The short wait lets the loop look at the stop request again when no question comes; a poll
      // error takes the same way round.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Drops a datagram too short for the 12-byte DNS header, and also the -1 of a failed
      // receive.
      if (n < 12) continue;
      ++questions_;
      // The question: labels from offset 12, then type and class.
      std::string name;
      std::size_t at = 12;
      // Joins the labels with dots and leaves `at` on the zero byte that ends the name; the
      // offsets below count from there.
      while (at < static_cast<std::size_t>(n) && buf[at] != 0) {
        const auto l = static_cast<unsigned char>(buf[at]);
        if (!name.empty()) name += '.';
        name += buf.substr(at + 1, l);
        at += 1 + l;
      }
      // One byte for the end of the name, two for the type and two for the class.
      const std::size_t qend = at + 5;
      const int type = (static_cast<unsigned char>(buf[at + 1]) << 8) | static_cast<unsigned char>(buf[at + 2]);
      Answer ans;
      // The match is exact, letter case included, so table keys are spelled as the tests ask for
      // them.
      if (auto it = table_.find({name, type}); it != table_.end()) ans = it->second;
      // Starting from the question's own bytes keeps the id, by which a client matches a reply to
      // its question.
      std::string out = buf.substr(0, qend);
      out[2] = static_cast<char>(0x84 | (buf[2] & 0x01));  // response, authoritative, RD copied
      // Response code 3 says that the name does not exist, 0 that the question was answered, even
      // when no record follows.
      out[3] = static_cast<char>(ans.nxdomain ? 3 : 0);
      const unsigned count = static_cast<unsigned>(ans.srv.size() + ans.a.size());
      out[6] = static_cast<char>(count >> 8);
      out[7] = static_cast<char>(count & 0xff);
      for (const auto& s : ans.srv) {
        // A compression pointer: the two top bits mark it, and the rest is offset 12, where the
        // question's name starts. The record is thus owned by the name asked for. Type 33 (SRV),
        // class 1 (IN) and a 60-second lifetime in two halves follow.
        Put16(out, 0xC00C);
        Put16(out, 33);
        Put16(out, 1);
        Put16(out, 0);
        Put16(out, 60);
        // Built apart because its length goes out before it. For the target "dc1.corp.test" that
        // is 6 bytes of numbers and 15 of name, 21 in all.
        std::string rd;
        Put16(rd, s.priority);
        Put16(rd, s.weight);
        Put16(rd, s.port);
        PutName(rd, s.target);
        Put16(out, static_cast<unsigned>(rd.size()));
        out += rd;
      }
      for (const auto& a : ans.a) {
        Put16(out, 0xC00C);
        Put16(out, 1);
        Put16(out, 1);
        Put16(out, 0);
        Put16(out, 60);
        Put16(out, 4);
        in_addr v{};
        inet_pton(AF_INET, a.c_str(), &v);
        // inet_pton has already put the address in network order, so its four bytes are appended
        // as they lie in memory.
        out.append(reinterpret_cast<const char*>(&v), 4);
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::map<std::pair<std::string, int>, Answer> table_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> questions_{0};
  std::jthread worker_;
};

// A TCP listener on 127.0.0.1 standing in for the domain controller's LDAP port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Nothing here calls accept: the kernel completes the handshake for queued connections, which
    // is enough for a client's connect to succeed.
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The table lists the records in the reverse of the wanted order, so a lookup that kept the
// server's order would fail. The lower priority number comes first, and within priority 10 weight
// 50 comes before weight 5.
TEST(LookupSRV, OrdersByPriorityThenWeight) {
  FakeDNSServer dns({{{"_ldap._tcp.corp.test", 33},
                      {.srv = {{20, 0, 389, "dc3.corp.test"}, {10, 5, 389, "dc2.corp.test"}, {10, 50, 3268, "dc1.corp.test"}}}}});
  Resolver r{NameServer{"127.0.0.1", dns.port()}};
  auto got = LookupSRV(pellix::Context::Background(), r, "_ldap._tcp.corp.test");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(SRVRecord{10, 50, 3268, "dc1.corp.test"}, SRVRecord{10, 5, 389, "dc2.corp.test"},
                                SRVRecord{20, 0, 389, "dc3.corp.test"}));
  // The fake server has no entry for this name and replies with success and zero records.
  auto missing = LookupSRV(pellix::Context::Background(), r, "_ldap._tcp.nosuch.test");
  ASSERT_TRUE(missing) << "an empty answer is no failure";
  EXPECT_TRUE(missing->empty());
}

TEST(DNSLocator, FindsTheOwnAddressTowardTheDomainController) {
  Listener ldap;
  // The record carries the listener's port, which the kernel chose, so it must be created before
  // the table is filled.
  FakeDNSServer dns({{{"_ldap._tcp.corp.test", 33}, {.srv = {{0, 100, ldap.port, "dc1.corp.test"}}}},
                     {{"dc1.corp.test", 1}, {.a = {"127.0.0.1"}}},
                     {{"_ldap._tcp.empty.test", 33}, {}}});
  pellix::testing::TempDir dir;
  // The stub is passed by; the upstream server answers.
  std::ofstream(dir.path().string() + "/resolv.conf") << "nameserver 127.0.0.53\nnameserver 127.0.0.1\n";
  // The file can name just an address, so the fake server's port is handed over as the port of the
  // upstream servers.
  DNSLocator locator({.resolver_file = dir.path().string() + "/resolv.conf", .upstream_port = dns.port()});
  auto srv = locator.LookupLDAPService(pellix::Context::Background(), "corp.test");
  ASSERT_TRUE(srv) << srv.error().message();
  EXPECT_EQ(srv->port, ldap.port);
  auto ip = locator.LookupSelfIP(pellix::Context::Background(), "corp.test");
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, "127.0.0.1");

  // An SRV answer without records is a success for LookupSRV but an error here, since there is no
  // controller to head for. The message is the plain one, with no other resolver's failure joined
  // to it.
  auto empty = locator.LookupSelfIP(pellix::Context::Background(), "empty.test");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "SRV record of domain empty.test is empty");
}

// No packet is sent: the callback just notes what it is given and fails, so the two addresses need
// not exist.
TEST(DNSLocator, TriesResolversInOrderAndJoinsTheirFailures) {
  pellix::testing::TempDir dir;
  std::ofstream(dir.path().string() + "/resolv.conf") << "nameserver 10.0.0.1\nnameserver 10.0.0.2\n";
  DNSLocator locator({.resolver_file = dir.path().string() + "/resolv.conf"});
  std::vector<std::string> tried;
  std::vector<bool> bounded;
  auto got = locator.WithADResolver<int>(pellix::Context::Background(),
                                         [&](const pellix::Context& c, const Resolver& r) -> pellix::Result<int> {
                                           // A resolver without a server is the default one, tried
                                           // after those from the file.
                                           tried.push_back(r.server ? r.server->HostPort() : "default");
                                           // The caller's context has no deadline, so one seen
                                           // here was set by WithADResolver for this attempt.
                                           bounded.push_back(c.Remaining().has_value());
                                           return pellix::Failf("{} failed", tried.back());
                                         });
  ASSERT_FALSE(got);
  EXPECT_THAT(tried, ElementsAre("10.0.0.1:53", "10.0.0.2:53", "default"));
  EXPECT_THAT(bounded, ElementsAre(true, true, false)) << "the default resolver runs on the caller's context";
  EXPECT_EQ(got.error().message(), "10.0.0.1:53 failed; 10.0.0.2:53 failed; default failed");

  // The first success ends the list.
  tried.clear();
  auto second = locator.WithADResolver<int>(pellix::Context::Background(),
                                            [&](const pellix::Context&, const Resolver& r) -> pellix::Result<int> {
                                              tried.push_back(r.server ? r.server->HostPort() : "default");
                                              // The second candidate answers. The count staying at
                                              // 2 afterwards shows that the default resolver was
                                              // not asked.
                                              if (tried.size() == 2) return 7;
                                              return pellix::Failf("no");
                                            });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 7);
  EXPECT_EQ(tried.size(), 2u);
}

TEST(ParseSRVAnswer, RefusesMalformedPackets) {
  EXPECT_FALSE(ParseSRVAnswer(""));
  // One byte short of the 12-byte header.
  EXPECT_FALSE(ParseSRVAnswer(std::string(11, '\0')));
  // A whole header and then a single byte of the question, so the name runs past the end of the
  // packet. The explicit length keeps the zero bytes, at which a plain C string would stop.
  EXPECT_FALSE(ParseHostAnswer(std::string("\x00\x01\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00\x05", 13)));
}

// Against the tests' domain controller (scripts/with-domain-controller): its DNS answers
// the domain's service records at 127.0.0.2, named as the upstream server of a resolver
// file that lists the stub first.
class DomainControllerDNS : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* realm = std::getenv("TAVIX_DC_REALM");
    // A fatal failure in SetUp keeps the test body from running, so the tests never go on with an
    // empty domain.
    ASSERT_NE(realm, nullptr) << "run under scripts/with-domain-controller";
    domain_ = realm;
    // The expected names and targets are built from domain_ and compared letter by letter, so the
    // realm is lowered first. The unsigned char parameter keeps negative values away from tolower.
    std::transform(domain_.begin(), domain_.end(), domain_.begin(), [](unsigned char c) { return std::tolower(c); });
    std::ofstream(dir_.path() / "resolv.conf") << "nameserver 127.0.0.53\nnameserver 127.0.0.2\n";
  }
  pellix::testing::TempDir dir_;
  std::string domain_;
};

TEST_F(DomainControllerDNS, ServiceRecordsOfTheDomain) {
  struct Case {
    std::string name;
    std::uint16_t port;
  };
  const std::vector<Case> cases{
      {"_ldap._tcp." + domain_, 389},
      {"_kerberos._tcp." + domain_, 88},
      {"_gc._tcp." + domain_, 3268},
      {"_ldap._tcp.dc._msdcs." + domain_, 389},
  };
  // Asks the controller directly, without the resolver file.
  const Resolver dc{NameServer{"127.0.0.2", 53}};
  for (const auto& c : cases) {
    auto got = LookupSRV(pellix::Context::Background(), dc, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ(got->front().port, c.port) << c.name;
    EXPECT_EQ(got->front().target, "dc1." + domain_) << c.name;
  }
  // A name the domain does not hold is a failure of the lookup (the server says so),
  // unlike an answer without records.
  auto none = LookupSRV(pellix::Context::Background(), dc, "_ldap._tcp.nosuch." + domain_);
  // The fake server above answers an unknown name with success; a real one reports that the name
  // does not exist, and that comes back as an error naming the question.
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), ::testing::HasSubstr("_ldap._tcp.nosuch." + domain_));
}

TEST_F(DomainControllerDNS, TheLocatorFindsTheControllerAndTheOwnAddressTowardIt) {
  DNSLocator locator({.resolver_file = (dir_.path() / "resolv.conf").string()});
  auto srv = locator.LookupLDAPService(pellix::Context::Background(), domain_);
  ASSERT_TRUE(srv) << srv.error().message();
  // Compares the whole record, priority and weight included, not just the target.
  EXPECT_EQ(*srv, (SRVRecord{0, 100, 389, "dc1." + domain_}));
  auto host = LookupHost(pellix::Context::Background(), Resolver{NameServer{"127.0.0.2", 53}}, srv->target);
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_THAT(*host, ElementsAre("127.0.0.2"));
  // The controller is on this host's loopback, so the own address toward it is the
  // loopback's first one.
  auto ip = locator.LookupSelfIP(pellix::Context::Background(), domain_);
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, "127.0.0.1");
  auto unknown = locator.LookupSelfIP(pellix::Context::Background(), "nosuch." + domain_);
  EXPECT_FALSE(unknown);
}

}  // namespace
}  // namespace tavix::userservice::ad
