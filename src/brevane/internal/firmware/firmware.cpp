/*
 * Picks the firmware release to offer for a device model by asking a remote query service, and
 * serves image files from a local folder that it fills by download. ManagerImpl passes requests to
 * the Liaison built in Subscribe; without one, Compare and RetrieveFWFile answer kUnavailable. A
 * file request runs Retrieve, which hands a copy on disk to Deliver or has Download fetch one and
 * then deliver it. Deliver compares size and SHA-256 with the release from Latest before sending a
 * byte. Changed settings arrive in OnChanged and reach the Liaison through a hook.
 */
#include "brevane/internal/firmware/firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"
#include "pellix/strconv/base64.h"
#include "pellix/thread/singleflight.h"

#include "brevane/internal/firmware/downloads/downloads.h"
#include "brevane/internal/service/http/client/client.h"
#include "brevane/internal/tavcore/subscription.h"

namespace brevane::internal::firmware {
namespace {

namespace fw = brevane::firmware;
namespace json = boost::json;
using Clock = std::chrono::system_clock;

constexpr std::chrono::hours kFresh{24};
constexpr std::size_t kCopyBuffer = 64 * 1024;

std::string Lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 may have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A member by name without regard to case.
const json::value* Member(const json::object& o, std::string_view key) {
  // The first match in the object's order wins when two names differ only in case.
  for (const auto& kv : o) {
    if (Lower(std::string(kv.key())) == Lower(std::string(key))) return &kv.value();
  }
  return nullptr;
}

pellix::Result<std::string> Text(const json::object& o, std::string_view key) {
  const json::value* v = Member(o, key);
  // An absent or null member reads as empty text, so optional settings need no special case; only
  // a value of another type is an error.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{}: not a text", key)));
  return std::string(v->as_string());
}

using Fd = pellix::fileio::UniqueFd;

// "error from remove server: <the service's answer>".
pellix::Error RemoteError(const std::string& body) {
  return pellix::Error(fw::kRemoteServer, fmt::format("{}: {}", fw::kRemoteServer.text(), body));
}

// Reads errno, so it has to be called before another library call can overwrite it.
std::string ErrnoText() { return std::strerror(errno); }

std::optional<std::string> FromHex(std::string_view hex) {
  // Accepts both cases of hex digit: "1f" and "1F" give the byte 1*16+15 = 31. An odd length or
  // any other character gives nullopt, and empty text gives an empty result.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A name the folder holds directly: not empty, ".", "..", nor with a path separator or NUL.
bool PlainElement(std::string_view name) {
  // The NUL check matters because the path later goes to the system through c_str(), which would
  // end it at the NUL and so open a different name from the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// "host" or "host:port"; port 443 when absent.
std::pair<std::string, std::string> HostPort(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  // Splits only at a lone colon: "h:8443" gives "h" and "8443". Text with several colons or a ']'
  // is kept whole as the host, so an IPv6 address isn't cut at its last group.
  if (colon != std::string::npos && hostport.find(']') == std::string::npos && hostport.find(':') == colon) {
    return {hostport.substr(0, colon), hostport.substr(colon + 1)};
  }
  return {hostport, "443"};
}

// One entry of the service's reply as sent. Members the reply leaves out stay empty or 0;
// CreateSemVer later turns the chosen entry into a fw::SemVer.
struct Release {
  std::string channel, id, md5, sha256, platform, product, version, data_link;
  std::int64_t file_size = 0, major = 0, minor = 0, patch = 0;
};

pellix::Result<std::vector<Release>> DecodeReply(const json::value& body) {
  auto bad = [](std::string why) { return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, std::move(why))); };
  std::vector<Release> out;
  if (!body.is_object()) return bad("reply is not an object");
  const auto* embedded = body.as_object().if_contains("_embedded");
  // No list at all is a valid reply with no releases, which Query then reports as kEmptyResponse.
  // A member of the wrong type fails the whole reply instead.
  if (embedded == nullptr || embedded->is_null()) return out;
  if (!embedded->is_object()) return bad("_embedded: not an object");
  const auto* list = embedded->as_object().if_contains("firmware");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return bad("firmware: not a list");
  for (const auto& item : list->as_array()) {
    if (!item.is_object()) return bad("firmware: an entry is not an object");
    const auto& o = item.as_object();
    Release r;
    auto text = [&](std::string_view key, std::string& dst) -> pellix::Status {
      const auto* v = o.if_contains(key);
      if (v == nullptr || v->is_null()) return pellix::Ok();
      if (!v->is_string()) return bad(fmt::format("{}: not a text", key));
      dst = std::string(v->as_string());
      return pellix::Ok();
    };
    auto integer = [&](std::string_view key, std::int64_t& dst) -> pellix::Status {
      const auto* v = o.if_contains(key);
      if (v == nullptr || v->is_null()) return pellix::Ok();
      // Only whole numbers pass. An unsigned value is taken up to INT64_MAX, so the cast below
      // cannot turn it negative; a fraction such as 1.5 is refused.
      if (v->is_int64()) {
        dst = v->as_int64();
      } else if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        dst = static_cast<std::int64_t>(v->as_uint64());
      } else {
        return bad(fmt::format("{}: not a whole number", key));
      }
      return pellix::Ok();
    };
    PX_TRY(text("channel", r.channel));
    PX_TRY(text("id", r.id));
    PX_TRY(text("md5", r.md5));
    PX_TRY(text("sha256_checksum", r.sha256));
    PX_TRY(text("platform", r.platform));
    PX_TRY(text("product", r.product));
    PX_TRY(text("version", r.version));
    PX_TRY(integer("file_size", r.file_size));
    PX_TRY(integer("version_major", r.major));
    PX_TRY(integer("version_minor", r.minor));
    PX_TRY(integer("version_patch", r.patch));
    // A missing or odd link is not an error at this point: data_link stays empty, and CreateSemVer
    // refuses the entry only if it is the one chosen.
    if (const auto* links = o.if_contains("_links"); links && links->is_object()) {
      if (const auto* data = links->as_object().if_contains("data"); data && data->is_object()) {
        if (const auto* href = data->as_object().if_contains("href"); href && href->is_string()) {
          r.data_link = std::string(href->as_string());
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Talks to the maker's firmware services for the configured models and serves images.
class Liaison {
 public:
  // The initialisers run in the order the members are declared: client_ needs logger_ already set,
  // and it reads conf.ca_file before conf is moved into conf_. Keep that order when adding
  // members.
  Liaison(const std::string& name, const std::string& version, pellix::logger::LoggerPtr logger, FWConf conf,
          fw::Firmware initial, std::function<Clock::time_point()> now,
          BeforeQuery before_query)
      : logger_(std::move(logger)),
        client_(logger_, name, version,
                pellix::restclient::Options{.timeout = std::chrono::hours(24),
                                            .connect_timeout = std::chrono::seconds(5),
                                            .ca_file = conf.ca_file,
                                            .proxy = std::nullopt}),
        conf_(std::move(conf)),
        settings_(std::move(initial)),
        now_(std::move(now)),
        before_query_(std::move(before_query)) {}

  void SetSettings(const fw::Firmware& f) {
    // Token and channel are replaced under one lock, so a reader gets a pair that belongs
    // together.
    std::lock_guard lock(settings_mu_);
    settings_ = f;
  }

  // The release chosen for sku: from the cache while fresh, else asked of the query
  // service. Lookups of one model at the same time make one call and share its answer; a
  // failure reaches the callers that waited for it and is not kept.
  pellix::Result<fw::SemVer> Latest(const std::string& sku) {
    if (auto hit = Cached(sku)) return *hit;
    return lookups_.Do(sku, [&]() -> pellix::Result<fw::SemVer> {
      // A lookup that finished just before this one started has filled the cache.
      if (auto hit = Cached(sku)) return *hit;
      return Fetch(sku);
    });
  }

  const FWConf& conf() const { return conf_; }

 private:
  std::optional<fw::SemVer> Cached(const std::string& sku) {
    // Returns a copy, so the caller holds no lock while using it. An entry is fresh for strictly
    // less than kFresh: queried at 10:00, it still counts at 09:59 the next day and no longer at
    // 10:00. A stale entry stays in the map until Fetch overwrites it.
    std::shared_lock lock(cache_mu_);
    if (auto it = cache_.find(sku); it != cache_.end() && now_() - it->second.queried_at < kFresh) return it->second;
    return std::nullopt;
  }

  pellix::Result<fw::SemVer> Fetch(const std::string& sku) {
    // A model with no entry or no constraint fails before any network call, since there would be
    // nothing to choose a release by.
    auto product = conf_.sku.find(sku);
    if (product == conf_.sku.end() || product->second.constraint.empty()) {
      return pellix::Fail(pellix::Wrap(pellix::Error(fw::kConstraintNotFound), fmt::format("sku[{}]", sku)));
    }
    PX_ASSIGN_OR_RETURN(auto constraint, fw::ParseConstraint(product->second.constraint));
    const std::string channel = Settings().release_channel;
    PX_ASSIGN_OR_RETURN(auto releases, Query(sku, channel, 20));
    for (const auto& r : releases) {
      // An unreadable version only rules out its own entry; the rest of the list is still tried.
      auto v = fw::ParseVersion(r.version);
      if (!v) {
        logger_->Error("decoding fw semver[{}]: {:?}", r.version, v.error().message());
        continue;
      }
      // The first fitting release in the reply's order wins, not the highest version: if 2.4.1 is
      // listed before 2.5.0 and both satisfy the constraint, 2.4.1 is chosen.
      if (!constraint.Check(*v)) continue;
      PX_ASSIGN_OR_RETURN(auto chosen, CreateSemVer(r));
      // Taken only after the query has finished, so a slow service does not block readers of the
      // cache. Error paths return before this point and store nothing.
      std::unique_lock lock(cache_mu_);
      cache_[sku] = chosen;
      return chosen;
    }
    return pellix::Fail(pellix::Error(fw::kNoMatchingRelease));
  }

 public:
  pellix::Status Retrieve(pellix::http::ResponseWriter& w, const pellix::http::Request& r, const std::string& sku,
                          const std::string& name) {
    // Both names come from the request and are joined into a path below, so each must be a single
    // element: "../x" is refused for its separator and ".." by name.
    if (!PlainElement(name)) {
      return pellix::Fail(pellix::Error(fw::kBadFileName, fmt::format("invalid firmware file name {:?}", name)));
    }
    // The model names a folder too: it must not lead out of the firmware folder.
    if (!PlainElement(sku)) {
      return pellix::Fail(pellix::Error(fw::kBadFileName, fmt::format("invalid firmware model {:?}", sku)));
    }
    if (conf_.dir.empty()) {
      return pellix::Fail(pellix::Error(fw::kUnavailable, "firmware folder not configured (firmware.dir)"));
    }
    const std::string folder = conf_.dir + "/" + sku;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // The link itself is examined, not its target, so a symbolic link counts as present; Deliver
    // then fails to open it because of O_NOFOLLOW.
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      auto delivered = Deliver(w, r, sku, path);
      if (delivered) return delivered;
      // A copy that is present but fails its checks does not end the request: it is logged and the
      // image is fetched again.
      logger_->Error("delivering on disk fw file failed: {:?}, attemping download from remote server...",
                     delivered.error().message());
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return pellix::Fail(pellix::Errorf("stat {}: {}", path, ErrnoText()));
    }
    return Download(w, r, sku, folder, name);
  }

 private:
  fw::Firmware Settings() const {
    std::lock_guard lock(settings_mu_);
    return settings_;
  }

  pellix::Result<std::vector<Release>> Query(const std::string& sku, const std::string& channel, int limit) {
    auto product = conf_.sku.find(sku);
    if (product == conf_.sku.end() || product->second.platform.empty()) {
      return pellix::Fail(pellix::Wrap(pellix::Error(fw::kSkuNotFound), fmt::format("sku[{}]", sku)));
    }
    const fw::Firmware settings = Settings();
    // A list of pairs rather than a map, because "filter" occurs more than once. A product named
    // "p1" becomes "eq~~product~~p1".
    std::vector<service::http::client::KeyValue> q{
        {"filter", "eq~~product~~" + product->second.product},
        {"filter", "eq~~platform~~" + product->second.platform},
        {"limit", std::to_string(limit)},
        {"sort", "-created"},
    };
    pellix::restclient::Request req{.method = "GET"};
    // Without a token the request carries neither the Authorization header nor the channel filter.
    if (!settings.token.empty()) {
      q.push_back({"filter", "eq~~channel~~" + channel});
      req.headers.Set("Authorization", "Bearer token:" + settings.token);
    }
    auto [host, port] = HostPort(conf_.query_host);
    req.path = client_.URL("https", host, port, "/api/firmware", {service::http::client::WithQueryStrings(q)});
    // The callable passed on lets the hook ask lookups_ about callers that joined this lookup. It
    // refers to `sku` and this object, so it must not be kept beyond the call.
    if (before_query_) before_query_(sku, [this, &sku] { return lookups_.Joined(sku); });
    logger_->Info("querying remote fw server: {}", req.path);
    logger_->Trace("req: {} {}", req.method, req.path);
    // The background context is used because the answer is shared: one caller going away must not
    // cancel the lookup for the others waiting in Latest.
    PX_ASSIGN_OR_RETURN(auto resp, client_.Do(pellix::Context::Background(), req));
    if (!resp.Success()) return pellix::Fail(RemoteError(resp.body));
    auto body = resp.Json();
    if (!body) return pellix::Fail(pellix::Wrap(std::move(body).error(), "failed to decode body"));
    auto releases = DecodeReply(*body);
    if (!releases) return pellix::Fail(pellix::Wrap(std::move(releases).error(), "failed to decode body"));
    if (releases->empty()) return pellix::Fail(pellix::Error(fw::kEmptyResponse));
    return releases;
  }

  pellix::Result<fw::SemVer> CreateSemVer(const Release& r) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = r.data_link.find('/', start)) != std::string::npos; start = at + 1) {
      parts.push_back(r.data_link.substr(start, at - start));
    }
    parts.push_back(r.data_link.substr(start));
    // The file name is made of the last two elements, so "a/b/c.bin" gives "b/c.bin". Fewer than
    // three elements, including an empty link, is an error.
    if (parts.size() < 3) return pellix::Fail(pellix::Errorf("not enough elements in link[{}]", r.data_link));
    // The digest is decoded to raw bytes because the base64 form must encode those, not the hex
    // text. An empty sha256 passes here as an empty digest, and ValidSha256 then refuses it.
    auto digest = FromHex(r.sha256);
    if (!digest) return pellix::Fail(pellix::Errorf("encoding/hex: invalid byte in {:?}", r.sha256));
    PX_ASSIGN_OR_RETURN(auto version, fw::ParseVersion(r.version));
    return fw::SemVer{.id = r.id,
                      .product = r.product,
                      .platform = r.platform,
                      .channel = r.channel,
                      .major = r.major,
                      .minor = r.minor,
                      .patch = r.patch,
                      .filename = parts[parts.size() - 2] + "/" + parts.back(),
                      .size = r.file_size,
                      .sha256_hex = r.sha256,
                      .sha256_base64 = pellix::strconv::EncodeBase64(*digest),
                      .md5 = r.md5,
                      .link = r.data_link,
                      .version = version,
                      .queried_at = now_()};
  }

  // Whether the open file hashes to `expected` (lower-case hex); rewinds it.
  bool ValidSha256(const std::string& expected, int fd) {
    // Without a known digest nothing can match, so the file counts as not valid.
    if (expected.empty()) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        // A read interrupted by a signal is repeated; treating it as a failure would reject a good
        // file.
        if (errno == EINTR) continue;
        logger_->Error("io copy for sha256 validation: {:?}", ErrnoText());
        return false;
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    // Hashing leaves the offset at the end of the file. Without this rewind the copy loop in
    // Deliver would read nothing.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      logger_->Error("resetting file pointer after sha 256 check: {:?}", ErrnoText());
      return false;
    }
    logger_->Debug("checksum[{}] on-disk checksum[{}]", expected, hex);
    return hex == expected;
  }

