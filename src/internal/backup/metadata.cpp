#include "internal/backup/metadata.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <boost/json.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pellix/path/path.h"

namespace tavix::backup {

namespace json = boost::json;

namespace {

// A history grows by one entry per backup; a file past this is no history of ours.
constexpr std::size_t kMaxFile = 16 << 20;

}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& v, const BackupHistoryEntry& e) {
  brevane::jsonwire::Writer(v)
      .Always("backup_id", e.backup_id)
      .Time("created_at", e.created_at)
      .Always("mac", e.mac)
      .Always("console_device_id", e.console_device_id)
      .Always("console_name", e.console_name)
      .Always("console_model", e.console_model)
      .Always("hardware_id", e.hardware_id)
      .Always("firmware_version", e.firmware_version)
      .Always("app_version", e.app_version)
      .OmitEmpty("tavcore_created_at", e.tavcore_created_at);
}

BackupHistoryEntry tag_invoke(const json::value_to_tag<BackupHistoryEntry>&, const json::value& v) {
  BackupHistoryEntry e;
  brevane::jsonwire::Reader(v)
      .Get("backup_id", e.backup_id)
      .Time("created_at", e.created_at)
      .Get("mac", e.mac)
      .Get("console_device_id", e.console_device_id)
      .Get("console_name", e.console_name)
      .Get("console_model", e.console_model)
      .Get("hardware_id", e.hardware_id)
      .Get("firmware_version", e.firmware_version)
      .Get("app_version", e.app_version)
      .Get("tavcore_created_at", e.tavcore_created_at);
  return e;
}

void tag_invoke(const json::value_from_tag&, json::value& v, const DiskBackupMetadata& m) {
  brevane::jsonwire::Writer(v).Always("backup_history", m.backup_history);
}

DiskBackupMetadata tag_invoke(const json::value_to_tag<DiskBackupMetadata>&, const json::value& v) {
  DiskBackupMetadata m;
  brevane::jsonwire::Reader(v).Get("backup_history", m.backup_history);
  return m;
}

pellix::Result<DiskBackupMetadata> ReadDiskMetadataFromPool(const std::string& service_dir) {
  const auto path = pellix::path::Join({service_dir, kDiskMetadataFile});
  pellix::fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return pellix::Fail(pellix::Error(kNoBackupMetadata));
    return pellix::Fail(pellix::Errorf("read disk metadata: open {}: {}", path, std::strerror(err)));
  }
  auto text = pellix::fileio::ReadAll(fd.get(), kMaxFile);
  if (!text) return pellix::Fail(pellix::Wrap(std::move(text).error(), "read disk metadata"));
  return ParseDiskMetadata(*text);
}

pellix::Result<DiskBackupMetadata> ParseDiskMetadata(std::string_view text) {
  boost::system::error_code ec;
  auto value = pellix::jsonlimit::Parse(text, ec);
  if (ec) return pellix::Fail(pellix::Errorf("parse disk metadata: {}", ec.message()));
  auto meta = brevane::jsonwire::Decode<DiskBackupMetadata>(value);
  if (!meta) return pellix::Fail(pellix::Wrap(std::move(meta).error(), "parse disk metadata"));
  if (meta->backup_history.empty()) return pellix::Fail(pellix::Error(kNoBackupMetadata));
  return meta;
}

pellix::Result<DiskBackupMetadata> ReadDiskMetadataByStoragePoolID(std::string_view pool_id) {
  return ReadDiskMetadataFromPool(tvpath::GetServicePathByStoragePoolID(pool_id).String());
}

}  // namespace tavix::backup
