/*
 * Runs zip downloads as background jobs whose truth is split between memory and disk.
 * CreateArchive builds a UUID-named folder, writes the owner file, opens the zip under a temporary
 * name and hands everything to a worker, where Run drives the archiver through Prepare, Write and
 * Close and renames the zip once it is complete. Queries look for the job in tasks_ first and fall
 * back to its folder, which is how archives from before a restart are still found. Progress flows
 * from the archiver through the calculator into the ArchiveTask and then to the caller's callback.
 * Stop must refuse new jobs before it cancels and joins the running ones.
 */
#include "pkg/protect/m365backup/browse/archive_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pellix/fileio/fd.h"
#include "pellix/executor/timer.h"
#include "pellix/fileio/fileio.h"
#include "pellix/thread/reaper.h"
#include "pkg/protect/m365backup/onedrive/stored_item.h"
#include "pkg/tvorm/codec.h"

namespace tavix::m365backup::browse {

namespace fs = std::filesystem;

// Boost.JSON finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ArchiveProgress. The key names must match those read by the overload below.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ArchiveProgress& p) {
  brevane::jsonwire::Writer(v)
      .Always("status", p.status)
      .Always("progress", p.progress)
      .OmitEmpty("errorMessage", p.error_message);
}

ArchiveProgress tag_invoke(const boost::json::value_to_tag<ArchiveProgress>&, const boost::json::value& v) {
  ArchiveProgress p;
  brevane::jsonwire::Reader(v).Get("status", p.status).Get("progress", p.progress).Get("errorMessage", p.error_message);
  return p;
}

// ---- Progress ---------------------------------------------------------------------------

void ArchiveProgressCalculator::UpdatePrepareProgress(std::int64_t counted) {
  // The total is unknown while counting, so the curve rises quickly at first and then flattens
  // towards 5 without a known end: 0 items give 0, 2000 give 5 * (1 - 1/e), about 3.16, and a
  // million give practically 5.
  const double p = kPrepareWeight * (1.0 - std::exp(-static_cast<double>(counted) / kPrepareSmoothing));
  if (sink_) sink_(std::min(kPrepareWeight, p));
}

void ArchiveProgressCalculator::CompletePrepareStage() {
  if (sink_) sink_(kPrepareWeight);
}

void ArchiveProgressCalculator::UpdateArchiveProgress(std::int64_t done, std::int64_t total) {
  double p = kPrepareWeight;
  // Guards the division: with nothing to write the value stays at the 5 of the finished
  // preparation.
  if (total > 0) {
    // Writing fills the remaining 95 points: 5 of 10 gives 5 + 95 * 0.5 = 52.5.
    p = kPrepareWeight + (100.0 - kPrepareWeight) * static_cast<double>(done) / static_cast<double>(total);
  }
  // done can pass an estimated total: 12 of 10 would give 119 and is capped at 100.
  if (sink_) sink_(std::min(100.0, p));
}

void ArchiveProgressCalculator::Complete() {
  if (sink_) sink_(100.0);
}

namespace {

// One job since the process began; its changing fields under mu.
class ArchiveTask {
 public:
  ArchiveTask(std::string id, fs::path path, std::string name, std::string owner)
      : id_(std::move(id)),
        path_(std::move(path)),
        name_(std::move(name)),
        owner_(std::move(owner)),
        created_at_(std::chrono::system_clock::now()) {}

  // These four fields are const and set in the constructor, so they are read without the lock, and
  // the references stay valid as long as the task lives.
  const std::string& id() const { return id_; }
  const std::string& owner() const { return owner_; }
  const fs::path& path() const { return path_; }
  const std::string& name() const { return name_; }

  void UpdateProgress(double p) {
    std::unique_lock lock(mu_);
    progress_ = p;
  }
  void SetStatus(std::string_view status) {
    std::unique_lock lock(mu_);
    status_ = std::string(status);
    if (status == kArchiveCompleted || status == kArchiveFailed) completed_at_ = std::chrono::system_clock::now();
  }
  // Error and failed status change under one lock, so a reader never sees "failed" without its
  // message. The progress keeps the last value reached.
  void SetError(pellix::Error err) {
    std::unique_lock lock(mu_);
    error_ = std::move(err);
    status_ = std::string(kArchiveFailed);
    completed_at_ = std::chrono::system_clock::now();
  }
  // Copies all three values under one shared lock, so they belong to the same moment; the answer
  // stays valid after the task is forgotten.
  ArchiveProgress GetProgress() const {
    std::shared_lock lock(mu_);
    return ArchiveProgress{.status = status_, .progress = progress_, .error_message = error_ ? error_->message() : ""};
  }

