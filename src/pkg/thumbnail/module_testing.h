// For tests that make pictures in the process: the image library's module of this build
// (a test program does not sit beside it; link pkg_thumbnail_testmodule), and the
// library's end with the test program, as it ends with the daemon's stop: its threads are
// gone before the sanitizer's leak check reads what threads hold.
#pragma once

#include <gtest/gtest.h>

#include "pkg/thumbnail/libvips.h"

namespace tavix::pkg::thumbnail::testing {

inline constexpr const char* kModule = TAVIX_TEST_VIPS_MODULE;

class EndTheLibrary final : public ::testing::Environment {
 public:
  void TearDown() override { libvips::Shutdown(); }
};
inline ::testing::Environment* const kEndTheLibrary = ::testing::AddGlobalTestEnvironment(new EndTheLibrary());

}  // namespace tavix::pkg::thumbnail::testing
