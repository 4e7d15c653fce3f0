/* The entry table of the image library's module (tavix-drive-vips.so): the one symbol it
 * exports, tavix_vips_module(), returns it. The daemon loads the module at its first
 * in-process picture (pkg/thumbnail/libvips.h), so that libvips and the libraries it
 * brings are neither mapped nor relocated in a daemon that makes no picture.
 *
 * Plain C types only: the module and the daemon are built together, but the table is
 * checked by its version and size before any entry is called. Every entry is synchronous;
 * the daemon's side runs them on threads of its own and bounds how long it waits.
 * Messages are written NUL-terminated into the caller's buffer (cut to its size). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever an entry or a structure below changes. */
#define TAVIX_VIPS_ABI 1
/* The entry point's name, for dlsym. */
#define TAVIX_VIPS_ENTRY "tavix_vips_module"

/* What an entry answers. */
enum {
  TAVIX_VIPS_OK = 0,
  TAVIX_VIPS_REFUSED = 1, /* the picture is not read (damaged, or content of another type) */
  TAVIX_VIPS_FAILED = 2,  /* anything else (the library, a descriptor) */
  TAVIX_VIPS_STOPPED = 3  /* the run was stopped */
};

/* The two picture types the module reads; each has its one loader family. */
enum { TAVIX_VIPS_JPEG = 1, TAVIX_VIPS_PNG = 2 };

struct tavix_vips_header {
  int64_t width, height, bands;
  int32_t format; /* the library's band format number, -1 when unknown */
  int32_t interlaced;
};

/* One thumbnail run, which another thread may stop while it evaluates. */
struct tavix_vips_run;

/* Where the library's own warnings go. */
typedef void (*tavix_vips_log_fn)(const char* message);

struct tavix_vips_api {
  uint32_t abi;  /* TAVIX_VIPS_ABI */
  uint32_t size; /* sizeof(struct tavix_vips_api) */
  /* Starts the library once for the process: one thread per picture, no operation cache,
   * warnings to `log` (may be null). */
  int (*init)(tavix_vips_log_fn log, char* err, size_t err_size);
  /* Blocks every loader of the library process-wide, and untrusted operations, then lets
   * the JPEG and PNG loaders through again. Called right after init; a failure leaves the
   * module unusable. */
  int (*block_loaders)(char* err, size_t err_size);
  /* The header of the picture open at `fd` (read by its own descriptor's offset), by the
   * loader of `type`. */
  int (*read_header)(int fd, int type, struct tavix_vips_header* out, char* err, size_t err_size);
  struct tavix_vips_run* (*run_new)(void);
  /* Stops the run's evaluation at its next tile (any thread, any time before run_free). */
  void (*run_stop)(struct tavix_vips_run* run);
  void (*run_free)(struct tavix_vips_run* run);
  /* Writes the thumbnail of the picture open at `in_fd` into `out_fd`: at most width x
   * height, never enlarged, sRGB, saved by the format string `output` (".jpg[...]"). A
   * picture whose content the library would hand to another loader than the type's is
   * refused. */
  int (*thumbnail)(struct tavix_vips_run* run, int in_fd, int type, int out_fd, int width, int height,
                   const char* output, char* err, size_t err_size);
  /* Ends the library (its threads and buffers); nothing may be called afterwards. */
  void (*shutdown)(void);
};

const struct tavix_vips_api* tavix_vips_module(void);

#ifdef __cplusplus
}
#endif
