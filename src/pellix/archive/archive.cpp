/*
 * Tar checks the destination's extension, opens a libarchive writer on it and hands the handle to
 * a Writer, which walks the source depth first. Each path gets a header; a regular file's data
 * follows at once, and a folder is followed by its sorted children. Everything goes through the
 * one handle in sequence, so a file's data has to be written before the next header. Tar owns the
 * handle: it closes and frees it whether or not the walk succeeded, and removes the destination if
 * the walk or the close failed.
 */
#include "pellix/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace pellix::archive {
namespace {

// The error number is a parameter so that a caller can save errno before cleanup calls change it,
// as List does around closedir.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// libarchive returns null when the handle holds no error text, and null must not reach the
// formatter.
const char* ErrText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

// The entry name: the path below `prefix`, without empty, "." or ".." segments and
// with "\" (a separator to some readers) replaced.
std::string EntryName(std::string_view path, std::string_view prefix) {
  if (!prefix.empty() && path.starts_with(prefix)) path.remove_prefix(prefix.size());
  std::string out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // Segments are dropped, not resolved: "a//./b" becomes "a/b", and "a/../b" also becomes "a/b".
    if (seg.empty() || seg == "." || seg == "..") continue;
    if (!out.empty()) out += '/';
    out += seg;
  }
  std::replace(out.begin(), out.end(), '\\', '_');
  return out;
}

class Writer {
 public:
  Writer(struct archive* a, std::string prefix) : a_(a), prefix_(std::move(prefix)) {}

  // Writes `path` and, for a folder, everything below it in lexical order.
  Status Walk(const std::string& path) {
    struct stat st {};
    // lstat describes a link itself, so a link to a folder is stored as a link and not descended
    // into.
    if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
    PX_TRY(WriteEntry(path, st));
    if (!S_ISDIR(st.st_mode)) return Ok();
    PX_ASSIGN_OR_RETURN(auto names, List(path));
    for (const auto& name : names) PX_TRY(Walk(path + "/" + name));
    return Ok();
  }

 private:
  static Result<std::vector<std::string>> List(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Fail(SysError("open", path, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only a changed errno tells them apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return Fail(SysError("read", path, err));
    std::sort(names.begin(), names.end());
    return names;
  }

  Status WriteEntry(const std::string& path, const struct stat& st) {
    std::string name = EntryName(path, prefix_);
    // A source of "." or "/" has no name of its own, so it gets no entry, while Walk still packs
    // its children.
    if (name.empty()) return Ok();
    if (S_ISDIR(st.st_mode)) name += '/';
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_stat(e, &st);
    archive_entry_set_pathname(e, name.c_str());
    // The copied stat gives folders and links a size too, but no data follows their headers, so it
    // must be zero.
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(e, 0);
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) {
        archive_entry_free(e);
        return Fail(SysError("readlink", path, errno));
      }
      // readlink adds no terminator; the count it returns is the target's length.
      target.resize(static_cast<std::size_t>(n));
      archive_entry_set_symlink(e, target.c_str());
    }
    const int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    // Anything but ARCHIVE_OK ends the walk, including results libarchive ranks as mere warnings.
    if (rc != ARCHIVE_OK) return Failf("write header of {}: {}", path, ErrText(a_));
    if (S_ISREG(st.st_mode)) return CopyFile(path, static_cast<std::size_t>(st.st_size));
    return Ok();
  }

  // Copies exactly the size recorded in the header.
  Status CopyFile(const std::string& path, std::size_t size) {
    // O_NOFOLLOW makes the open fail if the path has become a symbolic link since lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", path, errno));
    std::vector<char> buf(64 * 1024);
    Status st = Ok();
    while (size > 0 && st) {
      // The cap keeps a file that has grown to its recorded size. With full reads, 200000 bytes
      // take three of 65536 and one of 3392.
      const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), size));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        st = Fail(SysError("read", path, errno));
      } else if (n == 0) {
        st = Failf("read {}: file shrank while it was archived", path);
      } else if (archive_write_data(a_, buf.data(), static_cast<std::size_t>(n)) != n) {
        st = Failf("write {}: {}", path, ErrText(a_));
      } else {
        size -= static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
    return st;
  }

  // Borrowed from Tar, which frees it after the walk.
  struct archive* a_;
  std::string prefix_;
};

}  // namespace

Status Tar(const std::string& destination, const std::string& source, Options opts) {
  if (opts.gzip) {
    if (!destination.ends_with(".tar.gz") && !destination.ends_with(".tgz")) {
      return Fail(Error(kIncorrectFilenameExtension, "incorrect filename extension; must be .tar.gz or .tgz"));
    }
  } else if (!destination.ends_with(".tar")) {
    return Fail(Error(kIncorrectFilenameExtension, "incorrect filename extension; must be .tar"));
  }

  // Trailing slashes would leave the last segment empty. "/a/b/c/" becomes "/a/b/c" with prefix
  // "/a/b/", so the entries start at "c/"; a lone "/" is kept.
  std::string src = source;
  while (src.size() > 1 && src.back() == '/') src.pop_back();
  const auto slash = src.rfind('/');
  // Names are taken below the source's parent; a plain relative name keeps its own.
  const std::string prefix = slash == std::string::npos ? "" : src.substr(0, slash + 1);

  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (opts.gzip) archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, destination.c_str()) != ARCHIVE_OK) {
    // The text belongs to the handle, so the error is built before the handle is freed.
    Error err = Errorf("create {}: {}", destination, ErrText(a));
    archive_write_free(a);
    return Fail(std::move(err));
  }
  Status walked = Writer(a, prefix).Walk(src);
  // Closing writes the end-of-archive blocks and flushes the compressor.
  std::optional<Error> close_err;
  if (archive_write_close(a) != ARCHIVE_OK) close_err = Errorf("close {}: {}", destination, ErrText(a));
  archive_write_free(a);
  if (walked && !close_err) return Ok();
  // A failed archive is not left behind to be taken for a whole one.
  ::unlink(destination.c_str());
  if (!walked) return walked;
  return Fail(*std::move(close_err));
}

}  // namespace pellix::archive
