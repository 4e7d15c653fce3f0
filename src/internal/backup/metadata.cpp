#include "internal/backup/metadata.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <unistd.h>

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

// The value with two spaces of indentation per level and no final line feed.
void Indented(const json::value& v, int depth, std::string& out) {
  const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string close(static_cast<std::size_t>(depth) * 2, ' ');
  if (const auto* o = v.if_object(); o && !o->empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [k, item] : *o) {
      if (!first) out += ",\n";
      first = false;
      out += pad + json::serialize(json::string(k)) + ": ";
      Indented(item, depth + 1, out);
    }
    out += "\n" + close + "}";
  } else if (const auto* a = v.if_array(); a && !a->empty()) {
    out += "[\n";
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out += ",\n";
      out += pad;
      Indented((*a)[i], depth + 1, out);
    }
    out += "\n" + close + "]";
  } else {
    out += json::serialize(v);
  }
}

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

std::int64_t ParseTavcoreCreatedAt(std::string_view backup_dir) {
  static const std::regex kStamp("(?:^|/)backups/([0-9]{13})(?:/|$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(backup_dir.begin(), backup_dir.end(), m, kStamp)) return 0;
  return std::stoll(m[1].str());
}

pellix::Status WriteDiskMetadataToPool(const std::string& service_dir, const BackupHistoryEntry& entry,
                                       const pellix::logger::LoggerPtr& log) {
  const auto path = pellix::path::Join({service_dir, kDiskMetadataFile});
  DiskBackupMetadata meta;
  if (auto old = ReadDiskMetadataFromPool(service_dir)) {
    meta = std::move(*old);
  } else if (!pellix::Is(old.error(), kNoBackupMetadata) && log) {
    log->Warn("failed to read existing disk backup metadata at {}, starting fresh: {}", path, old.error());
  }
  meta.backup_history.insert(meta.backup_history.begin(), entry);
  std::string text;
  try {
    Indented(json::value_from(meta), 0, text);
  } catch (const std::exception& e) {
    return pellix::Fail(pellix::Errorf("marshal disk metadata: {}", e.what()));
  }
  const auto tmp = path + ".tmp";
  {
    pellix::fileio::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return pellix::Fail(pellix::Errorf("write temp file: open {}: {}", tmp, std::strerror(errno)));
    if (auto w = pellix::fileio::WriteAll(fd.get(), text); !w) {
      ::unlink(tmp.c_str());
      return pellix::Fail(pellix::Wrap(std::move(w).error(), "write temp file"));
    }
    if (::close(fd.Release()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return pellix::Fail(pellix::Errorf("write temp file: close {}: {}", tmp, std::strerror(err)));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return pellix::Fail(pellix::Errorf("rename temp file: {}", std::strerror(err)));
  }
  return pellix::Ok();
}

pellix::Result<DiskBackupMetadata> ReadDiskMetadataByStoragePoolID(std::string_view pool_id) {
  return ReadDiskMetadataFromPool(tvpath::GetServicePathByStoragePoolID(pool_id).String());
}

}  // namespace tavix::backup
