// Restore error lists: every failed item, and every item restored with some of its
// metadata missing, becomes a row of the drive's CSV list (created at the drive's first
// row beneath the manager's error-list folder); failures count against the run and the
// drive, and the first "target folder not found" failure stops the rest of the drive.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>

#include "internal/xqsbackup/restore_state.h"
#include "pellix/path/path.h"
#include "pkg/util/errorlog/errorlog.h"

namespace tavix::xqsbackup {

namespace errorlog = util::errorlog;
using restore_internal::BaseOf;

namespace {

constexpr std::string_view kDriveStopReason =
    "Target restore folder not found. Please verify the folder was not moved or deleted and restart the restore.";
constexpr std::string_view kDriveStopDetails = "the remaining items of this drive were not restored";

std::string NowUTC() {
  // Floored to whole seconds because %S would otherwise print the clock's fractional digits as
  // well.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", now);
}

// The search resumes after the inserted text, so replacing "a" by "aa" ends instead of matching
// its own output. An empty search text would match at every position and never finish, hence the
// early return.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

// Relative on purpose: ErrorLogFor opens it beneath the error-list root, and the same text is what
// ErrorListPathFor hands out.
std::string RestorationDriveErrorListPath(const Uuid& restoration_id, const Uuid& drive_id) {
  return tvorm::ToString(restoration_id) + "/" + tvorm::ToString(drive_id) + ".csv";
}

std::string RestorationDriveErrorLogFile(std::string_view dir, const Uuid& restoration_id, const Uuid& drive_id) {
  if (dir.empty()) return {};
  return pellix::path::Join({dir, RestorationDriveErrorListPath(restoration_id, drive_id)});
}

// With a landing directory of "/a/b", "/a/b/c/d.txt" is shown as "c/d.txt" and "/a/b" itself as
// its last component. "/a/bc/x" stays whole, because the prefix is compared with its slash.
std::string RestoreWorker::State::DisplayPath(const std::string& path, const Uuid& drive) const {
  if (drive.is_nil()) return path;
  const std::string landing = LandingDir(drive);
  if (landing.empty()) return path;
  if (path == landing) return BaseOf(landing);
  if (path.starts_with(landing + "/")) return path.substr(landing.size() + 1);
  return path;
}

std::string RestoreWorker::State::UserErrText(const pellix::Error& err, const Uuid& drive) const {
  std::string msg = err.message();
  if (const auto* pd = pellix::DetailOf<restore_internal::PathDetail>(err); pd != nullptr && !pd->path.empty()) {
    std::string shown = DisplayPath(pd->path, drive);
    // An unchanged path lies outside the landing directory, or there is none; only its last
    // component is shown then, so the message does not reveal the full path.
    if (shown == pd->path) shown = BaseOf(pd->path);
    ReplaceAll(msg, pd->path, shown);
  }
  // Paths beneath the landing directory never show the directory itself.
  if (const std::string landing = LandingDir(drive); !landing.empty()) {
    ReplaceAll(msg, landing + "/", "");
  }
  return msg;
}

std::shared_ptr<errorlog::Logger> RestoreWorker::State::ErrorLogFor(const Uuid& drive) {
  if (error_log_dir.empty() || drive.is_nil()) return nullptr;
  // Held from the look-up to the map entries, so two workers failing on the same drive at once
  // cannot create two loggers or write the header twice.
  std::lock_guard l(error_logs_mu);
  if (auto it = error_logs.find(drive); it != error_logs.end()) return it->second;
  const std::string rel = RestorationDriveErrorListPath(cfg.row.id, drive);
  // The error-list folder is configuration; a failure surfaces through the writer.
  (void)restore_internal::MkdirAllTrusted(cfg.error_log_root, 0750);
  auto w = errorlog::NewBeneath(cfg.error_log_root, rel, log);
  w->Log("\xEF\xBB\xBF{}", errorlog::CSVRow({"Time", "Path", "FileName", "Reason", "Details"}));
  error_logs[drive] = w;
  error_list_paths[drive] = rel;
  return w;
}

// The path is kept apart from the logger because FlushErrorLog may drop it while the logger stays.
// Empty means that there is no list to point to.
std::string RestoreWorker::State::ErrorListPathFor(const Uuid& drive) const {
  if (error_log_dir.empty() || drive.is_nil()) return {};
  std::lock_guard l(error_logs_mu);
  auto it = error_list_paths.find(drive);
  return it == error_list_paths.end() ? std::string() : it->second;
}

namespace {
// Expects a path already shortened by DisplayPath, as both the path column and the file name
// column are taken from it.
std::string Row(const std::string& shown, const std::string& reason, const std::string& details) {
  return errorlog::CSVRow({NowUTC(), errorlog::NeutralizeFormula(shown), errorlog::NeutralizeFormula(BaseOf(shown)),
                           reason, errorlog::NeutralizeFormula(details)});
}
}  // namespace

void RestoreWorker::State::RecordFailed(const std::string& path, const pellix::Error& err, const Uuid& drive) {
  const std::string code = ReasonCode(err);
  bool stopped = false;
  {
    // Guards only the counters, the stop error and the reasons. It is released before ErrorLogFor
    // takes error_logs_mu, so the two locks are not nested here and file work does not hold up the
    // counting.
    std::lock_guard l(mu);
    ++failed;
    if (!drive.is_nil()) {
      ++drive_processed[drive];
      ++drive_failed[drive];
      // The first such failure is the one kept. Only the call that stores it sets stopped, so the
      // closing row further down is written once per drive, after the row of the item that caused
      // it.
      if (code == kReasonDstFolderNotFound && !drive_stop_err.contains(drive)) {
        drive_stop_err.emplace(drive, err);
        stopped = true;
      }
      drive_reasons[drive].Add(code);
    }
  }
  const std::string shown = DisplayPath(path, drive);
  log->Warn("xqsbackup restore: item {} failed: {}", shown, err);
  auto w = ErrorLogFor(drive);
  if (!w) return;
  const std::string reason = cfg.hooks.failure_reason ? cfg.hooks.failure_reason(err) : UserErrText(err, drive);
  // The row is passed as an argument, not as the format string, so braces in a file name are not
  // read as placeholders.
  w->Log("{}", Row(shown, reason, UserErrText(err, drive)));
  if (stopped) {
    w->Log("{}", errorlog::CSVRow({NowUTC(), "", "", std::string(kDriveStopReason), std::string(kDriveStopDetails)}));
  }
}

// A warning adds its code to the drive's reasons but leaves the failed and processed counts alone,
// since the item itself was restored. The "[warn] " prefix sets its details apart from those of a
// failure.
void RestoreWorker::State::RecordWarning(const std::string& path, const std::string& reason,
                                         const pellix::Error& err, const Uuid& drive) {
  const std::string code = cfg.hooks.classify ? cfg.hooks.classify(err) : ReasonCode(err);
  if (!drive.is_nil()) {
    std::lock_guard l(mu);
    drive_reasons[drive].Add(code);
  }
  const std::string shown = DisplayPath(path, drive);
  log->Warn("xqsbackup restore: item {} meta warning: {}", shown, err);
  if (auto w = ErrorLogFor(drive)) w->Log("{}", Row(shown, reason, "[warn] " + UserErrText(err, drive)));
}

void RestoreWorker::State::FlushErrorLog(const Uuid& drive) {
  std::shared_ptr<errorlog::Logger> w;
  {
    // Only the pointer is fetched under the lock; the copy keeps the logger alive while the flush
    // runs without blocking workers that look up theirs.
    std::lock_guard l(error_logs_mu);
    if (auto it = error_logs.find(drive); it != error_logs.end()) w = it->second;
  }
  if (!w) return;
  if (auto st = w->Flush(); !st) {
    log->Warn("xqsbackup restore: flush error log for drive {}: {}", tvorm::ToString(drive), st.error());
    struct stat info{};
    // A failed flush may still have left rows on disk. The path is forgotten only when the file is
    // missing or empty, so a partly written list stays reachable.
    if (::stat(w->FilePath().c_str(), &info) != 0 || info.st_size == 0) {
      std::lock_guard l(error_logs_mu);
      error_list_paths.erase(drive);
    }
  }
}

void RestoreWorker::State::FlushAllErrorLogs() {
  std::vector<Uuid> drives;
  {
    // The ids are copied first because FlushErrorLog locks error_logs_mu itself; calling it from
    // inside this block would lock the mutex twice on one thread.
    std::lock_guard l(error_logs_mu);
    for (const auto& [d, w] : error_logs) drives.push_back(d);
  }
  for (const auto& d : drives) FlushErrorLog(d);
}

// The closed loggers stay in error_logs, where ErrorLogFor would still find them, so this belongs
// after the last row has been recorded.
void RestoreWorker::State::CloseAllErrorLogs() {
  std::vector<std::pair<Uuid, std::shared_ptr<errorlog::Logger>>> all;
  {
    std::lock_guard l(error_logs_mu);
    for (const auto& kv : error_logs) all.emplace_back(kv);
  }
  for (const auto& [d, w] : all) {
    if (auto st = w->Close(); !st) {
      log->Warn("xqsbackup restore: close error log for drive {}: {}", tvorm::ToString(d), st.error());
    }
  }
}

}  // namespace tavix::xqsbackup
