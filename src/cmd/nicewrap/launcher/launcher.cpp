#include "cmd/nicewrap/launcher/launcher.h"

#include <limits.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace nicewrap {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FFmpegCandidate CheckFFmpegExecutable(const std::string& dir) {
  FFmpegCandidate c{dir == "/" ? "/ffmpeg" : dir + "/ffmpeg", std::nullopt};
  struct stat st {};
  if (::stat(c.path.c_str(), &st) != 0) c.stat_error = Errno("stat " + c.path);
  return c;
}

std::expected<std::string, std::string> GetFFmpegPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(Errno("readlink /proc/self/exe"));
  const std::string exe(buf, static_cast<std::size_t>(n));

  if (auto beside = CheckFFmpegExecutable(DirOf(exe)); !beside.stat_error) return beside.path;

  char* resolved = ::realpath(exe.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(Errno("resolve " + exe));
  const std::string real(resolved);
  std::free(resolved);
  auto second = CheckFFmpegExecutable(DirOf(real));
  if (second.stat_error) return std::unexpected(*second.stat_error);
  return second.path;
}

std::string Launch(int argc, char** argv) {
  auto ffmpeg = GetFFmpegPath();
  if (!ffmpeg) return ffmpeg.error();

  // Both before the replacement: the transcoder never runs at normal priority or on CPU 0.
  if (::setpriority(PRIO_PROCESS, 0, 19) != 0) return Errno("set priority");
  // A 1,024-bit mask whose first word is 0xE: CPUs 1, 2 and 3.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(1, &cpus);
  CPU_SET(2, &cpus);
  CPU_SET(3, &cpus);
  if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) return Errno("set CPU affinity");

  std::vector<char*> args(argv, argv + argc);
  if (args.empty()) args.push_back(nullptr);
  args[0] = ffmpeg->data();
  args.push_back(nullptr);
  char* no_env[] = {nullptr};
  ::execve(ffmpeg->c_str(), args.data(), no_env);
  return Errno("exec " + *ffmpeg);
}

}  // namespace nicewrap
