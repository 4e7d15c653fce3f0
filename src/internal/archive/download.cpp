#include "internal/archive/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pellix/restclient/restclient.h"

namespace tavix::archive {
namespace {

namespace fio = pellix::fileio;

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

// Whether a selection may be packed: it exists beneath the root and is no link itself
// (links inside the drive may lead to it).
bool Admissible(int root, const std::string& path) {
  if (path == "/") return true;
  const auto slash = path.rfind('/');
  const std::string parent = slash == 0 ? "" : path.substr(1, slash - 1);
  auto dir = fio::OpenDirBeneath(root, parent, fio::Links::kInside);
  if (!dir) return false;
  struct stat st{};
  return ::fstatat(dir->get(), path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
}

std::string_view BaseOf(std::string_view rooted) {
  const auto slash = rooted.rfind('/');
  return slash == std::string_view::npos ? rooted : rooted.substr(slash + 1);
}

}  // namespace

DownloadResult ServeFolder(pellix::http::ResponseWriter& w, const FolderDownload& d) {
  DownloadResult r;
  auto fail = [&](int status, pellix::Error err) {
    r.status = status;
    r.err = std::move(err);
    return r;
  };
  const std::string folder = pellix::path::Clean("/" + d.folder);
  std::vector<std::string> selected;
  if (d.files.empty()) {
    selected.push_back(folder);
  } else {
    std::set<std::string> seen;
    for (const auto& f : d.files) {
      // Cleaned as a rooted path first, so ".." stops at the folder.
      const std::string full = pellix::path::Clean(folder + "/" + pellix::path::Clean("/" + f));
      if (!Admissible(d.root, full)) {
        r.refused.push_back(f);
        continue;
      }
      if (seen.insert(full).second) selected.push_back(full);
    }
    if (selected.empty()) return fail(403, kNoSelection);
  }
  auto format = ParseFormat(d.algo);
  if (!format) return fail(500, format.error());

  const std::string common = CommonFolder(selected);
  std::string base = d.name;
  if (base.empty()) {
    base = std::string(BaseOf(common));
    if (base.empty() || base == "." || base == "/") base = std::string(BaseOf(folder));
  }
  r.file_name = FileName(base, Extension(*format), d.files.empty() ? 0 : selected.size(),
                         std::chrono::system_clock::now());
  w.Header().Set("Content-Disposition", "attachment; filename*=utf-8''" + pellix::restclient::EscapeSegment(r.file_name));
  Selection sel{.root = d.root, .common_dir = common, .selected = selected, .filter = d.filter,
                .traversable = d.traversable};
  auto st = Write(*format, sel, [&w](std::string_view b) { return w.Write(b); });
  if (!st) {
    if (!w.HeaderWritten()) w.Header().Del("Content-Disposition");
    return fail(500, st.error());
  }
  return r;
}

}  // namespace tavix::archive