 private:
  const std::string id_;
  const fs::path path_;
  const std::string name_;
  const std::string owner_;
  const std::chrono::system_clock::time_point created_at_;
  mutable std::shared_mutex mu_;
  std::string status_{kArchivePending};
  double progress_ = 0;
  std::optional<pellix::Error> error_;
  std::optional<std::chrono::system_clock::time_point> completed_at_;
};

// The file name of the zip: one plain segment, ending in ".zip".
std::string ArchiveFileName(std::string_view name) {
  // Path separators do not survive this step: "a/../b" becomes "a_.._b" and ".." becomes "_", so
  // the zip cannot land outside the job's folder.
  std::string out = onedrive::SafeEntrySegment(name);
  // A bare ".zip" has only four characters and counts as a name without an extension, so it
  // becomes ".zip.zip".
  if (!(out.size() > 4 && out.ends_with(".zip"))) out += ".zip";
  return out;
}

// The name the zip has while it is written.
std::string PartName(std::string_view zip_name) { return std::string(zip_name) + ".part"; }

// Accepts the names ArchiveFileName can produce. ".owner" and "photos.zip.part" both fail the
// test, which keeps the owner file and an unfinished zip from being offered for download.
bool IsZipName(std::string_view name) { return name.size() >= 5 && name.ends_with(".zip"); }

// The file in a job's folder that names the user the archive belongs to.
inline constexpr std::string_view kOwnerFileName = ".owner";
// A user id is far shorter; anything longer is no owner file of ours.
inline constexpr std::size_t kMaxOwnerSize = 256;

pellix::Error Errno(std::string_view what, int err) {
  return pellix::Error(fmt::format("{}: {}", what, std::system_category().message(err)));
}

class Manager final : public ArchiveManager {
 public:
  explicit Manager(ArchiveManagerOptions o) : dir_(std::move(o.dir)), log_(o.logger ? o.logger : pellix::logger::Discard()) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    // The mode is set separately because the umask trims the one given at creation, and because
    // the directory may already exist with another mode.
    if (!ec) fs::permissions(dir_, fs::perms(0770), ec);
    if (ec) log_->Warn("failed to create m365 archive dir {}: {}", dir_.string(), ec.message());
    // The jobs' context descends from Background and not from the context of a request, so a job
    // outlives the call that started it and ends early only through cancel_jobs_.
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    jobs_ctx_ = std::move(ctx);
    cancel_jobs_ = std::move(cancel);
  }
  // Workers and the cleanup use this object's members, so they have to be finished before it goes.
  // A manager the caller has already stopped passes through Stop a second time here.
  ~Manager() override { Stop(); }