  pellix::Status Deliver(pellix::http::ResponseWriter& w, const pellix::http::Request& r, const std::string& sku,
                         const std::string& path) {
    // Size check, digest and copy all use this one descriptor, so a path replaced in the meantime
    // cannot swap in another file between check and copy.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return pellix::Fail(pellix::Errorf("open {}: {}", path, ErrnoText()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return pellix::Fail(pellix::Errorf("stat {}: {}", path, ErrnoText()));
    // Opening a directory read-only succeeds too, so the type has to be checked after the open.
    if (!S_ISREG(st.st_mode)) return pellix::Fail(pellix::Errorf("{}: not a regular file", path));
    auto release = Latest(sku);
    // A failed lookup is only logged here, then handled below like a mismatch: the file isn't
    // served without a size and digest to compare it with.
    if (!release) logger_->Warn("file is present but couldn't retrieve sha256: {:?}", release.error().message());
    // The size is checked before the digest: a short or long copy never passes.
    if (!release || st.st_size != release->size || !ValidSha256(release->sha256_hex, fd.get())) {
      return pellix::Fail(pellix::Error(fw::kChecksumFailed));
    }
    // The headers are set only after the checks, so a refused copy leaves the response untouched
    // for the download that Retrieve tries next.
    w.Header().Set("Content-Length", std::to_string(st.st_size));
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("X-SHA256-Checksum", release->sha256_base64);
    // Sends each piece to the response and counts it for the log. The null signal gives this
    // writer its own, as no other request waits for this copy.
    downloads::Writer out([&w](std::string_view data) { return w.Write(data); }, logger_, st.st_size, nullptr,
                          release->version.String());
    logger_->Info("delivering pre-downloaded fw file to device: product[{}] file[{}]", sku, path);
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return pellix::Fail(pellix::Errorf("copying data: {}", ErrnoText()));
      if (n == 0) break;
      if (auto ws = out.Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !ws) {
        return pellix::Fail(pellix::Errorf("copying data: {}", ws.error().message()));
      }
    }
    logger_->Info("[{}] of [{}] bytes written to device[{}]", out.BytesTransferred(), st.st_size, r.remote_addr);
    return pellix::Ok();
  }

