/*
 * Tests the client end to end against in-process loopback servers, whose handlers shape the
 * answers and whose record of requests shows what was really sent. Readers, sinks and a port that
 * refuses connections stand at the other ends of the client, and gates hold an answer back where a
 * test needs a request in flight. Most tests use a background context, so limits and retries come
 * from the client or the request; the time-out and cancellation tests bring their own. URL
 * building and escaping are checked without a server.
 */
#include "pellix/restclient/restclient.h"

#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/restclient/test_server.h"
#include "pellix/testing/gate.h"

namespace pellix::restclient {
namespace {

using testing::RawRequest;
using testing::Reply;
using testing::TestServer;
using pellix::testing::Gate;
using namespace std::chrono_literals;

// Answers with the method, target and body it received as a JSON object, so a test can read from
// the response what reached the server.
TestServer Echo() {
  return TestServer([](const RawRequest& r) {
    boost::json::object o{{"method", r.method}, {"target", r.target}, {"body", r.body}};
    return Reply(200, boost::json::serialize(o), {{"Content-Type", "application/json"}, {"X-Seen", "yes"}});
  });
}

// Serves a string in pieces of at most piece_ bytes, so a long body takes many Read calls.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, std::size_t piece = 1000) : data_(std::move(data)), piece_(piece) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // Once pos_ reaches the end, the remainder is 0, and so is n, which tells the client that the
    // body is finished.
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Collects the body in data. With fail_ set, Write is what fails; Begin keeps the base class's
// success.
class StringSink : public Sink {
 public:
  Status Write(std::string_view chunk) override {
    if (fail_) return Failf("disk full");
    data += chunk;
    return Ok();
  }
  std::string data;
  bool fail_ = false;
};

// A loopback port that refuses connections: bound, never listening, held until the end.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the system picks a free one, and getsockname then reads it back.
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    url_ = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
  }
  ~RefusingPort() { ::close(fd_); }
  const std::string& URL() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// The letters repeat from 'a' to 'z', so index 26 is 'a' again. Unlike a run of one letter, the
// pattern can reveal pieces that were swapped or lost, and JSON carries it without escapes.
std::string Big(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The base ends in a slash and the path begins with one, yet the target must have a single slash
// between them.
TEST(RestClient, SendsBaseURLQueryAndDefaultHeaders) {
  auto srv = Echo();
  Headers defaults;
  defaults.Set("X-Team", "a");
  Client c({.base_url = srv.URL() + "/api/", .user_agent = "tavix/1.2", .default_headers = defaults});
  Request req{.path = "/users/" + EscapeSegment("a b/c")};
  // The first value contains '&' and '=', which would start another pair if they were not encoded.
  req.query = {{"name", "al ice&x=1"}, {"n", "1"}};
  req.headers.Set("X-Team", "b");
  auto resp = c.Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->Success());
  // The server sends "X-Seen"; the lookup ignores case.
  EXPECT_EQ(resp->headers.Get("x-seen"), "yes");
  auto got = srv.requests().at(0);
  EXPECT_EQ(got.target, "/api/users/a%20b%2Fc?name=al%20ice%26x%3D1&n=1");
  EXPECT_EQ(got.headers.Get("User-Agent"), "tavix/1.2");
  EXPECT_EQ(got.headers.Get("X-Team"), "b");  // the request's own value wins
  // The client sets an empty Expect, which Perform writes as "Expect:" to make libcurl omit the
  // field.
  EXPECT_FALSE(got.headers.Has("Expect"));
}

TEST(RestClient, MethodsAndBodies) {
  auto srv = Echo();
  Client c({.base_url = srv.URL()});
  struct Case {
    std::string method;
    std::string body;
  };
  // The pairs reach the different branches in Perform. DELETE without a body goes out as a renamed
  // GET and with one as a renamed POST, while an empty POST still counts as a request with a body.
  for (const Case& tc : std::vector<Case>{{"GET", ""}, {"DELETE", ""}, {"DELETE", "x"}, {"POST", ""},
                                          {"POST", "hello"}, {"PUT", "data"}, {"PATCH", "{}"}}) {
    auto resp = c.Do(Context::Background(), Request{.method = tc.method, .path = "/m", .body = tc.body});
    ASSERT_TRUE(resp) << tc.method << ": " << resp.error().message();
    auto doc = resp->Json();
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->at("method").as_string(), tc.method);
    EXPECT_EQ(doc->at("body").as_string(), tc.body) << tc.method;
  }
  // HEAD is checked apart from the table because its answer has no body from which the method
  // could be read.
  auto head = c.Do(Context::Background(), Request{.method = "HEAD", .path = "/h"});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST(RestClient, JsonBodyAndBadJsonAnswer) {
  TestServer srv([](const RawRequest& r) {
    // Sends the request body straight back, so the answer parses only if Json() serialized it
    // properly.
    return r.target == "/bad" ? Reply(200, "{not json") : Reply(201, r.body);
  });
  Client c({.base_url = srv.URL()});
  Request req{.method = "POST", .path = "/j"};
  req.Json(boost::json::object{{"k", "v"}});
  auto resp = c.Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(srv.requests().at(0).headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(resp->Json()->at("k").as_string(), "v");

  auto bad = c.Do(Context::Background(), Request{.path = "/bad"});
  // Do succeeds, as any HTTP answer is a response; the parse error appears when Json() is called.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->Json());
}

TEST(RestClient, StreamsRequestBodyFromReader) {
  auto srv = Echo();
  Client c({.base_url = srv.URL()});
  const std::string data = Big(300000);
  // With the size given, the body is sent with a Content-Length; without it, chunked.
  for (bool known_size : {true, false}) {
    // A reader is used up by one upload, so each pass needs a new one.
    StringReader reader(data);
    Request req{.method = "PUT", .path = "/up", .body_reader = &reader};
    if (known_size) req.body_size = static_cast<std::int64_t>(data.size());
    auto resp = c.Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->Json()->at("body").as_string(), data) << "known size " << known_size;
  }
  auto reqs = srv.requests();
  EXPECT_EQ(reqs.at(0).headers.Get("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(reqs.at(1).headers.Get("Transfer-Encoding"), "chunked");
}

TEST(RestClient, ReaderAndSinkFailuresAreReturned) {
  // Fails on its first Read, before any byte of the body is available.
  struct Broken : Reader {
    Result<std::size_t> Read(std::span<char>) override { return Failf("device gone"); }
  } broken;
  auto srv = Echo();
  Client c({.base_url = srv.URL()});
  auto up = c.Do(Context::Background(), Request{.method = "PUT", .path = "/u", .body_reader = &broken});
  ASSERT_FALSE(up);
  // The prefix tells which side failed. The reader's own text follows it in place of libcurl's
  // message about an aborted callback.
  EXPECT_EQ(up.error().message(), "read request body: device gone");

  StringSink sink;
  sink.fail_ = true;
  // Echo's answer has a body, so the transfer gets as far as the failing Write.
  auto down = c.Do(Context::Background(), Request{.path = "/d", .sink = &sink});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "write response body: disk full");
}

TEST(RestClient, DownloadsGoToSinkWithoutBodyLimit) {
  const std::string big = Big(4 << 20);
  TestServer srv([&](const RawRequest& r) { return r.target == "/ok" ? Reply(200, big) : Reply(404, "no such file"); });
  // The limit of 1024 bytes is far below the 4194304 bytes of the download, so the first transfer
  // can pass only if the limit is not applied to the sink.
  Client c({.base_url = srv.URL(), .max_body_bytes = 1024});

  StringSink sink;
  auto resp = c.Do(Context::Background(), Request{.path = "/ok", .sink = &sink});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(sink.data.size(), big.size());
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both 4 MiB strings on a mismatch.
  EXPECT_TRUE(sink.data == big);
  EXPECT_TRUE(resp->body.empty());

  // An error answer is kept for the caller, not written to the sink.
  StringSink sink2;
  auto missing = c.Do(Context::Background(), Request{.path = "/missing", .sink = &sink2});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such file");
  EXPECT_TRUE(sink2.data.empty());

  // Kept in memory, the same body passes the limit.
  auto held = c.Do(Context::Background(), Request{.path = "/ok"});
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), kBodyTooLarge));
  // The limit equals the body's size, which is still allowed; one byte less would fail.
  auto raised = c.Do(Context::Background(), Request{.path = "/ok", .max_body_bytes = big.size()});
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(raised->body.size(), big.size());
}

