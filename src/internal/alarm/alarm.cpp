#include "internal/alarm/alarm.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/json.hpp>

#include "internal/alarm/action.h"
#include "internal/alarm/manifest.h"
#include "internal/alarm/tables.h"
#include "internal/model/basic.h"
#include "internal/model/notification.h"
#include "internal/model/sys_event.h"
#include "internal/model/tavos_user.h"
#include "pkg/keyval/keyval.h"
#include "pellix/http/router/members.h"
#include "pkg/tvorm/orm.h"

namespace tavix::alarm {

namespace json = boost::json;

namespace {

constexpr std::string_view kRenameMarker = "alarm_replace_delete_with_remove_migration_v2";

json::object ResetAlarm(std::string_view trigger_id, std::string_view title, const std::vector<std::string>& admins,
                        const std::function<bool(const std::string&)>& email_of) {
  json::array receivers;
  json::array prefs;
  for (const auto& id : admins) {
    receivers.emplace_back(id);
    prefs.emplace_back(json::object{{"user_id", id}, {"push", false}, {"email", email_of(id)}});
  }
  if (admins.empty()) receivers.emplace_back(kAllItems);
  return json::object{
      {"title", title},
      {"triggers_data", json::array{json::array{json::object{{"id", AlarmTriggerID(trigger_id)}, {"data", nullptr}}}}},
      {"actions_data", json::array{json::array{json::object{
                           {"id", kNotifyAction}, {"data", json::object{{"receivers", std::move(receivers)}}}}}}},
      {"per_user_notification_preferences", std::move(prefs)},
  };
}

}  // namespace

json::array GenerateDefaultAlarms(const std::vector<std::string>& admin_ids) {
  return GenerateUserSettingsAlarms(admin_ids, {});
}

json::array GenerateUserSettingsAlarms(const std::vector<std::string>& admin_ids,
                                       const std::map<std::string, std::set<std::string>>& toggled) {
  json::array out;
  for (const auto& a : DefaultAlarmTitles()) {
    const bool on = EmailOnByDefault(a.trigger_id);
    auto users = toggled.find(std::string(a.trigger_id));
    out.emplace_back(ResetAlarm(a.trigger_id, a.title, admin_ids, [&](const std::string& id) {
      return users != toggled.end() && users->second.contains(id) ? !on : on;
    }));
  }
  return out;
}

Manager::Manager(Options options) : opt_((pellix::MustHave(options.Check()), std::move(options))) {}

std::vector<features::HardwareFeature> Manager::Unsupported() const {
  if (!opt_.features) return {};
  return opt_.features->Unsupported();
}

std::set<std::string> Manager::FilteredTriggerIDs() const { return alarm::FilteredTriggerIDs(Unsupported()); }

pellix::Status Manager::UpdateManifest(const pellix::Context& ctx) {
  std::ifstream in(opt_.manifest_path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || in.bad()) {
    return pellix::Failf("failed to read manifest from {}: {}", opt_.manifest_path,
                         opt_.manifest_path.empty() ? "no path set" : std::strerror(errno));
  }
  auto filtered = FilterManifest(bytes.str(), BuildManifestFilters(Unsupported()));
  if (!filtered) return pellix::Fail(pellix::Wrap(filtered.error(), "failed to filter manifest"));
  return opt_.client->UpdateManifest(ctx, std::move(*filtered));
}

void Manager::PreSetup() {
  if (auto st = UpdateManifest(pellix::Context::Background()); !st) {
    opt_.log->Error("failed to update alarm manifest: {}", st.error());
    return;
  }
  opt_.log->Info("Alarm manager manifest updated");
}

void Manager::Init() {
  const auto ctx = pellix::Context::Background();
  if (auto st = UpdateManifest(ctx); !st) {
    opt_.log->Error("failed to update alarm manifest: {}", st.error());
    return;
  }
  auto initialized = IsInitialized(ctx);
  if (!initialized) {
    opt_.log->Error("failed to check if alarm manager is initialized: {}", initialized.error());
    return;
  }
  if (*initialized) {
    if (opt_.user_alarms) {
      if (auto st = ForEachAdmin(ctx, "patch new events email setting",
                                 [&](const std::string& id) { return opt_.user_alarms->PatchNewEventsEmailSetting(id); });
          !st) {
        opt_.log->Error("failed to enable email for new events: {}", st.error());
      }
      if (auto st = ForEachAdmin(ctx, "delete unsupported events",
                                 [&](const std::string& id) { return opt_.user_alarms->DeleteUnsupportedEvents(id); });
          !st) {
        opt_.log->Error("failed to delete unsupported events: {}", st.error());
      }
      if (auto st = MigrateReplaceDeleteWithRemove(ctx); !st) {
        opt_.log->Error("failed to replace delete with remove in alarm titles: {}", st.error());
      }
    }
    return;
  }
  if (auto st = Migrate(ctx); !st) {
    opt_.log->Error("failed to migrate alarms: {}", st.error());
    return;
  }
  if (auto st = SetInitialized(ctx); !st) {
    opt_.log->Error("failed to set alarm manager initialized: {}", st.error());
    return;
  }
  opt_.log->Info("Alarm manager initialized");
}

pellix::Result<std::vector<std::string>> Manager::AdminUserIDs(const pellix::Context& ctx) const {
  PX_ASSIGN_OR_RETURN(auto rows, opt_.db->Query(ctx, "SELECT user_id::text FROM groups_users WHERE group_id = $1::uuid",
                                                tvorm::ToString(model::kManagerGroupID)));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.emplace_back(row[0].Text());
  return ids;
}

pellix::Result<bool> Manager::IsInitialized(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto row, opt_.db->QueryRow(ctx, "SELECT alarm_manager_initialized FROM settings LIMIT 1"));
  if (!row) return pellix::Failf("record not found");
  return (*row)[0].Bool();
}

