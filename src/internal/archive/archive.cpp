#include "internal/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <snappy.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "internal/archive/zipwriter.h"
#include "internal/strchecker/strchecker.h"
#include "internal/utils/version_suffix.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fd.h"
#include "pellix/path/path.h"

namespace tavix::archive {
namespace {

namespace fio = pellix::fileio;
using pellix::Error;
using pellix::Ok;
using pellix::Status;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The in-tree path relative to the root, for the *Beneath calls ("" is the root).
std::string_view Rel(std::string_view rooted) {
  while (!rooted.empty() && rooted.front() == '/') rooted.remove_prefix(1);
  return rooted;
}

std::string ParentOf(std::string_view rooted) {
  const auto slash = rooted.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(rooted.substr(0, slash));
}

std::string_view BaseOf(std::string_view rooted) {
  const auto slash = rooted.rfind('/');
  return slash == std::string_view::npos ? rooted : rooted.substr(slash + 1);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

const char* ErrText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// What a plain tar gathers before it hands it to the sink: its headers, padding and small
// files come from the writer in pieces of 512 bytes and up.
constexpr std::size_t kGather = 256 * 1024;

// Hands libarchive's output to the sink and keeps the sink's failure.
struct SinkState {
  const Sink* sink;
  std::optional<Error> err;
  // Plain tar with file bodies sent past the writer: its output is gathered here, and
  // the writer's own copy of a body so sent (`swallow` bytes of placeholders) is dropped.
  bool gather = false;
  std::string pending;
  std::uint64_t swallow = 0;

  bool Put(std::string_view b) {
    if (auto s = (*sink)(b); !s) {
      if (!err) err = s.error();
      return false;
    }
    return true;
  }
  bool Flush() {
    if (pending.empty()) return true;
    const bool ok = Put(pending);
    pending.clear();
    return ok;
  }
};

la_ssize_t WriteToSink(struct archive*, void* data, const void* buf, size_t len) {
  auto* st = static_cast<SinkState*>(data);
  if (st->err) return -1;  // the archive has ended: its trailer goes nowhere
  std::string_view b(static_cast<const char*>(buf), len);
  if (st->swallow > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(st->swallow, b.size()));
    st->swallow -= n;
    b.remove_prefix(n);
  }
  if (!st->gather) return st->Put(b) ? static_cast<la_ssize_t>(len) : -1;
  if (st->pending.size() + b.size() > kGather && !st->Flush()) return -1;
  if (b.size() >= kGather) return st->Put(b) ? static_cast<la_ssize_t>(len) : -1;
  st->pending.append(b);
  return static_cast<la_ssize_t>(len);
}

// Plain tar files from this size on are sent by `send_file`; below it a copy through the
// gathered writes costs less than the three writes a file sent apart costs a response.
constexpr std::int64_t kSendFileFrom = 128 * 1024;
// What the writer is fed for a body sent apart: it only counts these bytes.
constexpr std::size_t kPlaceholder = 1024 * 1024;

// The longest entry name a zip header can carry.
constexpr std::size_t kZipMaxName = 65535;
// Folders kept open along the branch being walked; above them a folder is found again
// through ".." of its child and checked to be the same folder.
constexpr std::size_t kOpenWindow = 64;
// Entry names read from a folder (and handed to the filter) in one go.
constexpr std::size_t kNameBatch = 512;

// What one walk over the selection does.
enum class Pass {
  kCheck,    // nothing written: the tree is read whole, names are checked, sizes summed
  kFolders,  // every folder entry
  kFiles,    // every file entry, with its content
};

class Writer {
 public:
  Writer(Format f, const Selection& sel, const Sink& sink, const Options& opts)
      : format_(f), sel_(sel), opts_(opts), sink_state_{&sink, std::nullopt},
        direct_(f == Format::kTar && opts.send_file) {
    sink_state_.gather = direct_;
  }

  // The tree is read once before the first byte, so that an archive that cannot be built
  // is refused whole; then the folder entries are written in one walk and the files in
  // another. Nothing of the tree is held beyond the folder being read and the subfolders
  // of each folder on the way down.
  Status Run() {
    for (const auto& p : sel_.selected) {
      if (auto st = Select(Pass::kCheck, pellix::path::Clean(JoinPath("/", p))); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "search files"));
      }
    }
    if (opts_.on_total) opts_.on_total(total_);
    if (format_ == Format::kZip) return RunZip();
    a_.reset(archive_write_new());
    if (!a_) return pellix::Fail(pellix::Errorf("create archive writer: out of memory"));
    PX_TRY(Setup());
    if (archive_write_open2(a_.get(), &sink_state_, nullptr, WriteToSink, nullptr, nullptr) != ARCHIVE_OK) {
      return Failed("create archive writer");
    }
    auto st = Body();
    // The trailer is written on every way out; a body failure wins over a close failure.
    const int closed = archive_write_close(a_.get());
    if (!st) return st;
    if (closed != ARCHIVE_OK || sink_state_.err || !sink_state_.Flush()) return Failed("close archive");
    return Ok();
  }

