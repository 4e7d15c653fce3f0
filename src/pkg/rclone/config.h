// Remote configurations of the rclone daemon: the untyped form exchanged with the
// daemon (RawConfig), one typed record per kind of backup destination with parsers and
// writers, the inline form a call can carry instead of a remote's name
// (OverwriteRemote), and the parameter keys of our own that destination managers keep
// inside a stored remote. Pure data conversion: no input or output, nothing shared.
//
//   auto s3 = rclone::NewS3Config("task-7", account_id, key_id, secret, "eu-west-1");
//   auto [name, raw] = s3.RawConfig();            // for CreateConfig
//   PX_ASSIGN_OR_RETURN(auto back, rclone::ParseS3Config(name, raw));
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include "pellix/error.h"

namespace tavix::pkg::rclone {

// The daemon's backend type name.
using RemoteType = std::string;
inline constexpr std::string_view kRemoteTypeB2 = "b2";
inline constexpr std::string_view kRemoteTypeDropbox = "dropbox";
inline constexpr std::string_view kRemoteTypeGoogleDrive = "drive";
inline constexpr std::string_view kRemoteTypeLocal = "local";
inline constexpr std::string_view kRemoteTypeOneDrive = "onedrive";
inline constexpr std::string_view kRemoteTypeS3 = "s3";
inline constexpr std::string_view kRemoteTypeSMB = "smb";

// Parameter keys of the system's own, stored with a remote like any other parameter.
inline constexpr std::string_view kParamRootPath = "__tavix-drive_root_path";
inline constexpr std::string_view kParamUser = "__tavix-drive_user";
inline constexpr std::string_view kParamDeviceID = "__tavix-drive_tavix-device-id";
inline constexpr std::string_view kParamRemoteUsername = "__tavix-drive_remote-username";
inline constexpr std::string_view kParamRemoteUserID = "__tavix-drive_remote-user-id";
inline constexpr std::string_view kParamShadowUser = "__tavix-drive_shadow_user";

// Parameter keys of the kinds of remote, for callers that copy parameters out of a
// stored configuration and name them in their messages.
using B2ConfigParameter = std::string_view;
using DropboxConfigParameter = std::string_view;
using GoogleDriveConfigParameter = std::string_view;
using OneDriveConfigParameter = std::string_view;
using S3ConfigParameter = std::string_view;
using WasabiConfigParameter = std::string_view;
inline constexpr B2ConfigParameter kB2AccountID = "account_id";
inline constexpr B2ConfigParameter kB2Account = "account";
inline constexpr B2ConfigParameter kB2Key = "key";
inline constexpr DropboxConfigParameter kDropboxAccountID = "account_id";
inline constexpr DropboxConfigParameter kDropboxAccount = "account";
inline constexpr DropboxConfigParameter kDropboxToken = "token";
inline constexpr DropboxConfigParameter kDropboxClientID = "client_id";
inline constexpr DropboxConfigParameter kDropboxClientSecret = "client_secret";
inline constexpr DropboxConfigParameter kDropboxRoot = "_root";
inline constexpr GoogleDriveConfigParameter kGoogleDriveAccountID = "account_id";
inline constexpr GoogleDriveConfigParameter kGoogleDriveAccount = "account";
inline constexpr GoogleDriveConfigParameter kGoogleDriveToken = "token";
inline constexpr GoogleDriveConfigParameter kGoogleDriveClientID = "client_id";
inline constexpr GoogleDriveConfigParameter kGoogleDriveClientSecret = "client_secret";
inline constexpr GoogleDriveConfigParameter kGoogleDriveRoot = "_root";
inline constexpr OneDriveConfigParameter kOneDriveAccountID = "account_id";
inline constexpr OneDriveConfigParameter kOneDriveAccount = "account";
inline constexpr OneDriveConfigParameter kOneDriveToken = "token";
inline constexpr OneDriveConfigParameter kOneDriveDriveID = "drive_id";
inline constexpr OneDriveConfigParameter kOneDriveDriveType = "drive_type";
inline constexpr OneDriveConfigParameter kOneDriveClientID = "client_id";
inline constexpr OneDriveConfigParameter kOneDriveRoot = "_root";
inline constexpr S3ConfigParameter kS3AccountID = "account_id";
inline constexpr S3ConfigParameter kS3Provider = "provider";
inline constexpr S3ConfigParameter kS3AccessKeyID = "access_key_id";
inline constexpr S3ConfigParameter kS3SecretAccessKey = "secret_access_key";
inline constexpr S3ConfigParameter kS3Region = "region";
inline constexpr S3ConfigParameter kS3LocationConstraint = "location_constraint";
inline constexpr WasabiConfigParameter kWasabiAccountID = "account_id";
inline constexpr WasabiConfigParameter kWasabiProvider = "provider";
inline constexpr WasabiConfigParameter kWasabiAccessKeyID = "access_key_id";
inline constexpr WasabiConfigParameter kWasabiSecretAccessKey = "secret_access_key";
inline constexpr WasabiConfigParameter kWasabiRegion = "region";
inline constexpr WasabiConfigParameter kWasabiEndpoint = "endpoint";

// Wasabi's S3 endpoints: the default one (us-east-1) and the regional pattern.
inline constexpr std::string_view kWasabiDefaultEndpoint = "s3.wasabisys.com";
inline constexpr std::string_view kWasabiRegionalEndpointPattern = "s3.{}.wasabisys.com";

// Every parse failure is one of these.
inline constexpr pellix::Sentinel ErrParseConfig{"parse config", pellix::Kind::kInvalid};

// The configuration of one remote as the daemon reports it, or as we hand it over for
// creation: parameter key to a value of any kind.
class RawConfig : public std::map<std::string, boost::json::value, std::less<>> {
 public:
  using std::map<std::string, boost::json::value, std::less<>>::map;

