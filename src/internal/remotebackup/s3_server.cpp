/*
 * Manages S3 remotes held by rclone and supplies the pieces that the other object stores share. A
 * manager call goes through a Base method, which sets a deadline, calls the rclone adapter and
 * translates its error. Listing has a second step: an empty result leads to a stat, and for a
 * remote without region that stat first asks S3 for the bucket's region with a request signed
 * here. Stored remotes can be recreated without their secret; before a run, the hook reads the
 * secret from the stored remote and hands it on as an overwrite parameter.
 */
#include "internal/remotebackup/s3_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/s3_compatible.h"
#include "pkg/tvorm/codec.h"
#include "pellix/clock/utc.h"

namespace tavix::remotebackup {

namespace rclone = pkg::rclone;
using pellix::Context;
using pellix::Error;
using pellix::Status;

// The first deadline bounds work on the remote's content (list, stat, make, move), the second one
// work on the stored configuration (create, read, delete).
S3ServerSettings ReadS3ServerSettings(const brevane::application::Config& section) {
  return S3ServerSettings{
      .connection_timeout = section.GetDuration("connectionTimeout"),
      .rclone_operation_timeout = section.GetDuration("rcloneOperationTimeout"),
  };
}

// The two sources rank differently by field: for the account id the task's value wins over the
// account's, for the access key the account's non-empty value wins over the task's. Secret key and
// region are not filled in, so the remote made from this has neither.
S3CompatibleServerConfig S3RecreateConfigFromTaskAccount(const std::optional<model::RemoteBackupAccount>& account,
                                                        const model::RemoteBackupTask& task) {
  S3CompatibleServerConfig c;
  c.name = TaskRemoteName(task.id);
  c.type = task.remote.type;
  if (account) c.account_id = account->id;
  if (task.remote.account_id) c.account_id = *task.remote.account_id;
  // An account with an empty remote_account falls through to the task's key; with neither present
  // the access key stays empty.
  if (account && !account->remote_account.empty()) {
    c.access_key = account->remote_account;
  } else if (task.remote.access_key) {
    c.access_key = *task.remote.access_key;
  }
  if (task.remote.root_path) c.root_path = *task.remote.root_path;
  return c;
}

// The first value is the region id that goes into a remote's configuration, the second is a label
// for display.
std::vector<RemoteBackupRegion> S3Regions() {
  return {
      {"us-east-1", "N. Virginia"},
      {"us-east-2", "Ohio"},
      {"us-west-1", "N. California"},
      {"us-west-2", "Oregon"},
      {"af-south-1", "Cape Town"},
      {"ap-south-1", "Mumbai"},
      {"ap-south-2", "Hyderabad"},
      {"ap-east-1", "Hong Kong"},
      {"ap-east-2", "Taipei"},
      {"ap-southeast-1", "Singapore"},
      {"ap-southeast-2", "Sydney"},
      {"ap-southeast-3", "Jakarta"},
      {"ap-southeast-4", "Melbourne"},
      {"ap-southeast-5", "Malaysia"},
      {"ap-southeast-7", "Thailand"},
      {"ap-northeast-1", "Tokyo"},
      {"ap-northeast-2", "Seoul"},
      {"ap-northeast-3", "Osaka"},
      {"ca-central-1", "Canada - Central"},
      {"ca-west-1", "Canada - Calgary"},
      {"eu-central-1", "Frankfurt"},
      {"eu-west-1", "Ireland"},
      {"eu-west-2", "London"},
      {"eu-south-1", "Milan"},
      {"eu-south-2", "Spain"},
      {"eu-west-3", "Paris"},
      {"eu-north-1", "Stockholm"},
      {"eu-central-2", "Zurich"},
      {"il-central-1", "Tel Aviv"},
      {"mx-central-1", "Mexico"},
      {"me-south-1", "Bahrain"},
      {"me-central-1", "UAE"},
      {"sa-east-1", "São Paulo"},
      {"us-gov-east-1", "AWS GovCloud - US-East"},
      {"us-gov-west-1", "AWS GovCloud - US-West"},
  };
}

// Labels repeat here, for example "N. Virginia" for both us-east-1 and us-east-2, so a region must
// be identified by its id and not by its label.
std::vector<RemoteBackupRegion> WasabiRegions() {
  return {
      {"ap-northeast-1", "Tokyo"},  {"ap-northeast-2", "Osaka"},        {"ap-southeast-1", "Singapore"},
      {"ap-southeast-2", "Sydney"}, {"ca-central-1", "Toronto"},        {"eu-central-1", "Amsterdam"},
      {"eu-central-2", "Frankfurt"}, {"eu-south-1", "Milan"},           {"eu-west-1", "United Kingdom"},
      {"eu-west-2", "Paris"},       {"eu-west-3", "United Kingdom"},    {"us-central-1", "Texas"},
      {"us-east-1", "N. Virginia"}, {"us-east-2", "N. Virginia"},       {"us-west-1", "Oregon"},
  };
}

// Picks the region out of the answer by plain text search instead of an XML parser. An empty
// element gives "", which is how S3 reports us-east-1. A missing or cut-off element and a value
// that cannot be a region id are errors of kind kInvalid.
pellix::Result<std::string> ParseBucketLocation(std::string_view xml) {
  static constexpr std::string_view kTag = "<LocationConstraint";
  const auto open = xml.find(kTag);
  if (open == std::string_view::npos) return pellix::Fail(Error(pellix::Kind::kInvalid, "bucket location: no LocationConstraint"));
  const auto after = open + kTag.size();
  // The tag name must end here: a longer name such as "<LocationConstraintX>" is refused, while an
  // attribute after a space or line break is accepted.
  if (after < xml.size() && xml[after] != '>' && xml[after] != ' ' && xml[after] != '/' && xml[after] != '\t' &&
      xml[after] != '\n' && xml[after] != '\r') {
    return pellix::Fail(Error(pellix::Kind::kInvalid, "bucket location: no LocationConstraint"));
  }
  const auto end = xml.find('>', after);
  if (end == std::string_view::npos) return pellix::Fail(Error(pellix::Kind::kInvalid, "bucket location: unterminated element"));
  // A self-closing element has no text to read. The character before '>' tells: for
  // "<LocationConstraint/>" it is '/', for "<LocationConstraint>" it is the last letter of the
  // name.
  if (xml[end - 1] == '/') return std::string();  // <LocationConstraint .../>
  const auto close = xml.find('<', end + 1);
  if (close == std::string_view::npos) return pellix::Fail(Error(pellix::Kind::kInvalid, "bucket location: unterminated element"));
  std::string_view value = xml.substr(end + 1, close - end - 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\n' || value.front() == '\r' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\n' || value.back() == '\r' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  // The old S3 name for Ireland. It has to be mapped before the character check, which would
  // refuse its capital letters.
  if (value == "EU") return std::string("eu-west-1");
  // Lets through lower-case letters, digits and '-', so the text taken from the answer can go into
  // a remote's configuration without further quoting or markup in it. An empty value passes.
  for (const char ch : value) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return pellix::Fail(Error(pellix::Kind::kInvalid, "bucket location: not a region id"));
  }
  return std::string(value);
}

namespace {

// Writes two lower-case digits per byte, high half first: 0x3f becomes "3f". Signature version 4
// requires lower case.
std::string Hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}
std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
  return Hex(md.data(), md.size());
}
// Returns the raw 32 bytes and not hex, because the signing key is made by feeding one result into
// the next as key. The explicit length keeps zero bytes inside the string.
std::string Hmac(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       md.data(), &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

// Asks S3 in which region a bucket lies, with one signed GET. Clock and transport come from the
// options, so both can be replaced; without a clock the system's is used.
class s3BucketLocator final : public BucketLocator {
 public:
  explicit s3BucketLocator(S3BucketLocatorOptions o) : o_(std::move(o)) {
    if (!o_.now) o_.now = [] { return std::chrono::system_clock::now(); };
    host_ = o_.endpoint.substr(o_.endpoint.find("://") == std::string::npos ? 0 : o_.endpoint.find("://") + 3);
    if (auto slash = host_.find('/'); slash != std::string::npos) host_.resize(slash);
    // The answer is a single short element, so the body is capped at 64 KiB (64 << 10 = 65536
    // bytes).
    client_ = std::make_unique<pellix::restclient::Client>(pellix::restclient::Options{
        .base_url = o_.endpoint, .timeout = o_.timeout, .max_body_bytes = 64u << 10, .transport = o_.transport});
  }

  pellix::Result<std::string> GetBucketLocation(const Context& ctx, std::string_view access_key, std::string_view secret_key,
                                                std::string_view bucket) override {
    // Without a bucket the path would be "/", which addresses the service and not a bucket, so no
    // request is made.
    if (bucket.empty()) return pellix::Fail(Error(pellix::Kind::kInvalid, "bucket location: no bucket"));
    // The signed time has whole seconds. The same amz_date string goes into the signature and the
    // header, since the two must agree to the character.
    const auto now = std::chrono::floor<std::chrono::seconds>(o_.now());
    const std::string amz_date = fmt::format("{:%Y%m%dT%H%M%SZ}", pellix::clock::UtcTm(now));
    const std::string path = "/" + pellix::restclient::EscapeSegment(bucket);
    const std::string payload = Sha256Hex("");
    // The region is fixed because the bucket's own is what is being asked for. The query is signed
    // as "location=": the canonical form writes the '=' even for a parameter without value.
    const std::string authorization =
        s3detail::SigV4Authorization(host_, path, "location=", amz_date, access_key, secret_key, "us-east-1");

    pellix::restclient::Request req;
    req.method = "GET";
    req.path = path;
    req.query = {{"location", ""}};
    // These two headers are named in the signature, and their values must be the ones that were
    // signed; a change here needs the same change in SigV4Authorization.
    req.headers.Set("x-amz-date", amz_date);
    req.headers.Set("x-amz-content-sha256", payload);
    req.headers.Set("Authorization", authorization);
    PX_ASSIGN_OR_RETURN(auto resp, client_->Do(ctx, std::move(req)));
    if (!resp.Success()) {
      // A 403 means the keys were refused or lack the right to ask; other failures, a missing
      // bucket among them, are reported as unavailable.
      return pellix::Fail(Error(resp.status == 403 ? pellix::Kind::kPermission : pellix::Kind::kUnavailable,
                                fmt::format("get bucket location {}: status {}: {}", bucket, resp.status, ErrorCode(resp.body))));
    }
    return ParseBucketLocation(resp.body);
  }

 private:
  // The <Code> of an S3 error answer ("" when none): never the whole body.
  static std::string ErrorCode(std::string_view body) {
    const auto open = body.find("<Code>");
    if (open == std::string_view::npos) return "";
    const auto close = body.find("</Code>", open);
    // The distance includes the six characters of "<Code>", so a code may have up to 64
    // characters. For "<Code>NoSuchBucket</Code>" it is 18, and the 12 characters after the tag
    // are returned.
    if (close == std::string_view::npos || close - open > 70) return "";
    return std::string(body.substr(open + 6, close - open - 6));
  }

  S3BucketLocatorOptions o_;
  std::string host_;
  std::unique_ptr<pellix::restclient::Client> client_;
};

}  // namespace