 private:
  // Zip is written by our own writer: its central directory does not stay in memory, a
  // name is written as its bytes, and a file is deflated only when that makes it smaller.
  Status RunZip() {
    zip_ = std::make_unique<ZipWriter>([this](std::string_view b) -> Status {
      if (!sink_state_.Put(b)) return pellix::Fail(*sink_state_.err);
      return Ok();
    });
    PX_TRY(Body());
    return zip_->Close();
  }

  Status Setup() {
    struct archive* a = a_.get();
    int r = ARCHIVE_OK;
    {
      // ustar, with pax headers only where an entry needs them (long or non-ASCII names).
      r = archive_write_set_format_pax_restricted(a);
      if (r == ARCHIVE_OK) {
        switch (format_) {
          case Format::kTarGz: r = archive_write_add_filter_gzip(a); break;
          case Format::kTarBz2:
            r = archive_write_add_filter_bzip2(a);
            if (r == ARCHIVE_OK) r = archive_write_set_filter_option(a, "bzip2", "compression-level", "6");
            break;
          case Format::kTarXz: r = archive_write_add_filter_xz(a); break;
          case Format::kTarLz4:
            r = archive_write_add_filter_lz4(a);
            if (r == ARCHIVE_OK) r = archive_write_set_filter_option(a, "lz4", "compression-level", "9");
            break;
          default: break;
        }
      }
    }
    // ARCHIVE_WARN would mean an external program does the compression: refused.
    if (r != ARCHIVE_OK) return Failed("set up archive format");
    // The stream ends with the trailer, not padded out to a whole block.
    archive_write_set_bytes_in_last_block(a, 1);
    // Every byte reaches the sink at once, in order, so a body sent apart lands between
    // its header and its padding (the gathering does the blocking instead).
    if (direct_) archive_write_set_bytes_per_block(a, 0);
    return Ok();
  }

  Status Failed(std::string_view what) {
    if (sink_state_.err) return pellix::Fail(pellix::Wrapf(*sink_state_.err, "{}", what));
    return pellix::Fail(pellix::Errorf("{}: {}", what, ErrText(a_.get())));
  }

  Status Body() {
    for (Pass pass : {Pass::kFolders, Pass::kFiles}) {
      for (const auto& p : sel_.selected) {
        if (auto st = Select(pass, pellix::path::Clean(JoinPath("/", p))); !st) {
          return pellix::Fail(pellix::Wrap(st.error(), "search files"));
        }
      }
    }
    return Ok();
  }

  // The entry name of `path` and the archive folder its children get.
  std::pair<std::string, std::optional<std::string>> CustomName(const std::string& path,
                                                               const std::optional<std::string>& folder) const {
    std::string_view rel = path;
    const std::string& common = sel_.common_dir;
    if (common == "/" || common.empty()) {
      rel = Rel(rel);
    } else if (rel.starts_with(common)) {
      rel.remove_prefix(common.size());
      if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    }
    if (folder) {
      std::string name = folder->empty() ? std::string(BaseOf(path)) : JoinPath(*folder, BaseOf(path));
      return {name, name};
    }
    if (auto it = sel_.custom_names.find(std::string(rel)); it != sel_.custom_names.end()) {
      return {it->second, it->second};
    }
    return {std::string(rel), std::nullopt};
  }

  Status CheckName(const std::string& name, const std::string& path) {
    if (format_ == Format::kZip && name.size() > kZipMaxName) {
      return pellix::Fail(pellix::Errorf("{}: name longer than a zip entry can hold", path));
    }
    return Ok();
  }