  // "account_id" as a uuid; the nil uuid when missing, not text or not a uuid.
  [[nodiscard]] boost::uuids::uuid AccountID() const;
  [[nodiscard]] bool IsGoogleDriveRemoteConfig() const;
  [[nodiscard]] bool IsOneDriveRemoteConfig() const;
  [[nodiscard]] bool IsDropboxRemoteConfig() const;
  // The text value of a key; nullopt when missing or not text.
  [[nodiscard]] std::optional<std::string> Text(std::string_view key) const;
};

// One raw value as the text the daemon takes: booleans as "true"/"false", integers in
// decimal, texts as they are; anything else fails with
// "bad config: can not convert value <v> to string".
[[nodiscard]] pellix::Result<std::string> CastRawConfigValueToString(const boost::json::value& value);

// A remote's complete configuration, for calls that carry it in place of a name.
class OverwriteRemote {
 public:
  virtual ~OverwriteRemote() = default;
  [[nodiscard]] virtual rclone::RawConfig overwriteRemoteParameters() const = 0;
};

using Parameters = std::map<std::string, std::string, std::less<>>;

// The inline form of every record: what its writer RawConfig() gives.
template <typename Self>
struct ConfigRecord : OverwriteRemote {
  [[nodiscard]] rclone::RawConfig overwriteRemoteParameters() const override {
    return static_cast<const Self&>(*this).RawConfig().second;
  }
};

// The fields of the remotes signed in with an OAuth2 token (Dropbox, Google Drive,
// OneDrive); the account is the backup account whose token the remote uses.
struct OAuth2ConfigFields {
  std::string name;
  std::string account_id;
  std::string account;
  std::string token;
  Parameters parameters;
};

// The fields of the S3-compatible remotes (Amazon S3, Wasabi).
struct S3ConfigFields {
  std::string name;
  std::string account_id;
  std::string provider;
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  Parameters parameters;
};

struct B2Config final : ConfigRecord<B2Config> {
  std::string name;
  std::string account_id;
  std::string account;
  std::string key;
  Parameters parameters;

  [[nodiscard]] std::pair<std::string, rclone::RawConfig> RawConfig() const;
};

struct DropboxConfig final : OAuth2ConfigFields, ConfigRecord<DropboxConfig> {
  [[nodiscard]] std::pair<std::string, rclone::RawConfig> RawConfig() const;
};

struct GoogleDriveConfig final : OAuth2ConfigFields, ConfigRecord<GoogleDriveConfig> {
  [[nodiscard]] std::pair<std::string, rclone::RawConfig> RawConfig() const;
};

struct LocalConfig final : ConfigRecord<LocalConfig> {
  std::string name;
  Parameters parameters;

  [[nodiscard]] std::pair<std::string, rclone::RawConfig> RawConfig() const;
  // The user the destination belongs to ("__tavix-drive_user"); nullopt when it is
  // missing or not a uuid, which makes the configuration invalid.
  [[nodiscard]] std::optional<boost::uuids::uuid> UserID() const;
};

struct OneDriveConfig final : OAuth2ConfigFields, ConfigRecord<OneDriveConfig> {
  std::string drive_id;
  std::string drive_type;

  [[nodiscard]] std::pair<std::string, rclone::RawConfig> RawConfig() const;
};

struct S3Config final : S3ConfigFields, ConfigRecord<S3Config> {
  [[nodiscard]] std::pair<std::string, rclone::RawConfig> RawConfig() const;
};

struct WasabiConfig final : S3ConfigFields, ConfigRecord<WasabiConfig> {
  [[nodiscard]] std::pair<std::string, rclone::RawConfig> RawConfig() const;
};

struct SMBConfig final : ConfigRecord<SMBConfig> {
  std::string name;
  std::string user;
  std::string pass;
  std::string host;
  Parameters parameters;

