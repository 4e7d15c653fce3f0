#include "internal/upload/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/mux.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/auth/rs256/rs256.h"

namespace tavix::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellix::testing::Eventually;
using pellix::testing::TempDir;
using ::testing::HasSubstr;

// A clock that moves only when told; a sleeper waits until it has been moved far enough.
class ManualClock final : public pellix::clock::Clock {
 public:
  pellix::clock::TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Fixes the wake-up time from the clock's value at the call, then waits without any real-time
  // limit until Advance reaches it or the context ends. The result is false when the context
  // ended, which makes the idle watcher leave its loop.
  bool Sleep(const pellix::Context& ctx, pellix::clock::Duration d) override {
    // Registered before the lock is taken: a stop that came first runs the callback at
    // once, on this thread, and the callback takes the lock.
    std::stop_callback wake(ctx.token(), [this] {
      // Taking the lock before notifying keeps the wake-up from falling between the sleeper's
      // check of the context and its wait, where it would be lost.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    // Declared after the callback, so it unlocks first on return; the callback's destructor may
    // wait for a running callback, and that one needs mu_.
    std::unique_lock lock(mu_);
    const auto until = now_ + d;
    ++sleepers_;
    cv_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
    --sleepers_;
    return !ctx.Done();
  }
  void Advance(pellix::clock::Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Counts threads inside Sleep. A test that sees 1 after a start knows the watcher has computed
  // its deadline; moving the clock earlier could shift the watcher's starting point along with it.
  int Sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  pellix::clock::TimePoint now_{std::chrono::hours(1)};
  int sleepers_ = 0;
};

// Makes a throwaway certificate and key for 127.0.0.1: "ec" or "rsa".
std::pair<std::string, std::string> MakeCert(const fs::path& dir, const std::string& kind) {
  const std::string cert = (dir / (kind + "-cert.pem")).string(), key = (dir / (kind + "-key.pem")).string();
  const std::string algo = kind == "rsa" ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
  const std::string cmd = "openssl req -x509 " + algo + " -nodes -days 1 -subj /CN=localhost " +
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return {cert, key};
}

// Each name gets its own key pair while the first argument of the service stays the same, so
// tokens from "ours" and "other" differ in the signing key.
std::shared_ptr<const auth::Service> Tokens(const fs::path& dir, const std::string& name) {
  const std::string pub = (dir / (name + "-pub.pem")).string(), priv = (dir / (name + "-priv.pem")).string();
  EXPECT_TRUE(auth::rs256::EnsureKeyPair(pub, priv));
  auto s = auth::rs256::NewRS256AuthService("tavix-drive", pub, priv);
  EXPECT_TRUE(s) << s.error().message();
  return std::shared_ptr<const auth::Service>(std::move(*s));
}

// An open TLS connection to the server, made with the versions and ciphers given.
class TLSClient {
 public:
  // Any failure leaves connected_ false instead of failing the test, since some callers expect a
  // refusal. The server's certificate isn't verified: an OpenSSL client context doesn't check it
  // unless told to.
  TLSClient(std::uint16_t port, int max_version, const std::string& ciphers = "") : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_security_level(ctx_, 0);  // so the client offers the old versions at all
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    if (!ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, ciphers.c_str());
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TLSClient() {
    // A refused TCP connection leaves ssl_ null. SSL_set_fd doesn't hand over the socket, so it is
    // closed here after the SSL object is freed.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool connected() const { return connected_; }
  std::string cipher() const { return connected_ ? SSL_get_cipher_name(ssl_) : ""; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

// Makes a plain TCP connection and closes it, with no TLS handshake, so it tells only whether the
// port accepts. To the server it is a connection like any other for that moment.
bool Listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Serves both as the request path and as the tokens' "rsrc" claim. The route itself is given
// without "/api", which the server adds.
constexpr const char* kUpload = "/api/v1/files/0b8a3c1e-5b7d-4c1a-9f2e-3d4c5b6a7980";

class UploadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(cert_, key_) = MakeCert(dir_.path(), "ec");
    tokens_ = Tokens(dir_.path(), "ours");
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  }

  // Fills in the fixture's certificate and key when a test gives none. The default idle time of
  // one second doesn't run out by itself, because it passes only on clock_. The server points at
  // clock_ and its route at the fixture, so it must be gone before the fixture is; tests keep it
  // in a local variable.
  std::unique_ptr<Server> Make(Settings s = {}) {
    if (s.cert.empty()) s.cert = cert_;
    if (s.key.empty()) s.key = key_;
    const std::string one = "/v1/files/{uploadID:" + std::string(pellix::http::router::kUUIDPattern) + "}";
    return std::make_unique<Server>(Options{
        .settings = s,
        .tokens = tokens_,
        .routes = {{"PATCH", one,
                    [this](pellix::http::router::Context& c) {
                      ++handled_;
                      c.Resp.Header().Set("Upload-Offset", "5");
                      c.Resp.WriteHeader(204);
                    }},
                   {"TRACE", one, [this](pellix::http::router::Context&) { ++handled_; }}},
        .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
        .clock = &clock_,
        .shutdown_timeout = 2s});
  }

  // Needs a running server: Port is empty otherwise and must not be dereferenced, so tests assert
  // it first.
  std::string Url(const Server& s, std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(*s.Port()) + std::string(path);
  }

  bool Logged(std::string_view text) const {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir_;
  std::string cert_, key_;
  std::shared_ptr<const auth::Service> tokens_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  ManualClock clock_;
  std::atomic<int> handled_{0};
};

// Every request's token is checked with the token service: a server made without one is
// refused, naming it.
TEST(UploadServerOptions, AServerWithoutTheTokenServiceIsRefused) {
  try {
    Server s(Options{});
    ADD_FAILURE() << "made without the token service";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_NE(std::string(e.what()).find("upload::Options.tokens is required"), std::string::npos) << e.what();
  }
}

TEST_F(UploadServerTest, RequestsNeedAnUploadTokenOfThisServer) {
  auto s = Make();
  s->Start();
  ASSERT_TRUE(s->Port());
  auto forged = Tokens(dir_.path(), "other");
  auto token = [](const auth::Service& svc, std::string_view sub, std::chrono::seconds ttl) {
    return *svc.CreateToken(sub, ttl, {{"rsrc", kUpload}});
  };
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string authorization;  // "-": none
    long want;
  };
  const std::string good = token(*tokens_, "FileUpload", 3600s);
  // The two 404 cases send no token and still don't get 401, which pins down that a path matching
  // no route is turned away without the token check. The first two differ just in the optional
  // "Bearer " prefix.
  const std::vector<Case> cases = {
      {"valid token", "PATCH", kUpload, "Bearer " + good, 204},
      {"token without the Bearer word", "PATCH", kUpload, good, 204},
      {"no Authorization", "PATCH", kUpload, "-", 401},
      {"empty bearer", "PATCH", kUpload, "Bearer ", 401},
      {"signed with another key", "PATCH", kUpload, "Bearer " + token(*forged, "FileUpload", 3600s), 401},
      {"expired", "PATCH", kUpload, "Bearer " + token(*tokens_, "FileUpload", -5s), 401},
      {"another subject", "PATCH", kUpload, "Bearer " + token(*tokens_, "user-1", 3600s), 401},
      {"garbage", "PATCH", kUpload, "Bearer a.b.c", 401},
      {"a path of no route", "PATCH", "/api/v1/files/guest-0b8a3c1e", "-", 404},
      {"upper-case upload id", "PATCH", "/api/v1/files/0B8A3C1E-5B7D-4C1A-9F2E-3D4C5B6A7980", "-", 404},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    handled_ = 0;
    // The self-signed certificate is its own authority, so the client can verify the server with
    // it.
    pellix::http::httptest::ClientOptions o{.ca_file = cert_};
    if (tc.authorization != "-") o.headers.emplace_back("Authorization", tc.authorization);
    auto r = pellix::http::httptest::Do(tc.method, Url(*s, tc.path), o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, tc.want);
    EXPECT_EQ(handled_, tc.want == 204 ? 1 : 0);
    if (tc.want == 401) {
      EXPECT_EQ(r->body, "");
    }
    if (tc.want == 204) {
      EXPECT_EQ(r->headers.Get("strict-transport-security"), "max-age=15552000; includeSubDomains");
      EXPECT_EQ(r->headers.Get("x-content-type-options"), "nosniff");
      EXPECT_EQ(r->headers.Get("referrer-policy"), "no-referrer");
      EXPECT_EQ(r->headers.Get("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r->headers.Get("Access-Control-Expose-Headers"), "Upload-Offset");
    }
  }
  // No token, key or Authorization value reaches the log.
  for (const auto& l : lines_->Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr(good.substr(0, 40))));
}

TEST_F(UploadServerTest, PreflightsPassWithoutATokenAndGetTheCrossOriginHeaders) {
  auto s = Make();
  s->Start();
  ASSERT_TRUE(s->Port());
  auto r = pellix::http::httptest::Do("OPTIONS", Url(*s, kUpload), {.ca_file = cert_});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // The preflight is answered before the upload route, so its handler doesn't run.
  EXPECT_EQ(handled_, 0);
  EXPECT_EQ(r->headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->headers.Get("Access-Control-Allow-Methods"), "PATCH");
  EXPECT_EQ(r->headers.Get("Access-Control-Allow-Headers"),
            "content-type,tus-resumable,upload-offset,x-csrf-token,Authorization,x-connection-type,x-user-agent");
}

TEST_F(UploadServerTest, StartingARunningServerKeepsItsPortAndStopReleasesIt) {
  auto s = Make();
  EXPECT_EQ(s->Port(), std::nullopt);
  EXPECT_EQ(s->State(), kStopped);
  s->Start();
  auto port = s->Port();
  ASSERT_TRUE(port);
  EXPECT_EQ(s->State(), kRunning);
  s->Start();
  EXPECT_EQ(s->Port(), port);
  EXPECT_TRUE(Listening(*port));
  s->Stop();
  EXPECT_EQ(s->Port(), std::nullopt);
  // No waiting is needed here: Stop returns after the listener has shut down.
  EXPECT_FALSE(Listening(*port));
  s->Stop();  // stopping a stopped server changes nothing
  s->Start();
  EXPECT_TRUE(s->Port());
  EXPECT_TRUE(Logged("server start serving with port"));
  EXPECT_TRUE(Logged("released, livetime:"));
}

TEST_F(UploadServerTest, ABadCertificateOrKeyLeavesItStopped) {
  fs::path junk = dir_.path() / "junk.pem";
  { std::ofstream(junk) << "not a certificate\n"; }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {junk.string(), key_}, {cert_, junk.string()}, {(dir_.path() / "missing.pem").string(), key_}};
  for (const auto& [cert, key] : cases) {
    SCOPED_TRACE(cert + " " + key);
    auto s = Make({.cert = cert, .key = key});
    s->Start();
    EXPECT_EQ(s->Port(), std::nullopt);
    EXPECT_EQ(s->State(), kStopped);
  }
  EXPECT_TRUE(Logged("failed to listen:"));
}

TEST_F(UploadServerTest, AnIdleServerStopsOnlyOnceNoConnectionIsOpen) {
  auto s = Make({.idle_timeout = 30s});
  s->Start();
  auto port = s->Port();
  ASSERT_TRUE(port);
  // Waits for the watcher to take its starting time, so that the 30 s below are counted from
  // before the clock moves.
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }));
  {
    TLSClient held(*port, TLS1_3_VERSION);  // a keep-alive connection a browser left open
    ASSERT_TRUE(held.connected());
    clock_.Advance(30s);
    ASSERT_TRUE(Eventually([&] { return Logged("server still have active/idle connection"); }));
    ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }));
    EXPECT_EQ(s->Port(), port);
    EXPECT_TRUE(Listening(*port));
  }
  // Once the connection is gone, the next tick stops the server.
  ASSERT_TRUE(Eventually([&] {
    // Moves the clock only while the watcher sleeps. The server may still count the closed
    // connection for a moment, and then the timer just re-arms, so the step is repeated until the
    // port is gone.
    if (clock_.Sleepers() == 1) clock_.Advance(30s);
    return !s->Port();
  }));
  EXPECT_TRUE(Logged("server is idle too long, exit right away"));
  // When the watcher stops the run, Port empties before the listener shuts down, so the port may
  // take connections a little longer.
  EXPECT_TRUE(Eventually([&] { return !Listening(*port); }));
  // A later start picks a port anew and serves again.
  s->Start();
  EXPECT_TRUE(s->Port());
}

