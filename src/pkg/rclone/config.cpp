#include "pkg/rclone/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "pkg/rclone/text.h"

namespace tavix::pkg::rclone {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 36-character hyphenated form, either case.
std::optional<boost::uuids::uuid> ParseUUIDText(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  boost::uuids::uuid id{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.data[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return id;
}

bool TypeIs(const RawConfig& raw, std::string_view want) {
  auto type = raw.Text("type");
  return type && *type == want;
}

// One fixed field of a record and the parameter key it takes.
template <typename R>
struct Field {
  std::string_view key;
  std::string R::*member;
};

// Fills the record from the raw configuration: fixed fields by key regardless of case,
// "name" into the name, every other entry into the parameters.
template <typename R>
pellix::Result<R> Decode(std::string_view name, const RawConfig& raw, const std::vector<Field<R>>& fields) {
  R rec;
  for (const auto& [key, value] : raw) {
    if (!value.is_string()) {
      return pellix::Fail(pellix::Wrap(
          pellix::Error(pellix::Kind::kInvalid, fmt::format("'{}' expected text, got {}", key, detail::KindText(value))),
          ErrParseConfig, std::string(ErrParseConfig.text())));
    }
    std::string text(value.get_string());
    if (detail::EqualFold(key, "name")) {
      rec.name = std::move(text);
      continue;
    }
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field<R>& f) { return detail::EqualFold(key, f.key); });
    if (it != fields.end()) {
      rec.*(it->member) = std::move(text);
    } else {
      rec.parameters[key] = std::move(text);
    }
  }
  rec.name = std::string(name);
  return rec;
}

pellix::Error KindError(const pellix::Sentinel& kind) {
  return pellix::Wrap(pellix::Error(kind), ErrParseConfig, std::string(ErrParseConfig.text()));
}

rclone::RawConfig FromParameters(const Parameters& params) {
  rclone::RawConfig out;
  for (const auto& [k, v] : params) out[k] = boost::json::string(v);
  return out;
}

void Put(rclone::RawConfig& out, std::string_view key, std::string_view value) {
  out[std::string(key)] = boost::json::string(value);
}

// The parameters and the fixed keys of an OAuth2 remote.
rclone::RawConfig WriteOAuth2(const OAuth2ConfigFields& c, std::string_view type) {
  auto out = FromParameters(c.parameters);
  Put(out, "account_id", c.account_id);
  Put(out, "account", c.account);
  Put(out, "token", c.token);
  Put(out, "type", type);
  return out;
}

// The parameters and the keys every S3-compatible remote writes.
rclone::RawConfig WriteS3(const S3ConfigFields& c) {
  auto out = FromParameters(c.parameters);
  Put(out, "type", kRemoteTypeS3);
  Put(out, kS3AccountID, c.account_id);
  Put(out, kS3Provider, c.provider);
  Put(out, kS3AccessKeyID, c.access_key_id);
  Put(out, kS3SecretAccessKey, c.secret_access_key);
  return out;
}

template <typename R>
R MakeOAuth2(std::string name, std::string account_id, std::string account, std::string token) {
  R c;
  c.name = std::move(name);
  c.account_id = std::move(account_id);
  c.account = std::move(account);
  c.token = std::move(token);
  return c;
}

template <typename R>
R MakeS3(std::string name, std::string account_id, std::string provider, std::string access_key_id, std::string secret_access_key,
         std::string region) {
  R c;
  c.name = std::move(name);
  c.account_id = std::move(account_id);
  c.provider = std::move(provider);
  c.access_key_id = std::move(access_key_id);
  c.secret_access_key = std::move(secret_access_key);
  c.region = std::move(region);
  return c;
}

template <typename R>
std::vector<Field<R>> OAuth2Fields() {
  return {{"account_id", &R::account_id}, {"account", &R::account}, {"token", &R::token}};
}

template <typename R>
std::vector<Field<R>> S3Fields() {
  return {{kS3AccountID, &R::account_id},
          {kS3Provider, &R::provider},
          {kS3AccessKeyID, &R::access_key_id},
          {kS3SecretAccessKey, &R::secret_access_key},
          {kS3Region, &R::region}};
}

}  // namespace