std::shared_ptr<BucketLocator> NewS3BucketLocator(S3BucketLocatorOptions options) {
  return std::make_shared<s3BucketLocator>(std::move(options));
}

namespace s3detail {

// Works in the three steps of the scheme: hash the canonical request, sign that hash together with
// time and scope, and put the result into the header value. The payload hash is that of an empty
// body, so the function does not fit a request that sends one.
std::string SigV4Authorization(std::string_view host, std::string_view path, std::string_view query, std::string_view amz_date,
                               std::string_view access_key, std::string_view secret_key, std::string_view region) {
  static constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";
  const std::string payload = Sha256Hex("");
  // The first eight characters of amz_date are the day, which ties both the scope and the signing
  // key to it.
  const std::string day(amz_date.substr(0, 8));
  // The header lines must be in the order of kSignedHeaders, which is alphabetical. Each ends with
  // a line break and one more closes the block, hence the empty line before the list of names.
  const std::string canonical = fmt::format("GET\n{}\n{}\nhost:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n\n{}\n{}", path, query,
                                            host, payload, amz_date, kSignedHeaders, payload);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", day, region);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, Sha256Hex(canonical));
  // Read from the inside out: the secret signs the day, that result the region, then the service,
  // then the fixed ending. The order and the parts have to match scope, or the server computes
  // another key.
  const std::string key = Hmac(Hmac(Hmac(Hmac("AWS4" + std::string(secret_key), day), region), "s3"), "aws4_request");
  const std::string mac = Hmac(key, to_sign);
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", access_key, scope, kSignedHeaders,
                     Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()));
}