TEST_F(UploadServerTest, RequestsReArmTheIdleTimer) {
  auto s = Make({.idle_timeout = 30s});
  s->Start();
  ASSERT_TRUE(s->Port());
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(20s);
  const std::string token = *tokens_->CreateToken("FileUpload", 3600s, {{"rsrc", kUpload}});
  // "Connection: close" keeps the finished request from leaving a connection open, which would
  // hold off the idle stop below. The clock stands at 20 s, so this request moves the deadline
  // from 30 s to 50 s.
  auto r = pellix::http::httptest::Do("PATCH", Url(*s, kUpload),
                                      {.headers = {{"Authorization", "Bearer " + token}, {"Connection", "close"}}, .ca_file = cert_});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 204);
  // 30 s after the start but 10 s after the request: still running.
  clock_.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }));
  EXPECT_TRUE(s->Port());
  EXPECT_FALSE(Logged("timer fired"));
  // Another 20 s brings the clock to 50 s, the new deadline. If the connection still counts as
  // open then, the timer re-arms for 30 s and further steps of 20 s reach it.
  ASSERT_TRUE(Eventually([&] {
    if (clock_.Sleepers() == 1) clock_.Advance(20s);
    return !s->Port();
  }));
}

TEST_F(UploadServerTest, SpeaksTLS12AndLaterWithItsSuitesInItsOwnOrder) {
  // The suites expected below are ECDHE-RSA ones, which need an RSA key; the fixture's own
  // certificate is EC.
  auto [rsa_cert, rsa_key] = MakeCert(dir_.path(), "rsa");
  auto s = Make({.cert = rsa_cert, .key = rsa_key});
  s->Start();
  auto port = s->Port();
  ASSERT_TRUE(port);
  EXPECT_FALSE(TLSClient(*port, TLS1_1_VERSION).connected());
  EXPECT_FALSE(TLSClient(*port, TLS1_VERSION).connected());
  EXPECT_TRUE(TLSClient(*port, TLS1_3_VERSION).connected());
  // The client prefers AES-256; the server's order puts AES-128 first.
  EXPECT_EQ(TLSClient(*port, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256").cipher(),
            "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(TLSClient(*port, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305").cipher(),
            "ECDHE-RSA-CHACHA20-POLY1305");
  // Suites off the list are refused.
  EXPECT_FALSE(TLSClient(*port, TLS1_2_VERSION, "AES128-SHA256:ECDHE-RSA-AES128-SHA").connected());
}

