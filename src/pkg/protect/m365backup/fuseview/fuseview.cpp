#define FUSE_USE_VERSION 35

#include "pkg/protect/m365backup/fuseview/fuseview.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pellix/fileio/fd.h"
#include "pellix/path/path.h"
#include "pellix/process/process.h"
#include "pellix/thread/name.h"
#include "pellix/thread/reaper.h"
#include "pkg/tvorm/codec.h"

namespace tavix::m365backup::fuseview {
namespace {

namespace fs = std::filesystem;

std::string Errno(int e) { return std::strerror(e); }

// The lock file beside each mount point ("<mount point>.lock").
const std::string kLockSuffix = ".lock";

std::string RandomSuffix() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> raw{};
  if (::getentropy(raw.data(), raw.size()) != 0) {
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  std::string out;
  for (const auto b : raw) out += kChars[b % kChars.size()];
  return out;
}

// A path of the view split into its names (at most four: tasks, task, bucket, object).
std::vector<std::string> Split(const char* path) {
  std::vector<std::string> out;
  std::string_view p = path;
  while (!p.empty()) {
    const auto slash = p.find('/');
    const std::string_view name = p.substr(0, slash);
    if (!name.empty()) out.emplace_back(name);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// One open file: the object's reader.
struct FileHandle {
  std::unique_ptr<ObjectReader> reader;
};

}  // namespace

std::string EncodeName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '/', '~');
  return s;
}

std::string DecodeName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '~', '/');
  return s;
}

std::string DefaultBaseDir() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = (tmp == nullptr || *tmp == '\0') ? "/tmp" : tmp;
  return (fs::path(base) / kBaseDirName).string();
}

// ---- the mounted file system --------------------------------------------------------------

// The mounted view: the library's file-system object, the threads that serve its device,
// and the operations they call. Node operations keep no state between calls.
class FUSEManager::Server {
 public:
  Server(std::shared_ptr<TaskSource> source, pellix::logger::LoggerPtr log)
      : source_(std::move(source)), log_(std::move(log)) {}

  ~Server() {
    StopServing();
    if (fuse_ != nullptr) {
      if (mounted_) fuse_unmount(fuse_);
      fuse_destroy(fuse_);
    }
    // Files still open when the connection ended get no release: their readers close here.
    std::lock_guard g(handles_mu_);
    for (auto& [h, owned] : handles_) (void)owned->reader->Close();  // nobody is left to tell
  }

  pellix::Status Mount(const std::string& mount_point, int threads) {
    static const fuse_operations ops = MakeOps();
    std::vector<std::string> args{"m365backup", "-o", "fsname=m365backup,subtype=m365-backup"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_ = fuse_new(&fargs, &ops, sizeof(ops), this);
    fuse_opt_free_args(&fargs);
    if (fuse_ == nullptr) return pellix::Fail(pellix::Error("create FUSE file system failed"));
    if (fuse_mount(fuse_, mount_point.c_str()) != 0) return pellix::Failf("mount {}: {}", mount_point, Errno(errno));
    mounted_ = true;
    mount_point_ = mount_point;

    fuse_session* se = fuse_get_session(fuse_);
    const int fd = fuse_session_fd(se);
    // Non-blocking: several threads wait for the device at once and only one gets each
    // request; the others go back to waiting (and notice the stop) instead of blocking.
    if (const int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
      return pellix::Failf("set FUSE device non-blocking: {}", Errno(errno));
    }
    stop_fd_ = pellix::fileio::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd_) return pellix::Failf("eventfd: {}", Errno(errno));
    {
      std::lock_guard g(workers_mu_);
      max_threads_ = std::max(threads, 1);
      StartWorkerLocked(se, fd);
    }
    return pellix::Ok();
  }

