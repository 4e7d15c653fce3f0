/*
 * Runs a real Server on a loopback port for each test and checks what a client sees over the wire
 * and what the server logs. The fixture's Make fixes the address and sends the log to the
 * in-memory Lines; handlers are registered next, then Start is called, and Url or a hand-built URL
 * reads the port the server got. Requests go through the Do client, or through raw sockets where
 * the client has to misbehave. The shutdown tests use a Gate to keep a request inside its handler
 * while GracefulShutdown runs, so their timing bounds show which time-out ended it. Objects that
 * handlers refer to are declared before the server, so they are destroyed after it.
 */
#include "brevane/internal/service/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/self_signed.h"

namespace brevane::service::http {
namespace {

namespace fs = std::filesystem;
using pellix::http::Request;
using pellix::http::ResponseWriter;
using pellix::http::httptest::ClientOptions;
using pellix::http::httptest::Do;
using ::testing::HasSubstr;

// Collects log lines in memory.
class Lines final : public pellix::logger::Writer {
 public:
  // Takes the lock because server threads may log while the test's own thread is in All().
  pellix::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return pellix::Ok();
  }
  // Returns a snapshot: the lines are joined in order of arrival with nothing added between them,
  // and later writes do not change the returned string.
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  // Mutable so that the const All() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct TempDir {
  TempDir() {
    // A writable array, not a literal pointer: mkdtemp replaces the X's in place and returns this
    // same buffer.
    char tmpl[] = "/tmp/httpsrv.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Holds the log buffer and builds servers on it; gtest creates a new fixture, and so an empty log,
// for each test.
class ServerTest : public ::testing::Test {
 protected:
  // Takes the config by value and overwrites host and port whatever the caller set. Port 0 lets
  // the kernel pick a free port, so tests running side by side do not collide; the real number
  // comes from port().
  std::unique_ptr<Server> Make(ServerConfig cfg = {}) {
    cfg.engine.host = "127.0.0.1";
    cfg.engine.port = 0;
    // The core is an explicit std::string because the /echo handler below reads it back with
    // any_cast<std::string>, which matches the exact type only.
    return std::make_unique<Server>(cfg, pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, lines_), std::string("core!"));
  }
  std::string Url(const Server& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
  }
  // Make hands over the pointer held at that moment, so a test that wants a new log must replace
  // lines_ before it calls Make.
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST_F(ServerTest, RoutesPrecedenceVariablesAndMethods) {
  auto s = Make();
  s->RegisterHandler("GET", "/tavcore/status", [](router::Context& c) { c.JSON(200, router::json::object{{"route", "status"}}); });
  // Overlaps with the literal route above: /tavcore/status matches both and must go to the literal
  // one, while /tavcore/devices falls to this one with name set to "devices".
  s->RegisterHandler("GET", "/tavcore/{name}", [](router::Context& c) {
    c.JSON(200, router::json::object{{"route", "var"}, {"name", c.Req.vars["name"]}});
  });
  // WithPublic moves the route to /public/api/v1/health, which leaves /api/v1/health to the prefix
  // handler below.
  s->RegisterHandler("GET", "/v1/health", [](router::Context& c) { c.Ok(); }, {WithPublic()});
  s->RegisterHandler("OPTIONS", "/never", [](router::Context& c) { c.Ok(); });
  // The prefix is matched as given, without /api put before it. It answers 418, a status no other
  // route here uses, so a hit on it cannot be mistaken.
  s->RegisterHTTPHandler("/api/v1", [](ResponseWriter& w, Request&) {
    w.WriteHeader(418);
    (void)w.Write("prefix");
  });
  s->RegisterHandler("POST", "/echo", [](router::Context& c) {
    const std::any* value = c.Req.ctx.Value(kCoreKey);
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a missing
    // or wrongly typed core shows up as "none" in the body.
    const auto* core = value ? std::any_cast<std::string>(value) : nullptr;
    c.JSON(200, router::json::object{{"core", core ? *core : "none"}});
  });
  ASSERT_TRUE(s->Start());

  struct Case {
    std::string method, path;
    long status;
    // Empty means the body is not compared, as for the 405 and the OPTIONS cases.
    std::string body;
  } cases[] = {
      {"GET", "/api/tavcore/status", 200, R"({"route":"status"})"},
      {"GET", "/api/tavcore/devices", 200, R"({"route":"var","name":"devices"})"},
      {"POST", "/api/tavcore/status", 405, ""},
      {"GET", "/public/api/v1/health", 200, R"({"err":null,"type":"single","data":"OK"})"},
      {"GET", "/api/v1/health", 418, "prefix"},  // only the prefix handler is left for it
      {"OPTIONS", "/api/never", 404, ""},
      {"OPTIONS", "/api/tavcore/status", 200, ""},
      {"POST", "/api/echo", 200, R"({"core":"core!"})"},
      {"GET", "/elsewhere", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, Url(*s, c.path));
    // A false result means no response came at all; HTTP error statuses such as 404 still arrive
    // as a value.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.path;
    }
  }
  // The registration is logged even though a request to that path got 404 above.
  EXPECT_THAT(lines_->All(), HasSubstr("Register internal http handler: OPTIONS /never"));
  s->GracefulShutdown();
}

TEST_F(ServerTest, LogAllRequestsReachesUnmatchedPaths) {
  for (bool all : {false, true}) {
    // Replaced before Make so that the second pass does not find lines of the first.
    lines_ = std::make_shared<Lines>();
    auto s = Make();
    s->RegisterHandler("GET", "/x", [](router::Context& c) { c.Ok(); });
    if (all) s->LogAllRequests();
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(Do("GET", Url(*s, "/nowhere?a=1")));
    ASSERT_TRUE(Do("GET", Url(*s, "/api/x")));
    s->GracefulShutdown();
    std::string log = lines_->All();
    EXPECT_THAT(log, HasSubstr("request completed method[GET] path[/api/x] remoteaddr[127.0.0.1:"));
    // Compares presence with the flag, so one line checks both that the unmatched path is absent
    // by default and that it is logged, query included, once LogAllRequests was called.
    EXPECT_EQ(log.find("path[/nowhere?a=1]") != std::string::npos, all) << log;
  }
}

TEST_F(ServerTest, EnvelopesOverTheWire) {
  auto s = Make();
  s->RegisterHandler("POST", "/bad", [](router::Context& c) { c.BadRequest(pellix::Error("dir is not a directory")); });
  s->RegisterHandler("GET", "/created", [](router::Context& c) { c.Created(); });
  ASSERT_TRUE(s->Start());
  auto bad = Do("POST", Url(*s, "/api/bad"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->headers.Get("Content-Type"), "application/json");
  // The client gets the generic status text as msg; the handler's own error text is carried under
  // metadata.error.
  EXPECT_EQ(bad->body,
            R"({"err":{"msg":"Bad Request","data":[],"metadata":{"error":"dir is not a directory"}},"type":"single","data":null})");
  auto created = Do("GET", Url(*s, "/api/created"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, "");
  // An answer without a body must not claim a content type either.
  EXPECT_EQ(created->headers.Get("Content-Type"), "");
}

TEST_F(ServerTest, BodyTraceRedactsAndKeepsTheBody) {
  ServerConfig cfg;
  cfg.log_req_body = true;
  auto s = Make(cfg);
  s->RegisterHandler("POST", "/echo", [](router::Context& c) {
    // The limit of 1 MiB is far above the largest payload here, 4097 bytes, so a short echo would
    // mean that the trace had consumed part of the body.
    auto body = c.Req.ReadAll(1 << 20);
    c.Resp.WriteHeader(200);
    (void)c.Resp.Write(body ? *body : "read failed");
  });
  ASSERT_TRUE(s->Start());
  // The payloads sit around the 4096-byte logging limit. A JSON object is logged with its password
  // replaced and its keys in sorted order; 4096 bytes of plain text are within the limit but
  // replaced as a whole; 4097 bytes are reported by size only; a chunked array, which declares no
  // length, is replaced as a whole too.
  struct Case {
    ClientOptions opts;
    std::string payload;
  } cases[] = {
      {{.headers = {{"Authorization", "Bearer abc"}}, .body = R"({"user":"u","password":"hunter2"})"},
       R"(payload: {"password":"REDACTED","user":"u"})"},
      {{.body = std::string(4096, 'x')}, "payload: sensitive data redacted"},
      {{.body = std::string(4097, 'y')}, "payload: body size[4097] exceeds limit[4096] for logging"},
      {{.body = R"([1,2])", .chunked = true}, "payload: sensitive data redacted"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", Url(*s, "/api/echo?token=s3cret&page=2"), c.opts);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, c.opts.body);  // the handler reads what the client sent
    EXPECT_THAT(lines_->All(), HasSubstr(c.payload));
  }
  // Read after the last case, so the secrets are searched for in the lines of all four requests.
  std::string log = lines_->All();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Bearer abc")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("s3cret")));
  // Stops at the question mark because the query is not logged as sent: the token's value must be
  // gone while page=2 stays.
  EXPECT_THAT(log, HasSubstr("request started method[POST] path[/api/echo?"));
  EXPECT_THAT(log, HasSubstr("page=2"));
}

TEST_F(ServerTest, StreamsLargeBodiesBothWays) {
  TempDir dir;
  const std::uint64_t size = 48ull << 20;
  fs::path file = dir.path / "big.bin";
  {
    // The inner scope closes the stream, which flushes the file to its full size before a handler
    // opens it.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The pattern repeats every 256 bytes, and a 1 MiB block is a multiple of that, so the byte at
    // any file offset i is i * 7 modulo 256. Offset 12345 gives 86415, which is 143 modulo 256;
    // the check at the end relies on this.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    for (std::uint64_t i = 0; i < size / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto s = Make();
  s->RegisterHandler("PUT", "/upload", [](router::Context& c) {
    std::uint64_t total = 0, sum = 0;
    char buf[65536];
    for (;;) {
      // A false result is a failed read and zero is the end of the body, so the two must be told
      // apart before the count is used.
      auto n = c.Req.Body().Read(buf, sizeof buf);
      if (!n) return c.InternalError(n.error());
      if (*n == 0) break;
      // The cast keeps bytes above 127 from being added as negative numbers where char is signed.
      for (std::size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
      total += *n;
    }
    c.JSON(200, router::json::object{{"bytes", total}, {"sum", sum}});
  });
  s->RegisterHandler("GET", "/download", [&](router::Context& c) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Set before anything is sent: with a declared length the writer frames the body by it, while
    // without one an HTTP/1.1 answer would go out chunked.
    c.Resp.Header().Set("Content-Length", std::to_string(size));
    c.Resp.WriteHeader(200);
    (void)c.Resp.WriteFile(fd, 0, size);
    ::close(fd);
  });
  ASSERT_TRUE(s->Start());
  std::string payload(8 << 20, 'a');
  // Chunked, so the body passes through the parser and its input buffer; the direct read into the
  // handler's buffer is only for bodies of declared length.
  auto up = Do("PUT", Url(*s, "/api/upload"), {.body = payload, .chunked = true});
  ASSERT_TRUE(up) << up.error().message();
  // 8 MiB is 8388608 bytes of 'a' (97), so the expected sum is 813694976; a lost or repeated byte
  // changes both numbers.
  EXPECT_EQ(up->body, R"({"bytes":8388608,"sum":)" + std::to_string(8ull * 1048576 * 'a') + "}");
  auto down = Do("GET", Url(*s, "/api/download"));
  ASSERT_TRUE(down);
  ASSERT_EQ(down->body.size(), size);
  EXPECT_EQ(down->body[12345], static_cast<char>(12345 * 7));
}

TEST_F(ServerTest, ConnectionCapAndHeaderTimeout) {
  ServerConfig cfg;
  cfg.engine.max_connections = 1;
  // Must stay above the 250 ms checked below, and short enough for the second client to outwait
  // it.
  cfg.engine.header_timeout = std::chrono::milliseconds(300);
  auto s = Make(cfg);
  s->RegisterHandler("GET", "/x", [](router::Context& c) { c.Ok(); });
  ASSERT_TRUE(s->Start());
  // A client that never finishes its header holds the one slot until the time-out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The request line is 21 bytes with its line break. The blank line that would end the header
  // never follows, so the server keeps waiting for it.
  ASSERT_EQ(::write(fd, "GET /api/x HTTP/1.1\r\n", 21), 21);
  // The slow client must hold the slot before the second one comes: the loops accept in
  // no fixed order, and a loaded machine can take the second connection first.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return s->Stats().open == 1; }));
  auto start = std::chrono::steady_clock::now();
  auto r = Do("GET", Url(*s, "/api/x"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // The bound is under the 300 ms time-out because that clock started when the slow connection was
  // accepted, a little before this one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  char buf[16];
  // Zero is an orderly end of stream; a reset would give -1.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);  // the server closed the slow connection
  ::close(fd);
}

TEST_F(ServerTest, StaticServerStaysInsideItsRoot) {
  TempDir dir;
  fs::create_directories(dir.path / "www");
  std::ofstream(dir.path / "www" / "index.html") << "<p>hi</p>";
  std::ofstream(dir.path / "secret.txt") << "outside";
  // The link lies inside the root but points outside it, so a check of the path text alone would
  // let it through.
  fs::create_symlink(dir.path / "secret.txt", dir.path / "www" / "leak.txt");
  auto s = Make();
  s->RegisterStaticServer("/ui", (dir.path / "www").string());
  ASSERT_TRUE(s->Start());
  auto index = Do("GET", Url(*s, "/ui/"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, "<p>hi</p>");
  EXPECT_EQ(index->headers.Get("Content-Type"), "text/html; charset=utf-8");
  auto leak = Do("GET", Url(*s, "/ui/leak.txt"));
  ASSERT_TRUE(leak);
  EXPECT_NE(leak->status, 200);
  // The dots are percent-encoded so that the climb shows only once the server has decoded the
  // path.
  auto up = Do("GET", Url(*s, "/ui/%2e%2e/secret.txt"));
  ASSERT_TRUE(up);
  EXPECT_NE(up->body, "outside");
}

// Over a real connection (sendfile): a folder without its slash is redirected, one range
// and several ranges come back with lengths that match what is sent.
TEST_F(ServerTest, StaticServerRangesOverTheWire) {
  TempDir dir;
  fs::create_directories(dir.path / "www" / "docs");
  std::string content;
  // 300000 bytes of the repeated alphabet, so any slice can be computed with substr.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(dir.path / "www" / "docs" / "big.txt") << content;
  auto s = Make();
  s->RegisterStaticServer("/ui", (dir.path / "www").string());
  ASSERT_TRUE(s->Start());
  auto folder = Do("GET", Url(*s, "/ui/docs"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, 301);
  // Relative: from /ui/docs it resolves to /ui/docs/.
  EXPECT_EQ(folder->headers.Get("Location"), "docs/");
  // Both ends of a range are inclusive, so this asks for exactly 100000 bytes.
  auto one = Do("GET", Url(*s, "/ui/docs/big.txt"), {.headers = {{"Range", "bytes=100000-199999"}}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 206);
  EXPECT_EQ(one->body, content.substr(100000, 100000));
  // The first ten bytes and the last 70000, which start at 300000 - 70000 = 230000.
  auto many = Do("GET", Url(*s, "/ui/docs/big.txt"), {.headers = {{"Range", "bytes=0-9,-70000"}}});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->status, 206);
  // The length has to cover the separators and part headers as well as the 70010 content bytes.
  EXPECT_EQ(many->headers.Get("Content-Length"), std::to_string(many->body.size()));
  // The line break after the slice shows that the part ends there and does not run on into further
  // content.
  EXPECT_NE(many->body.find(content.substr(0, 10) + "\r\n"), std::string::npos);
  EXPECT_NE(many->body.find(content.substr(230000) + "\r\n"), std::string::npos);
  // The last valid offset is 299999, so a range starting at 300000 has nothing to return and is
  // answered with the full size instead.
  auto past = Do("GET", Url(*s, "/ui/docs/big.txt"), {.headers = {{"Range", "bytes=300000-"}}});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);
  EXPECT_EQ(past->headers.Get("Content-Range"), "bytes */300000");
  auto head = Do("HEAD", Url(*s, "/ui/docs/big.txt"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "300000");
  EXPECT_EQ(head->body, "");
}

// A handler that blocks until released or until its request is cancelled.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Can be fulfilled only once, so one Gate serves one request; a second Hold would throw.
  std::promise<void> entered;
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // Blocks until released; with `ctx`, its cancellation releases too.
  void Hold(const pellix::Context* ctx) {
    entered.set_value();
    std::optional<std::stop_callback<std::function<void()>>> wake;
    // If the context is already cancelled, the callback runs right here on this thread and locks
    // mu, so this must come before the lock below or the thread would deadlock on itself.
    if (ctx) wake.emplace(ctx->token(), [this] { Release(); });
    // Declared after wake so that it is released first: destroying wake waits for a callback still
    // running on another thread, and that callback needs mu.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  }
};

// Shuts the server down while a request to `url` is inside its handler; returns the
// client's outcome and how long the shutdown took.
std::pair<std::future<pellix::Result<pellix::http::httptest::ClientResponse>>, std::chrono::steady_clock::duration>
ShutdownWhileInFlight(Server& s, Gate& gate, std::string url) {
  auto client = std::async(std::launch::async, [url] { return Do("GET", url); });
  // Without this wait the shutdown could begin before the request reached its handler, and nothing
  // would be in flight.
  gate.entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  s.GracefulShutdown();
  // The future is handed to the caller because one from std::async blocks in its destructor until
  // the task ends; dropped here, it would wait for the client.
  return {std::move(client), std::chrono::steady_clock::now() - start};
}

TEST_F(ServerTest, GracefulShutdownCancelsAwareHandlersAfterTheGrace) {
  ServerConfig cfg;
  // The two time-outs lie far apart so that the elapsed time tells them apart: at least about 300
  // ms means the grace was given, and under 10 s means the cancellation ended the handler, not the
  // 30 s limit.
  cfg.shutdown_cancel_timeout = std::chrono::milliseconds(300);
  cfg.shutdown_timeout = std::chrono::seconds(30);
  Gate gate;  // outlives the server, whose handlers use it
  auto s = Make(cfg);
  s->RegisterHandler("GET", "/slow", [&](router::Context& c) {
    gate.Hold(&c.Req.ctx);
    c.JSON(503, router::json::object{{"cancelled", c.Req.ctx.Done()}});
  });
  ASSERT_TRUE(s->Start());
  std::string url = Url(*s, "/api/slow");
  auto [client, took] = ShutdownWhileInFlight(*s, gate, url);
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(10));
  auto r = client.get();
  ASSERT_TRUE(r) << r.error().message();
  // The handler was woken by its context and could still deliver its answer before the connection
  // closed.
  EXPECT_EQ(r->body, R"({"cancelled":true})");
  EXPECT_THAT(lines_->All(), HasSubstr("[info] - internal server closed"));
  EXPECT_THAT(lines_->All(), ::testing::Not(HasSubstr("failed to start internal server")));
  EXPECT_THAT(lines_->All(), ::testing::Not(HasSubstr("shutdown http server failed")));
  // New connections are refused after the shutdown.
  auto late = Do("GET", url, {.timeout = std::chrono::seconds(5)});
  ASSERT_FALSE(late);
  // The first letter is left out so that the message matches with either case.
  EXPECT_THAT(late.error().message(), HasSubstr("onnect"));
}

TEST_F(ServerTest, GracefulShutdownGivesUpOnIgnoringHandlers) {
  ServerConfig cfg;
  cfg.shutdown_cancel_timeout = std::chrono::milliseconds(100);
  cfg.shutdown_timeout = std::chrono::milliseconds(400);
  Gate gate;  // outlives the server, whose handlers use it
  auto s = Make(cfg);
  s->RegisterHandler("GET", "/stuck", [&](router::Context& c) {
    // With a null context nothing but Release() wakes the handler, so the cancellation after 100
    // ms has no effect and the shutdown runs to its 400 ms limit.
    gate.Hold(nullptr);
    c.Ok();
  });
  ASSERT_TRUE(s->Start());
  auto [client, took] = ShutdownWhileInFlight(*s, gate, Url(*s, "/api/stuck"));
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_THAT(lines_->All(), HasSubstr("shutdown http server failed: context deadline exceeded"));
  // Checked before the gate opens: the client must lose its connection while the handler is still
  // blocked.
  EXPECT_FALSE(client.get());  // the connection was broken
  // Lets the blocked handler return; its thread would otherwise stay in the wait for good.
  gate.Release();
}

TEST_F(ServerTest, PublicServerSpeaksTLSWithItsCertificate) {
  TempDir dir;
  std::string cert = (dir.path / "cert.pem").string(), key = (dir.path / "key.pem").string();
  ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(key, cert));
  ServerConfig cfg;
  cfg.internal = false;
  cfg.engine.tls_cert = cert;
  cfg.engine.tls_key = key;
  auto s = Make(cfg);
  s->RegisterHandler("GET", "/v1/ping", [](router::Context& c) { c.Ok(); }, {WithPublic()});
  ASSERT_TRUE(s->Start());
  std::string url = "https://127.0.0.1:" + std::to_string(s->port()) + "/public/api/v1/ping";
  // The certificate is self-signed, so it also serves as the authority the client checks it
  // against.
  auto r = Do("GET", url, {.ca_file = cert});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, R"({"err":null,"type":"single","data":"OK"})");
  // Plain HTTP to the TLS port may fail outright or get some refusal, and both are accepted;
  // value_or turns a missing response into a default one so that its status can be read.
  EXPECT_FALSE(Do("GET", "http://127.0.0.1:" + std::to_string(s->port()) + "/public/api/v1/ping",
                  {.timeout = std::chrono::milliseconds(2000)}).value_or(pellix::http::httptest::ClientResponse{}).status == 200);

  ServerConfig broken = cfg;
  broken.engine.tls_key = (dir.path / "missing.pem").string();
  // The first server is still running, but port 0 gives this one a port of its own, so the failure
  // comes from the missing key file and not from a clash.
  auto b = Make(broken);
  EXPECT_FALSE(b->Start());
  EXPECT_THAT(lines_->All(), HasSubstr("failed to start external server:"));
}

// Makes a throwaway certificate and key for 127.0.0.1 in `dir`.
std::pair<std::string, std::string> MakeCert(const fs::path& dir) {
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // EXPECT rather than ASSERT, since ASSERT returns without a value and so does not compile in a
  // function that returns one. The key is passed first here, while the returned pair has the
  // certificate first.
  EXPECT_TRUE(pellix::testing::MakeSelfSignedCert(key, cert));
  return {cert, key};
}

// Clients that leave in the middle of the handshake make the server write its alert to
// a dead peer. That write fails; it does not raise SIGPIPE (whose default action would
// end this test's process).
TEST_F(ServerTest, TLSClientsLeavingMidHandshakeLeaveTheServerServing) {
  // Sets the default action and asserts that it was in force already; with SIGPIPE ignored, the
  // test would pass even if a write raised it.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  TempDir dir;
  auto [cert, key] = MakeCert(dir.path);
  ServerConfig cfg;
  cfg.internal = false;
  cfg.engine.tls_cert = cert;
  cfg.engine.tls_key = key;
  auto s = Make(cfg);
  s->RegisterHandler("GET", "/v1/ping", [](router::Context& c) { c.Ok(); }, {WithPublic()});
  ASSERT_TRUE(s->Start());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Repeated because the point at which the server's write meets the closed peer depends on
  // timing.
  for (int i = 0; i < 30; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // The socket is non-blocking by now, so SSL_connect sends the hello and returns instead of
    // finishing the handshake.
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    (void)SSL_connect(ssl);  // the hello is out (the server may even have answered already)
    // The client leaves: its end closes once the server's answer is in, unread, so the
    // reset finds the server's side half-closed, and its next write fails with EPIPE.
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 1000);
    // Does not close the descriptor: SSL_set_fd leaves its ownership with the caller, hence the
    // separate close.
    SSL_free(ssl);
    ::close(fd);
  }
  auto r = Do("GET", "https://127.0.0.1:" + std::to_string(s->port()) + "/public/api/v1/ping", {.ca_file = cert});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// The public listener asks TLS clients for a certificate without requiring one: a client
// that shows one has it on its requests (DER, unverified: a self-made one is taken), one
// that shows none is served as before.
TEST_F(ServerTest, PublicServerAsksForAClientCertificateAndRequiresNone) {
  TempDir dir;
  auto [cert, key] = MakeCert(dir.path);
  const std::string client_cert = (dir.path / "client-cert.pem").string(), client_key = (dir.path / "client-key.pem").string();
  // The name differs from anything in the server's certificate setup here, so "device" in the
  // answer can only come from the client's certificate.
  ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(client_key, client_cert, {.cn = "device", .loopback_ip = false}));
  // Built by ConfigFrom with a default application config, not by hand, so the test also covers
  // the settings that function chooses for the public listener.
  ServerConfig cfg = ConfigFrom(application::Config(), false);
  cfg.engine.host = "127.0.0.1";
  cfg.engine.port = 0;
  cfg.engine.tls_cert = cert;
  cfg.engine.tls_key = key;
  auto s = Make(cfg);
  s->RegisterHandler("GET", "/v1/peer", [](router::Context& c) {
    const std::string& der = c.Req.tls_peer_certificate;
    // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets a local copy.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    std::string cn = "none";
    if (x != nullptr) {
      // Zeroed so that a certificate without a common name yields an empty string, which differs
      // from the "none" of a client that showed no certificate.
      char buf[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
      cn = buf;
      X509_free(x);
    }
    c.JSON(200, router::json::value(cn));
  }, {WithPublic()});
  ASSERT_TRUE(s->Start());
  const std::string url = "https://127.0.0.1:" + std::to_string(s->port()) + "/public/api/v1/peer";
  auto shown = Do("GET", url, {.ca_file = cert, .cert_file = client_cert, .key_file = client_key});
  ASSERT_TRUE(shown) << shown.error().message();
  // The handler answers with a bare JSON string, so the quotes are part of the body.
  EXPECT_EQ(shown->body, R"("device")");
  auto none = Do("GET", url, {.ca_file = cert});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, R"("none")");
}

}  // namespace
}  // namespace brevane::service::http
