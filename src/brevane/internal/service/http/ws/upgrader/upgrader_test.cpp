/*
 * Runs the upgrade path end to end over loopback, then checks the origin rule and the key format
 * on their own. The fixture starts an HTTP server whose "/ws" route hands requests to an Upgrader,
 * which registers accepted connections on the shared websocket server that the tests inspect.
 * Tests connect either through a real websocket client, to exchange messages, or through raw
 * sockets, to see the exact status line or keep a connection open. Registration and removal happen
 * on the server's side at their own pace, so tests poll for a number of clients before they look
 * at keys or send.
 */
#include "brevane/internal/service/http/ws/upgrader/upgrader.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"

#include "brevane/internal/service/http/server.h"
#include "brevane/pkg/auth/auth.h"
#include "brevane/pkg/notification/notification.h"
#include "pellix/websocket/client/client.h"

namespace brevane::service::http::ws::upgrader {
namespace {

using namespace std::chrono_literals;
using pellix::testing::Eventually;
namespace wsclient = pellix::websocket::client;
constexpr auto kWait = 20s;  // bound for conditions that normally hold in milliseconds

// Passes received messages to the test thread. A message that arrives before Next is called stays
// queued, so a test may send first and read later.
class Inbox : public wsclient::MessageHandler {
 public:
  void Handle(int, std::string_view data) override {
    std::lock_guard lock(mu_);
    got_.emplace_back(data);
    cv_.notify_all();
  }
  // Takes the oldest message out of the queue. When none comes within kWait it returns nullopt, so
  // a comparison with the expected text fails instead of hanging the test.
  std::optional<std::string> Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return !got_.empty(); })) return std::nullopt;
    std::string m = got_.front();
    got_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> got_;
};

// A web client of "/api/ws".
struct Client {
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::unique_ptr<wsclient::Client> ws;
  // Declared last, so it is destroyed, and thereby joined, before the client and the inbox that
  // its thread uses.
  std::jthread loop;
  Client(std::uint16_t port, std::map<std::string, std::string> header) {
    ws = wsclient::New(fmt::format("ws://127.0.0.1:{}/api/ws", port), inbox, pellix::logger::Discard());
    // Set before the thread starts, so the handshake sees these headers and nothing writes them
    // while Connect runs.
    ws->Header() = std::move(header);
    // Capturing this is sound because a Client can be neither copied nor moved: it declares a
    // destructor and owns a unique_ptr. A test that must end one early holds it in a unique_ptr
    // instead.
    loop = std::jthread([this] { (void)ws->Connect(); });
  }
  // Runs before the members are destroyed: the join of the loop thread waits until Connect
  // returns, which the disconnect brings about.
  ~Client() { ws->Disconnect(); }
};

class UpgraderTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve({}); }
  // May be called again within a test to get a server with other caps. The running one is shut
  // down first, while wss_ and upgrader_ are kept; the port can change, so read http_->port() only
  // afterwards.
  void Serve(ServerConfig cfg) {
    if (http_) http_->GracefulShutdown();
    cfg.engine.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which http_->port() then reports.
    cfg.engine.port = 0;
    http_ = std::make_unique<Server>(cfg, pellix::logger::Discard());
    // Stands for the authentication layer: "X-Test-User" becomes the request's user.
    http_->H().Use([](pellix::http::Handler next) -> pellix::http::Handler {
      return [next](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
        if (auto id = r.headers.Get("X-Test-User"); !id.empty()) {
          // Upgrade reads this user to choose whose cap the connection counts against, and
          // ServeWebsocket reads it for the key. Without the header no user is set and both fall
          // back to "unknown".
          r.ctx = pellix::WithValue(r.ctx, auth::kUserKey, auth::User{.UniqueID = id});
        }
        next(w, r);
      };
    });
    http_->RegisterHandler("GET", "/ws", [this](pellix::http::router::Context& c) { upgrader_->ServeWebsocket(c); });
    ASSERT_TRUE(http_->Start());
  }
  void TearDown() override {
    // The HTTP server goes first because its "/ws" handler uses upgrader_.
    http_->GracefulShutdown();
    // The server's connections close before the upgrader that runs them stops.
    wss_.reset();
    // The Upgrader holds its own share of the websocket server, so the reset above drops only the
    // fixture's. The Upgrader's members are destroyed in reverse order, its server_ before its
    // inner upgrader_, which keeps the order needed.
    upgrader_.reset();
  }

  // Polls because the handler registers a connection only after answering the handshake: a client
  // can have its 101 before its key is listed. A time-out fails the test but still returns the
  // keys present.
  std::vector<std::string> WaitClients(std::size_t n) {
    EXPECT_TRUE(Eventually([&] { return wss_->Clients().size() == n; }));
    return wss_->Clients();
  }

  // Sends an upgrade request over a raw socket (as "user", none when empty) and reads the
  // first answer into *answer ("no answer" when nothing comes within 5 s); the socket
  // stays open for the caller.
  int RawUpgrade(const std::string& user, std::string* answer) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(http_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A loopback Host without an Origin passes CheckOrigin; with another Host this request would
    // get 403. The key has 24 characters, 22 digits and "==", as ValidKey asks.
    std::string req = "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!user.empty()) req += "X-Test-User: " + user + "\r\n";
    req += "\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // Past this time read returns -1, which becomes "no answer". The limit stays on the socket, so
    // later reads by the caller are bounded too.
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    *answer = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("no answer");
    return fd;
  }

  // Must stay above upgrader_, whose initializer takes this pointer: members are initialized in
  // the order of their declaration.
  std::shared_ptr<brevane::ws::WebsocketServer> wss_ = brevane::ws::NewWebsocketServer(pellix::logger::Discard());
  // The scope decides whether ServeWebsocket puts the request's user in the key; under another
  // scope than the internal one each key would say "unknown".
  std::unique_ptr<Upgrader> upgrader_ = std::make_unique<Upgrader>(pellix::logger::Discard(), wss_, "internal");
  std::unique_ptr<Server> http_;
};

