// Write-once retention: seals are made for real on the file, on every kind of pool (an
// image pool's Btrfs, and the plain folders of the other kinds, which lie on a file system
// that keeps attributes): the immutable or append-only attribute, and the access time
// holding the end of the retention. No process can write, rename or remove such a file,
// root included, until the attribute is lifted, so every door of the console (SMB, rsync,
// the daemon's own routes) meets the seal. Seals are recorded per file beside it; only on
// a file system without attributes is the record all there is. Snapshot holds are kept
// per snapshot, and the autolock roll compares the data root's files with those of the
// previous roll. The file is opened beneath the pool with O_NOFOLLOW, so a link is refused
// (400), never followed.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <boost/json/array.hpp>

#include "sim/configsvc/json.h"
#include "sim/configsvc/service.h"

namespace tavsim::configsvc {
namespace {

using boost::json::object;


// Regular files below dir (absolute paths) with their change times.
pellix::Status Scan(const core::Tree& tree, const std::string& dir, std::map<std::string, std::int64_t>& out) {
  PX_ASSIGN_OR_RETURN(auto names, tree.List(dir));
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    PX_ASSIGN_OR_RETURN(auto fd, tree.OpenAt(path, O_PATH | O_NOFOLLOW));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      PX_TRY(Scan(tree, path, out));
    } else if (S_ISREG(st.st_mode)) {
      out[path] = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    }
  }
  return pellix::Ok();
}

// The regular file at p.path, opened for reading without following a link at its end:
// 404 when it is missing, 400 when it is anything but a regular file.
pellix::Result<core::UniqueFd> OpenSealable(const core::Tree& tree, const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto at, tree.OpenAt(path, O_PATH | O_NOFOLLOW));
  struct stat st{};
  if (::fstat(at.get(), &st) != 0) return pellix::Fail(pellix::Errorf("stat {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return pellix::Fail(Bad(fmt::format("{} is not a regular file", path)));
  // The same inode, now readable: reopened through the descriptor, not the path.
  const std::string self = "/proc/self/fd/" + std::to_string(at.get());
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    // /proc's magic link is itself a link: open it without O_NOFOLLOW (it names the inode).
    const int again = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (again < 0) return pellix::Fail(pellix::Errorf("open {}: {}", path, std::strerror(errno)));
    return core::UniqueFd(again);
  }
  if (fd < 0) return pellix::Fail(pellix::Errorf("open {}: {}", path, std::strerror(errno)));
  return core::UniqueFd(fd);
}

// A file system that keeps no inode attributes (the seal can only be recorded there).
const pellix::Sentinel kNoAttributes{"the file system keeps no attributes"};

pellix::Result<int> Flags(int fd, const std::string& path) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    const int err = errno;
    if (err == ENOTTY || err == EOPNOTSUPP || err == ENOSYS) return pellix::Fail(pellix::Error(kNoAttributes, path));
    return pellix::Fail(pellix::Errorf("get flags {}: {}", path, std::strerror(err)));
  }
  return flags;
}

pellix::Status SetFlags(int fd, const std::string& path, int flags) {
  if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) return pellix::Fail(pellix::Errorf("set flags {}: {}", path, std::strerror(errno)));
  return pellix::Ok();
}

pellix::Status SetAtime(int fd, const std::string& path, std::int64_t sec) {
  const struct timespec ts[2] = {{static_cast<time_t>(sec), 0}, {0, UTIME_OMIT}};
  if (::futimens(fd, ts) != 0) return pellix::Fail(pellix::Errorf("set access time {}: {}", path, std::strerror(errno)));
  return pellix::Ok();
}

// A read lease is refused while anyone holds the file open for writing: 423 then.
struct ReadLease {
  int fd;
  bool held = false;
  ~ReadLease() { Release(); }
  void Release() {
    if (held) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    held = false;
  }
  // Whether a writer's open broke the lease (it waits for the lease to go).
  [[nodiscard]] bool Broken() const { return held && ::fcntl(fd, F_GETLEASE) != F_RDLCK; }
};

// The kernel tells a lease's holder of a writer's open by SIGIO, whose default ends the
// process: the service reads the break from the lease instead, so the signal is ignored.
void IgnoreLeaseBreaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(SIGIO, &sa, nullptr);
  });
}