// Non-interactive creation is requested each time, as nobody could answer a question from rclone.
// Without a root path the key is not stored at all, and RootPathOf later reads that as "".
std::vector<rclone::CreateConfigOption> CreateOptions(const S3CompatibleServerConfig& config) {
  std::vector<rclone::CreateConfigOption> opts{rclone::WithCreateConfigNonInteractive()};
  if (!config.root_path.empty()) opts.push_back(rclone::WithCreateConfigParameter(std::string(rclone::kParamRootPath), config.root_path));
  return opts;
}

Status Base::DeleteConfig(const Context& ctx, std::string_view name) {
  const Limited c(ctx, o_.settings.rclone_operation_timeout);
  if (auto st = o_.adapter->DeleteConfig(c.ctx(), name); !st) return pellix::Fail(ParseRcloneError(std::move(st).error()));
  o_.log->Debug("delete config {}", name);
  return pellix::Ok();
}

// Removes the old remote and makes it anew under the name derived from the task id. The result of
// the deletion is dropped whatever its cause, so a failure there ends the call only if
// CreateConfig fails as well. CreateConfig is the one of the concrete manager.
Status Base::RecreateConfig(const Context& ctx, const model::RemoteBackupTask& task,
                            const std::optional<model::RemoteBackupAccount>& account) {
  const S3CompatibleServerConfig config = S3RecreateConfigFromTaskAccount(account, task);
  (void)DeleteConfig(ctx, config.name);  // there may be none
  PX_TRY(CreateConfig(ctx, config));
  o_.log->Info("recreated secretless remote {} for task {} (type={})", config.name, tvorm::ToString(task.id), config.type);
  return pellix::Ok();
}

