/*
 * Turns a video read from a byte source into a playlist and one media file in a folder named by
 * the cache key, and deletes folders that have gone unused. A playlist request checks the key,
 * takes that key's lock and either reuses the set on disk or copies the source to a temporary
 * file, probes it and remuxes it. The file system holds the state: a set is ready when both files
 * exist, and a marker's modification time tells its last access, so sets outlast the process. A
 * shared timer runs the sweep from construction until Close.
 */
#include "pkg/protect/m365backup/media/hls_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pellix/executor/timer.h"
#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"
#include "pellix/thread/key_locks.h"

namespace tavix::m365backup::media {
namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

std::string Errno(int e) { return std::strerror(e); }

// Accepts exactly the shape BuildCacheKey produces: 64 characters of 0-9 and a-f. The key becomes
// a folder name, so neither a slash nor a dot may pass: "../../etc" fails on its length, 64 times
// 'A' on the character test.
bool ValidKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

pellix::Status CheckKey(std::string_view key) {
  if (ValidKey(key)) return pellix::Ok();
  // The {:?} format quotes and escapes the key, so control characters in a refused key do not
  // reach the message raw.
  return pellix::Fail(pellix::Error(kErrInvalidCacheKey, fmt::format("invalid HLS cache key {:?}", key)));
}

// Makes `dir` (and its missing parents) a directory of ours with the given mode. A link,
// a non-directory or a directory of another user at `dir` is refused: the cache lives in
// the shared temporary folder, where anyone may have made that name first.
pellix::Status EnsureOwnDir(const std::string& dir, mode_t mode) {
  std::error_code ec;
  const fs::path p(dir);
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return pellix::Failf("mkdir {}: {}", p.parent_path().string(), ec.message());
    // The folder is made in its parent as found: a link there would carry it elsewhere.
    struct stat pst {};
    // lstat reports a link as a link, so a parent that merely points to a folder fails S_ISDIR;
    // create_directories above is content with such a link.
    if (::lstat(p.parent_path().c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
      return pellix::Failf("{}: not a folder (or a link)", p.parent_path().string());
    }
  }
  // EEXIST is no failure yet: the folder may remain from an earlier run. The checks below decide
  // whether what holds the name is usable.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return pellix::Failf("mkdir {}: {}", dir, Errno(errno));
  // From here on one descriptor is used, so the owner that is checked and the mode that is set
  // belong to the same directory even if the name changes meanwhile. O_NOFOLLOW and O_DIRECTORY
  // make the open fail on a link or a plain file.
  pellix::fileio::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return pellix::Failf("open {}: {}", dir, Errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return pellix::Failf("stat {}: {}", dir, Errno(errno));
  if (st.st_uid != ::geteuid()) return pellix::Failf("{}: owned by another user", dir);
  // The umask can cut the mode given to mkdir, and a folder that already existed can have any
  // mode: one found as 0755 is brought to 0700 here.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    return pellix::Failf("chmod {}: {}", dir, Errno(errno));
  }
  return pellix::Ok();
}

// Whether `dir` is a directory of ours that no other user can write into (not a link):
// only then are the paths below it what we made. Construction and each generation make it
// so (EnsureOwnDir).
bool IsOwnDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // 0022 covers the write bits of group and others: 0755 passes, 0775 does not.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0022) == 0;
}

// Whether the status query on path says it does not exist; any other failure counts as
// existing.
bool Missing(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return false;
  // ENOTDIR means that a part of the path is a plain file, so nothing can exist below it. A link
  // that leads nowhere counts as missing too, because stat follows links.
  return errno == ENOENT || errno == ENOTDIR;
}

