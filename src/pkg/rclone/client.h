// The client of the rclone remote-control daemon: one typed operation per call. The
// daemon listens on a loopback TCP address and asks for a user and a password; every call
// is a POST of a JSON body to "<address>/<path>" and succeeds only with status 200.
//
//   PX_ASSIGN_OR_RETURN(auto rc, rclone::NewRcloneClient({.address = "127.0.0.1:5572", .user = "u", .password = p,
//                                                          .dial_timeout = std::chrono::seconds(5)}));
//   PX_TRY(rc->CreateConfig(ctx, "task-7", raw, {rclone::WithCreateConfigNonInteractive()}));
//   PX_ASSIGN_OR_RETURN(auto entries, rc->List(ctx, "task-7:", "backups"));
//
// Failures: "request: <transport error>" when no answer came (daemon gone, refused, dial
// time-out, context ended); "rclone error: rclone <status>: <message>" when the daemon
// answered with another status (the RcloneError record is the error's detail), or
// "json unmarshal error: ..." when that answer is not such a record. The client holds no
// state besides its connections and may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/restclient/restclient.h"
#include "pkg/rclone/answers.h"
#include "pkg/rclone/config.h"

namespace tavix::pkg::rclone {

inline constexpr pellix::Sentinel ErrConfigNotFound{"config not found", pellix::Kind::kNotFound};
// A remote name, configuration key or value holding CR, LF or NUL; refused before anything
// is sent ("parameter user: config text holds a line break or NUL").
inline constexpr pellix::Sentinel ErrUnsafeConfigText{"config text holds a line break or NUL", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel ErrAccessTokenExpired{"access token expired", pellix::Kind::kUnauthenticated};

// Request records: the bodies of the calls that take options.
struct listParameters {
  boost::json::value fs;  // text, or an inline configuration object
  std::string remote;
  boost::json::object opt;
  boost::json::object config;  // "_config"
};
struct mkdirParameters {
  boost::json::value fs;
  std::string remote;
  boost::json::object opt;
};
struct moveParameters {
  boost::json::value src_fs;
  boost::json::value dst_fs;
  std::optional<bool> create_empty_src_dirs;
  std::optional<bool> delete_empty_src_dirs;
  boost::json::object opt;
};
struct syncParameters {
  std::string src_fs;
  boost::json::value dst_fs;
};
struct aboutParameters {
  boost::json::value fs;
};
struct createConfig {
  std::string type;
  std::string name;
  std::map<std::string, std::string> parameters;
  boost::json::object opt;
};
struct updateConfig {
  std::string name;
  std::map<std::string, std::string> parameters;
  boost::json::object opt;
};

// The JSON bodies of the request records, with the members the daemon expects.
[[nodiscard]] boost::json::object ToJson(const listParameters& p);
[[nodiscard]] boost::json::object ToJson(const mkdirParameters& p);
[[nodiscard]] boost::json::object ToJson(const moveParameters& p);
[[nodiscard]] boost::json::object ToJson(const syncParameters& p);
[[nodiscard]] boost::json::object ToJson(const aboutParameters& p);
[[nodiscard]] boost::json::object ToJson(const createConfig& p);
[[nodiscard]] boost::json::object ToJson(const updateConfig& p);

// Request options, applied in order after the record is filled from the arguments.
using ListOption = std::function<void(listParameters&)>;
using MkdirOption = std::function<void(mkdirParameters&)>;
using MoveOption = std::function<void(moveParameters&)>;
using SyncOption = std::function<void(syncParameters&)>;
using AboutOption = std::function<void(aboutParameters&)>;
using CreateConfigOption = std::function<void(createConfig&)>;

// An option of an update that also tells its key and value (a parameter's as text).
class UpdateConfigOption {
 public:
  enum class Target { kParameter, kOpt };
  UpdateConfigOption(Target target, std::string key, boost::json::value val)
      : target_(target), key_(std::move(key)), val_(std::move(val)) {}
  void Apply(updateConfig& c) const;
  const std::string& Key() const { return key_; }
  const boost::json::value& Val() const { return val_; }

 private:
  Target target_;
  std::string key_;
  boost::json::value val_;
};

// "_config" gets "LowLevelRetries" when n > 0.
[[nodiscard]] ListOption WithListLowLevelRetries(int n);
[[nodiscard]] ListOption WithListDirsOnly(bool dirs_only);
// "fs" becomes the remote's inline configuration, merged into one an earlier option set.
[[nodiscard]] ListOption WithListOverwriteRemote(const OverwriteRemote& remote);
[[nodiscard]] MkdirOption WithMkdirOverwriteRemote(const OverwriteRemote& remote);
[[nodiscard]] MoveOption WithMoveOverwriteRemote(const OverwriteRemote& src, const OverwriteRemote& dst);
[[nodiscard]] MoveOption WithMoveCreateEmptySrcDirs(bool b);
[[nodiscard]] MoveOption WithMoveDeleteEmptySrcDirs(bool b);
[[nodiscard]] SyncOption WithSyncOverwriteRemote(const OverwriteRemote& remote);
[[nodiscard]] AboutOption WithAboutOverwriteRemote(const OverwriteRemote& remote);
[[nodiscard]] CreateConfigOption WithCreateConfigParameter(std::string key, std::string value);
[[nodiscard]] CreateConfigOption WithCreateConfigOpt(std::string key, boost::json::value value);
// The passwords among the parameters are clear; the daemon obscures them.
[[nodiscard]] CreateConfigOption WithCreateConfigObscure();
// The passwords among the parameters are obscured already.
[[nodiscard]] CreateConfigOption WithCreateConfigNoObscure();
[[nodiscard]] CreateConfigOption WithCreateConfigNonInteractive();
[[nodiscard]] UpdateConfigOption WithUpdateConfigParameter(std::string key, std::string value);
[[nodiscard]] UpdateConfigOption WithUpdateConfigOpt(std::string key, boost::json::value value);
[[nodiscard]] UpdateConfigOption WithUpdateConfigObscure();
[[nodiscard]] UpdateConfigOption WithUpdateConfigNoObscure();
[[nodiscard]] UpdateConfigOption WithUpdateConfigNonInteractive();
[[nodiscard]] UpdateConfigOption WithSMBUpdateHost(std::string host);
[[nodiscard]] UpdateConfigOption WithSMBUpdateUser(std::string user);
[[nodiscard]] UpdateConfigOption WithSMBUpdatePass(std::string password);
[[nodiscard]] UpdateConfigOption WithSMBUpdatePort(int port);

// The request records as the calls build them (for callers that log or check a body).
[[nodiscard]] pellix::Result<createConfig> newCreateConfig(std::string_view name, const RawConfig& raw,
                                                           const std::vector<CreateConfigOption>& opts);
[[nodiscard]] updateConfig newUpdateConfig(std::string_view name, const std::vector<UpdateConfigOption>& opts);
[[nodiscard]] listParameters newListParameters(std::string_view fs, std::string_view remote, const std::vector<ListOption>& opts);
[[nodiscard]] mkdirParameters newMkdirParameters(std::string_view fs, std::string_view remote,
                                                 const std::vector<MkdirOption>& opts);
[[nodiscard]] moveParameters newMoveParameters(std::string_view src, std::string_view dst, const std::vector<MoveOption>& opts);
[[nodiscard]] syncParameters newSyncParameters(std::string_view src, std::string_view dst, const std::vector<SyncOption>& opts);
[[nodiscard]] aboutParameters newAboutParameters(std::string_view fs, const std::vector<AboutOption>& opts);

// The error of a failed call, from the answer's body: "rclone error: rclone <status>:
// <message>" with the RcloneError as detail (and ErrAccessTokenExpired in the chain when
// the message says the token could not be fetched), or "json unmarshal error: ...".
[[nodiscard]] pellix::Error decodeRcloneErr(std::string_view body);

class RcloneClient {
 public:
  virtual ~RcloneClient() = default;

  virtual pellix::Result<rclone::About> About(const pellix::Context& ctx, std::string_view fs,
                                              const std::vector<AboutOption>& opts = {}) = 0;
  virtual pellix::Status ClearFSCache(const pellix::Context& ctx) = 0;
  virtual pellix::Status Copy(const pellix::Context& ctx, std::string_view src_fs, std::string_view dst_fs,
                              const std::vector<SyncOption>& opts = {}) = 0;
  virtual pellix::Status CreateConfig(const pellix::Context& ctx, std::string_view name, const RawConfig& raw,
                                      const std::vector<CreateConfigOption>& opts = {}) = 0;
  virtual pellix::Status DeleteConfig(const pellix::Context& ctx, std::string_view name) = 0;
  virtual pellix::Result<std::map<std::string, RawConfig>> GetAllConfigs(const pellix::Context& ctx) = 0;
  // ErrConfigNotFound when the daemon has no such remote.
  virtual pellix::Result<RawConfig> GetConfig(const pellix::Context& ctx, std::string_view name) = 0;
  virtual pellix::Status GroupJobsStop(const pellix::Context& ctx, std::string_view group) = 0;
  virtual pellix::Result<std::vector<std::string>> GroupList(const pellix::Context& ctx) = 0;
  virtual pellix::Result<rclone::GroupStats> GroupStats(const pellix::Context& ctx, std::string_view group) = 0;
  virtual pellix::Status GroupStatsDelete(const pellix::Context& ctx, std::string_view group) = 0;
  virtual pellix::Result<std::vector<std::int64_t>> JobList(const pellix::Context& ctx) = 0;
  virtual pellix::Result<rclone::JobStatus> JobStatus(const pellix::Context& ctx, std::int64_t id) = 0;
  virtual pellix::Status JobStop(const pellix::Context& ctx, std::int64_t id) = 0;
  virtual pellix::Result<std::vector<DirEntry>> List(const pellix::Context& ctx, std::string_view fs, std::string_view remote,
                                                     const std::vector<ListOption>& opts = {}) = 0;
  virtual pellix::Status Mkdir(const pellix::Context& ctx, std::string_view fs, std::string_view remote,
                               const std::vector<MkdirOption>& opts = {}) = 0;
  virtual pellix::Status Move(const pellix::Context& ctx, std::string_view src_fs, std::string_view dst_fs,
                              const std::vector<MoveOption>& opts = {}) = 0;
  virtual pellix::Result<std::string> Obscure(const pellix::Context& ctx, std::string_view clear) = 0;
  // None when the daemon answers without an item.
  virtual pellix::Result<std::optional<DirEntry>> Stat(const pellix::Context& ctx, std::string_view fs, std::string_view remote,
                                                       const std::vector<ListOption>& opts = {}) = 0;
  virtual pellix::Status Sync(const pellix::Context& ctx, std::string_view src_fs, std::string_view dst_fs,
                              const std::vector<SyncOption>& opts = {}) = 0;
  virtual pellix::Status UpdateConfig(const pellix::Context& ctx, std::string_view name,
                                      const std::vector<UpdateConfigOption>& opts = {}) = 0;
};

// The remote-control password kept in a file of its own: a regular file, not a link,
// readable and writable by its owner only (mode 0600 or stricter), of one line (a final
// line break is dropped). kInvalid errors name the file and what is wrong with it.
[[nodiscard]] pellix::Result<std::string> ReadCredentialsFile(const std::string& path);

// Required: none (connection settings and a test seam; NewRcloneClient refuses them
// without a user and a password).
struct ClientOptions {
  // The daemon's address, "127.0.0.1:5572" or "http://127.0.0.1:5572".
  std::string address;
  // The daemon's remote-control user and password (sent as HTTP basic authorization).
  std::string user;
  std::string password;
  // The limit for opening a connection; zero means none.
  std::chrono::milliseconds dial_timeout{0};
  // In place of the network (tests and fuzz targets of the answer handling); null: the network.
  pellix::restclient::Transport transport;
};

// The daemon is always run with a user and a password: options without either are
// refused with ErrNoCredentials.
inline constexpr pellix::Sentinel ErrNoCredentials{"rclone client: the daemon's user and password are required",
                                               pellix::Kind::kInvalid};
[[nodiscard]] pellix::Result<std::shared_ptr<RcloneClient>> NewRcloneClient(ClientOptions options);

}  // namespace tavix::pkg::rclone
