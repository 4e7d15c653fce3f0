/*
 * Answers the simulated cloud API and passes other requests to the object store, all through
 * Serve, which picks by path prefix and records the outcome. Seed creates a host with a fresh
 * storage key, gives that key to the store, and a client later obtains it through the host's
 * credentials call. Fault flags set by SetFault are read while answering, both in the API calls
 * and in the hook installed on the store. Hosts, request records and reports are guarded by mu_,
 * stored objects by store_.mu, and no function here locks both itself at the same time.
 */
#include "sim/cloud/service.h"

#include <openssl/rand.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/xqs/b2/s3wire.h"
#include "sim/core/commands.h"

namespace tavsim::cloud {

namespace json = boost::json;

namespace {

// Both prefixes end in a slash, so what follows starts with the host id:
// "/v1/drive/hosts/h1/usage" leaves "h1/usage".
constexpr std::string_view kHosts = "/v1/drive/hosts/";
constexpr std::string_view kDevices = "/api/v1/cloud-storage/devices/";
// One GiB, held in memory as a single string; Serve answers 413 when the body cannot be read
// within it.
constexpr std::size_t kBodyLimit = std::size_t{1} << 30;

std::string ApiError(std::string_view code, std::string_view message) {
  return json::serialize(json::object{{"code", code}, {"message", message}});
}

// The text with every byte that is not printable ASCII replaced by "?": request parts
// echoed into JSON answers and records stay valid UTF-8 whatever the client sent.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the full length instead of stopping at the first one, so for
  // texts of equal length the time taken does not tell how many leading bytes matched.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Gives two digits per byte, so 6 bytes make 12 characters and 20 make 40. A failing random source
// is returned as an error, which makes Seed fail before it changes anything.
pellix::Result<std::string> RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    return pellix::Failf("random source failed");
  }
  std::string out;
  // The unsigned type matters: a plain char holding 0xff could be negative and would not format as
  // "ff".
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// A raw HTTP/1.1 reply of the object store written through `w`.
void WriteRaw(pellix::http::ResponseWriter& w, const std::string& method, std::string_view raw) {
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    w.WriteHeader(500);
    return;
  }
  const std::string_view head = raw.substr(0, head_end);
  const std::string_view body = raw.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  const auto sp = status_line.find(' ');
  const int status = sp == std::string_view::npos ? 500 : std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  // line_end stands on the CRLF before the next header line, and npos means that the line just
  // handled was the last. A head with nothing but a status line skips the loop.
  while (line_end != std::string_view::npos) {
    const auto from = line_end + 2;
    line_end = head.find("\r\n", from);
    const std::string_view line = head.substr(from, line_end == std::string_view::npos ? std::string_view::npos : line_end - from);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // This header speaks about the connection the raw text was written for, not the one under `w`,
    // so it is not passed on.
    if (name == "Connection") continue;
    // The server counts the body it is given; a HEAD answer keeps the length it stands for.
    if (name == "Content-Length" && method != "HEAD") continue;
    w.Header().Set(name, std::string(value));
  }
  w.WriteHeader(status);
  if (!body.empty()) (void)w.Write(body);  // a peer that went away is no concern here
}

}  // namespace

// `root` serves twice: as the address the store hands out for its native API and as the endpoint
// in the credentials answer. `unreachable` takes its place in the latter while the
// storeUnreachable fault is on.
Service::Service(std::string root, std::string unreachable, pellix::logger::LoggerPtr log)
    : root_(std::move(root)), unreachable_(std::move(unreachable)), log_(std::move(log)) {
  store_.bucket = "tavix-sim";
  store_.self_url = root_;
  store_.check_signatures = true;
  store_.accepted_key_id = "";  // no key until a host is seeded
  // The hook captures `this` and lives in a member, so the Service must stay at its address for as
  // long as the store can call it.
  store_.intercept = [this](const RawRequest& r) -> std::optional<std::string> {
    // Native API calls pass before the faults are looked at, so keyRefused and quotaExceeded
    // affect just the S3 calls.
    if (r.target.starts_with("/b2api/")) return std::nullopt;
    if (key_refused_) return ObjectStore::Err(403, "InvalidAccessKeyId", "The key is not valid.");
    // Reads and single DELETE requests still reach the store when the quota is used up, so a
    // client can look and free space; what goes by POST, batch removal included, is refused.
    if (quota_exceeded_ && (r.method == "PUT" || r.method == "POST")) {
      return ObjectStore::Err(403, "AccessDenied", "Storage cap exceeded.");
    }
    return std::nullopt;
  };
}

