#include "pkg/httpext/httpext.h"

#include <gtest/gtest.h>

namespace tavix::httpext {
namespace {

// Both readings (through the map of the three values, and straight from the headers)
// give the same answer.
TEST(UserAgent, ClientAndPlatformRules) {
  struct Case {
    std::string hints, ua, xua, client, platform;
  } cases[] = {
      {"", "Mozilla/5.0 (Windows NT 10.0) Chrome/120 Safari/537 OPR/106", "", "others", "Windows"},
      {"", "Mozilla/5.0 (Macintosh) Chrome/120 Safari/537 Edg/120", "", "edge", "macOS"},
      {"", "Mozilla/5.0 (iPhone; CPU iPhone OS 17) CriOS/120 Safari/604", "", "chrome", "iOS"},
      {"", "Mozilla/5.0 (Android 14) Firefox/121", "", "firefox", "Android"},
      {"", "Mozilla/5.0 (Macintosh) Safari/605", "", "safari", "macOS"},
      {"", "ZULM-GO/1.0", "", "zulm-go", "Others"},
      {"", "Tavix-OS/4.1 core", "", "tavix-core", "Others"},
      {R"("Chromium";v="120", "Brave";v="120")", "", "", "others", "Others"},
      {R"("Google Chrome";v="120", "x")", "Mozilla/5.0 (Windows NT 10.0) Firefox/1", "", "chrome", "Windows"},
      {R"("Microsoft Edge";v="120")", "", "Mozilla/5.0 (Android 14) Chrome/120", "edge", "Android"},
      // The forwarded agent fills in what the first one does not say.
      {"", "curl/8.0", "Mozilla/5.0 (Macintosh) Firefox/1", "others", "macOS"},
      {"", "", "Mozilla/5.0 (iPad) Safari/605", "safari", "iOS"},
      {"", "Mozilla/5.0 (Windows NT 10.0) Firefox/1", "Mozilla/5.0 (Macintosh) Chrome/1", "firefox", "Windows"},
      {"", "", "", "others", "Others"},
  };
  for (const auto& c : cases) {
    pellix::http::Headers h;
    if (!c.hints.empty()) h.Set("Sec-CH-UA", c.hints);
    if (!c.ua.empty()) h.Set("user-agent", c.ua);
    if (!c.xua.empty()) h.Set("X-User-Agent", c.xua);
    for (const UserAgent& u : {ParseUserAgent(MakeUserAgentMap(h)), ParseUserAgent(h)}) {
      EXPECT_EQ(u.Client(), c.client) << c.hints << " | " << c.ua << " | " << c.xua;
      EXPECT_EQ(u.Platform(), c.platform) << c.hints << " | " << c.ua << " | " << c.xua;
    }
  }
}

TEST(UserAgent, MalformedClientHintsAreSkipped) {
  auto brands = ParseClientHints(R"("NoVersion", ";v="1", "Edge";v="2")");
  ASSERT_EQ(brands.size(), 1u);
  EXPECT_EQ(brands[0].name, "Edge");
  EXPECT_EQ(brands[0].version, "2");
}

TEST(ClientIP, LastForwardedAddress) {
  struct Case {
    std::string xff;
    std::optional<std::string> ip;
  } cases[] = {
      {"203.0.113.7, 10.0.0.2", "10.0.0.2"},
      {"::ffff:10.0.0.2", "10.0.0.2"},
      {"2001:db8::1", "2001:db8::1"},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {"1.2.3.4,,", "1.2.3.4"},
  };
  for (const auto& c : cases) {
    pellix::http::Headers h;
    if (!c.xff.empty()) h.Set("X-Forwarded-For", c.xff);
    EXPECT_EQ(GetClientIP(h), c.ip) << c.xff;
  }
}

TEST(ClientIP, ForwardedAddressBelievedOnlyFromLoopback) {
  pellix::http::Request r;
  r.headers.Set("X-Forwarded-For", "198.51.100.4");
  r.remote_ip = "127.0.0.1";
  EXPECT_EQ(ClientAddress(r), "198.51.100.4");
  r.remote_ip = "192.0.2.8";
  EXPECT_EQ(ClientAddress(r), "192.0.2.8");
  r.remote_ip = "::1";
  r.headers.Del("X-Forwarded-For");
  EXPECT_EQ(ClientAddress(r), "::1");
}

TEST(ConnectionWatcher, CountsOpenConnections) {
  ConnectionWatcher w;
  w.OnStateChange(ConnectionWatcher::State::kNew);
  w.OnStateChange(ConnectionWatcher::State::kNew);
  w.OnStateChange(ConnectionWatcher::State::kActive);
  w.OnStateChange(ConnectionWatcher::State::kHijacked);
  EXPECT_EQ(w.Count(), 1);
  w.OnStateChange(ConnectionWatcher::State::kClosed);
  EXPECT_EQ(w.Count(), 0);
}

}  // namespace
}  // namespace tavix::httpext
