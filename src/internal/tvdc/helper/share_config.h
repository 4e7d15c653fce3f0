// The share settings file of a shared drive: a JSON record written alone into a fresh
// private temporary folder, handed by path to the configuration service and removed
// by the caller afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pellix/error.h"

namespace tavix::tvdc::helper {

struct TrashShare {
  std::string name;
};

struct ShareDrive {
  std::optional<std::vector<std::string>> write_list;  // null when absent
  std::optional<std::vector<std::string>> read_list;
  std::string comment;
  std::int64_t quota = 0;
  std::string name;
  std::string on_disk_name;  // left out when empty
  std::string root_path;
  std::string uuid;  // the shared drive's id; names the file
  bool samba_recycle_enabled = false;  // left out when false
  bool encrypted = false;              // left out when false
  std::string filesystem;              // left out when empty
  bool acl_enabled = false;            // left out when false
  std::optional<TrashShare> trash_share;
  bool worm = false;  // left out when false
};

struct SharedDriveSambaConfig {
  ShareDrive share_drive;
  std::int64_t timestamp = 0;
};

// The record as written: keys in the order above, four spaces per level.
[[nodiscard]] std::string EncodeSharedDriveSambaConfig(const SharedDriveSambaConfig& config);

class SharedDriveSambaConfigFile {
 public:
  SharedDriveSambaConfigFile(std::string dir, std::string filename)
      : dir_(std::move(dir)), filename_(std::move(filename)) {}
  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] const std::string& filename() const { return filename_; }
  [[nodiscard]] std::string Path() const;
  // Removes the folder with everything in it.
  [[nodiscard]] pellix::Status Delete() const;

 private:
  std::string dir_;
  std::string filename_;
};

// Writes the record to "<uuid>.json" (mode 0640) in a new owner-only folder
// "shared-drive-samba-config_<random>" of the temporary folder; on failure nothing is
// left behind. The id is reduced to one safe file-name segment.
[[nodiscard]] pellix::Result<SharedDriveSambaConfigFile> CreateSharedDriveSambaConfigFile(
    const SharedDriveSambaConfig& config);

}  // namespace tavix::tvdc::helper