// Reads all input and draws the random values before touching shared state, so a failure leaves
// the hosts and the accepted key as they were. Seeding a known id replaces that host. The store
// accepts one key at a time: after seeding A and then B, A is still handed its own key but the
// store takes B's.
pellix::Result<json::object> Service::Seed(const json::object& in) {
  PX_ASSIGN_OR_RETURN(std::string id, tavsim::core::GetString(in, "hostId"));
  PX_ASSIGN_OR_RETURN(std::string token, tavsim::core::GetString(in, "deviceToken"));
  // A slash would break the id apart, since calls cut it off at the first '/' and object names
  // start with "hosts/<id>/".
  if (id.empty() || id.find('/') != std::string::npos) return pellix::Failf("hostId must be a non-empty text without '/'");
  if (token.empty()) return pellix::Failf("deviceToken must not be empty");
  Host h;
  h.id = id;
  h.token = token;
  PX_ASSIGN_OR_RETURN(h.quota, tavsim::core::GetInt(in, "quotaBytes", h.quota));
  PX_ASSIGN_OR_RETURN(h.keep_versions, tavsim::core::GetInt(in, "keepVersions", h.keep_versions));
  if (const auto* sub = in.if_contains("subscription"); sub != nullptr) {
    if (!sub->is_object()) return pellix::Failf("subscription must be an object");
    PX_ASSIGN_OR_RETURN(h.subscription_status, tavsim::core::GetString(sub->as_object(), "status", h.subscription_status));
    PX_ASSIGN_OR_RETURN(h.subscription_type, tavsim::core::GetString(sub->as_object(), "type", h.subscription_type));
    PX_ASSIGN_OR_RETURN(h.active, tavsim::core::GetBool(sub->as_object(), "isActive", h.active));
  }
  PX_ASSIGN_OR_RETURN(std::string suffix, RandomHex(6));
  PX_ASSIGN_OR_RETURN(h.key, RandomHex(20));
  h.key_id = fmt::format("kid-{}", suffix);
  store_.Accept(h.key_id, h.key);
  // Built while `h` still holds its key id, as it is moved into the map below. The secret is left
  // out of this answer; the credentials call gives it.
  json::object out{{"bucket", store_.bucket}, {"prefix", fmt::format("hosts/{}/", id)}, {"applicationKeyId", h.key_id}};
  std::lock_guard lock(mu_);
  hosts_[id] = std::move(h);
  return out;
}

pellix::Status Service::SetFault(std::string_view fault, bool on) {
  if (fault == "none") {
    // Clears all four whatever `on` says. The named faults are independent of each other and can
    // be on together.
    credentials_refused_ = key_refused_ = quota_exceeded_ = store_unreachable_ = false;
    return pellix::Ok();
  }
  if (fault == "credentialsRefused") {
    credentials_refused_ = on;
  } else if (fault == "keyRefused") {
    key_refused_ = on;
  } else if (fault == "quotaExceeded") {
    quota_exceeded_ = on;
  } else if (fault == "storeUnreachable") {
    store_unreachable_ = on;
  } else {
    return pellix::Failf("no fault {:?} (credentialsRefused, keyRefused, quotaExceeded, storeUnreachable, none)", fault);
  }
  return pellix::Ok();
}

json::array Service::Faults() const {
  json::array out;
  if (credentials_refused_) out.emplace_back("credentialsRefused");
  if (key_refused_) out.emplace_back("keyRefused");
  if (quota_exceeded_) out.emplace_back("quotaExceeded");
  if (store_unreachable_) out.emplace_back("storeUnreachable");
  return out;
}

// The size is that of the newest version, while the count covers all of them. With versions of 5
// and then 9 bytes the entry says size 9, versions 2, where UsedBytes counts 14.
json::array Service::Objects(std::string_view prefix) {
  json::array out;
  std::lock_guard lock(store_.mu);
  for (const auto& [key, versions] : store_.objects) {
    if (!key.starts_with(prefix) || versions.empty()) continue;
    out.push_back(json::object{{"key", key}, {"size", versions.back().data.size()}, {"versions", versions.size()}});
  }
  return out;
}