pellix::Status TakeReadLease(ReadLease& lease, const std::string& path) {
  IgnoreLeaseBreaks();
  if (::fcntl(lease.fd, F_SETLEASE, F_RDLCK) == 0) {
    lease.held = true;
    return pellix::Ok();
  }
  if (errno == EAGAIN || errno == EBUSY) return pellix::Fail(pellix::Error(kFileLocked, fmt::format("{} is open for writing", path)));
  return pellix::Ok();  // no leases on this file system: nothing to learn
}

// The access time of a seal without end (whole seconds).
constexpr std::int64_t kForeverSec = 9223372036;

std::int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The real seal: access time first (a sealed file refuses time changes), then the attribute.
// A seal whose retention has ended holds no more: it is made again (a new cycle).
pellix::Status SealFile(const core::Tree& tree, const std::string& path, bool append_only, std::int64_t atime) {
  PX_ASSIGN_OR_RETURN(auto fd, OpenSealable(tree, path));
  ReadLease lease{fd.get()};
  PX_TRY(TakeReadLease(lease, path));
  PX_ASSIGN_OR_RETURN(int flags, Flags(fd.get(), path));
  if (const int lock = flags & (FS_IMMUTABLE_FL | FS_APPEND_FL); lock != 0) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return pellix::Fail(pellix::Errorf("stat {}: {}", path, std::strerror(errno)));
    const std::int64_t until = st.st_atim.tv_sec;
    if (until >= kForeverSec || until > NowSec()) return pellix::Fail(Taken(fmt::format("{} is sealed", path)));
    flags &= ~lock;
    PX_TRY(SetFlags(fd.get(), path, flags));
  }
  struct stat before{};
  if (::fstat(fd.get(), &before) != 0) return pellix::Fail(pellix::Errorf("stat {}: {}", path, std::strerror(errno)));
  PX_TRY(SetAtime(fd.get(), path, atime));
  PX_TRY(SetFlags(fd.get(), path, flags | (append_only ? FS_APPEND_FL : FS_IMMUTABLE_FL)));
  // A writer whose open passed the attribute's check before it was set either broke the
  // lease (it waits for it to go) or holds the file for writing by now, which a new read
  // lease tells: the file is then no sealed file, and the seal is lifted again.
  bool writer = lease.Broken();
  lease.Release();
  if (!writer) {
    ReadLease again{fd.get()};
    auto st = TakeReadLease(again, path);
    writer = !st && pellix::Is(st.error(), kFileLocked);
  }
  if (!writer) return pellix::Ok();
  PX_TRY(SetFlags(fd.get(), path, flags));
  const struct timespec times[2] = {before.st_atim, {0, UTIME_OMIT}};
  (void)::futimens(fd.get(), times);
  return pellix::Fail(pellix::Error(kFileLocked, fmt::format("{} was opened for writing while it was sealed", path)));
}

