// The ledger row built from a file's facts (as a rebuild reads them off the drive): any
// inode, times and attributes give a row whose path lies in the drive, whose expiry is
// absent exactly for the forever access time, and whose lock time is the change time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/worm/daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavix::worm;
  if (size < 3 * sizeof(std::int64_t)) return 0;
  std::int64_t ino, ctime_us, atime_sec;
  std::memcpy(&ino, data, 8);
  std::memcpy(&ctime_us, data + 8, 8);
  std::memcpy(&atime_sec, data + 16, 8);
  const std::string name(reinterpret_cast<const char*>(data) + 24, size - 24);
  // A file name read off a drive never holds a NUL.
  if (name.find('\0') != std::string::npos) return 0;
  FileFacts f;
  f.ino = ino;
  f.type = FileType::kRegular;
  f.ctime = Time(std::chrono::microseconds(ctime_us % (std::int64_t{1} << 52)));
  f.atime_sec = atime_sec % 2 == 0 ? kForeverAtimeSec : atime_sec % (std::int64_t{1} << 33);
  f.atime = Time(std::chrono::seconds(f.atime_sec % (std::int64_t{1} << 33)));
  f.immutable = (ino & 1) != 0;
  f.append_only = (ino & 2) != 0;
  const std::string root = "/volume/p/d/.data";
  const std::string abs = JoinRoot(root, "/" + name);
  const auto row = LockedFileRow(root, abs, f, f.immutable ? "immutable" : "appendOnly", {1, 2, 2}, {});
  if (row.file.path.empty() || row.file.path.front() != '/') std::abort();
  if (row.file.ino != ino || row.file.locked_at != f.ctime) std::abort();
  if ((f.atime_sec == kForeverAtimeSec) != !row.file.expires_at) std::abort();
  if (JoinRoot(root, row.file.path) != abs) std::abort();
  return 0;
}
