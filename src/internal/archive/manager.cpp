/*
 * Builds archives in the background, each in its own store subfolder named by a UUID, and answers
 * for them by owner. Create readies the store, makes the folder with the archive file and its
 * metadata, registers a Task in tasks_ and queues Run, which writes the archive and records the
 * outcome for Check. Remove and RemoveRetained cancel a build and delete its folder. store_mu_
 * guards the store's setup, mu_ the task table, and a Task's own mu its result. Tasks live in
 * memory only, so setting up the store clears what an earlier run left.
 */
#include "internal/archive/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/ranges.h>

#include "pellix/clock/clock.h"
#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"
#include "pellix/random.h"
#include "pkg/ema/ema.h"

namespace tavix::archive {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Lies beside the archive and holds the build's `source` text. PlainName refuses this name, so an
// archive cannot collide with it.
constexpr std::string_view kMetadata = ".metadata";

// The id in its canonical form (lower case), or nullopt when it is no UUID text.
std::optional<std::string> CanonicalID(std::string_view text) {
  // 32 hex digits and 4 dashes. The comparison below refuses both a dash in the wrong place and
  // another character where a dash belongs. Version and variant digits are not looked at.
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (out[i] == '-')) return std::nullopt;
    if (dash) continue;
    // The cast is needed because isxdigit and tolower are undefined for negative values, which a
    // plain char above 127 may be.
    if (!std::isxdigit(static_cast<unsigned char>(out[i]))) return std::nullopt;
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

std::string RandomID() {
  // One generator per thread, as it may not be used from several at once without a lock. to_string
  // writes lower case, so the id is already in the form used as key in tasks_.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

// A name that stays one entry of the archive's folder, beside its metadata.
bool PlainName(std::string_view name) {
  // 255 bytes is the usual limit of a file name on Linux; a longer one would fail only later, at
  // open.
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." && name != kMetadata &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The error number is passed in rather than read here: logging between the failed call and this
// one may change errno, so callers save it first.
pellix::Error SysError(std::string_view what, const std::string& path, int err) {
  return pellix::Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

}  // namespace

// Accepts exactly "id/name", with or without a leading slash. The text is cleaned before it is
// split, so "ID/x/../a.zip" is read as "ID/a.zip", while "ID/x/a.zip" has a part too many and is
// refused. The id comes back in lower case, as Find needs it to match a key of tasks_.
pellix::Result<ArchivePath> VerifyArchivePath(std::string_view text) {
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  const std::string clean = pellix::path::Clean(text);
  const auto slash = clean.find('/');
  if (slash == std::string::npos || clean.find('/', slash + 1) != std::string::npos) {
    return pellix::Fail(kInvalidResourcePath);
  }
  auto id = CanonicalID(std::string_view(clean).substr(0, slash));
  std::string name = clean.substr(slash + 1);
  if (!id || !PlainName(name)) return pellix::Fail(kInvalidResourcePath);
  return ArchivePath{*id, std::move(name)};
}

// One build, held jointly by tasks_ and the queued job, so it outlives its removal from the table
// while Run still works on it. The atomics are shared between the build thread and callers; path
// and owner are set before the task is published and stay as they are.
struct Manager::Task {
  std::string owner;
  ArchivePath path;
  Build build;
  pellix::fileio::UniqueFd file;
  std::atomic<bool> cancelled{false};  // removed by its owner: stop, leave the disk alone
  std::atomic<std::int64_t> processed{0};
  // -1 until the walk reports the total; ProgressNow gives nothing before that.
  std::atomic<std::int64_t> total{-1};
  std::unique_ptr<ema::EMA> speed = ema::New(0.5, 5, 30);

  // Guards state and err, which Run sets together at the end and Check copies together.
  mutable std::mutex mu;
  State state = State::kBuilding;
  std::optional<pellix::Error> err;

  // Build thread only.
  Clock::time_point started{};
  Clock::time_point sampled{};  // zero until the first read
  std::int64_t sample_bytes = 0;
  std::optional<Clock::time_point> reported;

  // Example: 250 of 1000 bytes read at 50 bytes per second gives an ETA of 15 seconds and 25
  // percent.
  std::optional<Progress> ProgressNow() const {
    auto v = speed->Value();
    const std::int64_t t = total.load();
    const std::int64_t done = processed.load();
    // No estimate without a positive speed and total, which also rules out a division by zero.
    // When more was read than announced, as with files that grew meanwhile, the ETA would be
    // negative, so none is given either.
    if (!v || *v <= 0 || t <= 0 || done > t) return std::nullopt;
    return Progress{.eta_seconds = static_cast<double>(t - done) / *v,
                    .speed = *v,
                    .percent = static_cast<double>(done) / static_cast<double>(t) * 100.0};
  }
};

// The comma expression checks opts before it is moved from. A worker count of 0 is raised to 1.
Manager::Manager(ManagerOptions opts)
    : opts_((pellix::MustHave(opts.Check()), std::move(opts))),
      pool_(pellix::executor::PoolOptions{.name = "archive",
                                          .workers = std::max<std::size_t>(1, opts_.workers),
                                          .max_queued = opts_.max_queued,
                                          .logger = opts_.log}),
      builds_(pool_, opts_.context) {
  // The methods use opts_.log without a null test, so an empty logger is replaced here.
  if (!opts_.log) opts_.log = pellix::logger::Discard();
}

// Queued builds hold a bare `this`, so they are stopped before the members they use go away.
Manager::~Manager() { Stop(); }

void Manager::Stop() {
  builds_.Stop();
}

pellix::Result<std::string> RandomPassword(std::size_t n) {
  return pellix::RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", n);
}

// Marks each task before forgetting it: a running build holds its own reference and would
// otherwise go on writing to a store that is being replaced. EnsureStore calls this with store_mu_
// held, so the lock order is store_mu_, then mu_; code holding mu_ must not take store_mu_.
void Manager::DropTasks() {
  std::lock_guard l(mu_);
  for (auto& [id, t] : tasks_) t->cancelled = true;
  tasks_.clear();
}

// Runs at the start of each Create, so the store is made on first use and made again when it has
// vanished. It reports nothing to its caller: the outcome is store_ready_, which Create reads
// afterwards.
void Manager::EnsureStore() {
  std::lock_guard lock(store_mu_);
  const std::string& dir = opts_.dir;
  // The setup removes this folder with all it holds, so a relative path or the file system root
  // must not get through. Cleaning catches spellings such as "//" or "/a/..".
  if (dir.empty() || dir.front() != '/' || pellix::path::Clean(dir) == "/") {
    opts_.log->Error("archive store {:?} is no absolute folder: no archives can be built", dir);
    return;
  }
  using Kind = StoreEncryption::Kind;
  const Kind kind = opts_.encryption.kind;
  std::error_code ec;
  if (store_ready_) {
    if (kind == Kind::kNone) {
      // symlink_status does not follow links: a link put in the folder's place counts as
      // unavailable.
      if (fs::is_directory(fs::symlink_status(dir, ec))) return;
      opts_.log->Warn("archive dir {} is unavailable, re-create", dir);
    } else {
      struct stat st{};
      // An encrypted store needs both its real path and the folder it is used through. The latter
      // is followed through links here, since `dir` may be a link into the dataset.
      if (::stat(encrypted_real_path_.c_str(), &st) == 0) {
        if (fs::is_directory(fs::status(dir, ec))) return;
        opts_.log->Warn("archive dir {} is unavailable, re-create", dir);
      } else if (errno == ENOENT) {
        opts_.log->Warn("encrypted archive dir {} is unavailable, re-create", encrypted_real_path_);
      } else {
        opts_.log->Error("failed to stat encrypted archive real path {}: {}", encrypted_real_path_, std::strerror(errno));
        opts_.log->Info("try to re-create archive dir");
      }
    }
    // The setup below wipes the old contents, so the tasks that refer to them are dropped first;
    // their owners then get kArchiveUnavailable.
    store_ready_ = false;
    encrypted_real_path_.clear();
    DropTasks();
  }
  switch (kind) {
    case Kind::kNone: store_ready_ = MakePlainStore(); break;
    case Kind::kFolder: store_ready_ = MakeEncryptedFolder(); break;
    case Kind::kDataset: store_ready_ = MakeEncryptedDataset(); break;
  }
}

// A failed removal is only logged, because create_directories accepts a folder that already
// exists. Only when the folder cannot be made is the store left unready.
bool Manager::MakePlainStore() {
  const std::string& dir = opts_.dir;
  std::error_code ec;
  // Archives of an earlier run are not served again.
  fs::remove_all(dir, ec);
  if (ec) opts_.log->Warn("failed to remove archive dir: {}", ec.message());
  fs::create_directories(dir, ec);
  if (ec) {
    opts_.log->Error("failed to create archive dir: {}", ec.message());
    return false;
  }
  // Owner only (0700), set explicitly because create_directories applies the umask to wider
  // default rights.
  fs::permissions(dir, fs::perms::owner_all, ec);
  opts_.log->Info("created archive dir {} successfully", dir);
  return true;
}

// Mounts a fresh encrypted folder on `dir`. The order matters: unmount, delete the encrypted form,
// empty the mount point, make both folders again, then mount with a new password.
bool Manager::MakeEncryptedFolder() {
  const StoreEncryption& enc = opts_.encryption;
  const std::string& dir = opts_.dir;
  std::error_code ec;
  if (enc.encrypted_dir.empty() || !enc.mount || !enc.unmount) {
    opts_.log->Error("archive store {}: no encrypted folder to mount on it: no archives can be built", dir);
    return false;
  }
  // The store of an earlier run is locked, and what it held goes with its encrypted form.
  const fs::path old = fs::canonical(dir, ec);
  // On a first run `dir` does not exist: there is nothing to unmount, and that error is passed
  // over without a warning.
  if (!ec) {
    if (auto st = enc.unmount(old.string()); !st) opts_.log->Warn("failed to lock encrypted archive dir: {}", st.error());
  } else if (ec != std::errc::no_such_file_or_directory) {
    opts_.log->Warn("failed to evaluate symlinks of encrypted archive dir: {}", ec.message());
  }
  fs::remove_all(enc.encrypted_dir, ec);
  if (ec) opts_.log->Warn("failed to remove encrypted archive dir: {}", ec.message());
  // Nor is anything left in the bare mount point (a store kept before it was encrypted).
  fs::remove_all(dir, ec);
  if (ec) opts_.log->Warn("failed to remove archive dir: {}", ec.message());
  fs::create_directories(dir, ec);
  // Not a return yet: a folder that is missing makes canonical fail below, and the setup ends
  // there.
  if (ec) opts_.log->Error("failed to create archive dir: {}", ec.message());
  fs::permissions(dir, fs::perms::owner_all, ec);
  fs::create_directories(enc.encrypted_dir, ec);
  if (ec) opts_.log->Error("failed to create encrypted archive dir: {}", ec.message());
  fs::permissions(enc.encrypted_dir, fs::perms::owner_all, ec);
  const fs::path point = fs::canonical(dir, ec);
  // The second call runs only if the first succeeded; a success would clear ec and hide the
  // earlier error.
  const fs::path cipher = ec ? fs::path() : fs::canonical(enc.encrypted_dir, ec);
  if (ec) {
    opts_.log->Error("failed to evaluate symlinks of encrypted archive dir: {}", ec.message());
    return false;
  }
  // The password lives only in this call and the manager does not keep it, so a later setup cannot
  // reopen this store and starts a new one.
  auto password = RandomPassword(16);
  if (!password) {
    opts_.log->Error("failed to create rand password for encrypted archive dir: {}", password.error());
    return false;
  }
  if (auto st = enc.mount(*password, cipher.string(), point.string()); !st) {
    opts_.log->Error("failed to ensure encrypted archive dir: {}", st.error());
    return false;
  }
  // Set again because the mount now covers the folder whose rights were set above; this call
  // reaches the root of the mounted one.
  fs::permissions(point, fs::perms::owner_all, ec);
  // Recorded only once the mount stands; EnsureStore looks at this path to tell whether the store
  // is still there.
  encrypted_real_path_ = cipher.string();
  opts_.log->Info("created archive dir {} with encrypted archive dir {} successfully", dir, encrypted_real_path_);
  return true;
}

// Drops and remakes an encrypted dataset under the service root, then checks that `dir` really
// leads into it. Failing to drop the old one is only logged; if it still stands in the way,
// make_dataset has to report it.
bool Manager::MakeEncryptedDataset() {
  const StoreEncryption& enc = opts_.encryption;
  const std::string& dir = opts_.dir;
  std::error_code ec;
  if (enc.service_root.empty() || !enc.drop_dataset || !enc.make_dataset) {
    opts_.log->Error("archive store {}: no encrypted dataset to make: no archives can be built", dir);
    return false;
  }
  // The service root may not be there yet right after a pool came up.
  fs::path root;
  pellix::clock::Backoff backoff({.initial = enc.resolve_first_wait, .max = enc.resolve_for, .jitter = 0, .budget = enc.resolve_for},
                                 pellix::clock::System());
  for (;;) {
    root = fs::canonical(enc.service_root, ec);
    if (!ec) break;
    const auto wait = backoff.Next();
    // Gives up when the backoff has no further wait to offer or the sleep, tied to the manager's
    // context, reports false. store_mu_ is held all this time, so other calls to Create wait as
    // well.
    if (!wait || !pellix::clock::System().Sleep(opts_.context, *wait)) {
      opts_.log->Error("failed to evaluate symlinks of default service path after retries: {}", ec.message());
      return false;
    }
    opts_.log->Warn("failed to evaluate symlinks of default service path, retrying: {}", ec.message());
  }
  // Built on the resolved root because it is compared with the canonical form of `dir` below. With
  // a service root that is a link, such as "/svc" to "/mnt/p", the unresolved path could not
  // match.
  const std::string dataset = (root / enc.dataset_name).string();
  if (auto st = enc.drop_dataset(dataset); !st) opts_.log->Warn("failed to delete archive dataset: {}", st.error());
  // After the dataset is dropped, a plain folder may remain at its path; it goes too.
  fs::remove_all(dataset, ec);
  if (ec) opts_.log->Warn("failed to remove archive dir: {}", ec.message());
  auto password = RandomPassword(16);
  if (!password) {
    opts_.log->Error("failed to create rand password for encrypted archive dir: {}", password.error());
    return false;
  }
  if (auto st = enc.make_dataset(dataset, *password); !st) {
    opts_.log->Error("failed to create archive dir: {}", st.error());
    return false;
  }
  // Archives are encrypted only inside the dataset: a store that lies elsewhere is not used.
  const fs::path store = fs::canonical(dir, ec);
  if (ec || store != fs::path(dataset)) {
    opts_.log->Error("archive store {} does not lie in the encrypted dataset {}: no archives can be built", dir, dataset);
    return false;
  }
  fs::permissions(store, fs::perms::owner_all, ec);
  encrypted_real_path_ = dataset;
  opts_.log->Info("created archive dir {} with encryption successfully", dir);
  return true;
}

// The layout is store/id/name. Nothing is checked here, so `p` must come from VerifyArchivePath or
// Create.
std::string Manager::FullPath(const ArchivePath& p) const { return opts_.dir + "/" + p.id + "/" + p.name; }

// Returns as soon as the build is queued; its result comes through Check or on_complete. Each
// failure after the mkdir goes through `fail`, which deletes the new folder, so the id can be used
// again.
pellix::Result<ArchivePath> Manager::Create(Build b) {
  EnsureStore();
  {
    // Never an archive in a store that is not set up as it should be (not encrypted).
    std::lock_guard lock(store_mu_);
    if (!store_ready_) return pellix::Fail(kStoreUnavailable);
  }
  std::string id;
  if (b.id.empty()) {
    // A given id is brought to lower case below, so two spellings of one UUID mean the same folder
    // and the same task.
    id = RandomID();
  } else if (auto canon = CanonicalID(b.id)) {
    id = *canon;
  } else {
    return pellix::Fail(pellix::Wrap(pellix::Error(kInvalidResourcePath), "archive path"));
  }
  if (!PlainName(b.name)) return pellix::Fail(pellix::Wrap(pellix::Error(kInvalidResourcePath), "archive path"));
  ArchivePath path{id, b.name};
  const std::string folder = opts_.dir + "/" + id;
  {
    std::lock_guard l(mu_);
    // Only an early answer: mu_ is released before the mkdir, so two calls with one id may both
    // pass. The mkdir then succeeds for just one of them, and the other gets EEXIST.
    if (tasks_.contains(id)) return pellix::Fail(kArchiveExists);
  }
  if (::mkdir(folder.c_str(), 0770) != 0) {
    const int err = errno;
    if (err == EEXIST) return pellix::Fail(kArchiveExists);
    opts_.log->Error("failed to create temp directory, dir: {}, err: {}", folder, std::strerror(err));
    return pellix::Fail(SysError("mkdir", folder, err));
  }
  // Only for use after the mkdir succeeded: before that, the folder could belong to another build.
  auto fail = [&](pellix::Error err) -> pellix::Result<ArchivePath> {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return pellix::Fail(std::move(err));
  };
  const std::string file = folder + "/" + b.name;
  // O_EXCL demands a new file, so an existing entry or link of that name is an error and is not
  // written through.
  pellix::fileio::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (fd.get() < 0) {
    const int err = errno;
    opts_.log->Error("failed to create temp archive: {}", std::strerror(err));
    return fail(SysError("create", file, err));
  }
  {
    const std::string meta = folder + "/" + std::string(kMetadata);
    pellix::fileio::UniqueFd mfd(::open(meta.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (mfd.get() < 0) {
      const int err = errno;
      opts_.log->Error("failed to create temp archive metadata: {}", std::strerror(err));
      return fail(SysError("create", meta, err));
    }
    if (auto st = pellix::fileio::WriteAll(mfd.get(), b.source); !st) {
      opts_.log->Error("failed to write temp archive metadata: {}", st.error());
      return fail(st.error());
    }
    // Flushed before the build is queued, so an archive under construction already has its source
    // on disk.
    if (::fsync(mfd.get()) != 0) {
      const int err = errno;
      opts_.log->Error("failed to close temp archive metadata: {}", std::strerror(err));
      return fail(SysError("sync", meta, err));
    }
  }
  auto t = std::make_shared<Task>();
  // Copied before `b` is moved into the task; from there on `b` must not be read.
  t->owner = b.owner;
  t->path = path;
  t->file = std::move(fd);
  t->build = std::move(b);
  // Taken from the task's own descriptor after the move, so the selection's root stays open as
  // long as the build needs it.
  t->build.selection.root = t->build.root.get();
  {
    std::lock_guard l(mu_);
    // Registered before the job is queued: a build may finish at once, and Check has to find it by
    // then.
    tasks_[id] = t;
  }
  opts_.log->Info("created temp archive: {}", path.Key());
  // The job captures the shared pointer, so the task stays alive even if Remove erases it while
  // the build waits or runs.
  if (auto st = builds_.Go([this, t](const pellix::Context& ctx) { Run(t, ctx); }); !st) {
    {
      std::lock_guard l(mu_);
      tasks_.erase(id);
    }
    opts_.log->Warn("archive {} not built: {}", path.Key(), st.error());
    return fail(pellix::Error(kArchiveBusy));
  }
  return path;
}

// Runs on a pool thread. Write calls back into on_total, on_read and the sink during the walk;
// afterwards the resources are let go, the result is stored under t->mu, and only then is
// on_complete called.
void Manager::Run(const std::shared_ptr<Task>& t, const pellix::Context& ctx) {
  t->started = opts_.now();
  Options o{.zip_store_only = true};
  o.on_total = [t](std::int64_t n) { t->total = n; };
  o.on_read = [this, t](std::size_t n) {
    t->processed += static_cast<std::int64_t>(n);
    const auto now = opts_.now();
    t->sample_bytes += static_cast<std::int64_t>(n);
    // The first read only starts the clock, but its bytes count. Reads of 100 bytes at 0, 0.5 and
    // 1.25 seconds push one sample, 300 / 1.25 = 240 bytes per second, and a new window begins.
    if (t->sampled == Clock::time_point{}) {
      t->sampled = now;
    } else if (now - t->sampled >= std::chrono::seconds(1)) {
      const double secs = std::chrono::duration<double>(now - t->sampled).count();
      t->speed->Push(static_cast<double>(t->sample_bytes) / secs);
      t->sample_bytes = 0;
      t->sampled = now;
    }
    // No report until progress_delay has passed since the start, then at most one per
    // progress_every. With 5 and 2 seconds and a read each second, reports fall at 5, 7 and 9.
    // `reported` moves only when there was an estimate to send.
    if (!t->build.on_progress || now - t->started < opts_.progress_delay) return;
    if (t->reported && now - *t->reported < opts_.progress_every) return;
    if (auto p = t->ProgressNow()) {
      t->reported = now;
      t->build.on_progress(*p, t->path.id);
    }
  };
  const Sink sink = [&ctx, &t](std::string_view b) -> pellix::Status {
    // Cancelling takes effect here, at the next write. Removal is tested before the context, so a
    // removed archive is reported as such even while the daemon stops.
    if (t->cancelled) return pellix::Fail(pellix::Error(pellix::Kind::kCanceled, "archive removed"));
    PX_TRY(ctx.Check());
    if (auto st = pellix::fileio::WriteAll(t->file.get(), b); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "write archive"));
    }
    return pellix::Ok();
  };
  std::optional<pellix::Error> outcome;
  if (auto st = Write(t->build.format, t->build.selection, sink, o); !st) outcome = st.error();
  // A build counts as ready only once its bytes are flushed; a failed sync is an outcome like a
  // failed write. An earlier error is kept.
  if (!outcome && ::fsync(t->file.get()) != 0) outcome = SysError("sync", FullPath(t->path), errno);
  // The task stays in tasks_ after the build, so the descriptors are given up here instead of
  // waiting for its destruction.
  t->file.Reset(-1);
  t->build.root.Reset(-1);
  // The walk's filters, and what they hold (a session of the permission reads), go with it.
  t->build.selection.filter = nullptr;
  t->build.selection.traversable = nullptr;
  const std::string key = t->path.Key();
  // The order decides who cleans up. When removed, the caller that set the flag deletes the
  // folder, so the disk is left alone. When the context ended, the folder is deleted here, and the
  // outcome is filled in even if the last write had succeeded, as the archive is gone.
  if (t->cancelled) {
    opts_.log->Info("create archive ({}) canceled: removed", key);
  } else if (ctx.Done()) {
    // Stopped with the daemon: what was written is of no use.
    if (!outcome) outcome = ctx.Err();
    std::error_code ec;
    fs::remove_all(opts_.dir + "/" + t->path.id, ec);
    opts_.log->Info("create archive ({}) canceled: {}", key, ctx.Err());
  } else if (outcome) {
    // The folder stays, so that Check still finds the file and can hand out the error. It goes
    // with Remove or the housekeeper.
    opts_.log->Error("failed to create archive ({}): {}", key, *outcome);
  } else {
    opts_.log->Info("created archive ({}) successfully", key);
  }
  {
    // Both fields change under one lock and before on_complete runs, so a callback that asks Check
    // sees the final state.
    std::lock_guard l(t->mu);
    t->state = outcome ? State::kFailed : State::kReady;
    t->err = outcome;
  }
  if (t->build.on_complete && !t->cancelled) t->build.on_complete(t->path, outcome, t->path.id);
}

// An unknown id, another owner and another name all give nullptr, so callers cannot tell an
// archive of someone else from none.
std::shared_ptr<Manager::Task> Manager::Find(const std::string& owner, const ArchivePath& p) const {
  std::lock_guard l(mu_);
  auto it = tasks_.find(p.id);
  if (it == tasks_.end() || it->second->owner != owner || it->second->path.name != p.name) return nullptr;
  return it->second;
}

// While building, the answer comes from memory alone. Afterwards the disk is asked as well, since
// the file may have gone meanwhile; a finished task without its regular file is unavailable,
// whether it was ready or failed.
pellix::Result<Readiness> Manager::Check(const std::string& owner, const ArchivePath& p) const {
  auto t = Find(owner, p);
  if (!t) return pellix::Fail(kArchiveUnavailable);
  Readiness r;
  {
    std::lock_guard l(t->mu);
    r.state = t->state;
    r.err = t->err;
  }
  if (r.state == State::kBuilding) {
    r.progress = t->ProgressNow();
    return r;
  }
  struct stat st{};
  if (::lstat(FullPath(p).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return pellix::Fail(kArchiveUnavailable);
  return r;
}

// The flag is set first, so a running build stops at its next write and leaves the deletion to
// this call. The task is gone even if the deletion then fails: a second Remove answers
// kArchiveUnavailable, and what is left falls to the housekeeper.
pellix::Status Manager::Remove(const std::string& owner, const ArchivePath& p) {
  auto t = Find(owner, p);
  if (!t) return pellix::Fail(kArchiveUnavailable);
  t->cancelled = true;
  {
    std::lock_guard l(mu_);
    tasks_.erase(p.id);
  }
  const std::string folder = opts_.dir + "/" + p.id;
  std::error_code ec;
  const auto removed = fs::remove_all(folder, ec);
  if (ec) return pellix::Fail(pellix::Error(fmt::format("remove {}: {}", folder, ec.message())));
  // remove_all returns how many entries it deleted; 0 means the folder had already gone, by
  // another call for instance.
  if (removed == 0) return pellix::Fail(kArchiveUnavailable);
  return pellix::Ok();
}

// Sorts the entries of the store by age for the housekeeper and deletes nothing itself. It works
// from the disk and not from tasks_, so folders without a task are found too.
pellix::Result<std::map<std::string, cleanup::housekeeper::ItemMap>> Manager::RetentionList(
    std::chrono::system_clock::time_point now) const {
  using cleanup::housekeeper::State;
  PX_ASSIGN_OR_RETURN(auto pool, opts_.store_pool());
  std::error_code ec;
  fs::directory_iterator it(opts_.dir, ec);
  if (ec) {
    opts_.log->Error("failed to read dir, dir: {}, err: {}", opts_.dir, ec.message());
    return pellix::Failf("failed to read dir: {}", ec.message());
  }
  // Both lists are present even when empty.
  cleanup::housekeeper::ItemMap items{{State::kRetained, {}}, {State::kToRemove, {}}};
  std::vector<std::string> expired;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st{};
    // An entry that cannot be examined lands in neither list and is met again on the next pass.
    if (::lstat(it->path().c_str(), &st) != 0) {
      opts_.log->Error("failed to read archive file {} info, err: {}", name, std::strerror(errno));
      continue;
    }
    std::int64_t size = st.st_size;
    if (S_ISDIR(st.st_mode)) {
      std::error_code wec;
      // Adds the sizes of the entries below to the folder's own; links count as themselves and are
      // not followed. If the walk breaks off, the size is given as 0 rather than a partial sum,
      // but the entry is still sorted by age.
      for (fs::recursive_directory_iterator w(it->path(), fs::directory_options::none, wec), end; !wec && w != end;
           w.increment(wec)) {
        struct stat sub{};
        if (::lstat(w->path().c_str(), &sub) == 0) size += sub.st_size;
      }
      if (wec) {
        opts_.log->Error("failed to walk through path: {}", it->path().string());
        size = 0;
      }
    }
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A folder's mtime changes when entries are added or removed, not when a file in it grows, so
    // the age counts from Create and not from the end of the build. With a retention of one hour,
    // a folder of exactly 10:00 is kept just before 11:00 and goes at 11:00. Anything that is not
    // a folder goes whatever its age.
    const bool keep = S_ISDIR(st.st_mode) && mtime + opts_.retention > now;
    items[keep ? State::kRetained : State::kToRemove].push_back({.name = name, .size = size});
    if (!keep) expired.push_back(name);
  }
  // A failed increment turns the iterator into the end, so the loop stops as if it were done; only
  // ec tells a broken listing from a complete one.
  if (ec) {
    opts_.log->Error("failed to read dir, dir: {}, err: {}", opts_.dir, ec.message());
    return pellix::Failf("failed to read dir: {}", ec.message());
  }
  if (!expired.empty()) opts_.log->Info("The following items will be deleted: [{}]", fmt::join(expired, " "));
  return std::map<std::string, cleanup::housekeeper::ItemMap>{{pool, std::move(items)}};
}

pellix::Status Manager::RemoveRetained(const cleanup::housekeeper::Item& item) {
  // One entry of the store, never a path beside or above it.
  if (item.name.empty() || item.name == "." || item.name == ".." || item.name.find('/') != std::string::npos) {
    return pellix::Failf("failed to remove item, path: {:?}: not an entry of the archive store", item.name);
  }
  {
    std::lock_guard l(mu_);
    // Folders are named by id, so the item's name is also the key in tasks_. An entry without a
    // task is simply deleted.
    if (auto t = tasks_.find(item.name); t != tasks_.end()) {
      t->second->cancelled = true;
      tasks_.erase(t);
    }
  }
  std::error_code ec;
  // Unlike in Remove, an entry that is already gone counts as success: remove_all reports no error
  // for a missing path.
  fs::remove_all(opts_.dir + "/" + item.name, ec);
  if (ec) {
    opts_.log->Error("failed to remove item, path: {}, err: {}", item.name, ec.message());
    return pellix::Failf("remove {}: {}", item.name, ec.message());
  }
  return pellix::Ok();
}

// Both callbacks hold a bare `this`, so the manager must outlive the housekeeper returned. The
// pools passed to the listing are ignored: RetentionList files its items under the pool that
// store_pool() gives.
std::unique_ptr<cleanup::housekeeper::HouseKeeper> Manager::HouseKeeper(const std::vector<std::string>& pools) {
  return std::make_unique<cleanup::housekeeper::StaticHouseKeeper>(
      "archive", pools,
      [this](const std::vector<std::string>&) { return RetentionList(std::chrono::system_clock::now()); },
      [this](const cleanup::housekeeper::Item& item) { return RemoveRetained(item); });
}

}  // namespace tavix::archive
