/*
 * Keeps an HLS copy (playlist, one media file and metadata) of a media file in a folder below
 * ".streaming" of a service directory, and makes it again when the source's modification time
 * differs from the one in the metadata. Manifest takes the set's lock, opens the source, checks
 * the set in place and calls Generate if it does not fit; Media only computes a path. Generate
 * works under a registered job and a limited number of slots, and builds the set in a side folder
 * before swapping it in. CollectRetainedData freezes the same locks while it sorts the sets into
 * those to remove and those that may go, and HouseKeeper hands that listing to the cleanup.
 */
#include "internal/streaming/streaming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <queue>

#include <boost/json.hpp>

#include "brevane/pkg/util/rfc3339.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/clock/unix_time.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"

namespace tavix::streaming {
namespace {

namespace json = boost::json;
namespace fio = pellix::fileio;
namespace hk = cleanup::housekeeper;
using SysTime = std::chrono::system_clock::time_point;

inline constexpr pellix::Sentinel kInvalidPath{"invalid path", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kUnavailable{"streaming is not available", pellix::Kind::kUnavailable};

// Where one media file's stream set lives: <srv>/<rel> with rel ".streaming/...".
struct StreamPath {
  std::string file;  // the media file
  std::string srv;   // the service directory holding the set
  std::string rel;   // the set's folder below srv
  // This string is also the key of the set's lock. CollectRetainedData compares it with paths it
  // builds by walking, so both must spell the same folder the same way.
  [[nodiscard]] std::string Dir() const { return srv + "/" + rel; }
};

// A file of a removed user's drive kept in the pool's trash of users:
// <srv>/.trashcan/homes/<folder>/<rest>. Such a folder is no drive: the folder itself is
// the root its files are reached beneath.
struct RemovedDriveFile {
  std::string srv;
  std::string root;  // <srv>/.trashcan/homes/<folder>
  std::string rel;   // <rest>, not empty, without a leading "/"
};

// Returns nullopt for any path of another shape, so that callers go on to parse it as a drive
// path. For example "<srv>/.trashcan/homes/u1/a/b.mkv" gives root "<srv>/.trashcan/homes/u1" and
// rel "a/b.mkv".
std::optional<RemovedDriveFile> ParseRemovedDriveFile(std::string_view media_path) {
  auto parsed = tvpath::ParseServicePath(pellix::path::Clean(media_path));
  if (!parsed) return std::nullopt;
  auto trash = tvpath::CutFirstSegment(parsed->second);
  if (trash.segment != ".trashcan") return std::nullopt;
  auto homes = tvpath::CutFirstSegment(trash.rest);
  if (homes.segment != "homes") return std::nullopt;
  auto folder = tvpath::CutFirstSegment(homes.rest);
  // The added "/" gives an empty rest the form "/", which substr(1) turns into an empty string;
  // the next line then refuses the bare folder, which names no file.
  const std::string rel = pellix::path::Clean("/" + std::string(folder.rest)).substr(1);
  if (folder.segment.empty() || rel.empty()) return std::nullopt;
  const std::string srv = parsed->first.String();
  return RemovedDriveFile{srv, pellix::path::Join({srv, ".trashcan", "homes", folder.segment}), rel};
}

// The set's folder mirrors the place of the media file below its service directory and ends in the
// media file's own name: "<srv>/d/a.mkv" gets rel ".streaming/d/a.mkv". The trash of removed users
// is tried first, because a folder there does not parse as a drive of its own.
pellix::Result<StreamPath> NewStreamPath(std::string_view media_path) {
  if (auto removed = ParseRemovedDriveFile(media_path)) {
    const std::string clean = pellix::path::Join({removed->root, removed->rel});
    return StreamPath{clean, removed->srv,
                      pellix::path::Join({kStreamingDir, std::string_view(clean).substr(removed->srv.size())})};
  }
  auto fp = tvpath::ParseDriveFilePath(media_path);
  if (!fp) return pellix::Fail(pellix::Wrap(fp.error(), "invalid drive file path"));
  const std::string clean = pellix::path::Clean(media_path);
  auto drive = fp->GetDrivePath();
  // A USB drive gets its set in the service directory that GetMinPoolServicePath picks, below
  // ".streaming/.usb/<drive name>". The drive name keeps equal paths on two drives apart.
  if (drive->IsUSB()) {
    auto srv = tvpath::GetMinPoolServicePath();
    if (!srv) return pellix::Fail(pellix::Wrap(srv.error(), "failed to get service path for USB drive"));
    const std::string in_drive = pellix::path::Clean("/" + fp->FilePath());
    return StreamPath{clean, srv->String(),
                      pellix::path::Join({kStreamingDir, ".usb", pellix::path::SafeSegment(drive->DriveName()), in_drive})};
  }
  const std::string& srv = drive->GetServicePath().String();
  // The path must go on with "/" and at least one more character after srv, or the substr below
  // would cut in the wrong place. With srv "/v/s", "/v/sx/a" fails because index 4 holds "x", and
  // "/v/s/" fails because its size 5 is not above 4 + 1.
  if (clean.size() <= srv.size() + 1 || !clean.starts_with(srv) || clean[srv.size()] != '/') {
    return pellix::Fail(kInvalidPath);
  }
  return StreamPath{clean, srv, pellix::path::Join({kStreamingDir, std::string_view(clean).substr(srv.size())})};
}

std::string Errno(int e) { return std::strerror(e); }

// A file of ours, or the reason it cannot be examined (kNotFound when absent). A link is
// not followed and does not count as the file.
pellix::Result<struct stat> StatIn(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved at once, since building the error text below may change errno.
    const int e = errno;
    if (e == ENOENT) return pellix::Fail(pellix::Error(pellix::kNotFound, std::string(name) + ": no such file"));
    return pellix::Failf("stat {}: {}", name, Errno(e));
  }
  // A folder or link under the name is an error other than kNotFound, so Manifest fails on it
  // instead of making the set again.
  if (!S_ISREG(st.st_mode)) return pellix::Failf("{}: not a regular file", name);
  return st;
}

// Nanoseconds are kept because Manifest and CollectRetainedData test this value for equality with
// the time read back from the metadata. Losing precision on one side would make unchanged files
// look changed.
SysTime ModTime(const struct stat& st) {
  return pellix::clock::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// A new empty folder ".<name>.remux-<random>" in `parent` for a set to be made in.
struct FreshDir {
  std::string name;
  fio::UniqueFd fd;
};
// For name "a.mkv" and a random value of 255 the folder is ".a.mkv.remux-00000000000000ff". A name
// that is taken costs one of 16 attempts; other mkdir errors end the search at once. The caller
// owns the folder and has to remove or move it.
pellix::Result<FreshDir> MakeFreshDir(int parent, const std::string& name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t r = 0;
    if (::getentropy(&r, sizeof r) != 0) return pellix::Failf("random name: {}", Errno(errno));
    FreshDir d{.name = fmt::format(".{}.remux-{:016x}", name, r), .fd = {}};
    if (::mkdirat(parent, d.name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return pellix::Failf("mkdir {}: {}", d.name, Errno(errno));
    }
    d.fd.Reset(::openat(parent, d.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.fd) return pellix::Failf("open {}: {}", d.name, Errno(errno));
    return d;
  }
  return pellix::Failf("no free name beside {}", name);
}

// Removes a set's folder and the files a set holds (nothing else is ever put there).
void RemoveSetDir(int parent, const std::string& name) {
  fio::UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  for (auto file : {kMetadataName, kManifestName, kMediaName}) (void)::unlinkat(dir.get(), std::string(file).c_str(), 0);
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Puts the folder `fresh` in the place `name` of `parent`: exchanged with the set there,
// or moved when there is none.
pellix::Status SwapIn(int parent, const std::string& fresh, const std::string& name) {
  if (::renameat2(parent, fresh.c_str(), parent, name.c_str(), RENAME_EXCHANGE) == 0) return pellix::Ok();
  // RENAME_EXCHANGE needs both names to exist, so ENOENT here is taken to mean that there is no
  // set yet.
  if (errno != ENOENT) return pellix::Failf("swap in {}: {}", name, Errno(errno));
  // RENAME_NOREPLACE makes the move fail if something took the name after the first call, rather
  // than overwrite it.
  if (::renameat2(parent, fresh.c_str(), parent, name.c_str(), RENAME_NOREPLACE) != 0) {
    return pellix::Failf("move in {}: {}", name, Errno(errno));
  }
  return pellix::Ok();
}

// Names a file in an open folder by a path that another process can use too: "/proc/self" would
// mean whichever process opens it, so the pid is written out. The path works only while this
// process keeps `fd` open.
std::string ProcFdPath(int fd, std::string_view name) {
  return fmt::format("/proc/{}/fd/{}/{}", ::getpid(), fd, name);
}

// The source file, opened beneath its drive root.
struct Source {
  fio::UniqueFd fd;
  struct stat st {};
};

// The folder a media file is reached beneath and its path below it.
pellix::Result<std::pair<std::string, std::string>> SourceRoot(std::string_view media_path) {
  if (auto removed = ParseRemovedDriveFile(media_path)) return std::pair{removed->root, removed->rel};
  PX_ASSIGN_OR_RETURN(auto fp, tvpath::ParseDriveFilePath(media_path));
  return std::pair{fp.RootDir(), pellix::path::Clean("/" + fp.FilePath()).substr(1)};
}

// The stat is taken from the open descriptor, so type and times belong to the very file that is
// read later, even if the path is replaced meanwhile.
pellix::Result<Source> OpenSource(std::string_view media_path) {
  PX_ASSIGN_OR_RETURN(auto where, SourceRoot(media_path));
  const auto& [root_dir, rel] = where;
  if (rel.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "not a regular file"));
  PX_ASSIGN_OR_RETURN(auto root, fio::OpenRoot(root_dir));
  // O_NONBLOCK: a FIFO planted in the drive must not hang the open; the type check refuses it.
  PX_ASSIGN_OR_RETURN(auto fd,
                      fio::OpenBeneath(root.get(), rel, O_RDONLY | O_NOCTTY | O_NONBLOCK, fio::Links::kInside));
  Source s{std::move(fd), {}};
  if (::fstat(s.fd.get(), &s.st) != 0) return pellix::Failf("stat: {}", Errno(errno));
  if (!S_ISREG(s.st.st_mode)) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "not a regular file"));
  // The flag was needed only for the open; it is cleared because the descriptor goes on to the
  // transcoder. A failure here is ignored.
  if (const int fl = ::fcntl(s.fd.get(), F_GETFL); fl >= 0) (void)::fcntl(s.fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return s;
}

// On failure `*failed` is set and both strings are empty, so callers must look at `failed` before
// using the pair. On success `*failed` is left as it was, which is why callers pass a fresh
// Status.
std::pair<std::string, std::string> SplitServicePath(std::string_view p, pellix::Status* failed) {
  auto parsed = tvpath::ParseServicePath(p);
  if (!parsed) {
    *failed = pellix::Fail(pellix::Errorf("parse service path failed: {}", parsed.error()));
    return {};
  }
  return {parsed->first.String(), parsed->second};
}

// <S> and the part after ".streaming" (empty or beginning with "/").
pellix::Result<std::pair<std::string, std::string>> ParseStreamingDir(std::string_view p) {
  pellix::Status failed;
  auto [srv, rest] = SplitServicePath(p, &failed);
  if (!failed) return pellix::Fail(failed.error());
  std::string_view r = rest;
  while (r.starts_with('/')) r.remove_prefix(1);
  if (r == kStreamingDir || (r.starts_with(kStreamingDir) && r.size() > kStreamingDir.size() && r[kStreamingDir.size()] == '/')) {
    return std::pair{srv, std::string(r.substr(kStreamingDir.size()))};
  }
  if (r.starts_with(kStreamingDir)) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid streaming drive path"));
  return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "not streaming drive path"));
}

// Rewrites the file in place. If the write is cut short, the JSON object lacks its end and
// DecodeMetadata refuses it, which makes the next Manifest generate the set again.
pellix::Status WriteMetadata(int dir, const Metadata& m) {
  // The mode given to openat is reduced by the umask and has no effect on an existing file, hence
  // the fchmod that follows.
  fio::UniqueFd fd(::openat(dir, std::string(kMetadataName).c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!fd) return pellix::Failf("open: {}", Errno(errno));
  (void)::fchmod(fd.get(), 0660);
  const std::string text = EncodeMetadata(m);
  std::string_view left = text;
  // write may take only part of the text or be interrupted by a signal; the loop goes on with what
  // is left.
  while (!left.empty()) {
    const ssize_t n = ::write(fd.get(), left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellix::Failf("write: {}", Errno(errno));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return pellix::Ok();
}

// The kinds of error matter to Manifest: kNotFound and kInvalid lead to a new set, while other
// failures end the request.
pellix::Result<Metadata> ReadMetadataAt(int dir) {
  fio::UniqueFd fd(::openat(dir, std::string(kMetadataName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    if (e == ENOENT) return pellix::Fail(pellix::Error(pellix::kNotFound, "no such file"));
    return pellix::Failf("open: {}", Errno(e));
  }
  PX_ASSIGN_OR_RETURN(auto text, fio::ReadAll(fd.get(), 64 << 10));
  return DecodeMetadata(text);
}

}  // namespace

pellix::Result<std::string> StreamingDirOf(std::string_view media_path) {
  PX_ASSIGN_OR_RETURN(auto sp, NewStreamPath(media_path));
  return sp.Dir();
}

// Puts the streaming folder right after the service directory: "<S>/d/a.mkv" becomes
// "<S>/.streaming/d/a.mkv". Unlike NewStreamPath it does not check that the path lies in a drive.
pellix::Result<std::string> FullPathToStreamingDrivePath(std::string_view path) {
  pellix::Status failed;
  auto [srv, rest] = SplitServicePath(path, &failed);
  if (!failed) return pellix::Fail(failed.error());
  return pellix::path::Join({srv, kStreamingDir, rest});
}

// Takes ".streaming" out again, so "<S>/.streaming/d/a.mkv" becomes "<S>/d/a.mkv".
// CollectRetainedData uses this to look for the original of a set.
pellix::Result<std::string> StreamingDrivePathToDrivePath(std::string_view path) {
  auto parsed = ParseStreamingDir(path);
  if (!parsed) return pellix::Fail(pellix::Errorf("parse streaming path failed: {}", parsed.error()));
  return pellix::path::Join({parsed->first, parsed->second});
}

// Turns an error into an HTTP status. The errors reach this point wrapped in further text, so
// wrapping has to keep the sentinel that Is looks for; one that matches nothing here becomes 500.
int FailureStatus(const pellix::Error& err) {
  if (pellix::Is(err, pellix::kNotFound)) return 404;
  if (pellix::Is(err, kErrBlockedBySystemOperation) || ffmpeg::IsUnsupported(err)) return 403;
  if (pellix::Is(err, fio::kOutsideRoot) || pellix::Is(err, fio::kLinkRefused)) return 403;
  return 500;
}

std::string EncodeMetadata(const Metadata& m) {
  json::object o;
  o["OrigModTime"] = brevane::util::FormatRFC3339Nano(m.orig_mod_time);
  o["LastAccess"] = brevane::util::FormatRFC3339Nano(m.last_access);
  return json::serialize(o);
}

// Failures carry kInvalid, which Manifest reads as "make the set again". Members with other names
// are ignored.
pellix::Result<Metadata> DecodeMetadata(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, ec.message()));
  const auto* o = v.if_object();
  if (o == nullptr) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "metadata is not an object"));
  Metadata m;
  // Pairs each member name with the field it fills, so both go through the same checks.
  for (auto [key, out] : {std::pair{"OrigModTime", &m.orig_mod_time}, std::pair{"LastAccess", &m.last_access}}) {
    const json::value* f = o->if_contains(key);
    if (f == nullptr) continue;  // an absent member keeps the zero time
    if (!f->is_string()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, std::string(key) + ": not a string"));
    auto t = brevane::util::ParseRFC3339(f->as_string());
    if (!t) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, std::string(key) + ": " + t.error().message()));
    *out = *t;
  }
  return m;
}

