// Who is calling: the client program and platform of a request, the caller's address
// behind the console's reverse proxy, and a count of open connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/http/http.h"

namespace tavix::httpext {

struct BrowserBrand {
  std::string name;
  std::string version;
};

using BrowserBrandSlice = std::vector<BrowserBrand>;
bool Contains(const BrowserBrandSlice& brands, std::string_view name);
// The brands of a "sec-ch-ua" value; entries of another form are skipped.
BrowserBrandSlice ParseClientHints(std::string_view value);

class UserAgent {
 public:
  UserAgent(std::string client, std::string platform) : client_(std::move(client)), platform_(std::move(platform)) {}
  // "chrome", "safari", "firefox", "edge", "zulm-go", "tavix-core" or "others".
  const std::string& Client() const { return client_; }
  // "Windows", "macOS", "iOS", "Android" or "Others".
  const std::string& Platform() const { return platform_; }
  bool IsChrome() const { return client_ == "chrome"; }
  bool IsSafari() const { return client_ == "safari"; }
  bool IsFirefox() const { return client_ == "firefox"; }
  bool IsEdge() const { return client_ == "edge"; }
  bool IsZulmGo() const { return client_ == "zulm-go"; }
  bool IsTavCore() const { return client_ == "tavix-core"; }

 private:
  std::string client_;
  std::string platform_;
};

// The values of "sec-ch-ua", "User-Agent" and "X-User-Agent" (empty when absent).
std::map<std::string, std::string> MakeUserAgentMap(const pellix::http::Headers& headers);
// Reads the client hints first, then "User-Agent", then "X-User-Agent".
UserAgent ParseUserAgent(const std::map<std::string, std::string>& m);
// The same read straight from the request's headers (no map is built).
UserAgent ParseUserAgent(const pellix::http::Headers& headers);

// The last address of X-Forwarded-For (the one the console's proxy appended), in its
// canonical form; nullopt when the header is missing or that entry is no address.
std::optional<std::string> GetClientIP(const pellix::http::Headers& headers);

// The caller's address: the forwarded one (GetClientIP) only when the connection comes
// from the loopback address, where the console's proxy sits; otherwise the socket's peer.
std::string ClientAddress(const pellix::http::Request& r);

// Counts open connections.
class ConnectionWatcher {
 public:
  enum class State { kNew, kActive, kIdle, kHijacked, kClosed };
  void OnStateChange(State state);
  std::int64_t Count() const { return cnt_.load(); }
  void Add(std::int64_t delta) { cnt_ += delta; }

 private:
  std::atomic<std::int64_t> cnt_{0};
};

}  // namespace tavix::httpext