  // Stops the threads, unmounts and closes the device (which ends the kernel connection,
  // so files held open elsewhere fail from now on). The error says the view is still
  // mounted afterwards.
  pellix::Status Unmount() {
    // The kernel sends the release of a closed file or folder after the close has
    // returned; give the ones under way a moment to arrive, so the library frees what it
    // holds for them. A file an outside program keeps open only shortens the wait.
    {
      std::unique_lock l(open_mu_);
      open_cv_.wait_for(l, std::chrono::seconds(2), [&] { return open_count_ == 0; });
    }
    StopServing();
    if (fuse_ == nullptr || !mounted_) return pellix::Ok();
    struct stat before {};
    const bool known = ::stat(fs::path(mount_point_).parent_path().c_str(), &before) == 0;
    fuse_unmount(fuse_);
    mounted_ = false;
    struct stat after {};
    if (::stat(mount_point_.c_str(), &after) != 0) return pellix::Failf("stat {}: {}", mount_point_, Errno(errno));
    if (known && after.st_dev != before.st_dev) return pellix::Failf("{} is still mounted", mount_point_);
    return pellix::Ok();
  }

 private:
  void StopServing() {
    if (stop_fd_) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd_.get(), &one, sizeof(one));
    }
    {
      std::lock_guard g(workers_mu_);
      stopping_ = true;
    }
    // A thread inside a request may still have started another: joined until none is left.
    while (workers_.Size() > 0) workers_.JoinAll();
  }

  // One more thread waiting on the device; threads that ended are joined first.
  void StartWorkerLocked(fuse_session* se, int fd) {
    try {
      workers_.Start([this, se, fd] {
        pellix::thread::SetName(::pthread_self(), "fuse-view");
        try {
          Serve(se, fd);
        } catch (const std::exception& e) {
          log_->Error("FUSE server thread stopped: {}", e.what());
        } catch (...) {
          log_->Error("FUSE server thread stopped: unknown exception");
        }
      });
    } catch (const std::system_error& e) {
      log_->Error("FUSE server: start a thread: {}", e.what());
      return;
    }
    ++waiting_;
  }

  // A request taken off the device: with no other thread waiting there, one more starts,
  // so that the next request is served at once while this one runs.
  void Took(fuse_session* se, int fd) {
    std::lock_guard g(workers_mu_);
    --waiting_;
    if (waiting_ > 0 || stopping_) return;
    workers_.Reap();
    if (static_cast<int>(workers_.Size()) < max_threads_) StartWorkerLocked(se, fd);
  }

  // Back from a request: waiting on the device again, unless the view stops. A thread
  // that then waits a while beside another ends (IdleEnds), so that requests one after
  // another reuse the waiting threads and an idle view keeps one.
  bool BackToWaiting() {
    std::lock_guard g(workers_mu_);
    if (stopping_) return false;
    ++waiting_;
    return true;
  }

  // A wait on the device that saw no request for kIdleEnd: true, and this thread no
  // longer counted, when another thread waits there too.
  bool IdleEnds() {
    std::lock_guard g(workers_mu_);
    if (waiting_ <= 1) return false;
    --waiting_;
    return true;
  }

  void Serve(fuse_session* se, int fd) {
    fuse_buf buf{};
    while (!fuse_session_exited(se)) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(kIdleEnd.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        log_->Error("FUSE poll: {}", Errno(errno));
        break;
      }
      if (ready == 0) {
        if (IdleEnds()) {
          std::free(buf.mem);
          return;
        }
        continue;
      }
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) break;
      const int res = fuse_session_receive_buf(se, &buf);
      if (res == -EINTR || res == -EAGAIN) continue;
      if (res <= 0) break;  // 0: the file system was unmounted
      Took(se, fd);
      fuse_session_process_buf(se, &buf);
      if (!BackToWaiting()) {
        std::free(buf.mem);
        return;
      }
    }
    {
      std::lock_guard g(workers_mu_);
      --waiting_;
    }
    std::free(buf.mem);
  }

  void Opened(int delta) {
    {
      std::lock_guard g(open_mu_);
      open_count_ += delta;
    }
    open_cv_.notify_all();
  }

  static Server& Self() { return *static_cast<Server*>(fuse_get_context()->private_data); }

  static fuse_operations MakeOps() {
    fuse_operations ops{};
    ops.getattr = [](const char* path, struct stat* st, fuse_file_info*) { return Self().Getattr(path, st); };
    ops.readdir = [](const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                     fuse_readdir_flags) { return Self().Readdir(path, buf, fill); };
    ops.open = [](const char* path, fuse_file_info* fi) { return Self().Open(path, fi); };
    ops.read = [](const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
      return Self().Read(buf, size, off, fi);
    };
    ops.release = [](const char*, fuse_file_info* fi) { return Self().Release(fi); };
    ops.opendir = [](const char*, fuse_file_info*) {
      Self().Opened(+1);
      return 0;
    };
    ops.releasedir = [](const char*, fuse_file_info*) {
      Self().Opened(-1);
      return 0;
    };
    ops.init = [](fuse_conn_info*, fuse_config*) { return fuse_get_context()->private_data; };
    return ops;
  }

  // What a path names: the root, "tasks", a task, a bucket or an object. Every level is
  // looked up afresh; a missing entry is -ENOENT, a failure -EIO (logged).
  struct Resolved {
    int depth = 0;
    std::shared_ptr<TaskRepository> task;
    std::string task_id;
    std::string bucket_name;
    std::unique_ptr<BucketView> bucket;
    std::string object_id;
    std::uint64_t size = 0;
  };

  int Resolve(const std::vector<std::string>& names, Resolved& r) {
    const pellix::Context& ctx = ctx_;
    r.depth = static_cast<int>(names.size());
    if (names.empty()) return 0;
    if (names[0] != kTasksDirName || names.size() > 4) return -ENOENT;
    if (names.size() == 1) return 0;
    r.task_id = names[1];
    r.task = FindTask(names[1]);
    if (!r.task) return -ENOENT;
    if (names.size() == 2) return 0;

    // One lookup of the bucket, not a listing of every bucket of the task.
    r.bucket_name = DecodeName(names[2]);
    if (int rc = OpenBucket(r); rc != 0) return rc;
    if (names.size() == 3) return 0;

    r.object_id = DecodeName(names[3]);
    auto exists = r.bucket->Exists(ctx, r.object_id);
    if (!exists) {
      log_->Error("failed to check if object {} exists: {}", r.object_id, exists.error());
      return -EIO;
    }
    if (!*exists) return -ENOENT;
    auto size = r.bucket->GetObjectSize(ctx, r.object_id);
    if (!size) {
      log_->Error("failed to get object size for {}: {}", r.object_id, size.error());
      return -EIO;
    }
    r.size = *size;
    return 0;
  }

  // A name under "tasks" that is no UUID, or names no open task, is a missing entry.
  std::shared_ptr<TaskRepository> FindTask(const std::string& name) {
    auto id = tvorm::ParseUuid(name);
    if (!id) return nullptr;
    return source_->FindOpenTask(tvorm::ToString(*id));
  }

  int OpenBucket(Resolved& r) {
    auto b = r.task->Bucket(ctx_, r.bucket_name);
    if (!b) {
      if (pellix::KindOf(b.error()) == pellix::Kind::kNotFound) return -ENOENT;
      log_->Error("failed to get bucket {}: {}", r.bucket_name, b.error());
      return -EIO;
    }
    r.bucket = std::move(*b);
    return 0;
  }

  int Getattr(const char* path, struct stat* st) {
    Resolved r;
    if (int rc = Resolve(Split(path), r); rc != 0) return rc;
    std::memset(st, 0, sizeof(*st));
    if (r.depth == 4) {
      st->st_mode = S_IFREG | 0444;
      st->st_nlink = 1;
      st->st_size = static_cast<off_t>(r.size);
    } else {
      st->st_mode = S_IFDIR | 0555;
      st->st_nlink = 2;
    }
    return 0;
  }

  int Readdir(const char* path, void* buf, fuse_fill_dir_t fill) {
    auto names = Split(path);
    if (names.size() >= 4) return -ENOTDIR;
    Resolved r;
    if (int rc = Resolve(names, r); rc != 0) return rc;
    auto add = [&](const std::string& name, mode_t type) {
      struct stat st {};
      st.st_mode = type;
      return fill(buf, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) == 0;
    };
    switch (r.depth) {
      case 0:
        add(std::string(kTasksDirName), S_IFDIR);
        return 0;
      case 1:
        for (const auto& id : source_->OpenTaskIDs()) {
          if (!add(id, S_IFDIR)) break;
        }
        return 0;
      case 2: {
        auto buckets = r.task->ListBuckets(ctx_);
        if (!buckets) {
          log_->Error("failed to list buckets for task {}: {}", r.task_id, buckets.error());
          return -EIO;
        }
        for (const auto& b : *buckets) {
          if (!add(EncodeName(b), S_IFDIR)) break;
        }
        return 0;
      }
      default: {
        auto ids = r.bucket->ListObjectIDs(ctx_);
        if (!ids) {
          log_->Error("failed to list objects in bucket {}: {}", r.bucket_name, ids.error());
          return -EIO;
        }
        for (const auto& id : *ids) {
          if (!add(EncodeName(id), S_IFREG)) break;
        }
        return 0;
      }
    }
  }

  int Open(const char* path, fuse_file_info* fi) {
    auto names = Split(path);
    if (names.size() != 4) return -EISDIR;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    Resolved r;
    // Only the bucket is needed: the lookup that reached this file checked the object.
    const std::string object_id = DecodeName(names.back());
    names.pop_back();
    if (int rc = Resolve(names, r); rc != 0) return rc;
    auto reader = r.bucket->GetSeekableReader(object_id);
    if (!reader) {
      log_->Error("failed to get seekable reader for {}: {}", object_id, reader.error());
      return -EIO;
    }
    auto handle = std::make_unique<FileHandle>(FileHandle{std::move(*reader)});
    fi->fh = reinterpret_cast<std::uint64_t>(handle.get());
    fi->keep_cache = 1;
    {
      std::lock_guard g(handles_mu_);
      handles_.emplace(handle.get(), std::move(handle));
    }
    Opened(+1);
    return 0;
  }

  int Read(char* buf, size_t size, off_t off, fuse_file_info* fi) {
    auto* h = reinterpret_cast<FileHandle*>(fi->fh);
    auto n = h->reader->ReadAt(std::span<std::byte>(reinterpret_cast<std::byte*>(buf), size), off);
    if (!n) {
      log_->Error("failed to read at offset {}: {}", off, n.error());
      return -EIO;
    }
    return static_cast<int>(*n);
  }

  int Release(fuse_file_info* fi) {
    std::unique_ptr<FileHandle> h;
    {
      std::lock_guard g(handles_mu_);
      auto it = handles_.find(reinterpret_cast<FileHandle*>(fi->fh));
      if (it == handles_.end()) return 0;
      h = std::move(it->second);
      handles_.erase(it);
    }
    Opened(-1);
    fi->fh = 0;
    if (auto st = h->reader->Close(); !st) {
      log_->Error("failed to close reader: {}", st.error());
      return -EIO;
    }
    return 0;
  }

  std::shared_ptr<TaskSource> source_;
  pellix::logger::LoggerPtr log_;
  const pellix::Context ctx_ = pellix::Context::Background();
  fuse* fuse_ = nullptr;
  bool mounted_ = false;
  std::string mount_point_;
  pellix::fileio::UniqueFd stop_fd_;
  // The threads that serve the device: one waits there while the view is idle, and
  // more start as requests come, up to max_threads_ (FUSEOptions::threads).
  // How long a thread waits on the device beside another before it ends.
  static constexpr std::chrono::milliseconds kIdleEnd{2000};
  std::mutex workers_mu_;  // guards the three members below
  int waiting_ = 0;        // of the workers, those waiting on the device
  int max_threads_ = 1;
  bool stopping_ = false;

  std::mutex open_mu_;  // guards open_count_
  std::condition_variable open_cv_;
  int open_count_ = 0;  // files and folders open in the view

  std::mutex handles_mu_;  // guards handles_
  std::map<FileHandle*, std::unique_ptr<FileHandle>> handles_;  // the files open now

  // The serving threads (above), and those ended and not joined yet; last, so that they
  // are joined before the rest goes.
  pellix::thread::Reaper workers_;
};