TEST(UploadServerSettings, TheSupportListIsSplitAtCommasWithoutTrimming) {
  struct Case {
    std::string list;
    std::vector<std::string> in, out;
  };
  // Names under "in" must be found and those under "out" must not: matching is exact, so "Chrome"
  // and " edge" miss "chrome,edge", while "chrome, edge" holds " edge" but not "edge".
  const std::vector<Case> cases = {
      {"chrome,edge", {"chrome", "edge"}, {"others", "Chrome", " edge", ""}},
      {"chrome, edge", {"chrome", " edge"}, {"edge"}},
      {"", {}, {"", "chrome", "others"}},
      {"others", {"others"}, {"chrome"}},
  };
  TempDir dir;
  const auto tokens = Tokens(dir.path(), "ours");  // no request is made
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.list);
    auto cfg = brevane::application::Config::Parse(
        boost::json::serialize(boost::json::object{{"uploadServer", {{"supportUserAgent", tc.list}}}}));
    ASSERT_TRUE(cfg);
    // Never started, so the missing certificate doesn't matter.
    Server s({.settings = SettingsFrom(*cfg), .tokens = tokens});
    for (const auto& b : tc.in) EXPECT_TRUE(s.IsInSupportList(b)) << b;
    for (const auto& b : tc.out) EXPECT_FALSE(s.IsInSupportList(b)) << b;
  }
}

TEST(UploadServerSettings, IdleTimeIsWholeSecondsAndAtLeastOne) {
  for (auto [given, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {-3, 1}, {1, 1}, {90, 90}}) {
    auto cfg = brevane::application::Config::Parse(
        boost::json::serialize(boost::json::object{{"uploadServer", {{"idleTimeout", given}}}}));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(SettingsFrom(*cfg).idle_timeout, std::chrono::seconds(want)) << given;
  }
}

}  // namespace
}  // namespace tavix::upload