  [[nodiscard]] std::pair<std::string, rclone::RawConfig> RawConfig() const;
  // A peer console rather than a plain SMB server ("__tavix-drive_tavix-device-id" set).
  [[nodiscard]] bool IsPeerConsole() const { return parameters.contains(kParamDeviceID); }
  // "port" when present and a decimal integer.
  [[nodiscard]] std::optional<int> Port() const;
  void SetPort(int port);
};

// Constructor options; a later option for the same key wins.
using DropboxConfigOption = std::function<void(DropboxConfig&)>;
using GoogleDriveConfigOption = std::function<void(GoogleDriveConfig&)>;
using OneDriveConfigOption = std::function<void(OneDriveConfig&)>;
using SMBConfigOption = std::function<void(SMBConfig&)>;

[[nodiscard]] DropboxConfigOption WithDropboxConfigClientID(std::string id);
[[nodiscard]] DropboxConfigOption WithDropboxConfigClientSecret(std::string secret);
[[nodiscard]] DropboxConfigOption WithDropboxConfigPath(std::string path);
[[nodiscard]] GoogleDriveConfigOption WithGoogleDriveConfigClientID(std::string id);
[[nodiscard]] GoogleDriveConfigOption WithGoogleDriveConfigClientSecret(std::string secret);
[[nodiscard]] GoogleDriveConfigOption WithGoogleDriveConfigPath(std::string path);
[[nodiscard]] OneDriveConfigOption WithOneDriveConfigClientID(std::string id);
[[nodiscard]] OneDriveConfigOption WithOneDriveConfigPath(std::string path);
[[nodiscard]] SMBConfigOption WithSMBConfigPort(int port);

[[nodiscard]] B2Config NewB2Config(std::string name, std::string account_id, std::string account, std::string key);
[[nodiscard]] DropboxConfig NewDropboxConfig(std::string name, std::string account_id, std::string account, std::string token,
                                             std::initializer_list<DropboxConfigOption> opts = {});
[[nodiscard]] GoogleDriveConfig NewGoogleDriveConfig(std::string name, std::string account_id, std::string account,
                                                     std::string token, std::initializer_list<GoogleDriveConfigOption> opts = {});
[[nodiscard]] LocalConfig NewLocalConfig(std::string name);
[[nodiscard]] OneDriveConfig NewOneDriveConfig(std::string name, std::string account_id, std::string account, std::string token,
                                               std::string drive_id, std::string drive_type,
                                               std::initializer_list<OneDriveConfigOption> opts = {});
// Provider "AWS"; "location_constraint" is the region unless it is empty or "us-east-1".
[[nodiscard]] S3Config NewS3Config(std::string name, std::string account_id, std::string access_key_id,
                                   std::string secret_access_key, std::string region);
[[nodiscard]] SMBConfig NewSMBConfig(std::string name, std::string user, std::string password, std::string host,
                                     std::initializer_list<SMBConfigOption> opts = {});
// Provider "Wasabi".
[[nodiscard]] WasabiConfig NewWasabiConfig(std::string name, std::string account_id, std::string access_key_id,
                                           std::string secret_access_key, std::string region);

// Parsers: the kind is checked first (each has its own error, wrapping ErrParseConfig),
// then every entry is decoded into the record (keys matched regardless of case; the
// rest kept in parameters, "type" among them). Values must be text.
[[nodiscard]] pellix::Result<B2Config> ParseB2Config(std::string_view name, const RawConfig& raw);
[[nodiscard]] pellix::Result<DropboxConfig> ParseDropboxConfig(std::string_view name, const RawConfig& raw);
[[nodiscard]] pellix::Result<GoogleDriveConfig> ParseGoogleDriveConfig(std::string_view name, const RawConfig& raw);
[[nodiscard]] pellix::Result<LocalConfig> ParseLocalConfig(std::string_view name, const RawConfig& raw);
[[nodiscard]] pellix::Result<OneDriveConfig> ParseOneDriveConfig(std::string_view name, const RawConfig& raw);
[[nodiscard]] pellix::Result<S3Config> ParseS3Config(std::string_view name, const RawConfig& raw);
[[nodiscard]] pellix::Result<SMBConfig> ParseSMBConfig(std::string_view name, const RawConfig& raw);
[[nodiscard]] pellix::Result<WasabiConfig> ParseWasabiConfig(std::string_view name, const RawConfig& raw);

// The kind errors of the parsers. A parser's failure reads "parse config: not a b2 type"
// and is both ErrParseConfig and its kind error.
inline constexpr pellix::Sentinel ErrNotB2Type{"not a b2 type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel ErrNotDropboxType{"not a dropbox type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel ErrNotGoogleDriveType{"not a google drive type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel ErrNotLocalType{"not a local type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel ErrNotOneDriveType{"not a one drive type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel ErrNotS3Type{"not a s3 type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel ErrNotSMBType{"not a smb type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel ErrNotWasabiType{"not a wasabi type", pellix::Kind::kInvalid};

// Wasabi's endpoint host for a region.
[[nodiscard]] std::string getWasabiEndpoint(std::string_view region);

}  // namespace tavix::pkg::rclone
