#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "internal/rsyncclient/pieces.h"
#include "internal/rsyncclient/probe.h"
#include "internal/rsyncclient/rsyncclient.h"
#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"
#include "pellix/process/process.h"
#include "pellix/strconv/strconv.h"

namespace tavix::rsyncclient {
namespace {

using pellix::fileio::UniqueFd;

constexpr std::size_t kStderrCaptureLimit = 262144;
constexpr auto kDetectionBudget = std::chrono::seconds(6);

// A command with the secret it needs: the read end of the password pipe ("ssh",
// "sshPath") or the password file ("daemon"). Both go when the object does, which the
// callers keep until the process has ended.
class Prepared {
 public:
  Prepared() = default;
  Prepared(Prepared&& o) noexcept
      : cmd(std::move(o.cmd)), password_pipe(std::move(o.password_pipe)), password_file_(std::exchange(o.password_file_, {})) {}
  Prepared& operator=(Prepared&&) = delete;
  ~Prepared() {
    if (!password_file_.empty()) {
      std::error_code ec;
      std::filesystem::remove(password_file_, ec);
    }
  }

  pellix::process::Command cmd;
  UniqueFd password_pipe;
  std::string password_file_;
};

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

pellix::process::Command BaseCommand(std::vector<std::string> args) {
  pellix::process::Command cmd;
  cmd.name = "rsync";
  cmd.args.assign(args.begin() + 1, args.end());
  // Listings print times in the child's zone; they are read as UTC, so the child runs in UTC.
  cmd.env = std::vector<std::string>{"PATH=" + EnvValue("PATH"), "HOME=" + EnvValue("HOME"), "LC_ALL=C.UTF-8", "TZ=UTC"};
  // A cancelled pull is killed at once, with whatever ssh or sshpass it started.
  cmd.grace = std::chrono::milliseconds(0);
  return cmd;
}

std::string ErrnoText() { return std::strerror(errno); }

class CliClient final : public Client {
 public:
  CliClient(pellix::logger::LoggerPtr log, ClientOptions opts) : log_(std::move(log)), opts_(std::move(opts)) {}

  pellix::Result<std::vector<DirEntry>> ListDir(const pellix::Context& ctx, const RemoteConfig& cfg, const std::string& module,
                                                const std::string& path) override {
    if (auto st = ValidateRemoteConfig(cfg); !st) return pellix::Fail(pellix::Wrap(st.error(), "invalid remote config"));
    if (module.empty() || HasDotDotSegment(module) || !IsModuleName(module)) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid module name: " + pellix::strconv::Quote(module)));
    }
    if (!path.empty() && (HasDotDotSegment(path) || !IsPathText(path))) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid path: " + pellix::strconv::Quote(path)));
    }
    PX_ASSIGN_OR_RETURN(std::string out,
                        RunListing(ctx, cfg, EffectiveTransport(cfg.transport), ModuleDirSource(cfg, module, path), false));
    return ParseDirList(out);
  }