// A server whose answers wait until the test lets them go.
struct SlowServer {
  // Both gates are declared before srv, so they are destroyed after it and outlast the handler
  // that uses them.
  Gate arrived;
  Gate release;
  TestServer srv{[this](const RawRequest&) {
    arrived.Open();
    release.Wait();
    return Reply(200, "late");
  }};
  // Lets a waiting handler finish before srv is destroyed. No test here opens release itself, so
  // the answer never arrives while a request waits.
  ~SlowServer() { release.Open(); }
};

// Covers three sources of the limit in turn: the client's time-out, the request's own and the
// context's deadline.
TEST(RestClient, TimeOuts) {
  SlowServer slow;
  Client c({.base_url = slow.srv.URL(), .timeout = 100ms});
  auto resp = c.Do(Context::Background(), Request{.path = "/slow"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kTimeout)) << resp.error().message();

  // Raised to 30 s, so that the 100 ms of the next two requests must come from the request and
  // from the context.
  c.SetTimeout(30s);
  auto per_request = c.Do(Context::Background(), Request{.path = "/slow", .timeout = 100ms});
  ASSERT_FALSE(per_request);
  EXPECT_TRUE(Is(per_request.error(), kTimeout));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto by_deadline = c.Do(ctx, Request{.path = "/slow"});
  ASSERT_FALSE(by_deadline);
  // libcurl's time-out is cut to the 100 ms left, but the context is done by then, so its error is
  // returned and not kTimeout.
  EXPECT_TRUE(Is(by_deadline.error(), kDeadlineExceeded)) << by_deadline.error().message();
}

