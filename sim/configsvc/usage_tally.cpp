#include "sim/configsvc/usage_tally.h"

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

UsageTally::Node::~Node() {
  std::vector<std::unique_ptr<Node>> below;
  for (auto& [name, child] : dirs) below.push_back(std::move(child));
  dirs.clear();
  while (!below.empty()) {
    std::unique_ptr<Node> node = std::move(below.back());
    below.pop_back();
    for (auto& [name, child] : node->dirs) below.push_back(std::move(child));
    node->dirs.clear();
  }
}

std::string UsageTally::PathOf(const Node& node) {
  std::vector<const std::string*> names;
  const Node* at = &node;
  for (; at->parent != nullptr; at = at->parent) names.push_back(&at->name);
  std::string path = at->name;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (path != "/") path += '/';
    path += **it;
  }
  return path;
}

void UsageTally::Forget(Node& top) {
  std::vector<Node*> pending{&top};
  while (!pending.empty()) {
    Node& node = *pending.back();
    pending.pop_back();
    // A folder moved within the tally may already be watched again under a new node,
    // with the same watch: that one stays.
    if (auto it = by_wd_.find(node.wd); node.wd >= 0 && it != by_wd_.end() && it->second == &node) {
      ::inotify_rm_watch(fd_.get(), node.wd);
      by_wd_.erase(it);
    }
    node.wd = -1;
    for (auto& [name, child] : node.dirs) pending.push_back(child.get());
  }
}

void UsageTally::DropRoot(const std::string& path) {
  auto it = roots_.find(path);
  if (it == roots_.end()) return;
  Forget(*it->second.node);
  roots_.erase(it);
}

UsageTally::Root* UsageTally::RootOf(Node* node) {
  while (node->parent != nullptr) node = node->parent;
  auto it = roots_.find(node->name);
  return it == roots_.end() ? nullptr : &it->second;
}

// Watches the folder (named by its open descriptor, so the watch is on exactly the
// folder that was reached beneath the tree's root) before it is read, so that a change
// made while it is read is reported too; applying a report twice is harmless, as each one
// reads the entry again.
pellix::Status UsageTally::Watch(Node& node, int dir) {
  ++scans_;
  const std::string at = fmt::format("/proc/self/fd/{}", dir);
  const int wd = ::inotify_add_watch(fd_.get(), at.c_str(), kMask);
  if (wd < 0) return pellix::Fail(SysError("watch", PathOf(node), errno));
  node.wd = wd;
  by_wd_[wd] = &node;
  return pellix::Ok();
}

// Reads the folder dir of node (new, with nothing counted) and every folder below it into
// the tally, watching each. Each folder's figure is summed on the way back up and the
// whole added to the folders above once, so a read costs what the tree holds, not that
// times its depth.
pellix::Status UsageTally::Scan(Node& top, int dir) {
  PX_TRY(Watch(top, dir));
  std::vector<Node*> path{&top};  // the folders the walk is in
  Node* entering = nullptr;
  PX_TRY(core::WalkBelow(dir, {
      .entry = [&](int, const std::string& name, const struct ::stat& st) -> pellix::Result<bool> {
        Node& node = *path.back();
        if (S_ISREG(st.st_mode)) {
          const auto size = static_cast<std::uint64_t>(st.st_size);
          node.files[name] = size;
          node.total += size;
          return false;
        }
        if (!S_ISDIR(st.st_mode) || node.dirs.contains(name)) return false;
        auto child = std::make_unique<Node>();
        child->name = name;
        child->parent = &node;
        entering = child.get();
        node.dirs[name] = std::move(child);
        return true;
      },
      .enter = [&](int sub) -> pellix::Status {
        path.push_back(entering);
        return Watch(*entering, sub);
      },
      .leave = [&](int) -> pellix::Status {
        const Node* done = path.back();
        path.pop_back();
        path.back()->total += done->total;
        return pellix::Ok();
      },
  }));
  Add(top.parent, static_cast<std::int64_t>(top.total));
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

// Opens the folder of node from its root one name at a time, never following a link: a
// deep folder's path can be longer than a path may be.
pellix::Result<core::UniqueFd> UsageTally::OpenFolder(const Root& root, const Node& node) {
  std::vector<const std::string*> names;
  for (const Node* at = &node; at->parent != nullptr; at = at->parent) names.push_back(&at->name);
  PX_ASSIGN_OR_RETURN(auto dir, root.tree.OpenAt(root.node->name, O_RDONLY | O_DIRECTORY));
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    core::UniqueFd next(::openat(dir.get(), (*it)->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return pellix::Fail(SysError("open", **it, errno));
    dir = std::move(next);
  }
  return dir;
}

// Reads the entry name of node again: its size, a folder that appeared, or its absence.
void UsageTally::Refresh(Node& node, const std::string& name) {
  Root* root = RootOf(&node);
  if (root == nullptr) return;
  auto dir = OpenFolder(*root, node);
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
    child->name = name;
    child->parent = &node;
    Node& c = *child;
    node.dirs[name] = std::move(child);
    if (!Scan(c, sub.get())) {
      // No watch for it: the whole tree is read again at the next question.
      const std::string top = RootOf(&node)->node->name;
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
    // Every tally is read again. The watches go with the instance: removed one by one,
    // each would queue a report of its own, and a large tree's would overflow the queue
    // again, so that every question found its reports lost and read the tree anew.
    roots_.clear();
    by_wd_.clear();
    if (int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); fd >= 0) fd_ = core::UniqueFd(fd);
    return;
  }
  // A folder of a tally that went away: the root is dropped when it is a root itself; a
  // folder below one is taken care of by the report in its parent.
  for (int wd : gone) {
    auto it = by_wd_.find(wd);
    if (it != by_wd_.end() && it->second->parent == nullptr) DropRoot(it->second->name);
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
  node->name = path;
  Node& n = *node;
  auto [it, added] = roots_.emplace(path, Root{.tree = tree, .node = std::move(node)});
  if (auto st = Scan(n, dir->get()); !st) {
    DropRoot(path);
    return tree.Usage(path);
  }
  return it->second.node->total;
}

}  // namespace tavsim::configsvc