boost::uuids::uuid RawConfig::AccountID() const {
  auto text = Text("account_id");
  if (!text) return {};
  return ParseUUIDText(*text).value_or(boost::uuids::uuid{});
}

bool RawConfig::IsGoogleDriveRemoteConfig() const { return TypeIs(*this, kRemoteTypeGoogleDrive); }
bool RawConfig::IsOneDriveRemoteConfig() const { return TypeIs(*this, kRemoteTypeOneDrive); }
bool RawConfig::IsDropboxRemoteConfig() const { return TypeIs(*this, kRemoteTypeDropbox); }

std::optional<std::string> RawConfig::Text(std::string_view key) const {
  auto it = find(key);
  if (it == end() || !it->second.is_string()) return std::nullopt;
  return std::string(it->second.get_string());
}

pellix::Result<std::string> CastRawConfigValueToString(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::bool_: return std::string(value.get_bool() ? "true" : "false");
    case boost::json::kind::int64: return std::to_string(value.get_int64());
    case boost::json::kind::uint64: return std::to_string(value.get_uint64());
    case boost::json::kind::string: return std::string(value.get_string());
    case boost::json::kind::null:
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "bad config: can not convert value <nil> to string"));
    case boost::json::kind::double_:
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid,
                                        fmt::format("bad config: can not convert value {} to string", value.get_double())));
    case boost::json::kind::array:
    case boost::json::kind::object: break;
  }
  return pellix::Fail(pellix::Error(
      pellix::Kind::kInvalid, fmt::format("bad config: can not convert value {} to string", boost::json::serialize(value))));
}

// ---- writers ----

std::pair<std::string, rclone::RawConfig> B2Config::RawConfig() const {
  auto out = FromParameters(parameters);
  Put(out, "type", kRemoteTypeB2);
  Put(out, kB2AccountID, account_id);
  Put(out, kB2Account, account);
  Put(out, kB2Key, key);
  return {name, std::move(out)};
}

std::pair<std::string, rclone::RawConfig> DropboxConfig::RawConfig() const {
  return {name, WriteOAuth2(*this, kRemoteTypeDropbox)};
}

std::pair<std::string, rclone::RawConfig> GoogleDriveConfig::RawConfig() const {
  return {name, WriteOAuth2(*this, kRemoteTypeGoogleDrive)};
}

std::pair<std::string, rclone::RawConfig> LocalConfig::RawConfig() const {
  auto out = FromParameters(parameters);
  Put(out, "type", kRemoteTypeLocal);
  return {name, std::move(out)};
}

std::pair<std::string, rclone::RawConfig> OneDriveConfig::RawConfig() const {
  auto out = WriteOAuth2(*this, kRemoteTypeOneDrive);
  Put(out, kOneDriveDriveID, drive_id);
  Put(out, kOneDriveDriveType, drive_type);
  return {name, std::move(out)};
}

std::pair<std::string, rclone::RawConfig> S3Config::RawConfig() const {
  auto out = WriteS3(*this);
  if (!region.empty()) Put(out, kS3Region, region);
  return {name, std::move(out)};
}

std::pair<std::string, rclone::RawConfig> SMBConfig::RawConfig() const {
  auto out = FromParameters(parameters);
  Put(out, "user", user);
  Put(out, "pass", pass);
  Put(out, "host", host);
  Put(out, "type", kRemoteTypeSMB);
  return {name, std::move(out)};
}

std::optional<boost::uuids::uuid> LocalConfig::UserID() const {
  auto it = parameters.find(kParamUser);
  if (it == parameters.end()) return std::nullopt;
  return ParseUUIDText(it->second);
}

std::optional<int> SMBConfig::Port() const {
  auto it = parameters.find("port");
  if (it == parameters.end() || it->second.empty()) return std::nullopt;
  const std::string& s = it->second;
  int port = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return port;
}

void SMBConfig::SetPort(int port) { parameters["port"] = std::to_string(port); }

std::pair<std::string, rclone::RawConfig> WasabiConfig::RawConfig() const {
  auto out = WriteS3(*this);
  Put(out, kWasabiRegion, region);
  Put(out, kWasabiEndpoint, getWasabiEndpoint(region));
  return {name, std::move(out)};
}