TEST(RestClient, CancellationEndsRequest) {
  SlowServer slow;
  Client c({.base_url = slow.srv.URL()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    // Waits until the handler runs, so the cancellation hits a request already sent and not the
    // check at the start of Perform.
    slow.arrived.Wait();
    cancel();
  });
  auto resp = c.Do(ctx, Request{.path = "/slow"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kCanceled)) << resp.error().message();

  // A context already done sends nothing.
  auto again = c.Do(ctx, Request{.path = "/slow"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kCanceled));
  // Still the one request from before: the second Do ended before libcurl was started.
  EXPECT_EQ(slow.srv.requests().size(), 1u);
}

TEST(RestClient, RetriesOnlyWhenAsked) {
  std::atomic<int> calls = 0;
  // Calls 1 and 2 get 503, later ones 200. The first Do uses up call 1 and leaves one more 503 for
  // the second.
  TestServer srv([&](const RawRequest&) { return ++calls <= 2 ? Reply(503, "busy") : Reply(200, "ok"); });
  Client c({.base_url = srv.URL(), .retry_wait = 1ms});
  auto once = c.Do(Context::Background(), Request{.path = "/r"});
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status, 503);
  EXPECT_EQ(calls.load(), 1);

  // Call 2 gets 503 and call 3 gets 200, so one of the two allowed retries is left over.
  auto retried = c.Do(Context::Background(), Request{.path = "/r", .retries = 2});
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, 200);
  EXPECT_EQ(calls.load(), 3);
}

// A transport answers in place of the network: it sees the request with its full URL,
// what it answers is what the caller gets, and retries go to it as they would go out.
TEST(RestClient, TransportAnswersInPlaceOfTheNetwork) {
  // The transport writes to this by reference, so it is declared before the client and outlives
  // it.
  std::vector<std::string> seen;
  Client c({.base_url = "http://192.0.2.1:9/api",
            .retry_wait = 1ms,
            .transport = [&](const Request& req, const std::string& url) -> Result<Response> {
              seen.push_back(req.method + " " + url + " " + req.body);
              // The first answer is a kTransport failure, which counts as retryable, so the single
              // retry is used and gets the 201.
              if (seen.size() == 1) return Fail(Error(kTransport, "connection refused"));
              return Response{.status = 201, .body = R"({"ok":true})"};
            }});
  Request req{.method = "POST", .path = "/users", .body = "b", .retries = 1};
  req.query.emplace_back("name", "a b");
  auto resp = c.Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->Json()->at("ok"), true);
  // Both entries are equal: a retry repeats the same URL and body.
  EXPECT_THAT(seen, ::testing::ElementsAre("POST http://192.0.2.1:9/api/users?name=a%20b b",
                                           "POST http://192.0.2.1:9/api/users?name=a%20b b"));
}

