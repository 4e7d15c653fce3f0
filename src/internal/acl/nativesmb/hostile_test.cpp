// The client against a server that lies or vanishes: a scripted peer on a loopback socket
// answers each request honestly except where a case bends one answer. Every call must end
// with an error of its own well before the caller's deadline, never hang or read past what
// arrived, and a connection left out of step is not used again.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/acl/nativesmb/conn.h"
#include "internal/acl/nativesmb/le.h"
#include "internal/acl/nativesmb/smbd_fixture_test.h"

namespace tavix::acl::nativesmb {
namespace {

using wire::Bytes;

// One answer of the peer: the messages of one frame, or a raw frame (length prefix
// included), and whether the peer hangs up after it.
struct Answer {
  std::vector<wire::Request> messages;
  std::optional<Bytes> raw;
  bool hang_up = false;
};

Bytes Body(std::size_t size, std::initializer_list<std::pair<std::size_t, std::uint32_t>> fields16) {
  Bytes b(size, 0);
  for (auto [at, v] : fields16) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return b;
}

// An NTLM challenge with an empty target name and an AV list holding only its end.
Bytes ChallengeToken() {
  Bytes t = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  le::Put32(t, 2);
  le::Put16(t, 0), le::Put16(t, 0), le::Put32(t, 48);  // target name
  le::Put32(t, 0x00800001 | 0x00080000 | 0x200);        // unicode, NTLM, ESS, target info
  for (int i = 0; i < 8; ++i) t.push_back(static_cast<std::uint8_t>(i));
  le::Put64(t, 0);
  le::Put16(t, 4), le::Put16(t, 4), le::Put32(t, 48);  // target info
  le::Put32(t, 0);                                      // AV end
  return t;
}

// The honest answer to one request.
wire::Request Honest(const wire::Message& req, int setup_round) {
  wire::Request r;
  r.header.command = req.header.command;
  r.header.message_id = req.header.message_id;
  r.header.flags = wire::kFlagResponse;
  r.header.credits = 16;
  r.header.session_id = 0x1122;
  r.header.tree_id = req.header.tree_id;
  switch (req.header.command) {
    case wire::kNegotiate:
      r.body = Body(65, {{0, 65}, {2, 1}, {4, wire::kDialect302}});
      r.body[28] = 0, r.body[29] = 0, r.body[30] = 1;  // max transact 64 KiB
      break;
    case wire::kSessionSetup:
      if (setup_round == 0) {
        const Bytes tok = ChallengeToken();
        r.header.status = wire::kStatusMoreProcessing;
        r.body = Body(8, {{0, 9}, {4, 72}, {6, static_cast<std::uint32_t>(tok.size())}});
        r.body.insert(r.body.end(), tok.begin(), tok.end());
      } else {
        r.body = Body(9, {{0, 9}});
      }
      break;
    case wire::kTreeConnect:
      r.header.tree_id = 7;
      r.body = Body(16, {{0, 16}, {2, 1}});
      break;
    case wire::kCreate:
      r.body = Body(89, {{0, 89}});
      break;
    case wire::kQueryInfo: {
      // Owner and group absent, no DACL: the smallest self-relative descriptor.
      Bytes sd = {1, 0, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      r.body = Body(8, {{0, 9}, {2, 72}});
      le::Set32(r.body, 4, static_cast<std::uint32_t>(sd.size()));
      r.body.insert(r.body.end(), sd.begin(), sd.end());
      break;
    }
    default:
      r.body = Body(4, {{0, 4}});
  }
  return r;
}

// A scripted peer: `bend` may replace the honest answer to a frame of requests.
class Peer {
 public:
  using Bend = std::function<std::optional<Answer>(const std::vector<wire::Message>&, std::vector<wire::Request>&)>;
  explicit Peer(Bend bend) : bend_(std::move(bend)) {
    lfd_ = testing::LoopbackSocket(port_, true);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    ::shutdown(lfd_, SHUT_RDWR);
    if (cfd_.load() >= 0) ::shutdown(cfd_.load(), SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  DialOptions Dial() const { return {.host = "127.0.0.1", .port = port_, .creds = {.user = "u", .password = "p"}}; }

 private:
  bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got, n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static void Send(int fd, const Bytes& b) {
    std::size_t at = 0;
    while (at < b.size()) {
      const ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  void Serve() {
    const int fd = ::accept(lfd_, nullptr, nullptr);
    if (fd < 0) return;
    cfd_ = fd;
    int setup_round = 0;
    for (;;) {
      std::uint8_t len4[4];
      if (!ReadAll(fd, len4, 4)) break;
      Bytes frame((std::size_t{len4[1]} << 16) | (std::size_t{len4[2]} << 8) | len4[3]);
      if (!ReadAll(fd, frame.data(), frame.size())) break;
      auto reqs = wire::SplitFrame(frame);
      if (!reqs) break;
      std::vector<wire::Request> honest;
      for (const auto& m : *reqs) {
        honest.push_back(Honest(m, setup_round));
        if (m.header.command == wire::kSessionSetup) ++setup_round;
      }
      Answer ans;
      if (auto bent = bend_(*reqs, honest)) {
        ans = std::move(*bent);
      } else {
        ans.messages = std::move(honest);
      }
      if (ans.raw) {
        Send(fd, *ans.raw);
      } else if (!ans.messages.empty()) {
        const Bytes out = wire::EncodeChain(std::move(ans.messages), nullptr);
        Bytes framed = {0, static_cast<std::uint8_t>(out.size() >> 16), static_cast<std::uint8_t>(out.size() >> 8),
                        static_cast<std::uint8_t>(out.size())};
        framed.insert(framed.end(), out.begin(), out.end());
        Send(fd, framed);
      }
      if (ans.hang_up) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Bend bend_;
  int lfd_ = -1;
  std::atomic<int> cfd_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

bool Has(const std::vector<wire::Message>& reqs, std::uint16_t command) {
  for (const auto& m : reqs) {
    if (m.header.command == command) return true;
  }
  return false;
}

Answer Messages(std::vector<wire::Request> m) { return {.messages = std::move(m)}; }

// The honest peer itself: login, mount and a compounded read go through.
TEST(HostilePeerTest, HonestPeerIsRead) {
  Peer peer([](const auto&, auto&) { return std::nullopt; });
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(10));
  auto conn = Conn::Dial(ctx, peer.Dial());
  ASSERT_TRUE(conn) << conn.error().message();
  auto tree = (*conn)->TreeConnect(ctx, "data");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(*tree, 7u);
  auto sd = (*conn)->QuerySecurity(ctx, *tree, "f", 0x7);
  ASSERT_TRUE(sd) << sd.error().message();
  EXPECT_EQ(sd->size(), 20u);
}

constexpr std::uint16_t kEveryStep = 0xFFFF;

// A refusal reads as the step and the server's status, each once.
TEST(HostilePeerTest, RefusalNamesItsStepAndStatusOnce) {
  Peer peer([](const std::vector<wire::Message>& reqs, std::vector<wire::Request>& honest) -> std::optional<Answer> {
    if (!Has(reqs, wire::kTreeConnect)) return std::nullopt;
    honest[0].header.status = wire::kStatusBadNetworkName;
    honest[0].body = Body(9, {{0, 9}});
    return Messages(std::move(honest));
  });
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(10));
  auto conn = Conn::Dial(ctx, peer.Dial());
  ASSERT_TRUE(conn) << conn.error().message();
  auto tree = (*conn)->TreeConnect(ctx, "data");
  ASSERT_FALSE(tree);
  EXPECT_EQ(StatusOf(tree.error()), wire::kStatusBadNetworkName);
  EXPECT_EQ(tree.error().message(), "tree connect data: STATUS_BAD_NETWORK_NAME");
}

struct LieCase {
  const char* name;
  std::uint16_t at;  // the command whose answer is bent, or kEveryStep
  std::function<Answer(std::vector<wire::Request>)> lie;
};

// A lying or vanishing peer at each step: the step fails with an error, before the
// deadline, and the connection is not used again afterwards.
TEST(HostilePeerTest, LiesEndTheCallWithAnError) {
  const LieCase cases[] = {
      {"no credits granted at negotiate", wire::kNegotiate,
       [](auto m) {
         m[0].header.credits = 0;
         return Messages(std::move(m));
       }},
      {"one credit per answer, too few for a compound", kEveryStep,
       [](auto m) {
         for (auto& r : m) r.header.credits = 1;
         return Messages(std::move(m));
       }},
      {"hangs up at login", wire::kSessionSetup, [](auto) { return Answer{.hang_up = true}; }},
      {"frame longer than the limit", wire::kNegotiate,
       [](auto) { return Answer{.raw = Bytes{0, 0xFF, 0xFF, 0xFF}}; }},
      {"frame cut short, then hangs up", wire::kNegotiate,
       [](auto) { return Answer{.raw = Bytes{0, 0, 0x10, 0, 0xFE, 'S', 'M', 'B'}, .hang_up = true}; }},
      {"negotiate token past the message", wire::kNegotiate,
       [](auto m) {
         m[0].body[56] = 0x40, m[0].body[57] = 0x01, m[0].body[58] = 0x10;
         return Messages(std::move(m));
       }},
      {"negotiate body short", wire::kNegotiate,
       [](auto m) {
         m[0].body.resize(30);
         return Messages(std::move(m));
       }},
      {"challenge field past the token", wire::kSessionSetup,
       [](auto m) {
         if (m[0].header.status == wire::kStatusMoreProcessing) m[0].body[8 + 44] = 0xF0;
         return Messages(std::move(m));
       }},
      {"answer to a message never sent", wire::kTreeConnect,
       [](auto m) {
         m[0].header.message_id += 100;
         return Messages(std::move(m));
       }},
      {"answer without the response flag", wire::kTreeConnect,
       [](auto m) {
         m[0].header.flags = 0;
         return Messages(std::move(m));
       }},
      {"one message answered twice", wire::kCreate,
       [](auto m) {
         m[1] = m[0];
         return Messages(std::move(m));
       }},
      {"vanishes mid-compound", wire::kCreate,
       [](auto m) {
         m.resize(1);
         return Answer{.messages = std::move(m), .hang_up = true};
       }},
      {"query length past the message", wire::kCreate,
       [](auto m) {
         le::Set32(m[1].body, 4, 0x10000);
         return Messages(std::move(m));
       }},
      {"query offset inside the header", wire::kCreate,
       [](auto m) {
         m[1].body[2] = 8;
         return Messages(std::move(m));
       }},
      {"create body short", wire::kCreate,
       [](auto m) {
         m[0].body.resize(40);
         return Messages(std::move(m));
       }},
      {"asks for a descriptor larger than the server allows", wire::kCreate,
       [](auto m) {
         m[1].header.status = wire::kStatusBufferTooSmall;
         m[1].body = Body(12, {{0, 9}});
         le::Set32(m[1].body, 4, 4);
         le::Set32(m[1].body, 8, 0x7FFFFFFF);
         return Messages(std::move(m));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](const std::vector<wire::Message>& reqs, std::vector<wire::Request>& honest) -> std::optional<Answer> {
      if (c.at != kEveryStep && !Has(reqs, c.at)) return std::nullopt;
      return c.lie(honest);
    });
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(10));
    const auto start = std::chrono::steady_clock::now();
    std::optional<pellix::Error> err;
    std::unique_ptr<Conn> conn;
    if (auto d = Conn::Dial(ctx, peer.Dial())) {
      conn = std::move(*d);
      auto tree = conn->TreeConnect(ctx, "data");
      if (!tree) {
        err = tree.error();
      } else if (auto sd = conn->QuerySecurity(ctx, *tree, "f", 0x7); !sd) {
        err = sd.error();
      }
    } else {
      err = d.error();
    }
    ASSERT_TRUE(err.has_value()) << "the lie was accepted";
    EXPECT_FALSE(pellix::Is(*err, pellix::kDeadlineExceeded)) << err->message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << err->message();
    if (conn) {
      // Whatever came after the lie, the next call ends at once rather than reading a
      // stream out of step or waiting for a peer that went away.
      EXPECT_FALSE(conn->QuerySecurity(ctx, 7, "f", 0x7)) << "read again after the lie";
    }
  }
}

}  // namespace
}  // namespace tavix::acl::nativesmb
