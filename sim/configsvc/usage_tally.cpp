#include "sim/configsvc/usage_tally.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace tavsim::configsvc {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

pellix::Error SysError(std::string_view what, std::string_view path, int err) {
  std::string text = fmt::format("usage tally: {} {}: {}", what, path, std::strerror(err));
  return err == ENOENT ? pellix::Error(pellix::kNotFound, std::move(text))
                       : pellix::Error(pellix::Kind::kInternal, std::move(text));
}

// The names in the open folder dir, without "." and "..".
pellix::Result<std::vector<std::string>> Names(int dir) {
  int dup = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return pellix::Fail(SysError("list", ".", errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return pellix::Fail(SysError("list", ".", err));
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

bool Under(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

pellix::Result<std::unique_ptr<UsageTally>> UsageTally::New() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return pellix::Fail(SysError("watch", "", errno));
  return std::unique_ptr<UsageTally>(new UsageTally(core::UniqueFd(fd)));
}

UsageTally::~UsageTally() = default;

std::size_t UsageTally::scans() const {
  std::lock_guard lock(mu_);
  return scans_;
}

void UsageTally::Add(Node* node, std::int64_t delta) {
  for (; node != nullptr; node = node->parent) node->total = static_cast<std::uint64_t>(static_cast<std::int64_t>(node->total) + delta);
}

void UsageTally::Forget(Node& node) {
  // A folder moved within the tally may already be watched again under a new node,
  // with the same watch: that one stays.
  if (auto it = by_wd_.find(node.wd); node.wd >= 0 && it != by_wd_.end() && it->second == &node) {
    ::inotify_rm_watch(fd_.get(), node.wd);
    by_wd_.erase(it);
  }
  node.wd = -1;
  for (auto& [name, child] : node.dirs) Forget(*child);
}

void UsageTally::DropRoot(const std::string& path) {
  auto it = roots_.find(path);
  if (it == roots_.end()) return;
  Forget(*it->second.node);
  roots_.erase(it);
}

UsageTally::Root* UsageTally::RootOf(Node* node) {
  while (node->parent != nullptr) node = node->parent;
  auto it = roots_.find(node->path);
  return it == roots_.end() ? nullptr : &it->second;
}

// Watches the folder (named by its open descriptor, so the watch is on exactly the
// folder that was reached beneath the tree's root) before reading it, so that a change made while it is read is
// reported too; applying a report twice is harmless, as each one reads the entry again.
pellix::Status UsageTally::Scan(Node& node, int dir) {
  ++scans_;
  const std::string at = fmt::format("/proc/self/fd/{}", dir);
  const int wd = ::inotify_add_watch(fd_.get(), at.c_str(), kMask);
  if (wd < 0) return pellix::Fail(SysError("watch", node.path, errno));
  node.wd = wd;
  by_wd_[wd] = &node;
  PX_ASSIGN_OR_RETURN(auto names, Names(dir));
  for (const auto& name : names) {
    struct ::stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      node.files[name] = size;
      Add(&node, static_cast<std::int64_t>(size));
    } else if (S_ISDIR(st.st_mode) && !node.dirs.contains(name)) {
      core::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) continue;
      auto child = std::make_unique<Node>();
      child->path = node.path == "/" ? "/" + name : node.path + "/" + name;
      child->parent = &node;
      Node& c = *child;
      node.dirs[name] = std::move(child);
      PX_TRY(Scan(c, sub.get()));
    }
  }
  return pellix::Ok();
}

void UsageTally::Remove(Node& node, const std::string& name) {
  if (auto f = node.files.find(name); f != node.files.end()) {
    Add(&node, -static_cast<std::int64_t>(f->second));
    node.files.erase(f);
  }
  if (auto d = node.dirs.find(name); d != node.dirs.end()) {
    Add(&node, -static_cast<std::int64_t>(d->second->total));
    Forget(*d->second);
    node.dirs.erase(d);
  }
}

// Reads the entry name of node again: its size, a folder that appeared, or its absence.
void UsageTally::Refresh(Node& node, const std::string& name) {
  Root* root = RootOf(&node);
  if (root == nullptr) return;
  auto dir = root->tree.OpenAt(node.path, O_RDONLY | O_DIRECTORY);
  struct ::stat st {};
  if (!dir || ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Remove(node, name);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    if (node.dirs.contains(name)) Remove(node, name);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto& held = node.files[name];
    Add(&node, static_cast<std::int64_t>(size) - static_cast<std::int64_t>(held));
    held = size;
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (node.files.contains(name)) Remove(node, name);
    if (node.dirs.contains(name)) return;
    core::UniqueFd sub(::openat(dir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return;
    auto child = std::make_unique<Node>();
    child->path = node.path + "/" + name;
    child->parent = &node;
    Node& c = *child;
    node.dirs[name] = std::move(child);
    if (!Scan(c, sub.get())) {
      // No watch for it: the whole tree is read again at the next question.
      const std::string top = RootOf(&node)->node->path;
      DropRoot(top);
    }
    return;
  }
  Remove(node, name);  // a link or a device counts nothing
}

void UsageTally::Drain() {
  alignas(struct inotify_event) char buf[64 * 1024];
  // Each entry is read again once, at the place of its last report: a folder moved from
  // one watched folder to another leaves the first before it enters the second.
  std::vector<std::pair<int, std::string>> reports;
  bool lost = false;
  std::vector<int> gone;  // folders deleted or moved away themselves
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) lost = true;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) gone.push_back(ev->wd);
      if (ev->len > 0) reports.emplace_back(ev->wd, std::string(ev->name));
    }
  }
  if (lost) {
    while (!roots_.empty()) DropRoot(roots_.begin()->first);
    return;
  }
  // A folder of a tally that went away: the root is dropped when it is a root itself; a
  // folder below one is taken care of by the report in its parent.
  for (int wd : gone) {
    auto it = by_wd_.find(wd);
    if (it != by_wd_.end() && it->second->parent == nullptr) DropRoot(it->second->path);
  }
  std::set<std::pair<int, std::string>> later;
  std::vector<std::pair<int, std::string>> touched;
  for (auto r = reports.rbegin(); r != reports.rend(); ++r) {
    if (later.insert(*r).second) touched.push_back(*r);
  }
  std::reverse(touched.begin(), touched.end());
  for (const auto& [wd, name] : touched) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) continue;  // a folder no longer watched
    Refresh(*it->second, name);
  }
}

