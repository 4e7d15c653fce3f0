/* A module of another entry table version than the daemon's, as a module left from an
 * older build would be: the tests check that it is refused before any entry runs (its
 * entries are null). */
#include "pkg/thumbnail/vipsmodule/abi.h"

static const struct tavix_vips_api kStale = {.abi = TAVIX_VIPS_ABI + 1, .size = sizeof(struct tavix_vips_api)};

__attribute__((visibility("default"))) const struct tavix_vips_api* tavix_vips_module(void) { return &kStale; }