// The options may carry an overwrite remote, in which case fs is "". They are taken by value
// because the folders-only option is added to them here.
pellix::Result<std::vector<DirEntry>> Base::ListFolders(const Context& ctx, std::string_view fs, std::string_view path,
                                                        std::vector<rclone::ListOption> options,
                                                        const std::function<Status()>& stat) {
  options.insert(options.begin(), rclone::WithListDirsOnly(true));
  std::vector<rclone::DirEntry> listed;
  {
    // The block ends this deadline before stat runs, so the check gets a full deadline of its own
    // and not what the listing left over. A call can therefore take longer than one
    // connection_timeout.
    const Limited c(ctx, o_.settings.connection_timeout);
    auto got = o_.adapter->List(c.ctx(), fs, path, options);
    if (!got) return pellix::Fail(ParseRcloneError(std::move(got).error()));
    listed = std::move(*got);
  }
  // Object stores have no real folders, so an empty listing alone does not show whether the path
  // exists. An error from stat becomes the result; success means an empty folder.
  if (listed.empty()) {
    PX_TRY(stat());
    return std::vector<DirEntry>{};
  }
  return ToDirEntries(listed);
}

// The closure refers to the arguments by reference, which is fine as ListFolders calls it before
// returning. StatDir is virtual, so each kind of store brings its own way to check the path.
pellix::Result<std::vector<DirEntry>> Base::ListDir(const Context& ctx, std::string_view name, std::string_view path) {
  const std::string fs = std::string(name) + ":";
  PX_ASSIGN_OR_RETURN(auto entries, ListFolders(ctx, fs, path, {}, [&] { return StatDir(ctx, name, path, {}); }));
  o_.log->Debug("list dir {}:{}: {}", name, path, DescribeEntries(entries));
  return entries;
}