  // Fetches the image into the folder, checks its size and digest, and serves it from there.
  pellix::Status Download(pellix::http::ResponseWriter& w, const pellix::http::Request& r, const std::string& sku,
                          const std::string& folder, const std::string& name) {
    auto done = std::make_shared<downloads::Done>();
    // Declared before the writer, whose destination refers to it. A waiting request may keep the
    // writer alive after this function returns, but it only calls Wait and never Write.
    Fd file;
    // The total is 0 and the version empty because neither is known before the lookup below;
    // SetTotal fills in the size when the response begins.
    auto writer = std::make_shared<downloads::Writer>(
        [&file](std::string_view data) { return pellix::fileio::WriteAll(file.get(), data); },
        logger_, 0, done, "");
    // Looking up a running fetch and registering this one is one step.
    if (auto running = downloads_.AddIfAbsent(name, writer)) {
      // Drops the unused writer now, which ends its reporter thread; otherwise it would go on
      // logging progress for as long as this request waits.
      writer.reset();
      logger_->Warn("duplicated file[{}] download requested by device ip[{}], waiting for completion...", name, r.remote_ip);
      // Wakes when the running fetch ends, whether it succeeded or failed. Deliver then judges the
      // file for itself, so after a failed fetch this request gets an error and starts no download
      // of its own.
      running->Wait();
      logger_->Info("duplicated file[{}] download done, delivering to device ip[{}]...", name, r.remote_ip);
      return Deliver(w, r, sku, folder + "/" + name);
    }
    // Its destructor runs on every return below, so an early error cannot leave the name
    // registered or its waiters blocked. It is declared after the writer and so is destroyed while
    // the writer still exists. On success Finish has already been called, and the second call
    // changes nothing.
    struct Unregister {
      downloads::Outstanding& table;
      const std::string& name;
      downloads::Writer& writer;
      ~Unregister() {
        writer.Finish();  // releases the requests waiting for this fetch
        table.Remove(name);
      }
    } unregister{downloads_, name, *writer};

    // The release is needed before the transfer starts, as its size stands in when the response
    // announces no length. The lookup also fills the cache that Deliver uses.
    auto release = Latest(sku);
    if (!release) return pellix::Fail(pellix::Wrap(std::move(release).error(), "retrieving latest fw"));
    auto product = conf_.sku.find(sku);
    if (product == conf_.sku.end() || product->second.product.empty()) return pellix::Fail(pellix::Error(fw::kSkuNotFound));

    logger_->Info("new fw download initiated: sku[{}] file[{}]", sku, name);
    const std::string path = folder + "/" + name;
    // Keeps the local cause when the folder or file cannot be created, so the caller gets that
    // error and not the client's report of an aborted request.
    std::optional<pellix::Error> setup_failure;
    // A negative value means that the response gave no usable length.
    std::int64_t announced = -1;
    // Passes the response to the code here: Begin calls the lambda set below, and Write goes
    // through the writer so that the bytes are counted. The writer pointer is borrowed; both live
    // until the request is over.
    struct FileSink final : pellix::restclient::Sink {
      std::function<pellix::Status(long, const pellix::restclient::Headers&)> begin;
      downloads::Writer* out = nullptr;
      pellix::Status Begin(long status, const pellix::restclient::Headers& headers) override { return begin(status, headers); }
      pellix::Status Write(std::string_view chunk) override { return out->Write(chunk); }
    } sink;
    auto open_file = [&]() -> pellix::Status {
      // A repeated Begin keeps the open file instead of truncating it.
      if (file) return pellix::Ok();
      // The firmware folder itself is made too on a console's first image.
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec) {
        setup_failure = pellix::Errorf("ensuring fw folder present: mkdir {}: {}", folder, ec.message());
        return pellix::Fail(*setup_failure);
      }
      // The file is opened only when a response begins, so a failed connection does not truncate a
      // copy already on disk. O_NOFOLLOW refuses a symbolic link at this path.
      file = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (!file) {
        setup_failure = pellix::Errorf("creating file: {:?}", fmt::format("open {}: {}", path, ErrnoText()));
        return pellix::Fail(*setup_failure);
      }
      return pellix::Ok();
    };
    sink.out = writer.get();
    sink.begin = [&](long, const pellix::restclient::Headers& headers) -> pellix::Status {
      if (auto cl = headers.Get("Content-Length"); !cl.empty()) {
        try {
          // "1000" gives 1000, and "abc" throws and leaves -1. A negative number parses, but the
          // tests for >= 0 treat it as unknown.
          announced = std::stoll(cl);
        } catch (const std::exception&) {
          announced = -1;
        }
      }
      writer->SetTotal(announced >= 0 ? announced : release->size);
      return open_file();
    };
    auto [host, port] = HostPort(conf_.download_host);
    pellix::restclient::Request req{
        .method = "GET",
        .path = client_.URL("https", host, port,
                            fmt::format("/data/{}/{}", product->second.product, name)),
        .sink = &sink};
    // Runs under the request's own context, unlike the shared version query.
    auto resp = client_.Do(r.ctx, std::move(req));
    // Checked before resp, because a failure returned from Begin is a local one and the client's
    // error would hide it.
    if (setup_failure) return pellix::Fail(*setup_failure);
    if (!resp) {
      file.Reset();
      if (writer->BytesTransferred() > 0) (void)::unlink(path.c_str());
      return pellix::Fail(pellix::Errorf("copying data: {}", resp.error().message()));
    }
    if (!resp->Success()) return pellix::Fail(RemoteError(resp->body));
    const std::int64_t got = writer->BytesTransferred();
    logger_->Info("[{}] of [{}] bytes written to file[{}] and device[{}]", got, announced, path, r.remote_addr);
    // With 100 bytes announced and 60 received, the file is removed and the error reads "[60] of
    // [100] bytes". An announced length that differs from the release's size is caught later, in
    // Deliver.
    const std::int64_t want = announced >= 0 ? announced : release->size;
    // Release gives up ownership so that the descriptor isn't closed a second time by Fd. Closing
    // here also brings a late write error into the log.
    if (::close(file.Release()) != 0) logger_->Error("closing file[{}]: {:?}", path, ErrnoText());
    if (got != want) {
      logger_->Error("incomplete download, clearing file...");
      if (::unlink(path.c_str()) != 0) logger_->Error("clearning file: {:?}", ErrnoText());
      return pellix::Fail(pellix::Errorf("incomplete download: [{}] of [{}] bytes", got, want));
    }
    // The copy is complete: requests waiting for it go on while this one is served.
    writer->Finish();
    // Served only once the copy on disk matches the release.
    auto served = Deliver(w, r, sku, path);
    // Only a checksum failure removes the file. Other errors, such as a device that drops the
    // connection halfway, leave the complete copy for the next request.
    if (!served && pellix::Is(served.error(), fw::kChecksumFailed)) {
      logger_->Error("downloaded fw file[{}] failed its checksum, clearing file...", path);
      if (::unlink(path.c_str()) != 0) logger_->Error("clearning file: {:?}", ErrnoText());
    }
    return served;
  }

  pellix::logger::LoggerPtr logger_;
  service::http::client::HttpClient client_;
  // Never changes after construction, so it is read without a lock.
  const FWConf conf_;
  mutable std::mutex settings_mu_;  // guards settings_ (token and channel replaced together)
  fw::Firmware settings_;
  // Gives both the time stored in queried_at and the time it is compared with, so freshness
  // follows one clock.
  std::function<Clock::time_point()> now_;
  std::shared_mutex cache_mu_;  // guards cache_
  std::map<std::string, fw::SemVer> cache_;
  pellix::thread::SingleFlight<std::string, pellix::Result<fw::SemVer>> lookups_;  // by model
  BeforeQuery before_query_;  // may be empty
  // The running downloads by file name; requests for a listed name wait in Download instead of
  // fetching.
  downloads::Outstanding downloads_;
};

