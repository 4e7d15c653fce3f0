#include "pkg/thumbnail/libvips.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pellix/fileio/fd.h"
#include "pellix/process/module.h"
#include "pkg/thumbnail/vipsmodule/abi.h"

namespace tavix::pkg::thumbnail::libvips {

using pellix::Error;
using pellix::Fail;
using pellix::Result;
using pellix::Status;
using pellix::fileio::UniqueFd;

// A loaded and started module: its entry table, kept to the process end.
struct Library::Module {
  const tavix_vips_api* api = nullptr;
};

namespace {

// How long a stopped run is given to end before it counts as left behind.
constexpr auto kStopGrace = std::chrono::milliseconds(500);
// Room for one message of the library.
constexpr std::size_t kMessageSize = 1024;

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
void OnLibraryLog(const char* message) {
  std::lock_guard lock(LogMu());
  if (Log()) Log()->Debug("libvips: {}", message != nullptr ? message : "");
}

// The runs under way and whether the library was ended, for every loaded module.
struct Runs {
  std::mutex mu;
  int active = 0;
  bool shut = false;
  std::map<std::string, Result<std::shared_ptr<const Library>>> loaded;
  std::vector<const tavix_vips_api*> started;
};
Runs& State() {
  static auto* s = new Runs();  // lives to the process end, as the modules do
  return *s;
}

// One run of the library counted from its start to its end (which may come after its
// caller gave up on it).
class RunSlot {
 public:
  static Result<std::shared_ptr<RunSlot>> Take() {
    Runs& s = State();
    std::lock_guard lock(s.mu);
    if (s.shut) return Fail(Error("the image library was shut down"));
    ++s.active;
    return std::shared_ptr<RunSlot>(new RunSlot());
  }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  ~RunSlot() {
    Runs& s = State();
    std::lock_guard lock(s.mu);
    --s.active;
  }