Status Base::MoveDir(const Context& ctx, std::string_view name, std::string_view from, std::string_view to) {
  const Limited c(ctx, o_.settings.connection_timeout);
  const std::string src = fmt::format("{}:{}", name, from), dst = fmt::format("{}:{}", name, to);
  // The two options treat empty folders as part of the move: the first makes them at the target,
  // the second removes them at the source. Without them the folder tree would not move as a whole.
  if (auto st = o_.adapter->Move(c.ctx(), src, dst, {rclone::WithMoveCreateEmptySrcDirs(true), rclone::WithMoveDeleteEmptySrcDirs(true)});
      !st) {
    return pellix::Fail(ParseRcloneError(std::move(st).error()));
  }
  o_.log->Debug("move dir {}:{} to {}:{}", name, from, name, to);
  return pellix::Ok();
}

// Has three outcomes: a translated rclone error, kErrDirNotFound when rclone answers that there is
// no such item, and success.
Status Base::StatPlain(const Context& ctx, std::string_view name, std::string_view path,
                       const std::vector<rclone::ListOption>& options) {
  const Limited c(ctx, o_.settings.connection_timeout);
  // An empty name must give "" and not ":", since the remote then comes from the overwrite option.
  const std::string fs = name.empty() ? std::string() : std::string(name) + ":";
  auto item = o_.adapter->Stat(c.ctx(), fs, path, options);
  if (!item) return pellix::Fail(ParseRcloneError(std::move(item).error()));
  if (!item->has_value()) return pellix::Fail(kErrDirNotFound);
  return pellix::Ok();
}

Status Base::MkdirPlain(const Context& ctx, std::string_view name, std::string_view path) {
  const Limited c(ctx, o_.settings.connection_timeout);
  if (auto st = o_.adapter->Mkdir(c.ctx(), std::string(name) + ":", path); !st) {
    return pellix::Fail(ParseRcloneError(std::move(st).error()));
  }
  o_.log->Debug("make dir {}:{}", name, path);
  return pellix::Ok();
}

pellix::Result<std::vector<DirEntry>> Base::ListPlainWithOverwrite(const Context& ctx, const rclone::OverwriteRemote& remote,
                                                                   std::string_view access_key, std::string_view path) {
  // The same overwrite remote goes to the listing and to the check, so both see the path with the
  // same keys.
  PX_ASSIGN_OR_RETURN(auto entries, ListFolders(ctx, "", path, {rclone::WithListOverwriteRemote(remote)}, [&] {
                        return StatPlain(ctx, "", path, {rclone::WithListOverwriteRemote(remote)});
                      }));
  o_.log->Debug("list dir with overwrite remote, account {} path {}: {}", access_key, path, DescribeEntries(entries));
  return entries;
}

// Takes the parameters already built for one kind of store and adds the options common to them
// all; the root path is stored beside the parameters, not inside raw.
Status Base::Create(const Context& ctx, const S3CompatibleServerConfig& config, const rclone::RawConfig& raw) {
  const Limited c(ctx, o_.settings.rclone_operation_timeout);
  if (auto st = o_.adapter->CreateConfig(c.ctx(), config.name, raw, CreateOptions(config)); !st) {
    return pellix::Fail(ParseRcloneError(std::move(st).error()));
  }
  o_.log->Debug("create config {}", config.name);
  return pellix::Ok();
}

// The result may hold the secret key, so callers should not log it whole.
pellix::Result<rclone::RawConfig> Base::ReadRaw(const Context& ctx, std::string_view name) {
  const Limited c(ctx, o_.settings.rclone_operation_timeout);
  auto raw = o_.adapter->GetConfig(c.ctx(), name);
  if (!raw) return pellix::Fail(ParseRcloneError(std::move(raw).error()));
  return raw;
}