// Holds what outlives a single configuration: the last firmware record, the port and the
// subscription. The Liaison is replaced on Subscribe and dropped on Unsubscribe, while requests
// already running keep their own reference to it.
class ManagerImpl final : public Manager {
 public:
  ManagerImpl(tavcore::TavCore& tavcore, pellix::logger::LoggerPtr logger, Options options)
      : tavcore_(tavcore), logger_(std::move(logger)), options_(std::move(options)) {
    // Empty options get real defaults here, so later code calls both without checking.
    if (!options_.now) options_.now = [] { return Clock::now(); };
    if (!options_.hosts) options_.hosts = network::GetHosts;
  }
  // The subscription's callback uses mu_ and the fields after it, which are destroyed before
  // subscription_. Ending the subscription here keeps a late change from reaching destroyed
  // members.
  ~ManagerImpl() override { Unsubscribe(); }

  void Subscribe(const SubscribeArgs& args) override {
    std::shared_ptr<Liaison> liaison;
    if (args.firmware) {
      auto conf = DecodeFWConf(*args.firmware);
      // A section that can't be decoded still yields a Liaison, with an empty configuration. Its
      // requests then fail with their own errors, such as an unknown model or a folder that is not
      // configured.
      if (!conf) logger_->Error("decoding firmware config: {:?}", conf.error().message());
      // CurrentFirmware locks mu_, which is not recursive, so the Liaison is built before the lock
      // below is taken.
      liaison = std::make_shared<Liaison>(args.name, args.version, logger_, conf.value_or(FWConf{}), CurrentFirmware(),
                                          options_.now, options_.before_query);
    } else {
      logger_->Warn("No firmware settings found in conf, fw server client will not be instantiated.");
    }
    {
      std::lock_guard lock(mu_);
      public_port_ = args.public_port;
      liaison_ = liaison;
      if (liaison) {
        // The hook holds only a weak reference, so a copy of it still in use does not keep a
        // dropped Liaison alive; a call after that does nothing.
        std::weak_ptr<Liaison> weak = liaison;
        hook_ = [weak](const fw::Firmware& f) {
          if (auto l = weak.lock()) l->SetSettings(f);
        };
      }
    }
    // Comes last and outside the lock: OnChanged takes mu_ itself, and a record delivered at once
    // must find the Liaison and its hook in place.
    subscription_.Subscribe(tavcore_.Firmware(), [this](const tavcore::system::Firmware& f) { OnChanged(f); });
  }

