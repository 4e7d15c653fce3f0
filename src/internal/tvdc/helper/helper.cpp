/*
 * Keeps one process-wide settings object, writes quota limits as text and makes the two root
 * folders of a drive. LoadConfig replaces the settings as a whole and Get hands out a reference to
 * them with no lock, so loading has to be over before other threads read. MakeDriveRoots works
 * through open folder handles, each step relative to the one before.
 */
#include "internal/tvdc/helper/helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "pellix/fileio/beneath.h"

namespace tavix::tvdc::helper {

namespace {

// Built on first use, so Get() before LoadConfig gives the struct's defaults, where network is ""
// and not the parser's "unix".
Settings& Mutable() {
  static Settings settings;
  return settings;
}

// Out-of-range values become 0, as if absent; a bare cast would wrap 4294967297 to the
// valid-looking id 1.
std::uint32_t U32(const brevane::application::Config& section, std::string_view key) {
  auto v = section.GetInt(key, 0);
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Settings ParseSettings(const brevane::application::Config& section) {
  Settings s;
  s.drive_user = section.GetString("driveUser");
  s.drive_user_id = U32(section, "driveUserId");
  s.drive_group_id = U32(section, "driveGroupId");
  s.nfs_user = section.GetString("nfsUser");
  s.nfs_user_id = U32(section, "nfsUserId");
  s.root_dir = section.GetString("rootDir");
  s.home_dir = section.GetString("homeDir");
  s.share_dir = section.GetString("shareDir");
  s.realtime_quota_throttle_time = section.GetDuration("realtimeQuotaThrottleTime");
  s.network = section.GetString("network", "unix");
  s.address = section.GetString("address");
  return s;
}

void LoadConfig(const brevane::application::Config& section) { Mutable() = ParseSettings(section); }

const Settings& Get() { return Mutable(); }

std::string QuotaFormat(std::int64_t quota_gb) {
  if (quota_gb < 0) return "none";
  // Zero needs its own case, as appending nine zeros to it would give "0000000000".
  if (quota_gb == 0) return "0";
  return fmt::format("{}000000000", quota_gb);  // exact for every int64, no overflow
}

pellix::Status MakeDriveRoots(const std::string& service_dir, const std::string& drive) {
  // The prefix must end at a slash with a name after it. For "/a/srv", the path "/a/srvx/t" fails
  // on the character at index 6 and "/a/srv/" fails on its length.
  if (drive.size() <= service_dir.size() + 1 || !drive.starts_with(service_dir) || drive[service_dir.size()] != '/') {
    return pellix::Failf("drive {} is not below {}", drive, service_dir);
  }
  PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(service_dir));
  const std::string rel = drive.substr(service_dir.size() + 1);
  PX_ASSIGN_OR_RETURN(auto dir, pellix::fileio::OpenDirBeneath(root.get(), rel, pellix::fileio::Links::kNone));
  struct stat st {};
  if (fstat(dir.get(), &st) != 0) return pellix::Failf("stat {}: {}", drive, std::strerror(errno));
  for (std::string_view name : {".data", ".trashcan"}) {
    PX_ASSIGN_OR_RETURN(auto sub, pellix::fileio::MkdirAllBeneath(dir.get(), name, 0770));
    // Also applied to roots that already existed. EPERM is tolerated, so a process that may not
    // change owners still gets its folders, with the ownership they have.
    if (fchown(sub.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
      return pellix::Failf("chown {}/{}: {}", drive, name, std::strerror(errno));
    }
  }
  return pellix::Ok();
}

}  // namespace tavix::tvdc::helper
