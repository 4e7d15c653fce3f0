#include "internal/utils/folder_names.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/strchecker/strchecker.h"
#include "pellix/context.h"
#include "pkg/osext/readdir.h"

namespace tavix::utils {
namespace {

using Clock = std::chrono::steady_clock;

// Every change of the folder's names, and the folder's own end. A folder moved keeps its
// names under its new path: a watch follows the folder, and each use asks the kernel
// which folder the path names now.
constexpr std::uint32_t kMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::uint64_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// File systems whose changes may come from elsewhere than this kernel (network shares,
// user-space file systems): their folders are read at each use.
bool ChangedElsewhere(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x65735546UL:  // FUSE
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFE534D42UL:  // SMB2
    case 0xFF534D42UL:  // CIFS
    case 0x00C36400UL:  // Ceph
    case 0x01021997UL:  // 9P
    case 0x5346414FUL:  // AFS
      return true;
    default:
      return false;
  }
}

// The folder's path as the kernel resolves it: without trailing slashes ("/" stays).
std::string Trimmed(const std::string& dir) {
  std::string d = dir.empty() ? "." : dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

struct Folder {
  // Each name's hash, with the hash of its lower-cased form, and how many names have
  // each lower-cased form. Hashes of 64 bits keep a large folder small; two names would
  // have to meet in all 64 bits to be taken for one.
  std::unordered_map<std::uint64_t, std::uint64_t> exact;
  std::unordered_map<std::uint64_t, std::uint32_t> lower;
  // While the folder is first listed (outside the lock): the reports read meanwhile,
  // applied in their order after the listing.
  bool listing = false;
  std::vector<std::pair<bool, std::string>> pending;  // (made, name)
  std::uint64_t generation = 0;
  Clock::time_point used;

  void Add(std::string_view name) {
    auto [it, fresh] = exact.try_emplace(Hash(name), 0);
    if (!fresh) return;
    it->second = Hash(strchecker::ToLower(name));
    ++lower[it->second];
  }
  void Remove(std::string_view name) {
    auto it = exact.find(Hash(name));
    if (it == exact.end()) return;
    auto l = lower.find(it->second);
    if (l != lower.end() && --l->second == 0) lower.erase(l);
    exact.erase(it);
  }
  bool Has(std::string_view name) const { return lower.contains(Hash(strchecker::ToLower(name))); }
};

}  // namespace

struct FolderNames::State {
  FolderNamesOptions options;
  mutable std::mutex mu;
  int fd = -1;
  std::unordered_map<int, Folder> folders;  // by watch descriptor
  std::size_t names = 0;                    // in the folders listed
  std::uint64_t generations = 0;
  std::vector<char> reports;

  // Forgets a folder; `unwatch` when the kernel still watches it.
  void Drop(int wd, bool unwatch) {
    auto it = folders.find(wd);
    if (it == folders.end()) return;
    if (!it->second.listing) names -= it->second.exact.size();
    folders.erase(it);
    if (unwatch) ::inotify_rm_watch(fd, wd);
  }

  void DropAll() {
    std::vector<int> wds;
    wds.reserve(folders.size());
    for (const auto& [wd, f] : folders) wds.push_back(wd);
    for (int wd : wds) Drop(wd, true);
  }