  void Unsubscribe() override {
    // The subscription ends before the state is cleared, since a change arriving afterwards would
    // fill firmware_ again. It is also done without holding mu_, which OnChanged needs.
    subscription_.Unsubscribe();
    std::lock_guard lock(mu_);
    liaison_.reset();
    hook_ = nullptr;
    firmware_ = {};
  }

  fw::Firmware CurrentFirmware() const override {
    std::lock_guard lock(mu_);
    return firmware_;
  }

  void SetHook(fw::Hook hook) override {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  pellix::Result<fw::Comparison> Compare(const std::string& current, const std::string& sku_in) override {
    auto liaison = Liaison_();
    if (!liaison) return pellix::Fail(pellix::Error(fw::kUnavailable));
    // Models are stored in lower case by DecodeFWConf, so the name is lowered before each lookup.
    const std::string sku = Lower(sku_in);
    auto chosen = liaison->Latest(sku);
    if (!chosen) return pellix::Fail(pellix::Wrap(std::move(chosen).error(), "comparing fw versions"));
    fw::Comparison out{.chosen = *chosen};
    auto cur = fw::ParseVersion(current);
    // With 2.4.0 on the device and 2.4.1 chosen, an update is available. An unreadable current
    // version gives false here, but NeedsUpgrade then fails on it and the whole call returns an
    // error.
    out.update_available = cur && chosen->version > *cur;
    auto needs = NeedsUpgrade(*liaison, current, sku);
    if (!needs) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "checking fulfillment of min ver"));
    out.needs_upgrade = *needs;
    return out;
  }

  pellix::Status RetrieveFWFile(pellix::http::ResponseWriter& w, const pellix::http::Request& r, const std::string& sku,
                                const std::string& name) override {
    auto liaison = Liaison_();
    if (!liaison) return pellix::Fail(pellix::Error(fw::kUnavailable));
    return liaison->Retrieve(w, r, Lower(sku), name);
  }

  pellix::Result<std::string> UpgradeFWRequest(const std::string& path) override {
    PX_ASSIGN_OR_RETURN(auto hosts, options_.hosts());
    if (hosts.empty()) {
      return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no console address to offer devices"));
    }
    std::int64_t port;
    {
      std::lock_guard lock(mu_);
      port = public_port_;
    }
    // The first host is the one offered. The path is appended as it stands, so it has to bring its
    // own leading slash.
    return fmt::format("https://{}:{}{}", hosts.front().address, port, path);
  }

 private:
  std::shared_ptr<Liaison> Liaison_() const {
    // The lock covers only the copying of the pointer. The caller then works without mu_, and its
    // reference keeps the Liaison alive through a long download even if Unsubscribe runs
    // meanwhile.
    std::lock_guard lock(mu_);
    return liaison_;
  }

  pellix::Result<bool> NeedsUpgrade(Liaison& liaison, const std::string& current, const std::string& sku) {
    PX_ASSIGN_OR_RETURN(auto cur, fw::ParseVersion(current));
    auto product = liaison.conf().sku.find(sku);
    if (product == liaison.conf().sku.end() || product->second.constraint.empty()) {
      return pellix::Fail(pellix::Wrap(pellix::Error(fw::kConstraintNotFound), fmt::format("sku[{}]", sku)));
    }
    PX_ASSIGN_OR_RETURN(auto constraint, fw::ParseConstraint(product->second.constraint));
    auto reasons = constraint.Validate(cur);
    // A version that satisfies the constraint needs no upgrade, whatever newer release exists;
    // Compare reports that one through update_available.
    if (reasons.empty()) return false;
    PX_ASSIGN_OR_RETURN(auto chosen, liaison.Latest(sku));
    // Breaking the constraint is not enough: the chosen release must also be newer. A device on
    // 3.0.0 with 2.4.1 chosen gets false, so no downgrade is demanded.
    if (cur < chosen.version) {
      std::string quoted;
      for (const auto& reason : reasons) quoted += (quoted.empty() ? "" : " ") + fmt::format("{:?}", reason);
      logger_->Warn("current dev fw[{}] doesn't satisfy constraint[{}], reasons: [{}]", current, constraint.String(), quoted);
      return true;
    }
    return false;
  }

  void OnChanged(const tavcore::system::Firmware& f) {
    logger_->Debug("FWConf on changed.");
    fw::Hook hook;
    fw::Firmware record;
    {
      std::lock_guard lock(mu_);
      firmware_ = fw::Firmware{.token = f.token, .release_channel = f.release_channel};
      record = firmware_;
      hook = hook_;
    }
    // Called on copies after the lock is released, so a hook may call CurrentFirmware or SetHook
    // without a deadlock.
    if (hook) hook(record);
  }

  // Held by reference, so it has to outlive the manager.
  tavcore::TavCore& tavcore_;
  pellix::logger::LoggerPtr logger_;
  Options options_;
  tavcore::Subscription<tavcore::system::Firmware> subscription_;
  mutable std::mutex mu_;  // guards the fields below
  std::int64_t public_port_ = 0;
  std::shared_ptr<Liaison> liaison_;
  fw::Hook hook_;
  fw::Firmware firmware_;
};

}  // namespace