// A later end of retention: the attribute is lifted for the time change and put back.
pellix::Status ExtendFile(const core::Tree& tree, const std::string& path, std::int64_t atime) {
  PX_ASSIGN_OR_RETURN(auto fd, OpenSealable(tree, path));
  PX_ASSIGN_OR_RETURN(int flags, Flags(fd.get(), path));
  const int lock = flags & (FS_IMMUTABLE_FL | FS_APPEND_FL);
  if (lock == 0) return pellix::Fail(Missing(fmt::format("{} is not sealed", path)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pellix::Fail(pellix::Errorf("stat {}: {}", path, std::strerror(errno)));
  if (atime < static_cast<std::int64_t>(st.st_atim.tv_sec)) {
    return pellix::Fail(pellix::Error(kForbidden, "a retention time cannot be shortened"));
  }
  PX_TRY(SetFlags(fd.get(), path, flags & ~lock));
  auto set = SetAtime(fd.get(), path, atime);
  PX_TRY(SetFlags(fd.get(), path, flags));
  return set;
}

pellix::Status ConvertFile(const core::Tree& tree, const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto fd, OpenSealable(tree, path));
  PX_ASSIGN_OR_RETURN(int flags, Flags(fd.get(), path));
  if ((flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0) return pellix::Fail(Missing(fmt::format("{} is not sealed", path)));
  if ((flags & FS_APPEND_FL) == 0) return pellix::Fail(pellix::Error(kConflict, fmt::format("{} is immutable already", path)));
  return SetFlags(fd.get(), path, (flags & ~FS_APPEND_FL) | FS_IMMUTABLE_FL);
}

// The record of the sealed file at path; 404 when it has none.
pellix::Result<object*> SealOnRecord(object& files, const std::string& path) {
  auto it = files.find(path);
  if (it == files.end() || !it->value().is_object()) return pellix::Fail(Missing(fmt::format("{} is not sealed", path)));
  return &it->value().as_object();
}

}  // namespace

void Service::LiftEndedSeals() {
  const std::int64_t now = NowSec();
  std::vector<std::string> ended;
  const object state = Read();
  const object worm = ChildOf(state, "worm");
  for (const auto& [path, seal] : ChildOf(worm, "files")) {
    if (!seal.is_object()) continue;
    const std::int64_t until = IntField(seal.as_object(), "retention");
    if (until < kForeverSec && until <= now) ended.emplace_back(path);
  }
  for (const auto& path : ended) {
    std::lock_guard lock(mu_);
    auto p = Locate(path);
    if (!p) continue;
    // Only the seal the record names: the file still carries the attribute and the end.
    if (auto fd = OpenSealable(p->tree, p->path)) {
      struct stat st{};
      auto flags = Flags(fd->get(), p->path);
      if (flags && (*flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0 && ::fstat(fd->get(), &st) == 0 &&
          st.st_atim.tv_sec < kForeverSec && st.st_atim.tv_sec <= now) {
        (void)SetFlags(fd->get(), p->path, *flags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL));
      }
    }
    (void)Update([&](object& s) {
      auto& files = Child(Child(s, "worm"), "files");
      if (auto it = files.find(path); it != files.end() && it->value().is_object() &&
                                      IntField(it->value().as_object(), "retention") <= now) {
        files.erase(it);
      }
      return pellix::Ok();
    });
  }
}

void Service::RunSealExpiry(const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    LiftEndedSeals();
    cv.wait_for(lock, stop, std::chrono::seconds(5), [] { return false; });
  }
}