// ---- the manager ---------------------------------------------------------------------------

FUSEManager::FUSEManager(std::shared_ptr<TaskSource> source, pellix::logger::LoggerPtr logger, FUSEOptions options)
    : source_(std::move(source)),
      logger_(logger ? std::move(logger) : pellix::logger::Discard()),
      options_(std::move(options)) {
  if (options_.base_dir.empty()) options_.base_dir = DefaultBaseDir();
}

FUSEManager::~FUSEManager() {
  std::lock_guard g(mu_);
  if (server_) (void)server_->Unmount();  // the stop unmounts; a failure leaves nothing to do
  server_.reset();
}

pellix::Status FUSEManager::Mount(const std::string& mount_point) {
  std::lock_guard g(mu_);
  if (server_) return pellix::Fail(pellix::Error(kErrDuplicatedMount));
  auto server = std::make_unique<Server>(source_, logger_);
  if (auto st = server->Mount(mount_point, options_.threads); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st.error()), "mount failed"));
  }
  server_ = std::move(server);
  mount_point_ = mount_point;
  return pellix::Ok();
}

pellix::Status FUSEManager::Unmount() {
  std::lock_guard g(mu_);
  if (!server_) return pellix::Fail(pellix::Error(kErrNotMounted));
  auto st = server_->Unmount();
  server_.reset();
  mount_point_.clear();
  return st;
}