std::string getWasabiEndpoint(std::string_view region) {
  if (region == "us-east-1") return std::string(kWasabiDefaultEndpoint);
  return fmt::format(fmt::runtime(kWasabiRegionalEndpointPattern), region);
}

// ---- options and constructors ----

DropboxConfigOption WithDropboxConfigClientID(std::string id) {
  return [id = std::move(id)](DropboxConfig& c) { c.parameters[std::string(kDropboxClientID)] = id; };
}
DropboxConfigOption WithDropboxConfigClientSecret(std::string secret) {
  return [secret = std::move(secret)](DropboxConfig& c) { c.parameters[std::string(kDropboxClientSecret)] = secret; };
}
DropboxConfigOption WithDropboxConfigPath(std::string path) {
  return [path = std::move(path)](DropboxConfig& c) { c.parameters[std::string(kDropboxRoot)] = path; };
}
GoogleDriveConfigOption WithGoogleDriveConfigClientID(std::string id) {
  return [id = std::move(id)](GoogleDriveConfig& c) { c.parameters[std::string(kGoogleDriveClientID)] = id; };
}
GoogleDriveConfigOption WithGoogleDriveConfigClientSecret(std::string secret) {
  return [secret = std::move(secret)](GoogleDriveConfig& c) { c.parameters[std::string(kGoogleDriveClientSecret)] = secret; };
}
GoogleDriveConfigOption WithGoogleDriveConfigPath(std::string path) {
  return [path = std::move(path)](GoogleDriveConfig& c) { c.parameters[std::string(kGoogleDriveRoot)] = path; };
}
OneDriveConfigOption WithOneDriveConfigClientID(std::string id) {
  return [id = std::move(id)](OneDriveConfig& c) { c.parameters[std::string(kOneDriveClientID)] = id; };
}
OneDriveConfigOption WithOneDriveConfigPath(std::string path) {
  return [path = std::move(path)](OneDriveConfig& c) { c.parameters[std::string(kOneDriveRoot)] = path; };
}
SMBConfigOption WithSMBConfigPort(int port) {
  return [port](SMBConfig& c) { c.SetPort(port); };
}

B2Config NewB2Config(std::string name, std::string account_id, std::string account, std::string key) {
  B2Config c;
  c.name = std::move(name);
  c.account_id = std::move(account_id);
  c.account = std::move(account);
  c.key = std::move(key);
  return c;
}

DropboxConfig NewDropboxConfig(std::string name, std::string account_id, std::string account, std::string token,
                               std::initializer_list<DropboxConfigOption> opts) {
  auto c = MakeOAuth2<DropboxConfig>(std::move(name), std::move(account_id), std::move(account), std::move(token));
  for (const auto& o : opts) o(c);
  return c;
}

GoogleDriveConfig NewGoogleDriveConfig(std::string name, std::string account_id, std::string account, std::string token,
                                       std::initializer_list<GoogleDriveConfigOption> opts) {
  auto c = MakeOAuth2<GoogleDriveConfig>(std::move(name), std::move(account_id), std::move(account), std::move(token));
  for (const auto& o : opts) o(c);
  return c;
}

LocalConfig NewLocalConfig(std::string name) {
  LocalConfig c;
  c.name = std::move(name);
  return c;
}

OneDriveConfig NewOneDriveConfig(std::string name, std::string account_id, std::string account, std::string token,
                                 std::string drive_id, std::string drive_type, std::initializer_list<OneDriveConfigOption> opts) {
  auto c = MakeOAuth2<OneDriveConfig>(std::move(name), std::move(account_id), std::move(account), std::move(token));
  c.drive_id = std::move(drive_id);
  c.drive_type = std::move(drive_type);
  for (const auto& o : opts) o(c);
  return c;
}

S3Config NewS3Config(std::string name, std::string account_id, std::string access_key_id, std::string secret_access_key,
                     std::string region) {
  auto c = MakeS3<S3Config>(std::move(name), std::move(account_id), "AWS", std::move(access_key_id), std::move(secret_access_key),
                            std::move(region));
  if (!c.region.empty() && c.region != "us-east-1") c.parameters[std::string(kS3LocationConstraint)] = c.region;
  return c;
}

