#include "pkg/thumbnail/libvips.h"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pellix/fileio/fd.h"

namespace tavix::pkg::thumbnail::libvips {

using pellix::Error;
using pellix::Fail;
using pellix::Result;
using pellix::Status;
using pellix::fileio::UniqueFd;

namespace {

// How long a stopped run is given to end before it counts as left behind.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

std::atomic<int> g_abandoned{0};

std::mutex& LogMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
pellix::logger::LoggerPtr& Log() {
  static auto* log = new pellix::logger::LoggerPtr();
  return *log;
}

// The library's warnings (a damaged picture it decodes anyway, for one) are ours to log.
void OnLibraryLog(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* message, gpointer /*data*/) {
  std::lock_guard lock(LogMu());
  if (Log()) Log()->Debug("libvips: {}", message != nullptr ? message : "");
}

// The library's error buffer is one for the process: read and cleared under a lock.
std::string LibraryError(std::string_view what) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  if (text.empty()) return std::string(what);
  return fmt::format("{}: {}", what, text);
}

struct Library {
  bool ok = false;
  std::string why;
};

const Library& Init() {
  static const Library lib = [] {
    Library l;
    if (vips_init("tavix-drive") != 0) {
      l.why = LibraryError("libvips init");
      return l;
    }
    // One thread decodes one picture (its loader reads in order anyway); pictures side by
    // side come from the thumbnail workers. The library keeps the threads it started for
    // the next picture, so this bounds them too.
    vips_concurrency_set(1);
    // Nothing of a picture is kept after its run: no operation cache.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // Only the JPEG and PNG loaders may read anything in this process.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    vips_operation_block_set("VipsForeignLoadJpeg", FALSE);
    vips_operation_block_set("VipsForeignLoadPng", FALSE);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), OnLibraryLog, nullptr);
    l.ok = true;
    return l;
  }();
  return lib;
}

// The class names of the one loader family a sniffed type may use.
std::string_view LoaderFamily(std::string_view mime) {
  if (mime == "image/jpeg") return "VipsForeignLoadJpeg";
  if (mime == "image/png") return "VipsForeignLoadPng";
  return {};
}

// A descriptor of our own on the caller's file (its own offset), for the library.
Result<std::shared_ptr<UniqueFd>> Reopen(int fd) {
  auto own = std::make_shared<UniqueFd>(::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC));
  if (!*own) return Fail(Error(fmt::format("reopen source: {}", std::strerror(errno))));
  return own;
}

Result<std::shared_ptr<UniqueFd>> Dup(int fd) {
  auto own = std::make_shared<UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!*own) return Fail(Error(fmt::format("dup thumbnail file: {}", std::strerror(errno))));
  return own;
}

// The library's reference to an object, dropped at scope end.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* obj) : p(obj) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p != nullptr) g_object_unref(p);
  }
};

// The image a run is evaluating, which a stop from the waiting thread kills.
struct Killer {
  std::mutex mu;
  VipsImage* image = nullptr;
  bool stopped = false;

  bool Arm(VipsImage* im) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    image = im;
    return true;
  }
  void Disarm() {
    std::lock_guard lock(mu);
    image = nullptr;
  }
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    if (image != nullptr) vips_image_set_kill(image, TRUE);
  }
};

Error Refused(std::string message) { return Error(kErrUnsupportedImageFormat, std::move(message)); }

}  // namespace

bool Handles(std::string_view mime) { return !LoaderFamily(mime).empty(); }

bool IsUsable() { return g_abandoned.load() < kMaxAbandoned && Init().ok; }

int Abandoned() { return g_abandoned.load(); }

void SetLogger(const pellix::logger::LoggerPtr& logger) {
  std::lock_guard lock(LogMu());
  if (!Log()) Log() = logger;
}

namespace internal {

Status RunBounded(const pellix::Context& ctx, std::function<Status()> job, std::function<void()> on_stop) {
  struct Run {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Status> result;
    bool abandoned = false;
  };
  if (ctx.Done()) return Fail(ctx.Err());
  auto run = std::make_shared<Run>();
  std::thread worker;
  try {
    worker = std::thread([run, job = std::move(job)] {
      Status st = job();
      bool abandoned = false;
      {
        std::lock_guard lock(run->mu);
        run->result = std::move(st);
        abandoned = run->abandoned;
      }
      run->cv.notify_all();
      if (abandoned) g_abandoned.fetch_sub(1);
    });
  } catch (const std::system_error& e) {
    return Fail(Error(fmt::format("start thumbnail thread: {}", e.what())));
  }
  std::unique_lock lock(run->mu);
  if (pellix::Wait(ctx, run->cv, lock, [&] { return run->result.has_value(); })) {
    Status st = std::move(*run->result);
    lock.unlock();
    worker.join();
    return st;
  }
  lock.unlock();
  if (on_stop) on_stop();
  lock.lock();
  // A stopped evaluation ends at its next tile and is joined; a decoder stuck in one call
  // cannot be, and is left behind.
  if (run->cv.wait_for(lock, kStopGrace, [&] { return run->result.has_value(); })) {
    lock.unlock();
    worker.join();
  } else {
    run->abandoned = true;
    g_abandoned.fetch_add(1);
    lock.unlock();
    worker.detach();
  }
  return Fail(ctx.Err());
}

}  // namespace internal

