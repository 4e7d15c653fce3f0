#include "pkg/httpext/httpext.h"

#include <arpa/inet.h>

#include <array>

namespace tavix::httpext {

namespace {

bool HasAny(std::string_view v, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (v.find(n) != std::string_view::npos) return true;
  }
  return false;
}

const char* ClientOf(std::string_view ua) {
  if (HasAny(ua, {"ZULM-GO"})) return "zulm-go";
  if (HasAny(ua, {"Tavix-OS/"})) return "tavix-core";
  if (HasAny(ua, {"Edg/", "EdgA/", "EdgiOS/", "Edge/"})) return "edge";
  if (HasAny(ua, {"Opera/", "OPR/", "Chromium/", "Seamonkey/", "Vivaldi/", "Yowser/", "YaBrowser/"})) return "others";
  if (HasAny(ua, {"Chrome/", "CriOS/"})) return "chrome";
  if (HasAny(ua, {"Firefox/", "FxiOS/"})) return "firefox";
  if (HasAny(ua, {"Safari/"})) return "safari";
  return "others";
}

// Null when the agent names no platform this knows.
const char* PlatformOf(std::string_view ua) {
  if (HasAny(ua, {"Windows NT"})) return "Windows";
  if (HasAny(ua, {"Macintosh"})) return "macOS";
  if (HasAny(ua, {"iPad", "iPhone"})) return "iOS";
  if (HasAny(ua, {"Android"})) return "Android";
  return nullptr;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0;;) {
    std::size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

}  // namespace

bool Contains(const BrowserBrandSlice& brands, std::string_view name) {
  for (const auto& b : brands) {
    if (b.name == name) return true;
  }
  return false;
}

BrowserBrandSlice ParseClientHints(std::string_view value) {
  BrowserBrandSlice out;
  for (std::string_view part : Split(value, ',')) {
    if (part.starts_with(' ')) part.remove_prefix(1);
    auto pieces = Split(part, ';');
    if (pieces.size() < 2) continue;
    std::string_view brand = pieces[0], ver = pieces[1];
    if (brand.size() < 2 || !brand.starts_with('"') || !brand.ends_with('"')) continue;
    if (ver.size() < 4 || !ver.starts_with("v=\"") || !ver.ends_with('"')) continue;
    out.push_back({std::string(brand.substr(1, brand.size() - 2)), std::string(ver.substr(3, ver.size() - 4))});
  }
  return out;
}

std::map<std::string, std::string> MakeUserAgentMap(const pellix::http::Headers& headers) {
  return {{"sec-ch-ua", headers.Get("sec-ch-ua")},
          {"User-Agent", headers.Get("User-Agent")},
          {"X-User-Agent", headers.Get("X-User-Agent")}};
}

namespace {

// The values of "sec-ch-ua", "User-Agent" and "X-User-Agent", in that order; empty ones
// tell nothing.
UserAgent ParseUserAgentValues(std::string_view hints, std::string_view user_agent, std::string_view x_user_agent) {
  const char* client = nullptr;
  const char* platform = nullptr;
  if (!hints.empty()) {
    auto brands = ParseClientHints(hints);
    client = Contains(brands, "Google Chrome") ? "chrome" : Contains(brands, "Microsoft Edge") ? "edge" : "others";
  }
  for (std::string_view v : {user_agent, x_user_agent}) {
    if (v.empty()) continue;
    if (client == nullptr) client = ClientOf(v);
    if (platform == nullptr) platform = PlatformOf(v);
    if (client != nullptr && platform != nullptr) break;
  }
  return UserAgent(client != nullptr ? client : "others", platform != nullptr ? platform : "Others");
}

// The first value of a header, without a copy.
std::string_view ValueOf(const pellix::http::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (pellix::http::EqualFold(k, name)) return v;
  }
  return {};
}

std::string_view ValueOf(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

UserAgent ParseUserAgent(const std::map<std::string, std::string>& m) {
  return ParseUserAgentValues(ValueOf(m, "sec-ch-ua"), ValueOf(m, "User-Agent"), ValueOf(m, "X-User-Agent"));
}

UserAgent ParseUserAgent(const pellix::http::Headers& headers) {
  return ParseUserAgentValues(ValueOf(headers, "sec-ch-ua"), ValueOf(headers, "User-Agent"),
                              ValueOf(headers, "X-User-Agent"));
}

std::optional<std::string> GetClientIP(const pellix::http::Headers& headers) {
  std::string_view last;
  std::string value = headers.Get("X-Forwarded-For");
  for (std::string_view f : Split(value, ',')) {
    if (!f.empty()) last = f;
  }
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  if (last.empty()) return std::nullopt;
  std::string text(last);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) return ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
  return ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
}

std::string ClientAddress(const pellix::http::Request& r) {
  bool loopback = r.remote_ip.starts_with("127.") || r.remote_ip == "::1";
  if (loopback) {
    if (auto ip = GetClientIP(r.headers)) return *ip;
  }
  return r.remote_ip;
}

void ConnectionWatcher::OnStateChange(State state) {
  switch (state) {
    case State::kNew: Add(1); break;
    case State::kClosed:
    case State::kHijacked: Add(-1); break;
    case State::kActive:
    case State::kIdle: break;
  }
}

}  // namespace tavix::httpext