// The name is taken relative to the open directory and may hold a slash, as in "<key>/.access". A
// link gives its own time, not its target's. Null on failure lets the sweep fall back from the
// marker to the folder.
std::optional<SysClock::time_point> ModTimeAt(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

class Manager final : public StreamingManager {
 public:
  explicit Manager(StreamingOptions o)
      : transcoder_(std::move(o.transcoder)),
        cache_dir_(o.cache_dir.empty() ? DefaultCacheDir() : std::move(o.cache_dir)),
        log_(o.logger ? std::move(o.logger) : pellix::logger::Discard()),
        sweep_period_(o.sweep_period),
        max_idle_(o.max_idle) {
    // A folder that cannot be made or is refused is only logged here; GenerateHLS tries again and
    // then gives the error to the request.
    if (auto st = EnsureOwnDir(cache_dir_, 0700); !st) log_->Error("failed to create HLS cache directory: {}", st.error());
    // Every sweep_period on the shared timer.
    cleanup_.Start({.name = "HLS cache sweep", .period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(sweep_period_),
                    .logger = log_},
                   [this](const pellix::Context&) { CleanupOldEntries(); });
  }

  // Stops the sweep while the members it uses still exist.
  ~Manager() override { Close(); }

  pellix::Result<std::string> GetManifest(const pellix::Context& ctx, std::string_view key, const ReadFunc& source,
                                          std::int64_t size) override {
    (void)size;  // informational: the source is read to its end
    PX_TRY(CheckKey(key));
    const std::string dir = KeyDir(key);
    const std::string playlist = dir + "/" + std::string(kPlaylistName);

    // Held until the return, through a whole generation: a second request for the same key waits
    // here and then finds the finished set in the check below.
    const auto held = locks_.Lock(key);
    // A set is reused only from our own cache folder; anything else is generated afresh,
    // which refuses a folder that is not ours.
    if (IsOwnDir(cache_dir_) && HLSFilesExist(dir)) {
      UpdateAccessTime(dir);
      return playlist;
    }
    PX_TRY(GenerateHLS(ctx, key, dir, source));
    return playlist;
  }

  pellix::Result<std::string> GetMediaPath(std::string_view key) override {
    PX_TRY(CheckKey(key));
    const std::string dir = KeyDir(key);
    std::string media = dir + "/" + std::string(kMediaName);
    // A cache folder that is not ours is answered like a missing file.
    if (!IsOwnDir(cache_dir_) || Missing(media)) return pellix::Fail(pellix::Error(kErrHLSNotReady));
    UpdateAccessTime(dir);
    return media;
  }

  pellix::Result<ffmpeg::Selection> IsHLSSupported(const pellix::Context& ctx, const std::string& path) override {
    auto streams = transcoder_->MultimediaStreams(ctx, ffmpeg::Input(path));
    // A failed probe keeps its own error and does not match kErrHLSNotSupported: it says nothing
    // about the codecs.
    if (!streams) return pellix::Fail(pellix::Wrap(std::move(streams.error()), "failed to probe media streams"));
    auto sel = ffmpeg::SelectStreams(*streams);
    if (sel) return *sel;
    if (pellix::Is(sel.error(), ffmpeg::kErrUnsupportedMultimediaStreams)) {
      return pellix::Fail(pellix::Error(kErrHLSNotSupported));
    }
    // The wrap keeps both errors matchable and joins their texts, as in "HLS streaming not
    // supported for this file: unsupported video codec".
    if (ffmpeg::IsUnsupported(sel.error())) {
      return pellix::Fail(pellix::Wrap(std::move(sel.error()), kErrHLSNotSupported, std::string(kErrHLSNotSupported.text())));
    }
    return pellix::Fail(std::move(sel.error()));
  }

  std::size_t CleanupOldEntries() override {
    pellix::fileio::UniqueFd dirfd(::open(cache_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // closedir also closes the descriptor that fdopendir was given, so it gets a duplicate; dirfd
    // itself is needed after the listing for the age checks.
    DIR* d = dirfd ? ::fdopendir(::dup(dirfd.get())) : nullptr;
    if (d == nullptr) {
      log_->Debug("failed to read HLS cache directory: {}", Errno(errno));
      return 0;
    }
    // The removals go by path: only a folder that no other user can rename or write into
    // is swept.
    struct stat own {};
    if (::fstat(dirfd.get(), &own) != 0 || own.st_uid != ::geteuid() || (own.st_mode & 0022) != 0) {
      ::closedir(d);
      log_->Debug("failed to read HLS cache directory: {} is not a folder of ours", cache_dir_);
      return 0;
    }
    // The names are gathered first, so that the removals do not change the directory while it is
    // being read.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);

    // Wall-clock time, to match file times. With max_idle at one hour, a set last used 61 minutes
    // ago lies before the cutoff and goes; one used 59 minutes ago stays.
    const auto cutoff = SysClock::now() - max_idle_;
    std::size_t removed = 0;
    for (const auto& name : names) {
      struct stat st {};
      if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      auto last = ModTimeAt(dirfd.get(), (name + "/" + std::string(kAccessMarkerName)).c_str());
      // A set has no marker until its first reuse or media request. Until then the folder's own
      // time counts, which moves forward whenever a file is created or removed in it, so a new set
      // starts out fresh.
      if (!last) last = ModTimeAt(dirfd.get(), name.c_str());
      if (!last || *last >= cutoff) continue;
      log_->Info("cleaning up old HLS cache: {}", name);
      std::error_code ec;
      // Errors go to ec instead of being thrown, so one stubborn folder does not end the sweep for
      // the rest.
      fs::remove_all(fs::path(cache_dir_) / name, ec);  // a failure is tried again at the next sweep
      if (!ec) ++removed;
    }
    return removed;
  }

  void Close() override { cleanup_.Stop(); }

  const std::string& CacheDir() const override { return cache_dir_; }

 private:
  std::string KeyDir(std::string_view key) const { return cache_dir_ + "/" + std::string(key); }

  static bool HLSFilesExist(const std::string& dir) {
    return !Missing(dir + "/" + std::string(kPlaylistName)) && !Missing(dir + "/" + std::string(kMediaName));
  }

  // Creates or truncates the marker; its modification time is the entry's last access.
  static void UpdateAccessTime(const std::string& dir) {
    const std::string marker = dir + "/" + std::string(kAccessMarkerName);
    // O_NOFOLLOW keeps the truncation from reaching another file through a link in the marker's
    // place.
    pellix::fileio::UniqueFd fd(::open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) (void)::futimens(fd.get(), nullptr);  // a failure only shortens the entry's life
  }

  pellix::Status GenerateHLS(const pellix::Context& ctx, std::string_view key, const std::string& dir,
                             const ReadFunc& source) {
    // Repeated for each generation, since the folder may have gone or changed since construction.
    if (auto st = EnsureOwnDir(cache_dir_, 0700); !st) {
      return pellix::Fail(pellix::Wrap(std::move(st.error()), "failed to create HLS directory"));
    }
    if (auto st = EnsureOwnDir(dir, 0700); !st) {
      return pellix::Fail(pellix::Wrap(std::move(st.error()), "failed to create HLS directory"));
    }
    std::string tmpl = dir + "/src-XXXXXX";
    // mkostemp replaces the six X characters in place, so tmpl afterwards holds the real name that
    // the probe, the remux and the unlink use.
    pellix::fileio::UniqueFd tmp(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!tmp) return pellix::Failf("failed to create temp source file: {}", Errno(errno));
    // Removes the copy on every way out, including a failed read. It refers to tmpl, which is
    // declared earlier and therefore outlives it.
    struct Unlink {
      const std::string& path;
      ~Unlink() { ::unlink(path.c_str()); }
    } remove_tmp{tmpl};

    std::int64_t written = 0;
    std::vector<std::byte> buf(1 << 20);
    for (;;) {
      // A read may fill only part of the 1 MiB buffer; just the first *n bytes are written, and
      // zero ends the loop.
      auto n = source(buf);
      if (!n) return pellix::Fail(pellix::Wrap(std::move(n.error()), "failed to write source file"));
      if (*n == 0) break;
      if (auto st = pellix::fileio::WriteAll(
              tmp.get(), std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
          !st) {
        return pellix::Fail(pellix::Wrap(std::move(st.error()), "failed to write source file"));
      }
      written += static_cast<std::int64_t>(*n);
    }
    // Release gives up ownership, so the descriptor is not closed twice. The result is checked
    // because a write error can surface only at close, and a cut-off copy must not reach the
    // probe.
    if (::close(tmp.Release()) != 0) return pellix::Failf("failed to write source file: close: {}", Errno(errno));
    log_->Debug("wrote {} bytes to temp source file for HLS generation", written);

    // Drops the whole key folder: output left by a failed remux could otherwise pass HLSFilesExist
    // and be served as a finished set. A removal error is ignored in favour of the one being
    // reported.
    auto remove_dir = [&] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    };
    auto sel = IsHLSSupported(ctx, tmpl);
    if (!sel) {
      remove_dir();
      return pellix::Fail(std::move(sel.error()));
    }
    auto st = transcoder_->RemuxToHLS(ctx, ffmpeg::Input(tmpl), dir + "/" + std::string(kMediaName),
                                      dir + "/" + std::string(kPlaylistName), sel->video, sel->audio,
                                      {ffmpeg::WithHLSInitTime(2), ffmpeg::WithHLSTime(10)});
    if (!st) {
      remove_dir();
      return pellix::Fail(pellix::Wrap(std::move(st.error()), "failed to generate HLS"));
    }
    log_->Info("successfully generated HLS files for cache key: {}", key);
    return pellix::Ok();
  }

  std::shared_ptr<const ffmpeg::Transcoder> transcoder_;
  // Constant after construction, so requests and the timer's sweep read it without a lock.
  const std::string cache_dir_;
  pellix::logger::LoggerPtr log_;
  const std::chrono::nanoseconds sweep_period_;
  const std::chrono::nanoseconds max_idle_;

  pellix::thread::KeyLocks locks_;  // one per key being generated or checked

  pellix::executor::Ticker cleanup_;  // last: started after every other member is ready
};

}  // namespace

std::string BuildCacheKey(std::string_view task_id, std::string_view user_id, std::string_view item_id,
                          std::uint64_t version) {
  const std::string text = fmt::format("{}-{}-{}-{}", task_id, user_id, item_id, version);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  // Two digits for each byte, with a leading zero where needed (10 becomes "0a"): 32 bytes give
  // the 64 characters that ValidKey demands.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string DefaultCacheDir() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = (tmp == nullptr || *tmp == '\0') ? "/tmp" : tmp;
  // The path operator adds a slash only where one is lacking, so "/var/tmp" and "/var/tmp/" give
  // the same folder.
  return (fs::path(base) / kHLSCacheDirName).string();
}

std::unique_ptr<StreamingManager> NewStreamingManager(std::string ffmpeg_path, std::string ffprobe_path,
                                                      pellix::logger::LoggerPtr logger, std::string cache_dir) {
  return NewStreamingManager(StreamingOptions{
      .cache_dir = std::move(cache_dir),
      .transcoder = ffmpeg::NewFFmpegTranscoder(ffmpeg::FFmpeg{.ffmpeg = std::move(ffmpeg_path),
                                                                .ffprobe = std::move(ffprobe_path)}),
      .logger = std::move(logger)});
}

std::unique_ptr<StreamingManager> NewStreamingManager(StreamingOptions options) {
  // Throws for a missing transcoder before the manager is built, so no folder is made and no timer
  // started.
  pellix::MustHave(options.Check());
  return std::make_unique<Manager>(std::move(options));
}

}  // namespace tavix::m365backup::media