pellix::Result<FWConf> DecodeFWConf(const boost::json::value& section) {
  FWConf c;
  // A null section is valid and gives an empty configuration. Names are matched without regard to
  // case, and the first member of a wrong type fails the whole section.
  if (section.is_null()) return c;
  if (!section.is_object()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "firmware: not an object"));
  const auto& o = section.as_object();
  PX_ASSIGN_OR_RETURN(c.dir, Text(o, "dir"));
  PX_ASSIGN_OR_RETURN(c.query_host, Text(o, "queryHost"));
  PX_ASSIGN_OR_RETURN(c.download_host, Text(o, "downloadHost"));
  PX_ASSIGN_OR_RETURN(c.ca_file, Text(o, "caFile"));
  if (const auto* skus = Member(o, "sku"); skus && !skus->is_null()) {
    if (!skus->is_object()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "sku: not an object"));
    for (const auto& kv : skus->as_object()) {
      if (!kv.value().is_object()) {
        return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("sku.{}: not an object", std::string(kv.key()))));
      }
      const auto& p = kv.value().as_object();
      Product prod;
      PX_ASSIGN_OR_RETURN(prod.product, Text(p, "product"));
      PX_ASSIGN_OR_RETURN(prod.platform, Text(p, "platform"));
      PX_ASSIGN_OR_RETURN(prod.constraint, Text(p, "constraint"));
      // Keys are lowered to match the names the manager looks up. Two keys that differ only in
      // case fall together, and the later one replaces the earlier.
      c.sku[Lower(std::string(kv.key()))] = std::move(prod);
    }
  }
  return c;
}

std::unique_ptr<Manager> New(tavcore::TavCore& tavcore, pellix::logger::LoggerPtr logger, Options options) {
  // The new manager has no Liaison and no subscription until Subscribe is called.
  return std::make_unique<ManagerImpl>(tavcore, std::move(logger), std::move(options));
}

}  // namespace brevane::internal::firmware