// The refused connection makes Perform build its own message from the method and the URL, which it
// cuts at the '?'.
TEST(RestClient, TransportErrorsHideQuery) {
  RefusingPort refusing;
  Client c({.base_url = refusing.URL()});
  auto resp = c.Do(Context::Background(), Request{.path = "/x", .query = {{"access_token", "s3cret"}}});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kTransport));
  EXPECT_EQ(resp.error().message().find("s3cret"), std::string::npos) << resp.error().message();
}

TEST(RestClient, TLSIsVerified) {
  auto srv = Echo();
  // A plain-HTTP peer can never pass a TLS handshake; a bad CA file is an error, not a fallback.
  Client c({.base_url = fmt::format("https://127.0.0.1:{}", srv.port()), .ca_file = "/nonexistent/ca.pem"});
  auto resp = c.Do(Context::Background(), Request{.path = "/"});
  ASSERT_FALSE(resp);
  // Neither failure comes from a time-out, a callback or the context, so what remains in Perform
  // is kTransport.
  EXPECT_TRUE(Is(resp.error(), kTransport));
}

// Each case has one character that would end a field early or split it: a line break or NUL in the
// value, a colon or line break in the name.
TEST(RestClient, RefusesHeadersThatBreakTheRequest) {
  auto srv = Echo();
  Client c({.base_url = srv.URL()});
  struct Case {
    std::string name, value;
  };
  for (const Case& tc : std::vector<Case>{{"X-A", "v\r\nX-Injected: 1"},
                                          {"X-A", std::string("v\0w", 3)},
                                          {"X-A: b", "v"},
                                          {"X-A\nB", "v"}}) {
    Request req{.path = "/h"};
    req.headers.Add(tc.name, tc.value);
    auto resp = c.Do(Context::Background(), std::move(req));
    ASSERT_FALSE(resp) << tc.name;
    EXPECT_TRUE(Is(resp.error(), kInvalidHeader));
  }
  // The check runs while the header list is built, before the transfer starts, so the server has
  // seen nothing.
  EXPECT_TRUE(srv.requests().empty());
}