void Service::AddWormHandlers() {
  // A change of a seal is recorded first and made on the file after; when the file
  // refuses it, the record is put back as it was, so that a failure leaves neither a
  // record without its seal nor a seal without its record. A file system without
  // attributes keeps the record alone.
  auto record_then_seal = [this](const std::string& path, std::function<pellix::Status(object& files)> record,
                                 std::function<pellix::Status()> seal) -> pellix::Status {
    std::optional<boost::json::value> before, written;
    PX_TRY(Update([&](object& s) -> pellix::Status {
      auto& files = Child(Child(s, "worm"), "files");
      if (auto it = files.find(path); it != files.end()) before = it->value();
      PX_TRY(record(files));
      if (auto it = files.find(path); it != files.end()) written = it->value();
      return pellix::Ok();
    }));
    if (!seal) return pellix::Ok();
    auto sealed = seal();
    if (sealed || pellix::Is(sealed.error(), kNoAttributes)) return pellix::Ok();
    auto undo = Update([&](object& s) -> pellix::Status {
      auto& files = Child(Child(s, "worm"), "files");
      // Another call that recorded the path since keeps its record.
      std::optional<boost::json::value> now;
      if (auto it = files.find(path); it != files.end()) now = it->value();
      if (now != written) return pellix::Ok();
      if (before) {
        files[path] = *before;
      } else {
        files.erase(path);
      }
      return pellix::Ok();
    });
    if (!undo) return pellix::Fail(pellix::Join({sealed.error(), pellix::Wrap(undo.error(), "put the record back")}));
    return sealed;
  };

  // The file must exist (404 otherwise) and not be sealed already.
  On(v1::OP_WORM_SEAL, [this, record_then_seal](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.worm_seal();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    PX_TRY(MustExist(p));
    // Where the file system keeps attributes the file's own decide (a record under the
    // path may be that of another file that stood there before); elsewhere the record.
    bool attributes = true;
    if (auto fd = OpenSealable(p.tree, p.path); fd) {
      auto flags = Flags(fd->get(), p.path);
      attributes = flags || !pellix::Is(flags.error(), kNoAttributes);
    }
    return record_then_seal(
        p.path,
        [&](object& files) -> pellix::Status {
          // A record left from an earlier seal of a file whose lock has ended is replaced.
          if (auto it = files.find(p.path); it != files.end() && !attributes) {
            // A seal whose retention has ended may be made again (a new cycle).
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
            if (IntField(it->value().as_object(), "retention") > now)
              return pellix::Fail(pellix::Error(kConflict, fmt::format("{} is sealed", p.path)));
          }
          files[p.path] = object{{"appendOnly", m.append_only()}, {"retention", m.retention_atime_sec()}};
          return pellix::Ok();
        },
        [&] { return SealFile(p.tree, p.path, m.append_only(), m.retention_atime_sec()); });
  });

  On(v1::OP_WORM_EXTEND, [this, record_then_seal](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.worm_extend();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    return record_then_seal(
        p.path,
        [&](object& files) -> pellix::Status {
          PX_ASSIGN_OR_RETURN(object* sealed, SealOnRecord(files, p.path));
          auto& f = *sealed;
          if (m.retention_atime_sec() < IntField(f, "retention")) {
            return pellix::Fail(pellix::Error(kForbidden, "a retention time cannot be shortened"));
          }
          f["retention"] = m.retention_atime_sec();
          return pellix::Ok();
        },
        [&] { return ExtendFile(p.tree, p.path, m.retention_atime_sec()); });
  });

  On(v1::OP_WORM_CONVERT_IMMUTABLE, [this, record_then_seal](const v1::Request& req, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place p, Locate(req.worm_convert_immutable().path()));
    return record_then_seal(
        p.path,
        [&](object& files) -> pellix::Status {
          PX_ASSIGN_OR_RETURN(object* sealed, SealOnRecord(files, p.path));
          auto& f = *sealed;
          if (!BoolField(f, "appendOnly")) {
            return pellix::Fail(pellix::Error(kConflict, fmt::format("{} is immutable already", p.path)));
          }
          f["appendOnly"] = false;
          return pellix::Ok();
        },
        [&] { return ConvertFile(p.tree, p.path); });
  });

  On(v1::OP_WORM_AUTOLOCK_ROLL_AND_DIFF, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& m = req.worm_autolock_roll_and_diff();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.data_root()));
    auto* out = reply.mutable_worm_autolock_roll_and_diff();
    PX_ASSIGN_OR_RETURN(bool mounted, p.tree.IsDir(p.path));
    if (!mounted) {
      out->set_not_mounted(true);
      return pellix::Ok();
    }
    std::map<std::string, std::int64_t> now;
    PX_TRY(Scan(p.tree, p.path, now));
    auto [it, first] = rolls_.try_emplace(p.path);
    RollPoints& points = it->second;
    if (m.advance_previous() && points.has_next) points.base = std::move(points.next);
    if (first) {
      out->set_cold_seed_required(true);
    } else {
      for (const auto& [path, ctime] : now) {
        auto old = points.base.find(path);
        if (old == points.base.end() || old->second != ctime) {
          auto* c = out->add_changes();
          c->set_change_type(old == points.base.end() ? "+" : "M");
          c->set_file_type("F");
          c->set_path(path);
        }
      }
      for (const auto& [path, ctime] : points.base) {
        if (now.contains(path)) continue;
        auto* c = out->add_changes();
        c->set_change_type("-");
        c->set_file_type("F");
        c->set_path(path);
      }
    }
    if (first) points.base = now;
    points.next = std::move(now);
    points.has_next = true;
    return pellix::Ok();
  });

  On(v1::OP_WORM_AUTOLOCK_RESET, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place p, Locate(req.worm_autolock_reset().data_root()));
    rolls_.erase(p.path);
    return pellix::Ok();
  });

  On(v1::OP_WORM_SNAPSHOT_HOLD, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.worm_snapshot_hold();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    PX_TRY(MustExist(p));
    return Update([&](object& s) {
      auto& holds = Child(Child(s, "worm"), "holds")[p.path + "|" + m.name()];
      if (!holds.is_array()) holds = boost::json::array();
      holds.as_array().push_back(m.expiry_sec());
      return pellix::Ok();
    });
  });

  On(v1::OP_WORM_SNAPSHOT_HOLD_GET, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& m = req.worm_snapshot_hold_get();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    auto* out = reply.mutable_worm_snapshot_hold_get();
    object holds = ChildOf(ChildOf(Read(), "worm"), "holds");
    if (auto it = holds.find(p.path + "|" + m.name()); it != holds.end()) {
      for (const auto& e : it->value().as_array()) out->add_holds()->set_expiry_sec(e.to_number<std::int64_t>());
    }
    return pellix::Ok();
  });
}

}  // namespace tavsim::configsvc
