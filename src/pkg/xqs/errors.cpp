// Error kinds of the cloud storage service and of the object store, the unreachable-cloud
// test, the endpoint check and the item metadata of the Microsoft 365 cloud copy.
#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "pellix/restclient/restclient.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqs {

// Builds and recognises errors for the cloud copy, checks server addresses and assembles object
// metadata. Make functions attach a typed detail to an error, and the matching As functions find
// it again, so callers branch on fields instead of text. IsCloudUnreachable combines those details
// with sentinel checks and, as a last resort, a text search. The two Validate functions share
// ParseURL, which reduces an address to scheme and host before the policy decision. Nothing here
// keeps mutable state between calls.
pellix::Error ErrOwnerChanged() {
  // The inner level is "no subscription" with the longer text; the outer level adds the
  // owner-changed identity without adding text of its own.
  return pellix::Wrap(pellix::Error(kErrNoSubscription, std::string(kErrOwnerChanged.text())), kErrOwnerChanged, "");
}

// The table is built on the first call and then shared. It holds pointers to the sentinels
// themselves, and std::less<> lets a string_view be looked up without building a std::string.
const std::map<std::string, const pellix::Sentinel*, std::less<>>& AccessStatusErrors() {
  static const std::map<std::string, const pellix::Sentinel*, std::less<>> table{
      {std::string(kAccessStatusQuotaExceeded), &kErrQuotaExceeded},
      {std::string(kAccessStatusSubscriptionExpired), &kErrSubscriptionExpired},
      {std::string(kAccessStatusSuspended), &kErrDeviceSuspended},
  };
  return table;
}

// Matches the status text exactly, including case. An unlisted status gives nullptr, which callers
// must test before dereferencing.
const pellix::Sentinel* AccessStatusError(std::string_view access_status) {
  const auto& t = AccessStatusErrors();
  auto it = t.find(access_status);
  return it == t.end() ? nullptr : it->second;
}

std::string CloudStorageError::Error() const { return fmt::format("cloud storage: HTTP {}: {}", status_code, message); }

// Besides 429 and the 5xx range, status 0 counts as transient. So 503 is transient while 403 and
// 404 are not.
bool CloudStorageError::IsTransient() const { return status_code == 0 || status_code == 429 || status_code >= 500; }

pellix::Error MakeCloudStorageError(int status_code, std::string message) {
  CloudStorageError e{status_code, std::move(message)};
  const pellix::Kind kind = e.IsTransient() ? pellix::Kind::kUnavailable : pellix::Kind::kNone;
  // The text must be taken before e is moved into the detail, since Error() reads the message.
  std::string text = e.Error();
  return pellix::WithDetail(pellix::Error(kind, std::move(text)), std::move(e));
}

const CloudStorageError* AsCloudStorageError(const pellix::Error& err) { return pellix::DetailOf<CloudStorageError>(err); }

pellix::Error MakeSubscriptionExpiredError(SubscriptionExpiredErr details) {
  return pellix::WithDetail(pellix::Error(kErrSubscriptionExpired), std::move(details));
}

const SubscriptionExpiredErr* AsSubscriptionExpiredErr(const pellix::Error& err) {
  return pellix::DetailOf<SubscriptionExpiredErr>(err);
}

// Only a timeout becomes a deadline error; the other fault kinds become unavailable. The precise
// kind stays in the NetFault detail, where IsCloudUnreachable reads it.
pellix::Error MakeNetError(NetFaultKind kind, std::string message) {
  const pellix::Kind k = kind == NetFaultKind::kTimeout ? pellix::Kind::kDeadline : pellix::Kind::kUnavailable;
  return pellix::WithDetail(pellix::Error(k, std::move(message)), NetFault{kind});
}

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold for bytes above 0x7f.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Transport errors of the toolkit's REST client carry only libcurl's text.
bool TransportTextUnreachable(const pellix::Error& err) {
  if (pellix::Is(err, pellix::restclient::kTimeout)) return true;
  if (!pellix::Is(err, pellix::restclient::kTransport)) return false;
  // Lowercasing first lets the lowercase fragments below match however the text is capitalised. A
  // transport error containing none of them is not taken as unreachable.
  const std::string text = Lower(err.message());
  return text.find("resolve") != std::string::npos || text.find("connection refused") != std::string::npos ||
         text.find("couldn't connect") != std::string::npos ||
         text.find("connection reset") != std::string::npos || text.find("timed out") != std::string::npos;
}

}  // namespace

// Goes from the most specific evidence to the least: sentinels, then the typed details, then
// transport text. The first detail found decides the result, so later tests cannot overturn it.
bool IsCloudUnreachable(const pellix::Error& err) {
  if (pellix::Is(err, kErrCloudUnreachable) || pellix::Is(err, pellix::kDeadlineExceeded)) return true;
  // This differs from IsTransient in one status: 429 proves the service answered, so it is
  // transient but not unreachable. For example, 503 gives true, 429 and 404 give false.
  if (const auto* cs = AsCloudStorageError(err)) return cs->status_code == 0 || cs->status_code >= 500;
  if (const auto* nf = pellix::DetailOf<NetFault>(err)) {
    // A fault of another kind yields false here, without its message being searched.
    return nf->kind == NetFaultKind::kTimeout || nf->kind == NetFaultKind::kNameResolution ||
           nf->kind == NetFaultKind::kConnectionRefused || nf->kind == NetFaultKind::kConnectionReset;
  }
  return TransportTextUnreachable(err);
}

