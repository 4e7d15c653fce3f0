/*
 * Opens a source, checks by descriptor that it is a regular file, sniffs its type and sends it
 * down the image, video or PDF path. Each path has its tool or library write into a staging file
 * in the destination folder, and that file's Finish call decides between rename and removal.
 * Images must pass the header check before a staging file is made. Runs share the type detector's
 * handle and the ImageMagick directory, each guarded by its own mutex, so one generator can serve
 * several threads.
 */
#include "pkg/thumbnail/generator.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pellix/fileio/fd.h"
#include "pellix/process/process.h"
#include "pkg/osext/remove.h"
#include "pkg/thumbnail/libvips.h"

namespace tavix::pkg::thumbnail {

namespace process = pellix::process;
using pellix::Error;
using pellix::Fail;
using pellix::Result;
using pellix::Status;
using pellix::fileio::UniqueFd;

namespace {

// The descriptor number a source arrives under in a tool.
constexpr std::string_view kToolSourceArg = "/proc/self/fd/3";
// What a tool may print before the rest is dropped.
constexpr std::size_t kToolOutputLimit = 1u << 20;
// Bytes of the source read to sniff its type.
constexpr std::size_t kSniffBytes = 64u << 10;
// Images of this many pixels and more are refused.
constexpr std::int64_t kMaxPixels = 1000000000;

// Takes the error number as an argument because cleanup calls made before this one may overwrite
// errno. ENOENT becomes kNotFound, EACCES and EPERM become kPermission, and the rest carry no
// kind.
Error SysError(std::string_view what, const std::string& path, int err) {
  const auto kind = err == ENOENT ? pellix::Kind::kNotFound : err == EACCES || err == EPERM ? pellix::Kind::kPermission
                                                                                              : pellix::Kind::kNone;
  return Error(kind, fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower on a negative char, such as a byte of UTF-8 text,
  // is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text and must not outlive it. Text of spaces alone gives
// an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The content-sniffing type detector (libmagic); one shared handle, used under a lock.
class MimeDetector {
 public:
  Result<std::string> Detect(int fd) {
    std::string buf(kSniffBytes, '\0');
    std::size_t have = 0;
    while (have < buf.size()) {
      // Reading by offset leaves the descriptor's own position alone, which matters when the
      // descriptor belongs to the caller. A short read goes round again from where it stopped, and
      // end of file ends the loop with fewer bytes.
      const ssize_t n = ::pread(fd, buf.data() + have, buf.size() - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error(fmt::format("detect mimetype: read: {}", std::strerror(errno))));
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    // Taken only after the read, so a slow disk does not hold up other threads. It covers both the
    // first-use setup and the lookup, as they share the handle.
    std::lock_guard lock(mu_);
    if (cookie_ == nullptr) {
      cookie_ = ::magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR |
                             MAGIC_NO_CHECK_ELF);
      if (cookie_ == nullptr) return Fail(Error("detect mimetype: magic_open failed"));
      if (::magic_load(cookie_, nullptr) != 0) {
        // The message belongs to the handle, so it is copied before the handle is closed.
        std::string why = ::magic_error(cookie_) ? ::magic_error(cookie_) : "cannot load the type database";
        ::magic_close(cookie_);
        // Back to null so that the next call tries the setup again instead of using a closed
        // handle.
        cookie_ = nullptr;
        return Fail(Error("detect mimetype: " + why));
      }
    }
    // Only the bytes read are examined, not the zero filling after them. The returned text belongs
    // to the handle and the next lookup may overwrite it, so it is copied below while the lock is
    // still held.
    const char* type = ::magic_buffer(cookie_, buf.data(), have);
    if (type == nullptr) {
      return Fail(Error(fmt::format("detect mimetype: {}", ::magic_error(cookie_) ? ::magic_error(cookie_) : "unknown")));
    }
    return std::string(type);
  }

 private:
  std::mutex mu_;
  magic_t cookie_ = nullptr;
};

MimeDetector& Mime() {
  static MimeDetector* d = new MimeDetector();  // lives to the process end
  return *d;
}

std::string RandomHex() {
  // Held on the heap: only threads that draw pay for the engine (each thread's
  // thread-local block is set up whole when the thread starts).
  thread_local const auto rng_held = std::make_unique<std::mt19937_64>(std::random_device{}());
  std::mt19937_64& rng = *rng_held;
  // Padded with zeros to 16 digits: a draw of 255 gives 00000000000000ff.
  return fmt::format("{:016x}", rng());
}

// The file a thumbnail is written into before it is renamed into place, both beneath the
// destination's folder descriptor.
class ThumbFile {
 public:
  static Result<ThumbFile> Create(int dir, const std::string& name, const std::string& shown) {
    ThumbFile f;
    // The folder descriptor is borrowed: the caller must keep it open until Finish has run, since
    // the rename and the removal both go through it.
    f.dir_ = dir;
    f.name_ = name;
    f.shown_ = shown;
    // The staging file sits in the destination's own folder, so the rename stays within one file
    // system and replaces the entry in one step.
    f.tmp_ = fmt::format("{}.{}.staging", name, RandomHex());
    f.fd_.Reset(::openat(dir, f.tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f.fd_) return Fail(SysError("open", f.Shown(f.tmp_), errno));
    // The mode given to openat is cut down by the process umask; this sets exactly 0600 whatever
    // the umask is.
    if (::fchmod(f.fd_.get(), 0600) != 0) {
      // Saved first, because closing and unlinking may change errno before the message is built.
      const int err = errno;
      f.fd_.Reset();
      ::unlinkat(dir, f.tmp_.c_str(), 0);
      return Fail(SysError("chmod", f.Shown(f.tmp_), err));
    }
    return f;
  }
  // The staging name is exchanged for an empty one rather than just moved, as a moved-from string
  // has no promised value. With an empty name and no descriptor, the source's destructor does
  // nothing and cannot remove the file the new object now owns.
  ThumbFile(ThumbFile&& o) noexcept
      : dir_(o.dir_), name_(std::move(o.name_)), shown_(std::move(o.shown_)), tmp_(std::exchange(o.tmp_, {})),
        fd_(std::move(o.fd_)) {}
  ThumbFile& operator=(ThumbFile&&) = delete;
  ~ThumbFile() {
    // Covers an early return between Create and Finish: the made-up failure takes Finish down its
    // removal path. The result is dropped because a destructor has nobody to report to.
    if (fd_ || !tmp_.empty()) (void)Finish(Fail(Error("abandoned")));
  }
  int fd() const { return fd_.get(); }

  // Flushes and closes the file; renames it into place when the run and the flush
  // succeeded, removes it otherwise. Returns the run's outcome with the finishing errors.
  Status Finish(Status outcome) {
    std::vector<Error> errs;
    if (!outcome) errs.push_back(outcome.error());
    if (fd_) {
      struct stat st{};
      // A tool can exit with success and still write nothing. The size is looked at only when the
      // run succeeded, so that a failed run keeps its own error without a second one about the
      // empty file.
      if (errs.empty() && ::fstat(fd_.get(), &st) == 0 && st.st_size == 0) {
        errs.push_back(Error(fmt::format("thumbnail {} is empty", shown_)));
      }
      if (::fsync(fd_.get()) != 0) errs.push_back(SysError("sync", Shown(tmp_), errno));
      // Release gives up ownership before the close, so the descriptor is not closed a second time
      // on destruction. A close can report a late write error, which counts as a failure here.
      if (::close(fd_.Release()) != 0) errs.push_back(SysError("close", Shown(tmp_), errno));
    }
    // Comes after the flush and the close, so the final name only ever appears on a file whose
    // data was written out. Any earlier error skips the rename and leaves an existing thumbnail of
    // that name as it was.
    if (errs.empty() && ::renameat(dir_, tmp_.c_str(), dir_, name_.c_str()) != 0) {
      errs.push_back(SysError("rename", Shown(tmp_), errno));
    }
    if (!errs.empty()) ::unlinkat(dir_, tmp_.c_str(), 0);
    // Marks the file as finished. The descriptor is released too by now, so the destructor does
    // not run this again.
    tmp_.clear();
    if (errs.empty()) return pellix::Ok();
    return Fail(pellix::Join(std::move(errs)));
  }

 private:
  ThumbFile() = default;
  // The staging file's name as the thumbnail's neighbour, for messages.
  std::string Shown(const std::string& entry) const {
    // Swaps the last element of the path: with shown "/pool/t/a.jpg", entry "b" gives "/pool/t/b".
    // Without a slash the entry stands alone.
    const auto slash = shown_.rfind('/');
    return slash == std::string::npos ? entry : shown_.substr(0, slash + 1) + entry;
  }
  int dir_ = -1;
  std::string name_, shown_, tmp_;
  UniqueFd fd_;
};

// Where a run writes: the entry `name` of the folder `dir`; `shown` names it in messages.
struct Target {
  // Nothing here is owned: the descriptor and both strings belong to the caller and must outlive
  // the run.
  int dir;
  const std::string& name;
  const std::string& shown;
};

// Whether `name` is one plain entry of a folder.
bool PlainName(const std::string& name) {
  // The name goes to openat and renameat relative to the folder; a slash or ".." in it would lead
  // out of that folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool IsExitFailure(const Error& e) { return pellix::Is(e, process::kExitFailure); }

class VipsGenerator final : public Generator {
 public:
  // The magick_ member is initialised from o_, which works because o_ is declared before it.
  explicit VipsGenerator(Options o) : o_(std::move(o)), magick_(o_.magick_cfg_dir) {
    // Done before the logger is handed to the library below, so later code can log without testing
    // for null.
    if (!o_.logger) o_.logger = pellix::logger::Discard();
    if (o_.in_process) {
      libvips::SetLogger(o_.logger);
      if (o_.vips_module.empty()) o_.vips_module = libvips::ModuleBesideExecutable();
    }
  }

  void SetMagickConfigDir(std::string dir) override {
    std::lock_guard lock(mu_);
    magick_ = std::move(dir);
  }

  Status Gen(const pellix::Context& ctx, const Source& source, const std::string& dst, std::int64_t size) override {
    const std::filesystem::path p(dst);
    // A path that ends in a slash has an empty file name and is refused by the next check.
    const std::string name = p.filename().string();
    if (!PlainName(name)) return Fail(Error(kErrBadThumbnailName, fmt::format("invalid thumbnail path {:?}", dst)));
    PX_ASSIGN_OR_RETURN(Opened in, Open(source, dst));
    // The folders are made only for a source that may get a thumbnail.
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
    PX_TRY(MakeDirs(folder));
    // From here on the folder is reached by descriptor only. It stays open until this method
    // returns, after the staging file has been renamed or removed.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Fail(SysError("open", folder, errno));
    return Dispatch(ctx, source, in, Target{dir.get(), name, dst}, size);
  }

  Status GenAt(const pellix::Context& ctx, const Source& source, int dir, const std::string& name,
               const std::string& dst, std::int64_t size) override {
    if (!PlainName(name)) return Fail(Error(kErrBadThumbnailName, fmt::format("invalid thumbnail name {:?}", name)));
    PX_ASSIGN_OR_RETURN(Opened in, Open(source, dst));
    return Dispatch(ctx, source, in, Target{dir, name, dst}, size);
  }

  // Runs the header tool on the source and parses what it prints. An error saying the context
  // ended takes precedence over the exit status, because a tool killed for that reason would
  // otherwise look like a bad image.
  Result<Header> ReadHeader(const pellix::Context& ctx, int fd, const std::string& shown) {
    process::Command cmd = Tool(o_.vipsheader, {std::string(kToolSourceArg), "-a"}, fd, MagickDir());
    auto fin = process::Run(ctx, cmd, process::Streams::kSeparate);
    if (!fin) return Fail(pellix::Wrap(std::move(fin.error()), "start cmd"));
    if (fin->stopped || !fin->status.Success()) {
      if (ctx.Done()) return Fail(ctx.Err());
      Error wait(process::kExitFailure, fin->status.String());
      const auto err = Trim(fin->err);
      // With nothing on stderr the exit failure itself is wrapped, so it can still be recognised
      // by its sentinel.
      if (err.empty()) return Fail(pellix::Wrap(wait, "wait cmd"));
      return Fail(Error(fmt::format("vipsheader {}: {}, stderr: {}", shown, wait.message(), err)));
    }
    return ParseHeader(fin->out);
  }

 private:
  // A source checked to be a regular file, with its sniffed type.
  struct Opened {
    UniqueFd owned;  // set when the source was given by path
    // Either the caller's descriptor or the one in owned; in the second case it is valid only as
    // long as this object lives.
    int fd = -1;
    std::string mime;
  };

  Result<Opened> Open(const Source& source, const std::string& dst) {
    Opened in;
    in.fd = source.fd();
    if (in.fd < 0) {
      // O_NONBLOCK: a planted FIFO must not hang the open; the type check below refuses it.
      in.owned.Reset(::open(source.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!in.owned) return Fail(SysError("open", source.path(), errno));
      in.fd = in.owned.get();
    }
    struct stat st{};
    // The type is checked on the open descriptor and not on the path, so the file that was checked
    // is the file that is read later.
    if (::fstat(in.fd, &st) != 0) return Fail(SysError("stat", source.path(), errno));
    if (S_ISDIR(st.st_mode)) return Fail(Error(kErrSourceIsDirectory));
    if (!S_ISREG(st.st_mode)) return Fail(Error(kErrUnsupportedFile));
    PX_ASSIGN_OR_RETURN(in.mime, Mime().Detect(in.fd));
    o_.logger->Debug("thumbnail gen: detected mimetype={} for {}, dstPath: {}", in.mime, source.path(), dst);
    return in;
  }

  Status Dispatch(const pellix::Context& ctx, const Source& source, const Opened& in, const Target& to,
                  std::int64_t size) {
    if (in.mime.starts_with("image")) return Image(ctx, in.fd, source.path(), in.mime, to, size);
    if (in.mime.starts_with("video")) return Video(ctx, in.fd, to, size);
    if (in.mime.starts_with("application/pdf")) return Pdf(ctx, in.fd, source.path(), to, size);
    return Fail(Error(kErrUnsupportedFile));
  }

  // Returns a copy made under the lock, so a SetMagickConfigDir call from another thread cannot
  // change the text while a command is being built.
  std::string MagickDir() const {
    std::lock_guard lock(mu_);
    return magick_;
  }

  static process::Command Tool(const std::string& program, std::vector<std::string> args, int source_fd,
                               const std::string& magick_dir) {
    process::Command cmd{.name = program, .args = std::move(args)};
    cmd.grace = std::chrono::milliseconds(0);
    cmd.output_limit = kToolOutputLimit;
    // A caller with no source file to hand over passes -1, as Video does; its tool reads standard
    // input instead.
    if (source_fd >= 0) cmd.pass_fds = {source_fd};
    if (!magick_dir.empty()) cmd.env = std::vector<std::string>{fmt::format("MAGICK_CONFIGURE_PATH={}", magick_dir)};
    return cmd;
  }

  // The image library in this process when the picture goes to it rather than to the
  // tools; null for the tools.
  std::shared_ptr<const libvips::Library> InProcess(const std::string& mime) {
    if (!o_.in_process || !libvips::Handles(mime)) return nullptr;
    auto lib = libvips::Library::Load(o_.vips_module);
    if (!lib) {
      // The exchange lets just one thread log the refusal, even when several fail to load the
      // module at once. Loading is still attempted for each later picture.
      if (!module_refused_.exchange(true)) {
        o_.logger->Warn("thumbnail: the image library cannot be used in the process ({}); using the tools",
                        lib.error().message());
      }
      return nullptr;
    }
    // A module that loaded may still be unusable at the moment, in which case null sends this
    // picture to the tools.
    if ((*lib)->IsUsable()) return *lib;
    if (libvips::Abandoned() >= libvips::kMaxAbandoned) {
      o_.logger->Warn("thumbnail: {} runs of the image library did not end; using the tools", libvips::Abandoned());
    }
    return nullptr;
  }

  Status CheckImage(const pellix::Context& ctx, int fd, const std::string& shown, const std::string& mime,
                    const libvips::Library* lib) {
    // Refused by type alone, before any tool or library is started.
    if (mime.starts_with("image/heic") || mime.starts_with("image/heif")) return Fail(Error(kErrHEVCNotSupported));
    auto h = lib != nullptr ? lib->ReadHeader(ctx, fd, mime) : ReadHeader(ctx, fd, shown);
    if (!h) {
      if (ctx.Done()) return Fail(ctx.Err());
      // Matched by message text. The result is still an unsupported format, but with a short fixed
      // message, while the full one goes to the log.
      if (h.error().message().find("cache resources exhausted") != std::string::npos) {
        o_.logger->Warn("check image: {}", h.error().message());
        return Fail(Error(kErrUnsupportedImageFormat, "unsupported image format: libmagick reached resource limit"));
      }
      return Fail(pellix::Wrap(std::move(h.error()), kErrUnsupportedImageFormat, "check image"));
    }
    return CheckHeader(*h, o_.consumed_memory_target);
  }

  // Runs the image tool on the source file into the thumbnail file.
  Status RunVips(const pellix::Context& ctx, int fd, const std::string& shown, std::int64_t size, const ThumbFile& out,
                 const std::string& magick_dir, const pellix::Sentinel& refusal) {
    // The tool is given the descriptor's path, not the source's own, so a source renamed or
    // replaced after the checks makes no difference.
    const std::string in(kToolSourceArg);
    process::Command cmd = Tool(o_.vips, VipsThumbnailArgs(&in, size), fd, magick_dir);
    // The JPEG goes straight from the tool's standard output into the staging file, without
    // passing through this process's memory.
    cmd.stdout_fd = out.fd();
    auto fin = process::Run(ctx, cmd, process::Streams::kSeparate);
    if (!fin) return ctx.Done() ? Fail(ctx.Err()) : Fail(std::move(fin.error()));
    if (fin->stopped || !fin->status.Success()) {
      if (ctx.Done()) return Fail(ctx.Err());
      const auto err = Trim(fin->err);
      if (!err.empty()) o_.logger->Warn("vips {}: {}, stderr: {}", shown, fin->status.String(), err);
      // The caller gets only the sentinel it asked for; the tool's stderr goes to the log alone.
      // Image and Pdf share this method and differ in that sentinel.
      return Fail(Error(refusal));
    }
    return pellix::Ok();
  }

  // The same as RunVips, by the image library in this process.
  Status RunLibrary(const pellix::Context& ctx, const libvips::Library& lib, int fd, const std::string& shown,
                    const std::string& mime, std::int64_t size, const ThumbFile& out) {
    Status st = lib.Thumbnail(ctx, fd, mime, out.fd(), size);
    // Three kinds of failure part ways below: an ended context gives the context's error, an
    // unsupported format is logged and reduced to its bare sentinel, and the rest is returned
    // unchanged.
    if (st) return st;
    if (ctx.Done()) return Fail(ctx.Err());
    if (!pellix::Is(st.error(), kErrUnsupportedImageFormat)) return st;
    o_.logger->Warn("vips {}: {}", shown, st.error().message());
    return Fail(Error(kErrUnsupportedImageFormat));
  }

  Status Image(const pellix::Context& ctx, int fd, const std::string& shown, const std::string& mime,
               const Target& dst, std::int64_t size) {
    // Chosen once per picture and held to the end, so the check and the shrinking are done by the
    // same means and the library object stays alive through both.
    const std::shared_ptr<const libvips::Library> lib = InProcess(mime);
    // Must precede the staging file: a refused picture then costs no write, and an oversized one
    // is never decoded for a thumbnail.
    PX_TRY(CheckImage(ctx, fd, shown, mime, lib.get()));
    PX_ASSIGN_OR_RETURN(ThumbFile out, ThumbFile::Create(dst.dir, dst.name, dst.shown));
    // The run is an argument of Finish, so it has ended before Finish flushes and renames.
    if (lib) return out.Finish(RunLibrary(ctx, *lib, fd, shown, mime, size, out));
    return out.Finish(RunVips(ctx, fd, shown, size, out, MagickDir(), kErrUnsupportedImageFormat));
  }

  Status Pdf(const pellix::Context& ctx, int fd, const std::string& shown, const Target& dst, std::int64_t size) {
    PX_ASSIGN_OR_RETURN(ThumbFile out, ThumbFile::Create(dst.dir, dst.name, dst.shown));
    // No header check comes first, and the empty string means that no ImageMagick directory is
    // passed.
    return out.Finish(RunVips(ctx, fd, shown, size, out, "", kErrUnsupportedPDFFormat));
  }

  Status Video(const pellix::Context& ctx, int fd, const Target& dst, std::int64_t size) {
    // Asked before the staging file is made, so a video whose duration cannot be read leaves
    // nothing to clean up.
    PX_ASSIGN_OR_RETURN(std::int64_t duration, o_.ffmpeg.VideoDuration(ctx, ffmpeg::Input::Fd(fd)));
    PX_ASSIGN_OR_RETURN(ThumbFile out, ThumbFile::Create(dst.dir, dst.name, dst.shown));
    int p[2];
    // Both ends are close-on-exec so that other children started at the same time do not inherit
    // them; a stray copy of the write end would keep the reader from seeing end of file.
    if (::pipe2(p, O_CLOEXEC) != 0) return out.Finish(Fail(Error(fmt::format("stdin pipe: {}", std::strerror(errno)))));
    UniqueFd pipe_r(p[0]), pipe_w(p[1]);
    process::Command cmd = Tool(o_.vips, VipsThumbnailArgs(nullptr, size), -1, "");
    cmd.env.reset();  // the magick directory is not passed for video frames
    cmd.stdin_fd = pipe_r.get();
    cmd.stdout_fd = out.fd();
    auto child = process::Child::Start(cmd);
    // The child has its own copy of the read end. Were this one kept open, a child that died early
    // would leave the writer blocked on a full pipe instead of getting an error.
    pipe_r.Reset();
    if (!child) return out.Finish(Fail(std::move(child.error())));
    // The bounds are three times those of the final thumbnail, leaving the image tool detail to
    // shrink from: for size 256 they are 768 and 1536 against 256 and 512. Half the duration picks
    // the middle frame.
    Status frame = o_.ffmpeg.GenerateVideoThumbnailPipe(ctx, ffmpeg::Input::Fd(fd), 3 * size, 6 * size, duration / 2,
                                                        pipe_w.get());
    // Must come before the wait: the image tool reads until end of file, which arrives only once
    // the last write end is closed.
    pipe_w.Reset();
    const process::ExitStatus vips = child->Wait(ctx);
    std::vector<Error> errs;
    if (!frame) errs.push_back(frame.error());
    if (!vips.Success()) errs.push_back(Error(process::kExitFailure, fmt::format("vips: {}", vips.String())));
    Status outcome = pellix::Ok();
    if (!errs.empty()) {
      if (ctx.Done()) {
        outcome = Fail(ctx.Err());
      } else if (std::any_of(errs.begin(), errs.end(), IsExitFailure)) {
        outcome = Fail(Error(kErrUnsupportedVideoFormat));
      } else {
        outcome = Fail(pellix::Join(std::move(errs)));
      }
    }
    return out.Finish(std::move(outcome));
  }

  Options o_;
  // Guards magick_ alone; mutable so that the const MagickDir can lock it.
  mutable std::mutex mu_;
  std::string magick_;
  // Whether the module's refusal was logged (once).
  std::atomic<bool> module_refused_{false};
};

}  // namespace

// A directory as source and a bad thumbnail name are not in this list: callers see those as errors
// of their own, not as unsupported input.
bool IsUnsupported(const Error& err) {
  for (const pellix::Sentinel* s : {&kErrUnsupported, &kErrUnsupportedFile, &kErrUnsupportedImageFormat,
                                    &kErrUnsupportedVideoFormat, &kErrUnsupportedPDFFormat, &kErrHEVCNotSupported}) {
    if (pellix::Is(err, *s)) return true;
  }
  return false;
}

bool IsUnsupportedImageFormat(const Error& err) {
  return pellix::Is(err, kErrUnsupportedImageFormat) || pellix::Is(err, kErrHEVCNotSupported);
}

Status Generator::GenAt(const pellix::Context& ctx, const Source& source, int dir_fd, const std::string& name,
                        const std::string& shown, std::int64_t size) {
  (void)shown;
  if (!PlainName(name)) return Fail(Error(kErrBadThumbnailName, fmt::format("invalid thumbnail name {:?}", name)));
  // The descriptor's link names the open folder itself, wherever it is now.
  return Gen(ctx, source, fmt::format("/proc/self/fd/{}/{}", dir_fd, name), size);
}

Source::Source(std::string path) : path_(std::move(path)) {}

Source Source::Fd(int fd, std::string shown) {
  // The shown name is stored as the path, and a non-negative descriptor tells the generator not to
  // open it. From then on path() serves for messages only.
  Source s(std::move(shown));
  s.fd_ = fd;
  return s;
}

std::shared_ptr<Generator> NewGenerator(Options options) { return std::make_shared<VipsGenerator>(std::move(options)); }

Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return pellix::Ok();
  const auto parent = std::filesystem::path(dir).parent_path();
  // Parents are made first, by recursion. The comparison ends it at the root, whose parent path is
  // itself: for "/a/b" the calls go to "/a" and then "/".
  if (!parent.empty() && parent != dir) PX_TRY(MakeDirs(parent.string()));
  // EEXIST is accepted because another run may make the same folder between the check above and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
  return pellix::Ok();
}

void CleanupTempFiles(const pellix::logger::LoggerPtr& logger) {
  const char* env = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  const std::filesystem::path tmp = env != nullptr && *env != '\0' ? env : "/tmp";
  std::error_code ec;
  std::filesystem::directory_iterator it(tmp, ec), end;
  if (ec) {
    logger->Error("failed to get thumbnail temp dirs: {}", ec.message());
    return;
  }
  // Anyone may create entries in the temporary folder: they are removed relative to its
  // descriptor, never following a link, and never crossing into another file system.
  const int dir = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    logger->Error("failed to get thumbnail temp dirs: {}", std::strerror(errno));
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      logger->Error("failed to get thumbnail temp dirs: {}", ec.message());
      break;
    }
    const std::string name = it->path().filename().string();
    if (!name.starts_with("tavix-drive-thumbnail-")) continue;
    // One entry that cannot be removed is logged and the loop goes on to the next.
    if (auto st = osext::RemoveAllAtOnDevice(dir, name); !st) {
      logger->Error("failed to remove thumbnail temp dir {}: {}", it->path().string(), st.error().message());
    }
  }
  ::close(dir);
}

// The match is exact and case-sensitive; ParseHeader lower-cases the value beforehand. An unknown
// name gives kNotSet, for which BytesPerSample returns 0, and CheckHeader then refuses the image.
VipsBandFormat BandFormatFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, VipsBandFormat> kNames[] = {
      {"uchar", VipsBandFormat::kUchar},   {"char", VipsBandFormat::kChar},       {"ushort", VipsBandFormat::kUshort},
      {"short", VipsBandFormat::kShort},   {"uint", VipsBandFormat::kUint},       {"int", VipsBandFormat::kInt},
      {"float", VipsBandFormat::kFloat},   {"complex", VipsBandFormat::kComplex}, {"double", VipsBandFormat::kDouble},
      {"dpcomplex", VipsBandFormat::kDpComplex},
  };
  for (const auto& [n, f] : kNames) {
    if (n == name) return f;
  }
  return VipsBandFormat::kNotSet;
}

int BytesPerSample(VipsBandFormat format) {
  switch (format) {
    case VipsBandFormat::kUchar:
    case VipsBandFormat::kChar: return 1;
    case VipsBandFormat::kUshort:
    case VipsBandFormat::kShort: return 2;
    case VipsBandFormat::kUint:
    case VipsBandFormat::kInt:
    case VipsBandFormat::kFloat: return 4;
    case VipsBandFormat::kDouble: return 8;
    default: return 0;
  }
}

Result<Header> ParseHeader(std::string_view text) {
  Header h;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline: substr above then takes all that is left, and emptying the
    // text ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.size() > 65536) return Fail(Error("error during scanning: token too long"));
    const auto colon = line.find(':');
    // Lines without a colon are skipped, and so are keys not named below. A key that occurs twice
    // keeps its last value.
    if (colon == std::string_view::npos) continue;
    const std::string key = Lower(Trim(line.substr(0, colon)));
    const std::string value = Lower(Trim(line.substr(colon + 1)));
    std::int64_t* num = key == "width" ? &h.width : key == "height" ? &h.height : key == "bands" ? &h.bands : nullptr;
    if (num != nullptr) {
      std::int64_t v = 0;
      const char* b = value.data();
      const char* e = b + value.size();
      if (b != e && *b == '+') ++b;  // a sign is allowed, as decimal parsers do
      auto [p, ec] = std::from_chars(b, e, v);
      // The whole value must be one number: "640px" stops at the "p" and is refused, as are an
      // empty value and one too large for 64 bits.
      if (b == e || ec != std::errc() || p != e) {
        return Fail(Error(fmt::format("parse {}: invalid value {:?}", key, value)));
      }
      *num = v;
    } else if (key == "format") {
      h.format = BandFormatFromName(value);
    } else if (key == "interlaced") {
      h.interlaced = value == "1";
    }
  }
  return h;
}

Status CheckHeader(const Header& h, std::int64_t consumed_memory_target) {
  auto refuse = [](std::string why) {
    return Fail(Error(kErrUnsupportedImageFormat, "unsupported image format: " + why));
  };
  // A line missing from the header leaves its field at 0, so these three checks also catch
  // incomplete output.
  if (h.width == 0) return refuse("image width should not be 0");
  if (h.height == 0) return refuse("image height should not be 0");
  if (h.bands == 0) return refuse("image bands should not be 0");
  const int bps = BytesPerSample(h.format);
  if (bps == 0) return refuse("unknown pixel format");
  // Negative sizes or products past 64 bits count as too large, never as small.
  auto mul = [](std::int64_t a, std::int64_t b, std::int64_t& out) {
    return a >= 0 && b >= 0 && !__builtin_mul_overflow(a, b, &out);
  };
  std::int64_t pixels = 0;
  if (h.interlaced) {
    std::int64_t need = 0;
    // An interlaced image is judged by memory, as width x height x bands x bytes per sample x 2. A
    // 10000 x 10000 picture with 3 bands of uchar needs 600000000 bytes, which must be below the
    // target. A target of 0 therefore refuses every interlaced image.
    const bool ok = mul(h.width, h.height, pixels) && mul(pixels, h.bands, need) && mul(need, bps, need) &&
                    mul(need, 2, need) && need < consumed_memory_target;
    if (!ok) return refuse(fmt::format("resolution too large (interlaced): {} x {}", h.width, h.height));
    return pellix::Ok();
  }
  // The limit itself is refused: 40000 x 25000 is exactly 1000000000 pixels and does not pass.
  if (!mul(h.width, h.height, pixels) || pixels >= kMaxPixels) {
    return refuse(fmt::format("resolution too large: {} x {}", h.width, h.height));
  }
  return pellix::Ok();
}

std::string JpegOutput() {
  // The name before the bracket is only a suffix, which makes vips write that format to standard
  // output. The options go in one argument, and the spaces in the background value need no quoting
  // as no shell is involved.
  return fmt::format(".jpg[Q={},{},{},{}]", 80, "optimize-coding", "strip", "background=255 255 255");
}

std::vector<std::string> VipsThumbnailArgs(const std::string* input, std::int64_t size) {
  std::vector<std::string> a;
  if (input != nullptr) {
    a = {"thumbnail", *input};
  } else {
    a = {"thumbnail_source", "[descriptor=0]"};
  }
  // For size 256 this adds the output, "256", "--height", "512" and the rest. With "down" a
  // picture already within those bounds keeps its size.
  a.insert(a.end(), {JpegOutput(), std::to_string(size), "--height", std::to_string(2 * size), "--size", "down",
                     "--export-profile", "srgb"});
  return a;
}

}  // namespace tavix::pkg::thumbnail
