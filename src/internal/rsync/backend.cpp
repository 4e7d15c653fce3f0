/*
 * Pulls the source folders of a backup task one after another and gathers a report per source and
 * one joined outcome. FullSync leads: it decrypts the login, then for each source works out the
 * destination path as text, creates and opens it as a folder descriptor, builds the client's
 * parameters and runs the pull, with a LogWriter taking the error stream. The path check comes
 * before any folder is made, and the check on the opened descriptor before rsync gets it. The
 * credential methods take a login from the store and hand it on as a remote with an encrypted
 * password, which LoadCredential later decrypts. The free functions at the end derive folder names
 * and suffixes from the source strings, and FullSync depends on them for where each pull lands.
 */
#include "internal/rsync/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::rsync {
namespace {

using pellix::Context;
using pellix::Error;
using pellix::Status;
using remotebackup::BackendJobReport;
using remotebackup::SyncEvent;
using remotebackup::SyncOutcome;

// With this transport a source is a path on the remote host; with other values its first segment
// is taken as a module name (see Params).
constexpr std::string_view kTransportSSHPath = "sshPath";

std::string TrimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  // A blank string has to leave here, since substr(npos) would throw.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

// "YYYY-MM-DD hh:mm:ss" of the local time now.
std::string LocalStamp() {
  // localtime_r fills the caller's own tm, so pulls logging on different threads do not share a
  // buffer. The text is 19 characters long and fits buf with its terminating zero.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// The error-stream log of one pull: created on open, removed on close when nothing was
// written. Only the pull's error-stream reader writes to it.
class LogWriter {
 public:
  // A failure here is logged and leaves fd_ at -1, which turns Line into a no-op and makes Close
  // return false: the pull runs on without a log.
  LogWriter(const pellix::logger::LoggerPtr& log, std::string path) : log_(log), path_(std::move(path)) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    // The mode is set by chmod because create_directories takes none, and it is applied to a
    // folder that already existed too. It reaches only the direct parent of the log.
    if (!ec) {
      ::chmod(std::filesystem::path(path_).parent_path().c_str(), 0750);
    } else {
      log_->Error("failed to create rsync error log dir {}: {}", std::filesystem::path(path_).parent_path().string(), ec.message());
      return;
    }
    // O_TRUNC starts the file empty if this run and index already had one, and O_NOFOLLOW makes
    // the open fail when the last path component is a symbolic link.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd_ < 0) log_->Error("failed to create rsync error log writer {}: {}", path_, std::strerror(errno));
  }
  ~LogWriter() { (void)Close(); }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void Line(std::string_view line) {
    // Filtering comes before any write, so a pull that printed only unworthy lines leaves written_
    // false and its file is removed by Close.
    if (fd_ < 0 || !IsRsyncLogWorthy(line)) return;
    const std::string text = LocalStamp() + " " + std::string(line) + "\n";
    std::size_t off = 0;
    // write may take only part of the text, so the loop goes on from off. An interrupted call is
    // repeated; another error drops the rest of the line without telling the caller.
    while (off < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Set after the first bytes rather than after the whole line, so a log cut short by a full
      // disk is still kept.
      written_ = true;
      off += static_cast<std::size_t>(n);
    }
  }

  // Whether anything was written; an empty file is removed.
  bool Close() {
    // A second call gives the same answer as the first, which lets the destructor run after an
    // explicit Close.
    if (fd_ < 0) return written_;
    if (::close(fd_) != 0) log_->Error("failed to close rsync error log writer {}: {}", path_, std::strerror(errno));
    // Reset even when close failed: Linux has released the number by then, and closing it again
    // could hit a descriptor opened elsewhere in the meantime.
    fd_ = -1;
    if (!written_) ::unlink(path_.c_str());
    return written_;
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::string path_;
  int fd_ = -1;
  bool written_ = false;
};

// Compares text only and does not resolve links. The added "/" keeps "/a/bc" from counting as
// beneath "/a/b"; a path equal to the root does count, so callers that need a real sub-folder must
// test for equality themselves.
bool Beneath(const std::string& path, const std::string& root) {
  const std::string p = pellix::path::Clean(path) + "/";
  const std::string r = pellix::path::Clean(root) + "/";
  return p.starts_with(r);
}

// Where one source is pulled to: the folder's path, and from its opening on the folder
// itself, so that what rsync writes into is the folder that was checked.
struct LocalDestination {
  std::string data_dir;  // the drive's data folder
  std::string rel;       // the folder below it
  std::string path;      // data_dir/rel/
  pellix::fileio::UniqueFd dir;
};

// The path the kernel gives an open folder.
pellix::Result<std::string> OpenPath(int fd) {
  std::error_code ec;
  // Reading the link asks about the folder already open, whatever its name leads to by now.
  auto p = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return pellix::Failf("resolve opened folder: {}", ec.message());
  return p.string();
}

// Holds nothing but its options, which stay unchanged after the constructor; the state of a run
// lives in FullSync's local variables.
class rsyncBackend final : public Backend {
 public:
  explicit rsyncBackend(BackendOptions o) : o_(std::move(o)) {
    // With a discarding logger in place, the methods and LogWriter can log without testing for
    // null.
    if (!o_.log) o_.log = pellix::logger::Discard();
  }

  // --- Credential provider --------------------------------------------------------------

  bool MatchesConfig(std::string_view name) const override { return name.starts_with(rsyncclient::kCredentialNamePrefix); }

  pellix::Result<remotebackup::CreatedRemote> CreateStaticRemote(const Context& ctx, const model::Uuid& task_id,
                                                                 std::string_view name) override {
    // The remote is the one GetRemote builds, with its temporary name replaced by one derived from
    // the task id. Nothing is created elsewhere, so undo has nothing to take back.
    PX_ASSIGN_OR_RETURN(auto remote, GetRemote(ctx, name));
    remote.id = remotebackup::TaskRemoteName(task_id);
    return remotebackup::CreatedRemote{.remote = std::move(remote), .undo = [] { return pellix::Ok(); }};
  }

  pellix::Result<model::RemoteBackupRemote> GetRemote(const Context&, std::string_view name) override {
    // The plain password goes no further than Encrypt; the remote carries only the sealed form.
    // The error message shows the credential's name and nothing of the login.
    auto login = o_.cred_store->Get(std::string(name));
    if (!login) return pellix::Failf("rsync temp credential {:?} not found or expired", name);
    auto sealed = o_.cryptor->Encrypt(login->password);
    if (!sealed) return pellix::Fail(pellix::Wrap(std::move(sealed).error(), "encrypt rsync password"));
    model::RemoteBackupRemote r;
    r.type = std::string(model::kRemoteRsync);
    r.ip = login->host;
    r.port = login->port;
    r.username = login->user;
    // A login stored without a transport is taken as SSH, so the remote always names one.
    r.transport = login->transport.empty() ? std::string(rsyncclient::kTransportSSH) : login->transport;
    r.encrypted_secret = std::move(*sealed);
    r.id = std::string(name);
    return r;
  }

  pellix::Result<rollback::Fn> DeleteRemote(const Context&, std::string_view name) override {
    // The returned rollback does nothing: a deleted temporary login is not restored when a later
    // step fails.
    o_.cred_store->Delete(std::string(name));
    return rollback::Fn([] { return pellix::Ok(); });
  }

  // --- Run hooks ------------------------------------------------------------------------

  Status CheckHealth(const Context& ctx, const model::RemoteBackupTask& task) override {
    // A missing or undecryptable password ends the check here, before the remote host is
    // contacted.
    PX_ASSIGN_OR_RETURN(auto login, LoadCredential(task));
    return o_.client->TestConnection(ctx, login);
  }

  SyncOutcome FullSync(const Context&, const Context& run_ctx, model::RemoteBackupTask task, const model::RemoteBackupTaskRun& run,
                       const remotebackup::SyncEventEmitter& events) override {
    // For failures before any source was tried: sends the error event and returns an outcome
    // without reports. The event takes a copy of err because the outcome then moves it.
    auto fail = [&](Error err) {
      events.Send(run_ctx, SyncEvent{.type = std::string(remotebackup::kSyncEventError), .err = err});
      return SyncOutcome{.reports = {}, .err = std::move(err)};
    };
    auto login = LoadCredential(task);
    if (!login) return fail(std::move(login).error());

    const std::vector<std::string>& sources = task.source_dirs.items;
    // Computed over the whole list up front, so a source's folder depends on its place in the list
    // and not on which earlier pulls failed. Reordering the task's sources can therefore change
    // where they land.
    const std::vector<std::string> suffixes = ComputeChildFolderSuffixes(sources);
    const std::string drive_id = SplitDestinationDir(task.destination_dir).first;
    if (!sources.empty()) {
      // Tries the first destination before the syncing event, so an unusable drive is told as an
      // error without the run ever showing as syncing. Other failures, such as a bad source name,
      // are left for the loop to report against their source.
      auto first = ResolveLocalDestination(run_ctx, task, sources[0], suffixes[0]);
      if (!first && remotebackup::IsDestinationDriveError(first.error())) return fail(std::move(first).error());
    }
    events.Send(run_ctx, SyncEvent{.type = std::string(remotebackup::kSyncEventSyncing)});

    const std::size_t n = sources.size();
    std::vector<BackendJobReport> reports(n);
    std::optional<std::string> rebase_root;
    double cell = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A cancelled run stops between sources with the context's error; sources not reached keep
      // their untouched reports.
      if (auto st = run_ctx.Check(); !st) return SyncOutcome{.reports = std::move(reports), .err = st.error()};
      const std::string& src = sources[i];
      // Resolving again validates the drive before each source, as it may have become unusable
      // during a long pull.
      auto dst = ResolveLocalDestination(run_ctx, task, src, suffixes[i]);
      if (!dst) {
        reports[i].finished = true;
        reports[i].general_err = pellix::Wrap(dst.error(), "resolve destination");
        if (remotebackup::IsDestinationDriveError(dst.error())) {
          // The drive is shared by all sources, so the remaining ones would fail alike; they are
          // marked finished with the same error and the run ends.
          for (std::size_t j = i + 1; j < n; ++j) {
            reports[j].finished = true;
            reports[j].general_err = dst.error();
          }
          events.Send(run_ctx, SyncEvent{.type = std::string(remotebackup::kSyncEventError), .err = dst.error()});
          return SyncOutcome{.reports = std::move(reports), .err = std::move(dst).error()};
        }
        continue;
      }
      if (auto st = OpenDestination(*dst); !st) {
        reports[i].finished = true;
        reports[i].general_err = pellix::Wrap(st.error(), "open destination");
        continue;
      }
      // Every source lands below this one folder, so the first that opens is enough to fix it.
      if (!rebase_root) rebase_root = TaskFolder(task, dst->data_dir);

      reports[i].started = true;
      std::optional<LogWriter> writer;
      const std::string rel_log = tvorm::ToString(run.id) + "/" + std::to_string(i) + ".log";
      if (!o_.log_dir.empty()) writer.emplace(o_.log, pellix::path::Join({o_.log_dir, rel_log}));
      rsyncclient::SyncParams params = Params(task, src, dst->path);
      // Only lent to the client: dst keeps ownership and must live until Sync has returned.
      params.destination_fd = dst->dir.get();
      // Holds writer by reference, so the writer is closed only after Sync returns.
      params.on_stderr_line = [&writer](std::string_view line) {
        if (writer) writer->Line(line);
      };
      auto on_progress = [&, i](const rsyncclient::SyncProgress& p) {
        const double total = static_cast<double>(n);
        // Each source counts as an equal share whatever its size, and p.progress is used as a
        // fraction of one share. With 4 sources, the second (i = 1) at 0.5 gives (0.25 + 0.125) *
        // 100 = 37.5.
        double pct = total > 0 ? (static_cast<double>(i) / total + p.progress / total) * 100 : 0;
        // cell outlives the loop's turns and holds the highest value sent. If the client falls
        // back from 0.5 to 0.4 in the example above, 35 is computed but 37.5 is sent again. Speed,
        // eta and bytes are passed on for the current pull alone.
        pct = std::max(pct, cell);
        cell = pct;
        remotebackup::SyncStats stats{.eta = std::chrono::seconds(p.eta), .speed = p.speed_bps, .progress = pct,
                                      .bytes = p.bytes_transferred};
        events.Send(run_ctx, SyncEvent{.type = std::string(remotebackup::kSyncEventStats), .stats = std::move(stats)});
      };
      auto st = o_.client->Sync(run_ctx, *login, params, on_progress);
      const bool logged = writer ? writer->Close() : false;
      if (st) {
        reports[i].finished = true;
        reports[i].has_transfers = true;
        reports[i].success = true;
        continue;
      }
      o_.log->Warn("rsync sync error for src {:?}: {}", src, st.error());
      reports[i].finished = true;
      // The path is kept relative to log_dir, and only when Close found something written, so a
      // report never points at a removed file.
      if (logged) reports[i].export_log = rel_log;
      const Error& e = st.error();
      // Login and connection failures end the run at once, since the other sources use the same
      // host and login. The rest concern this source, and the loop goes on to the next. A partial
      // transfer also sets has_transfers, because some files did arrive.
      if (pellix::Is(e, rsyncclient::kDiskFullError)) {
        reports[i].general_err = Error(remotebackup::kErrStorageQuotaExceeded);
      } else if (pellix::Is(e, rsyncclient::kAuthError)) {
        reports[i].general_err = Error(remotebackup::kErrRsyncAuthFailed);
        return SyncOutcome{.reports = std::move(reports), .err = Error(remotebackup::kErrRsyncAuthFailed)};
      } else if (pellix::Is(e, rsyncclient::kConnError)) {
        reports[i].general_err = Error(remotebackup::kErrRsyncSrcServerInaccessible);
        return SyncOutcome{.reports = std::move(reports), .err = Error(remotebackup::kErrRsyncSrcServerInaccessible)};
      } else if (pellix::Is(e, rsyncclient::kSrcLockedError)) {
        reports[i].general_err = Error(remotebackup::kErrSrcLocked);
      } else if (pellix::Is(e, rsyncclient::kSrcNotFoundError)) {
        reports[i].general_err = Error(remotebackup::kErrSrcNotFound);
      } else if (pellix::Is(e, rsyncclient::kPartialTransferError)) {
        reports[i].general_err = Error(kErrBackupFailed);
        reports[i].has_transfers = true;
      } else {
        reports[i].general_err = e;
      }
    }

    std::vector<Error> errs;
    for (const auto& r : reports) {
      if (r.general_err) errs.push_back(*r.general_err);
    }
    std::optional<Error> joined;
    if (!errs.empty()) joined = pellix::Join(std::move(errs));
    // An empty source list yields neither an error nor a rebase_root, so such a run ends without
    // error and leaves the access-control lists alone.
    if (!joined && rebase_root) RebaseAfterSync(run_ctx, task, *rebase_root, drive_id);
    return SyncOutcome{.reports = std::move(reports), .err = std::move(joined)};
  }

 private:
  pellix::Result<rsyncclient::RemoteConfig> LoadCredential(const model::RemoteBackupTask& task) {
    const std::string id = tvorm::ToString(task.id);
    if (!task.remote.encrypted_secret || task.remote.encrypted_secret->empty()) {
      return pellix::Failf("rsync task {} has no encrypted secret", id);
    }
    auto password = o_.cryptor->Decrypt(*task.remote.encrypted_secret);
    if (!password) {
      // The cause goes to the log only; the caller gets kErrNeedReauth, which tells that the user
      // has to log in again.
      o_.log->Warn("rsync task {} credential is undecryptable, re-authentication required: {}", id, password.error());
      return pellix::Fail(pellix::Wrap(Error(remotebackup::kErrNeedReauth), "decrypt rsync password"));
    }
    return rsyncclient::RemoteConfig{.host = task.remote.ip,
                                     .port = task.remote.port,
                                     .user = task.remote.username,
                                     .password = std::move(*password),
                                     .transport = task.remote.transport};
  }

  // The task's own folder on the drive, below which every source lands.
  static std::string TaskFolder(const model::RemoteBackupTask& task, const std::string& data_dir) {
    // The folder part of destination_dir is joined as it stands and may contain "..", so the
    // result must pass the checks in ResolveLocalDestination before it is used.
    return pellix::path::Join({data_dir, SplitDestinationDir(task.destination_dir).second, remotebackup::SafeFilename(task.name)});
  }

  pellix::Result<LocalDestination> ResolveLocalDestination(const Context& ctx, const model::RemoteBackupTask& task,
                                                           const std::string& src, const std::string& suffix) {
    const auto [drive_id, folder] = SplitDestinationDir(task.destination_dir);
    if (drive_id.empty()) return pellix::Failf("destination dir {:?} has no drive ID", task.destination_dir);
    auto data_dir = o_.drives->ValidateDriveForBackup(ctx, drive_id);
    if (!data_dir) return pellix::Fail(pellix::Wrapf(std::move(data_dir).error(), "validate destination drive {:?}", drive_id));
    const std::string name = GetChildFolderName(src);
    // Joined to the task folder, "." would name that folder itself and ".." its parent. The test
    // comes before the suffix is added, so a repeated ".." is refused as well.
    if (name == "." || name == "..") return pellix::Failf("source {:?} names no folder to pull", src);
    const std::string child = name + suffix;
    const std::string task_dir = TaskFolder(task, *data_dir);
    const std::string dst = pellix::path::Join({task_dir, child}) + "/";
    // Three cases for a data folder /p/D: a folder "../x" leads to /p/x and fails the first test;
    // a task folder that comes out as /p/D itself passes Beneath and needs the second; the third
    // keeps the source's folder within the task's.
    if (!Beneath(task_dir, *data_dir) || pellix::path::Clean(task_dir) == pellix::path::Clean(*data_dir) || !Beneath(dst, task_dir)) {
      return pellix::Failf("resolved path {:?} escapes drive root {:?}", dst, *data_dir);
    }
    // The checks above make the data folder a prefix of dst, so substr stays in range. For /p/D
    // and /p/D/back/T/photos/ the rest is "/back/T/photos", and the loop below strips the leading
    // slash to make it relative to the opened root.
    std::string rel = pellix::path::Clean(dst).substr(pellix::path::Clean(*data_dir).size());
    while (rel.starts_with('/')) rel.erase(0, 1);
    return LocalDestination{.data_dir = *data_dir, .rel = std::move(rel), .path = dst, .dir = {}};
  }

  // Makes and opens the destination folder without following any link on the way, and
  // checks the folder opened lies inside the drive.
  static Status OpenDestination(LocalDestination& d) {
    PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(d.data_dir));
    PX_ASSIGN_OR_RETURN(auto dir, pellix::fileio::MkdirAllBeneath(root.get(), d.rel, 0770, {.shown_root = d.data_dir}));
    // Both paths are read back from the descriptors, so links in data_dir itself are resolved
    // alike on both sides and do not upset the comparison.
    PX_ASSIGN_OR_RETURN(auto root_path, OpenPath(root.get()));
    PX_ASSIGN_OR_RETURN(auto dir_path, OpenPath(dir.get()));
    if (!Beneath(dir_path, root_path)) return pellix::Failf("destination {:?} lies outside drive root {:?}", d.path, d.data_dir);
    // Handed over only after the check, so a failed call leaves d without a descriptor.
    d.dir = std::move(dir);
    return pellix::Ok();
  }

