/*
 * Reads the settings row into the record's fields and copies them into the keyed view that other
 * code, such as InitAppID, looks at. A new setting needs a place in the query, in the flag list
 * and in Fill.
 */
#include "cmd/tavix-drive/app/settings.h"

#include "brevane/application/config.h"
#include "pellix/database/database.h"

namespace tavix::cmd {

pellix::Status Settings::Load(pellix::database::Querier& db) {
  PX_ASSIGN_OR_RETURN(auto rows, db.Query("SELECT coalesce(application_id::text, ''), invoked, created_users, "
                                          "created_policies, created_shared_drives, file_sharing_enabled, "
                                          "alarm_manager_initialized, acl_enabled_by_default FROM settings LIMIT 1"));
  // Without a row a fresh record keeps its defaults, including the nil UUID that makes InitAppID
  // assign an id.
  if (rows.empty()) return pellix::Ok();
  auto row = rows[0];
  application_id = std::string(row[0].Text());
  // The order must follow the SELECT list: flags[i] takes column i + 1, so created_users,
  // flags[1], comes from column 2.
  bool* flags[] = {&invoked, &created_users, &created_policies, &created_shared_drives, &file_sharing_enabled,
                   &alarm_manager_initialized, &acl_enabled_by_default};
  for (size_t i = 0; i < std::size(flags); ++i) {
    PX_ASSIGN_OR_RETURN(*flags[i], row[i + 1].Bool());
  }
  return pellix::Ok();
}

void Settings::Fill(brevane::application::Config& view) const {
  view.Set("ApplicationID", application_id);
  view.Set("Invoked", invoked);
  view.Set("CreatedUsers", created_users);
  view.Set("CreatedPolicies", created_policies);
  view.Set("CreatedSharedDrives", created_shared_drives);
  view.Set("FileSharingEnabled", file_sharing_enabled);
  view.Set("AlarmManagerInitialized", alarm_manager_initialized);
  view.Set("ACLEnabledByDefault", acl_enabled_by_default);
}

}  // namespace tavix::cmd
