// Fakes and helpers of the retention tests: a scanner of fixed drives, a recording sealer
// and roller, a recording notifier, and files with real lock attributes in temp folders.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/worm/daemon.h"
#include "internal/worm/errors.h"

namespace tavix::worm::testing {

// The members are public so that a test can set them. Once another thread may be scanning, changes
// to `drives` or `fail` must be made while holding `mu`.
class FixedScanner final : public DriveScanner {
 public:
  pellix::Result<std::vector<DriveTarget>> WormDrives(const pellix::Context&) override {
    std::lock_guard lock(mu);
    if (fail) return pellix::Fail(pellix::Error("scan refused"));
    return drives;
  }
  std::mutex mu;
  std::vector<DriveTarget> drives;
  bool fail = false;
};

// Keeps the paths of each kind of call in call order. Only Seal can be made to fail; the other two
// always succeed.
class RecordingSealer final : public Sealer {
 public:
  pellix::Status ConvertToImmutable(const pellix::Context&, const std::string& path) override {
    std::lock_guard lock(mu);
    converted.push_back(path);
    return pellix::Ok();
  }
  pellix::Status Extend(const pellix::Context&, const std::string& path, const std::optional<Time>&) override {
    std::lock_guard lock(mu);
    extended.push_back(path);
    return pellix::Ok();
  }
  pellix::Status Seal(const pellix::Context&, const std::string& path, bool append_only,
                      const std::optional<Time>& expiry) override {
    std::lock_guard lock(mu);
    // Recorded before the outcome is looked up, so refused attempts appear in `sealed` too.
    sealed.push_back(path);
    last_append_only = append_only;
    last_expiry = expiry;
    // A path mapped to a sentinel fails with an error built from it, a path mapped to nullptr
    // fails with a plain error, and an unlisted path succeeds.
    if (auto it = outcome.find(path); it != outcome.end() && it->second != nullptr)
      return pellix::Fail(pellix::Error(*it->second));
    if (auto it = outcome.find(path); it != outcome.end()) return pellix::Fail(pellix::Error("service broke"));
    return pellix::Ok();
  }
  std::mutex mu;
  std::vector<std::string> sealed, extended, converted;
  bool last_append_only = false;
  // Empty before the first Seal and also after a Seal without expiry; `sealed` tells the two
  // apart.
  std::optional<Time> last_expiry;
  // path -> sentinel to fail with (nullptr: a plain failure)
  std::map<std::string, const pellix::Sentinel*> outcome;
};

class ScriptedRoller final : public Roller {
 public:
  pellix::Status WormAutolockReset(const pellix::Context&, const std::string&) override {
    // The hook is copied under the lock and run after its release, so it may lock `mu` itself.
    // Running it inside would deadlock, as std::mutex is not recursive.
    std::function<void()> hook;
    bool fails = false;
    {
      std::lock_guard lock(mu);
      ++resets;
      hook = on_reset;
      // Read before the hook runs: a hook that flips `reset_fails` affects the next reset, not
      // this one.
      fails = reset_fails;
    }
    if (hook) hook();
    return fails ? pellix::Status(pellix::Fail(pellix::Error("reset refused"))) : pellix::Ok();
  }
  pellix::Result<RollResult> WormAutolockRollAndDiff(const pellix::Context&, const std::string&, bool advance) override {
    std::function<void()> hook;
    // The answer once the script is used up: a successful, default RollResult.
    pellix::Result<RollResult> r = RollResult{};
    {
      std::lock_guard lock(mu);
      ++rolls;
      advances.push_back(advance);
      if (!script.empty()) {
        // Each scripted result is used once, front first, and is taken before `on_roll` runs, so
        // results the hook adds serve later rolls.
        r = std::move(script.front());
        script.pop_front();
      }
      hook = on_roll;
    }
    if (hook) hook();
    return r;
  }
  std::mutex mu;
  int resets = 0, rolls = 0;
  bool reset_fails = false;
  std::vector<bool> advances;
  std::deque<pellix::Result<RollResult>> script;
  std::function<void()> on_roll, on_reset;
};

class RecordingNotifier final : public Notifier {
 public:
  void WormFileChanged(const std::string& path) override {
    std::lock_guard lock(mu);
    paths.push_back(path);
  }
  // Returns a copy made under the lock, so a test can inspect it while another thread still
  // reports.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu);
    return paths;
  }
  std::mutex mu;
  std::vector<std::string> paths;
};

inline void WriteFile(const std::filesystem::path& p, std::string_view text = "data") {
  std::filesystem::create_directories(p.parent_path());
  // Replaces existing content. The temporary stream closes at the end of the statement, so the
  // text is written before the function returns.
  std::ofstream(p) << text;
}

// Sets or clears the immutable and append-only attributes (needs root on a file system
// that has them).
inline bool SetAttrs(const std::filesystem::path& p, bool immutable, bool append) {
  // Read-only is enough for the flag calls and still works on an immutable file, which cannot be
  // opened for writing. A symbolic link as last component is refused, so its target stays
  // untouched.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Both lock bits are cleared first and other attributes kept, so the arguments give the exact
  // new lock state; false, false unlocks.
  flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
  if (immutable) flags |= FS_IMMUTABLE_FL;
  if (append) flags |= FS_APPEND_FL;
  // Skipped when reading failed: `flags` would then lack the file's other attributes, and writing
  // it would erase them.
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

inline void SetAtimeSec(const std::filesystem::path& p, std::int64_t sec) {
  // The first entry is the access time, set to a whole second; UTIME_OMIT leaves the modification
  // time as it is.
  struct timespec ts[2] = {{static_cast<time_t>(sec), 0}, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Clears every lock attribute below root so that the folder can be removed.
inline void Unlock(const std::filesystem::path& root) {
  // With an error code the walk ends at a failure instead of throwing; a missing root means no
  // iterations.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    // is_regular_file looks through links, so the second test is needed to skip them.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) (void)SetAttrs(it->path(), false, false);
  }
}

// The daemon's notices and activities a test does not look at: told to nobody.
class QuietNotifier final : public Notifier {
 public:
  void WormFileChanged(const std::string&) override {}
};
// Holds no state and therefore needs no mutex, unlike the recording fakes.
class QuietActivity final : public ActivityReporter {
 public:
  void ItemLocked(const Uuid&, const std::string&, const std::string&, const std::optional<Time>&,
                  const model::WormLockAfter&) override {}
  void ItemExpired(const Uuid&, const std::string&) override {}
};

}  // namespace tavix::worm::testing