  rsyncclient::SyncParams Params(const model::RemoteBackupTask& task, const std::string& src, const std::string& dst) const {
    rsyncclient::SyncParams p;
    // The source "srv/docs" becomes remote_path "/srv/docs" here, but module "srv" with sub_path
    // "docs" in the other branch.
    if (task.remote.transport == kTransportSSHPath) {
      p.remote_path = pellix::path::Clean("/" + src);
    } else {
      auto [module, sub] = SplitModulePath(src);
      p.module = std::move(module);
      p.sub_path = std::move(sub);
    }
    p.destination = dst;
    p.bw_limit_kbps = task.bw_limit;
    p.ignore_existing = task.keep_destination_data;
    p.partial = true;
    p.checksum = task.verify_checksum;
    p.chown_group = o_.chown_group;
    // The same mode OpenDestination gives the folders it makes.
    p.chmod_dirs = "0770";
    p.chmod_files = "0660";
    return p;
  }

  // Runs after the pulls have succeeded, so a failure is only logged and does not change the
  // outcome. A drive id that is not a UUID leaves dst empty, and the rebase still goes ahead.
  void RebaseAfterSync(const Context& ctx, const model::RemoteBackupTask& task, const std::string& root, const std::string& drive_id) {
    if (!o_.acl_rebaser) return;
    std::optional<model::Uuid> dst;
    if (auto id = tvorm::ParseUuid(drive_id); id) dst = *id;
    if (auto st = o_.acl_rebaser->ApplyRebaseToPaths(ctx, {RebaseTarget{.path = root, .is_dir = true}}, dst); !st) {
      o_.log->Warn("failed to rebase inherited ACL on backup destination for task {}: {}, continuing", tvorm::ToString(task.id),
                   st.error());
    }
  }