pellix::Status Manager::SetInitialized(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto rows, opt_.db->Query(ctx, "UPDATE settings SET alarm_manager_initialized = true WHERE 1 = 1"));
  (void)rows;
  return pellix::Ok();
}

pellix::Status Manager::Migrate(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto conn, opt_.db->Acquire(ctx));
  PX_ASSIGN_OR_RETURN(auto configs, tvorm::Find(conn, model::UserNotificationConfigTable(), "ORDER BY id"));
  auto admins = AdminUserIDs(ctx);
  if (!admins) return pellix::Fail(pellix::Wrap(admins.error(), "failed to get admin ids"));
  std::map<std::string, std::set<std::string>> toggled;
  const auto types = model::SysEventTypeToTriggerIDMap();
  for (const auto& config : configs) {
    std::map<std::string, model::NotificationMethodSet> sets;
    if (config.enable) {
      sets = config.ToSysEventMap();
    } else {
      for (const auto& [type, trigger] : types) sets[type] = 0;
    }
    for (const auto& [type, set] : sets) {
      auto it = types.find(type);
      const std::string trigger = it == types.end() ? std::string() : it->second;
      const bool email = (set & 1) != 0;
      if (email != EmailOnByDefault(trigger)) toggled[trigger].insert(tvorm::ToString(config.user_id));
    }
  }
  auto alarms = GenerateUserSettingsAlarms(*admins, toggled);
  if (auto st = opt_.client->ResetAlarms(pellix::Context::Background(), alarms); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "failed to reset alarms"));
  }
  opt_.log->Info("alarms migrated: {}", json::serialize(alarms));
  if (auto st = tvorm::Exec(conn, "DELETE FROM user_notification_configs WHERE 1 = 1"); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "failed to delete all user notification configs"));
  }
  return pellix::Ok();
}

