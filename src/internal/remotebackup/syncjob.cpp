/*
 * Runs rclone for one source folder of a backup and turns what happened into that job's report.
 * Run checks the source, starts the process and then works on three threads: one parses the JSON
 * log from the process's error stream, one writes the queued records to the export log, and the
 * caller waits for the exit or for a stop. The log reader can itself end the job through StopScope
 * when a message shows that going on is useless. Results of the two helper threads are copied to
 * the report after both are joined, so that order must stay.
 */
#include "internal/remotebackup/syncjob.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/encryption/system/lockcheck.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/rclonelog.h"
#include "pellix/fileio/fd.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;
using pellix::Error;
using pellix::fileio::UniqueFd;
using Clock = std::chrono::steady_clock;

// Bounds the log records held in memory: when the export log writer falls behind, the reader waits
// in Push.
constexpr std::size_t kRecordQueueCapacity = 1000;
// Counted from the end of the process. A descendant of rclone may have inherited the error stream
// and keep it open, and without a limit the reader would wait for it.
constexpr auto kStderrDrainDeadline = std::chrono::seconds(10);

std::string Upper(std::string_view s) {
  std::string out(s);
  // The character goes through unsigned char because toupper is undefined for negative values,
  // which bytes above 127 would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return s.find(n) != std::string_view::npos; });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The digits of `frac` (of `width` places) without trailing zeros, after a dot; "" for 0.
std::string Fraction(std::int64_t frac, int width) {
  if (frac == 0) return {};
  // Padding keeps the leading zeros that give the digits their place: 50 of 3 places becomes
  // "050", then ".05" once the trailing zero is gone.
  std::string digits = fmt::format("{:0{}}", frac, width);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// A job's stop context: ended by the worker's context or with a cause of its own.
class StopScope {
 public:
  explicit StopScope(const Context& parent) : pair_(pellix::WithCancel(parent)) {}
  const Context& ctx() const { return pair_.first; }
  void Stop(Error cause) {
    {
      std::lock_guard lock(mu_);
      // The first cause is kept; later calls still cancel but do not replace the reason.
      if (!cause_) cause_ = std::move(cause);
    }
    // The cause is stored before the cancel, so whoever the cancel wakes finds it. The lock is
    // released first because stop callbacks run on the cancelling thread, and one that asked for
    // the cause would deadlock.
    pair_.second();
  }
  // The cause it was ended with by a stop check, if any.
  std::optional<Error> OwnCause() const {
    std::lock_guard lock(mu_);
    return cause_;
  }
  // Why the context ended: the cause it was ended with, else the worker's end reason.
  Error Cause() const {
    std::lock_guard lock(mu_);
    if (cause_) return *cause_;
    return pair_.first.Err();
  }

 private:
  std::pair<Context, pellix::CancelFunc> pair_;
  mutable std::mutex mu_;
  std::optional<Error> cause_;
};

// An eventfd that wakes a poll.
class Wake {
 public:
  // Non-blocking, so Clear returns at once when nothing was poked. Several pokes add up in the
  // counter and a single read resets them.
  Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return fd_.get(); }
  void Poke() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
  }
  void Clear() const {
    std::uint64_t v = 0;
    [[maybe_unused]] auto n = ::read(fd_.get(), &v, sizeof v);
  }

 private:
  UniqueFd fd_;
};

// Whether the process has ended within `timeout` (negative: wait as long as it takes).
bool Exited(int pidfd, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    int ms = -1;
    if (timeout.count() >= 0) {
      // Recomputed on each pass so that an interrupted poll does not restart the full timeout.
      // Rounding up keeps a remainder below one millisecond from becoming 0, which would report a
      // timeout too early.
      ms = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count()));
    }
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The two error lists are treated differently in Run: rclone_errs are forgotten when the process
// exits with success, while skip_errs still make the job unsuccessful.
struct ReadOutcome {
  bool has_checks = false;
  bool has_transfers = false;
  std::vector<Error> rclone_errs;
  std::vector<Error> skip_errs;
};