namespace {

// Host of a URL-ish text "scheme://host[:port][/...]" without the port and without the
// brackets of an IPv6 literal; nullopt when it cannot be parsed.
struct ParsedURL {
  std::string scheme;
  std::string host;
};

std::optional<ParsedURL> ParseURL(std::string_view text, std::string* why) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    *why = "missing scheme";
    return std::nullopt;
  }
  ParsedURL u;
  u.scheme = Lower(text.substr(0, sep));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      *why = "invalid scheme";
      return std::nullopt;
    }
  }
  std::string_view rest = text.substr(sep + 3);
  // Cutting at the first '/', '?' or '#' comes before the '@' and ':' searches, so those
  // characters in a path or query cannot shift the host. Without a delimiter, npos keeps the whole
  // rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      *why = "invalid character in host";
      return std::nullopt;
    }
  }
  // Bracketed addresses are handled before the port search because they contain colons themselves:
  // "[::1]:8080" becomes "::1".
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      *why = "missing ']' in host";
      return std::nullopt;
    }
    u.host = std::string(rest.substr(1, close - 1));
    return u;
  }
  // The host keeps its original case here, unlike the scheme; a caller that wants a case-blind
  // comparison must lowercase it.
  const auto colon = rest.rfind(':');
  u.host = std::string(colon == std::string_view::npos ? rest : rest.substr(0, colon));
  return u;
}

}  // namespace

bool IsLoopbackHTTP(std::string_view url) {
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!url.starts_with(host)) continue;
    std::string_view port = url.substr(host.size());
    if (port.ends_with("/")) port.remove_suffix(1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

// https is accepted on the scheme alone, plain http only for the three loopback hosts. Failures
// carry the untrusted-address sentinel, so callers can test for it while the tail names the cause.
pellix::Status ValidateTavcoreAddr(std::string_view addr) {
  std::string why;
  auto u = ParseURL(addr, &why);
  // The sentinel's text comes first: "%w: ..." over the sentinel.
  auto untrusted = [](std::string tail) {
    return pellix::Fail(pellix::Error(kErrTavcoreAddrUntrusted, fmt::format("{}: {}", kErrTavcoreAddrUntrusted.text(), tail)));
  };
  if (!u) return untrusted(fmt::format("parse: {}", why));
  if (u->scheme == "https") return pellix::Ok();
  if (u->scheme == "http") {
    if (u->host == "::1" || u->host == "127.0.0.1" || u->host == "localhost") return pellix::Ok();
    return untrusted(fmt::format("host \"{}\"", u->host));
  }
  return untrusted(fmt::format("scheme \"{}\"", u->scheme));
}

pellix::Status ValidateB2Endpoint(std::string_view endpoint) {
  if (endpoint.empty()) return pellix::Failf("empty");
  std::string text(endpoint);
  // ParseURL refuses text without a scheme, so a bare host name gets https. An explicit scheme is
  // kept and must pass the test below.
  if (text.find("://") == std::string::npos) text = "https://" + text;
  std::string why;
  auto u = ParseURL(text, &why);
  if (!u) return pellix::Failf("parse: {}", why);
  if (u->scheme != "https") return pellix::Failf("scheme \"{}\" must be https", u->scheme);
  const std::string host = Lower(u->host);
  const std::string dot_domain = "." + std::string(kB2Domain);
  // The leading dot in dot_domain forces a match on a label boundary: a subdomain passes, but a
  // longer name that merely ends in the same letters does not. The size test also refuses a host
  // that is just the dot and the domain.
  if (host == kB2Domain || (host.size() > dot_domain.size() && host.ends_with(dot_domain))) return pellix::Ok();
  return pellix::Failf("host \"{}\" is not an endpoint of {}", u->host, kB2Domain);
}

// Numbers are stored as decimal text because metadata values are strings. The deleted form below
// shares the version and type keys, so renaming one means changing both functions.
ObjectMetadata ItemObjectMetadata(std::uint64_t version, std::string_view item_type, std::int64_t data_size) {
  return {{"item-version", std::to_string(version)},
          {"item-type", std::string(item_type)},
          {"item-data-size", std::to_string(data_size)}};
}

ObjectMetadata DeletedItemObjectMetadata(std::uint64_t version, std::string_view item_type,
                                         std::chrono::system_clock::time_point deleted_at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(deleted_at);
  std::tm tm{};
  // gmtime_r fills the local tm in UTC, which the literal Z in the format relies on. Fractions of
  // a second are lost: the Unix epoch becomes "1970-01-01T00:00:00Z".
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return {{"item-deleted", "true"},
          {"item-version", std::to_string(version)},
          {"item-type", std::string(item_type)},
          {"item-deleted-at", buf}};
}

}  // namespace tavix::xqs
