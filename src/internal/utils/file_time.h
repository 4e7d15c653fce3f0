// Access, birth and status-change times of a file, asked of the kernel with statx. A file
// system that keeps no birth time gives the other two with the failure
// "get btime <path>: not supported".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::utils {

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct FileTimes {
  FileTime atime{};
  FileTime btime{};
  FileTime ctime{};
};

struct FileTimesResult {
  FileTimes times;     // zero when the call failed; atime and ctime also without a birth time
  pellix::Status status;
};

// Links followed.
[[nodiscard]] FileTimesResult GetFileTime(const std::string& path);
// A link itself is measured.
[[nodiscard]] FileTimesResult GetFileTimeNoFollow(const std::string& path);
// `rel` beneath the open folder `root`, following links only while they stay inside it
// (the confined file system of the file handlers).
[[nodiscard]] FileTimesResult GetFileTimeBeneath(int root, std::string_view rel);

}  // namespace tavix::utils
