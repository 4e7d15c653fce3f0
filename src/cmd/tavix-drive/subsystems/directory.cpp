// The directory integration: the SMB service joins the directory domain the identity
// service has configured while the "ad-integration" file service is on, and leaves it
// when either goes. The manager is started by the set-up list once the console is set
// up, its first-set-up clean-up runs while it is not, and its status answers the
// console's own status route.
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "brevane/application/host_root.h"
#include "brevane/pkg/messagebox/messagebox.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/alarm/alarm.h"
#include "internal/notification/manager.h"
#include "internal/qvid/publisher.h"
#include "internal/api/adintegration/adintegration.h"
#include "internal/service/registry.h"
#include "internal/userservice/ad/ad.h"
#include "internal/userservice/ad/dns.h"
#include "internal/userservice/ad/ldap.h"
#include "internal/userservice/ad/logonnames.h"
#include "internal/userservice/events.h"
#include "internal/userservice/userservice.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {

namespace {

namespace ad = userservice::ad;

// The "ad" section.
struct DirectorySettings {
  // The stub resolver's file with the upstream name servers, read under hostRoot.
  std::string resolver_file = "/run/systemd/resolve/resolv.conf";
  // The authorities the directory server's certificate is checked against, read under
  // hostRoot; empty: the system's.
  std::string ldap_ca_file;
  // Resolves both paths once, when the entry is built. The resolver path always goes through
  // HostPath, the built-in default included, so a configured host root applies to it even when
  // "ad.resolverFile" is not set.
  static DirectorySettings From(const brevane::application::Config& root) {
    DirectorySettings s;
    std::string file = s.resolver_file;
    if (root.Has("ad.resolverFile")) file = root.GetString("ad.resolverFile");
    s.resolver_file = brevane::application::HostPath(root, file);
    // An empty value counts as not set and stays empty. Passing it through HostPath could yield a
    // non-empty path, and the empty string is what selects the system's authorities.
    if (root.Has("ad.ldapCAFile") && !root.GetString("ad.ldapCAFile").empty()) {
      s.ldap_ca_file = brevane::application::HostPath(root, root.GetString("ad.ldapCAFile"));
    }
    return s;
  }
};

// Adapts the configuration-service client to the interface the directory manager and the
// logon-name sync expect. It holds no state besides the client, so one instance serves both.
class ConfigServiceAD final : public ad::SambaADClient {
 public:
  explicit ConfigServiceAD(std::shared_ptr<drive_config::client::Client> c) : c_(std::move(c)) {}
  pellix::Status SambaADDisable(const pellix::Context& ctx, const std::string& username,
                                const std::string& password) override {
    return c_->SambaADDisable(ctx, username, password);
  }
  EnableAnswer SambaADEnable(const pellix::Context& ctx, const std::string& domain, const std::string& workgroup,
                             const std::string& self_ip, const std::string& username, const std::string& password) override {
    // The answer carries a result and a status side by side, and both are handed on, so a caller
    // can still look at the result when the status is a failure.
    auto got = c_->SambaADEnable(ctx, domain, workgroup, self_ip, username, password);
    return {std::move(got.result), std::move(got.status)};
  }
  pellix::Result<std::optional<ad::SambaADTestResult>> SambaADTest(const pellix::Context& ctx) override {
    return c_->SambaADTest(ctx);
  }
  pellix::Status SambaADUpdateUsernameMap(const pellix::Context& ctx,
                                          const std::vector<ad::SambaADUsernameMapEntry>& entries) override {
    return c_->SambaADUpdateUsernameMap(ctx, entries);
  }

