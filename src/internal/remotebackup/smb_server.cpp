#include "internal/remotebackup/smb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/remotebackup/destination_calls.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {

namespace rclone = pkg::rclone;
using pellix::Context;
using pellix::Status;

namespace {

constexpr int kDefaultSMBPort = 445;
constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

// The rest of a personal-drive path, with ".." stopping at the drive: "" for the drive
// itself.
std::string ConfinedRest(std::string_view rest) {
  std::string clean = pellix::path::Clean("/" + std::string(rest));
  return clean == "/" ? std::string() : clean.substr(1);
}

std::string LastElement(std::string_view path) {
  std::string clean = pellix::path::Clean(path);
  auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string Text(const rclone::Parameters& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

bool IsIPAddress(const std::string& host) {
  in6_addr buf{};
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

bool IsHostName(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
  });
}

pellix::Status Unsafe(std::string_view why) { return pellix::Fail(pellix::Error(kErrUnsafeSMBValue, fmt::format("unsafe smb value: {}", why))); }

}  // namespace

pellix::Status ValidateSMBAddress(std::string_view host, std::string_view user, std::string_view root_path) {
  if (host.starts_with('-')) return Unsafe("host must not begin with \"-\"");
  // A peer's remote has no address of its own until a run finds the peer (a restore leaves it
  // so): an empty host reaches rclone as nothing.
  if (!host.empty() && !IsIPAddress(std::string(host)) && !IsHostName(host)) {
    return Unsafe("host must be an IP address or a host name");
  }
  if (user.starts_with('-')) return Unsafe("user must not begin with \"-\"");
  if (user.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return Unsafe("user must not hold a line break or NUL");
  std::string_view share = root_path;
  while (share.starts_with('/')) share.remove_prefix(1);
  share = share.substr(0, share.find('/'));
  if (share.starts_with('-')) return Unsafe("share must not begin with \"-\"");
  return pellix::Ok();
}

SMBServerSettings ReadSMBServerSettings(const brevane::application::Config& section) {
  auto count = [&](std::string_view key) { return static_cast<int>(std::clamp<std::int64_t>(section.GetInt(key), 0, 1 << 16)); };
  return SMBServerSettings{
      .connection_timeout = section.GetDuration("connectionTimeout"),
      .rclone_operation_timeout = section.GetDuration("rcloneOperationTimeout"),
      .transfers = count("transfers"),
      .multi_thread_streams = count("multiThreadStreams"),
      .list_low_level_retries = count("listLowLevelRetries"),
  };
}

pellix::Result<std::pair<std::string, bool>> OverwriteDstPath(std::string_view path, const SMBServerConfig& config) {
  const auto slash = path.find('/');
  const std::string_view head = path.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  if (config.tavix_device_id.empty() || head != kKNAVPersonalDrive) return std::pair{std::string(path), false};
  const std::string inside = ConfinedRest(rest);
  if (config.is_shadow_user) {
    if (!pellix::path::IsSafeSegment(config.user)) return pellix::Fail(kErrPersonalDriveUnavailable);
    return std::pair{inside.empty() ? config.user : pellix::path::Join({config.user, inside}), true};
  }
  // The shared legacy account sees every personal drive by its user's name, each with
  // the drive's data root.
  if (config.remote_username.empty() || !pellix::path::IsSafeSegment(config.remote_username)) {
    return pellix::Fail(kErrPersonalDriveUnavailable);
  }
  return std::pair{pellix::path::Join({kDriveMagicHome, config.remote_username, ".data", inside}), true};
}

pellix::Result<std::string> ReverseDstPath(std::string_view path, const SMBServerConfig& config) {
  PX_ASSIGN_OR_RETURN(auto base, OverwriteDstPath(kKNAVPersonalDrive, config));
  const std::string clean = pellix::path::Clean(path);
  if (clean == base.first) return std::string(kKNAVPersonalDrive);
  if (clean.starts_with(base.first + "/")) return std::string(kKNAVPersonalDrive) + clean.substr(base.first.size());
  return pellix::Fail(kErrPersonalDriveUnavailable);
}

namespace {

SMBServerConfig FromReached(ReachedSMBServer reached) {
  return SMBServerConfig{.host = std::move(reached.host),
                         .user = std::move(reached.user),
                         .pass = std::move(reached.pass),
                         .port = reached.port,
                         .pass_obscured = false,
                         .tavix_device_id = std::move(reached.tavix_device_id),
                         .remote_username = std::move(reached.remote_username),
                         .remote_user_id = reached.remote_user_id,
                         .is_shadow_user = reached.is_shadow_user};
}

// A logon test that lists the server's root with an inline remote of the address.
template <typename ListRoot>
SMBConnectTest RootListingTest(ListRoot list_root) {
  return [list_root](const Context& c, const std::string& address, const std::string& user, const std::string& password,
                     int port) -> Status {
    auto listed = list_root(c, SMBServerConfig{.host = address, .user = user, .pass = password, .port = port});
    if (!listed) return pellix::Fail(pellix::Wrap(std::move(listed).error(), "connect"));
    return pellix::Ok();
  };
}

}  // namespace

pellix::Result<SMBServerConfig> TryConnectKNAVSMB(const Context& ctx, KNAVCommManager& comm, DirLister& lister,
                                                  std::string_view device_id, std::string_view sso_id) {
  auto test = RootListingTest([&lister](const Context& c, SMBServerConfig probe) { return lister.ListDir(c, WithSMBRemote(std::move(probe)), ""); });
  PX_ASSIGN_OR_RETURN(auto reached, TryConnectKNAVSMBWith(ctx, comm, test, device_id, sso_id));
  return FromReached(std::move(reached));
}

namespace {

class smbServerManager final : public SMBServerManager {
 public:
  explicit smbServerManager(SMBServerManagerOptions o)
      : log_(o.log ? std::move(o.log) : pellix::logger::Discard()),
        rclone_(std::move(o.rclone)),
        s_(o.settings),
        knav_(std::move(o.knav)) {}

  Status CreateConfig(const Context& ctx, const SMBServerConfig& config) override {
    PX_TRY(ValidateSMBAddress(config.host, config.user, config.root_path));
    rclone::RawConfig raw;
    raw["type"] = std::string(rclone::kRemoteTypeSMB);
    raw["host"] = config.host;
    raw["user"] = config.user;
    raw["pass"] = config.pass;
    raw["port"] = std::to_string(config.port);
    if (!config.tavix_device_id.empty()) raw[std::string(rclone::kParamDeviceID)] = config.tavix_device_id;
    if (!config.remote_username.empty()) raw[std::string(rclone::kParamRemoteUsername)] = config.remote_username;
    if (!config.remote_user_id.is_nil()) raw[std::string(rclone::kParamRemoteUserID)] = tvorm::ToString(config.remote_user_id);
    if (config.is_shadow_user) raw[std::string(rclone::kParamShadowUser)] = std::string(kTrue);
    if (!config.root_path.empty()) raw[std::string(rclone::kParamRootPath)] = config.root_path;
    const Limited c(ctx, s_.rclone_operation_timeout);
    auto st = rclone_->CreateConfig(c.ctx(), config.name, raw,
                                    {config.pass_obscured ? rclone::WithCreateConfigNoObscure() : rclone::WithCreateConfigObscure()});
    if (!st) return pellix::Fail(ParseRcloneError(std::move(st).error()));
    log_->Debug("create config {}", config.name);
    return pellix::Ok();
  }

  Status UpdateConfig(const Context& ctx, const SMBServerConfig& config) override {
    PX_TRY(ValidateSMBAddress(config.host, config.user, config.root_path));
    std::vector<rclone::UpdateConfigOption> opts{
        rclone::WithUpdateConfigParameter("host", config.host),
        rclone::WithUpdateConfigParameter("user", config.user),
        rclone::WithUpdateConfigParameter("pass", config.pass),
        rclone::WithUpdateConfigParameter("port", std::to_string(config.port)),
    };
    if (!config.tavix_device_id.empty()) opts.push_back(rclone::WithUpdateConfigParameter(std::string(rclone::kParamDeviceID), config.tavix_device_id));
    if (!config.remote_username.empty()) {
      opts.push_back(rclone::WithUpdateConfigParameter(std::string(rclone::kParamRemoteUsername), config.remote_username));
    }
    if (!config.remote_user_id.is_nil()) {
      opts.push_back(rclone::WithUpdateConfigParameter(std::string(rclone::kParamRemoteUserID), tvorm::ToString(config.remote_user_id)));
    }
    opts.push_back(rclone::WithUpdateConfigParameter(std::string(rclone::kParamShadowUser),
                                                     std::string(config.is_shadow_user ? kTrue : kFalse)));
    if (!config.root_path.empty()) opts.push_back(rclone::WithUpdateConfigParameter(std::string(rclone::kParamRootPath), config.root_path));
    opts.push_back(config.pass_obscured ? rclone::WithUpdateConfigNoObscure() : rclone::WithUpdateConfigObscure());
    const Limited c(ctx, s_.rclone_operation_timeout);
    if (auto st = rclone_->UpdateConfig(c.ctx(), config.name, opts); !st) return pellix::Fail(ParseRcloneError(std::move(st).error()));
    log_->Debug("update config {}", config.name);
    return pellix::Ok();
  }

  pellix::Result<SMBServerConfig> GetConfig(const Context& ctx, std::string_view name) override {
    const Limited c(ctx, s_.rclone_operation_timeout);
    auto raw = rclone_->GetConfig(c.ctx(), name);
    if (!raw) return pellix::Fail(ParseRcloneError(std::move(raw).error()));
    PX_ASSIGN_OR_RETURN(auto smb, rclone::ParseSMBConfig(name, *raw));
    SMBServerConfig config{.name = std::string(name),
                           .host = smb.host,
                           .user = smb.user,
                           .pass = smb.pass,
                           .port = smb.Port().value_or(kDefaultSMBPort),
                           .pass_obscured = true,
                           .tavix_device_id = Text(smb.parameters, rclone::kParamDeviceID),
                           .remote_username = Text(smb.parameters, rclone::kParamRemoteUsername),
                           .root_path = Text(smb.parameters, rclone::kParamRootPath)};
    if (auto id = tvorm::ParseUuid(Text(smb.parameters, rclone::kParamRemoteUserID))) config.remote_user_id = *id;
    config.is_shadow_user = Text(smb.parameters, rclone::kParamShadowUser) == kTrue;
    log_->Debug("get config {}", name);
    return config;
  }

  Status DeleteConfig(const Context& ctx, std::string_view name) override {
    const Limited c(ctx, s_.rclone_operation_timeout);
    if (auto st = rclone_->DeleteConfig(c.ctx(), name); !st) return pellix::Fail(ParseRcloneError(std::move(st).error()));
    log_->Debug("delete config {}", name);
    return pellix::Ok();
  }

  bool RemoteHasPassword(const Context& ctx, const RemoteBackupTask& task) override {
    auto config = GetConfig(ctx, TaskRemoteName(task.id));
    return config && !config->pass.empty();
  }

  Status RecreatePasswordlessConfig(const Context& ctx, const RemoteBackupTask& task) override {
    SMBServerConfig config{.name = TaskRemoteName(task.id),
                           .host = task.remote.ip,
                           .user = task.remote.username,
                           .pass = "",
                           .port = task.remote.port == 0 ? kDefaultSMBPort : task.remote.port,
                           .pass_obscured = true,
                           .tavix_device_id = task.remote.tavix_device_id.value_or("")};
    (void)DeleteConfig(ctx, config.name);
    PX_TRY(CreateConfig(ctx, config));
    log_->Info("recreated passwordless remote {} for task {} (type={})", config.name, tvorm::ToString(task.id), config.ServerType());
    return pellix::Ok();
  }

  Status RecreateKNAVConfig(const Context& ctx, const RemoteBackupTask& task) override {
    PX_ASSIGN_OR_RETURN(auto config, FetchLiveKNAVSMBCredential(ctx, task));
    config.name = TaskRemoteName(task.id);
    (void)DeleteConfig(ctx, config.name);
    if (auto st = CreateConfig(ctx, config); !st) {
      log_->Error("failed to create smb config {}: {}", config.name, st.error());
      return st;
    }
    log_->Info("recreated KNAV remote {} for task {} with live credential", config.name, tvorm::ToString(task.id));
    return pellix::Ok();
  }

  pellix::Result<std::vector<DirEntry>> ListDir(const Context& ctx, std::string_view name, std::string_view path) override {
    PX_ASSIGN_OR_RETURN(auto config, GetConfig(ctx, name));
    PX_ASSIGN_OR_RETURN(auto mapped, MapPath(path, config));
    const Limited c(ctx, s_.connection_timeout);
    auto listed = rclone_->List(c.ctx(), std::string(name) + ":", mapped.first,
                                {rclone::WithListDirsOnly(true), rclone::WithListLowLevelRetries(s_.list_low_level_retries)});
    if (!listed) return pellix::Fail(ParseRcloneError(std::move(listed).error()));
    auto entries = Entries(*listed, config, mapped.second);
    log_->Debug("list dir {}:{}: {}", name, mapped.first, Paths(entries));
    return entries;
  }

  pellix::Result<std::vector<DirEntry>> ListDirWithOverwriteRemote(const Context& ctx, const SMBServerConfig& config,
                                                                   std::string_view path) override {
    PX_TRY(ValidateSMBAddress(config.host, config.user, config.root_path));
    PX_TRY(ValidateSMBAddress(config.host, config.user, path));
    PX_ASSIGN_OR_RETURN(auto mapped, MapPath(path, config));
    // The password is taken as plain here and obscured for the inline remote.
    auto obscured = rclone_->Obscure(ctx, config.pass);
    if (!obscured) return pellix::Fail(ParseRcloneError(std::move(obscured).error()));
    const int port = config.port == 0 ? kDefaultSMBPort : config.port;
    const auto inline_remote = rclone::NewSMBConfig(config.name, config.user, *obscured, config.host, {rclone::WithSMBConfigPort(port)});
    const Limited c(ctx, s_.connection_timeout);
    auto listed = rclone_->List(c.ctx(), "", mapped.first,
                                {rclone::WithListDirsOnly(true), rclone::WithListLowLevelRetries(s_.list_low_level_retries),
                                 rclone::WithListOverwriteRemote(inline_remote)});
    if (!listed) return pellix::Fail(ParseRcloneError(std::move(listed).error()));
    auto entries = Entries(*listed, config, mapped.second);
    log_->Debug("list dir with overwrite remote, host {} port {} user {} path {}: {}", config.host, port, config.user, mapped.first,
                Paths(entries));
    return entries;
  }

  Status MoveDir(const Context& ctx, std::string_view name, std::string_view from, std::string_view to) override {
    const std::string src = fmt::format("{}:{}", name, from), dst = fmt::format("{}:{}", name, to);
    const Limited c(ctx, s_.connection_timeout);
    auto st = rclone_->Move(c.ctx(), src, dst, {rclone::WithMoveCreateEmptySrcDirs(true), rclone::WithMoveDeleteEmptySrcDirs(true)});
    if (!st) return pellix::Fail(ParseRcloneError(std::move(st).error()));
    log_->Debug("move dir {} to {}", src, dst);
    return pellix::Ok();
  }

  Status PreSync(const Context& ctx, ExecuteSyncParameters& params) override {
    if (params.task.remote.type == kRemoteKNAV) {
      auto config = UpdateKNAVSMBCredential(ctx, params.task);
      if (!config) {
        // The peer is away: the stored credential still serves.
        PX_ASSIGN_OR_RETURN(auto stored, GetConfig(ctx, params.remote_name));
        config = std::move(stored);
      }
      PX_ASSIGN_OR_RETURN(auto mapped, MapPath(params.destination, *config));
      params.destination = std::move(mapped.first);
    } else {
      PX_ASSIGN_OR_RETURN(auto stored, GetConfig(ctx, params.remote_name));
      if (stored.pass.empty()) {
        return pellix::Fail(pellix::Wrapf(pellix::Error(kErrNeedReauth), "smb task {} remote has no password (needs re-auth)",
                                          tvorm::ToString(params.task.id)));
      }
    }
    params.multi_thread_streams = s_.multi_thread_streams;
    params.transfers = s_.transfers;
    return pellix::Ok();
  }

 private:
  pellix::Result<std::pair<std::string, bool>> MapPath(std::string_view path, const SMBServerConfig& config) {
    auto mapped = OverwriteDstPath(path, config);
    if (!mapped) {
      log_->Error("failed to get personal drive path of remote server, username {}, resource path {}: {}", config.remote_username,
                  path, mapped.error());
    }
    return mapped;
  }

  std::vector<DirEntry> Entries(const std::vector<rclone::DirEntry>& listed, const SMBServerConfig& config, bool mapped) {
    std::vector<DirEntry> out;
    out.reserve(listed.size());
    for (const auto& e : listed) {
      std::string path = e.path;
      if (mapped) {
        if (auto back = ReverseDstPath(e.path, config)) {
          path = std::move(*back);
        } else {
          log_->Error("failed to get relative path of destination path relative to KNAV backup home dir: {}", back.error());
        }
      }
      DirEntry entry;
      entry.name = LastElement(path);
      entry.path = std::move(path);
      out.push_back(std::move(entry));
    }
    return out;
  }

  static std::vector<std::string> Paths(const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  }

  pellix::Result<SMBServerConfig> FetchLiveKNAVSMBCredential(const Context& ctx, const RemoteBackupTask& task) {
    const std::string device = task.remote.tavix_device_id.value_or("");
    const std::string& sso = task.created_by.sso_id;
    if (!knav_) return pellix::Failf("failed to connect to KNAV {} by smb: no peer-console channel", device);
    auto test = RootListingTest([this](const Context& c, const SMBServerConfig& probe) { return ListDirWithOverwriteRemote(c, probe, ""); });
    auto reached = TryConnectKNAVSMBWith(ctx, *knav_, test, device, sso);
    if (!reached) {
      log_->Error("failed to connect to KNAV {} by smb, user sso id {}: {}", device, sso, reached.error());
      return pellix::Fail(std::move(reached).error());
    }
    return FromReached(std::move(*reached));
  }

  pellix::Result<SMBServerConfig> UpdateKNAVSMBCredential(const Context& ctx, const RemoteBackupTask& task) {
    PX_ASSIGN_OR_RETURN(auto config, FetchLiveKNAVSMBCredential(ctx, task));
    // The engine fills the remote's name; a task read straight from its row has the rule's.
    config.name = task.remote.id.empty() ? TaskRemoteName(task.id) : task.remote.id;
    if (auto st = UpdateConfig(ctx, config); !st) {
      log_->Error("failed to update smb config {}: {}", config.name, st.error());
      return pellix::Fail(std::move(st).error());
    }
    return config;
  }

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<rclone::RcloneClient> rclone_;
  SMBServerSettings s_;
  std::shared_ptr<KNAVCommManager> knav_;
};

}  // namespace

std::shared_ptr<SMBServerManager> NewSMBServerManager(SMBServerManagerOptions options) {
  pellix::MustHave(options.Check());
  return std::make_shared<smbServerManager>(std::move(options));
}

}  // namespace tavix::remotebackup