pellix::Status Manager::ForEachAdmin(const pellix::Context& ctx, std::string_view what,
                                     const std::function<pellix::Status(const std::string&)>& fn) {
  auto admins = AdminUserIDs(ctx);
  if (!admins) return pellix::Fail(pellix::Wrap(admins.error(), "failed to get admin user ids"));
  for (const auto& id : *admins) {
    if (auto st = fn(id); !st) return pellix::Fail(pellix::Wrapf(st.error(), "failed to {} for user({})", what, id));
  }
  return pellix::Ok();
}

pellix::Status Manager::MigrateReplaceDeleteWithRemove(const pellix::Context& ctx) {
  keyval::DBKeyVal kv(opt_.db);
  auto marker = kv.GetOrCreate(ctx, kRenameMarker, json::object{{"Finished", false}});
  if (!marker) return pellix::Fail(pellix::Wrap(marker.error(), "failed to get migration status"));
  if (const auto* o = marker->if_object(); o != nullptr) {
    if (const auto* f = o->if_contains("Finished"); f != nullptr && f->is_bool() && f->as_bool()) return pellix::Ok();
  }
  auto admins = AdminUserIDs(ctx);
  if (!admins) return pellix::Fail(pellix::Wrap(admins.error(), "failed to get admin user ids"));
  PX_TRY(opt_.user_alarms->ReplaceDeleteWithRemove(*admins));
  return kv.Store(ctx, kRenameMarker, json::object{{"Finished", true}});
}

pellix::Status Manager::ResetAlarms(const pellix::Context& ctx) {
  auto admins = AdminUserIDs(ctx);
  if (!admins) return pellix::Fail(pellix::Wrap(admins.error(), "failed to get admin user ids"));
  return opt_.client->ResetAlarms(ctx, GenerateDefaultAlarms(*admins));
}

pellix::Status Manager::SendEvent(const pellix::Context& ctx, const json::value& payload) {
  return opt_.client->SendEvent(ctx, payload);
}

ActionReceiver tag_invoke(const json::value_to_tag<ActionReceiver>&, const json::value& v) {
  ActionReceiver r;
  if (!v.is_object()) throw std::invalid_argument("a receiver is not an object");
  if (!pellix::http::router::ReadMembersChecked(v.as_object(), r)) {
    throw std::invalid_argument("a receiver's email or user_id has the wrong type");
  }
  return r;
}

ActionEvent tag_invoke(const json::value_to_tag<ActionEvent>&, const json::value& v) {
  ActionEvent e;
  if (!v.is_object()) throw std::invalid_argument("an event is not an object");
  if (!pellix::http::router::ReadMembersChecked(v.as_object(), e)) throw std::invalid_argument("an event's id or template_name is not a text");
  return e;
}

pellix::Status Manager::HandleAction(const pellix::Context& ctx, std::string_view body) {
  opt_.log->Debug("received action: {}", body);
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  auto bad = [](std::string_view why) { return pellix::Failf("failed to unmarshal action envelope: {}", why); };
  if (ec) return bad(ec.message());
  const auto* envelope = v.if_object();
  if (envelope == nullptr) return bad("not an object");
  ActionEnvelope action;
  try {
    if (!pellix::http::router::ReadMembersChecked(*envelope, action)) return bad("receivers or events is not a list");
  } catch (const std::exception& e) {
    return bad(e.what());
  }
  std::vector<std::string> receivers;
  for (const auto& r : action.receivers) {
    if (r.email.value_or(false)) receivers.push_back(r.user_id.value_or(""));
  }
  struct Event {
    std::string id, template_name, data;
  };
  std::vector<Event> events;
  for (auto& e : action.events) events.push_back({std::move(e.id), std::move(e.template_name), e.data ? json::serialize(*e.data) : ""});
  if (receivers.empty()) return pellix::Ok();
  ActionData data;
  if (action.data && action.data->is_object()) pellix::http::router::ReadMembersLenient(action.data->as_object(), data);
  const std::string& custom = data.custom_content;
  for (const auto& e : events) {
    if (auto st = MailEvent(ctx, receivers, e.id, e.template_name, e.data, custom); !st) {
      opt_.log->Error("failed to send email: {}", st.error());
      return st;
    }
  }
  return pellix::Ok();
}

