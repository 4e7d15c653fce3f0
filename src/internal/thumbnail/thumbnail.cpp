/*
 * Compares a source file with its thumbnail and queues the making, moving or deleting that
 * follows. A request such as Get or Move checks the files on the caller's thread, then gives RunOp
 * the work, the hooks and a finish step that logs and maps the result. A worker runs these in
 * turn, and the outcome returns through a shared Outcome on which the caller waits, unless it
 * passed the detached context. Generation checks the files again on the worker, since they may
 * have changed in the queue. Collect works the other way round: it walks whole shadow trees and
 * sorts their files for clean-up.
 */
#include "internal/thumbnail/thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/taskqueue/taskqueue.h"
#include "internal/thumbnail/shadow.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fd.h"
#include "pkg/osext/remove.h"

namespace tavix::thumbnail {

namespace fs = std::filesystem;
namespace hk = cleanup::housekeeper;
namespace gen = pkg::thumbnail;
using pellix::Error;
using pellix::Fail;
using pellix::Result;
using pellix::Status;
using pellix::fileio::UniqueFd;

namespace {

constexpr std::string_view kTaskPrefix = "thumbnail-";

// Seconds and nanoseconds become one number, so two times compare with a single ==: 1 s and
// 500000000 ns give 1500000000. An int64 holds about 292 years on either side of 1970 in this
// unit.
std::int64_t Ns(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, in UTC.
std::string Rfc3339(const struct timespec& t) {
  std::tm tm{};
  const time_t secs = t.tv_sec;
  ::gmtime_r(&secs, &tm);
  // With 120000000 ns the text starts as ".120000000" and is cut to ".12". The nanoseconds are not
  // zero here, so some digit other than 0 stops the loop before it reaches the point.
  std::string frac;
  if (t.tv_nsec != 0) {
    frac = fmt::format(".{:09}", t.tv_nsec);
    while (frac.back() == '0') frac.pop_back();
  }
  // gmtime_r counts years from 1900 and months from 0, hence the two additions.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, frac);
}

// The kind lets callers tell an absent file from a refused one without the errno: ENOENT gives
// kNotFound, EACCES and EPERM give kPermission, and other codes carry no kind.
Error SysError(std::string_view what, const std::string& path, int err) {
  const auto kind = err == ENOENT ? pellix::Kind::kNotFound : err == EACCES || err == EPERM ? pellix::Kind::kPermission
                                                                                              : pellix::Kind::kNone;
  return Error(kind, fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Removes `path` with everything below it; a path that is not there is no failure.
Status RemoveAll(const std::string& path) {
  // Opened without `create`, so a removal never makes the folders it is about to look in. A
  // missing parent folder means there is nothing below it to remove, which counts as done.
  auto at = Place(path, false);
  if (!at) {
    if (Missing(at.error())) return pellix::Ok();
    return Fail(pellix::Wrapf(at.error(), "remove {}", path));
  }
  if (auto st = osext::RemoveAllAt(at->dir.get(), at->name); !st) return Fail(pellix::Wrapf(st.error(), "remove {}", path));
  return pellix::Ok();
}

// lstat of a thumbnail path through its shadow tree.
Status StatThumb(const std::string& path, struct stat& st) {
  auto at = Place(path, false);
  if (!at) return Fail(std::move(at.error()));
  // The last element is not followed when it is a link: the link's own type and time are reported,
  // not its target's.
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("stat", path, errno));
  return pellix::Ok();
}

// The source file opened beneath its drive root (relative links inside the drive are
// followed, links out of it refused), without blocking on a planted FIFO.
Result<UniqueFd> OpenSource(const tvpath::DriveFilePath& file) {
  PX_ASSIGN_OR_RETURN(UniqueFd root, pellix::fileio::OpenRoot(file.RootDir()));
  // The path has to be relative to the opened root, so leading slashes go: "//a/b.mp4" becomes
  // "a/b.mp4". The drive root itself leaves an empty string and is opened as ".", which
  // CheckExisting then reports as a directory.
  std::string rel = file.FilePath();
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return pellix::fileio::OpenBeneath(root.get(), rel.empty() ? "." : rel, O_RDONLY | O_NONBLOCK,
                                     pellix::fileio::Links::kInside);
}

// What checking a source and its thumbnail found. `src` is set from the directory step on;
// `fd` holds the opened source.
struct Check {
  Status status = pellix::Ok();
  std::optional<struct stat> src;
  UniqueFd fd;
};

// Tests in a fixed order: source opens, source is no directory, thumbnail exists, thumbnail is no
// directory, times are equal. The first that fails sets the status, and an ok status means the
// thumbnail is fresh. Callers branch on the sentinel, so a new failure here needs a branch in Get,
// Move and GenerateWork or it falls into their general error path.
Check CheckExisting(const tvpath::DriveFilePath& file, const std::string& thumb) {
  Check c;
  auto fd = OpenSource(file);
  if (!fd) {
    c.status = Fail(std::move(fd.error()));
    return c;
  }
  struct stat st{};
  // Asks the open descriptor and not the path, so the type and time belong to the same file the
  // generator later reads through `fd`, even if the path is replaced in between.
  if (::fstat(fd->get(), &st) != 0) {
    c.status = Fail(SysError("stat", file.String(), errno));
    return c;
  }
  c.fd = std::move(*fd);
  c.src = st;
  if (S_ISDIR(st.st_mode)) {
    c.status = Fail(Error(kErrOriginalPathIsDir));
    return c;
  }
  struct stat ts{};
  if (auto got = StatThumb(thumb, ts); !got) {
    // Only absence becomes kErrThumbnailNotFound, which leads to generation. Other failures, such
    // as a refused folder, pass through unchanged and make nothing.
    c.status = Missing(got.error()) ? Fail(Error(kErrThumbnailNotFound)) : std::move(got);
    return c;
  }
  if (S_ISDIR(ts.st_mode)) {
    c.status = Fail(Error(kErrThumbnailPathIsDir));
    return c;
  }
  // Equality, not "newer than": a source put back with an older time also makes its thumbnail
  // stale. 10.000000001 s against 10.000000000 s is already a mismatch.
  if (Ns(st.st_mtim) == Ns(ts.st_mtim)) return c;
  c.status = Fail(Error(kErrMtimeNotMatch, fmt::format("{}: orig={} ({} ns), thumb={} ({} ns)", kErrMtimeNotMatch.text(),
                                                       Rfc3339(st.st_mtim), Ns(st.st_mtim), Rfc3339(ts.st_mtim),
                                                       Ns(ts.st_mtim))));
  return c;
}

// The outcome of one operation, handed from the worker to the waiting caller.
struct Outcome {
  std::mutex mu;
  std::condition_variable_any cv;
  // Empty until the outcome is known; RunOp waits for it to hold a value, and Stop fills those
  // still empty.
  std::optional<Status> status;

  // The value is stored under the lock before the notice, so a waiter either sees it when it tests
  // or is woken afterwards. The object is held by shared_ptr on both sides, so a caller that gave
  // up waiting leaves the task a valid place to write.
  void Set(Status st) {
    {
      std::lock_guard lock(mu);
      status = std::move(st);
    }
    cv.notify_all();
  }
};

// The values index the kInterrupted messages in RunOp, so both lists must keep the same order and
// length: kMove is 2 and picks "moving thumbnail".
enum class Op { kGenerate, kRegenerate, kMove, kRmdir, kDelete };

// Where the thumbnail of a file goes when it has no place (a USB drive while no pool
// exists). Nothing is made, moved or removed there: that is a system device, not ours.
constexpr std::string_view kNoThumbnailPlace = "/dev/null";

// Compares the path without the thumbnail suffix, as that is the form that can equal the constant.
// Get, Move, Delete and RemoveLater ask this before they queue anything.
bool HasThumbnailPlace(const tvpath::DriveFilePath& file) { return file.ThumbnailNoSuffixPath() != kNoThumbnailPlace; }

}  // namespace

// Held by shared_ptr so that a housekeeper can keep a weak reference and notice that the manager
// is gone. Tasks hold a plain pointer to it, which relies on the workers being stopped before it
// is destroyed.
struct Manager::Impl {
  Options o;
  // Points back at the owning Manager, which is itself the gate. It is used by running
  // generations, so it must not be followed once the Manager has been destroyed.
  drivegate::Gate* gate = nullptr;
  std::shared_ptr<taskqueue::Manager> tasks;
  std::mutex start_mu;
  // Guarded by start_mu, and never set back to false.
  bool started = false;

  // One operation as a task: its work, then (on success) its hooks, then the mapping of
  // its outcome; the caller only waits for the result.
  class OpTask final : public taskqueue::Task {
   public:
    OpTask(std::string orig, std::function<Status(const pellix::Context&)> work, std::vector<Hook> hooks,
           std::function<Status(Status)> finish)
        : orig_(std::move(orig)), work_(std::move(work)), hooks_(std::move(hooks)),
          finish_(std::move(finish)), outcome_(std::make_shared<Outcome>()) {}
    // The name is the key that makes two requests collide. It is built from the source path
    // without the kind of operation, so a delete and a generation of one file conflict as well.
    // Collect builds the same string to recognise busy files, so the two must change together.
    std::string Name() const override { return std::string(kTaskPrefix) + orig_; }
    // Carries nothing: the real result goes through Outcome.
    taskqueue::ResultPtr Result() const override { return taskqueue::NewResult({}, pellix::Ok()); }
    pellix::Status Run(const pellix::Context& ctx) override {
      // Hooks run only when the work succeeded. They all run even if one fails, empty ones are
      // skipped, and their errors are joined into one failure, so a thumbnail that was made is
      // still reported as failed when a hook fails.
      Status st = work_(ctx);
      if (!st) {
        st = Fail(pellix::Wrap(std::move(st.error()), "task run"));
      } else {
        std::vector<Error> errs;
        for (auto& h : hooks_) {
          if (!h) continue;
          if (auto hs = h(); !hs) errs.push_back(hs.error());
        }
        if (!errs.empty()) st = Fail(pellix::Join(std::move(errs)));
      }
      // Kept here and not handed over yet: the caller is woken by Deliver, after the queue has let
      // go of the task.
      result_ = finish_(std::move(st));
      return pellix::Ok();  // the outcome travels to the caller, not to the queue
    }
    // Hands the outcome to the caller once the task's name is free again, so a caller
    // that asks for the same file right after never meets its own finished task.
    void Deliver() { outcome_->Set(std::move(result_)); }
    const std::shared_ptr<Outcome>& outcome() const { return outcome_; }

   private:
    std::string orig_;
    std::function<Status(const pellix::Context&)> work_;
    std::vector<Hook> hooks_;
    std::function<Status(Status)> finish_;
    std::shared_ptr<Outcome> outcome_;
    Status result_ = pellix::Ok();
  };

  // Outcomes still awaited; a stop fails those whose task will never run.
  std::mutex pending_mu;
  // Guarded by pending_mu. RunOp adds and removes entries, Stop reads them.
  std::set<std::shared_ptr<Outcome>> pending;

  // The context of work handed off without waiting (MoveLater): RunOp enqueues and
  // returns, the task logs its own outcome.
  const pellix::Context detached = pellix::Context::Background();

  // Enqueues the operation and waits for its outcome or the caller's context.
  Status RunOp(const pellix::Context& ctx, Op op, const std::string& orig, const std::string& shown,
               std::function<Status(const pellix::Context&)> work, std::vector<Hook> hooks,
               std::function<Status(Status)> finish) {
    // `finish` is copied into the task, not moved, because RunOp still needs it below when the
    // task cannot be queued.
    auto task = std::make_shared<OpTask>(orig, std::move(work), std::move(hooks), finish);
    auto outcome = task->outcome();
    {
      // Entered before the task is queued, so a Stop that comes while it waits in the queue finds
      // the outcome and can fail it.
      std::lock_guard lock(pending_mu);
      pending.insert(outcome);
    }
    // Takes the outcome out again on whichever path RunOp returns. It is declared before the lock
    // on outcome->mu and so destroyed after it, which means the two mutexes are never held
    // together here.
    struct Forget {
      Impl* impl;
      std::shared_ptr<Outcome> outcome;
      ~Forget() {
        std::lock_guard lock(impl->pending_mu);
        impl->pending.erase(outcome);
      }
    } forget{this, outcome};
    // The task gets a background context in place of the caller's, so a caller that leaves does
    // not cancel work already queued.
    if (auto st = tasks->AddTask(pellix::Context::Background(), task); !st) {
      // A full queue gets its own sentinel. Other refusals keep theirs: a name already in the
      // queue reaches MapGen as kTaskAlreadyExisted and becomes kErrTaskConflict. Both go through
      // `finish`, so a refusal is logged and mapped like a failed run.
      if (pellix::Is(st.error(), taskqueue::kQueueAtCapacity)) {
        return finish(Fail(pellix::Wrap(std::move(st.error()), kErrQueueFull, "task enqueue")));
      }
      return finish(Fail(pellix::Wrap(std::move(st.error()), "task enqueue")));
    }
    // Recognised by address, so callers must pass this very member and not a copy of it. The Ok
    // says that the task was queued, not that it succeeded.
    if (&ctx == &detached) return pellix::Ok();
    std::unique_lock lock(outcome->mu);
    // False means the context ended before the outcome came. The task still runs to its end and
    // calls its finish step on the worker, while this caller gets the bare context error.
    if (!pellix::Wait(ctx, outcome->cv, lock, [&] { return outcome->status.has_value(); })) {
      static constexpr const char* kInterrupted[] = {
          "generating thumbnail {} interrupted: {}", "regenerating thumbnail {} interrupted: {}",
          "moving thumbnail {} interrupted: {}", "removing thumbnail dir {} interrupted: {}",
          "deleting thumbnail {} interrupted: {}"};
      const Error err = ctx.Err();
      o.logger->Info(fmt::runtime(kInterrupted[static_cast<int>(op)]), shown, err.message());
      return Fail(err);
    }
    return std::move(*outcome->status);
  }

  // The generation work of one file (also the second half of a regeneration).
  Status GenerateWork(const pellix::Context& run_ctx, const tvpath::DriveFilePath& file, const std::string& thumb) {
    // Looks again on the worker, as the request may have waited in the queue. In a regeneration
    // the old file has just been removed, so this usually finds no thumbnail and goes on.
    Check c = CheckExisting(file, thumb);
    if (c.status) return pellix::Ok();  // another task made it meanwhile
    // Only a missing or a stale thumbnail may be made. Anything else, such as a directory now
    // standing at the thumbnail's path, ends the task.
    if (!pellix::Is(c.status.error(), kErrThumbnailNotFound) && !pellix::Is(c.status.error(), kErrMtimeNotMatch)) {
      return Fail(pellix::Wrap(std::move(c.status.error()), "check thumbnail existance failed"));
    }
    // The thumbnail's folders are made here, through real folders only, and the generator
    // writes beneath the folder so opened: a link swapped into the tree meanwhile is not
    // followed.
    auto made = Place(thumb, true);
    if (!made) return Fail(pellix::Wrap(std::move(made.error()), "generate thumbnail failed"));
    // Registered just before the generator runs, so time spent in the queue does not count as work
    // on the drive. The timeout below is laid over the job's context, so either the gate or the
    // clock can end the generation.
    auto job = gate->Register(run_ctx, file.String());
    if (!job) return Fail(pellix::Wrap(std::move(job.error()), "generate thumbnail canceled"));
    auto [ctx, cancel] = pellix::WithTimeout(job->ctx(), o.timeout);
    // Reads through the descriptor opened by the check, so `c` must live until this call returns.
    Status st = o.generator->GenAt(ctx, gen::Source::Fd(c.fd.get(), file.String()), made->dir.get(), made->name, thumb,
                                   o.size);
    cancel();
    if (!st) {
      // The cause is asked first: a generation ended by the gate then reports the gate's reason
      // and not whatever error the generator gave when it was cut off.
      if (auto cause = job->Cause()) return Fail(pellix::Wrap(*cause, "generate thumbnail canceled"));
      return Fail(pellix::Wrap(std::move(st.error()), "generate thumbnail failed"));
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    // The time read before generation, not the present one. If the source is written to while the
    // generator runs, the thumbnail carries the older time, and the next check finds it stale and
    // remakes it.
    times[1] = c.src->st_mtim;
    auto at = Place(thumb, false);
    if (!at) return Fail(pellix::Wrap(std::move(at.error()), "change thumbnail mtime failed"));
    if (::utimensat(at->dir.get(), at->name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(pellix::Wrap(SysError("chtimes", thumb, errno), "change thumbnail mtime failed"));
    }
    return pellix::Ok();
  }

  // The generate (and regenerate) outcome mapping.
  Status MapGen(Status st, bool regen, const std::string& shown, const std::string& thumb) {
    const auto& log = o.logger;
    if (st) {
      log->Info(fmt::runtime(regen ? "regenerated thumbnail {} successfully" : "generated thumbnail {} successfully"), thumb);
      return st;
    }
    // The first match wins. The format checks stand before the general IsUnsupported, so an error
    // matching both gives kErrUnsupportedFormat and not kErrNotApplicable. Errors matched by none,
    // a full queue among them, are logged as errors and returned with their own sentinel.
    const Error& e = st.error();
    const std::string m = e.message();
    if (pellix::Is(e, gen::kErrSourceIsDirectory)) {
      if (regen) {
        log->Debug("can not regenerate thumbnail: {} is a directory", shown);
      } else {
        log->Debug("{} is a directory", shown);
      }
      return Fail(Error(kErrNotApplicable));
    }
    if (pellix::Is(e, gen::kErrHEVCNotSupported)) {
      log->Debug(fmt::runtime(regen ? "skipped HEVC thumbnail regeneration for {}: {}"
                                    : "skipped HEVC thumbnail generate for {}: {}"), shown, m);
      return Fail(Error(kErrUnsupportedFormat));
    }
    if (gen::IsUnsupportedImageFormat(e) || pellix::Is(e, gen::kErrUnsupportedVideoFormat)) {
      log->Info(fmt::runtime(regen ? "can not regenerate thumbnail for {}: {}" : "can not generate thumbnail for {}: {}"),
                shown, m);
      return Fail(Error(kErrUnsupportedFormat));
    }
    if (gen::IsUnsupported(e)) {
      log->Debug(fmt::runtime(regen ? "regenrate thumbnail is not applicable on {}: {}"
                                    : "thumbnail is not applicable on {}: {}"), shown, m);
      return Fail(Error(kErrNotApplicable));
    }
    if (pellix::Is(e, taskqueue::kTaskAlreadyExisted)) {
      log->Debug(fmt::runtime(regen ? "thumbnail {} is already regenerating: {}" : "thumbnail {} is already generating: {}"),
                 shown, m);
      return Fail(Error(kErrTaskConflict));
    }
    // Changes only the log line; the status returned is the same as below.
    if (!regen && pellix::Is(e, pellix::kDeadlineExceeded)) {
      log->Error("timed out generating thumbnail for {}: {}", shown, m);
      return st;
    }
    log->Error(fmt::runtime(regen ? "failed to regenerate thumbnail for {}: {}" : "failed to generate thumbnail for {}: {}"),
               shown, m);
    return st;
  }

  // A set `rm_path` makes this a regeneration and names what to remove first. Get passes the
  // thumbnail's own path, while Move passes the old place of a stale one, so that nothing stays
  // behind there. A path that is already gone does no harm.
  Status Generate(const pellix::Context& ctx, const tvpath::DriveFilePath& file, std::optional<std::string> rm_path,
                  std::vector<Hook> hooks) {
    const std::string orig = file.String(), thumb = file.ThumbnailPath();
    const bool regen = rm_path.has_value();
    // Captures copies, since the task can outlast the call when the caller's context ends first.
    auto work = [this, file, thumb, rm_path](const pellix::Context& run_ctx) -> Status {
      // Removed inside the task and not before queueing, so a request refused for a full queue or
      // a conflict leaves the old thumbnail in place.
      if (rm_path) PX_TRY(RemoveAll(*rm_path));
      return GenerateWork(run_ctx, file, thumb);
    };
    auto finish = [this, regen, orig, thumb](Status st) { return MapGen(std::move(st), regen, orig, thumb); };
    return RunOp(ctx, regen ? Op::kRegenerate : Op::kGenerate, orig, orig, std::move(work), std::move(hooks),
                 std::move(finish));
  }

  Status MoveFile(const pellix::Context& ctx, const tvpath::DriveFilePath& to, const std::string& from_thumb,
                  const std::string& to_thumb, std::vector<Hook> hooks) {
    auto work = [from_thumb, to_thumb](const pellix::Context&) -> Status {
      // The source folder is opened first, so when it is missing the move fails before any folder
      // is made at the destination.
      PX_ASSIGN_OR_RETURN(Placed from, Place(from_thumb, false));
      PX_ASSIGN_OR_RETURN(Placed to, Place(to_thumb, true));
      // A rename keeps the modification time, so the thumbnail stays fresh for the moved file
      // without being touched again. A thumbnail file already at the destination is replaced.
      if (::renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) != 0) {
        return Fail(SysError("rename", from_thumb, errno));
      }
      return pellix::Ok();
    };
    auto finish = [this, from_thumb, to_thumb](Status st) {
      if (st) {
        o.logger->Info("moved thumbnail {} successfully", to_thumb);
      } else {
        o.logger->Error("failed to move thumbnail file {}: {}", from_thumb, st.error().message());
      }
      return st;
    };
    // The task is named after the new source path, so it collides with other work on the file
    // where it now is.
    return RunOp(ctx, Op::kMove, to.String(), from_thumb, std::move(work), std::move(hooks), std::move(finish));
  }

  // `orig` only names the task; `dir` is what is removed and logged.
  Status Rmdir(const pellix::Context& ctx, const std::string& orig, const std::string& dir) {
    auto work = [dir](const pellix::Context&) { return RemoveAll(dir); };
    auto finish = [this, dir](Status st) {
      if (st) {
        o.logger->Info("removed thumbnail dir {} successfully", dir);
      } else {
        o.logger->Error("failed to remove thumbnail dir for {}: {}", dir, st.error().message());
      }
      return st;
    };
    return RunOp(ctx, Op::kRmdir, orig, dir, std::move(work), {}, std::move(finish));
  }

  // The housekeeping listing.
  Result<std::map<std::string, hk::ItemMap>> Collect(const std::vector<std::string>& pools) {
    o.logger->Info("start to collect retained data");
    std::map<std::string, hk::ItemMap> out;
    // Both lists are made up front, so a pool without any thumbnails still appears in the result
    // with two empty lists.
    for (const auto& p : pools) out[p] = hk::ItemMap{{hk::State::kRetained, {}}, {hk::State::kToRemove, {}}};
    // Gives the names of the tasks at hand. Their thumbnails are left out of the listing, as they
    // may be half made or about to move. The guard below lifts the freeze on each way out, the
    // early error return included.
    const std::set<std::string> busy = tasks->Freeze();
    struct Unfreeze {
      taskqueue::Manager* m;
      ~Unfreeze() { m->Unfreeze(); }
    } unfreeze{tasks.get()};
    // This default is applied here, not in the constructor as the others are, so
    // o.staging_staleness may still be 0.
    const auto staleness = o.staging_staleness.count() > 0 ? o.staging_staleness : std::chrono::hours(1);
    const auto now = std::chrono::system_clock::now();
    // A thumbnail whose source must be looked at. The tree is walked first and the sources are
    // asked afterwards, so the entry keeps the thumbnail's stat from the walk.
    struct Candidate {
      std::string pool, path, source;
      struct stat st;
    };
    std::vector<Candidate> candidates;
    for (const auto& pool : pools) {
      const std::string root = tvpath::GetServicePathByStoragePoolID(pool).ThumbnailDir();
      struct stat rs{};
      // A pool without a shadow tree has nothing to list. Other lstat failures go on to OpenRoot,
      // whose error then ends the listing.
      if (::lstat(root.c_str(), &rs) != 0 && errno == ENOENT) continue;
      auto dir = pellix::fileio::OpenRoot(root);
      Status walked = dir ? Status(pellix::Ok()) : Status(Fail(dir.error()));
      if (dir) {
        walked = pellix::fileio::WalkAt(dir->get(), [&](const pellix::fileio::WalkEntry& e) {
          // Folders, links and other special files are passed over, so they end up in neither
          // list.
          if (!S_ISREG(e.st.st_mode)) return pellix::fileio::WalkAction::kContinue;
          const std::string path = root + "/" + std::string(e.rel);
          const std::string name(e.name);
          const hk::Item item{path, static_cast<std::int64_t>(e.st.st_size)};
          if (name.ends_with(".staging")) {
            const auto mtime = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(Ns(e.st.st_mtim))));
            // A younger staging file may still be in use and goes into neither list. With one
            // hour, a file last written 59 minutes ago is left and one of exactly 60 minutes is
            // listed.
            if (now - mtime >= staleness) out[pool][hk::State::kToRemove].push_back(item);
          } else if (tvpath::HasThumbnailSuffix(name)) {
            // Turns the shadow path back into its source path. A name with the right suffix but no
            // such source path cannot belong to a file, so it is listed for removal.
            auto src = tvpath::ThumbnailFilePathToDriveFilePath(path);
            if (!src) {
              o.logger->Warn("unrecognized file: {}", path);
              out[pool][hk::State::kToRemove].push_back(item);
            } else if (!busy.contains(std::string(kTaskPrefix) + src->String())) {
              candidates.push_back({pool, path, src->String(), e.st});
            }
          } else {
            // Neither a staging file nor a thumbnail by name, so it is a stray.
            out[pool][hk::State::kToRemove].push_back(item);
          }
          return pellix::fileio::WalkAction::kContinue;
        });
      }
      // One pool that cannot be walked fails the whole listing, so no partial result is returned.
      if (!walked) {
        o.logger->Error("failed to collect retained data: {}", walked.error().message());
        return Fail(walked.error());
      }
    }
    o.logger->Info("validating thumbnail files");
    for (const auto& c : candidates) {
      const hk::Item item{c.path, static_cast<std::int64_t>(c.st.st_size)};
      struct stat s{};
      // Follows links, as the check before a generation does, so both compare with the time of the
      // file behind the link.
      if (::stat(c.source.c_str(), &s) != 0) {
        // ENOTDIR counts as gone too: a folder on the way has been replaced by a file. With other
        // errors it is unknown whether the source exists, so the thumbnail goes into neither list
        // and is not removed on a doubt.
        if (errno == ENOENT || errno == ENOTDIR) {
          out[c.pool][hk::State::kToRemove].push_back(item);
        } else if (errno == EACCES || errno == EPERM) {
          o.logger->Debug("has no permission to access original file ({})", c.source);
        } else {
          o.logger->Error("failed to stat original file ({}): {}", c.source, std::strerror(errno));
        }
        continue;
      }
      out[c.pool][Ns(s.st_mtim) == Ns(c.st.st_mtim) ? hk::State::kRetained : hk::State::kToRemove].push_back(item);
    }
    for (const auto& pool : pools) {
      o.logger->Info("found {} records to be removed in storage pool {}", out[pool][hk::State::kToRemove].size(), pool);
    }
    return out;
  }
};

Manager::Manager(Options options) : impl_(std::make_shared<Impl>()) {
  // The options are checked first and the defaults filled in next, because the task manager below
  // is built from the finished values.
  pellix::MustHave(options.Check());
  if (!options.logger) options.logger = pellix::logger::Discard();
  if (options.queue_size <= 0) options.queue_size = 10;
  if (options.worker_concurrency <= 0) options.worker_concurrency = 1;
  if (options.timeout.count() <= 0) options.timeout = std::chrono::minutes(1);
  impl_->o = std::move(options);
  impl_->gate = this;
  impl_->tasks = taskqueue::NewManager({taskqueue::WithLogger(impl_->o.logger),
                                        taskqueue::WithOnReleased([](const taskqueue::TaskPtr& t) {
                                          // Called when the queue has released a task, and the
                                          // place where a waiting caller is answered. Without it a
                                          // caller would wait until its context ended or the
                                          // manager stopped.
                                          if (auto op = std::dynamic_pointer_cast<Impl::OpTask>(t)) op->Deliver();
                                        }),
                                        taskqueue::WithConcurrency(impl_->o.worker_concurrency),
                                        taskqueue::WithTaskQueue(taskqueue::New({taskqueue::WithCapacity(impl_->o.queue_size)}))});
}

// Stops before any member goes, since running tasks use the Impl and this object as their gate.
Manager::~Manager() { Stop(); }

// May be called repeatedly and from several threads; the later calls do nothing. As the flag stays
// set, a call after Stop does not start the workers again.
void Manager::StartWorker() {
  std::lock_guard lock(impl_->start_mu);
  if (impl_->started) return;
  impl_->started = true;
  impl_->tasks->Start();
}

void Manager::Stop() {
  // The tasks are stopped first, so those that ran can deliver their own outcome. What is still
  // empty afterwards belongs to tasks that will not run.
  impl_->tasks->Stop();
  std::set<std::shared_ptr<Outcome>> left;
  {
    std::lock_guard lock(impl_->pending_mu);
    // Copied so that pending_mu is free before an outcome's mutex is taken.
    left = impl_->pending;
  }
  for (const auto& o : left) {
    std::unique_lock lock(o->mu);
    if (o->status) continue;
    // Set takes the same mutex, which is not recursive, so holding it here would deadlock.
    lock.unlock();
    o->Set(Fail(pellix::Wrap(Error(taskqueue::kManagerStopped), "task run")));
  }
}

// Checks on the caller's thread, so a fresh thumbnail costs no place in the queue. The descriptor
// opened here serves the check alone; the worker opens the source again for itself.
Status Manager::Get(const pellix::Context& ctx, const tvpath::DriveFilePath& file, std::vector<Hook> hooks) {
  const std::string orig = file.String(), thumb = file.ThumbnailPath();
  if (!HasThumbnailPlace(file)) {
    impl_->o.logger->Debug("no thumbnail place for {}; ignore", orig);
    return Fail(Error(kErrNotApplicable));
  }
  Check c = CheckExisting(file, thumb);
  if (c.status) return pellix::Ok();
  const Error& e = c.status.error();
  const auto& log = impl_->o.logger;
  if (pellix::Is(e, kErrOriginalPathIsDir)) {
    log->Debug("origin path {} is a dir; ignore", orig);
    return Fail(Error(kErrNotApplicable));
  }
  if (pellix::Is(e, kErrThumbnailPathIsDir)) {
    log->Info("thumbnail path {} is a dir; regenerate", thumb);
    // The directory standing in the thumbnail's place is removed with everything below it before
    // the file is made.
    return impl_->Generate(ctx, file, thumb, std::move(hooks));
  }
  if (pellix::Is(e, kErrThumbnailNotFound)) {
    log->Info("thumbnail of {} does not exist; generate", orig);
    return impl_->Generate(ctx, file, std::nullopt, std::move(hooks));
  }
  if (pellix::Is(e, kErrMtimeNotMatch)) {
    log->Info("thumbnail {} is obsoleted, regenerate", thumb);
    return impl_->Generate(ctx, file, thumb, std::move(hooks));
  }
  // Reached when the check itself failed, for example because the source cannot be opened. The
  // error goes back unchanged and nothing is queued.
  log->Error("failed to check thumbnail ({}): {}", orig, e.message());
  return c.status;
}

Status Manager::Move(const pellix::Context& ctx, const tvpath::DriveFilePath& from, const tvpath::DriveFilePath& to,
                     std::vector<Hook> hooks) {
  const std::string from_thumb = from.ThumbnailPath(), to_thumb = to.ThumbnailPath();
  const auto& log = impl_->o.logger;
  if (!HasThumbnailPlace(from) || !HasThumbnailPlace(to)) {
    log->Debug("no thumbnail place for {} or {}; ignore", from.String(), to.String());
    return Fail(Error(kErrNotApplicable));
  }
  // Compares the file at its new place with the thumbnail at its old one, as the file has moved
  // already and its thumbnail has not.
  Check c = CheckExisting(to, from_thumb);
  if (c.status) return impl_->MoveFile(ctx, to, from_thumb, to_thumb, std::move(hooks));
  const Error& e = c.status.error();
  if (pellix::Is(e, kErrOriginalPathIsDir)) {
    // Thumbnails of a moved folder are not carried along: the shadow folder of the old path is
    // removed, and they are made again when asked for at the new path.
    log->Info("source path ({}) is a dir; remove", to.String());
    (void)impl_->Rmdir(ctx, to.String(), from.ThumbnailNoSuffixPath());  // logged by the task
    return Fail(Error(kErrNotApplicable));
  }
  if (pellix::Is(e, kErrThumbnailPathIsDir)) {
    log->Debug("source thumbnail path ({}) is a dir; ignore", from_thumb);
    return Fail(Error(kErrNotApplicable));
  }
  // Nothing is made for a file put in the trash: a fresh thumbnail goes along, a stale one
  // is dropped, a missing one stays missing until asked for.
  if (to.IsTrash() && pellix::Is(e, kErrThumbnailNotFound)) {
    log->Debug("source thumbnail file ({}) does not exist; none is made in the trash", from_thumb);
    return Fail(Error(kErrNotApplicable));
  }
  if (to.IsTrash() && pellix::Is(e, kErrMtimeNotMatch)) {
    // Deleted under the old path, where the stale thumbnail still lies. A failure there does not
    // change the answer.
    log->Info("source thumbnail {} is obsoleted; removed, none is made in the trash", from_thumb);
    (void)Delete(ctx, from);  // logged by the task
    return Fail(Error(kErrNotApplicable));
  }
  if (pellix::Is(e, kErrThumbnailNotFound)) {
    log->Info("source thumbnail file ({}) does not exist; generate", from_thumb);
    return impl_->Generate(ctx, to, std::nullopt, std::move(hooks));
  }
  if (pellix::Is(e, kErrMtimeNotMatch)) {
    log->Info("source thumbnail {} is obsoleted, regenerate", from_thumb);
    // Removes the stale thumbnail at the old path and makes the new one beside the new path, both
    // in one task.
    return impl_->Generate(ctx, to, from_thumb, std::move(hooks));
  }
  log->Error("failed to check thumbnail ({}): {}", to.String(), e.message());
  return c.status;
}

Status Manager::GetLater(const tvpath::DriveFilePath& file, std::vector<Hook> hooks) {
  // Hands over the member itself, since RunOp knows it by its address. The result covers the
  // checks and the queueing; a later failure is found only in the log.
  return Get(impl_->detached, file, std::move(hooks));
}

Status Manager::MoveLater(const tvpath::DriveFilePath& from, const tvpath::DriveFilePath& to) {
  return Move(impl_->detached, from, to);
}

Status Manager::Delete(const pellix::Context& ctx, const tvpath::DriveFilePath& file) {
  const std::string thumb = file.ThumbnailPath();
  if (!HasThumbnailPlace(file)) return Fail(Error(kErrNotApplicable));
  auto work = [thumb](const pellix::Context&) -> Status {
    // Opened without `create`, so a missing folder is a failure, just as a missing file is.
    PX_ASSIGN_OR_RETURN(Placed at, Place(thumb, false));
    // With flags 0 a directory is refused; only a file or a link is removed.
    if (::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0) return Fail(SysError("remove", thumb, errno));
    return pellix::Ok();
  };
  auto finish = [impl = impl_.get(), thumb](Status st) {
    if (st) {
      impl->o.logger->Info("deleted thumbnail {} successfully", thumb);
    } else {
      impl->o.logger->Error("failed to delete thumbnail file {}: {}", thumb, st.error().message());
    }
    return st;
  };
  return impl_->RunOp(ctx, Op::kDelete, file.String(), thumb, std::move(work), {}, std::move(finish));
}

Status Manager::RemoveLater(const tvpath::DriveFilePath& item, bool is_dir) {
  if (!HasThumbnailPlace(item)) return Fail(Error(kErrNotApplicable));
  // The caller says whether it was a folder, because the item is gone and can no longer be asked.
  // A folder maps to the shadow folder without the suffix, a file to its single thumbnail.
  const std::string thumb = is_dir ? item.ThumbnailNoSuffixPath() : item.ThumbnailPath();
  struct stat st{};
  // Looked up before queueing, because Delete treats a missing thumbnail as a failure and would
  // log an error for each file that never had one.
  if (auto got = StatThumb(thumb, st); !got) {
    if (Missing(got.error())) return pellix::Ok();
    return got;
  }
  if (!is_dir) return Delete(impl_->detached, item);
  return impl_->Rmdir(impl_->detached, item.String(), thumb);
}

std::unique_ptr<hk::HouseKeeper> Manager::HouseKeeper(std::vector<std::string> pool_ids) {
  // A weak reference, so the housekeeper may outlive the manager without keeping it alive; its
  // listing then fails with kUnavailable.
  std::weak_ptr<Impl> weak = impl_;
  auto list = [weak](const std::vector<std::string>& pools) -> Result<std::map<std::string, hk::ItemMap>> {
    auto impl = weak.lock();
    if (!impl) return Fail(Error(pellix::Kind::kUnavailable, "thumbnail manager stopped"));
    return impl->Collect(pools);
  };
  // Needs no manager, as it works from the path alone. An item that vanished since the listing
  // counts as removed.
  auto remove = [](const hk::Item& item) { return RemoveAll(item.name); };
  return std::make_unique<hk::StaticHouseKeeper>("thumbnail", std::move(pool_ids), std::move(list), std::move(remove));
}

}  // namespace tavix::thumbnail