// Changes params only at the end: if the remote cannot be read or the value is not convertible to
// text, the run's parameters stay as they were.
Status PreSyncSecret(const Context& ctx, ExecuteSyncParameters& params, RcloneClientAdapter& adapter, std::string_view typ,
                     std::string_view secret_key) {
  PX_ASSIGN_OR_RETURN(const rclone::RawConfig raw, adapter.GetOverwriteRemoteRaw(ctx, params.remote_name));
  OverwriteRemoteParams overwrite{.typ = std::string(typ), .name = {}, .params = {}};
  // A stored remote without the secret is no error here: the overwrite then carries the type and
  // no parameters.
  if (auto it = raw.find(secret_key); it != raw.end()) {
    auto text = rclone::CastRawConfigValueToString(it->second);
    if (!text) return pellix::Fail(pellix::Wrapf(std::move(text).error(), "parameter {}", secret_key));
    overwrite.params.emplace(std::string(secret_key), std::move(*text));
  }
  params.overwrite_remote = std::move(overwrite);
  return pellix::Ok();
}

}  // namespace s3detail

namespace {

using s3detail::Limited;

// The root path stored with a remote, "" when none.
std::string RootPathOf(const rclone::RawConfig& raw) { return raw.Text(rclone::kParamRootPath).value_or(""); }

// Adds to Base what is particular to S3: the region, which is stored with a remote, chosen when a
// bucket is made, and looked up when a path is checked without one.
class s3ServerManager final : public s3detail::Base {
 public:
  using Base::Base;

  Status CreateConfig(const Context& ctx, const S3CompatibleServerConfig& config) override {
    auto s3 = rclone::NewS3Config(config.name, tvorm::ToString(config.account_id), config.access_key, config.secret_key,
                                  config.region);
    return Create(ctx, config, s3.RawConfig().second);
  }

  std::vector<RemoteBackupRegion> GetAllRegions() const override { return S3Regions(); }

  // Reads back what CreateConfig stored, the secret key in clear included. The type is set to the
  // program's own name for S3 and not taken from the stored parameters.
  pellix::Result<S3CompatibleServerConfig> GetConfig(const Context& ctx, std::string_view name) override {
    PX_ASSIGN_OR_RETURN(const rclone::RawConfig raw, ReadRaw(ctx, name));
    PX_ASSIGN_OR_RETURN(const rclone::S3Config parsed, rclone::ParseS3Config(name, raw));
    S3CompatibleServerConfig c;
    c.name = std::string(name);
    c.type = std::string(model::kRemoteS3);
    c.account_id = raw.AccountID();
    c.access_key = parsed.access_key_id;
    c.secret_key = parsed.secret_access_key;
    c.region = parsed.region;
    c.root_path = RootPathOf(raw);
    o_.log->Debug("get config {}", name);
    return c;
  }

  Status Mkdir(const Context& ctx, std::string_view name, std::string_view path, const DirCreateOptions& options) override {
    std::string region;
    // The last non-empty region wins: "eu-west-1" followed by an option without region still gives
    // "eu-west-1".
    for (const auto& o : options) {
      if (!o.region.empty()) region = o.region;
    }
    auto raw = o_.adapter->GetConfig(ctx, name);
    if (!raw) return pellix::Fail(std::move(raw).error());
    PX_ASSIGN_OR_RETURN(const rclone::S3Config parsed, rclone::ParseS3Config(name, *raw));
    // Account and keys come from the stored remote, but the region is the one from the options, or
    // empty when they give none; the stored region is not used. Passing it as an overwrite leaves
    // the stored remote unchanged.
    const auto target = rclone::NewS3Config(std::string(name), parsed.account_id, parsed.access_key_id,
                                            parsed.secret_access_key, region);
    const Limited c(ctx, o_.settings.connection_timeout);
    if (auto st = o_.adapter->Mkdir(c.ctx(), std::string(name) + ":", path, {rclone::WithMkdirOverwriteRemote(target)}); !st) {
      return pellix::Fail(ParseRcloneError(std::move(st).error()));
    }
    o_.log->Debug("make dir {}:{}", name, path);
    return pellix::Ok();
  }

  // Works from the given keys without a stored remote, so it can list before any configuration has
  // been created.
  pellix::Result<std::vector<DirEntry>> ListDirWithOverwriteRemote(const Context& ctx, const S3CompatibleServerConfig& config,
                                                                   std::string_view path) override {
    const auto remote = rclone::NewS3Config(config.name, tvorm::ToString(config.account_id), config.access_key,
                                            config.secret_key, config.region);
    PX_ASSIGN_OR_RETURN(auto entries, ListFolders(ctx, "", path, {rclone::WithListOverwriteRemote(remote)},
                                                  [&] { return StatWith(ctx, remote, path); }));
    o_.log->Debug("list dir with overwrite remote, account {} path {}: {}", config.access_key, path,
                  s3detail::DescribeEntries(entries));
    return entries;
  }