TEST(RestClient, ProxySetting) {
  auto srv = Echo();
  // A proxy that refuses connections: requests fail unless they go direct.
  RefusingPort dead;
  ::setenv("http_proxy", dead.URL().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The two clients differ in the proxy option alone: unset follows http_proxy, while an empty
  // string overrides it.
  Client from_env({.base_url = srv.URL()});
  Client direct({.base_url = srv.URL(), .proxy = ""});
  EXPECT_FALSE(from_env.Do(Context::Background(), Request{.path = "/p"}));
  auto resp = direct.Do(Context::Background(), Request{.path = "/p"});
  ::unsetenv("http_proxy");
  // The variable is cleared before this line because a failed ASSERT returns at once and would
  // leave it set for later tests in the process.
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
}

// Eight threads send five requests each through one client, so handles are taken and returned
// concurrently.
TEST(RestClient, ConcurrentRequests) {
  auto srv = Echo();
  Client c({.base_url = srv.URL()});
  std::atomic<int> ok = 0;
  {
    // The jthreads join when this vector is destroyed at the end of the block, so ok is final when
    // it is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < 5; ++j) {
          auto r = c.Do(Context::Background(), Request{.path = fmt::format("/t{}/{}", i, j)});
          // Each target is unique, so an answer delivered to the wrong thread would not be
          // counted.
          if (r && r->Json()->at("target").as_string() == fmt::format("/t{}/{}", i, j)) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 40);
}

TEST(RestClient, Escaping) {
  struct Case {
    std::string in, out;
  };
  // The last input is one character of two UTF-8 bytes, and each byte is encoded by itself.
  for (const Case& tc : std::vector<Case>{{"abc-._~XYZ09", "abc-._~XYZ09"},
                                          {"a/b", "a%2Fb"},
                                          {"..", ".."},
                                          {"a b+c", "a%20b%2Bc"},
                                          {"?#%", "%3F%23%25"},
                                          {"\xc3\xa9", "%C3%A9"}}) {
    EXPECT_EQ(EscapeSegment(tc.in), tc.out) << tc.in;
  }
  // The first key and value contain a space and an '&'. The second value is empty and keeps its
  // '='.
  EXPECT_EQ(EncodeQuery({{"a b", "c&d"}, {"e", ""}}), "a%20b=c%26d&e=");
  Client c({.base_url = "http://h/api/"});
  EXPECT_EQ(c.BuildURL(Request{.path = "v1/x", .query = {{"q", "1"}}}), "http://h/api/v1/x?q=1");
  // An absolute path replaces the base URL, and because it already has a query, the new pair
  // follows with '&'.
  EXPECT_EQ(c.BuildURL(Request{.path = "https://other/y?z=1", .query = {{"q", "2"}}}), "https://other/y?z=1&q=2");
}

}  // namespace
}  // namespace pellix::restclient

namespace pellix::restclient {
namespace {

TEST(RestClient, SinkSeesStatusAndHeadersBeforeTheBody) {
  struct HeaderSink : Sink {
    Status Begin(long status, const Headers& headers) override {
      // Notes how much body has arrived when Begin runs; 0 shows that it came before the first
      // Write.
      seen.push_back(std::to_string(status) + " " + headers.Get("Content-Length") + " before " + std::to_string(data.size()));
      return Ok();
    }
    Status Write(std::string_view chunk) override {
      data += chunk;
      return Ok();
    }
    std::vector<std::string> seen;
    std::string data;
  } sink;
  TestServer srv([&](const RawRequest&) { return Reply(200, "firmware"); });
  Client c({.base_url = srv.URL()});
  auto resp = c.Do(Context::Background(), Request{.path = "/f", .sink = &sink});
  ASSERT_TRUE(resp) << resp.error().message();
  // One entry means one Begin call: status 200, a length of 8 for "firmware", and no bytes before
  // it.
  EXPECT_THAT(sink.seen, ::testing::ElementsAre("200 8 before 0"));
  EXPECT_EQ(sink.data, "firmware");
}

// With no body bytes, OnWrite does not run, so Begin has to come from the end of Perform.
TEST(RestClient, SinkSeesTheStartOfAnEmptyBody) {
  struct HeaderSink : Sink {
    Status Begin(long status, const Headers& headers) override {
      seen.push_back(std::to_string(status) + " " + headers.Get("Content-Length"));
      return fail ? Fail(Error("no room")) : Ok();
    }
    Status Write(std::string_view) override {
      ++writes;
      return Ok();
    }
    bool fail = false;
    std::vector<std::string> seen;
    int writes = 0;
  } sink;
  TestServer srv([&](const RawRequest&) { return Reply(200, ""); });
  Client c({.base_url = srv.URL()});
  ASSERT_TRUE(c.Do(Context::Background(), Request{.path = "/f", .sink = &sink}));
  EXPECT_THAT(sink.seen, ::testing::ElementsAre("200 0"));
  // Begin is called, but no empty chunk is made up for Write.
  EXPECT_EQ(sink.writes, 0);
  // A sink that cannot take the answer fails the request, as with a body.
  sink.fail = true;
  auto refused = c.Do(Context::Background(), Request{.path = "/f", .sink = &sink});
  ASSERT_FALSE(refused);
  // The prefix is the one OnWrite uses, so callers see the same message whether or not the answer
  // had a body.
  EXPECT_EQ(refused.error().message(), "write response body: no room");
}

}  // namespace
}  // namespace pellix::restclient