 private:
  std::shared_ptr<drive_config::client::Client> c_;
};

// One object over the identity client plays two parts: the manager reads the directory's
// configuration through ad::Directory, and the logon-name sync reads users through
// ad::DirectoryUsers.
class IdentityDirectory final : public ad::Directory, public ad::DirectoryUsers {
 public:
  explicit IdentityDirectory(std::shared_ptr<zulmgo::Client> c) : c_(std::move(c)) {}
  pellix::Result<zulmgo::ADConfig> GetADConfig(const pellix::Context& ctx, std::string_view caller) override {
    return c_->GetADConfig(ctx, caller);
  }
  pellix::Result<zulmgo::ADImportRecord> GetLastADImportRecord(const pellix::Context& ctx, std::string_view caller) override {
    return c_->GetLastADImportRecord(ctx, caller);
  }
  pellix::Result<zulmgo::DirectoryUsersPage> GetADUsers(const pellix::Context& ctx, std::string_view caller, int page,
                                                        int size) override {
    return c_->GetADUsers(ctx, caller, page, size);
  }
  // Indexes the client's user list by the text form of the id. The context is not used, so a
  // caller's cancellation does not cut the lookup short.
  pellix::Result<std::map<std::string, zulmgo::TavosUser>> UsersByID(const pellix::Context&) override {
    // A failed lookup returns here as an error, whereas a missing list gives an empty map and
    // success; callers can tell the two apart only by the status.
    PX_ASSIGN_OR_RETURN(auto users, c_->GetAllUsersWithCache());
    std::map<std::string, zulmgo::TavosUser> out;
    if (users) {
      // emplace keeps the first entry, so if an id appeared twice in the list the later user would
      // be ignored.
      for (const auto& u : *users) out.emplace(tvorm::ToString(u.id), u);
    }
    return out;
  }

 private:
  std::shared_ptr<zulmgo::Client> c_;
};

class LDAPReader final : public ad::LogonNameReader {
 public:
  explicit LDAPReader(std::shared_ptr<ad::LDAPDirectory> ldap) : ldap_(std::move(ldap)) {}
  pellix::Result<std::string> Workgroup(const pellix::Context& ctx, const std::string& domain,
                                        const zulmgo::ADConfig& cfg) override {
    return ldap_->Workgroup(ctx, domain, cfg);
  }
  pellix::Result<ad::LogonNameResult> LogonNames(const pellix::Context& ctx, const zulmgo::ADConfig& cfg,
                                                 const std::vector<ad::DirectoryEntry>& entries) override {
    return ldap_->LogonNames(ctx, cfg, entries);
  }

 private:
  std::shared_ptr<ad::LDAPDirectory> ldap_;
};

// The switch of a file service as the file-service registry reads it (no row is off).
class RegistrySwitch final : public ad::ServiceSwitch {
 public:
  explicit RegistrySwitch(std::shared_ptr<service::Manager> services) : services_(std::move(services)) {}
  // With no registry wired the switch reads as off, not as an error. A failed read is returned as
  // an error instead, so that a passing database failure is not mistaken for somebody switching
  // the service off.
  pellix::Result<bool> ServiceEnabled(const pellix::Context& ctx, std::string_view name) override {
    if (!services_) return false;
    PX_ASSIGN_OR_RETURN(auto row, services_->GetServiceSettings(ctx, name));
    return row.enable;
  }

 private:
  std::shared_ptr<service::Manager> services_;
};

// The message box's status event, the event center, the administrators' web clients and
// the identity product's credential report, and the administrators' e-mails (logged
// only when no alarm manager is wired).
class DirectoryNotices final : public ad::Notices {
 public:
  // Apart from the logger, each of these may be null, and each method checks the one it uses. What
  // happens then differs: the status event fails, the system event is dropped, and the others
  // leave a log line.
  DirectoryNotices(brevane::messagebox::Manager* box, std::shared_ptr<userservice::EventCenter> events,
                   std::shared_ptr<notification::Manager> notifications, std::shared_ptr<qvid::Publisher> qvid,
                   pellix::logger::LoggerPtr log)
      : box_(box),
        events_(std::move(events)),
        notifications_(std::move(notifications)),
        qvid_(std::move(qvid)),
        log_(std::move(log)) {}
  pellix::Status PublishStatusChanged() override {
    // The one notice that reports a missing receiver to its caller as a failure.
    if (box_ == nullptr) return pellix::Failf("no message box");
    return box_->SendEvent(brevane::messagebox::NewEvent(std::string(brevane::messagebox::kEventType),
                                                         std::string(brevane::messagebox::kEventNamespace),
                                                         std::string(ad::kStatusEventName)));
  }
  void RaiseEvent(const ad::DirectoryEvent& e, const std::string& ad_server) override {
    if (!events_) return;
    // Fills two descriptions of the same event: the legacy type without parameters, and the
    // catalogue message with the directory server as its "adServer" parameter.
    events_->ProcessAndReportNewEvent({std::string(e.legacy_type), {}},
                                      {std::string(e.catalogue_message), {{"adServer", ad_server}}, {}});
  }
  void NotifyAdmins(std::string_view type) override {
    if (!notifications_) {
      log_->Info("{}: to the administrators", type);
      return;
    }
    notifications_->Publish(notifications_->NewADIntegrationNotification(std::string(type)));
  }
  pellix::Status SendEmail(const std::vector<std::string>& sso_ids, std::string_view type) override {
    if (!alarms_) {
      log_->Info("e-mail {} to {} recipient(s)", type, sso_ids.size());
      // Reports success although nothing was sent, so a console without an alarm manager does not
      // make the caller's work fail over an e-mail.
      return pellix::Ok();
    }
    // Runs on a background context because the interface passes none; the sending is therefore not
    // bound to the cancellation of the work that caused it.
    return alarms_->SendEmail(pellix::Context::Background(), sso_ids, type, {});
  }
  // Takes no lock, so it has to be called before the notices are handed to the manager, as
  // NewDirectory does.
  void SetAlarms(std::shared_ptr<alarm::Manager> alarms) { alarms_ = std::move(alarms); }
  void UpdateUserCredentials(std::string_view reason, const std::vector<model::Uuid>& ids) override {
    if (!qvid_) {
      log_->Info("SMB credentials of {} user(s) changed: {}", ids.size(), reason);
      return;
    }
    qvid_->UpdateUserCredentials(reason, ids);
  }