  // A regular file met by the walk, in the folder open at `dirfd`.
  Status File(Pass pass, int dirfd, const std::string& base, const std::string& path, const struct stat& st,
              const std::optional<std::string>& folder) {
    std::string name;
    if (path == sel_.common_dir) {
      // A selected file that is itself the common folder's path: named by its own name.
      name = EntryName(BaseOf(path));
    } else {
      name = EntryName(CustomName(path, folder).first);
    }
    if (name.empty()) return Ok();
    if (pass == Pass::kCheck) {
      PX_TRY(CheckName(name, path));
      total_ += st.st_size;
      return Ok();
    }
    if (pass == Pass::kFiles) return WriteFile(dirfd, base, path, name);
    return Ok();
  }

  // A folder's own entry (not for the common folder).
  Status FolderEntry(Pass pass, const std::string& path, const struct stat& st, std::optional<std::string>& folder) {
    if (path == sel_.common_dir) return Ok();
    auto [name, children] = CustomName(path, folder);
    name = EntryName(name);
    folder = children;
    if (name.empty()) return Ok();
    if (pass == Pass::kCheck) return CheckName(name + "/", path);
    if (pass == Pass::kFolders) return WriteHeader(name + "/", st);
    return Ok();
  }

  // One selected path: looked at without following a final link, beneath the root.
  Status Select(Pass pass, const std::string& path) {
    std::optional<std::string> folder;
    if (path == "/") {
      PX_ASSIGN_OR_RETURN(auto dir, fio::OpenDirBeneath(sel_.root, "", fio::Links::kNone));
      struct stat st{};
      if (::fstat(dir.get(), &st) != 0) return pellix::Fail(pellix::Errorf("stat /: {}", std::strerror(errno)));
      PX_TRY(FolderEntry(pass, path, st, folder));
      if (sel_.traversable && !sel_.traversable(path)) return Ok();
      return Tree(pass, std::move(dir), path, folder);
    }
    PX_ASSIGN_OR_RETURN(auto parent, fio::OpenDirBeneath(sel_.root, Rel(ParentOf(path)), fio::Links::kInside));
    const std::string name(BaseOf(path));
    struct stat st{};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return pellix::Fail(pellix::Errorf("lstat {}: {}", path, std::strerror(errno)));
    }
    if (S_ISREG(st.st_mode)) return File(pass, parent.get(), name, path, st, folder);
    if (!S_ISDIR(st.st_mode)) return Ok();
    PX_ASSIGN_OR_RETURN(auto dir, fio::OpenChildDir(parent.get(), name));
    PX_TRY(FolderEntry(pass, path, st, folder));
    if (sel_.traversable && !sel_.traversable(path)) return Ok();
    return Tree(pass, std::move(dir), path, folder);
  }

  // One folder of the branch being walked.
  struct Frame {
    fio::UniqueFd fd;  // closed while the frame lies above the open window
    dev_t dev = 0;
    ino_t ino = 0;
    std::size_t path_len = 0;  // its path is the first path_len bytes of the walk's path
    std::optional<std::string> folder;  // the archive folder of its children
    std::vector<std::string> subdirs;   // its subfolders, walked once its files are done
    std::size_t next = 0;
  };

  // Reads the folder of `f` (at `path`) in batches: its files are handled at once, its
  // subfolders kept for later.
  Status List(Pass pass, Frame& f, const std::string& path) {
    const int dup = ::fcntl(f.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return pellix::Fail(pellix::Errorf("read dir {}: {}", path, std::strerror(errno)));
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      const int err = errno;
      ::close(dup);
      return pellix::Fail(pellix::Errorf("read dir {}: {}", path, std::strerror(err)));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    ::rewinddir(d);
    std::vector<std::string> names;
    bool end = false;
    while (!end) {
      names.clear();
      errno = 0;
      while (names.size() < kNameBatch) {
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
          if (errno != 0) return pellix::Fail(pellix::Errorf("read dir {}: {}", path, std::strerror(errno)));
          end = true;
          break;
        }
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
      }
      std::optional<std::set<std::string>> allowed;
      if (sel_.filter && !names.empty()) allowed = sel_.filter(path, names);
      for (const auto& n : names) {
        if (allowed && !allowed->contains(n)) continue;
        struct stat st{};
        if (::fstatat(f.fd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone since the listing
          return pellix::Fail(pellix::Errorf("lstat {}: {}", JoinPath(path, n), std::strerror(errno)));
        }
        if (S_ISDIR(st.st_mode)) {
          f.subdirs.push_back(n);
        } else if (S_ISREG(st.st_mode)) {
          PX_TRY(File(pass, f.fd.get(), n, JoinPath(path, n), st, f.folder));
        }
      }
    }
    return Ok();
  }

  // Walks the folder open as `dir` (its own entry handled) without recursion: any depth is
  // walked whole with one small frame per level and at most kOpenWindow folders open.
  Status Tree(Pass pass, fio::UniqueFd dir, const std::string& root_path, const std::optional<std::string>& folder) {
    std::string path = root_path;
    std::vector<Frame> stack;
    auto push = [&](fio::UniqueFd fd, std::optional<std::string> children) -> Status {
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) return pellix::Fail(pellix::Errorf("stat {}: {}", path, std::strerror(errno)));
      stack.push_back(Frame{.fd = std::move(fd), .dev = st.st_dev, .ino = st.st_ino, .path_len = path.size(),
                            .folder = std::move(children)});
      if (stack.size() > kOpenWindow) stack[stack.size() - 1 - kOpenWindow].fd.Reset();
      return List(pass, stack.back(), path);
    };
    PX_TRY(push(std::move(dir), folder));
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next >= f.subdirs.size()) {
        fio::UniqueFd child = std::move(f.fd);
        stack.pop_back();
        if (stack.empty()) break;
        Frame& parent = stack.back();
        path.resize(parent.path_len);
        if (!parent.fd) {
          fio::UniqueFd up(::openat(child.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          struct stat st{};
          if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
            return pellix::Fail(pellix::Errorf("read dir {}: moved while it was read", path));
          }
          parent.fd = std::move(up);
        }
        continue;
      }
      const std::string name = std::move(f.subdirs[f.next++]);
      path.resize(f.path_len);
      path = JoinPath(path, name);
      struct stat st{};
      if (::fstatat(f.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return pellix::Fail(pellix::Errorf("lstat {}: {}", path, std::strerror(errno)));
      }
      if (!S_ISDIR(st.st_mode)) continue;  // swapped since the listing
      // Entered without following a link; a folder swapped for a link fails here.
      PX_ASSIGN_OR_RETURN(auto sub, fio::OpenChildDir(f.fd.get(), name));
      std::optional<std::string> children = f.folder;
      PX_TRY(FolderEntry(pass, path, st, children));
      if (sel_.traversable && !sel_.traversable(path)) continue;
      PX_TRY(push(std::move(sub), std::move(children)));
    }
    return Ok();
  }

  Status WriteHeader(const std::string& name, const struct stat& st, bool file = false) {
    if (zip_) {
      if (!file) return zip_->AddDir(name, st.st_mtim.tv_sec, st.st_mode & 07777);
      const auto method = opts_.zip_store_only || StoredInZip(name) ? ZipWriter::Method::kStore
                                                                     : ZipWriter::Method::kSmaller;
      return zip_->BeginFile(name, st.st_mtim.tv_sec, st.st_mode & 07777, method,
                             static_cast<std::uint64_t>(st.st_size));
    }
    std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
    // A name that is not UTF-8 (a file named in another character set) has no UTF-8 form:
    // it goes into the header as its bytes, marked as binary where pax records it.
    if (ValidUtf8(name)) {
      archive_entry_set_pathname_utf8(e.get(), name.c_str());
    } else {
      archive_entry_copy_pathname(e.get(), name.c_str());
    }
    archive_entry_set_filetype(e.get(), file ? AE_IFREG : AE_IFDIR);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_size(e.get(), file ? st.st_size : 0);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(a_.get(), e.get()) < ARCHIVE_WARN) return Failed(fmt::format("write header {}", name));
    return Ok();
  }

  // The file `base` of the folder open at `dirfd`, opened by descriptor at any depth.
  Status WriteFile(int dirfd, const std::string& base, const std::string& path, const std::string& name) {
    fio::UniqueFd fd(::openat(dirfd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return pellix::Fail(pellix::Errorf("write {}: open: {}", path, std::strerror(errno)));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return pellix::Fail(pellix::Errorf("write {}: no longer a regular file", path));
    }
    PX_TRY(WriteHeader(name, st, true));
    if (direct_ && st.st_size >= kSendFileFrom) return SendFile(fd.get(), path, static_cast<std::uint64_t>(st.st_size));
    // The entry holds the size its header announced: a file that grew is cut there, one
    // that shrank is padded with zeros by the writer.
    std::int64_t left = st.st_size;
    std::array<char, 64 * 1024> buf{};
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
      const ssize_t n = ::read(fd.get(), buf.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return pellix::Fail(pellix::Errorf("write {}: read: {}", path, std::strerror(errno)));
      }
      if (n == 0) break;
      if (opts_.on_read) opts_.on_read(static_cast<std::size_t>(n));
      if (zip_) {
        PX_TRY(zip_->Write(std::string_view(buf.data(), static_cast<std::size_t>(n))));
      } else if (archive_write_data(a_.get(), buf.data(), static_cast<std::size_t>(n)) < 0) {
        return Failed(fmt::format("write {}", path));
      }
      left -= n;
    }
    if (zip_) {
      // A file that shrank since its header is padded with zeros to the size announced.
      buf.fill(0);
      while (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
        PX_TRY(zip_->Write(std::string_view(buf.data(), n)));
        left -= static_cast<std::int64_t>(n);
      }
      return zip_->EndFile();
    }
    if (archive_write_finish_entry(a_.get()) < ARCHIVE_WARN) return Failed(fmt::format("write {}", path));
    return Ok();
  }

  // A plain tar body sent past the writer, right after its header: the writer is then
  // fed as many placeholder bytes, which the sink drops, and writes the padding. A file
  // that shrank since its header fails the archive (its bytes can no longer match).
  Status SendFile(int fd, const std::string& path, std::uint64_t size) {
    if (!sink_state_.Flush()) return Failed(fmt::format("write {}", path));
    if (auto st = opts_.send_file(fd, 0, size); !st) {
      if (!sink_state_.err) sink_state_.err = st.error();
      return Failed(fmt::format("write {}", path));
    }
    if (opts_.on_read) opts_.on_read(static_cast<std::size_t>(size));
    static const std::vector<char> kZeros(kPlaceholder);
    sink_state_.swallow = size;
    for (std::uint64_t left = size; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeros.size()));
      if (archive_write_data(a_.get(), kZeros.data(), n) < 0) return Failed(fmt::format("write {}", path));
      left -= n;
    }
    if (sink_state_.swallow != 0) {
      return pellix::Fail(pellix::Errorf("write {}: the archive writer took {} bytes less than sent", path,
                                         sink_state_.swallow));
    }
    if (archive_write_finish_entry(a_.get()) < ARCHIVE_WARN) return Failed(fmt::format("write {}", path));
    return Ok();
  }

  Format format_;
  const Selection& sel_;
  const Options& opts_;
  SinkState sink_state_;
  const bool direct_;
  std::unique_ptr<struct archive, ArchiveFree> a_;
  std::unique_ptr<ZipWriter> zip_;
  std::int64_t total_ = 0;
};