pellix::Result<std::uint64_t> UsageTally::Usage(const core::Tree& tree, std::string_view abs) {
  if (auto inside = tree.Relative(abs); !inside) return pellix::Fail(inside.error());
  const std::string path = core::CleanAbsolute(abs);
  std::lock_guard lock(mu_);
  Drain();
  // Answered from a tally that covers the folder.
  for (auto& [root_path, root] : roots_) {
    if (!Under(path, root_path)) continue;
    Node* node = root.node.get();
    std::string_view rest = std::string_view(path).substr(root_path == "/" ? 0 : root_path.size());
    while (node != nullptr && !rest.empty()) {
      rest.remove_prefix(1);  // the "/"
      const auto slash = rest.find('/');
      const std::string name(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      auto d = node->dirs.find(name);
      if (d != node->dirs.end()) {
        node = d->second.get();
        continue;
      }
      // A file, or nothing: as the walk answers.
      if (rest.empty() && node->files.contains(name)) return node->files.at(name);
      node = nullptr;
    }
    if (node != nullptr) return node->total;
    return tree.Usage(path);
  }
  // A new tally; those below it are replaced by it.
  std::vector<std::string> below;
  for (const auto& [root_path, root] : roots_) {
    if (Under(root_path, path)) below.push_back(root_path);
  }
  for (const auto& p : below) DropRoot(p);
  auto dir = tree.OpenAt(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    // Not a folder (a file or nothing): the walk answers as it always did.
    return tree.Usage(path);
  }
  auto node = std::make_unique<Node>();
  node->path = path;
  Node& n = *node;
  auto [it, added] = roots_.emplace(path, Root{.tree = tree, .node = std::move(node)});
  if (auto st = Scan(n, dir->get()); !st) {
    DropRoot(path);
    return tree.Usage(path);
  }
  return it->second.node->total;
}

}  // namespace tavsim::configsvc
