// The SMB share description of a shared drive: who may write, who may only read and how
// the share is set up, rendered from the drive's members and groups into a private
// temporary file for the configuration service; and the installed descriptions that the
// configuration service keeps, one "<drive id>.json" per share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/model/shared_drive.h"
#include "internal/tvdc/helper/share_config.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"

namespace tavix::shareddrive {

// The user ids of the members of the given groups (ids as text).
using GroupUsers = std::function<std::vector<std::string>(const std::vector<std::string>& group_ids)>;

// The description of a drive as its rows say now (members and groups are loaded afresh);
// the groups' members come from `group_users`, or from groups_users when it is absent.
[[nodiscard]] pellix::Result<tvdc::helper::SharedDriveSambaConfig> ToSambaConfig(pellix::database::Querier& q,
                                                                                 const model::SharedDrive& drive,
                                                                                 const std::string& storage_kind,
                                                                                 const GroupUsers& group_users = {});

// The description written to a fresh private folder; the caller removes it with Remove().
struct SambaConfigFile {
  tvdc::helper::SharedDriveSambaConfigFile file;
  [[nodiscard]] std::string Path() const { return file.Path(); }
  void Remove() const { (void)file.Delete(); }
};
[[nodiscard]] pellix::Result<SambaConfigFile> RenderSambaConfigFile(pellix::database::Querier& q,
                                                                    const model::SharedDrive& drive,
                                                                    const std::string& storage_kind,
                                                                    const GroupUsers& group_users = {});

// The drive ids of the installed descriptions: regular "<uuid>.json" files; other names
// are logged and skipped, folders and links ignored.
[[nodiscard]] pellix::Result<std::vector<std::string>> InstalledShareIDs(const std::string& dir,
                                                                         const pellix::logger::Logger& log);
[[nodiscard]] bool InstalledShareExists(const std::string& dir, const std::string& id);

}  // namespace tavix::shareddrive