// The snappy framing format: a stream identifier, then chunks of at most 64 KiB of
// input, each compressed when that makes it smaller, each with the masked CRC-32C of
// its uncompressed bytes.
class SnappyFramer {
 public:
  explicit SnappyFramer(const Sink& out) : out_(out) {}

  Status Write(std::string_view b) {
    while (!b.empty()) {
      const std::size_t n = std::min(b.size(), kChunk - buf_.size());
      buf_.append(b.substr(0, n));
      b.remove_prefix(n);
      if (buf_.size() == kChunk) PX_TRY(Flush());
    }
    return Ok();
  }

  Status Close() { return Flush(); }

 private:
  static constexpr std::size_t kChunk = 65536;

  Status Flush() {
    if (!started_) {
      static constexpr char kStreamId[] = "\xff\x06\x00\x00sNaPpY";
      PX_TRY(out_(std::string_view(kStreamId, sizeof kStreamId - 1)));
      started_ = true;
    }
    if (buf_.empty()) return Ok();
    // The compression output and the frame keep their buffers from chunk to chunk.
    snappy::Compress(buf_.data(), buf_.size(), &packed_);
    const bool compressed = packed_.size() < buf_.size();
    const std::string_view body = compressed ? std::string_view(packed_) : std::string_view(buf_);
    const std::uint32_t len = static_cast<std::uint32_t>(body.size() + 4);
    const std::uint32_t crc = MaskedCrc32c(buf_);
    frame_.clear();
    frame_ += static_cast<char>(compressed ? 0x00 : 0x01);
    for (int i = 0; i < 3; ++i) frame_ += static_cast<char>((len >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) frame_ += static_cast<char>((crc >> (8 * i)) & 0xff);
    frame_.append(body);
    buf_.clear();
    return out_(frame_);
  }

  const Sink& out_;
  std::string buf_;
  std::string packed_;
  std::string frame_;
  bool started_ = false;
};

// Entry names are UTF-8, and libarchive converts them through the locale: under the
// "C" locale the daemon runs in, a name beyond ASCII has no form there, and the tar writer
// then reads a name that is not (a crash). The writing thread uses a UTF-8 locale while
// an archive is written; the process's own locale is left alone.
class Utf8Names {
 public:
  Utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (utf8_ != static_cast<locale_t>(nullptr)) before_ = ::uselocale(utf8_);
  }
  ~Utf8Names() {
    if (utf8_ == static_cast<locale_t>(nullptr)) return;
    ::uselocale(before_);
    ::freelocale(utf8_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t utf8_;
  locale_t before_ = static_cast<locale_t>(nullptr);
};

}  // namespace

std::uint32_t Crc32c(std::string_view data) {
  static const std::array<std::uint32_t, 256> kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : data) crc = kTable[(crc ^ ch) & 0xff] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::uint32_t MaskedCrc32c(std::string_view data) {
  const std::uint32_t crc = Crc32c(data);
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

pellix::Result<Format> ParseFormat(std::string_view algo) {
  if (algo.empty() || algo == "zip") return Format::kZip;
  if (algo == "tar") return Format::kTar;
  if (algo == "tar.gz") return Format::kTarGz;
  if (algo == "tar.bz2") return Format::kTarBz2;
  if (algo == "tar.xz") return Format::kTarXz;
  if (algo == "tar.lz4") return Format::kTarLz4;
  if (algo == "tar.sz") return Format::kTarSz;
  return pellix::Fail(kFormatNotImplemented);
}

std::string_view Extension(Format f) {
  switch (f) {
    case Format::kZip: return "zip";
    case Format::kTar: return "tar";
    case Format::kTarGz: return "tar.gz";
    case Format::kTarBz2: return "tar.bz2";
    case Format::kTarXz: return "tar.xz";
    case Format::kTarLz4: return "tar.lz4";
    case Format::kTarSz: return "tar.sz";
  }
  return "zip";
}

bool StoredInZip(std::string_view name) {
  static const std::set<std::string, std::less<>> kCompressed = {
      // pictures
      "jpg", "jpeg", "png", "gif", "webp", "heic", "heif", "avif", "jxl",
      // audio and video
      "mp3", "m4a", "aac", "ogg", "oga", "opus", "flac", "wma", "mp4", "m4v", "mov", "mkv", "avi", "webm", "wmv",
      "3gp", "ogv",
      // archives and compressed streams
      "zip", "7z", "rar", "gz", "tgz", "bz2", "tbz2", "xz", "txz", "lz4", "zst", "sz", "lzma", "cab",
      // documents that are zip containers
      "docx", "xlsx", "pptx", "odt", "ods", "odp", "epub", "jar", "apk"};
  const auto base = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == base.size()) return false;
  return kCompressed.contains(Lower(base.substr(dot + 1)));
}

std::string EntryName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string out;
  std::string_view rest = s;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == "." || seg == "..") continue;
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::string NameSet::Claim(const std::string& name, bool is_folder) {
  std::string lower = strchecker::ToLower(name);
  // Taken names are never given back, so the numbers tried before stay taken.
  for (int& n = next_[{lower, is_folder}];; ++n) {
    std::string candidate = utils::VersionSuffixName(name, is_folder, n);
    if (used_.insert(n == 0 ? lower : strchecker::ToLower(candidate)).second) {
      ++n;
      return candidate;
    }
  }
}

std::string FileName(std::string_view base, std::string_view extension, std::size_t selections,
                     std::chrono::system_clock::time_point now) {
  std::string suffix;
  if (selections >= 2) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm tm{};
    ::localtime_r(&t, &tm);
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    suffix = fmt::format("-{}-{:02}-{:04}_{:02}-{:02}-{:02}", kMonths[static_cast<std::size_t>(tm.tm_mon) % 12],
                         tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  suffix += ".";
  suffix += extension;
  constexpr std::size_t kMax = 143;
  std::size_t keep = suffix.size() >= kMax ? 0 : std::min(base.size(), kMax - suffix.size());
  // Back off to the start of a UTF-8 character.
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return std::string(base.substr(0, keep)) + suffix;
}

pellix::Status Write(Format f, const Selection& sel, const Sink& sink, const Options& opts) {
  const Utf8Names utf8;
  if (f != Format::kTarSz) {
    Writer w(f, sel, sink, opts);
    return w.Run();
  }
  SnappyFramer framer(sink);
  const Sink framed = [&framer](std::string_view b) { return framer.Write(b); };
  Writer w(f, sel, framed, opts);
  PX_TRY(w.Run());
  return framer.Close();
}

}  // namespace tavix::archive