// Reads one job's JSON log from the read end of its error stream.
class LogReader {
 public:
  LogReader(const pellix::logger::LoggerPtr& log, const SyncJobRequest& request, std::size_t index, int fd,
            StopScope& stop, RcloneLogQueue& queue)
      : log_(log), request_(request), index_(index), fd_(fd), stop_(stop), queue_(queue),
        task_id_(tvorm::ToString(request.params.task.id)) {}

  // After the process has ended: reading stops once the stream stays open this long.
  void SetDeadline(Clock::time_point at) {
    // Stored before the poke: the woken loop must find the new deadline, or it would go back to
    // waiting without a limit. Zero stands for no deadline.
    deadline_.store(at.time_since_epoch().count());
    wake_.Poke();
  }

  ReadOutcome Read() {
    std::string pending;
    bool eof = false;
    while (!eof) {
      int timeout = -1;
      if (const auto d = deadline_.load(); d != 0) {
        const auto left = Clock::time_point(Clock::duration(d)) - Clock::now();
        if (left <= Clock::duration::zero()) {
          if (decoding_) {
            log_->Warn("run task {}: rclone stderr held open longer than {} after exit, stopped reading", task_id_,
                       FormatDuration(kStderrDrainDeadline));
          }
          break;
        }
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) break;
      // Without the reset the eventfd would stay readable and the poll would return at once on
      // every pass.
      if (n > 0 && (fds[1].revents & POLLIN)) wake_.Clear();
      char buf[65536];
      for (;;) {
        // Reads until the stream is empty, which needs a non-blocking descriptor; a blocking read
        // would sit here and miss the deadline.
        const ssize_t got = ::read(fd_, buf, sizeof buf);
        if (got > 0) {
          // After decoding has ended the bytes are still read and thrown away, because a full pipe
          // would block rclone in its next log write and it might not exit.
          if (decoding_) Feed(pending, std::string_view(buf, static_cast<std::size_t>(got)));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        eof = true;  // end of stream (or a read failure: nothing more can come)
        break;
      }
    }
    // A last line without a newline is parsed at the end of the stream, but not after a deadline
    // or poll failure, when it may be cut off.
    if (decoding_ && eof && !pending.empty()) Line(pending);
    Finish();
    return std::move(out_);
  }

 private:
  void Feed(std::string& pending, std::string_view data) {
    pending.append(data);
    std::size_t start = 0;
    // Line can end decoding, so the flag is tested again before each further line. The views
    // passed to Line point into pending, which is therefore trimmed after the loop.
    for (std::size_t nl; decoding_ && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      Line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    // Applies to the unfinished rest after complete lines are taken out, so a stream without
    // newlines cannot grow the buffer without end.
    if (decoding_ && pending.size() > kMaxRcloneLogLineBytes) {
      ParseFailure(pellix::Errorf("log line longer than {} bytes", kMaxRcloneLogLineBytes));
    }
    if (!decoding_) pending.clear();
  }

  // Decoding ends: the export log writer gets no more records.
  void Finish() {
    if (decoding_) decoding_ = false;
    // Closing the queue is what lets the writer thread finish. It is reached at the end of Read in
    // every case, and earlier as well after a parse failure or a stop.
    queue_.Close();
  }

  void ParseFailure(Error cause) {
    log_->Error("failed to parse rclone log message: {}", cause);
    // One unreadable line ends decoding for the rest of the job. The process is not stopped for
    // it, and the recorded error is dropped if rclone exits with success.
    out_.rclone_errs.push_back(pellix::Wrap(std::move(cause), "parse rclone log"));
    Finish();
  }

  void Line(std::string_view line) {
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return;
    auto parsed = ParseRcloneLogLine(line);
    if (!parsed) {
      ParseFailure(parsed.error());
      return;
    }
    RcloneLogMessage& m = *parsed;
    // A stats record is progress only: it goes to the event stream and not to the export log.
    // Records of other levels than the ones below, such as info, are dropped.
    if (m.stats) {
      Stats(*m.stats);
      return;
    }
    if (m.level == "error" || m.level == "fatal" || m.level == "panic") {
      ErrorRecord(std::move(m));
    } else if (m.level == "warning") {
      static const std::regex kDuplicate("^Duplicate (?:object|directory) found in (?:source|destination) - ignoring");
      // A duplicate that rclone ignores is a warning to rclone, but the item was not copied, so it
      // is kept as a skip error that makes the job unsuccessful.
      if (std::regex_search(m.msg, kDuplicate)) out_.skip_errs.emplace_back(kErrDuplicatedResources);
      log_->Warn("run task {}: {}", task_id_, m.ErrorString());
      Enqueue(std::move(m));
    }
  }

  void Stats(const pkg::rclone::GroupStats& s) {
    // Progress covers the whole run, with each job weighing the same: for index 1 of 4 runs with
    // 50 of 100 bytes done, it is 100 * 1.5 / 4 = 37.5. A total of 0 adds nothing and avoids a
    // division by zero.
    const double jobs = static_cast<double>(std::max<std::size_t>(request_.runs.size(), 1));
    double done = static_cast<double>(index_);
    if (s.total_bytes != 0) done += static_cast<double>(s.bytes) / static_cast<double>(s.total_bytes);
    SyncEvent ev;
    ev.type = std::string(kSyncEventStats);
    ev.stats.speed = s.speed;
    ev.stats.progress = 100 * done / jobs;
    ev.stats.bytes = s.bytes;
    request_.em.Send(request_.ctx, std::move(ev));
    // Overwritten by each stats record, so the last one decides.
    out_.has_checks = s.checks > 0;
    out_.has_transfers = s.transfers > 0;
  }

  void ErrorRecord(RcloneLogMessage m) {
    // err is what will be added to the job's errors; the steps below may replace it with a more
    // telling one or clear it.
    std::optional<Error> err = Error(m.ErrorString());
    bool suppressed = false;
    if (request_.params.dest_encrypted) {
      switch (ClassifyEncryptedNameLine(m)) {
        case EncryptedNameFinding::kNameTooLong: {
          const std::string name = ResolveRealName(m).path;
          // The error keeps kErrEncryptedNameTooLong inside so that callers can match it. The size
          // is in bytes, not characters.
          err = pellix::Wrapf(Error(kErrEncryptedNameTooLong), "{:?} ({} bytes)", name, name.size());
          log_->Warn("run task {}: source name too long for encrypted destination: {} bytes", task_id_, name.size());
          break;
        }
        case EncryptedNameFinding::kPartialRenameArtefact:
          // Kept out of both the error list and the export log, yet the message still goes through
          // the stop checks and the attempt tracking below.
          suppressed = true;
          err.reset();
          log_->Debug("run task {}: suppressing partial rename artifact for {}", task_id_, m.object);
          break;
        case EncryptedNameFinding::kNone:
          break;
      }
    }
    // Copied now because the record is moved into the queue two lines further on.
    const std::string msg = m.msg;
    const bool is_error_level = m.level == "error";
    // Queued before the stop checks, since StopWith closes the queue and the record that explains
    // the stop would be missing from the export log.
    if (!suppressed) Enqueue(std::move(m));
    if (err) {
      if (is_error_level) {
        log_->Warn("run task {}: {}", task_id_, *err);
      } else {
        log_->Error("run task {}: {}", task_id_, *err);
      }
    }
    // These conditions end the job instead of leaving it to rclone's retries. The cause travels
    // through the stop scope to general_err and is not added to rclone_errs.
    if (IsStorageFull(msg)) return StopWith(Error(kErrStorageQuotaExceeded));
    if (auto refused = CheckS3PermissionAndCap(msg)) return StopWith(std::move(*refused));
    if (IsRateLimitExceeded(msg)) return StopWith(Error(kErrRateLimitExceeded));
    if (!suppressed && msg.find("userRateLimitExceeded") != std::string::npos) {
      err = Error(kErrRateLimitExceeded);
      log_->Warn("run task {}: per-user Google Drive rate limit detected, letting rclone retry", task_id_);
    }
    static const std::regex kAttempt("^Attempt ([0-9]+)/([0-9]+) (?:succeeded|failed)");
    std::smatch match;
    // An attempt line sums up the errors before it and is not one itself. After "Attempt 1/3
    // failed" another try follows, so the next error record clears those of the first try; after
    // "Attempt 3/3 failed" they are kept as the final result.
    if (std::regex_search(msg, match, kAttempt)) {
      err.reset();
      retry_pending_ = match[1].str() != match[2].str();
    } else if (retry_pending_) {
      out_.rclone_errs.clear();
      retry_pending_ = false;
    }
    if (err) out_.rclone_errs.push_back(std::move(*err));
  }

  void StopWith(Error cause) {
    // The stop comes first, so the waiting thread interrupts rclone while this thread closes the
    // queue and goes on draining the stream.
    stop_.Stop(std::move(cause));
    Finish();
  }

  void Enqueue(RcloneLogMessage m) {
    // The writer drains the queue until it is closed, so this wait always ends.
    (void)queue_.Push(Context::Background(), std::move(m));
  }

  const pellix::logger::LoggerPtr& log_;
  const SyncJobRequest& request_;
  std::size_t index_;
  int fd_;
  StopScope& stop_;
  RcloneLogQueue& queue_;
  std::string task_id_;
  Wake wake_;
  std::atomic<Clock::rep> deadline_{0};
  bool decoding_ = true;
  bool retry_pending_ = false;
  ReadOutcome out_;
};

struct WaitResult {
  // Set only if the process was still running when the stop was seen.
  std::optional<Error> stop_cause;  // the process was stopped for this
  pellix::process::ExitStatus status;
};

}  // namespace

// The first list is matched with its exact case, the second against a lower-cased copy, so "No
// space left on device" is found as well.
bool IsStorageFull(std::string_view message) {
  if (ContainsAny(message, {"An operation failed because the disk was full.", "storage quota has been exceeded",
                            "Quota limit reached", "path/insufficient_space"})) {
    return true;
  }
  const std::string lower = Lower(message);
  return ContainsAny(lower, {"disk quota exceeded", "no space left on device", "file too big for remaining disk space"});
}

bool IsRateLimitExceeded(std::string_view message) {
  if (message.find("RATE_LIMIT_EXCEEDED") != std::string_view::npos) return true;
  // The search is case-sensitive, so "userRateLimitExceeded" alone does not contain
  // "rateLimitExceeded". The second test matters for a message with both: it counts as the
  // per-user limit, which the log reader leaves to rclone's retries.
  return message.find("rateLimitExceeded") != std::string_view::npos &&
         message.find("userRateLimitExceeded") == std::string_view::npos;
}

std::optional<pellix::Error> CheckS3PermissionAndCap(std::string_view message) {
  struct Rule {
    std::string_view needle;
    const pellix::Sentinel* err;
  };
  static const Rule kRules[] = {
      {"401 unauthorized", &kErrInvalidAccessKey},
      {"401 bad_auth_token", &kErrInvalidSecretKey},
      {"AccessDenied", &kErrInsufficientAccess},
      {"403 transaction_cap_exceeded", &kErrTransactionCapExceeded},
      {"403 storage_cap_exceeded", &kErrStorageCapExceeded},
      {"StorageQuotaExceeded", &kErrStorageQuotaExceeded},
  };
  // The first match in table order wins, and the case must match exactly.
  for (const auto& r : kRules) {
    if (message.find(r.needle) != std::string_view::npos) return pellix::Error(*r.err);
  }
  return std::nullopt;
}

// Writes a duration in the form rclone's --stats takes, as well as for log lines. Below one second
// a single unit is used, as in "1.5ms"; above it 90 seconds give "1m30s", and an hour keeps its
// zero parts, "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest 64-bit value would overflow, so 1 is added before the negation and again
  // after it, in unsigned arithmetic.
  const std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (u < 1000) return fmt::format("{}{}ns", sign, u);
  if (u < 1000000) return fmt::format("{}{}{}µs", sign, u / 1000, Fraction(static_cast<std::int64_t>(u % 1000), 3));
  if (u < 1000000000) {
    return fmt::format("{}{}{}ms", sign, u / 1000000, Fraction(static_cast<std::int64_t>(u % 1000000), 6));
  }
  const std::uint64_t secs = u / 1000000000;
  const std::string frac = Fraction(static_cast<std::int64_t>(u % 1000000000), 9);
  const std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}{}s", sign, h, m, s, frac);
  if (m > 0) return fmt::format("{}{}m{}{}s", sign, m, s, frac);
  return fmt::format("{}{}{}s", sign, s, frac);
}