 protected:
  // Does not stat the stored remote by name but builds an overwrite remote from its parameters, so
  // that StatWith can fill in a missing region.
  Status StatDir(const Context& ctx, std::string_view name, std::string_view path,
                 const std::vector<rclone::ListOption>& /*options*/) override {
    auto raw = o_.adapter->GetConfig(ctx, name);
    if (!raw) return pellix::Fail(std::move(raw).error());
    PX_ASSIGN_OR_RETURN(const rclone::S3Config parsed, rclone::ParseS3Config(name, *raw));
    const auto remote =
        rclone::NewS3Config(std::string(name), parsed.account_id, parsed.access_key_id, parsed.secret_access_key, parsed.region);
    return StatWith(ctx, remote, path);
  }

 private:
  // Stats `path` through an on-the-fly remote; a remote without region first learns
  // the bucket's region, since a bucket outside "us-east-1" answers only there.
  Status StatWith(const Context& ctx, rclone::S3Config remote, std::string_view path) {
    // Reached from a listing only when that came back empty, so the extra request to S3 is not
    // made for folders with content. A remote that has a region, or a manager without locator,
    // goes straight to the stat.
    if (remote.region.empty() && o_.locator) {
      const std::string bucket = FirstElement(path);
      PX_ASSIGN_OR_RETURN(const std::string region,
                          o_.locator->GetBucketLocation(ctx, remote.access_key_id, remote.secret_access_key, bucket));
      // Changes the local copy only; the region found is neither stored with the remote nor kept
      // for the next call.
      remote = rclone::NewS3Config(remote.name, remote.account_id, remote.access_key_id, remote.secret_access_key, region);
    }
    return StatPlain(ctx, "", path, {rclone::WithListOverwriteRemote(remote)});
  }

  // In S3 paths the first element is the bucket: "/photos/summer" and "photos" both give "photos".
  // One leading slash is skipped, and an empty path gives "", which s3BucketLocator refuses.
  static std::string FirstElement(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    return std::string(path.substr(0, path.find('/')));
  }
};


}  // namespace

std::shared_ptr<S3CompatibleServerManager> NewS3ServerManager(S3ServerManagerOptions options) {
  // The check has to come before the move in the next line, which empties options.
  pellix::MustHave(options.Check());
  return std::make_shared<s3ServerManager>(std::move(options));
}

// Fills the options from the configuration section and uses a locator with default options; the
// checks are those of the overload above.
std::shared_ptr<S3CompatibleServerManager> NewS3ServerManager(pellix::logger::LoggerPtr log,
                                                              std::shared_ptr<RcloneClientAdapter> adapter,
                                                              const brevane::application::Config& section) {
  return NewS3ServerManager({.log = std::move(log),
                             .adapter = std::move(adapter),
                             .settings = ReadS3ServerSettings(section),
                             .locator = NewS3BucketLocator()});
}

// SecretHook needs the concrete manager type for its cast, and s3ServerManager is local to this
// source file, so the hook has to be made here. Spec keeps string views and a pointer, so what it
// is given must outlive the hook, as the constants used here do. With fast_list off, the run's
// arguments are left alone.
std::shared_ptr<ExecutePreSyncHook> NewS3ServerSyncExecuteHook(std::shared_ptr<S3Provider> provider) {
  return std::make_shared<s3detail::SecretHook<s3ServerManager>>(
      std::move(provider), s3detail::SecretHook<s3ServerManager>::Spec{.kind = model::kRemoteS3,
                                                            .typ = rclone::kRemoteTypeS3,
                                                            .secret_key = rclone::kS3SecretAccessKey,
                                                            .wrong_manager = &kErrNotS3Manager,
                                                            .fast_list = false});
}

}  // namespace tavix::remotebackup
