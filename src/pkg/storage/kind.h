// Which storage stack this console runs, "ZFS" or "Btrfs", decided once early in the
// start-up (before any manager that depends on it is built) and then only read.
//
// ZFS is expected when `forceZFS` is set or the hardware information file names the ZFS
// model; then the ZFS tools must answer with a compatible version, or the start-up stops:
// a console meant for ZFS never falls back to the other stack.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/storage/settings.h"
#include "pkg/storage/tools.h"

namespace tavix::pkg::storage {

inline constexpr std::string_view kFileSystemZFS = "ZFS";
inline constexpr std::string_view kFileSystemBtrfs = "Btrfs";

// The system id of the console model whose pools are ZFS.
inline constexpr std::int64_t kZfsModelSystemID = 0xA6F2;

// The decided type; empty before the decision.
[[nodiscard]] std::string GetFileSystemType();

// The hardware information file beneath the host root.
[[nodiscard]] std::string HardwareInfoPath(std::string_view host_root);
// key=value lines: trimmed, blank and "#" lines skipped, lines without "=" ignored, later
// keys override earlier ones.
[[nodiscard]] std::map<std::string, std::string> ParseHardwareInfo(std::string_view text);

struct ZFSVersionInfo {
  std::string raw;
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string full_version;
  bool compatible = false;
};

struct ZFSSystemInfo {
  bool zfs_available = false;
  bool zpool_available = false;
  std::optional<ZFSVersionInfo> version;
  std::vector<std::string> kernel_modules;
  std::vector<std::string> supported_features;
};

// Answers whether the ZFS tools exist and work, and what they report.
class ZfsDetector {
 public:
  virtual ~ZfsDetector() = default;
  virtual bool IsZFSAvailable() = 0;
  virtual ZFSSystemInfo GetSystemInfo() = 0;
};

// The detector over the ZFS tools of the tool folders, run without sudo, each bounded to 30 s.
[[nodiscard]] std::unique_ptr<ZfsDetector> NewZfsDetector(pellix::logger::LoggerPtr log, Tools tools);

// Reads `zfs version` output: numbers, full version and compatibility (2.1 and later 2.x).
[[nodiscard]] ZFSVersionInfo ParseZFSVersion(const pellix::logger::Logger& log, std::string_view output);

// nil when the ZFS tools answer and the version is compatible.
[[nodiscard]] pellix::Status ValidateZFSRequirements(const pellix::logger::Logger& log, ZfsDetector& detector);
// Whether shared drives with write-once retention can be made here: only on the console
// model whose pools are ZFS by default (`sysid`: the hardware's system id, 0 while the
// hardware manager has reported none) when the storage stack chosen at start is ZFS.
[[nodiscard]] bool WormSupported(std::string_view storage_kind, std::int64_t sysid);
// Whether this console should run ZFS.
[[nodiscard]] bool IsExpectedZFS(const pellix::logger::Logger& log, const Settings& settings);
// True for ZFS, false for Btrfs; an error ("validate ZFS requirements failed: ...") when ZFS
// is expected but cannot run: the start-up stops with it.
[[nodiscard]] pellix::Result<bool> IsSupportZFS(const pellix::logger::Logger& log, const Settings& settings,
                                                ZfsDetector& detector);

// The start-up step: while the type is empty, decides it and stores it. Fails when ZFS is
// expected but cannot run.
[[nodiscard]] pellix::Result<std::string> DecideFileSystemType(const pellix::logger::Logger& log,
                                                               const Settings& settings, ZfsDetector& detector);

// For tests: forgets the decision.
void ResetFileSystemTypeForTest();

}  // namespace tavix::pkg::storage