  pellix::Result<std::vector<DirEntry>> ListDirPath(const pellix::Context& ctx, const RemoteConfig& cfg,
                                                    const std::string& path) override {
    if (auto st = ValidateRemoteConfig(cfg); !st) return pellix::Fail(pellix::Wrap(st.error(), "invalid remote config"));
    if (path.empty() || path.front() != '/') {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid absolute path: " + pellix::strconv::Quote(path)));
    }
    if (HasDotDotSegment(path)) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid path (contains ..): " + pellix::strconv::Quote(path)));
    }
    PX_ASSIGN_OR_RETURN(std::string out, RunListing(ctx, cfg, Transport(kTransportSSHPath), AbsoluteDirSource(cfg, path), false));
    return ParseDirList(out);
  }

  pellix::Result<std::vector<RemoteModule>> ListModules(const pellix::Context& ctx, const RemoteConfig& cfg) override {
    if (auto st = ValidateRemoteConfig(cfg); !st) return pellix::Fail(pellix::Wrap(st.error(), "invalid remote config"));
    PX_TRY(PreflightBannerCheck(ctx, cfg));
    PX_ASSIGN_OR_RETURN(std::string out, RunListing(ctx, cfg, EffectiveTransport(cfg.transport), ModuleListSource(cfg), true));
    return ParseModuleList(out);
  }

  pellix::Status Sync(const pellix::Context& ctx, const RemoteConfig& cfg, const SyncParams& params,
                      const std::function<void(const SyncProgress&)>& on_progress) override {
    if (auto st = ValidateRemoteConfig(cfg); !st) return pellix::Fail(pellix::Wrap(st.error(), "invalid remote config"));
    const Transport t = EffectiveTransport(cfg.transport);
    PX_TRY(ValidateSyncParams(params, t));
    auto prepared = MakeCommand(cfg, t, SyncArgs(cfg, params));
    if (!prepared) return pellix::Fail(pellix::Wrap(prepared.error(), "build rsync command"));
    if (params.destination_fd >= 0) {
      // The destination is the last argument; the child gets the folder as its next passed descriptor.
      prepared->cmd.args.back() = fmt::format("/proc/self/fd/{}/", 3 + prepared->cmd.pass_fds.size());
      prepared->cmd.pass_fds.push_back(params.destination_fd);
    }

    std::string captured;
    PieceSplitter err_lines(PieceSplitter::Mode::kLines);
    PieceSplitter out_segments(PieceSplitter::Mode::kSegments);
    auto on_err_line = [&](std::string_view line) {
      if (params.on_stderr_line) params.on_stderr_line(line);
      if (captured.size() < kStderrCaptureLimit) {
        captured.append(line);
        captured.push_back('\n');
      }
    };
    auto on_segment = [&](std::string_view seg) {
      if (auto p = ParseProgress(seg)) on_progress(*p);
    };
    pellix::process::StreamHandlers h;
    h.on_start = [&](pid_t pid) {
      ReleasePipe(*prepared);
      if (auto st = opts_.attacher->CgroupAttach(ctx, static_cast<std::uint32_t>(pid), "/app-drive-nfs.slice", "rsync"); !st) {
        log_->Warn("rsync cgroup attach failed for pid {}: {}, continuing", pid, st.error());
      }
    };
    h.on_err = [&](std::string_view data) { err_lines.Feed(data, on_err_line); };
    if (on_progress) h.on_out = [&](std::string_view data) { out_segments.Feed(data, on_segment); };
    auto fin = pellix::process::RunStreaming(ctx, prepared->cmd, h);
    if (!fin) return pellix::Fail(pellix::Wrap(fin.error(), "rsync exec"));
    err_lines.Finish(on_err_line);
    if (on_progress) out_segments.Finish(on_segment);
    if (fin->status.Success() && !fin->stopped) return pellix::Ok();
    return pellix::Fail(ClassifyExit(fin->status.code, captured, t));
  }

  pellix::Status TestConnection(const pellix::Context& ctx, const RemoteConfig& cfg) override {
    const Transport t = EffectiveTransport(cfg.transport);
    if (t == kTransportSSHPath) {
      PX_TRY(ListDirPath(ctx, cfg, "/"));
      return pellix::Ok();
    }
    PX_ASSIGN_OR_RETURN(auto modules, ListModules(ctx, cfg));
    if (t != kTransportDaemon) return pellix::Ok();
    if (modules.empty()) return pellix::Fail(ConnError("rsync daemon has no modules"));
    // The login is accepted as soon as one module answers, even with a folder it cannot enter.
    std::optional<pellix::Error> last;
    for (const auto& m : modules) {
      auto entries = ListDir(ctx, cfg, m.name, "");
      if (entries || pellix::Is(entries.error(), kSrcLockedError) || pellix::Is(entries.error(), kSrcNotFoundError)) {
        return pellix::Ok();
      }
      if (pellix::Is(entries.error(), kConnError)) return pellix::Fail(entries.error());
      last = entries.error();
    }
    return pellix::Fail(*last);
  }

 private:
  // The command for args with the transport's options after "rsync".
  pellix::Result<Prepared> MakeCommand(const RemoteConfig& cfg, std::string_view transport, std::vector<std::string> args) {
    std::vector<std::string> opts;
    Prepared p;
    if (transport == kTransportDaemon) {
      // mkstemp creates the file exclusively, readable and writable by us alone (0600).
      std::string pattern = (std::filesystem::temp_directory_path() / "rsync-pw-XXXXXX").string();
      UniqueFd fd(::mkstemp(pattern.data()));
      if (!fd) return pellix::Failf("create password temp file: {}", ErrnoText());
      p.password_file_ = pattern;  // removed with p from here on
      if (auto st = pellix::fileio::WriteAll(fd.get(), cfg.password); !st) {
        return pellix::Fail(pellix::Wrap(std::move(st).error(), "write password temp file"));
      }
      opts = {fmt::format("--port={}", cfg.port == 0 ? 873 : cfg.port), "--password-file=" + pattern,
              fmt::format("--contimeout={}", opts_.conn_timeout_sec)};
    } else {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        log_->Error("rsync: create password pipe: {}; sshpass will not receive password, connection will fail", ErrnoText());
      } else {
        UniqueFd read_end(fds[0]), write_end(fds[1]);
        // A password longer than the pipe holds is cut there; sshpass then fails the login.
        ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
        std::string_view rest = cfg.password;
        while (!rest.empty()) {
          const ssize_t n = ::write(write_end.get(), rest.data(), rest.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        p.password_pipe = std::move(read_end);
      }
      opts = {"-e", RshCommand(opts_.known_hosts_path, opts_.conn_timeout_sec, cfg.port)};
      if (transport == kTransportSSHPath) opts.emplace_back("--protect-args");
    }
    args.insert(args.begin() + 1, opts.begin(), opts.end());
    p.cmd = BaseCommand(std::move(args));
    if (p.password_pipe) p.cmd.pass_fds = {p.password_pipe.get()};
    return p;
  }

  // Our copy of the pipe's read end is not needed once the child holds its own.
  static void ReleasePipe(Prepared& p) { p.password_pipe.Reset(); }

  pellix::Result<std::string> RunListing(const pellix::Context& ctx, const RemoteConfig& cfg, std::string_view transport,
                                         std::string source, bool enrich) {
    auto prepared = MakeCommand(cfg, transport, {"rsync", "--list-only", std::move(source)});
    if (!prepared) return pellix::Fail(pellix::Wrap(prepared.error(), "build rsync command"));
    auto fin = pellix::process::Run(ctx, prepared->cmd);
    if (!fin) return pellix::Fail(pellix::Wrap(fin.error(), "rsync exec"));
    // A listing cut at the output limit would read as a shorter one, its last name cut too.
    if (fin->truncated && fin->status.Success() && !fin->stopped) {
      return pellix::Fail(pellix::Error(pellix::Kind::kTooMany, "rsync listing is too large"));
    }
    if (fin->status.Success() && !fin->stopped) return std::move(fin->out);
    // What the server wrote is kept as a sync keeps it: its last part, bounded.
    std::string_view err_text = fin->err;
    if (err_text.size() > kStderrCaptureLimit) err_text.remove_prefix(err_text.size() - kStderrCaptureLimit);
    pellix::Error err = ClassifyExit(fin->status.code, std::string(err_text), transport);
    if (enrich) err = EnrichWithDetection(ctx, cfg, std::move(err));
    return pellix::Fail(std::move(err));
  }

  pellix::Status PreflightBannerCheck(const pellix::Context& ctx, const RemoteConfig& cfg) {
    auto addr = ResolveProbeHost(cfg.host);
    if (!addr) {
      log_->Info("rsync: skipping preflight probe for host {} (blocked or unresolvable)", pellix::strconv::Quote(cfg.host));
      return pellix::Ok();
    }
    const Transport t = EffectiveTransport(cfg.transport);
    const int port = EffectivePort(cfg);
    auto found = DetectTransport(ctx, *addr, port);
    if (!found || *found == t) return pellix::Ok();
    log_->Info("rsync: preflight banner mismatch — requested {} on port {} but detected {}", t, port, *found);
    return pellix::Fail(ConnError(fmt::format("protocol mismatch: port {} runs {}, not {}", port, *found, t), *found, port));
  }

  pellix::Error EnrichWithDetection(const pellix::Context& ctx, const RemoteConfig& cfg, pellix::Error err) {
    if (err.sentinel() != &kConnError) return err;
    auto addr = ResolveProbeHost(cfg.host);
    if (!addr) {
      log_->Info("rsync: skipping detection probe for host {} (blocked or unresolvable)", pellix::strconv::Quote(cfg.host));
      return err;
    }
    const Transport t = EffectiveTransport(cfg.transport);
    const int port = EffectivePort(cfg);
    std::vector<int> ports;
    for (int p : {22, 873}) {
      if (p != port) ports.push_back(p);
    }
    ports.push_back(port);
    auto [sweep_ctx, cancel] = pellix::WithTimeout(ctx, kDetectionBudget);
    for (int p : ports) {
      auto found = DetectTransport(sweep_ctx, *addr, p);
      if (!found || (p == port && *found == t)) continue;
      cancel();
      log_->Info("rsync: transport detection — requested {}:{} but found {} on port {}", t, port, *found, p);
      const auto* detail = pellix::DetailOf<RsyncFailure>(err);
      return ConnError(detail ? detail->stderr_text : std::string(), *found, p);
    }
    cancel();
    return err;
  }

  pellix::logger::LoggerPtr log_;
  ClientOptions opts_;
};

}  // namespace

std::unique_ptr<Client> NewClient(pellix::logger::LoggerPtr log, ClientOptions opts) {
  pellix::MustHave(opts.Check());
  return std::make_unique<CliClient>(std::move(log), std::move(opts));
}

}  // namespace tavix::rsyncclient
