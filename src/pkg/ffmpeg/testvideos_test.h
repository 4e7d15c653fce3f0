// Short test videos for the tests of stream managers, made with the transcoder's own test
// sources the first time a test asks for one by name, and kept for the test process.
//
//   fs::copy_file(ffmpeg::testing::Video("h264-aac.mp4"), dst);
//   std::string bytes = ffmpeg::testing::VideoBytes("hevc.mp4");
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/process/process.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::ffmpeg::testing {

// The transcoder arguments of each video.
inline const std::map<std::string, std::vector<std::string>, std::less<>>& VideoRecipes() {
  static const auto* r = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"h264-aac.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=4", "-f", "lavfi", "-i",
        "sine=frequency=440:duration=4", "-c:v", "libx264", "-g", "10", "-c:a", "aac", "-shortest"}},
      {"h264.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "libx264"}},
      {"hevc.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "libx265", "-x265-params",
        "log-level=none"}},
      {"h264-mp3.mkv",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i", "sine=duration=1",
        "-c:v", "libx264", "-c:a", "libmp3lame", "-shortest"}},
      {"aac.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac"}},
  };
  return *r;
}

// The path of the named video (one of VideoRecipes), made on first use.
inline std::filesystem::path Video(std::string_view name) {
  static std::mutex mu;
  static auto* dir = new pellix::testing::TempDir("videos");
  static auto* made = new std::map<std::string, std::filesystem::path, std::less<>>();
  std::lock_guard g(mu);
  if (auto it = made->find(name); it != made->end()) return it->second;
  const auto recipe = VideoRecipes().find(name);
  if (recipe == VideoRecipes().end()) {
    ADD_FAILURE() << "no test video " << name;
    return {};
  }
  const auto path = *dir / name;
  std::vector<std::string> args{"-loglevel", "error", "-nostdin"};
  args.insert(args.end(), recipe->second.begin(), recipe->second.end());
  args.push_back(path.string());
  auto r = pellix::process::RunCombined(pellix::Context::Background(),
                                        pellix::process::Command{.name = "/usr/bin/ffmpeg", .args = args});
  if (!r) ADD_FAILURE() << "making " << name << ": " << r.error().message();
  made->emplace(std::string(name), path);
  return path;
}

// The named video's bytes.
inline std::string VideoBytes(std::string_view name) {
  std::ifstream in(Video(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tavix::ffmpeg::testing
