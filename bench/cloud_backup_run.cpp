// The client of bench/cloud_backup_vs_restic.sh: one cloud backup run of a folder through
// the real writer (the drive walk, its blobs and trees, the drive entry and the manifest)
// into an object store kept in a local folder, as a task's run would store it into the
// bucket, and what it took.
//
//   cloud_backup_run <folder> <store> <version> [--blob-workers N] [--tree-workers N] [--no-fsync]
//
// Every object is a file under <store> named by its key, written to a temporary name,
// synced (unless --no-fsync) and renamed into place, its metadata kept in one extended
// attribute. The folder is the drive; <version> is the run's version number (1 for the
// first run; a later one reuses what the earlier runs stored). Blob and tree slots are
// the writer's defaults unless given. The time runs from the start of the run to its end.
// Prints one line:
//   seconds=<s> items=<n> bytes=<n> status=<task status>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/xqsbackup/writer_run.h"
#include "pellix/logger/logger.h"
#include "pkg/tvorm/codec.h"

namespace {

namespace fs = std::filesystem;
namespace xqsb = tavix::xqsbackup;
namespace xqs = tavix::xqs;

// On Linux, ordinary processes may set attributes in the "user." namespace on their own regular
// files. The file system under the store must support them, or every upload fails at fsetxattr.
constexpr const char* kMetaAttr = "user.tavix.meta";

// Reads errno when called, so it has to run before any clean-up call that could change errno.
// Upload builds the error as the argument of its fail helper for this reason: the text is fixed
// before close and unlink run.
pellix::Error Sys(const std::string& what) { return pellix::Errorf("{}: {}", what, std::strerror(errno)); }

// Writes one "key, tab, value, newline" record per entry; {a: 1, b: 2} becomes "a\t1\nb\t2\n".
// There is no escaping, so a key must hold neither tab nor newline, and a value no newline.
// DecodeMeta relies on this form.
std::string EncodeMeta(const xqs::ObjectMetadata& meta) {
  std::string out;
  for (const auto& [k, v] : meta) out += k + "\t" + v + "\n";
  return out;
}

// Reverses EncodeMeta. Each line is cut at its first tab, so a value may itself contain tabs. A
// line without a tab is skipped, a last line without a newline is still read, and empty text gives
// empty metadata.
xqs::ObjectMetadata DecodeMeta(const std::string& text) {
  xqs::ObjectMetadata meta;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    const auto line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (const auto tab = line.find('\t'); tab != std::string::npos) meta[line.substr(0, tab)] = line.substr(tab + 1);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return meta;
}

// Borrows the descriptor and never closes it; DownloadTo opens and closes it around the consumer.
// A read interrupted by a signal is tried again, and 0 means the end of the file.
class FdReader final : public xqs::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return pellix::Fail(Sys("read"));
    }
  }

 private:
  int fd_;
};

// An object store in a local folder: one file per key.
class FolderStore final : public xqs::CloudStorage {
 public:
  // With sync false, Upload leaves out the fsync but keeps the temporary name and the rename.
  FolderStore(fs::path root, bool sync) : root_(std::move(root)), sync_(sync) {}