  void Start() override {
    std::lock_guard lock(life_mu_);
    // A second Start is ignored, and so is one after Stop: stopped_ is never reset.
    if (cleanup_.Armed() || stopped_) return;
    // One cleanup at once, then one an interval after each, on the shared timer.
    cleanup_.Start({.name = "m365 archive cleanup",
                    .period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kArchiveCleanupInterval),
                    .first = std::chrono::steady_clock::duration::zero(),
                    .logger = log_},
                   [this](const pellix::Context&) {
                     // Failures and exceptions end in the log here, so a bad cleanup does not
                     // throw into the shared timer.
                     try {
                       if (auto st = CleanupExpiredArchives(); !st) log_->Warn("m365 archive cleanup failed: {}", st.error());
                     } catch (const std::exception& e) {
                       log_->Error("m365 archive cleanup: {}", e.what());
                     } catch (...) {
                       log_->Error("m365 archive cleanup: unknown exception");
                     }
                   });
  }

  void Stop() override {
    {
      std::lock_guard lock(life_mu_);
      // Set before anything is joined: from here on CreateArchive refuses, so no job can be added
      // behind JoinAll. The lock is released before the waiting starts, because a completion
      // callback that calls CreateArchive needs it and would otherwise block the join.
      stopped_ = true;
    }
    cleanup_.Stop();  // waits for a cleanup under way
    // Cancelling comes before joining; otherwise JoinAll would wait for every zip to be written in
    // full.
    cancel_jobs_();
    jobs_.JoinAll();
  }

  pellix::Result<std::string> CreateArchive(const pellix::Context& ctx, std::string_view name, ArchiverFactory factory,
                                            OnProgressCallback on_progress, OnCompleteCallback on_complete,
                                            std::string_view owner) override {
    // GetArchiveOwner treats a longer owner file as no owner at all, so an id of 257 bytes is
    // refused here instead of being lost when it is read back.
    if (owner.size() > kMaxOwnerSize) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "archive owner too long"));
    PX_TRY(ctx.Check());
    // Calling an empty std::function throws, so missing callbacks become ones that do nothing.
    if (!on_progress) on_progress = [](const std::string&, double) {};
    if (!on_complete) on_complete = [](const std::string&, const std::optional<pellix::Error>&) {};
    {
      std::lock_guard lock(life_mu_);
      // An early refusal that avoids touching the disk. Stop can still come during the set-up,
      // which is why the flag is checked again before the job starts.
      if (stopped_) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "archive manager stopped"));
    }
    // This text is both the folder name and the key in tasks_. It has to be the form CanonicalId
    // yields, or later lookups would miss the job.
    const std::string id = tvorm::ToString(tvorm::NewUuid());
    const fs::path job_dir = dir_ / id;
    // mkdir fails if the folder already exists, so a job never shares a folder with another one.
    if (::mkdir(job_dir.c_str(), 0770) != 0) {
      return pellix::Fail(pellix::Wrap(Errno("mkdir " + job_dir.string(), errno), "create archive dir"));
    }
    // The files that follow are opened relative to this descriptor, so they stay in this folder
    // whatever happens to its path. O_NOFOLLOW refuses a symbolic link in its place.
    pellix::fileio::UniqueFd dfd(::open(job_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // fchmod undoes the umask: with 022, for example, mkdir would have left 0750 instead of 0770.
    if (dfd.get() < 0 || ::fchmod(dfd.get(), 0770) != 0) {
      auto err = pellix::Wrap(Errno("open " + job_dir.string(), errno), "create archive dir");
      RemoveDir(job_dir);
      return pellix::Fail(std::move(err));
    }
    // The owner goes in before any zip exists, so a finished zip always has its owner beside it.
    // An empty owner is written as an empty file and reads back as "".
    if (auto st = WriteOwner(dfd.get(), owner); !st) {
      RemoveDir(job_dir);
      return pellix::Fail(pellix::Wrap(st.error(), "create archive dir"));
    }
    const std::string file_name = ArchiveFileName(name);
    // The task carries the final path from the start, although the file gets that name only when
    // Run renames it.
    auto task = std::make_shared<ArchiveTask>(id, job_dir / file_name, file_name, std::string(owner));

    // Written under a name that is no zip's and renamed once complete, so that what the
    // folder shows after a crash is never a half-written zip.
    pellix::fileio::UniqueFd fd(::openat(dfd.get(), PartName(file_name).c_str(),
                                         O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0660) != 0) {
      auto err = Errno("open " + task->path().string(), errno);
      log_->Error("failed to create archive file {}: {}", task->path().string(), err.message());
      RemoveDir(job_dir);
      return pellix::Fail(pellix::Wrap(std::move(err), "create archive file"));
    }
    // The sink holds its own share of the task, so progress can be reported for as long as the
    // calculator exists. The value is stored first, so a callback that asks for the status does
    // not see an older one.
    auto calc = std::make_shared<ArchiveProgressCalculator>([task, on_progress](double p) {
      task->UpdateProgress(p);
      on_progress(task->id(), p);
    });
    pellix::Result<std::unique_ptr<Archiver>> archiver = [&]() -> pellix::Result<std::unique_ptr<Archiver>> {
      if (!factory) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "no archiver"));
      try {
        // The archiver may keep both arguments: moving the UniqueFd into the Job later does not
        // change the descriptor number, and the calculator stays at its heap address.
        return factory(fd.get(), *calc);
      } catch (const std::exception& e) {
        return pellix::Fail(pellix::Error(pellix::Kind::kInternal, e.what()));
      }
    }();
    // A factory can fail or succeed with a null pointer; both end the set-up and remove the
    // folder.
    if (!archiver || !*archiver) {
      auto err = archiver ? pellix::Error(pellix::Kind::kInternal, "no archiver") : archiver.error();
      RemoveDir(job_dir);
      return pellix::Fail(pellix::Wrap(std::move(err), "create archiver"));
    }
    // The worker's lambda shares ownership of the job, which keeps the archiver, descriptors and
    // callbacks alive after this call returns.
    auto job = std::make_shared<Job>(
        Job{task, std::move(calc), std::move(*archiver), std::move(fd), std::move(dfd), std::move(on_complete)});
    // Held until the return, so checking stopped_ and starting the worker are one step. Stop
    // either comes first and the job is dropped, or it comes later and finds the job to join.
    std::lock_guard life(life_mu_);
    if (stopped_) {
      (void)job->archiver->Close();  // the job never ran: nothing of it is kept
      RemoveDir(job_dir);
      return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "archive manager stopped"));
    }
    {
      // Registered before the worker starts, so the returned id can be looked up at once. The lock
      // order is life_mu_, then tasks_mu_; no method takes them the other way round.
      std::lock_guard lock(tasks_mu_);
      tasks_[id] = task;
    }
    // Capturing this is sound because Stop, which the destructor runs too, joins the workers
    // before any member is destroyed.
    jobs_.Start([this, job] {
      try {
        Run(*job);
      } catch (const std::exception& e) {
        log_->Error("m365 archive {} stopped: {}", job->task->id(), e.what());
      } catch (...) {
        log_->Error("m365 archive {} stopped: unknown exception", job->task->id());
      }
    });
    return id;
  }

  pellix::Result<ArchiveProgress> GetArchiveStatus(std::string_view archive_id) override {
    // Memory comes first, since only the task knows whether a job is pending, running or failed.
    if (auto task = Find(archive_id)) return task->GetProgress();
    auto dir = JobDir(archive_id);
    std::error_code ec;
    // symlink_status does not follow links, so only a real directory counts.
    if (dir && fs::is_directory(fs::symlink_status(*dir, ec))) {
      return ArchiveProgress{.status = std::string(kArchiveCompleted), .progress = 100, .error_message = ""};
    }
    return pellix::Fail(kErrArchiveNotFound);
  }

  pellix::Result<std::string> GetArchiveOwner(std::string_view archive_id) override {
    if (auto task = Find(archive_id)) return task->owner();
    auto dir = JobDir(archive_id);
    if (!dir) return pellix::Fail(kErrArchiveNotFound);
    pellix::fileio::UniqueFd dfd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.get() < 0) {
      // No folder, or something that is no folder, means there is no such archive. Other causes,
      // such as missing permission, are reported as errors and not passed off as "not found".
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return pellix::Fail(kErrArchiveNotFound);
      return pellix::Fail(pellix::Wrap(Errno("open " + dir->string(), errno), "read archive owner"));
    }
    pellix::fileio::UniqueFd fd(::openat(dfd.get(), std::string(kOwnerFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT || errno == ELOOP) return std::string();  // made before owners were kept: nobody's
      return pellix::Fail(pellix::Wrap(Errno("open owner file", errno), "read archive owner"));
    }
    // One byte more than allowed: a file that fills all 257 bytes is thereby known to be too long,
    // without asking for its size.
    std::string out(kMaxOwnerSize + 1, '\0');
    std::size_t got = 0;
    // read may deliver less than asked for, so the loop goes on until the end of the file or a
    // full buffer; a call interrupted by a signal is repeated.
    while (got < out.size()) {
      const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return pellix::Fail(pellix::Wrap(Errno("read owner file", errno), "read archive owner"));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > kMaxOwnerSize) return std::string();
    out.resize(got);
    return out;
  }

  pellix::Result<ArchivePath> GetArchivePath(std::string_view archive_id) override {
    if (auto task = Find(archive_id)) {
      // A failed job also ends here, since its task is still in memory: it answers
      // kErrArchiveNotReady, not kErrArchiveNotFound.
      if (task->GetProgress().status != kArchiveCompleted) return pellix::Fail(kErrArchiveNotReady);
      return ArchivePath{task->path(), task->name()};
    }
    auto dir = JobDir(archive_id);
    if (!dir) return pellix::Fail(kErrArchiveNotFound);
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return pellix::Fail(kErrArchiveNotFound);
    }
    if (ec) return pellix::Fail(pellix::Wrap(pellix::Error(ec.message()), "read task dir"));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return pellix::Fail(pellix::Wrap(pellix::Error(ec.message()), "read task dir"));
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      const std::string name = it->path().filename().string();
      // The first match wins. Directories are passed over even if they are called something like
      // "sub.zip", and an entry whose type cannot be read is skipped.
      if (!sec && !fs::is_directory(st) && IsZipName(name)) return ArchivePath{it->path(), name};
    }
    return pellix::Fail(kErrArchiveNotFound);
  }

  pellix::Status DeleteArchive(std::string_view archive_id) override {
    // The task goes first, so that no query answers "completed" from memory for a folder that is
    // being removed.
    Forget(archive_id);
    auto dir = JobDir(archive_id);
    std::error_code ec;
    // A failed job has normally lost its folder already, so deleting it drops the task and still
    // answers kErrArchiveNotFound.
    if (!dir || !fs::exists(fs::symlink_status(*dir, ec))) return pellix::Fail(kErrArchiveNotFound);
    fs::remove_all(*dir, ec);
    if (ec) return pellix::Fail(pellix::Wrap(pellix::Error(ec.message()), "remove archive dir"));
    log_->Info("deleted m365 archive {}", archive_id);
    return pellix::Ok();
  }

  pellix::Status CleanupExpiredArchives() override {
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    // Without an archive directory there is nothing to expire, which counts as success.
    if (ec == std::errc::no_such_file_or_directory) return pellix::Ok();
    if (ec) return pellix::Fail(pellix::Wrap(pellix::Error(ec.message()), "read archive dir"));
    const auto now = fs::file_time_type::clock::now();
    // Collected first and removed afterwards, because it is unspecified whether a directory
    // iterator notices entries deleted during the walk.
    std::vector<fs::path> expired;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return pellix::Fail(pellix::Wrap(pellix::Error(ec.message()), "read archive dir"));
      std::error_code sec;
      if (!fs::is_directory(it->symlink_status(sec))) continue;
      // Renaming the finished zip updates the folder's modification time, so the 72 hours count
      // from the end of the job and not from its start.
      const auto mtime = fs::last_write_time(it->path(), sec);
      if (sec) {
        log_->Warn("failed to get info for {}: {}", it->path().filename().string(), sec.message());
        continue;
      }
      // Exactly 72 hours is still kept; only an older folder expires.
      if (now - mtime <= kArchiveExpiry) continue;
      // A folder with any other kind of name was not made by CreateArchive and is left alone,
      // however old it is.
      if (!tvorm::ParseUuid(it->path().filename().string())) continue;
      expired.push_back(it->path());
    }
    for (const auto& p : expired) {
      Forget(p.filename().string());
      std::error_code rec;
      fs::remove_all(p, rec);
      if (rec) log_->Warn("failed to remove expired archive {}: {}", p.string(), rec.message());
    }
    return pellix::Ok();
  }

 private:
  struct Job {
    std::shared_ptr<ArchiveTask> task;
    std::shared_ptr<ArchiveProgressCalculator> calc;
    std::unique_ptr<Archiver> archiver;
    pellix::fileio::UniqueFd fd;
    pellix::fileio::UniqueFd dir;  // the job's folder
    OnCompleteCallback on_complete;
  };

  // Runs on the job's worker. The steps are gathered in one lambda so that every failure takes the
  // same way out, with a prefix naming the step, as in "write archive: disk full".
  void Run(Job& job) {
    job.task->SetStatus(kArchiveInProgress);
    pellix::Status st = [&]() -> pellix::Status {
      if (auto s = job.archiver->Prepare(jobs_ctx_); !s) return pellix::Fail(pellix::Wrap(s.error(), "prepare archive"));
      if (auto s = job.archiver->Write(jobs_ctx_); !s) return pellix::Fail(pellix::Wrap(s.error(), "write archive"));
      // The progress can read 100 while the status is still "in_progress"; the zip is available
      // only once the status changes below.
      job.calc->Complete();
      // The data is synced before the rename, so that after a power loss the final name does not
      // stand for contents that never reached the disk.
      if (::fsync(job.fd.get()) != 0) return pellix::Fail(pellix::Wrap(Errno("fsync", errno), "sync archive"));
      const std::string name = job.task->name();
      // Both names are resolved in the open folder. The rename is atomic: a reader finds either no
      // zip or the whole one.
      if (::renameat(job.dir.get(), PartName(name).c_str(), job.dir.get(), name.c_str()) != 0) {
        return pellix::Fail(pellix::Wrap(Errno("rename", errno), "finish archive"));
      }
      (void)::fsync(job.dir.get());  // the name is durable once the folder is synced
      return pellix::Ok();
    }();
    if (st) {
      // The status is set before the callback, so the callback can already fetch the path.
      job.task->SetStatus(kArchiveCompleted);
      job.on_complete(job.task->id(), std::nullopt);
    } else {
      // The folder is removed before the failure is published: whoever sees "failed" or gets the
      // callback no longer finds a partial zip.
      RemoveDir(job.task->path().parent_path());
      job.task->SetError(st.error());
      job.on_complete(job.task->id(), st.error());
    }
    if (auto s = job.archiver->Close(); !s) log_->Warn("close archiver of {}: {}", job.task->id(), s.error());
    // Job members are destroyed in reverse order, which would close fd before the archiver is
    // gone. The archiver is therefore released by hand first, as it may still hold the descriptor.
    job.archiver.reset();
    job.fd = pellix::fileio::UniqueFd();
    job.dir = pellix::fileio::UniqueFd();
  }

  // The job folder of an id that is a UUID; none for anything else, so no id can name a
  // path outside the archive directory.
  std::optional<fs::path> JobDir(std::string_view archive_id) const {
    auto id = CanonicalId(archive_id);
    if (!id) return std::nullopt;
    return dir_ / *id;
  }

  // Jobs are kept under the canonical (lower-case) form of their id, the one the folder
  // has, so every spelling of an id finds the same job.
  static std::optional<std::string> CanonicalId(std::string_view archive_id) {
    auto id = tvorm::ParseUuid(archive_id);
    if (!id) return std::nullopt;
    return tvorm::ToString(*id);
  }

  std::shared_ptr<ArchiveTask> Find(std::string_view archive_id) {
    auto id = CanonicalId(archive_id);
    if (!id) return nullptr;
    std::lock_guard lock(tasks_mu_);
    auto it = tasks_.find(*id);
    return it == tasks_.end() ? nullptr : it->second;
  }

  void Forget(std::string_view archive_id) {
    auto id = CanonicalId(archive_id);
    if (!id) return;
    std::lock_guard lock(tasks_mu_);
    tasks_.erase(*id);
  }

  static pellix::Status WriteOwner(int dfd, std::string_view owner) {
    pellix::fileio::UniqueFd fd(::openat(dfd, std::string(kOwnerFileName).c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (fd.get() < 0) return pellix::Fail(Errno("create owner file", errno));
    return pellix::fileio::WriteAll(fd.get(), owner);
  }

  // Best effort: the callers already have an error to report, so a failed removal is only logged.
  void RemoveDir(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) log_->Warn("remove archive dir {}: {}", p.string(), ec.message());
  }

  const fs::path dir_;
  const pellix::logger::LoggerPtr log_;
  // Written only in the constructor, so workers read it without a lock.
  pellix::Context jobs_ctx_ = pellix::Context::Background();
  pellix::CancelFunc cancel_jobs_;
  // Guards the map alone. A task taken from it is shared and protects its own fields, so it stays
  // usable after Forget.
  std::mutex tasks_mu_;
  std::map<std::string, std::shared_ptr<ArchiveTask>> tasks_;
  // Guards stopped_ and makes starting a job or the cleanup exclusive with the moment Stop sets
  // it.
  std::mutex life_mu_;
  bool stopped_ = false;
  pellix::thread::Reaper jobs_;
  pellix::executor::Ticker cleanup_;  // last: stopped before the members its runs use go
};

}  // namespace

std::unique_ptr<ArchiveManager> NewArchiveManager(ArchiveManagerOptions options) {
  return std::make_unique<Manager>(std::move(options));
}

}  // namespace tavix::m365backup::browse