  // Applies every report queued so far.
  void Drain() {
    if (reports.empty()) reports.resize(64 * 1024);
    for (;;) {
      const ssize_t n = ::read(fd, reports.data(), reports.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        // Reports that cannot be read may have been lost.
        DropAll();
        return;
      }
      for (const char* p = reports.data(); p < reports.data() + n;) {
        inotify_event ev;
        std::memcpy(&ev, p, sizeof ev);
        const std::string_view name = ev.len > 0 ? std::string_view(p + sizeof ev) : std::string_view();
        p += sizeof ev + ev.len;
        if (ev.mask & IN_Q_OVERFLOW) {
          DropAll();
          continue;
        }
        auto it = folders.find(ev.wd);
        if (it == folders.end()) continue;
        if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
          Drop(ev.wd, (ev.mask & IN_IGNORED) == 0);
          continue;
        }
        const bool made = (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        const bool gone = (ev.mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
        if (name.empty() || (!made && !gone)) continue;
        Folder& f = it->second;
        if (f.listing) {
          f.pending.emplace_back(made, std::string(name));
          continue;
        }
        const std::size_t before = f.exact.size();
        made ? f.Add(name) : f.Remove(name);
        names = names + f.exact.size() - before;
      }
    }
  }

  // Lets go of folders unused for too long, then of the longest unused while there are
  // too many folders or names; never of `keep` nor of one being listed.
  void Trim(Clock::time_point now, int keep) {
    for (;;) {
      int oldest = -1;
      Clock::time_point oldest_use = Clock::time_point::max();
      std::vector<int> idle;
      for (const auto& [wd, f] : folders) {
        if (wd == keep || f.listing) continue;
        if (now - f.used >= options.idle) idle.push_back(wd);
        if (f.used < oldest_use) {
          oldest_use = f.used;
          oldest = wd;
        }
      }
      for (int wd : idle) Drop(wd, true);
      if (!idle.empty()) continue;
      if (oldest < 0 || (folders.size() <= options.max_folders && names <= options.max_names)) return;
      Drop(oldest, true);
    }
  }
};

FolderNames::FolderNames(FolderNamesOptions options) : s_(std::make_unique<State>()) {
  s_->options = options;
  s_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FolderNames::~FolderNames() {
  if (s_->fd >= 0) ::close(s_->fd);
}

bool FolderNames::With(const std::string& dir, const std::function<void(const Taken&)>& use) {
  const std::string path = Trimmed(dir);
  std::unique_lock lock(s_->mu);
  if (s_->fd < 0) return false;
  s_->Drain();
  const int wd = ::inotify_add_watch(s_->fd, path.c_str(), kMask);
  if (wd < 0) return false;
  const auto now = Clock::now();
  s_->Trim(now, wd);
  auto it = s_->folders.find(wd);
  if (it != s_->folders.end()) {
    Folder& f = it->second;
    if (f.listing) return false;
    f.used = now;
    use([&f](std::string_view name) { return f.Has(name); });
    return true;
  }

  // A folder met for the first time: watched before it is listed, so that no change
  // between the two is missed; listed outside the lock.
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0 || ChangedElsewhere(fs.f_type)) {
    ::inotify_rm_watch(s_->fd, wd);
    return false;
  }
  const std::uint64_t generation = ++s_->generations;
  {
    Folder& f = s_->folders[wd];
    f.listing = true;
    f.generation = generation;
    f.used = now;
  }
  const std::size_t max_names = s_->options.max_names;
  lock.unlock();
  std::vector<std::string> listed;
  bool too_many = false;
  const auto read = osext::ReadDir(pellix::Context::Background(), path, [&](const osext::DirEntry& e) {
    if (listed.size() >= max_names) {
      too_many = true;
      return false;
    }
    listed.push_back(e.name);
    return true;
  });
  lock.lock();
  s_->Drain();
  it = s_->folders.find(wd);
  // Let go while it was listed (a report lost, the folder removed): read it this time.
  if (it == s_->folders.end() || it->second.generation != generation) return false;
  if (!read || too_many) {
    s_->Drop(wd, true);
    return false;
  }
  Folder& f = it->second;
  for (const auto& name : listed) f.Add(name);
  for (const auto& [made, name] : f.pending) made ? f.Add(name) : f.Remove(name);
  f.pending = {};
  f.listing = false;
  s_->names += f.exact.size();
  s_->Trim(now, wd);
  use([&f](std::string_view name) { return f.Has(name); });
  return true;
}

void FolderNames::LetGoIdle() {
  std::lock_guard lock(s_->mu);
  if (s_->folders.empty()) return;
  s_->Drain();
  const auto now = Clock::now();
  std::vector<int> idle;
  for (const auto& [wd, f] : s_->folders) {
    if (!f.listing && now - f.used >= s_->options.idle) idle.push_back(wd);
  }
  for (int wd : idle) s_->Drop(wd, true);
}

std::size_t FolderNames::Folders() const {
  std::lock_guard lock(s_->mu);
  return s_->folders.size();
}

std::size_t FolderNames::Names() const {
  std::lock_guard lock(s_->mu);
  return s_->names;
}

FolderNames& ProcessFolderNames() {
  // Never destroyed: threads may still pick names while the process exits.
  static auto* keeper = new FolderNames();
  return *keeper;
}

}  // namespace tavix::utils