// Shows the newest version. Its content goes out as Base64 because stored bytes need not be valid
// JSON text.
pellix::Result<json::object> Service::Object(const std::string& key) {
  std::lock_guard lock(store_.mu);
  auto it = store_.objects.find(key);
  if (it == store_.objects.end() || it->second.empty()) return pellix::Failf("no object {:?}", key);
  const auto& v = it->second.back();
  json::object meta;
  for (const auto& [k, val] : v.meta) meta[k] = val;
  return json::object{{"key", key},
                      {"size", v.data.size()},
                      {"data", tavix::xqs::b2::Base64(v.data)},
                      {"meta", meta},
                      {"encrypted", !v.key_md5.empty()}};
}

// Flips the lowest bit of one byte in the newest version, in place: size, version id and metadata
// stay, so the damage shows only in the content. Doing it twice at the same offset restores the
// byte. Any negative offset means the middle, so 5 bytes give offset 2.
pellix::Result<json::object> Service::Corrupt(const std::string& key, std::int64_t offset) {
  std::lock_guard lock(store_.mu);
  auto it = store_.objects.find(key);
  if (it == store_.objects.end() || it->second.empty()) return pellix::Failf("no object {:?}", key);
  auto& data = it->second.back().data;
  if (data.empty()) return pellix::Failf("object {:?} is empty", key);
  const auto size = static_cast<std::int64_t>(data.size());
  if (offset < 0) offset = size / 2;
  if (offset >= size) return pellix::Failf("offset {} is past the end of {:?} ({} bytes)", offset, key, size);
  data[static_cast<std::size_t>(offset)] = static_cast<char>(data[static_cast<std::size_t>(offset)] ^ 0x01);
  return json::object{{"key", key}, {"size", size}, {"offset", offset}};
}

json::array Service::Requests() const {
  std::lock_guard lock(mu_);
  // The copy for the caller is made before the lock is released, so requests served meanwhile
  // cannot change it.
  return requests_;
}

json::array Service::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

// Empties the records alone; hosts, faults and stored objects are kept.
void Service::Reset() {
  std::lock_guard lock(mu_);
  requests_.clear();
  reports_.clear();
}

// Locks mu_ itself, so it has to be called without that lock, as Serve does once the call has
// returned its answer.
void Service::Record(const pellix::http::Request& r, const std::string& host, int status) {
  std::lock_guard lock(mu_);
  requests_.push_back(
      json::object{{"method", Printable(r.method)}, {"path", Printable(r.path)}, {"host", Printable(host)}, {"status", status}});
}

// Nullopt means accepted, with `out` filled; otherwise the refusal is returned and `out` is left
// alone. An unknown host gets 404 before the token or the credentialsRefused fault is considered.
std::optional<Service::Answer> Service::Authenticate(const pellix::http::Request& r, std::string_view id, Host& out) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return Answer{404, ApiError("HOST_NOT_FOUND", "no such host")};
  if (credentials_refused_ || !SameText(r.headers.Get("QX-Device-Token"), it->second.token)) {
    return Answer{401, ApiError("UNAUTHORIZED", "the device token is not valid")};
  }
  // A copy, so the caller can go on without the lock and is not affected if the host is seeded
  // again meanwhile.
  out = it->second;
  return std::nullopt;
}

std::int64_t Service::UsedBytes(std::string_view prefix) {
  std::int64_t used = 0;
  std::lock_guard lock(store_.mu);
  for (const auto& [key, versions] : store_.objects) {
    if (!key.starts_with(prefix)) continue;
    // Older versions count too, so overwriting an object adds to the usage instead of replacing
    // its share.
    for (const auto& v : versions) used += static_cast<std::int64_t>(v.data.size());
  }
  return used;
}