TEST_F(UpgraderTest, KeysCarryUserForwardedAddressPlatformAndTime) {
  // The key's time is parsed back from its text, so the comparison below also needs that text to
  // keep fractions: a time cut to whole seconds could fall before this one.
  auto before = std::chrono::system_clock::now();
  Client anon(http_->port(), {{"X-Client-Platform", "web"}});
  auto keys = WaitClients(1);
  auto info = brevane::ws::ParseWSKey(keys[0]);
  ASSERT_TRUE(info) << keys[0];
  EXPECT_EQ(info->user_id, "unknown");
  EXPECT_EQ(info->forwarded_for, "");
  EXPECT_EQ(info->platform, "web");
  EXPECT_GE(info->created, before);
  // The empty address leaves two underscores side by side: "unknown", "", "web", then the time.
  EXPECT_NE(keys[0].find("unknown__web_"), std::string::npos);

  Client user(http_->port(), {{"X-Test-User", "u-1"}, {"X-Forwarded-For", "192.0.2.7"}, {"X-Client-Platform", "ios"}});
  keys = WaitClients(2);
  // Counted over both keys, since the first client is still connected and the order of the list is
  // not relied on. The prefix stops before the time, which the test cannot know.
  auto belongs = std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k.starts_with("u-1_192.0.2.7_ios_"); });
  EXPECT_EQ(belongs, 1);
}

TEST_F(UpgraderTest, NotificationsReachTheirClientsAndAClosedOneIsRemoved) {
  auto notify = notification::NewManager(wss_);
  notify->NotifyAll("nobody listens");  // no client yet: nothing happens
  auto a = std::make_unique<Client>(http_->port(), std::map<std::string, std::string>{{"X-Test-User", "alice"}});
  Client b(http_->port(), {{"X-Test-User", "bob"}});
  // Both must be registered before the broadcast, or a client that is not yet listed would miss
  // it.
  auto keys = WaitClients(2);
  notify->NotifyAll("to all");
  EXPECT_EQ(a->inbox->Next(), "to all");
  EXPECT_EQ(b.inbox->Next(), "to all");

  // A key contains the time of acceptance, so it has to be looked up by its user.
  std::string bob_key;
  for (const auto& k : notify->Clients()) {
    if (notify->KeyBelongsToUser("bob", k)) bob_key = k;
  }
  ASSERT_FALSE(bob_key.empty());
  EXPECT_EQ(notify->GetUserIDFromKey(bob_key).value(), "bob");
  notify->Notify(bob_key, "to bob");
  EXPECT_EQ(b.inbox->Next(), "to bob");

  // Alice leaves: only her connection goes; bob's key stays and still works.
  std::string alice_key = keys[0] == bob_key ? keys[1] : keys[0];
  a.reset();
  ASSERT_EQ(WaitClients(1), std::vector<std::string>{bob_key});
  EXPECT_EQ(wss_->Send(alice_key, "gone").error().message(), "client is not found");
  notify->Notify(alice_key, "gone");  // dropped silently
  notify->NotifyAll("still here");
  // Also shows that "gone" did not reach bob: it was sent earlier and would come out of his inbox
  // first.
  EXPECT_EQ(b.inbox->Next(), "still here");
}

