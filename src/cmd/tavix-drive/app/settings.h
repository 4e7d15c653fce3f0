// The daemon's settings record: the one row of the table "settings", with the
// application's installation id and its first-run flags.
#pragma once

#include <string>

#include "brevane/application/settings_record.h"

namespace tavix::cmd {

inline constexpr const char* kNilUUID = "00000000-0000-0000-0000-000000000000";

struct Settings final : brevane::application::SettingsRecord {
  std::string application_id = kNilUUID;  // the first start assigns a random one
  bool invoked = false;
  bool created_users = false;
  bool created_policies = false;
  bool created_shared_drives = false;
  bool file_sharing_enabled = false;
  bool alarm_manager_initialized = false;
  bool acl_enabled_by_default = false;

  [[nodiscard]] pellix::Status Load(pellix::database::Querier& db) override;
  // Keys are the field names: ApplicationID, Invoked, CreatedUsers, CreatedPolicies,
  // CreatedSharedDrives, FileSharingEnabled, AlarmManagerInitialized, ACLEnabledByDefault.
  void Fill(brevane::application::Config& view) const override;
};

}  // namespace tavix::cmd