// ---- locks ------------------------------------------------------------------------------

struct Manager::FileLock {
  std::mutex mu;
  std::int64_t counter = 0;
};

// Serialises the requests for one stream set; Freeze stops new ones and names those in use.
class Manager::LockHolder {
 public:
  // Counts the caller before it locks the FileLock, so requests still waiting keep the entry in
  // the map and later ones meet the same mutex. The FileLock is returned unlocked: waiting for it
  // under mu_ would hold up requests for all other sets.
  std::shared_ptr<FileLock> Get(const std::string& dir) {
    std::lock_guard g(mu_);
    auto& l = locks_[dir];
    if (!l) l = std::make_shared<FileLock>();
    ++l->counter;
    return l;
  }
  // Must be called once for each Get. The last user's call erases the entry, so the map holds only
  // sets in use or waited for.
  void Return(const std::string& dir) {
    std::lock_guard g(mu_);
    auto it = locks_.find(dir);
    if (it != locks_.end() && --it->second->counter <= 0) locks_.erase(it);
  }
  // Returns with mu_ still locked, so Get and Return block until Unfreeze, which must run on the
  // same thread. Requests that already have their lock go on working, but wait in Return when they
  // finish.
  std::set<std::string> Freeze() {
    mu_.lock();
    std::set<std::string> in_use;
    for (const auto& [dir, _] : locks_) in_use.insert(dir);
    return in_use;
  }
  void Unfreeze() { mu_.unlock(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FileLock>> locks_;
};

// Limits how many sets are generated at once across the whole manager.
class Manager::Semaphore {
 public:
  // A size of zero or less is raised to 1, as otherwise no Acquire could succeed.
  explicit Semaphore(std::int64_t size) : size_(std::max<std::int64_t>(size, 1)) {}
  pellix::Status Acquire(const pellix::Context& ctx) {
    std::unique_lock l(mu_);
    // The wait also ends with the context. No slot is taken then, so Release must not follow a
    // failed Acquire.
    if (!pellix::Wait(ctx, cv_, l, [&] { return used_ < size_; })) return pellix::Fail(ctx.Err());
    ++used_;
    return pellix::Ok();
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      --used_;
    }
    // Notified after the mutex is released, so the woken thread does not run straight into it.
    cv_.notify_one();
  }

 private:
  const std::int64_t size_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::int64_t used_ = 0;
};

// ---- manager ----------------------------------------------------------------------------

Manager::Manager() : Manager(pellix::logger::Discard(), Config{}, nullptr) {}

Manager::Manager(pellix::logger::LoggerPtr log, Config cfg, std::shared_ptr<const Transcoder> transcoder)
    : log_(std::move(log)),
      cfg_(cfg),
      transcoder_(std::move(transcoder)),
      locks_(std::make_unique<LockHolder>()),
      concurrent_(std::make_unique<Semaphore>(cfg.concurrent)) {}

Manager::~Manager() = default;

// Touches no file: the result names the place where the media file lies once Manifest has
// succeeded for the same path.
pellix::Result<std::string> Manager::Media(std::string_view media_path) const {
  auto sp = NewStreamPath(media_path);
  if (!sp) return pellix::Fail(pellix::Wrap(sp.error(), kInvalidPath, "invalid path"));
  log_->Debug("streamingPath: {{filePath:{} fileStreamingPath:{}}}", sp->file, sp->Dir());
  return pellix::path::Join({sp->Dir(), kMediaName});
}

// Returns the playlist's path after making sure the set fits the source. Requests for the same set
// queue on its lock, so the first makes the set and those waiting behind it normally find it
// ready.
pellix::Result<std::string> Manager::Manifest(const pellix::Context& ctx, std::string_view media_path) {
  auto sp = NewStreamPath(media_path);
  if (!sp) return pellix::Fail(pellix::Wrap(sp.error(), kInvalidPath, "invalid path"));
  const std::string dir = sp->Dir();
  log_->Debug("streamingPath: {{filePath:{} fileStreamingPath:{}}}", sp->file, dir);

  auto lock = locks_->Get(dir);
  std::unique_lock file_lock(lock->mu);
  // Unlocks before Return, because Return may block while the locks are frozen and the next
  // request for this set should not wait for that. Declared before the descriptors below, it runs
  // after they are closed.
  struct Return {
    LockHolder& h;
    const std::string& d;
    std::unique_lock<std::mutex>& l;
    ~Return() {
      l.unlock();
      h.Return(d);
    }
  } give_back{*locks_, dir, file_lock};

  auto src = OpenSource(sp->file);
  if (!src) {
    if (!pellix::Is(src.error(), pellix::kNotFound)) log_->Error("failed to check original file: {}", src.error());
    return pellix::Fail(pellix::Wrap(src.error(), "original file"));
  }
  // Taken before the remux starts. If the source changes while it is read, the metadata keeps the
  // earlier time and the next request makes the set again.
  const SysTime mod = ModTime(src->st);

  // Whether the set must be made (again).
  PX_ASSIGN_OR_RETURN(auto srv, fio::OpenRoot(sp->srv));
  bool generate = false;
  fio::UniqueFd dir_fd;
  if (auto d = fio::OpenDirBeneath(srv.get(), sp->rel, fio::Links::kNone); d) {
    dir_fd = std::move(*d);
  } else if (pellix::Is(d.error(), pellix::kNotFound)) {
    // Only a missing folder means that there is no set yet; other errors end the request rather
    // than write over something that could not be examined.
    generate = true;
  } else {
    log_->Error("failed to read metadata file ({}): {}", dir, d.error());
    return pellix::Fail(pellix::Wrap(d.error(), "metadata file"));
  }
  if (!generate) {
    auto meta = ReadMetadataAt(dir_fd.get());
    if (!meta) {
      if (pellix::Is(meta.error(), pellix::kNotFound)) {
        generate = true;
      } else if (pellix::KindOf(meta.error()) == pellix::Kind::kInvalid) {
        log_->Warn("failed to parse metadata file ({}): {}; force generate", dir + "/.metadata", meta.error());
        generate = true;
      } else {
        log_->Error("failed to read metadata file ({}): {}", dir + "/.metadata", meta.error());
        return pellix::Fail(pellix::Wrap(meta.error(), "metadata file"));
      }
    } else if (meta->orig_mod_time != mod) {
      // Any difference counts, not just a later time, so a source replaced by an older copy is
      // noticed too.
      log_->Info("file changed, force generate: {}", sp->file);
      generate = true;
    }
  }
  // Only the presence of the two files is checked. That is enough because Generate puts a set in
  // place as a whole.
  for (auto [name, what] : {std::pair{kManifestName, "manifest"}, std::pair{kMediaName, "media"}}) {
    // Comes before StatIn because dir_fd holds no descriptor when the folder was not found.
    if (generate) break;
    auto st = StatIn(dir_fd.get(), std::string(name).c_str());
    if (st) continue;
    if (pellix::Is(st.error(), pellix::kNotFound)) {
      generate = true;
      break;
    }
    log_->Error("failed to check {} file ({}): {}", what, dir + "/" + std::string(name), st.error());
    return pellix::Fail(pellix::Wrap(st.error(), std::string(what) + " file"));
  }

  if (generate) {
    PX_TRY(Generate(ctx, sp->file, src->fd.get(), srv.get(), sp->rel));
    // Opened anew: after the swap, an earlier dir_fd would still refer to the replaced folder, and
    // the metadata would be written there.
    auto d = fio::OpenDirBeneath(srv.get(), sp->rel, fio::Links::kNone);
    if (!d) return pellix::Fail(pellix::Wrap(d.error(), "generate streaming files"));
    dir_fd = std::move(*d);
  } else {
    log_->Debug("streaming files exist: {}", dir);
  }
  // Written for reused sets too, to renew the last access by which cleanup orders them. A failure
  // is only logged since the playlist can be served anyway. For a new set this comes after the
  // swap, so a stop in between leaves a set without metadata, which the next request makes again.
  if (auto st = WriteMetadata(dir_fd.get(), Metadata{mod, std::chrono::system_clock::now()}); !st) {
    log_->Error("failed to update metadata ({}): {}", dir + "/.metadata", st.error());
  }
  return pellix::path::Join({dir, kManifestName});
}

// Needs the set's lock held by the caller. The descriptors are borrowed and stay open; `src_path`
// serves for registration and log lines, while the data is read through `src_fd`.
pellix::Status Manager::Generate(const pellix::Context& ctx, const std::string& src_path, int src_fd, int srv_fd,
                                 const std::string& rel) {
  if (!transcoder_) return pellix::Fail(kUnavailable);
  auto job = Register(ctx, src_path);
  if (!job) return pellix::Fail(pellix::Wrap(job.error(), "get drive path"));
  const pellix::Context& jctx = job->ctx();
  // Prefers the reason the job was stopped for, so the caller sees, for instance, a blocking
  // system operation instead of a bare cancellation.
  auto cause = [&]() -> pellix::Error {
    if (auto c = job->Cause()) return *c;
    return jctx.Err();
  };
  // The job is registered before it waits for a slot, so it can be cancelled while still in the
  // queue.
  if (auto st = concurrent_->Acquire(jctx); !st) return pellix::Fail(cause());
  struct Release {
    Semaphore& s;
    ~Release() { s.Release(); }
  } release{*concurrent_};

  // Once the context is done, the error of the failed step is most likely a result of the
  // cancellation, so the cause is reported in its place.
  auto fail = [&](pellix::Error err) -> pellix::Status {
    if (jctx.Done()) {
      auto c = cause();
      log_->Error("canceled generating streaming files of {}: {}", src_path, c);
      return pellix::Fail(pellix::Wrap(c, "generate streaming files"));
    }
    log_->Error("failed to generate streaming files of {}: {}", src_path, err);
    return pellix::Fail(pellix::Wrap(std::move(err), "generate streaming files"));
  };

  auto streams = transcoder_->MultimediaStreams(jctx, ffmpeg::Input::Fd(src_fd));
  if (!streams) return fail(streams.error());
  auto sel = SelectStreams(*streams);
  if (!sel) return fail(sel.error());

  // The set is made in a fresh folder beside its place and swapped in whole (this runs
  // under the file's lock), so a reader of the set in place never meets a half-written or
  // half-replaced one; the set it replaced is removed after the swap (a reader that has
  // its files open keeps reading them).
  const auto slash = rel.rfind('/');
  // For rel ".streaming/d/a.mkv" the parent is ".streaming/d" and the name "a.mkv". The fresh
  // folder must have the same parent, so that the swap is a rename within one folder.
  const std::string parent_rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  auto parent = parent_rel.empty() ? fio::OpenDirBeneath(srv_fd, ".", fio::Links::kNone)
                                   : fio::MkdirAllBeneath(srv_fd, parent_rel, 0700);
  if (!parent) return fail(pellix::Wrap(parent.error(), fmt::format("failed to make dir ({}), err", rel)));
  auto fresh = MakeFreshDir(parent->get(), name);
  if (!fresh) return fail(pellix::Wrap(fresh.error(), fmt::format("failed to make dir ({}), err", rel)));
  // Runs on each return from here on: after a failure it removes the half-made set, after an
  // exchange the old one. It is declared after `parent`, so that descriptor is still open when it
  // runs.
  struct Tidy {
    int parent;
    std::string name;
    ~Tidy() {
      if (!name.empty()) RemoveSetDir(parent, name);
    }
  } tidy{parent->get(), fresh->name};
  // Both paths lead through the descriptor of the fresh folder, so `fresh` has to live until
  // RemuxToHLS returns.
  const std::string segment = ProcFdPath(fresh->fd.get(), kMediaName);
  const std::string playlist = ProcFdPath(fresh->fd.get(), kManifestName);
  std::vector<ffmpeg::HlsOption> opts{ffmpeg::WithHLSInitTime(cfg_.hls_init_time), ffmpeg::WithHLSTime(cfg_.hls_time)};
  if (auto st = transcoder_->RemuxToHLS(jctx, ffmpeg::Input::Fd(src_fd), segment, playlist, sel->video, sel->audio, opts);
      !st) {
    return fail(st.error());
  }
  (void)::fchmodat(fresh->fd.get(), std::string(kManifestName).c_str(), 0660, 0);
  (void)::fchmodat(fresh->fd.get(), std::string(kMediaName).c_str(), 0660, 0);
  // The last step that can fail. Until it succeeds, a former set stays in its place untouched.
  if (auto st = SwapIn(parent->get(), fresh->name, name); !st) return fail(st.error());
  // After an exchange the old set sits under the fresh name and goes with it; after a
  // plain move there is nothing left there.
  log_->Info("streaming files generated: {}", rel);
  return pellix::Ok();
}

// Makes the top streaming folder in each service directory. The callback captures the logger
// instead of the manager, so it may outlive the manager. A failure in one directory is logged and
// the others are still handled.
multipool::OnStoragePoolReadyFn Manager::OnStoragePoolReady() {
  return [log = log_](const pellix::Context&, const multipool::StoragePoolReadyData&) {
    auto paths = tvpath::AllServicePaths();
    if (!paths) {
      log->Error("failed to get service paths for creating streaming directory: {}", paths.error());
      return;
    }
    for (const auto& s : *paths) {
      auto root = fio::OpenRoot(s.String());
      pellix::Status st = root ? pellix::Status() : pellix::Status(pellix::Fail(root.error()));
      if (root) {
        st = fio::MkdirBeneath(root->get(), kStreamingDir, 0700, fio::Links::kNone);
        // An existing entry is fine only if it is a real folder; for a link or a plain file the
        // kExists error stays and is logged.
        if (!st && pellix::Is(st.error(), fio::kExists)) {
          struct stat info {};
          st = ::fstatat(root->get(), std::string(kStreamingDir).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(info.st_mode)
                   ? pellix::Ok()
                   : st;
        }
      }
      if (!st) log->Error("failed to create streaming dir in '{}': {}", s.String(), st.error());
    }
  };
}

// ---- housekeeping -----------------------------------------------------------------------

namespace {

// What the walk found in one folder. `size` adds up the three known files only, and `last_access`
// is filled in once the set has proved current.
struct Unit {
  std::string path;
  bool has_metadata = false;
  bool has_manifest = false;
  bool has_media = false;
  std::int64_t size = 0;
  SysTime last_access{};
};

}  // namespace

// Lists, for each pool, what to remove and what may be removed if space is needed. The locks stay
// frozen until the return, so no Manifest call can begin on a set in the meantime.
pellix::Result<std::map<std::string, hk::ItemMap>> Manager::CollectRetainedData(const std::vector<std::string>& pool_ids) {
  log_->Info("start to collect retained data");
  const std::set<std::string> in_use = locks_->Freeze();
  struct Unfreeze {
    LockHolder& h;
    ~Unfreeze() { h.Unfreeze(); }
  } unfreeze{*locks_};
  log_->Info("collecting retained data");

  std::map<std::string, hk::ItemMap> out;
  for (const auto& pool : pool_ids) {
    const std::string srv = tvpath::GetServicePathByStoragePoolID(pool).String();
    const std::string top = pellix::path::Join({srv, kStreamingDir});
    std::vector<hk::Item> remove;
    std::map<std::string, Unit> units;  // by folder
    auto root = fio::OpenRoot(top);
    if (!root) {
      // Such a pool gets no entry in the result, while a pool with an empty streaming folder gets
      // two empty lists.
      if (pellix::Is(root.error(), pellix::kNotFound)) continue;  // no stream set was ever made here
      return pellix::Fail(pellix::Wrapf(root.error(), "walk folder {}", top));
    }
    // The walk's callback can only return an action, so a parse error is carried out through this
    // variable and checked after the walk.
    pellix::Status bad;
    auto walked = fio::WalkAt(root->get(), [&](const fio::WalkEntry& e) {
      const std::string full = top + "/" + std::string(e.rel);
      // `full` has the form of StreamPath::Dir, the key of the locks. A folder in use is skipped
      // with all that lies below it and so yields no Unit.
      if (S_ISDIR(e.st.st_mode)) return in_use.contains(full) ? fio::WalkAction::kSkip : fio::WalkAction::kContinue;
      if (!S_ISREG(e.st.st_mode)) return fio::WalkAction::kContinue;
      const std::string parent = full.substr(0, full.rfind('/'));
      auto parsed = ParseStreamingDir(parent);
      if (!parsed) {
        bad = pellix::Fail(pellix::Errorf("parse streaming path {} failed: {}", parent, parsed.error()));
        return fio::WalkAction::kStop;
      }
      const auto size = static_cast<std::int64_t>(e.st.st_size);
      // A file directly in ".streaming" belongs to no set, since a set has a folder of its own.
      if (parsed->second.empty() || parsed->second == "/") {
        log_->Error("unexpected file {}; remove", full);
        remove.push_back({full, size});
        return fio::WalkAction::kContinue;
      }
      // The entry is made before the file's name is checked, so a folder with nothing but
      // unexpected files is later listed as incomplete as well, with size 0.
      Unit& u = units[parent];
      u.path = parent;
      if (e.name == kManifestName) {
        u.has_manifest = true;
      } else if (e.name == kMetadataName) {
        u.has_metadata = true;
      } else if (e.name == kMediaName) {
        u.has_media = true;
      } else {
        log_->Error("unexpected file {}; remove", full);
        remove.push_back({full, size});
        return fio::WalkAction::kContinue;
      }
      u.size += size;
      return fio::WalkAction::kContinue;
    });
    if (!bad) return pellix::Fail(bad.error());
    if (!walked) return pellix::Fail(pellix::Wrapf(walked.error(), "walk folder {}", top));

    log_->Info("validating streaming files");
    // priority_queue puts the element that compares greatest on top; with the comparison turned
    // round, that is the earliest access. Accesses at 10, 30 and 20 come out as 10, 20, 30, so the
    // sets unused for longest lead the optional list.
    auto later = [](const Unit& a, const Unit& b) { return a.last_access > b.last_access; };
    std::priority_queue<Unit, std::vector<Unit>, decltype(later)> pq(later);
    for (auto& [dir, u] : units) {
      std::vector<std::string> missing;
      if (!u.has_metadata) missing.emplace_back("metadata");
      if (!u.has_manifest) missing.emplace_back("manifest");
      if (!u.has_media) missing.emplace_back("media");
      if (!missing.empty()) {
        log_->Warn("incomplete streaming files {}: missing {}", dir, fmt::join(missing, ", "));
        remove.push_back({dir, u.size});
        continue;
      }
      auto text = fio::ReadFile(dir + "/" + std::string(kMetadataName), 64 << 10);
      auto meta = text ? DecodeMetadata(*text) : pellix::Result<Metadata>(pellix::Fail(text.error()));
      if (!meta) {
        log_->Warn("bad metadata {}: {}", dir, meta.error());
        remove.push_back({dir, u.size});
        continue;
      }
      auto orig = StreamingDrivePathToDrivePath(dir);
      if (!orig) {
        log_->Error("failed to convert streaming path {} to drive path: {}", dir, orig.error());
        continue;
      }
      struct stat st {};
      if (::stat(orig->c_str(), &st) != 0) {
        // Only these two errors show that the original is gone; ENOTDIR means that a folder on its
        // path is now something else. After other errors the set goes in neither list and is kept.
        if (errno == ENOENT || errno == ENOTDIR) {
          log_->Debug("original file {} does not exist", *orig);
          remove.push_back({dir, u.size});
        } else {
          log_->Error("failed to read original media file: {}", Errno(errno));
        }
        continue;
      }
      // The same test as in Manifest: a set that it would make again is of no more use and goes to
      // the removal list.
      if (ModTime(st) == meta->orig_mod_time) {
        u.last_access = meta->last_access;
        pq.push(u);
      } else {
        log_->Debug("original media file {} has been modified", *orig);
        remove.push_back({dir, u.size});
      }
    }
    std::vector<hk::Item> optional;
    while (!pq.empty()) {
      optional.push_back({pq.top().path, pq.top().size});
      pq.pop();
    }
    log_->Info("found {} records to be removed and {} optional in storage pool {}", remove.size(), optional.size(), pool);
    hk::ItemMap& m = out[pool];
    m[hk::State::kToRemove] = std::move(remove);
    m[hk::State::kOptional] = std::move(optional);
  }
  return out;
}

// The listing captures `this`, so the manager must outlive the returned object.
std::unique_ptr<hk::HouseKeeper> Manager::HouseKeeper(std::vector<std::string> pool_ids) {
  auto remove = [](const hk::Item& item) -> pellix::Status {
    // Only what the listing named: something inside a ".streaming" folder.
    if (!ParseStreamingDir(item.name) || item.name.find("/.streaming/") == std::string::npos) {
      return pellix::Fail(pellix::Errorf("not a stream set: {}", item.name));
    }
    std::error_code ec;
    // Handles both stray files and set folders. A path that is already gone is no error, and with
    // `ec` given, file system errors are returned rather than thrown.
    std::filesystem::remove_all(item.name, ec);
    if (ec) return pellix::Fail(pellix::Errorf("remove {}: {}", item.name, ec.message()));
    return pellix::Ok();
  };
  return std::make_unique<hk::StaticHouseKeeper>(
      "streaming", std::move(pool_ids),
      [this](const std::vector<std::string>& pools) { return CollectRetainedData(pools); }, std::move(remove));
}

}  // namespace tavix::streaming
