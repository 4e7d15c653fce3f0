// The daemon's side of the console's alarm manager: it uploads the daemon's manifest
// (less the triggers of hardware the console lacks), gives the administrators their
// default alarms on the first start and keeps them current on later starts, forwards the
// alarm bridge's events, and mails the receivers of the console's notify actions. Other
// subsystems send their own mails through SendEmail.
//
//   alarm::Manager alarms({.log = ..., .db = ..., .client = &app.AlarmManager(), ...});
//   alarms.Init();                                     // once the console is set up
//   alarms.SendEmail(ctx, {sso_id}, "share-link-created", {{"resource_path", p}});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "brevane/pkg/alarm/alarm.h"
#include "brevane/pkg/email/email.h"
#include "internal/alarm/mail.h"
#include "internal/features/hardware.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/zulmgo/helper/helper.h"

namespace tavix::alarm {

// The reset alarms: one per default trigger, every administrator a receiver (or
// "ALL_ITEMS" without any) with push off and the default e-mail choice; an
// administrator recorded under a trigger in `toggled` gets the e-mail default flipped.
[[nodiscard]] boost::json::array GenerateDefaultAlarms(const std::vector<std::string>& admin_ids);
[[nodiscard]] boost::json::array GenerateUserSettingsAlarms(
    const std::vector<std::string>& admin_ids, const std::map<std::string, std::set<std::string>>& toggled);

// The per-user alarm operations the start-up maintenance runs for each administrator.
class UserAlarms {
 public:
  virtual ~UserAlarms() = default;
  // Creates a default alarm for every default trigger none of the user's alarms uses.
  [[nodiscard]] virtual pellix::Status PatchNewEventsEmailSetting(const std::string& user_id) = 0;
  // Deletes the user's alarms the console has left without triggers.
  [[nodiscard]] virtual pellix::Status DeleteUnsupportedEvents(const std::string& user_id) = 0;
  // Retitles the default alarms whose titles changed, keeping each administrator's choices.
  [[nodiscard]] virtual pellix::Status ReplaceDeleteWithRemove(const std::vector<std::string>& admin_ids) = 0;
};

// Required: log, db, client, email, remote_access_enabled, console_name, device_id, hardware,
// users, user_alarms (Check, when the manager is made).
struct Options {
  pellix::logger::LoggerPtr log;                  // "alarmManager"
  std::shared_ptr<pellix::database::Service> db;  // settings, groups_users, user_notification_configs, key_values
  brevane::alarm::Manager* client = nullptr;      // the console's alarm manager
  brevane::email::Manager* email = nullptr;       // the console's e-mail service
  // The console's system facts.
  std::function<bool()> remote_access_enabled;
  std::function<std::string()> console_name;
  std::function<std::string()> device_id;
  // The console's hardware system id and short name; nullopt while unknown.
  std::function<std::optional<std::pair<std::int64_t, std::string>>()> hardware;
  DeviceTypes device_types = DefaultDeviceTypes();  // the built-in table by default
  std::shared_ptr<const zulmgo::helper::UsersGetter> users;  // who may receive action mails
  std::shared_ptr<features::HardwareFeatures> features;      // null: every feature present
  std::string manifest_path;  // "alarm.manifestPath"; empty: no manifest reaches the console (logged)
  std::shared_ptr<UserAlarms> user_alarms;                   // the per-start upkeep of users' alarms

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("alarm::Options", {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(client), PX_MEMBER(email),
                                                     PX_MEMBER(remote_access_enabled), PX_MEMBER(console_name),
                                                     PX_MEMBER(device_id), PX_MEMBER(hardware), PX_MEMBER(users),
                                                     PX_MEMBER(user_alarms)});
  }
};

class Manager {
 public:
  explicit Manager(Options options);

  // Uploads the manifest on a console that is not set up yet; logs the outcome.
  void PreSetup();
  // Uploads the manifest, then the first reset with migration or the per-start upkeep.
  // A failed read of the initialised flag skips the alarm work of this start, so a
  // passing database fault never replaces the administrators' choices with defaults.
  void Init();

  [[nodiscard]] pellix::Status UpdateManifest(const pellix::Context& ctx);
  // Replaces the daemon's alarms on the console by the default set.
  [[nodiscard]] pellix::Status ResetAlarms(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SendEvent(const pellix::Context& ctx, const boost::json::value& payload);
  // One notify action of the console (the raw request body): mails the receivers who
  // chose e-mail, one mail per event; the first failure ends it.
  [[nodiscard]] pellix::Status HandleAction(const pellix::Context& ctx, std::string_view body);
  // One mail of template `message_type` to single-sign-on ids, with the console
  // variables (console_name, device_id, device_type) under the caller's `vars`.
  [[nodiscard]] pellix::Status SendEmail(const pellix::Context& ctx, const std::vector<std::string>& recipients,
                                         std::string_view message_type, const MailVars& vars);

  // The administrators' user ids (UUID text) in the database's order.
  [[nodiscard]] pellix::Result<std::vector<std::string>> AdminUserIDs(const pellix::Context& ctx) const;
  // The trigger ids the hardware filters remove on this console.
  [[nodiscard]] std::set<std::string> FilteredTriggerIDs() const;

 private:
  [[nodiscard]] pellix::Status MailEvent(const pellix::Context& ctx, const std::vector<std::string>& receivers,
                                         std::string_view trigger_id, std::string_view template_name,
                                         std::string_view data, std::string_view custom_content);
  [[nodiscard]] pellix::Result<std::vector<std::string>> EmailRecipients(const std::vector<std::string>& user_ids);
  [[nodiscard]] pellix::Result<MailVars> BaseVars() const;
  [[nodiscard]] pellix::Status Send(const pellix::Context& ctx, const std::vector<std::string>& to,
                                    const MailVars& vars, std::string_view message_type);
  [[nodiscard]] pellix::Result<bool> IsInitialized(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SetInitialized(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status Migrate(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status ForEachAdmin(const pellix::Context& ctx, std::string_view what,
                                            const std::function<pellix::Status(const std::string&)>& fn);
  [[nodiscard]] pellix::Status MigrateReplaceDeleteWithRemove(const pellix::Context& ctx);
  std::vector<features::HardwareFeature> Unsupported() const;

  Options opt_;
};

}  // namespace tavix::alarm
