// The wire behaviour of the listener, spoken over raw sockets.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string_view>
#include <vector>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brevane/internal/service/http/server.h"
#include "pellix/http/abort.h"

namespace brevane::service::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Raw {
 public:
  // `receive_buffer` > 0: the socket takes that little at a time.
  explicit Raw(std::uint16_t port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      // Small segments keep the peer's send buffer small too (the kernel sizes it by them).
      const int segment = 536;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { ::close(fd_); }
  bool connected() const { return connected_; }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Everything until the peer closes (or 5 s pass).
  std::string ReadAll() { return ReadUntil(std::string_view("\0end\0", 5)); }
  // Reads until `marker` has been seen `count` times.
  // `slowly`: a few hundred bytes a read, so that the peer's writes fill the socket.
  std::string ReadUntil(std::string_view marker, int count = 1, bool slowly = false) {
    std::string out;
    char buf[4096];
    const std::size_t most = slowly ? 300 : sizeof buf;
    auto seen = [&] {
      int n = 0;
      for (std::size_t pos = 0; (pos = out.find(marker, pos)) != std::string::npos; pos += marker.size()) ++n;
      return n;
    };
    while (seen() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd_, buf, most, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// 60,000 bytes, each telling its position: a byte lost, doubled or moved shows.
const std::string& Pattern() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; out.size() < 60000; ++i) out += fmt::format("{:07d},", i);
    out.resize(60000);
    return out;
  }();
  return text;
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig cfg;
    cfg.engine.max_header_bytes = 8192;
    server_ = std::make_unique<Server>(cfg, pellix::logger::Discard());
    server_->RegisterHandler("GET", "/hello", [](router::Context& c) { c.JSON(200, router::json::value("hi")); });
    server_->RegisterHandler("HEAD", "/hello", [](router::Context& c) { c.JSON(200, router::json::value("hi")); });
    server_->RegisterHandler("GET", "/stream", [](router::Context& c) {
      std::string block(40000, 'z');
      for (int i = 0; i < 5; ++i) (void)c.Resp.Write(block);  // more than the response buffer: chunked
    });
    // A body of bytes that tell their own position, answered whole from the buffer,
    // with and without a declared length.
    server_->RegisterHandler("GET", "/pattern", [](router::Context& c) {
      if (c.Req.raw_query == "declared") c.Resp.Header().Set("Content-Length", std::to_string(Pattern().size()));
      (void)c.Resp.Write(Pattern());
    });
    // The same bytes written as many parts, some empty, more than one gathered write
    // takes: whole in one call under the declared length, in one call without a declared
    // length, or in two calls under it.
    auto parts = [](router::Context& c) {
      std::vector<std::string_view> pieces;
      const std::string_view all(Pattern());
      for (std::size_t at = 0, k = 0; at < all.size(); ++k) {
        if (k % 5 == 0) pieces.push_back({});
        const std::size_t n = std::min<std::size_t>(all.size() - at, 1 + k % 70);
        pieces.push_back(all.substr(at, n));
        at += n;
      }
      const std::string_view query = c.Req.raw_query;
      if (query != "buffered") c.Resp.Header().Set("Content-Length", std::to_string(all.size()));
      if (query == "halves") {
        const auto half = static_cast<std::ptrdiff_t>(pieces.size() / 2);
        (void)c.Resp.WriteParts(std::span(pieces.begin(), pieces.begin() + half));
        (void)c.Resp.WriteParts(std::span(pieces.begin() + half, pieces.end()));
      } else {
        (void)c.Resp.WriteParts(pieces);
      }
    };
    server_->RegisterHandler("GET", "/parts", parts);
    server_->RegisterHandler("HEAD", "/parts", parts);
    server_->RegisterHandler("POST", "/len", [](router::Context& c) {
      auto body = c.Req.ReadAll(1 << 20);
      if (!body) return c.JSON(400, router::json::value(body.error().message()));
      c.JSON(200, router::json::value(body->size()));
    });
    server_->RegisterHandler("POST", "/echo", [](router::Context& c) {
      // Odd read sizes, so that reads end inside the parts the client sends.
      std::string body;
      char buf[7777];
      for (;;) {
        auto n = c.Req.Body().Read(buf, sizeof buf);
        if (!n) return c.JSON(400, router::json::value(n.error().message()));
        if (*n == 0) break;
        body.append(buf, *n);
      }
      c.Resp.Header().Set("Content-Length", std::to_string(body.size()));
      c.Resp.WriteHeader(200);
      (void)c.Resp.Write(body);
    });
    server_->RegisterHandler("POST", "/ignore", [](router::Context& c) { c.Ok(); });
    server_->RegisterHandler("GET", "/upgrade", [this](router::Context& c) {
      auto conn = c.Resp.Hijack();
      if (!conn) return c.InternalError(conn.error());
      // Echo what follows the switch on a thread of our own, as a websocket server would.
      echo_ = std::jthread([conn = *conn] {
        std::string_view hello = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
        (void)!::write(conn.fd, hello.data(), hello.size());
        (void)!::write(conn.fd, conn.buffered.data(), conn.buffered.size());
        char buf[256];
        ssize_t n = ::read(conn.fd, buf, sizeof buf);
        if (n > 0) (void)!::write(conn.fd, buf, static_cast<std::size_t>(n));
        ::close(conn.fd);
      });
    });
    server_->RegisterHandler("GET", "/throw", [](router::Context& c) {
      c.Resp.WriteHeader(200);
      (void)c.Resp.Write("partial");
      throw std::runtime_error("boom");
    });
    server_->RegisterHandler("GET", "/throw-late", [](router::Context& c) {
      (void)c.Resp.Write(std::string(100000, 'a'));  // past the buffer: the head is sent, chunked
      throw std::runtime_error("late boom");
    });
    // A handler that cannot finish what it began to send says so, before or after the head left.
    server_->RegisterHandler("GET", "/abort", [](router::Context& c) {
      (void)c.Resp.Write("partial");
      pellix::http::AbortResponse("source failed");
    });
    server_->RegisterHandler("GET", "/abort-late", [](router::Context& c) {
      (void)c.Resp.Write(std::string(100000, 'a'));
      pellix::http::AbortResponse("source failed");
    });
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    server_->GracefulShutdown();
    if (echo_.joinable()) echo_.join();
  }
  std::unique_ptr<Server> server_;
  std::jthread echo_;
};

