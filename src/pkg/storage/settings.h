// The `storage` section of the configuration as the storage service reads it, each key
// with its default and, for loop intervals, a floor of one second.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace brevane::application {
class Config;
}

namespace tavix::pkg::storage {

using Duration = std::chrono::nanoseconds;

struct Settings {
  bool force_zfs = false;
  std::string grpc_address;
  Duration grpc_retry_interval = std::chrono::seconds(5);
  Duration grpc_staleness_check_interval = std::chrono::minutes(2);
  Duration grpc_staleness_threshold = std::chrono::minutes(15);
  Duration grpc_slow_processing_warn_threshold = std::chrono::milliseconds(200);
  Duration operation_timeout = std::chrono::minutes(6);
  Duration smart_health_debounce_period = std::chrono::minutes(2);
  // ZFS consoles: how often the console's storage import unit is asked for its state until
  // it is first active.
  Duration zfs_storage_import_service_check_interval = std::chrono::seconds(10);
  // The only folders the storage tools (and sudo) are taken from.
  std::vector<std::string> tool_paths = DefaultToolPaths();
  // Where the host's file system is seen; the hardware information file lies beneath it.
  std::string host_root = "/";

  static std::vector<std::string> DefaultToolPaths() {
    return {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  }
};

inline constexpr Duration kIntervalFloor = std::chrono::seconds(1);

// Reads the section (the `storage` section itself, not the whole document). An interval
// key that is absent, zero or negative takes its default; one below the floor is raised to
// it. The SMART health debounce period is taken as set, zero or negative included (nothing
// is then held back); it is 2 minutes only when the key is absent.
// `host_root` is the process-wide host-root setting.
[[nodiscard]] Settings LoadSettings(const brevane::application::Config& section, const std::string& host_root = "/");

}  // namespace tavix::pkg::storage
