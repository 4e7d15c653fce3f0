/*
 * Runs the client against a local websocket server and follows its progress through the log lines
 * it writes and the messages its handler receives. Fixture joins the two: LogLines and Inbox are
 * filled by the client's threads and awaited by the test thread, while Connect blocks on a thread
 * of the fixture's. Log texts serve as the synchronisation points, so rewording a line in the
 * client breaks or stalls these tests.
 */
#include "pellix/websocket/client/client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pellix/testing/held_port.h"
#include "pellix/testing/threads.h"
#include "pellix/websocket/wstest/server.h"

namespace pellix::websocket::client {
namespace {

using namespace std::chrono_literals;
using wstest::Echo;
using wstest::Mode;
using wstest::Server;

constexpr auto kWait = 20s;  // upper bound for conditions that normally hold in milliseconds

// Lines of a logger, awaitable.
class LogLines : public logger::Writer {
 public:
  Status Write(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
    return Ok();
  }
  // Waits until `count` lines contain `text`.
  bool WaitFor(std::string_view text, int count = 1) {
    // Counts all lines since the logger was made, not just new ones: to see a second connection,
    // ask for count 2, as the line of the first one still matches.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return Count(text) >= count; });
  }
  int CountOf(std::string_view text) {
    std::lock_guard lock(mu_);
    return Count(text);
  }

 private:
  int Count(std::string_view text) const {
    int n = 0;
    // Adds 0 or 1 for a line, however often the text occurs in it.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Messages a handler received, awaitable; the handler may answer through the client.
class Inbox : public MessageHandler {
 public:
  std::function<void(std::string_view)> on_message;
  void Handle(int type, std::string_view data) override {
    // Called before the message is queued and without mu_, so a Send made here has finished by the
    // time Next returns this message.
    if (on_message) on_message(data);
    {
      std::lock_guard lock(mu_);
      got_.emplace_back(type, std::string(data));
    }
    cv_.notify_all();
  }
  std::optional<std::pair<int, std::string>> Next() {
    std::unique_lock lock(mu_);
    // A wait that runs out gives nullopt, so a lost message fails the test instead of hanging it.
    if (!cv_.wait_for(lock, kWait, [&] { return !got_.empty(); })) return std::nullopt;
    auto m = got_.front();
    got_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> got_;
};

// Short timings for quick tests. The pong wait spans six ping intervals (300ms against 50ms), so a
// few late pongs don't drop a healthy connection.
Options Fast() {
  Options o;
  o.handshake_timeout = 5s;
  o.retry_delay = 100ms;
  o.ping_interval = 50ms;
  o.pong_wait = 300ms;
  return o;
}

// A client with its log and inbox, plus the thread that runs Connect. The result is written on
// that thread, so read it only after Stop has joined the thread.
struct Fixture {
  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::unique_ptr<Client> client;
  std::optional<Error> result;
  std::jthread loop;

  Fixture(const std::string& url, Options options = Fast())
      : client(New(url, inbox, logger::NewWithWriter(logger::Level::kTrace, lines), options)) {}
  ~Fixture() { Stop(); }
  void Start() {
    loop = std::jthread([this] {
      auto r = client->Connect();
      // Connect is expected to end with an error even after a clean stop; a success is stored as
      // an error of its own, which fails the checks for kTerminated.
      result = r ? Error("returned success") : r.error();
    });
  }
  void Stop() {
    // Disconnect must come before the join, since it is what makes Connect return. Stop may be
    // repeated, as the destructor does after a test's own call: the second Disconnect returns at
    // once and the thread is no longer joinable.
    client->Disconnect();
    if (loop.joinable()) loop.join();
  }
};

TEST(WebsocketClient, SendWithoutConnectionAndConnectAfterDisconnect) {
  Server server(Mode::kRespond);
  Fixture f(server.url());
  // The I/O thread runs from construction, so Send is answered even before Connect.
  auto before = f.client->Send("x");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "no connection");

  // A stop before any start is final too: Begin then refuses with kTerminated and no dial is made.
  f.client->Disconnect();
  auto connect = f.client->Connect();
  ASSERT_FALSE(connect);
  EXPECT_TRUE(Is(connect.error(), kTerminated));
  EXPECT_EQ(f.lines->CountOf("websocket connection terminated"), 1);
  EXPECT_EQ(f.client->Send("x").error().message(), "no connection");
}

TEST(WebsocketClient, EchoesBinaryMessagesAndCarriesHeader) {
  Server server(Mode::kRespond);
  Fixture f(server.url());
  // Each dial copies the header map on the I/O thread, so it is filled before Start.
  f.client->Header()["X-Client"] = "tavix";
  // A handler may send from inside Handle.
  f.inbox->on_message = [&](std::string_view data) {
    // The server echoes the answer as well; replying to every message would never end.
    if (data == "first") {
      EXPECT_TRUE(f.client->Send("second"));
    }
  };
  f.Start();
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to: " + server.url()));
  EXPECT_EQ(server.header("X-Client"), "tavix");

  // Refused on the calling thread, leaving the running loop and its connection untouched.
  auto again = f.client->Connect();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kAlreadyStarted));
  EXPECT_EQ(f.lines->CountOf("connect to websocket server failed: already started"), 1);

