// The daemon's client side of rsync: pulls folders from a remote rsync source into a
// local drive and lists what a source offers, by running `rsync` (with `sshpass` and
// `ssh` for password logins over SSH) as an argv, never through a shell.
//
// Everything that reaches a command line is checked first; the password goes to `sshpass`
// through an inherited pipe (descriptor 3) or to `rsync` through a 0600 password file that
// lives only as long as the process, never on a command line or in the environment. Every
// process runs in a process group of its own that is killed as a whole when the caller's
// context ends, and the failure text of the three programs becomes a few typed errors.
//
//   auto client = rsyncclient::NewClient(log, {.known_hosts_path = p, .conn_timeout_sec = 10});
//   auto st = client->Sync(ctx, cfg, {.module = "backup", .destination = "/pool/d/t"}, on_progress);
//   if (!st && pellix::Is(st.error(), rsyncclient::kAuthError)) ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/required.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::rsyncclient {

// How a source is reached: "ssh" (a daemon started through an SSH login), "daemon" (a
// running daemon over TCP) or "sshPath" (an absolute folder over plain SSH). The empty
// text means "ssh".
using Transport = std::string;
inline constexpr std::string_view kTransportSSH = "ssh";
inline constexpr std::string_view kTransportDaemon = "daemon";
inline constexpr std::string_view kTransportSSHPath = "sshPath";

// The transport in force: the text, or "ssh" when it is empty.
[[nodiscard]] Transport EffectiveTransport(std::string_view transport);

// One remote source and its login.
struct RemoteConfig {
  std::string host;  // host name, IPv4 or IPv6 address (without brackets)
  int port = 0;      // 0: 22 for "ssh" and "sshPath", 873 for "daemon"
  std::string user;
  std::string password;
  Transport transport;
};

// One pull.
struct SyncParams {
  std::string module;       // daemon module ("ssh", "daemon")
  std::string sub_path;     // optional folder inside the module
  std::string remote_path;  // absolute remote folder ("sshPath")
  std::string destination;  // absolute local folder that receives the contents
  // When set, the open destination folder: rsync is handed it by descriptor rather than by
  // path, so the folder it writes into is the one opened, whatever the path names by then.
  int destination_fd = -1;
  int bw_limit_kbps = 0;    // KiB per second; 0 or less: none
  bool ignore_existing = false;
  bool partial = false;
  bool checksum = false;
  std::string chown_group;  // group of every received entry (empty: none)
  std::string chmod_dirs;   // octal modes (empty: none)
  std::string chmod_files;
  // Called with every line rsync writes to its error stream.
  std::function<void(std::string_view)> on_stderr_line;
};

struct SyncProgress {
  std::int64_t bytes_transferred = 0;
  double progress = 0;  // fraction done, 0 to 1
  std::string speed;    // as rsync prints it, e.g. 12.34MB/s
  double speed_bps = 0;
  std::int64_t eta = 0;  // seconds
};

struct RemoteModule {
  std::string name;
  std::string comment;
  bool is_read_only = false;  // never set by this client
};

struct DirEntry {
  std::string name;
  std::string path;  // the same text as name
  bool is_dir = false;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point mod_time{};  // UTC; zero when unreadable
};

// The typed failures. Each keeps the captured error-stream text of the failed command as
// its detail; DetailOf<RsyncFailure>(err) reads it back.
inline constexpr pellix::Sentinel kAuthError{"rsync auth failed", pellix::Kind::kUnauthenticated};
inline constexpr pellix::Sentinel kConnError{"rsync connection failed", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kSrcNotFoundError{"rsync source not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kSrcLockedError{"rsync source locked", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kDiskFullError{"rsync disk full"};
inline constexpr pellix::Sentinel kPartialTransferError{"rsync partial transfer"};

struct RsyncFailure {
  std::string stderr_text;
  Transport detected_transport;  // connection failures: what answers on detected_port
  int detected_port = 0;
  int exit_code = 0;  // partial transfers
};

[[nodiscard]] pellix::Error AuthError(std::string stderr_text);
// "rsync connection failed: <text>", with " (detected T on port P)" when a transport is set.
[[nodiscard]] pellix::Error ConnError(std::string stderr_text, Transport detected_transport = {}, int detected_port = 0);
[[nodiscard]] pellix::Error SrcNotFoundError(std::string stderr_text);
[[nodiscard]] pellix::Error SrcLockedError(std::string stderr_text);
[[nodiscard]] pellix::Error DiskFullError(std::string stderr_text);
[[nodiscard]] pellix::Error PartialTransferError(int exit_code, std::string stderr_text);

// True when err, or a cause it wraps, is an auth failure whose text holds
// "Permission denied" (an SSH server that refused the password, as opposed to one that
// is not what was asked for).
[[nodiscard]] bool IsExplicitAuthError(const pellix::Error& err);

// Puts a process into a control group (the configuration-service client does it).
class CgroupAttacher {
 public:
  virtual ~CgroupAttacher() = default;
  [[nodiscard]] virtual pellix::Status CgroupAttach(const pellix::Context& ctx, std::uint32_t pid, const std::string& slice,
                                                    const std::string& leaf) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // The entries of a module folder ("ssh" or "daemon"); path may be empty.
  [[nodiscard]] virtual pellix::Result<std::vector<DirEntry>> ListDir(const pellix::Context& ctx, const RemoteConfig& cfg,
                                                                      const std::string& module, const std::string& path) = 0;
  // The entries of an absolute remote folder, always over "sshPath".
  [[nodiscard]] virtual pellix::Result<std::vector<DirEntry>> ListDirPath(const pellix::Context& ctx, const RemoteConfig& cfg,
                                                                          const std::string& path) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<RemoteModule>> ListModules(const pellix::Context& ctx,
                                                                              const RemoteConfig& cfg) = 0;
  // Runs one pull to its end; on_progress (may be empty) gets every progress report.
  [[nodiscard]] virtual pellix::Status Sync(const pellix::Context& ctx, const RemoteConfig& cfg, const SyncParams& params,
                                            const std::function<void(const SyncProgress&)>& on_progress) = 0;
  [[nodiscard]] virtual pellix::Status TestConnection(const pellix::Context& ctx, const RemoteConfig& cfg) = 0;
};

// Required: attacher (Check, when the client is made).
struct ClientOptions {
  std::string known_hosts_path;        // the SSH known-hosts file
  int conn_timeout_sec = 0;            // connection time-out in seconds (tuning)
  // Puts every pull into the rsync control group.
  std::shared_ptr<CgroupAttacher> attacher;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("rsyncclient::ClientOptions", {PX_MEMBER(attacher)});
  }
};

// The one client the daemon shares; log is the "rsyncclient" topic.
[[nodiscard]] std::unique_ptr<Client> NewClient(pellix::logger::LoggerPtr log, ClientOptions opts);

// The checks every operation makes first (the HTTP handlers call them too).
[[nodiscard]] pellix::Status ValidateRemoteConfig(const RemoteConfig& cfg);

}  // namespace tavix::rsyncclient