 private:
  RunSlot() = default;
};

int TypeOf(std::string_view mime) {
  if (mime == "image/jpeg") return TAVIX_VIPS_JPEG;
  if (mime == "image/png") return TAVIX_VIPS_PNG;
  return 0;
}

Error Refused(std::string message) { return Error(kErrUnsupportedImageFormat, std::move(message)); }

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

// Loads and starts the module at `path`; called once per path, under the state's lock.
Result<const tavix_vips_api*> Open(const std::string& path) {
  PX_ASSIGN_OR_RETURN(const auto loaded, pellix::process::LoadModule(path, TAVIX_VIPS_ENTRY, "image library"));
  const auto* api = static_cast<const tavix_vips_api*>(loaded.table);
  if (api->abi != TAVIX_VIPS_ABI || api->size != sizeof(tavix_vips_api)) {
    const std::string why = fmt::format("entry table version {} of {} bytes, not version {} of {}", api->abi,
                                        api->size, TAVIX_VIPS_ABI, sizeof(tavix_vips_api));
    pellix::process::UnloadModule(loaded);  // nothing of it ran yet: it may go again
    return Fail(Error(fmt::format("image library module {}: {}", path, why)));
  }
  // Started, it stays: the libraries it brings cannot be unloaded.
  char err[kMessageSize] = {};
  if (api->init(OnLibraryLog, err, sizeof err) != TAVIX_VIPS_OK) {
    return Fail(Error(fmt::format("libvips init: {}", err)));
  }
  // Only the JPEG and PNG loaders may read anything in this process.
  if (api->block_loaders(err, sizeof err) != TAVIX_VIPS_OK) {
    return Fail(Error(fmt::format("block the image library's loaders: {}", err)));
  }
  return api;
}

// The module's answer as ours: a refusal is an unsupported image format.
Status Answer(int rc, const char* err) {
  switch (rc) {
    case TAVIX_VIPS_OK: return pellix::Ok();
    case TAVIX_VIPS_REFUSED: return Fail(Refused(err));
    default: return Fail(Error(err));
  }
}

}  // namespace

std::string ModuleBesideExecutable() { return pellix::process::BesideExecutable(kModuleName); }

bool Handles(std::string_view mime) { return TypeOf(mime) != 0; }

int Abandoned() { return g_abandoned.load(); }

void SetLogger(const pellix::logger::LoggerPtr& logger) {
  std::lock_guard lock(LogMu());
  if (!Log()) Log() = logger;
}

void Shutdown() {
  Runs& s = State();
  std::lock_guard lock(s.mu);
  if (s.shut) return;
  s.shut = true;
  // A run left behind may still be inside the library: then it is left as it is, to the
  // process end.
  if (s.active != 0) return;
  for (const tavix_vips_api* api : s.started) api->shutdown();
}

Result<std::shared_ptr<const Library>> Library::Load(const std::string& path) {
  Runs& s = State();
  std::lock_guard lock(s.mu);
  if (auto it = s.loaded.find(path); it != s.loaded.end()) return it->second;
  Result<std::shared_ptr<const Library>> lib = [&]() -> Result<std::shared_ptr<const Library>> {
    if (s.shut) return Fail(Error("the image library was shut down"));
    PX_ASSIGN_OR_RETURN(const tavix_vips_api* api, Open(path));
    s.started.push_back(api);
    auto* module = new Module{api};  // lives to the process end, as the module does
    return std::shared_ptr<const Library>(std::make_shared<const Library>(module));
  }();
  s.loaded.emplace(path, lib);
  return lib;
}

bool Library::IsUsable() const {
  if (g_abandoned.load() >= kMaxAbandoned) return false;
  Runs& s = State();
  std::lock_guard lock(s.mu);
  return !s.shut;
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

Result<Header> Library::ReadHeader(const pellix::Context& ctx, int fd, std::string_view mime) const {
  const int type = TypeOf(mime);
  if (type == 0) return Fail(Refused(fmt::format("no loader for {}", mime)));
  PX_ASSIGN_OR_RETURN(std::shared_ptr<UniqueFd> in, Reopen(fd));
  PX_ASSIGN_OR_RETURN(std::shared_ptr<RunSlot> slot, RunSlot::Take());
  auto header = std::make_shared<Header>();
  const tavix_vips_api* api = module_->api;
  PX_TRY(internal::RunBounded(ctx, [api, slot, in, header, type]() -> Status {
    tavix_vips_header h{};
    char err[kMessageSize] = {};
    PX_TRY(Answer(api->read_header(in->get(), type, &h, err, sizeof err), err));
    header->width = h.width;
    header->height = h.height;
    header->bands = h.bands;
    // The library's band formats are the header tool's numbers.
    header->format = h.format >= 0 && h.format <= 9 ? static_cast<VipsBandFormat>(h.format) : VipsBandFormat::kNotSet;
    header->interlaced = h.interlaced != 0;
    return pellix::Ok();
  }));
  return *header;
}

Status Library::Thumbnail(const pellix::Context& ctx, int fd, std::string_view mime, int out_fd, std::int64_t size) const {
  const int type = TypeOf(mime);
  if (type == 0) return Fail(Refused(fmt::format("no loader for {}", mime)));
  if (size <= 0 || size > (1 << 20)) return Fail(Error(pellix::Kind::kInvalid, fmt::format("thumbnail size {}", size)));
  PX_ASSIGN_OR_RETURN(std::shared_ptr<UniqueFd> in, Reopen(fd));
  PX_ASSIGN_OR_RETURN(std::shared_ptr<UniqueFd> out, Dup(out_fd));
  const tavix_vips_api* api = module_->api;
  std::shared_ptr<tavix_vips_run> run(api->run_new(), api->run_free);
  if (!run) return Fail(Error("thumbnail run: out of memory"));
  PX_ASSIGN_OR_RETURN(std::shared_ptr<RunSlot> slot, RunSlot::Take());
  const int width = static_cast<int>(size);
  return internal::RunBounded(
      ctx,
      [api, slot, run, in, out, type, width]() -> Status {
        char err[kMessageSize] = {};
        const std::string output = JpegOutput();
        return Answer(api->thumbnail(run.get(), in->get(), type, out->get(), width, 2 * width, output.c_str(), err, sizeof err),
                      err);
      },
      [api, run] { api->run_stop(run.get()); });
}

}  // namespace tavix::pkg::thumbnail::libvips