SMBConfig NewSMBConfig(std::string name, std::string user, std::string password, std::string host,
                       std::initializer_list<SMBConfigOption> opts) {
  SMBConfig c;
  c.name = std::move(name);
  c.user = std::move(user);
  c.pass = std::move(password);
  c.host = std::move(host);
  for (const auto& o : opts) o(c);
  return c;
}

WasabiConfig NewWasabiConfig(std::string name, std::string account_id, std::string access_key_id, std::string secret_access_key,
                             std::string region) {
  return MakeS3<WasabiConfig>(std::move(name), std::move(account_id), "Wasabi", std::move(access_key_id),
                              std::move(secret_access_key), std::move(region));
}

// ---- parsers ----

pellix::Result<B2Config> ParseB2Config(std::string_view name, const RawConfig& raw) {
  if (!TypeIs(raw, kRemoteTypeB2)) return pellix::Fail(KindError(ErrNotB2Type));
  return Decode<B2Config>(name, raw,
                          {{kB2AccountID, &B2Config::account_id}, {kB2Account, &B2Config::account}, {kB2Key, &B2Config::key}});
}

pellix::Result<DropboxConfig> ParseDropboxConfig(std::string_view name, const RawConfig& raw) {
  if (!TypeIs(raw, kRemoteTypeDropbox)) return pellix::Fail(KindError(ErrNotDropboxType));
  return Decode<DropboxConfig>(name, raw, OAuth2Fields<DropboxConfig>());
}

pellix::Result<GoogleDriveConfig> ParseGoogleDriveConfig(std::string_view name, const RawConfig& raw) {
  if (!TypeIs(raw, kRemoteTypeGoogleDrive)) return pellix::Fail(KindError(ErrNotGoogleDriveType));
  return Decode<GoogleDriveConfig>(name, raw, OAuth2Fields<GoogleDriveConfig>());
}

pellix::Result<LocalConfig> ParseLocalConfig(std::string_view name, const RawConfig& raw) {
  if (!TypeIs(raw, kRemoteTypeLocal)) return pellix::Fail(KindError(ErrNotLocalType));
  return Decode<LocalConfig>(name, raw, {});
}

pellix::Result<OneDriveConfig> ParseOneDriveConfig(std::string_view name, const RawConfig& raw) {
  if (!TypeIs(raw, kRemoteTypeOneDrive)) return pellix::Fail(KindError(ErrNotOneDriveType));
  auto fields = OAuth2Fields<OneDriveConfig>();
  fields.push_back({kOneDriveDriveID, &OneDriveConfig::drive_id});
  fields.push_back({kOneDriveDriveType, &OneDriveConfig::drive_type});
  return Decode<OneDriveConfig>(name, raw, fields);
}

pellix::Result<S3Config> ParseS3Config(std::string_view name, const RawConfig& raw) {
  if (!TypeIs(raw, kRemoteTypeS3) || raw.Text(kS3Provider) != "AWS") return pellix::Fail(KindError(ErrNotS3Type));
  return Decode<S3Config>(name, raw, S3Fields<S3Config>());
}

pellix::Result<SMBConfig> ParseSMBConfig(std::string_view name, const RawConfig& raw) {
  if (!TypeIs(raw, kRemoteTypeSMB)) return pellix::Fail(KindError(ErrNotSMBType));
  return Decode<SMBConfig>(name, raw, {{"user", &SMBConfig::user}, {"pass", &SMBConfig::pass}, {"host", &SMBConfig::host}});
}

pellix::Result<WasabiConfig> ParseWasabiConfig(std::string_view name, const RawConfig& raw) {
  if (!TypeIs(raw, kRemoteTypeS3) || raw.Text(kWasabiProvider) != "Wasabi") {
    return pellix::Fail(KindError(ErrNotWasabiType));
  }
  return Decode<WasabiConfig>(name, raw, S3Fields<WasabiConfig>());
}

}  // namespace tavix::pkg::rclone
