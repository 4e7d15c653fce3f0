// The required collaborators of the configuration backup service that a test does not
// look at, each a stand-in that does nothing: the console is not set up, no staging
// migration waits, and the backup's pool history has no pool to go to. Members the test set
// stay as they are.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/backup/service.h"

namespace tavix::backup::backuptest {

struct NoConsole final : MetadataProvider {
  std::string AppVersion() override { return {}; }
  std::string ConsoleDeviceID() override { return {}; }
  std::string ConsoleModel() override { return {}; }
  std::string ConsoleName() override { return {}; }
  std::string FirmwareVersion() override { return {}; }
  std::string HardwareID() override { return {}; }
  std::string MAC() override { return {}; }
};
struct NoPools final : StorageInfoProvider {
  pellix::Result<std::vector<std::string>> GetPoolIDs() override { return std::vector<std::string>{}; }
};

inline ServiceOptions QuietCollaborators(ServiceOptions o) {
  if (!o.is_setup) o.is_setup = [] { return false; };
  if (!o.apply_staging) o.apply_staging = [] { return pellix::Status(pellix::Ok()); };
  if (!o.metadata_provider) o.metadata_provider = std::make_shared<NoConsole>();
  if (!o.storage_info_provider) o.storage_info_provider = std::make_shared<NoPools>();
  return o;
}

}  // namespace tavix::backup::backuptest