  ASSERT_TRUE(f.client->Send("first"));
  auto one = f.inbox->Next();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::make_pair(kBinary, std::string("first")));
  auto two = f.inbox->Next();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->second, "second");

  f.Stop();
  ASSERT_TRUE(f.result);
  EXPECT_TRUE(Is(*f.result, kTerminated));
  // 1000 is the normal closure code: the client sent a close frame rather than just dropping the
  // socket.
  EXPECT_EQ(server.WaitCloseCode(), 1000);
  EXPECT_EQ(f.lines->CountOf("websocket client is disconnecting from " + server.url()), 1);
  EXPECT_EQ(f.lines->CountOf("websocket client is disconnected from " + server.url()), 1);
  // Closing took the connection out of conn_, so Send finds none.
  EXPECT_EQ(f.client->Send("x").error().message(), "no connection");
}

// Start runs the connect loop on the client's own thread and returns at once; the end
// is told to on_end, and a second start is refused as Connect refuses it.
TEST(WebsocketClient, StartConnectsWithoutTheCallersThread) {
  Server server(Mode::kRespond);
  Fixture f(server.url());
  std::promise<Error> ended;
  // A promise can be set only once, so this also relies on the end being told a single time.
  f.client->Start([&](const Error& e) { ended.set_value(e); });
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to: " + server.url()));
  ASSERT_TRUE(f.client->Send("first"));
  auto one = f.inbox->Next();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->second, "first");

  std::optional<Error> again;
  f.client->Start([&](const Error& e) { again = e; });
  // No wait is needed: a refused Start calls its callback on this thread before it returns.
  ASSERT_TRUE(again);
  EXPECT_TRUE(Is(*again, kAlreadyStarted));

  auto end = ended.get_future();
  f.client->Disconnect();
  ASSERT_EQ(end.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(Is(end.get(), kTerminated));
  EXPECT_EQ(server.WaitCloseCode(), 1000);
  EXPECT_TRUE(f.lines->WaitFor("websocket connection terminated"));
  EXPECT_EQ(f.client->Send("x").error().message(), "no connection");
}

TEST(WebsocketClient, IncomingMessagesAreTracedRedacted) {
  Server server(Mode::kRespond);
  Fixture f(server.url());
  f.Start();
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to: " + server.url()));
  // In JSON only the token's value is masked, and the fields come out in another order than sent;
  // text that isn't JSON is replaced as a whole.
  struct Case {
    std::string sent, traced;
  } cases[] = {
      {R"({"token":"t0ps3cret","name":"ann"})", R"(wss incoming message: {"name":"ann","token":"REDACTED"})"},
      {"plain text", "wss incoming message: sensitive data redacted"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(f.client->Send(c.sent));
    // The trace line is written before the message goes to the handler, so it precedes this
    // message.
    ASSERT_TRUE(f.inbox->Next());
    EXPECT_TRUE(f.lines->WaitFor(c.traced)) << c.sent;
  }
  EXPECT_EQ(f.lines->CountOf("t0ps3cret"), 0);
  f.Stop();
}

TEST(WebsocketClient, ReconnectsAfterTheServerRestarts) {
  auto server = std::make_unique<Server>(Mode::kRespond);
  // Kept because the second server must listen where the client will dial again.
  const auto port = server->port();
  const auto url = server->url();
  Fixture f(url);
  f.Start();
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to"));

  server->Stop();
  ASSERT_TRUE(f.lines->WaitFor("force reconnect websocket to: " + url));
  // Format prints 100ms as it is, since 100 is not a whole number of seconds.
  ASSERT_TRUE(f.lines->WaitFor("retry websocket connect after 100ms"));
  server = std::make_unique<Server>(Mode::kRespond, Echo, port);
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to", 2));

  ASSERT_TRUE(f.client->Send("after restart"));
  auto got = f.inbox->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, "after restart");
  f.Stop();
}

