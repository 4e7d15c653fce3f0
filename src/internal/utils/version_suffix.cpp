/*
 * Finds a free name by trying the path itself and then numbered candidates until a test says one
 * is not taken. The two public searches share that loop and differ only in the test: a stat call
 * per candidate, or a lookup among the folder's names without letter case. Nothing is created or
 * reserved here, so a name is free only as of the check.
 */
#include "internal/utils/version_suffix.h"

#include <sys/stat.h>

#include <functional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/strchecker/strchecker.h"
#include "internal/utils/folder_names.h"
#include "pellix/path/path.h"
#include "pkg/osext/readdir.h"

namespace tavix::utils {
namespace {

constexpr std::size_t kMaxNameBytes = 255;

struct Parts {
  std::string dir;  // with its trailing slash; empty when the path has none
  std::string name;
  std::string ext;  // from the last dot, dot included
};

// A folder never gets an extension, and a file with only a leading dot gets an empty name:
// ".profile" is all extension.
Parts Split(const std::string& path, bool is_folder) {
  Parts p;
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  p.dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const auto dot = is_folder ? std::string::npos : base.rfind('.');
  p.name = dot == std::string::npos ? base : base.substr(0, dot);
  p.ext = dot == std::string::npos ? "" : base.substr(dot);
  return p;
}

// Drops the last UTF-8 character (a stray byte counts as one).
void DropLastChar(std::string& s) {
  if (s.empty()) return;
  std::size_t i = s.size() - 1;
  // A UTF-8 character has at most three continuation bytes, so the step back stops after three.
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // The whole character goes only when its lead byte announces exactly the bytes present: C3 A9 is
  // dropped as two. Otherwise just the last byte goes.
  s.resize(len == s.size() - i ? i : s.size() - 1);
}

// "name (n)ext", the name shortened (kept in `p` for the next numbers) until it fits.
// A name cut to nothing shortens the extension instead, so every candidate fits.
std::string Candidate(Parts& p, int n) {
  // The loop ends because the number and its brackets alone are far below the limit. A longer
  // number, as from 9 to 10, may cost the name another character.
  for (;;) {
    std::string c = fmt::format("{} ({}){}", p.name, n, p.ext);
    if (c.size() <= kMaxNameBytes) return c;
    DropLastChar(p.name.empty() ? p.ext : p.name);
  }
}

std::string NextFree(const std::string& path, bool is_folder, const std::function<bool(const std::string&)>& taken) {
  Parts p = Split(path, is_folder);
  std::string current = path;
  for (int n = 1; taken(current); ++n) current = pellix::path::Join({p.dir, Candidate(p, n)});
  return current;
}

std::string LastElement(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string VersionSuffixName(const std::string& name, bool is_folder, int n) {
  // The name comes back as given here, without being shortened.
  if (n <= 0) return name;
  Parts p = Split(name, is_folder);
  return p.dir + Candidate(p, n);
}

std::string AddVersionSuffix(const std::string& path, bool is_folder) {
  return NextFree(path, is_folder, [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
  });
}

std::string AddVersionSuffixCaseInsensitive(const std::string& path, bool is_folder) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string free;
  // The whole search runs inside the callback, where `taken` can be used. A false result means no
  // kept names were to be had, and the folder is listed instead.
  if (ProcessFolderNames().With(dir, [&](const FolderNames::Taken& taken) {
        free = NextFree(path, is_folder, [&](const std::string& p) { return taken(LastElement(p)); });
      })) {
    return free;
  }
  std::unordered_set<std::string> names;
  auto listed = osext::ReadDir(pellix::Context::Background(), dir, [&](const osext::DirEntry& e) {
    // Names are lowered once here, so each candidate costs one set lookup.
    names.insert(strchecker::ToLower(e.name));
    return true;
  });
  if (!listed) return path;
  return NextFree(path, is_folder,
                  [&](const std::string& p) { return names.contains(strchecker::ToLower(LastElement(p))); });
}

}  // namespace tavix::utils