TEST_F(UpgraderTest, RequestsThatAreNoUpgradeGet400) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(http_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Passes the origin check but has no Upgrade header, so Upgrade refuses it before it looks at
  // the handshake key.
  std::string_view req = "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 400"));
  // Needs no polling: a refused request returns from ServeWebsocket before the call to Register.
  EXPECT_TRUE(wss_->Clients().empty());
}

// The handshake key must be the base64 of 16 bytes; anything else is a 400 before the
// connection is taken over.
TEST_F(UpgraderTest, HandshakeKeysThatAreNotSixteenBytesGet400) {
  struct Case {
    const char* name;
    // Whole header lines with their line ends, so a case can send none or two. The 15-byte key has
    // 20 characters and fails on length; the 17-byte key has 24 but ends in a single "=", so it
    // fails on the padding. Two keys are refused although each is valid.
    std::string key_lines;
    std::string want;
  } cases[] = {
      {"good", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "HTTP/1.1 101"},
      {"missing", "", "HTTP/1.1 400"},
      {"not base64", "Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\n", "HTTP/1.1 400"},
      {"15 bytes", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j\r\n", "HTTP/1.1 400"},
      {"17 bytes", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZXg=\r\n", "HTTP/1.1 400"},
      {"two keys", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(http_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\n" +
                      c.key_lines + "\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    ASSERT_GT(n, 0) << c.name;
    EXPECT_TRUE(std::string_view(buf, static_cast<std::size_t>(n)).starts_with(c.want))
        << c.name << ": " << std::string_view(buf, static_cast<std::size_t>(n));
  }
}

// Websockets are counted per user (those without one as "unknown") and in all; an
// upgrade past either cap is refused at once with 503, and nothing is registered for it.
TEST_F(UpgraderTest, UpgradesPastTheCapsAreRefusedAtOnce) {
  ServerConfig cfg;
  cfg.engine.max_upgraded_per_owner = 2;
  cfg.engine.max_upgraded = 5;
  Serve(cfg);
  std::vector<int> held;
  auto upgrade = [&](const std::string& user) {
    std::string answer;
    // Sockets are kept open, refused ones included, because closing an accepted one would free its
    // place under the caps.
    held.push_back(RawUpgrade(user, &answer));
    // Twelve characters are just the protocol and the status, as in "HTTP/1.1 101".
    return answer.substr(0, 12);
  };
  struct Case {
    std::string user, want;
  } cases[] = {
      {"u-1", "HTTP/1.1 101"}, {"u-1", "HTTP/1.1 101"}, {"u-1", "HTTP/1.1 503"},  // two per user
      {"", "HTTP/1.1 101"},    {"", "HTTP/1.1 101"},    {"", "HTTP/1.1 503"},     // "unknown" is one user
      {"u-2", "HTTP/1.1 101"}, {"u-3", "HTTP/1.1 503"},                          // five in all
  };
  // The order of the rows matters. "u-1" and "unknown" hold two each and "u-2" makes five, so
  // "u-3" is refused by the total although it holds none. The refused upgrades take no place, or
  // "u-2" would not get in.
  for (const auto& c : cases) EXPECT_EQ(upgrade(c.user), c.want) << "user '" << c.user << "'";
  WaitClients(5);
  for (int fd : held) ::close(fd);
  WaitClients(0);
  // The HTTP server keeps this count apart from the list of clients, so it is polled separately
  // after the list has emptied.
  EXPECT_TRUE(Eventually([&] { return http_->Stats().upgraded == 0; }));
}

// A client refused past the caps that keeps its socket open must not keep a connection
// slot: the refusal closes the connection, or a flood of refused upgrades would fill the
// connection cap and starve every other request.
TEST_F(UpgraderTest, ARefusedUpgradeClosesItsConnection) {
  ServerConfig cfg;
  // Both sockets below send no user and so share the one place of "unknown".
  cfg.engine.max_upgraded_per_owner = 1;
  Serve(cfg);
  std::string first, second;
  int held = RawUpgrade("", &first);
  EXPECT_EQ(first.substr(0, 12), "HTTP/1.1 101");
  int refused = RawUpgrade("", &second);
  ASSERT_EQ(second.substr(0, 12), "HTTP/1.1 503");
  // The server ends the refused connection itself: the next read sees its end, not a
  // time-out, although this client never closes.
  std::string rest;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(refused, buf, sizeof buf)) > 0) rest.append(buf, static_cast<std::size_t>(n));
  // Zero is the orderly end of the connection. A connection left open would give -1 once the 5 s
  // receive limit set by RawUpgrade runs out.
  EXPECT_EQ(n, 0) << "the refused connection was left open: " << std::strerror(errno);
  ::close(refused);
  ::close(held);
  WaitClients(0);
}

TEST(CheckOriginTest, LoopbackHostsOrAnOriginOfTheSameHostAndPort) {
  struct Case {
    std::string host;
    std::string origin;  // "" for none
    bool tls;
    bool want;
  } cases[] = {
      {"localhost:8080", "", false, true},
      {"127.0.0.1", "http://evil.example", false, false},  // a loopback Host does not excuse the Origin
      {"localhost:8080", "http://localhost:8080", false, true},
      {"localhost:8080", "http://localhost:9090", false, false},
      {"127.0.0.1:8080", "http://127.0.0.1.evil.example:8080", false, false},
      {"localhost:8080", "null", false, false},
      {"[::1]:80", "", false, true},
      {"localhost.evil.example", "", false, false},  // a prefix is no loopback host
      {"127.0.0.1.evil.example", "", false, false},
      {"nas.example:8080", "", false, false},
      {"nas.example:8080", "http://nas.example:8080", false, true},
      {"nas.example:8080", "nas.example:8080", false, false},  // no scheme: no origin
      {"NAS.example", "http://nas.example", false, true},
      {"nas.example", "http://nas.example:80", false, true},
      {"nas.example", "https://nas.example", true, true},
      {"nas.example", "https://nas.example", false, false},
      {"nas.example:8080", "http://nas.example:8081", false, false},
      {"nas.example", "http://nas.example.evil.example", false, false},
  };
  for (const auto& c : cases) {
    pellix::http::Request r;
    r.host = c.host;
    r.tls = c.tls;
    // An empty Origin header would still count as present and be refused when parsed, so the cases
    // without an origin must add none.
    if (!c.origin.empty()) r.headers.Add("Origin", c.origin);
    EXPECT_EQ(CheckOrigin(r), c.want) << c.host << " / " << c.origin;
  }
}

TEST(WSKeyTest, ParseAndFormat) {
  // The half second checks that a fraction survives formatting and parsing.
  brevane::ws::WSKey key{"u1", "", "web", util::ParseRFC3339("2026-03-01T07:15:30.5Z").value()};
  auto back = brevane::ws::ParseWSKey(key.String());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user_id, "u1");
  EXPECT_EQ(back->forwarded_for, "");
  EXPECT_EQ(back->created, key.created);

  // Parts after the fourth are ignored; three parts, as in the next key, are too few.
  auto five = brevane::ws::ParseWSKey("u1_10.0.0.1_web_2026-03-01T07:15:30Z_extra");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->platform, "web");

  auto few = brevane::ws::ParseWSKey("u1_10.0.0.1_web");
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "bad key");
  // A platform with "_" shifts the parts: the fourth is no time.
  auto shifted = brevane::ws::ParseWSKey("u1_10.0.0.1_my_app_2026-03-01T07:15:30Z");
  ASSERT_FALSE(shifted);
  EXPECT_TRUE(shifted.error().message().starts_with("bad key: "));
  // The key starts with "u1_", yet belongs to nobody, because it must parse as a whole first.
  // These checks work on the text alone, so the manager needs no server.
  EXPECT_FALSE(notification::NewManager(nullptr)->KeyBelongsToUser("u1", "u1_10.0.0.1_my_app_2026-03-01T07:15:30Z"));
  // Three underscores in a row stand for an empty address and an empty platform; the time is still
  // the fourth part.
  EXPECT_TRUE(notification::NewManager(nullptr)->KeyBelongsToUser("unknown", "unknown___2026-03-01T07:15:30Z"));
}

}  // namespace
}  // namespace brevane::service::http::ws::upgrader