Result<Header> ReadHeader(const pellix::Context& ctx, int fd, std::string_view mime) {
  const Library& lib = Init();
  if (!lib.ok) return Fail(Error(lib.why));
  if (!Handles(mime)) return Fail(Refused(fmt::format("no loader for {}", mime)));
  PX_ASSIGN_OR_RETURN(std::shared_ptr<UniqueFd> in, Reopen(fd));
  auto header = std::make_shared<Header>();
  const bool jpeg = mime == "image/jpeg";
  PX_TRY(internal::RunBounded(ctx, [in, header, jpeg]() -> Status {
    Ref<VipsSource> src(vips_source_new_from_descriptor(in->get()));
    if (src.p == nullptr) return Fail(Error(LibraryError("open source")));
    Ref<VipsImage> image;
    // The header only: the loaders decode nothing until pixels are asked for.
    const int rc = jpeg ? vips_jpegload_source(src.p, &image.p, nullptr) : vips_pngload_source(src.p, &image.p, nullptr);
    if (rc != 0 || image.p == nullptr) return Fail(Error(LibraryError(jpeg ? "jpegload" : "pngload")));
    header->width = vips_image_get_width(image.p);
    header->height = vips_image_get_height(image.p);
    header->bands = vips_image_get_bands(image.p);
    // The library's band formats are the header tool's numbers.
    const int format = static_cast<int>(vips_image_get_format(image.p));
    header->format = format >= 0 && format <= 9 ? static_cast<VipsBandFormat>(format) : VipsBandFormat::kNotSet;
    int interlaced = 0;
    header->interlaced = vips_image_get_typeof(image.p, "interlaced") != 0 &&
                         vips_image_get_int(image.p, "interlaced", &interlaced) == 0 && interlaced == 1;
    return pellix::Ok();
  }));
  return *header;
}

Status Thumbnail(const pellix::Context& ctx, int fd, std::string_view mime, int out_fd, std::int64_t size) {
  const Library& lib = Init();
  if (!lib.ok) return Fail(Error(lib.why));
  const std::string_view family = LoaderFamily(mime);
  if (family.empty()) return Fail(Refused(fmt::format("no loader for {}", mime)));
  if (size <= 0 || size > (1 << 20)) return Fail(Error(pellix::Kind::kInvalid, fmt::format("thumbnail size {}", size)));
  PX_ASSIGN_OR_RETURN(std::shared_ptr<UniqueFd> in, Reopen(fd));
  PX_ASSIGN_OR_RETURN(std::shared_ptr<UniqueFd> out, Dup(out_fd));
  auto killer = std::make_shared<Killer>();
  const int width = static_cast<int>(size);
  return internal::RunBounded(
      ctx,
      [in, out, killer, family, width]() -> Status {
        Ref<VipsSource> src(vips_source_new_from_descriptor(in->get()));
        if (src.p == nullptr) return Fail(Refused(LibraryError("open source")));
        // The loader the thumbnail operation would pick must be the sniffed type's.
        const char* loader = vips_foreign_find_load_source(src.p);
        if (loader == nullptr) return Fail(Refused(LibraryError("find loader")));
        if (!std::string_view(loader).starts_with(family)) {
          return Fail(Refused(fmt::format("content read by {}, not by the {} loader", loader, family)));
        }
        Ref<VipsImage> thumb;
        if (vips_thumbnail_source(src.p, &thumb.p, width, "height", 2 * width, "size", VIPS_SIZE_DOWN, "export_profile", "srgb",
                                  nullptr) != 0 ||
            thumb.p == nullptr) {
          return Fail(Refused(LibraryError("thumbnail")));
        }
        if (!killer->Arm(thumb.p)) return Fail(Error("stopped"));
        Ref<VipsTarget> target(vips_target_new_to_descriptor(out->get()));
        int rc = target.p == nullptr ? -1 : vips_image_write_to_target(thumb.p, JpegOutput().c_str(), target.p, nullptr);
        if (rc == 0) rc = vips_target_end(target.p);
        killer->Disarm();
        if (rc != 0) return Fail(Refused(LibraryError("jpegsave")));
        return pellix::Ok();
      },
      [killer] { killer->Stop(); });
}

}  // namespace tavix::pkg::thumbnail::libvips