SyncJobRunner::SyncJobRunner(SyncJobRunnerOptions options) : options_(std::move(options)) {
  if (!options_.log) options_.log = pellix::logger::Discard();
  auto daemon_env = [](const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as not set.
    return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
  };
  if (options_.home_dir.empty()) {
    const auto slash = options_.config.rfind('/');
    // The folder of the config file serves as home: "/etc/sync/rclone.conf" gives "/etc/sync". A
    // bare file name or a file directly under "/" gives "/".
    options_.home_dir = slash == std::string::npos || slash == 0 ? std::string("/") : options_.config.substr(0, slash);
  }
  if (options_.tmp_dir.empty()) options_.tmp_dir = daemon_env("TMPDIR", "/tmp");
  if (options_.path.empty()) options_.path = daemon_env("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  if (!options_.drive_locked) {
    options_.drive_locked = [](const std::string& path) { return encryption::system::CheckIfResourceDriveLocked(path); };
  }
}

pellix::Status SyncJobRunner::CheckSource(const std::string& src_fs) const {
  if (src_fs.empty()) return pellix::Fail(kErrSrcNotFound);
  // The lock is checked before the file system, so a locked drive is reported as locked and not as
  // a missing folder. A failure of the check itself is returned as it is.
  PX_ASSIGN_OR_RETURN(bool locked, options_.drive_locked(src_fs));
  if (locked) return pellix::Fail(kErrSrcLocked);
  struct stat st{};
  // lstat does not follow links, so a symbolic link to a folder is refused with kErrSrcNotDir.
  if (::lstat(src_fs.c_str(), &st) != 0) {
    if (errno == ENOENT) return pellix::Fail(kErrSrcNotFound);
    return pellix::Failf("lstat {}: {}", src_fs, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return pellix::Fail(kErrSrcNotDir);
  return pellix::Ok();
}

pellix::process::Command SyncJobRunner::BuildCmd(const SyncJobRequest& request, std::size_t index) const {
  const ExecuteSyncParameters& p = request.params;
  pellix::process::Command cmd{.name = options_.executable};
  // With keep_data "copy" leaves files at the destination that the source no longer has, while
  // "sync" deletes them, even after I/O errors because of --ignore-errors. The JSON log is
  // required, as LogReader takes a line it cannot parse for a failure.
  auto& a = cmd.args;
  // The level in capitals: rclone before 1.66 refuses "info", later ones take either.
  a = {"--config", options_.config, p.keep_data ? "copy" : "sync", "--ignore-errors", "--delete-during", "--log-level",
       "INFO",     "--use-json-log", "--stats", FormatDuration(options_.stats_interval)};
  if (p.transfers) a.insert(a.end(), {"--transfers", std::to_string(*p.transfers)});
  if (p.multi_thread_streams) a.insert(a.end(), {"--multi-thread-streams", std::to_string(*p.multi_thread_streams)});
  // File names are then compared as they are, so two names that differ only in their Unicode form
  // stay two files.
  if (p.task.remote.type == model::kRemoteKnav) a.emplace_back("--no-unicode-normalization");
  a.push_back(request.runs[index].src_fs);
  a.push_back(request.runs[index].dst_fs);
  // Added last, after the source and destination, so a single-value flag repeated here takes
  // precedence over the one set above.
  a.insert(a.end(), p.extra_args.begin(), p.extra_args.end());
  // An explicit environment, never the daemon's: the remote's settings and the folders.
  std::vector<std::string> env{"HOME=" + options_.home_dir, "TMPDIR=" + options_.tmp_dir, "PATH=" + options_.path};
  if (p.overwrite_remote) {
    const std::string typ = Upper(p.overwrite_remote->typ);
    for (const auto& [option, value] : p.overwrite_remote->params) {
      // rclone reads backend options from such variables: type "s3" with option "access_key_id"
      // becomes RCLONE_S3_ACCESS_KEY_ID.
      env.push_back(fmt::format("RCLONE_{}_{}={}", typ, Upper(option), value));
    }
  }
  cmd.env = std::move(env);
  return cmd;
}

namespace {

// Waits for the process; when the run or the job's stop context ends first, interrupts
// it, and kills it once it has run on for the kill delay.
WaitResult WaitOrStop(const pellix::logger::LoggerPtr& log, std::chrono::nanoseconds kill_delay, StopScope& stop,
                      const SyncJobRequest& request, pellix::process::Child& child) {
  WaitResult res;
  // Declared before the callbacks so that it is destroyed after them; a callback still running at
  // the end would otherwise write to a closed descriptor.
  Wake wake;
  const auto poke = [&wake] { wake.Poke(); };
  // A context that has already ended runs its callback right here, so a stop from before this
  // point is not lost.
  std::stop_callback on_run(request.ctx.token(), poke);
  std::stop_callback on_stop(stop.ctx().token(), poke);
  bool ended = false;
  for (;;) {
    pollfd fds[2] = {{child.pidfd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Without the wait the stops could not be seen: end the job rather than let it run on.
      log->Error("wait for rclone: poll failed: {}", std::strerror(errno));
      ended = true;
      break;
    }
    // The exit is looked at first: if the process ended and a stop arrived together, the job
    // counts as ended on its own.
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      ended = true;
      break;
    }
  }
  // Checked once more, because the process may have ended since the poll; then it is neither
  // signalled nor given a stop cause.
  if (ended && !Exited(child.pidfd(), std::chrono::milliseconds(0))) {
    child.Signal(SIGINT);
    // The end of the whole run takes precedence over the job's own cause and over the worker's.
    res.stop_cause = request.ctx.Done() ? request.ctx.Err() : stop.Cause();
    if (!Exited(child.pidfd(), std::chrono::ceil<std::chrono::milliseconds>(kill_delay))) {
      log->Warn("rclone still running {} after interrupt: task {}, killing", FormatDuration(kill_delay),
                tvorm::ToString(request.params.task.id));
      child.Signal(SIGKILL);
      (void)Exited(child.pidfd(), std::chrono::milliseconds(-1));
    }
  }
  // The process has to be reaped even after a stop, hence a context that does not end.
  res.status = child.Wait(Context::Background());
  return res;
}

}  // namespace

void SyncJobRunner::Run(const pellix::Context& ctx, SyncJobRequest& request, std::size_t index) const {
  // The report is filled in place. An early return below leaves started unset, which tells a job
  // that could not begin from one that ran and failed.
  BackendJobReport& report = request.reports[index];
  if (request.ctx.Done()) {
    report.general_err = request.ctx.Err();
    return;
  }
  if (ctx.Done()) {
    report.general_err = ctx.Err();
    return;
  }
  const ExecuteSyncParameters& p = request.params;
  const SyncRunParameters& job = request.runs[index];
  const std::string task_id = tvorm::ToString(p.task.id);
  const std::string run_id = tvorm::ToString(p.task_run.id);
  std::string in_drive;
  if (index < p.src_phs.size() && p.src_phs[index]) in_drive = p.src_phs[index]->FilePath();
  options_.log->Info("start syncing {} to {}, task {}, task run {}, index {}", in_drive, job.dst_fs, task_id, run_id, index);

  if (auto st = CheckSource(job.src_fs); !st) {
    report.general_err = st.error();
    return;
  }
  auto started = pellix::process::Child::StartWithStderr(BuildCmd(request, index));
  if (!started) {
    report.general_err = pellix::Wrap(started.error(), "start rclone");
    return;
  }
  auto& [child, stderr_fd] = *started;
  report.started = true;

  // A child of the worker's context, so stopping this job leaves the other jobs alone, while the
  // end of the worker still ends this one.
  StopScope stop(ctx);
  const std::string export_rel = fmt::format("{}/{}.log", run_id, index);
  RcloneLogQueue queue(kRecordQueueCapacity);
  LogReader reader(options_.log, request, index, stderr_fd.get(), stop, queue);
  ReadOutcome read;
  // Both threads start before the wait: rclone blocks once its error pipe is full, so it may not
  // exit unless somebody reads.
  std::thread reading([&] { read = reader.Read(); });
  bool written = false;
  std::thread writing([&] {
    ExportLogContext export_ctx = BuildExportLogContext(p.task.source_dirs.items, job.dst_fs, p.dest_encrypted, index);
    // The error list is for the user: folders on disk appear under the names she gave them.
    if (!p.disk_root.empty()) export_ctx.places.push_back({.on_disk = p.disk_root, .shown = p.shown_root});
    if (!export_ctx.source_dir.empty()) export_ctx.places.push_back({.on_disk = job.src_fs, .shown = export_ctx.source_dir});
    auto w = WriteExportLog(options_.log_dir, export_rel, export_ctx, queue);
    if (!w) {
      options_.log->Error("Write remote backup log '{}' failed: {}", export_rel, w.error());
    } else {
      written = *w;
    }
  });

  WaitResult waited = WaitOrStop(options_.log, options_.kill_delay, stop, request, child);
  // Set only now, since a running process may be silent for a long time without anything being
  // wrong.
  reader.SetDeadline(Clock::now() + kStderrDrainDeadline);
  // The reader is joined first, because its end closes the queue and that ends the writer. After
  // both joins, read and written can be used without a lock.
  reading.join();
  writing.join();

  report.has_checks = read.has_checks;
  report.has_transfers = read.has_transfers;
  report.rclone_errs = std::move(read.rclone_errs);
  report.skip_errs = std::move(read.skip_errs);
  if (waited.stop_cause) report.general_err = std::move(waited.stop_cause);
  // A stop check that found its reason just as the process ended on its own still names
  // the job's failure.
  if (!report.general_err) report.general_err = stop.OwnCause();
  report.finished = true;
  if (waited.status.Success()) {
    // An exit with success means that retries made up for the logged errors. Skipped duplicates
    // and a stop cause still count against the job.
    report.rclone_errs.clear();
    report.success = report.skip_errs.empty() && !report.general_err;
  } else {
    report.success = false;
    // A process that failed without saying why still fails the job.
    if (!report.general_err && report.rclone_errs.empty() && report.skip_errs.empty()) {
      report.general_err = pellix::Errorf("rclone ended with {}", waited.status.String());
    }
  }
  if (!report.success) {
    if (written) {
      // The export log is named in the report only for a failed job, and only if the writer
      // reported that it wrote one.
      report.export_log = export_rel;
    } else {
      options_.log->Warn("run task {}: job {} failed with no exportable log lines", task_id, index);
    }
  }
}

}  // namespace tavix::remotebackup