  pellix::Status CopyObject(const pellix::Context&, std::string_view src, std::string_view dst, std::int64_t) override {
    std::error_code ec;
    fs::create_directories(Path(dst).parent_path(), ec);
    fs::copy_file(Path(src), Path(dst), fs::copy_options::overwrite_existing, ec);
    return pellix::Ok();
  }
  pellix::Status DeleteObject(const pellix::Context&, std::string_view key) override {
    std::error_code ec;
    fs::remove(Path(key), ec);
    return pellix::Ok();
  }
  pellix::Status DeletePrefix(const pellix::Context&, std::string_view prefix) override {
    std::error_code ec;
    fs::remove_all(Path(prefix), ec);
    return pellix::Ok();
  }
  pellix::Status DownloadRangeTo(const pellix::Context& ctx, std::string_view key, std::int64_t, std::int64_t,
                                 const xqs::DownloadConsumer& consumer) override {
    return DownloadTo(ctx, key, consumer);
  }
  pellix::Status DownloadTo(const pellix::Context&, std::string_view key, const xqs::DownloadConsumer& consumer) override {
    const int fd = ::open(Path(key).c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file becomes status 404, the usual object store answer for an unknown key; other
    // failures carry 0 and only the system's message.
    if (fd < 0) return pellix::Fail(xqs::MakeCloudStorageError(errno == ENOENT ? 404 : 0, Sys("open").message()));
    FdReader reader(fd);
    // The reader lives on this stack frame and its descriptor is closed right after, so the
    // consumer must finish reading before it returns. Its status is passed on unchanged.
    auto st = consumer(reader);
    ::close(fd);
    return st;
  }
  pellix::Result<std::vector<std::string>> ListCommonPrefixes(const pellix::Context&, std::string_view prefix,
                                                             std::string_view) override {
    std::vector<std::string> out;
    std::error_code ec;
    // Returns the bare names of the folders directly below the prefix, without the prefix or a
    // closing slash. A folder that does not exist yet, as in a new store, sets ec and gives an
    // empty list.
    for (auto it = fs::directory_iterator(Path(prefix), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->is_directory()) out.push_back(it->path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to give the same listing
    // each time.
    std::sort(out.begin(), out.end());
    return out;
  }
  pellix::Status ListPrefixWithMetadata(const pellix::Context&, std::string_view prefix,
                                        const xqs::ListCallback& callback) override {
    const std::string p(prefix);
    // A prefix may end in the middle of a name, so it is split at the last slash: "a/b/ma" lists
    // the folder "a/b/" for names starting with "ma". "a/b/" leaves an empty start that matches
    // every name, and a prefix without a slash searches the root.
    const auto slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    const std::string start = p.substr(dir.size());
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(Path(dir), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto name = it->path().filename().string();
      // Names starting with ".tmp" are uploads not yet renamed into place, so they are not
      // objects. No key may have a last part that starts this way, or it would be missing from
      // listings.
      if (it->is_regular_file() && name.starts_with(start) && !name.starts_with(".tmp")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    // The names are collected and sorted before the first callback, so a callback that deletes or
    // adds objects does not disturb the directory iteration.
    for (const auto& name : names) {
      auto stat = StatObject(pellix::Context::Background(), dir + name);
      // A file that has gone since its name was collected is passed over instead of failing the
      // listing.
      if (!stat || !stat->found) continue;
      stat->info.upload_timestamp_ms = 1;
      if (auto st = callback(stat->info); !st) {
        // kStopListing is how a callback ends the listing early, so it counts as success; any
        // other error goes back to the caller.
        if (pellix::Is(st.error(), xqs::kStopListing)) return pellix::Ok();
        return st;
      }
    }
    return pellix::Ok();
  }
  RemovedUploads RemoveIncompleteUploads(const pellix::Context&, std::string_view) override { return {}; }
  pellix::Result<StatResult> StatObject(const pellix::Context&, std::string_view key) override {
    const auto path = Path(key);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      // A missing object is a successful answer with found left false, not an error. ENOTDIR
      // counts as missing too: it arises when a part of the key that should be a folder is a file.
      if (errno == ENOENT || errno == ENOTDIR) return StatResult{};
      return pellix::Fail(xqs::MakeCloudStorageError(0, Sys("stat").message()));
    }
    StatResult r;
    r.found = true;
    r.info.key = std::string(key);
    r.info.size = st.st_size;
    std::string meta(4096, '\0');
    const ssize_t n = ::getxattr(path.c_str(), kMetaAttr, meta.data(), meta.size());
    // The buffer is cut to the length actually read, or the zero bytes after it would be decoded
    // as well. When no attribute is read, the object is still found, with empty file_info.
    if (n > 0) {
      meta.resize(static_cast<std::size_t>(n));
      r.info.file_info = DecodeMeta(meta);
    }
    return r;
  }
  // Builds the object under a temporary name and renames it last, so a reader sees either the old
  // object or the complete new one with its metadata. The order of write, attribute, fsync, close
  // and rename must stay.
  pellix::Status Upload(const pellix::Context&, std::string_view key, xqs::ReadSeeker& content,
                        const xqs::ObjectMetadata& metadata) override {
    const auto path = Path(key);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return pellix::Fail(xqs::MakeCloudStorageError(0, "mkdir: " + ec.message()));
    // The temporary file sits in the target's own folder, which keeps the rename within one file
    // system. The counter gives parallel uploads different names, and O_EXCL refuses a name that
    // is already taken.
    const auto tmp = path.parent_path() / fmt::format(".tmp{}", next_.fetch_add(1));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return pellix::Fail(xqs::MakeCloudStorageError(0, Sys("create").message()));
    // For failures while fd is open. From the close onwards the code unlinks by itself, because
    // calling this helper would close the descriptor a second time.
    auto fail = [&](pellix::Error err) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return pellix::Fail(std::move(err));
    };
    // The content may have been read before it arrives here, so it is wound back to its start.
    if (auto at = content.Seek(0, xqs::Whence::kStart); !at) return fail(at.error());
    thread_local std::vector<std::byte> buf(1 << 20);  // one per uploading thread, not one per object
    for (;;) {
      auto n = content.Read(buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      // write may take fewer bytes than offered, so the rest is sent again from off: if 400,000 of
      // 1,048,576 bytes are taken, the next call offers the remaining 648,576.
      for (std::size_t off = 0; off < *n;) {
        const ssize_t w = ::write(fd, buf.data() + off, *n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(xqs::MakeCloudStorageError(0, Sys("write").message()));
        }
        off += static_cast<std::size_t>(w);
      }
    }
    const auto meta = EncodeMeta(metadata);
    // Set through the descriptor before the fsync, so the sync covers the metadata too and no
    // object appears under its key without it.
    if (::fsetxattr(fd, kMetaAttr, meta.data(), meta.size(), 0) != 0) {
      return fail(xqs::MakeCloudStorageError(0, Sys("setxattr").message()));
    }
    if (sync_ && ::fsync(fd) != 0) return fail(xqs::MakeCloudStorageError(0, Sys("fsync").message()));
    if (::close(fd) != 0) {
      ::unlink(tmp.c_str());
      return pellix::Fail(xqs::MakeCloudStorageError(0, Sys("close").message()));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return pellix::Fail(xqs::MakeCloudStorageError(0, Sys("rename").message()));
    }
    return pellix::Ok();
  }

 private:
  // Slashes in a key become folders below the root. Keys must be relative: joining a path that
  // starts with a slash would drop root_ altogether.
  fs::path Path(std::string_view key) const { return root_ / std::string(key); }
  fs::path root_;
  bool sync_;
  // Atomic because uploads run on several threads at once.
  std::atomic<std::uint64_t> next_{0};
};

// Answers every drive ID with the same folder, so the ID in the request serves only to name the
// drive in the store.
class FolderDrive final : public xqsb::DriveResolver {
 public:
  explicit FolderDrive(std::string root) : root_(std::move(root)) {}
  xqsb::ResolveOutcome ResolveDrive(const pellix::Context&, const xqsb::Uuid&) override {
    return {{root_, {}, 0, 0, "bench", "shared"}, std::nullopt};
  }

 private:
  std::string root_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: cloud_backup_run <folder> <store> <version> [--blob-workers N] [--tree-workers N] [--no-fsync]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string folder = fs::absolute(argv[1]).string();
  const fs::path store_root = argv[2];
  // Text that is not a number parses as 0, which is refused below together with a given 0;
  // versions start at 1.
  const std::uint64_t version = std::strtoull(argv[3], nullptr, 10);
  int blob_workers = 0, tree_workers = 0;
  bool sync = true;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last fails the i + 1 test, falls through to the final
    // branch and prints the usage.
    if (arg == "--blob-workers" && i + 1 < argc) {
      blob_workers = std::atoi(argv[++i]);
    } else if (arg == "--tree-workers" && i + 1 < argc) {
      tree_workers = std::atoi(argv[++i]);
    } else if (arg == "--no-fsync") {
      sync = false;
    } else {
      return Usage();
    }
  }
  if (version == 0) return Usage();

  auto store = std::make_shared<FolderStore>(store_root, sync);
  xqsb::WriterConfig cfg;
  cfg.logger = pellix::logger::Discard();
  // 0, the value when the option is not given, leaves the number of slots to the writer's default.
  cfg.blob_pool_workers = blob_workers;
  cfg.tree_pool_workers = tree_workers;
  cfg.locks = std::make_shared<xqsb::TaskLocks>();
  auto writer = xqsb::BackupWriter::New(store, std::make_shared<FolderDrive>(folder), cfg);
  if (!writer) {
    std::fprintf(stderr, "writer: %s\n", writer.error().message().c_str());
    return 1;
  }
  xqsb::RunRequest req;
  // The task and drive IDs are fixed, so a later version run against the same store belongs to the
  // same task and drive and can find what earlier runs stored.
  req.task_id = *tavix::tvorm::ParseUuid("5e1f0000-0000-4000-8000-000000000001");
  req.task_name = "bench";
  req.drive_ids = {*tavix::tvorm::ParseUuid("5e1f0000-0000-4000-8000-0000000000d1")};
  // Each version gets its own snapshot ID, with the version as the last 12 hex digits: version 26
  // ends in 00000000001a. The field holds versions below 2^48.
  req.snapshot_id = *tavix::tvorm::ParseUuid(fmt::format("5e1f0000-0000-4000-8000-{:012x}", version));
  req.version_id = version;

  const auto bg = pellix::Context::Background();
  // The clock starts after the store and writer are set up, so only the run itself is measured.
  const auto start = std::chrono::steady_clock::now();
  auto out = (*writer)->Run(bg, bg, req);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (out.err || !out.result) {
    std::fprintf(stderr, "run: %s\n", out.err ? out.err->message().c_str() : "no result");
    return 1;
  }
  const auto& r = *out.result;
  // A run can return a result and still not have stored everything. Such a run prints its sample
  // of failed paths and exits with 1 without a timing line, so its time cannot be taken for that
  // of a full backup.
  if (r.task_status != xqsb::kStatusSuccessful) {
    std::fprintf(stderr, "run ended %s\n", r.task_status.c_str());
    for (const auto& d : r.drives) {
      for (const auto& f : d.failed_sample) std::fprintf(stderr, "  %s: %s\n", f.path.c_str(), f.error.c_str());
    }
    return 1;
  }
  std::printf("seconds=%.3f items=%lld bytes=%lld status=%s\n", seconds, static_cast<long long>(r.item_count),
              static_cast<long long>(r.total_size), r.task_status.c_str());
  return 0;
}