  BackendOptions o_;
};

}  // namespace

std::pair<std::string, std::string> SplitModulePath(std::string_view source) {
  // Only the first slash splits: "mod/a/b" gives "mod" and "a/b". A leading slash gives an empty
  // first part, which ResolveLocalDestination refuses as a missing drive id.
  const auto slash = source.find('/');
  if (slash == std::string_view::npos) return {std::string(source), {}};
  return {std::string(source.substr(0, slash)), std::string(source.substr(slash + 1))};
}

std::pair<std::string, std::string> SplitDestinationDir(std::string_view dir) { return SplitModulePath(dir); }

std::string GetChildFolderName(std::string_view source) {
  const auto [module, rest] = SplitModulePath(source);
  // A source naming a whole module has no path to take a name from, so the module's own name
  // serves: "mod" gives "mod", while "mod/a/b" gives "b".
  if (rest.empty()) return module;
  const auto last = rest.rfind('/');
  return last == std::string::npos ? rest : rest.substr(last + 1);
}

std::vector<std::string> ComputeChildFolderSuffixes(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  out.reserve(sources.size());
  std::map<std::string, int> seen;
  for (const auto& s : sources) {
    // A name not seen before starts at 0 in the map, and the count goes up after it is read. The
    // sources "m/a", "n/a", "m/b", "a" give "", " (1)", "" and " (2)".
    const int k = seen[GetChildFolderName(s)]++;
    out.push_back(k == 0 ? std::string() : fmt::format(" ({})", k));
  }
  return out;
}

bool IsRsyncLogWorthy(std::string_view line) {
  // Trimming serves the test only; the log keeps the line as it came. The prefix is that of the
  // notice ssh prints when it adds a host key to its known hosts.
  const std::string t = TrimSpace(line);
  return !t.empty() && !t.starts_with("Warning: Permanently added");
}

std::shared_ptr<Backend> NewBackend(BackendOptions o) {
  // Has to come before the move below, which leaves the members of o empty.
  pellix::MustHave(o.Check());
  return std::make_shared<rsyncBackend>(std::move(o));
}

}  // namespace tavix::rsync
