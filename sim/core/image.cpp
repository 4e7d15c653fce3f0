#include "sim/core/image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "pellix/context.h"
#include "pellix/process/process.h"

namespace tavsim::core {
namespace {

const std::vector<std::string> kToolDirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

pellix::Result<std::string> Tool(std::string name, std::vector<std::string> args) {
  pellix::process::Command cmd{.name = std::move(name), .args = std::move(args), .search_dirs = kToolDirs};
  cmd.output_limit = 1u << 20;
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::minutes(2));
  auto out = pellix::process::RunCombined(ctx, cmd);
  cancel();
  return out;
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) != 0) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The kernel lets a loop device go once its last user has: on a busy machine that comes a
// moment after the unmount or the detach returned. True once `dev` (every device, when
// empty) has left the image, or the devices can no longer be read; false once `within`
// has passed (each look asks losetup, so the time, not the number of looks, bounds it).
bool AwaitReleased(const std::string& image, const std::string& dev, std::chrono::milliseconds within = kReleaseWait) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (true) {
    auto left = LoopDevicesOf(image);
    if (!left) return true;
    if (dev.empty() ? left->empty() : std::find(left->begin(), left->end(), dev) == left->end()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// mkfs.btrfs first asks every mounted loop device for its backing file, to be sure the
// target is not mounted; a device another image is letting go of just then cannot answer
// and the tool gives up. The file is new and ours, so that answer is asked for again.
pellix::Result<std::string> MakeFileSystem(const std::string& file) {
  auto made = Tool("mkfs.btrfs", {"--quiet", "--force", "--", file});
  for (int i = 0; i < 5 && !made && made.error().message().find("cannot check mount status") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    made = Tool("mkfs.btrfs", {"--quiet", "--force", "--", file});
  }
  return made;
}

}  // namespace

std::string ImagePoolsUnavailable() {
  if (::geteuid() != 0) return "image pools need root";
  if (!FileExists("/dev/loop-control")) return "image pools need a loop device (/dev/loop-control)";
  std::ifstream fs("/proc/filesystems");
  std::string line;
  bool btrfs = false;
  while (std::getline(fs, line)) {
    if (line.size() >= 5 && line.substr(line.size() - 5) == "btrfs") btrfs = true;
  }
  if (!btrfs) return "image pools need Btrfs in the kernel (/proc/filesystems)";
  pellix::process::Command mkfs{.name = "mkfs.btrfs", .search_dirs = kToolDirs};
  if (!pellix::process::LookPath(mkfs)) return "image pools need mkfs.btrfs (btrfs-progs)";
  return "";
}

pellix::Result<std::vector<std::string>> LoopDevicesOf(const std::string& image) {
  std::vector<std::string> devices;
  if (!FileExists(image)) return devices;
  PX_ASSIGN_OR_RETURN(std::string out, Tool("losetup", {"--noheadings", "--output", "NAME", "--associated", image}));
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("/dev/loop")) devices.push_back(line);
  }
  return devices;
}

pellix::Result<std::vector<std::string>> MountPointsOf(const std::string& device) {
  std::ifstream info("/proc/self/mountinfo");
  if (!info) return pellix::Failf("read /proc/self/mountinfo");
  std::ostringstream text;
  text << info.rdbuf();
  return MountPointsIn(text.str(), device);
}

std::vector<std::string> MountPointsIn(std::string_view mountinfo, const std::string& device) {
  std::istringstream info{std::string(mountinfo)};
  std::vector<std::string> points;
  std::string line;
  while (std::getline(info, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 2 >= f.end()) continue;
    if (Unescape(*(dash + 2)) == device) points.push_back(Unescape(f[4]));
  }
  // Innermost first, so that nested mounts go before the ones they lie on.
  std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return points;
}

pellix::Status ClearStaleImage(const std::string& image, std::chrono::milliseconds wait) {
  PX_ASSIGN_OR_RETURN(auto devices, LoopDevicesOf(image));
  for (const auto& dev : devices) {
    PX_ASSIGN_OR_RETURN(auto points, MountPointsOf(dev));
    for (const auto& point : points) {
      if (!Tool("umount", {"--", point})) {
        // Something still holds a file open there: detach it now, it goes when released.
        if (auto lazy = Tool("umount", {"--lazy", "--", point}); !lazy) {
          return pellix::Fail(pellix::Wrapf(lazy.error(), "unmount {} of {}", point, image));
        }
      }
    }
    // An unmount frees a device mount made itself; one attached otherwise is freed here.
    if (auto left = LoopDevicesOf(image); left && std::find(left->begin(), left->end(), dev) != left->end()) {
      // A device set to clear itself on its last close may be going by itself just now:
      // the kernel refuses its detach then, and that is no failure once it has gone.
      if (auto st = Tool("losetup", {"--detach", dev}); !st && !AwaitReleased(image, dev)) {
        return pellix::Fail(pellix::Wrapf(st.error(), "free {} of {}", dev, image));
      }
    }
  }
  // Waited for a while (a device still held open through a lazy unmount goes later, by
  // itself).
  (void)AwaitReleased(image, "", wait);
  return pellix::Ok();
}

pellix::Status AttachImage(const std::string& image, const std::string& mount_point, std::int64_t bytes) {
  if (auto why = ImagePoolsUnavailable(); !why.empty()) return pellix::Failf("{}", why);
  if (bytes <= 0) bytes = kDefaultImageBytes;
  PX_TRY(ClearStaleImage(image));
  if (!FileExists(image)) {
    const std::string part = image + ".new";
    ::unlink(part.c_str());
    auto made = Tool("truncate", {"--size", std::to_string(bytes), "--", part});
    if (made) made = MakeFileSystem(part);
    if (!made) {
      ::unlink(part.c_str());
      return pellix::Fail(pellix::Wrapf(made.error(), "make the image {}", image));
    }
    if (::rename(part.c_str(), image.c_str()) != 0) {
      ::unlink(part.c_str());
      return pellix::Failf("make the image {}: rename failed", image);
    }
  }
  if (auto st = Tool("mount", {"-o", "loop", "-t", "btrfs", "--", image, mount_point}); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "mount {} on {}", image, mount_point));
  }
  return pellix::Ok();
}

pellix::Status DetachImage(const std::string& image, std::chrono::milliseconds wait) {
  return ClearStaleImage(image, wait);
}

}  // namespace tavsim::core