TEST(WebsocketClient, DropsTheConnectionWhenPongsStop) {
  Server server(Mode::kSilentAfterFirst);
  Fixture f(server.url());
  f.Start();
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to"));
  // Only a pong arms the read deadline, so pings must flow before the server falls silent.
  ASSERT_TRUE(server.WaitPings(2));
  ASSERT_TRUE(f.client->Send("hello"));
  ASSERT_TRUE(f.inbox->Next());
  // Pongs came while the server read; now they stop and the read deadline passes.
  ASSERT_TRUE(f.lines->WaitFor("failed to read message from ws client, err: i/o timeout"));
  // A second session shows that the client dialled again after the timeout.
  ASSERT_TRUE(server.WaitSessions(2));
  f.Stop();
}

TEST(WebsocketClient, DisconnectDuringDialEndsTheLoop) {
  Server server(Mode::kNoHandshake);
  Options slow = Fast();
  // So long that only Disconnect can end the dial within the test.
  slow.handshake_timeout = 1h;
  Fixture f(server.url(), slow);
  f.Start();
  ASSERT_TRUE(server.WaitSessions(1));
  // Disconnect closes the connection being dialled; DialFailed checks for the stop before it logs
  // a failure.
  f.Stop();
  ASSERT_TRUE(f.result);
  EXPECT_TRUE(Is(*f.result, kTerminated));
  EXPECT_EQ(f.lines->CountOf("websocket client is connected to"), 0);
  // The dial was cut short by the stop itself: nothing to report as an error.
  EXPECT_EQ(f.lines->CountOf("websocket connect failed"), 0);
  EXPECT_EQ(f.lines->CountOf("websocket setup connection with url"), 0);
}

TEST(WebsocketClient, RefusedDialsAreRetried) {
  // Refused until the server below binds it, and held meanwhile: a port merely freed
  // could be taken by another test.
  const pellix::testing::HeldPort held;
  const unsigned short port = held.port();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ipc";
  Fixture f(url);
  f.Start();
  // Two failures prove a retry; one would show just the first attempt.
  ASSERT_TRUE(f.lines->WaitFor("websocket connect failed: ", 2));
  ASSERT_TRUE(f.lines->WaitFor("websocket setup connection with url " + url + " failed: ", 2));
  Server server(Mode::kRespond, Echo, port);
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to"));
  f.Stop();
}

TEST(WebsocketClient, URLProviderIsAskedBeforeEveryAttempt) {
  Server server(Mode::kRespond);
  std::atomic<int> calls{0};
  Options o = Fast();
  // The first answer fails (with no address yet), the second gives the server, the
  // third fails again: the previous address is dialled.
  o.url_provider = [&]() -> Result<std::string> {
    // The provider runs on the handlers' worker, hence the atomic counter.
    int n = ++calls;
    if (n == 2) return server.url();
    return Fail(Error(fmt::format("no token {}", n)));
  };
  // The empty URL doesn't parse, but Begin lets it pass because a provider is set.
  Fixture f("", o);
  f.Start();
  ASSERT_TRUE(f.lines->WaitFor("websocket url provider get url failed: no token 1"));
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to: " + server.url()));
  server.Stop();
  ASSERT_TRUE(f.lines->WaitFor("websocket url provider get url failed: no token 3"));
  // The first such line comes from attempt 2 and the second from attempt 3, whose provider call
  // failed; attempt 1 had no address to print.
  ASSERT_TRUE(f.lines->WaitFor("websocket client is connecting to: " + server.url(), 2));
  f.Stop();
  ASSERT_TRUE(f.result);
  EXPECT_TRUE(Is(*f.result, kTerminated));
}

// An address is dialled as it is; a name is looked up first (on the resolver's thread,
// which the I/O thread starts and names).
TEST(WebsocketClient, DialsAnAddressDirectlyAndANameAfterItsLookUp) {
  struct Case {
    std::string host;
    int threads;  // the client's, once connected
  };
  for (const Case& c : {Case{"127.0.0.1", 1}, Case{"localhost", 2}}) {
    Server server(Mode::kRespond);
    const std::string url = "ws://" + c.host + ":" + std::to_string(server.port()) + "/ipc";
    Fixture f(url);
    f.Start();
    ASSERT_TRUE(f.lines->WaitFor("websocket client is connected to: " + url)) << c.host;
    // The handlers' worker has a name of its own and gets no work here, so it doesn't add to the
    // count.
    EXPECT_EQ(pellix::testing::ThreadsNamed("ws-client"), c.threads) << c.host;
    f.Stop();
  }
}

TEST(WebsocketClient, BadURLIsRefused) {
  // The scheme is refused before any dial, so nothing has to listen on this port.
  Fixture f("wss://127.0.0.1:1/ipc");
  auto r = f.client->Connect();
  ASSERT_FALSE(r);
  // The quotes belong to the message: the scheme is formatted with {:?}.
  EXPECT_EQ(r.error().message(), "unsupported websocket url scheme \"wss\"");
}

}  // namespace
}  // namespace pellix::websocket::client