Service::Answer Service::HostCall(const pellix::http::Request& r, std::string_view rest, std::string& host_id) {
  const auto slash = rest.find('/');
  // Set before authentication, so that a refused request is recorded with the host it named.
  // Without a slash the whole rest is the id and the call is empty, which ends in 401 or 404.
  host_id = std::string(rest.substr(0, slash));
  const std::string_view call = slash == std::string_view::npos ? "" : rest.substr(slash);
  Host h;
  if (auto refused = Authenticate(r, host_id, h)) return *refused;
  const std::string prefix = fmt::format("hosts/{}/", h.id);
  if (r.method == "GET" && call == "/subscriptions/standard") {
    return {200, json::serialize(json::object{{"subscriptionId", "sub-" + h.id},
                                              {"type", h.subscription_type},
                                              {"status", h.subscription_status},
                                              {"isActive", h.active}})};
  }
  if (r.method == "POST" && call == "/credentials") {
    // An inactive subscription blocks just this call; settings, usage and the subscription itself
    // are still answered.
    if (!h.active) return {403, ApiError("NO_SUBSCRIPTION", "the host has no active subscription")};
    // Read once, so that access level and access status in one answer agree even if the fault is
    // switched in between.
    const bool full = quota_exceeded_;
    // The storeUnreachable fault works through this address alone: the store keeps answering at
    // root_ for a client that already has it.
    return {200, json::serialize(json::object{{"endpoint", store_unreachable_ ? unreachable_ : root_},
                                              {"bucket", store_.bucket},
                                              {"prefix", prefix},
                                              {"applicationKeyId", h.key_id},
                                              {"applicationKey", h.key},
                                              {"accessLevel", full ? "read_only" : "read_write"},
                                              {"accessStatus", full ? "quota_exceeded" : "active"}})};
  }
  if (r.method == "GET" && call == "/settings") {
    return {200, json::serialize(json::object{{"retentionPolicy", {{"keepVersions", h.keep_versions}}},
                                              {"quota", {{"limitBytes", h.quota}}}})};
  }
  if (r.method == "GET" && call == "/usage") {
    // Under the quota fault the usage equals the limit whatever is stored: a host with a quota of
    // 1000 reports 1000 of 1000.
    const std::int64_t used = quota_exceeded_ ? h.quota : UsedBytes(prefix);
    return {200, json::serialize(json::object{{"hostUsedBytes", used},
                                              {"applicationUsedBytes", used},
                                              {"applicationLimitBytes", h.quota},
                                              {"totalUsedBytes", used},
                                              {"totalQuotaBytes", h.quota}})};
  }
  return {404, ApiError("NOT_FOUND", fmt::format("no call {} {}", Printable(r.method), Printable(call)))};
}

// Takes any method and any path below the host id, and keeps what was sent for Reports().
Service::Answer Service::ReportCall(const pellix::http::Request& r, std::string_view rest, const std::string& body,
                                    std::string& host_id) {
  host_id = std::string(rest.substr(0, rest.find('/')));
  Host h;
  if (auto refused = Authenticate(r, host_id, h)) return *refused;
  boost::system::error_code ec;
  // An empty body is valid and is kept as null. One that does not parse gets 400 and is not added
  // to the reports, though Serve still records the request.
  json::value parsed = body.empty() ? json::value(nullptr) : json::parse(body, ec);
  if (ec) return {400, ApiError("BAD_REQUEST", "the body is not JSON")};
  // Taken only now because Authenticate locks the same mutex and has to have released it.
  std::lock_guard lock(mu_);
  reports_.push_back(json::object{{"method", Printable(r.method)}, {"path", Printable(r.path)}, {"body", parsed}});
  return {200, "{}"};
}

void Service::Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
  auto body = r.ReadAll(kBodyLimit);
  if (!body) {
    w.WriteHeader(413);
    return;
  }
  std::string host;
  if (r.path.starts_with(kHosts) || r.path.starts_with(kDevices)) {
    const bool api = r.path.starts_with(kHosts);
    const std::string_view rest = std::string_view(r.path).substr(api ? kHosts.size() : kDevices.size());
    // Both calls fill `host` through their last parameter, so Record must come after them.
    Answer a = api ? HostCall(r, rest, host) : ReportCall(r, rest, *body, host);
    Record(r, host, a.status);
    log_->Info("cloud {} {} -> {}", r.method, r.path, a.status);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(a.status);
    (void)w.Write(a.body);  // a peer that went away is no concern here
    return;
  }
  // The store gets the full target, query included, where the choice above looked at the path. The
  // body is moved, so *body must not be used from here on.
  RawRequest raw{.method = r.method, .target = r.target, .headers = r.headers, .body = std::move(*body)};
  const std::string reply = store_.Handle(raw);
  const auto sp = reply.find(' ');
  // For "HTTP/1.1 404 Not Found" this reads 404, the conversion stopping at the next space. A
  // reply without a space is recorded as 0, although WriteRaw sends the client a 500.
  const int status = sp == std::string::npos ? 0 : std::atoi(reply.c_str() + sp + 1);
  Record(r, "", status);
  log_->Debug("cloud store {} {} -> {}", r.method, r.path, status);
  WriteRaw(w, r.method, reply);
}

}  // namespace tavsim::cloud