 private:
  // Borrowed from the wiring, not owned: the message box has to outlive this object.
  brevane::messagebox::Manager* box_;
  std::shared_ptr<userservice::EventCenter> events_;
  std::shared_ptr<notification::Manager> notifications_;
  std::shared_ptr<qvid::Publisher> qvid_;
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<alarm::Manager> alarms_;
};

// Ties the manager to the daemon's life cycle. There is no Start here: the manager is started by a
// delayed item, so building this subsystem and starting the daemon leave the directory untouched
// until the console's set-up state is known.
class Directory final : public subsystem::Subsystem {
 public:
  Directory(std::shared_ptr<ad::Manager> manager, std::shared_ptr<userservice::UserService> users,
            pellix::logger::LoggerPtr app_log, std::vector<brevane::restful::API> routes)
      : manager_(std::move(manager)), users_(std::move(users)), app_log_(std::move(app_log)), routes_(std::move(routes)) {}
  std::string_view Name() const override { return "directory"; }
  // Returns a copy and keeps its own list, so asking twice gives the same routes.
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  delayinit::Lists DelayedItems() override {
    delayinit::Lists lists;
    // The items capture the manager itself and not this object, so they stay valid on their own.
    lists.first_setup.push_back(
        {"ad integration pre-setup", [m = manager_](const pellix::Context& ctx) { m->PreSetup(ctx); }});
    // The user service's function joins the hook list only here, long after the logon-name sync
    // was built. That works because the sync's hooks closure asks the manager for the list
    // whenever it is called and keeps no copy from construction time.
    lists.setup.push_back({"ad integration", [m = manager_, users = users_](const pellix::Context&) {
                             m->Start();
                             if (users) m->AddPostSyncADLogonNamesFns(users->PostSyncADLogonNames());
                           }});
    return lists;
  }
  // Also reached when the console was never set up and the set-up item never ran, so the manager's
  // Stop has to cope with a manager that was not started.
  void Stop() override {
    app_log_->Info("stopping ad integration...");
    manager_->Stop();
  }

