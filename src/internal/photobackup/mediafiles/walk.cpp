// The backup-folder walker.
#include "internal/photobackup/mediafiles/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "pellix/fileio/fd.h"

namespace tavix::photobackup {

namespace {

// Only ENOENT becomes kNotFound; another cause, such as EACCES, becomes kInternal.
pellix::Error Errno(int e, std::string_view what) {
  return pellix::Error(e == ENOENT ? pellix::Kind::kNotFound : pellix::Kind::kInternal,
                       fmt::format("{}: {}", what, std::strerror(e)));
}

// The names in the open folder, sorted; the descriptor stays the caller's.
pellix::Result<std::vector<std::string>> Names(int fd) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing works
  // on a duplicate and fd stays open for the openat calls that follow.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return pellix::Fail(Errno(errno, "dup"));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(dup);
    return pellix::Fail(Errno(e, "opendir"));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return pellix::Fail(Errno(e, "readdir"));
  // Byte order, so "C.jpg" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

// Holds references to the two callbacks, so a Walk must not outlive them. Dir and Entries call
// each other, one level of recursion per folder level.
class Walk {
 public:
  Walk(const std::function<pellix::Result<WalkStep>(const WalkEntry&)>& visit,
       const std::function<pellix::Status(const std::string&, const pellix::Error&)>& on_error)
      : visit_(visit), on_error_(on_error) {}

  pellix::Status Dir(int fd, const std::string& rel) {
    auto names = Names(fd);
    // The handler's answer becomes the folder's result: Ok lets the parent go on with its next
    // name, a failure ends the whole walk.
    if (!names) return on_error_(rel, names.error());
    return Entries(fd, rel, *names);
  }

  // The walked folder itself has an empty rel, so its entry "a" becomes "/a" and an entry below
  // that "/a/1.jpg".
  pellix::Status Entries(int fd, const std::string& rel, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      WalkEntry e;
      e.rel = rel + "/" + name;
      e.name = name;
      auto info = drives::StatEntryAt(fd, name);
      if (!info) {
        // Gone since the listing: nothing to visit.
        if (pellix::Is(info.error(), pellix::kNotFound)) continue;
        e.stat_error = info.error();
        // A returned step has no effect here, since without a status there is no folder to enter;
        // only a failure matters.
        PX_TRY(visit_(e));
        continue;
      }
      e.info = std::move(*info);
      PX_ASSIGN_OR_RETURN(WalkStep step, visit_(e));
      // Tested after the visit, so a skipped folder has itself been visited; only its contents are
      // left out.
      if (!e.info.is_dir || e.info.is_symlink || step == WalkStep::kSkipDir) continue;
      // Opened relative to fd, so renaming a folder further up does not lead the walk elsewhere.
      // O_NOFOLLOW and O_DIRECTORY make the open fail if the name has become a link or a plain
      // file since its status was taken.
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        PX_TRY(on_error_(e.rel, Errno(errno, "open " + e.rel)));
        continue;
      }
      pellix::fileio::UniqueFd owned(sub);
      PX_TRY(Dir(sub, e.rel));
    }
    return pellix::Ok();
  }

 private:
  const std::function<pellix::Result<WalkStep>(const WalkEntry&)>& visit_;
  const std::function<pellix::Status(const std::string&, const pellix::Error&)>& on_error_;
};

}  // namespace

bool IsAlreadyOrganized(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    auto slash = rel.find('/', at);
    parts.push_back(rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // Counted from the end, so leading folders do not matter: "Trip/2022/01/a.jpg" has four parts,
  // and "2022" and "01" are tested. Only digits are checked, not ranges, so "2023/99/a.jpg" passes
  // too.
  if (parts.size() < 3) return false;
  auto digits = [](std::string_view s, std::size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(parts[parts.size() - 3], 4) && digits(parts[parts.size() - 2], 2);
}

pellix::Status WalkTree(const std::string& root,
                        const std::function<pellix::Result<WalkStep>(const WalkEntry&)>& visit,
                        const std::function<pellix::Status(const std::string&, const pellix::Error&)>& on_error) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return pellix::Fail(pellix::Wrapf(Errno(errno, "open"), "cannot read backup root {}", root));
  pellix::fileio::UniqueFd owned(fd);
  // The root is listed here and not through Dir, so that a failure ends the walk instead of going
  // to on_error.
  auto names = Names(fd);
  if (!names) return pellix::Fail(pellix::Wrapf(names.error(), "cannot read backup root {}", root));
  Walk w(visit, on_error);
  return w.Entries(fd, "", *names);
}

pellix::Status WalkTreeAt(int dir, const std::function<pellix::Result<WalkStep>(const WalkEntry&)>& visit,
                          const std::function<pellix::Status(const std::string&, const pellix::Error&)>& on_error) {
  PX_ASSIGN_OR_RETURN(auto names, Names(dir));
  Walk w(visit, on_error);
  return w.Entries(dir, "", names);
}

}  // namespace tavix::photobackup