pellix::Result<MailVars> Manager::BaseVars() const {
  std::optional<std::pair<std::int64_t, std::string>> hw;
  if (opt_.hardware) hw = opt_.hardware();
  PX_ASSIGN_OR_RETURN(std::string type, DeviceType(opt_.device_types, hw ? std::optional(hw->first) : std::nullopt,
                                                   hw ? std::string_view(hw->second) : std::string_view()));
  return MailVars{{"console_name", opt_.console_name ? opt_.console_name() : std::string()},
                  {"device_id", opt_.device_id ? opt_.device_id() : std::string()},
                  {"device_type", std::move(type)}};
}

pellix::Status Manager::Send(const pellix::Context& ctx, const std::vector<std::string>& to, const MailVars& vars,
                             std::string_view message_type) {
  if (opt_.email == nullptr) return pellix::Failf("no e-mail service");
  return opt_.email->SendEmail(ctx, "", GeneralTopicEmail(to, vars, message_type));
}

pellix::Status Manager::SendEmail(const pellix::Context& ctx, const std::vector<std::string>& recipients,
                                  std::string_view message_type, const MailVars& vars) {
  if (!opt_.remote_access_enabled || !opt_.remote_access_enabled()) return pellix::Fail(kRemoteAccessNotEnabled);
  PX_ASSIGN_OR_RETURN(MailVars all, BaseVars());
  for (const auto& [k, v] : vars) all[k] = v;
  return Send(ctx, recipients, all, message_type);
}

pellix::Status Manager::MailEvent(const pellix::Context& ctx, const std::vector<std::string>& receivers,
                                  std::string_view trigger_id, std::string_view template_name, std::string_view data,
                                  std::string_view custom_content) {
  if (!opt_.remote_access_enabled || !opt_.remote_access_enabled()) return pellix::Fail(kRemoteAccessNotEnabled);
  PX_ASSIGN_OR_RETURN(MailVars base, BaseVars());
  PX_ASSIGN_OR_RETURN(Mail mail, EventMail(trigger_id, template_name, data, custom_content, base, *opt_.log));
  PX_ASSIGN_OR_RETURN(auto to, EmailRecipients(receivers));
  if (to.empty()) return pellix::Ok();
  PX_TRY(Send(ctx, to, mail.vars, mail.message_type));
  // The variables name consoles, pools and users, never credentials: the mail's whole
  // request is logged.
  opt_.log->Info("email for event {} has been sent, payload: {}", trigger_id,
                 json::serialize(GeneralTopicEmail(to, mail.vars, mail.message_type)));
  return pellix::Ok();
}

pellix::Result<std::vector<std::string>> Manager::EmailRecipients(const std::vector<std::string>& user_ids) {
  std::vector<std::string> out;
  if (user_ids.empty()) return out;
  if (!opt_.users) return pellix::Failf("no identity service");
  PX_ASSIGN_OR_RETURN(auto users, opt_.users->GetAllUsersWithCache());
  const std::set<std::string> wanted(user_ids.begin(), user_ids.end());
  if (!users) return out;
  for (const auto& u : *users) {
    const std::string id = tvorm::ToString(u.id);
    if (!wanted.contains(id)) continue;
    const bool admin = std::ranges::find(u.scopes, model::kScopeManageDrive) != u.scopes.end();
    if (admin && !u.sso_id.empty()) {
      out.push_back(u.sso_id);
    } else {
      opt_.log->Warn("User({}) is skipped for email notification: IsAdmin={}", id, admin);
    }
  }
  return out;
}

}  // namespace tavix::alarm
