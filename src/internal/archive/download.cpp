/*
 * Turns a folder and a list of names into checked paths, then streams them as one archive into an
 * HTTP response. PlanSelection cleans, checks and deduplicates the names and works out their
 * common folder; ServeFolder runs it, picks the format and file name, sets the header and lets
 * Write push the bytes through callbacks on the response. Paths are kept in rooted form ("/a/b")
 * and looked up from the root descriptor, not as host paths. Refused names travel back in the
 * result, also when the download fails.
 */
#include "internal/archive/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pellix/restclient/restclient.h"

namespace tavix::archive {
namespace {

namespace fio = pellix::fileio;

// The pieces are views into `rooted`, so its string must outlive them. Empty pieces are skipped:
// "/a//b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string_view> Segments(std::string_view rooted) {
  std::vector<std::string_view> out;
  while (!rooted.empty()) {
    const auto slash = rooted.find('/');
    const auto seg = rooted.substr(0, slash);
    if (!seg.empty()) out.push_back(seg);
    if (slash == std::string_view::npos) break;
    rooted.remove_prefix(slash + 1);
  }
  return out;
}

// The longest folder that holds every path (for one path, that path).
std::string CommonFolder(const std::vector<std::string>& paths) {
  // `paths` must not be empty. Whole segments are compared, not characters: "/a/bc" and "/a/bd"
  // share "/a", not "/a/b". Paths with nothing in common give "/".
  std::vector<std::string_view> common = Segments(paths.front());
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const auto segs = Segments(paths[i]);
    std::size_t n = 0;
    while (n < common.size() && n < segs.size() && common[n] == segs[n]) ++n;
    common.resize(n);
  }
  std::string out;
  for (const auto& s : common) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

// A selection that may be packed: it exists beneath the root and is no link itself
// (links inside the drive may lead to it). Its status, or nullopt when refused.
std::optional<struct stat> Admissible(int root, const std::string& path) {
  struct stat st{};
  // The root has no parent to open and no last name, so its own descriptor is asked.
  if (path == "/") {
    if (::fstat(root, &st) != 0) return std::nullopt;
    return st;
  }
  // Relies on a cleaned, rooted path. "/a/b/c.txt" splits into parent "a/b" and name "c.txt";
  // "/c.txt" has the empty parent, the root itself.
  const auto slash = path.rfind('/');
  const std::string parent = slash == 0 ? "" : path.substr(1, slash - 1);
  auto dir = fio::OpenDirBeneath(root, parent, fio::Links::kInside);
  if (!dir) return std::nullopt;
  // Without AT_SYMLINK_NOFOLLOW the status would be that of the link's target, and the S_ISLNK
  // test could not be true.
  if (::fstatat(dir->get(), path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  return st;
}

// "/" gives an empty name, which ServeFolder takes as the sign to fall back to the folder's name.
std::string_view BaseOf(std::string_view rooted) {
  const auto slash = rooted.rfind('/');
  return slash == std::string_view::npos ? rooted : rooted.substr(slash + 1);
}

std::string ParentOf(const std::string& rooted) {
  const auto slash = rooted.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : rooted.substr(0, slash);
}

}  // namespace

Plan PlanSelection(int root, std::string_view folder_in, const std::vector<std::string>& files, bool flatten) {
  Plan p;
  const std::string folder = pellix::path::Clean("/" + std::string(folder_in));
  // Entry i speaks of p.selected[i]: both lists must grow together, since the flatten step reads
  // them by one index.
  std::vector<bool> is_folder;
  if (files.empty()) {
    p.selected.push_back(folder);
    auto st = Admissible(root, folder);
    is_folder.push_back(st && S_ISDIR(st->st_mode));
  } else {
    std::set<std::string> seen;
    for (const auto& f : files) {
      // Calls that take a C string stop at the zero byte, so the check would look at a shorter
      // path than the one selected.
      if (f.find('\0') != std::string::npos) {
        p.refused.push_back(f);
        continue;
      }
      // Cleaned as a rooted path first, so ".." stops at the folder.
      const std::string full = pellix::path::Clean(folder + "/" + pellix::path::Clean("/" + f));
      auto st = Admissible(root, full);
      if (!st) {
        p.refused.push_back(f);
        continue;
      }
      // Compared after cleaning, so "a" and "./a" count as one selection.
      if (!seen.insert(full).second) continue;
      p.selected.push_back(full);
      is_folder.push_back(S_ISDIR(st->st_mode));
    }
  }
  if (p.selected.empty()) return p;
  p.common = CommonFolder(p.selected);
  if (!flatten) return p;
  // With "/a" and "/a/b" selected the common folder is "/a", which has no path relative to itself:
  // the substr below would start past its end and throw. Moving up to "/" gives the keys "a" and
  // "a/b".
  for (const auto& s : p.selected) {
    if (s == p.common) {
      p.common = ParentOf(p.common);
      break;
    }
  }
  NameSet names;
  for (std::size_t i = 0; i < p.selected.size(); ++i) {
    const std::string& s = p.selected[i];
    if (s == "/") continue;  // the root has no name: its entries stay at the top
    // The key is the path below the common folder, the value the name at the top: with common
    // "/a", "/a/x/n.txt" has the key "x/n.txt" and claims "n.txt". The +1 skips the slash, which
    // "/" already includes.
    std::string rel = p.common == "/" ? s.substr(1) : s.substr(p.common.size() + 1);
    p.custom_names[rel] = names.Claim(std::string(BaseOf(s)), is_folder[i]);
  }
  return p;
}

std::string RefusalText(const std::vector<std::string>& refused, std::size_t given, std::string_view folder) {
  constexpr std::size_t kShown = 20;
  std::string out = fmt::format("archive: refused {} of {} selection(s) under {:?} as symlink or out of bounds:",
                                refused.size(), given, folder);
  // {:?} quotes and escapes, so a line break in a name cannot split the log line.
  for (std::size_t i = 0; i < refused.size() && i < kShown; ++i) out += fmt::format("{} {:?}", i ? "," : "", refused[i]);
  if (refused.size() > kShown) out += fmt::format(" and {} more", refused.size() - kShown);
  return out;
}

DownloadResult ServeFolder(pellix::http::ResponseWriter& w, const FolderDownload& d) {
  DownloadResult r;
  auto fail = [&](int status, pellix::Error err) {
    r.status = status;
    r.err = std::move(err);
    return r;
  };
  const std::string folder = pellix::path::Clean("/" + d.folder);
  Plan plan = PlanSelection(d.root, folder, d.files);
  // Set before the first possible failure, so that a 403 still carries the refused names.
  r.refused = plan.refused;
  if (plan.selected.empty()) return fail(403, kNoSelection);
  const std::vector<std::string>& selected = plan.selected;
  auto format = ParseFormat(d.algo);
  if (!format) return fail(500, format.error());

  // Names given by the caller are relative to the folder downloaded: so are the entries
  // inside the archive, even when one selected folder alone would hold them all.
  const std::string common = d.custom_names.empty() ? plan.common : folder;
  std::string base = d.name;
  if (base.empty()) {
    base = std::string(BaseOf(common));
    if (base.empty() || base == "." || base == "/") base = std::string(BaseOf(folder));
  }
  r.file_name = FileName(base, Extension(*format), d.files.empty() ? 0 : selected.size(),
                         std::chrono::system_clock::now());
  // Must come before Write: once the first body bytes are out, the headers can no longer change.
  w.Header().Set("Content-Disposition", "attachment; filename*=utf-8''" + pellix::restclient::EscapeSegment(r.file_name));
  Selection sel{.root = d.root, .common_dir = common, .selected = selected, .custom_names = d.custom_names,
                .filter = d.filter, .traversable = d.traversable};
  // File bodies of a plain tar go out as they lie on disk (sendfile on plain connections).
  Options opts{.send_file = [&w](int fd, std::uint64_t offset, std::uint64_t length) {
    return w.WriteFile(fd, offset, length);
  }};
  auto st = Write(*format, sel, [&w](std::string_view b) { return w.Write(b); }, opts);
  if (!st) {
    // Nothing sent yet: the name is withdrawn, so that the caller's error reply is not offered as
    // a file to save.
    if (!w.HeaderWritten()) w.Header().Del("Content-Disposition");
    return fail(500, st.error());
  }
  return r;
}

}  // namespace tavix::archive