// An answer's head and body leave together; a client that takes them slowly (the
// socket takes a part at a time) still gets every byte in order, and the next answer.
TEST_F(ProtocolTest, AnswersReachASlowReaderWhole) {
  for (const char* target : {"pattern?declared", "pattern?buffered", "parts?declared", "parts?buffered", "parts?halves"}) {
    SCOPED_TRACE(target);
    Raw c(server_->port(), /*receive_buffer=*/2048);
    ASSERT_TRUE(c.connected());
    for (int round = 0; round < 2; ++round) {
      c.Send(fmt::format("GET /api/{} HTTP/1.1\r\nHost: x\r\n\r\n", target));
      const std::string tail = Pattern().substr(Pattern().size() - 16);
      std::string all = c.ReadUntil(tail, 1, /*slowly=*/true);
      const auto at = all.find("\r\n\r\n");
      ASSERT_NE(at, std::string::npos);
      EXPECT_THAT(all.substr(0, at), HasSubstr("Content-Length: 60000"));
      EXPECT_TRUE(all.substr(at + 4) == Pattern()) << all.size() - at - 4 << " body bytes";
    }
  }
}

TEST_F(ProtocolTest, PipelinedKeepAliveRequests) {
  Raw c(server_->port());
  c.Send("GET /api/hello HTTP/1.1\r\nHost: x\r\n\r\nPOST /api/len HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcdeGET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = c.ReadAll();
  EXPECT_THAT(all, HasSubstr("\r\n\r\n\"hi\"HTTP/1.1 200 OK"));
  EXPECT_THAT(all, HasSubstr("\r\n\r\n5HTTP/1.1 200 OK"));
  EXPECT_THAT(all, HasSubstr("Connection: close"));
}

// A body of declared length comes whole and in order however its bytes arrive: with
// the head, in later sends, and with the next request right behind its last byte,
// which is served after it.
TEST_F(ProtocolTest, BodiesArrivingInPartsReachTheHandlerWholeAndTheNextRequestFollows) {
  std::string body(300001, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  Raw c(server_->port());
  c.Send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body.substr(0, 1000));
  std::size_t sent = 1000;
  for (std::size_t part : {std::size_t{1}, std::size_t{65536}, std::size_t{100000}}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.Send(std::string_view(body).substr(sent, part));
    sent += part;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.Send(body.substr(sent) + "GET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = c.ReadAll();
  auto head_end = all.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_THAT(all.substr(0, head_end), StartsWith("HTTP/1.1 200"));
  EXPECT_TRUE(all.compare(head_end + 4, body.size(), body) == 0) << "the body came back changed";
  EXPECT_THAT(all.substr(head_end + 4 + body.size()), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(all, HasSubstr("\"hi\""));
}

TEST_F(ProtocolTest, MalformedAndOversizedRequests) {
  struct Case {
    std::string request, status_line;
  } cases[] = {
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /api/hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},  // no Host
      {"GET /api/hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"POST /api/len HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400"},
      {"GET /api/hello HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
      {"GET /api/throw HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500"},
      {"GET /api/abort HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500"},
  };
  for (const auto& t : cases) {
    Raw c(server_->port());
    c.Send(t.request);
    std::string answer = c.ReadAll();
    EXPECT_THAT(answer, StartsWith(t.status_line)) << t.request.substr(0, 60);
  }
}

// A body that ends before its framing does fails the request's read, however often the
// handler and the drain after the answer ask again; the listener goes on serving.
TEST_F(ProtocolTest, BodiesCutShortFailAndTheListenerGoesOn) {
  const std::string head = "POST /api/len HTTP/1.1\r\nHost: x\r\n";
  const std::string cases[] = {
      head + "Transfer-Encoding: chunked\r\n\r\n0\r\n",            // cut after the last chunk's size
      head + "Transfer-Encoding: chunked\r\n\r\n5\r\nab",          // cut inside a chunk
      head + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n", // cut between chunks
      head + "Content-Length: 10\r\n\r\nabc",                        // shorter than declared
  };
  for (const auto& request : cases) {
    Raw c(server_->port());
    c.Send(request);
    c.CloseWrite();
    std::string answer = c.ReadAll();
    EXPECT_THAT(answer, Not(HasSubstr("200 OK\r\n"))) << request;
  }
  Raw after(server_->port());
  after.Send("GET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(after.ReadAll(), StartsWith("HTTP/1.1 200"));
}

// A header larger than one read of the connection, yet under the limit, is served; a
// single field longer than the parser can hold is answered 431.
TEST(ProtocolLargeHeaderTest, HeaderLargerThanOneReadIsServed) {
  ServerConfig cfg;
  cfg.engine.max_header_bytes = 1 << 20;
  Server server(cfg, pellix::logger::Discard());
  server.RegisterHandler("GET", "/hello", [](router::Context& c) { c.JSON(200, router::json::value("hi")); });
  ASSERT_TRUE(server.Start());
  {
    std::string fields;
    for (int i = 0; i < 6; ++i) fields += "X-Big-" + std::to_string(i) + ": " + std::string(30000, 'a') + "\r\n";
    Raw c(server.port());
    c.Send("GET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n");
    std::string answer = c.ReadAll();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, HasSubstr("\"hi\""));
  }
  {
    Raw c(server.port());
    c.Send("GET /api/hello HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(100000, 'a') + "\r\n\r\n");
    EXPECT_THAT(c.ReadAll(), StartsWith("HTTP/1.1 431"));
  }
  server.GracefulShutdown();
}

TEST_F(ProtocolTest, HeadChunkedAndContinue) {
  {
    Raw c(server_->port());
    c.Send("HEAD /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string a = c.ReadAll();
    EXPECT_THAT(a, HasSubstr("Content-Length: 4\r\n"));
    EXPECT_TRUE(a.ends_with("\r\n\r\n")) << a;
  }
  {
    // A large body declared and written whole is not sent for HEAD: the next answer on
    // the connection follows the head at once.
    Raw c(server_->port());
    c.Send("HEAD /api/parts?declared HTTP/1.1\r\nHost: x\r\n\r\nGET /api/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string a = c.ReadAll();
    const auto end = a.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << a;
    EXPECT_THAT(a.substr(0, end), HasSubstr("Content-Length: 60000"));
    EXPECT_THAT(a.substr(end + 4), StartsWith("HTTP/1.1 200 OK")) << a.substr(0, 300);
    EXPECT_TRUE(a.ends_with("\"hi\"")) << a.substr(0, 300);
  }
  {
    Raw c(server_->port());
    c.Send("GET /api/stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string a = c.ReadAll();
    EXPECT_THAT(a, HasSubstr("Transfer-Encoding: chunked"));
    EXPECT_TRUE(a.ends_with("0\r\n\r\n"));
    EXPECT_EQ(std::count(a.begin(), a.end(), 'z'), 200000);
  }
  {
    Raw c(server_->port());
    c.Send("POST /api/len HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_THAT(c.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 100 Continue"));
    c.Send("xyz");
    EXPECT_THAT(c.ReadUntil("\r\n\r\n3"), HasSubstr("HTTP/1.1 200 OK"));
  }
  {
    // A body the handler leaves unread is skipped, and the connection goes on.
    Raw c(server_->port());
    c.Send("POST /api/ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789GET /api/hello HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string a = c.ReadUntil("HTTP/1.1 200 OK", 2);
    EXPECT_THAT(a, HasSubstr("\"hi\""));
  }
}

TEST_F(ProtocolTest, AFailureMidResponseCutsTheResponseShort) {
  for (std::string path : {"/api/throw-late", "/api/abort-late"}) {
    Raw c(server_->port());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string a = c.ReadAll();
    EXPECT_THAT(a, StartsWith("HTTP/1.1 200 OK")) << path;
    EXPECT_THAT(a, HasSubstr("Transfer-Encoding: chunked")) << path;
    EXPECT_FALSE(a.ends_with("0\r\n\r\n")) << path;  // no last chunk: the client sees a broken body
  }
}

TEST_F(ProtocolTest, HijackedConnectionsLeaveTheServer) {
  Raw c(server_->port());
  c.Send("GET /api/upgrade HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\nearly");
  EXPECT_THAT(c.ReadUntil("early"), StartsWith("HTTP/1.1 101 Switching Protocols\r\n\r\nearly"));
  // The server no longer counts the connection, though it is still open.
  for (int i = 0; i < 100 && server_->Stats().open != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->Stats().open, 0u);
  c.Send("ping");
  EXPECT_EQ(c.ReadUntil("ping"), "ping");
}

}  // namespace
}  // namespace brevane::service::http
