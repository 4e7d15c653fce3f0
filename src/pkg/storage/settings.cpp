#include "pkg/storage/settings.h"

#include <algorithm>

#include "brevane/application/config.h"

namespace tavix::pkg::storage {

namespace {

Duration Interval(const brevane::application::Config& c, std::string_view key, Duration fallback) {
  Duration d = c.GetDuration(key);
  if (d.count() <= 0) return fallback;
  return std::max(d, kIntervalFloor);
}

}  // namespace

Settings LoadSettings(const brevane::application::Config& c, const std::string& host_root) {
  Settings s;
  s.force_zfs = c.GetBool("forceZFS");
  s.grpc_address = c.GetString("grpc.address");
  s.grpc_retry_interval = Interval(c, "grpc.retryInterval", s.grpc_retry_interval);
  s.grpc_staleness_check_interval = Interval(c, "grpc.stalenessCheckInterval", s.grpc_staleness_check_interval);
  s.grpc_staleness_threshold = Interval(c, "grpc.stalenessThreshold", s.grpc_staleness_threshold);
  // A threshold, not an interval: any positive value holds.
  if (Duration d = c.GetDuration("grpc.slowProcessingWarnThreshold"); d.count() > 0) {
    s.grpc_slow_processing_warn_threshold = d;
  }
  s.operation_timeout = Interval(c, "operationTimeout", s.operation_timeout);
  s.zfs_storage_import_service_check_interval =
      Interval(c, "zfs.storageImportServiceCheckInterval", s.zfs_storage_import_service_check_interval);
  // A hold-back period, not an interval: a set key counts whatever its value, so zero or
  // less holds nothing back. A value that is no duration keeps the default.
  if (c.Has("smartHealthDebouncePeriod")) {
    s.smart_health_debounce_period = c.GetDuration("smartHealthDebouncePeriod", s.smart_health_debounce_period);
  }
  if (auto paths = c.GetStringList("toolPaths"); !paths.empty()) s.tool_paths = std::move(paths);
  if (!host_root.empty()) s.host_root = host_root;
  return s;
}

}  // namespace tavix::pkg::storage
