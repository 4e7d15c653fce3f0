// The image library in the daemon's own process, for the two picture types that most
// thumbnails are made of (JPEG and PNG): the header is read and the thumbnail made by
// libvips itself, with the same loaders, operation and JPEG settings as `vipsheader -a` and
// `vips thumbnail`, without starting two programs per picture.
//
// The library is not linked into the daemon: it lives in a module of ours
// (tavix-drive-vips.so, built from vipsmodule/), loaded with RTLD_NOW | RTLD_LOCAL at the
// first in-process picture from beside the daemon's executable (/proc/self/exe; never a
// path from the environment or the working folder). A daemon that makes no picture maps
// none of the library and of the hundred libraries it brings. A module that cannot be
// loaded or started leaves the pictures to the tools.
//
// What keeps it as safe as the tools:
//   - only the JPEG and PNG loaders exist for it: every other loader of the library (those
//     that follow a file's content to other files or programs among them) is blocked
//     process-wide when the module starts, and a picture whose content the library would
//     hand to another loader than its sniffed type's is refused;
//   - the library reads the picture from a descriptor of ours, reopened from the caller's
//     (its own offset), and writes the JPEG into a descriptor of ours: no path reaches it;
//   - each run goes on a thread of its own, and the caller waits only as long as its
//     context allows: an ended context stops the library's evaluation, and a decoder that
//     does not return is left behind (counted) while the caller gets the context's error.
//     While kMaxAbandoned runs are left behind, IsUsable() is false and the generator
//     goes back to the tools, which can be killed;
//   - the operation cache is off, so nothing of a picture outlives its run.
//
//   PX_ASSIGN_OR_RETURN(auto lib, libvips::Library::Load(libvips::ModuleBesideExecutable()));
//   if (libvips::Handles(mime) && lib->IsUsable()) {
//     PX_ASSIGN_OR_RETURN(Header h, lib->ReadHeader(ctx, fd, mime));
//     PX_TRY(lib->Thumbnail(ctx, fd, mime, out_fd, 256));
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/thumbnail/generator.h"

namespace tavix::pkg::thumbnail::libvips {

// Runs left behind at most before the generator goes back to the tools.
inline constexpr int kMaxAbandoned = 4;
// The module's file name, beside the daemon's executable.
inline constexpr std::string_view kModuleName = "tavix-drive-vips.so";

// The module beside the running executable: the folder of /proc/self/exe's target and
// kModuleName; "" when the link cannot be read.
[[nodiscard]] std::string ModuleBesideExecutable();

// Whether the in-process loaders take pictures of this sniffed type ("image/jpeg",
// "image/png").
[[nodiscard]] bool Handles(std::string_view mime);
// Runs whose callers gave up while the library still worked on them.
[[nodiscard]] int Abandoned();
// Where the library's own warnings go (the thumbnail topic); the first call wins.
void SetLogger(const pellix::logger::LoggerPtr& logger);
// Ends the loaded library (its threads and buffers) when no run of it is under way, at the
// daemon's stop; from then on no run starts and IsUsable() is false, so pictures go to the
// tools. Safe to call more than once, and without a library loaded.
void Shutdown();

// The image library's module, loaded once per path for the life of the process (a module
// that brings glib is never unloaded).
class Library {
 public:
  struct Module;
  // The module at `path`, loaded, checked (its entry table's version) and started at the
  // first call for that path; later calls answer the same, the failure's reason included.
  [[nodiscard]] static pellix::Result<std::shared_ptr<const Library>> Load(const std::string& path);

  // Whether the library may take a picture now: fewer than kMaxAbandoned runs left behind
  // and not shut down.
  [[nodiscard]] bool IsUsable() const;
  // The header of the picture open at `fd`, read by the loader of `mime`: what
  // `vipsheader -a` prints of it. A picture the loader cannot read fails with the library's
  // message.
  [[nodiscard]] pellix::Result<Header> ReadHeader(const pellix::Context& ctx, int fd, std::string_view mime) const;
  // Writes the thumbnail of the picture open at `fd` into `out_fd` as `vips thumbnail` does
  // with VipsThumbnailArgs (at most size x 2*size, never enlarged, sRGB, JPEG quality 80,
  // optimised coding, metadata stripped, transparency on white). A picture the library
  // cannot read or would read with another loader than its type's fails with
  // kErrUnsupportedImageFormat; an ended context with the context's error.
  [[nodiscard]] pellix::Status Thumbnail(const pellix::Context& ctx, int fd, std::string_view mime, int out_fd,
                                         std::int64_t size) const;

  explicit Library(const Module* module) : module_(module) {}

 private:
  const Module* module_;
};

namespace internal {
// Runs `job` on a thread of its own and waits for it as long as `ctx` allows, joining the
// thread when the job has ended. When the context ends first, `on_stop` runs (from the
// waiting thread) and the context's error is returned; a job that has not ended half a
// second later goes on unjoined, counted in Abandoned() until it ends. Exposed for tests.
[[nodiscard]] pellix::Status RunBounded(const pellix::Context& ctx, std::function<pellix::Status()> job,
                                        std::function<void()> on_stop = {});
}  // namespace internal

}  // namespace tavix::pkg::thumbnail::libvips