bool FUSEManager::IsMounted() const {
  std::lock_guard g(mu_);
  return server_ != nullptr;
}

std::string FUSEManager::GetMountPoint() const {
  std::lock_guard g(mu_);
  return mount_point_;
}

std::string FUSEManager::GetItemPath(std::string_view task_id, std::string_view bucket_name,
                                     std::string_view object_id) const {
  const std::string mount = GetMountPoint();
  return pellix::path::Clean(pellix::path::Join(
      {mount, kTasksDirName, task_id, EncodeName(bucket_name), EncodeName(object_id)}));
}

void FUSEManager::MountFUSE() {
  const std::string& base = options_.base_dir;
  std::error_code ec;
  if (const fs::path parent = fs::path(base).parent_path(); !parent.empty()) fs::create_directories(parent, ec);
  if (!ec && ::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  if (ec) {
    logger_->Warn("failed to create base temp directory {}: {}, continuing without FUSE mount", base, ec.message());
    return;
  }
  // The base lies in the shared temporary folder: only a folder of ours (not a link) is
  // used, and it is checked through its descriptor before its mode is set.
  pellix::fileio::UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!base_fd || ::fstat(base_fd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    logger_->Warn("failed to create base temp directory {}: not a directory of ours, continuing without FUSE mount",
                  base);
    return;
  }
  if ((st.st_mode & 07777) != 0755 && ::fchmod(base_fd.get(), 0755) != 0) {
    logger_->Warn("failed to create base temp directory {}: {}, continuing without FUSE mount", base, Errno(errno));
    return;
  }
  RemoveLeftovers(base_fd.get(), st.st_dev);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
  // The mount point's lock is taken before the folder exists and held while it is
  // mounted: a later start tells a live view from one a crash left by it.
  std::string name;
  pellix::fileio::UniqueFd lock;
  for (int attempt = 0; attempt < 16 && !lock; ++attempt) {
    name = fmt::format("mount-{}-{}", stamp, RandomSuffix());
    lock = pellix::fileio::UniqueFd(
        ::openat(base_fd.get(), (name + kLockSuffix).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock && errno != EEXIST) break;
  }
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    logger_->Warn("failed to create temporary mount point: {}, continuing without FUSE mount", Errno(errno));
    if (lock) (void)::unlinkat(base_fd.get(), (name + kLockSuffix).c_str(), 0);
    return;
  }
  const std::string dir = fmt::format("{}/{}", base, name);
  if (::mkdirat(base_fd.get(), name.c_str(), 0700) != 0) {
    logger_->Warn("failed to create temporary mount point: {}, continuing without FUSE mount", Errno(errno));
    (void)::unlinkat(base_fd.get(), (name + kLockSuffix).c_str(), 0);
    return;
  }
  if (auto m = Mount(dir); !m) {
    logger_->Error("failed to mount FUSE at {}: {}, continuing without FUSE (thumbnail generation may use temp files)",
                   dir, m.error());
    fs::remove_all(dir, ec);
    if (ec) logger_->Error("failed to cleanup temp dir {}: {}", dir, ec.message());
    (void)::unlinkat(base_fd.get(), (name + kLockSuffix).c_str(), 0);
    return;
  }
  std::lock_guard g(mu_);
  mount_lock_ = std::move(lock);
  mount_lock_path_ = dir + kLockSuffix;
  logger_->Info("FUSE mounted at {}", dir);
}

// What an earlier run left in the base folder when it ended without its stop: mount
// points whose lock nobody holds (or, from runs before locks, that have none). A view
// whose process died is a dead mount (its reads fail "not connected"); it is detached
// and its folder removed. A mount point whose lock is held belongs to a live view and
// is left alone, as is a live mount nobody's lock speaks for.
void FUSEManager::RemoveLeftovers(int base_fd, dev_t base_dev) {
  const std::string& base = options_.base_dir;
  pellix::fileio::UniqueFd list(::openat(base_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = list ? ::fdopendir(list.get()) : nullptr;
  if (d == nullptr) return;
  (void)list.Release();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.starts_with("mount-") && !n.ends_with(kLockSuffix)) names.emplace_back(n);
  }
  ::closedir(d);
  int removed = 0;
  for (const auto& n : names) {
    const std::string dir = base + "/" + n;
    const std::string lock_name = n + kLockSuffix;
    pellix::fileio::UniqueFd lock(::openat(base_fd, lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    const bool has_lock = static_cast<bool>(lock);
    if (has_lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live view
    struct stat st {};
    bool mounted = false;
    if (::fstatat(base_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOTCONN) continue;
      mounted = true;  // a view whose server is gone
    } else if (!S_ISDIR(st.st_mode)) {
      continue;
    } else if (st.st_dev != base_dev) {
      if (!has_lock) {
        logger_->Warn("FUSE mount point {} is mounted and held by no view of ours; left alone", dir);
        continue;
      }
      mounted = true;
    }
    if (mounted && !DetachMount(dir)) continue;
    if (::unlinkat(base_fd, n.c_str(), AT_REMOVEDIR) != 0) {
      logger_->Warn("failed to remove FUSE mount point {} left by an earlier run: {}", dir, Errno(errno));
      continue;
    }
    if (has_lock) (void)::unlinkat(base_fd, lock_name.c_str(), 0);
    ++removed;
    logger_->Info("removed FUSE mount point {} left by an earlier run{}", dir, mounted ? " (unmounted)" : "");
  }
  if (removed > 0) logger_->Info("removed {} FUSE mount point(s) left by earlier runs", removed);
}

bool FUSEManager::DetachMount(const std::string& dir) {
  if (::umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) return true;
  const int err = errno;
  if (err == EPERM) {
    // Without the right to unmount, the library's helper does it for the mount's owner.
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(30));
    auto r = pellix::process::RunCombined(ctx, pellix::process::Command{.name = "fusermount3", .args = {"-u", "-z", "--", dir}});
    cancel();
    if (r) return true;
  }
  logger_->Warn("failed to unmount FUSE mount point {} left by an earlier run: {}", dir, Errno(err));
  return false;
}

void FUSEManager::UnmountFUSE() {
  if (!IsMounted()) return;
  const std::string dir = GetMountPoint();
  logger_->Info("unmounting FUSE filesystem from {}", dir);
  if (auto st = Unmount(); !st) {
    logger_->Error("unmounted FUSE failed {}: {}", dir, st.error());
    return;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  pellix::fileio::UniqueFd lock;
  std::string lock_path;
  {
    std::lock_guard g(mu_);
    lock = std::move(mount_lock_);
    lock_path = std::move(mount_lock_path_);
    mount_lock_path_.clear();
  }
  if (ec) {
    logger_->Warn("unmounted FUSE successfully but failed to remove temp directory {}: {}", dir, ec.message());
    return;
  }
  if (!lock_path.empty()) (void)::unlink(lock_path.c_str());
  logger_->Info("unmounted FUSE and removed temp directory {}", dir);
}

std::optional<std::string> FUSEManager::GetFUSEItemPath(std::string_view task_id, std::string_view bucket_name,
                                                        std::string_view object_id) const {
  if (!IsMounted()) return std::nullopt;
  return GetItemPath(task_id, bucket_name, object_id);
}

}  // namespace tavix::m365backup::fuseview
