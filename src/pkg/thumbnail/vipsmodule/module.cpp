// The image library's side of the in-process thumbnails, built as a module of its own
// (tavix-drive-vips.so) and loaded by the daemon at its first in-process picture: only
// this file links libvips. The entries are described in abi.h; the rules they keep (the
// loaders blocked, the sniffed type's loader only, descriptors only, no operation cache)
// are the daemon's, in pkg/thumbnail/libvips.h.
#include "pkg/thumbnail/vipsmodule/abi.h"

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

namespace {

std::atomic<tavix_vips_log_fn> g_log{nullptr};

void OnLibraryLog(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* message, gpointer /*data*/) {
  if (tavix_vips_log_fn log = g_log.load()) log(message != nullptr ? message : "");
}

void Put(char* err, size_t size, std::string_view text) {
  if (err == nullptr || size == 0) return;
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(err, text.data(), n);
  err[n] = '\0';
}

// The library's error buffer is one for the process: read and cleared under a lock, as
// "<what>: <the library's text>" on one line.
int LibraryError(int code, std::string_view what, char* err, size_t size) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  Put(err, size, text.empty() ? std::string(what) : std::string(what) + ": " + text);
  return code;
}

const char* Family(int type) {
  switch (type) {
    case TAVIX_VIPS_JPEG: return "VipsForeignLoadJpeg";
    case TAVIX_VIPS_PNG: return "VipsForeignLoadPng";
    default: return nullptr;
  }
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

struct Started {
  int code = TAVIX_VIPS_OK;
  std::string why;
};

int Init(tavix_vips_log_fn log, char* err, size_t size) {
  g_log.store(log);
  static const Started started = [] {
    Started s;
    if (vips_init("tavix-drive") != 0) {
      char buf[1024];
      s.code = LibraryError(TAVIX_VIPS_FAILED, "libvips init", buf, sizeof buf);
      s.why = buf;
      return s;
    }
    // One thread decodes one picture (its loader reads in order anyway); pictures side by
    // side come from the thumbnail workers. The library keeps the threads it started for
    // the next picture, so this bounds them too.
    vips_concurrency_set(1);
    // Nothing of a picture is kept after its run: no operation cache.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), OnLibraryLog, nullptr);
    return s;
  }();
  if (started.code != TAVIX_VIPS_OK) Put(err, size, started.why);
  return started.code;
}

int BlockLoaders(char* /*err*/, size_t /*size*/) {
  vips_block_untrusted_set(TRUE);
  vips_operation_block_set("VipsForeignLoad", TRUE);
  vips_operation_block_set("VipsForeignLoadJpeg", FALSE);
  vips_operation_block_set("VipsForeignLoadPng", FALSE);
  return TAVIX_VIPS_OK;
}

int ReadHeader(int fd, int type, tavix_vips_header* out, char* err, size_t size) {
  if (Family(type) == nullptr || out == nullptr) {
    Put(err, size, "no loader for this type");
    return TAVIX_VIPS_REFUSED;
  }
  Ref<VipsSource> src(vips_source_new_from_descriptor(fd));
  if (src.p == nullptr) return LibraryError(TAVIX_VIPS_FAILED, "open source", err, size);
  Ref<VipsImage> image;
  // The header only: the loaders decode nothing until pixels are asked for.
  const bool jpeg = type == TAVIX_VIPS_JPEG;
  const int rc = jpeg ? vips_jpegload_source(src.p, &image.p, nullptr) : vips_pngload_source(src.p, &image.p, nullptr);
  if (rc != 0 || image.p == nullptr) return LibraryError(TAVIX_VIPS_FAILED, jpeg ? "jpegload" : "pngload", err, size);
  out->width = vips_image_get_width(image.p);
  out->height = vips_image_get_height(image.p);
  out->bands = vips_image_get_bands(image.p);
  out->format = static_cast<int32_t>(vips_image_get_format(image.p));
  int interlaced = 0;
  out->interlaced = vips_image_get_typeof(image.p, "interlaced") != 0 &&
                    vips_image_get_int(image.p, "interlaced", &interlaced) == 0 && interlaced == 1;
  return TAVIX_VIPS_OK;
}

}  // namespace

// The image a run is evaluating, which a stop from the waiting thread kills.
struct tavix_vips_run {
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

namespace {

tavix_vips_run* RunNew() { return new (std::nothrow) tavix_vips_run(); }
void RunStop(tavix_vips_run* run) {
  if (run != nullptr) run->Stop();
}
void RunFree(tavix_vips_run* run) { delete run; }

int Thumbnail(tavix_vips_run* run, int in_fd, int type, int out_fd, int width, int height, const char* output, char* err,
              size_t size) {
  const char* family = Family(type);
  if (run == nullptr || family == nullptr || output == nullptr || width <= 0 || height <= 0) {
    Put(err, size, "bad thumbnail request");
    return TAVIX_VIPS_FAILED;
  }
  Ref<VipsSource> src(vips_source_new_from_descriptor(in_fd));
  if (src.p == nullptr) return LibraryError(TAVIX_VIPS_REFUSED, "open source", err, size);
  // The loader the thumbnail operation would pick must be the sniffed type's.
  const char* loader = vips_foreign_find_load_source(src.p);
  if (loader == nullptr) return LibraryError(TAVIX_VIPS_REFUSED, "find loader", err, size);
  if (!std::string_view(loader).starts_with(family)) {
    Put(err, size, std::string("content read by ") + loader + ", not by the " + family + " loader");
    return TAVIX_VIPS_REFUSED;
  }
  Ref<VipsImage> thumb;
  if (vips_thumbnail_source(src.p, &thumb.p, width, "height", height, "size", VIPS_SIZE_DOWN, "export_profile", "srgb",
                            nullptr) != 0 ||
      thumb.p == nullptr) {
    return LibraryError(TAVIX_VIPS_REFUSED, "thumbnail", err, size);
  }
  if (!run->Arm(thumb.p)) {
    Put(err, size, "stopped");
    return TAVIX_VIPS_STOPPED;
  }
  Ref<VipsTarget> target(vips_target_new_to_descriptor(out_fd));
  int rc = target.p == nullptr ? -1 : vips_image_write_to_target(thumb.p, output, target.p, nullptr);
  if (rc == 0) rc = vips_target_end(target.p);
  run->Disarm();
  if (rc != 0) return LibraryError(TAVIX_VIPS_REFUSED, "jpegsave", err, size);
  return TAVIX_VIPS_OK;
}

void Shutdown() { vips_shutdown(); }

constexpr tavix_vips_api kApi = {
    .abi = TAVIX_VIPS_ABI,
    .size = sizeof(tavix_vips_api),
    .init = Init,
    .block_loaders = BlockLoaders,
    .read_header = ReadHeader,
    .run_new = RunNew,
    .run_stop = RunStop,
    .run_free = RunFree,
    .thumbnail = Thumbnail,
    .shutdown = Shutdown,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const tavix_vips_api* tavix_vips_module(void) { return &kApi; }
