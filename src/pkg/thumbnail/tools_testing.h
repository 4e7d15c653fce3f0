// Helpers of the generator's tests: the real tools' settings, making pictures with the
// real tools and reading back a thumbnail's size with the header tool.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/process/process.h"
#include "pkg/thumbnail/generator.h"
#include "pkg/thumbnail/libvips.h"
#include "pkg/thumbnail/module_testing.h"

namespace tavix::pkg::thumbnail::testing {

// The tools at their Debian paths; JPEG and PNG pictures in the process (by the module of
// this build) when asked.
inline Options RealTools(bool in_process = false) {
  return Options{.ffmpeg = {.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"},
                 .vips = "/usr/bin/vips",
                 .vipsheader = "/usr/bin/vipsheader",
                 .consumed_memory_target = 256 << 20,
                 .in_process = in_process,
                 .vips_module = kModule};
}

// The module of this build, loaded.
inline std::shared_ptr<const libvips::Library> Module() {
  auto lib = libvips::Library::Load(kModule);
  EXPECT_TRUE(lib) << lib.error().message();
  return lib ? *lib : nullptr;
}

// Runs a tool that must succeed (making a fixture).
inline void Tool(std::vector<std::string> argv) {
  pellix::process::Command cmd{.name = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  auto out = pellix::process::RunCombined(pellix::Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().message();
}

inline void Write(const std::filesystem::path& p, std::string_view bytes,
                  std::filesystem::perms perms = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << bytes;
  std::filesystem::permissions(p, perms);
}

// Width and height of an image, read by the real header tool.
inline std::pair<std::int64_t, std::int64_t> Size(const std::filesystem::path& p) {
  auto out =
      pellix::process::RunOutput(pellix::Context::Background(), {.name = "/usr/bin/vipsheader", .args = {p.string(), "-a"}});
  EXPECT_TRUE(out) << out.error().message();
  if (!out) return {0, 0};
  auto h = ParseHeader(*out);
  EXPECT_TRUE(h);
  return h ? std::pair{h->width, h->height} : std::pair<std::int64_t, std::int64_t>{0, 0};
}

inline std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavix::pkg::thumbnail::testing