 private:
  std::shared_ptr<ad::Manager> manager_;
  std::shared_ptr<userservice::UserService> users_;
  pellix::logger::LoggerPtr app_log_;
  std::vector<brevane::restful::API> routes_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewDirectory(Wiring& w) {
  // Both clients are required, so the entries that build them must come earlier in the table. The
  // file services, user service, notifications and alarms are optional, and a null one only
  // narrows what the integration does.
  if (!w.identity) return pellix::Failf("directory: the identity client is not built");
  if (!w.tvdc) return pellix::Failf("directory: the configuration-service client is not built");
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  const auto settings = DirectorySettings::From(root);
  auto log = w.app.Logger("ad");
  std::shared_ptr<userservice::EventCenter> events = w.events;
  if (!events) events = std::make_shared<userservice::RecordingEventCenter>(w.app.Logger("sysEvent"), false);
  // Held by reference in the closures below, as the application is further down; the application
  // therefore has to outlive the manager and the logon-name sync.
  auto& system = w.app.SystemManager();
  // Shared between the manager and the logon-name sync, as is the Samba adapter, so both work
  // through the same clients.
  auto identity = std::make_shared<IdentityDirectory>(w.identity);
  auto samba = std::make_shared<ConfigServiceAD>(w.tvdc);
  auto owner = [&system] { return tvorm::ToString(system.Owner().id); };
  // The manager and the logon-name sync need each other, so they are built in two steps: first the
  // manager with null queries, then the sync, which SetQueries hands over. Both steps must be done
  // before the delayed item starts the manager.
  auto manager = ad::New(ad::Deps{
      .log = log,
      .db = w.app.DBService(),
      .samba = samba,
      .directory = identity,
      .services = std::make_shared<RegistrySwitch>(w.file_services),
      .dns = std::make_shared<ad::DNSLocator>(ad::DNSSettings{.resolver_file = settings.resolver_file}),
      .queries = nullptr,
      .notices = [&] {
        auto notices = std::make_shared<DirectoryNotices>(w.message_box.get(), events, w.notifications, w.qvid,
                                                          w.app.Logger("notification"));
        // Done before the notices reach the manager, since the field is not guarded against
        // concurrent use.
        notices->SetAlarms(w.alarms);
        return notices;
      }(),
      .is_setup = [&system] { return system.IsSetup(); },
      .owner_id = owner,
  });
  // The sync is handed to the manager, so a strong pointer in the sync's closures would close a
  // ring of ownership and neither would be freed. The user service's hooks use the weak pointer
  // too and so do not prolong the manager's life.
  std::weak_ptr<ad::Manager> weak = manager;
  manager->SetQueries(std::make_shared<ad::LogonNames>(ad::LogonNameDeps{
      .log = log,
      .db = w.app.DBService(),
      .samba = samba,
      .users = identity,
      .reader = std::make_shared<LDAPReader>(std::make_shared<ad::LDAPDirectory>(ad::LDAPSettings{.ca_file = settings.ldap_ca_file}, log)),
      .owner_id = owner,
      .joined = [weak] {
        auto m = weak.lock();
        // Once the manager is gone the answer is a pair of empty strings, the same shape as a real
        // one, so the caller needs no separate case for it.
        return m ? m->Joined() : std::pair<std::string, std::string>{};
      },
      .hooks = [weak] {
        auto m = weak.lock();
        return m ? m->PostSyncADLogonNamesFns() : std::vector<ad::PostSyncADLogonNamesFn>{};
      },
      .users_by_id = [identity](const pellix::Context& ctx) { return identity->UsersByID(ctx); },
      .send_email = [&app = w.app](const pellix::Context& ctx, const std::string& topic, const boost::json::value& payload) {
        return app.EmailManager().SendEmail(ctx, topic, payload);
      }}));
  // Renames and deletions rebuild the user-name map once the manager runs (it drops the
  // requests before).
  if (auto users = w.user_service) {
    // Answers Ok even when the manager no longer exists: refreshing the map is a side effect and
    // must not make a rename fail. The new name is not used, since the request asks for a refresh
    // of the whole map.
    users->hooks().post_username_change.push_back([weak](model::User, const std::string&) {
      if (auto m = weak.lock()) m->RequestUsernameMapRefresh();
      return pellix::Ok();
    });
    users->hooks().post_user_delete.push_back([weak](model::User) {
      if (auto m = weak.lock()) m->RequestUsernameMapRefresh();
      return pellix::Ok();
    });
  }
  // Publishes the manager for entries built later; it is complete by now, with its queries set,
  // but not yet started.
  w.directory = manager;
  // The routes are built over the manager before it runs, so a status request can arrive while it
  // is still idle.
  auto routes = api::adintegration::LegacyRoutes(manager, w.app.Logger("api"));
  return std::make_unique<Directory>(manager, w.user_service, w.app.Logger("app"), std::move(routes));
}

}  // namespace tavix::cmd::subsystems
