/*
 * Wraps the REST client with a fixed User-Agent and assembles URLs from their parts. URL applies
 * the options to a fresh UrlOpts, escapes the path, then groups, sorts and form-encodes the query
 * pairs.
 */
#include "brevane/internal/service/http/client/client.h"

#include <map>

#include <fmt/format.h>

namespace brevane::service::http::client {

namespace {

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Form encoding: unreserved characters stay, a blank becomes "+", the rest "%XX".
std::string FormEscape(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned, so non-ASCII text is encoded byte by byte: "é" in UTF-8 becomes
  // "%C3%A9".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Path escaping: "/" and the characters a path may hold stay as they are.
std::string PathEscape(std::string_view s) {
  // "%" and "?" are not kept: an already escaped "/a%20b" becomes "/a%2520b", and a query cannot
  // be passed inside the path.
  static constexpr std::string_view kKeep = "/-_.~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

UrlOption WithQueryStrings(std::vector<KeyValue> pairs) {
  // The pairs are copied, not moved, so one option can serve several URL calls.
  return [pairs = std::move(pairs)](UrlOpts& o) { o.query_strings = pairs; };
}

HttpClient::HttpClient(pellix::logger::LoggerPtr logger, const std::string& name, const std::string& version,
                       pellix::restclient::Options options)
    : logger_(std::move(logger)) {
  // Overwrites a user agent the caller put into the options.
  options.user_agent = fmt::format("{}/{}", name, version);
  client_ = std::make_unique<pellix::restclient::Client>(std::move(options));
}

std::string HttpClient::URL(const std::string& scheme, const std::string& host, const std::string& port,
                            const std::string& path, const std::vector<UrlOption>& options) const {
  UrlOpts opts;
  for (const auto& o : options) o(opts);
  std::string out = fmt::format("{}://{}:{}{}", scheme, host, port, PathEscape(path));
  if (!opts.query_strings || opts.query_strings->empty()) return out;
  // The map sorts the keys while each vector keeps list order: b=2, a=1, b=1 becomes a=1&b=2&b=1.
  std::map<std::string, std::vector<std::string>> byKey;
  for (const auto& kv : *opts.query_strings) byKey[kv.key].push_back(kv.value);
  std::string query;
  for (const auto& [k, values] : byKey) {
    for (const auto& v : values) {
      if (!query.empty()) query += '&';
      query += FormEscape(k) + "=" + FormEscape(v);
    }
  }
  return out + "?" + query;
}

}  // namespace brevane::service::http::client
