/*
 * Compares built URLs with literal text, then sends real requests to a local server that echoes
 * the User-Agent it received.
 */
#include "brevane/internal/service/http/client/client.h"

#include <gtest/gtest.h>

#include "brevane/internal/service/http/server.h"

namespace brevane::service::http::client {
namespace {

TEST(HttpClientURL, PortQueryOrderAndEscaping) {
  HttpClient c(pellix::logger::Discard(), "tavix-drive", "1.0");
  EXPECT_EQ(c.URL("https", "fw.example.com", "443", "/v1/firmware list"), "https://fw.example.com:443/v1/firmware%20list");
  // Shows three rules at once: "a" moves ahead of "b", the two "b" values keep their order 2, 1,
  // and the blank turns into "+".
  EXPECT_EQ(c.URL("https", "h", "443", "/p", {WithQueryStrings({{"b", "2"}, {"a", "x y"}, {"b", "1"}})}),
            "https://h:443/p?a=x+y&b=2&b=1");
  // An empty pair list leaves no trailing "?".
  EXPECT_EQ(c.URL("http", "h", "80", "/p", {WithQueryStrings({})}), "http://h:80/p");
}

TEST(HttpClient, SendsNameAndVersionAsUserAgent) {
  Server s(ServerConfig{}, pellix::logger::Discard());
  s.RegisterHandler("GET", "/ua", [](pellix::http::router::Context& c) {
    c.JSON(200, pellix::http::router::json::value(c.Req.headers.Get("User-Agent")));
  });
  ASSERT_TRUE(s.Start());
  HttpClient c(pellix::logger::Discard(), "tavix-drive", "1.2.3");
  // The handler registered as "/ua" is reached under the server's "/api" prefix.
  std::string url = c.URL("http", "127.0.0.1", std::to_string(s.port()), "/api/ua");
  auto r = c.Do(pellix::Context::Background(), {.method = "GET", .path = url});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, R"("tavix-drive/1.2.3")");
  pellix::restclient::Request own{.method = "GET", .path = url};
  // A header set on the request itself wins over the client's own name and version.
  own.headers.Set("User-Agent", "other/9");
  auto r2 = c.Do(pellix::Context::Background(), std::move(own));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, R"("other/9")");
  EXPECT_EQ(c.Client().options().timeout, std::chrono::seconds(30));
  s.GracefulShutdown();
}

}  // namespace
}  // namespace brevane::service::http::client
