// The SMB audit listener on its socket ("sambaAudit.socket"), started at once: the SMB
// server's audit records become file activities (the log's SMB source), access events and ACL-change notices to
// the advanced ACL service's external syncer. Stopped (and its socket removed) when the
// daemon stops, and the syncer after it.
//
// Beside it the SMB session revoker: when a shared drive's members, roles or status
// change, a drive goes, or a user is deactivated or deleted, the sessions of the accounts
// that lost a share have it closed (the server's control tools, found in the storage
// tool folders as the snapshot restore finds them).

#include "brevane/application/host_root.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/acl/extsync.h"
#include "internal/fileactivity/client.h"
#include "internal/fileactivity/service.h"
#include "internal/samba/revoke.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/userevent/userevent.h"
#include "pkg/storage/settings.h"
#include "pkg/tvorm/orm.h"
#include "internal/smbaudit/service.h"
#include "internal/sysevent/service.h"
#include "internal/smbaudit/users.h"
#include "pkg/osext/accounts.h"
#include "pkg/zulmgo/zulmgo.h"
#include "activity_userAccess.pb.h"

namespace tavix::cmd::subsystems {

namespace {

// The SMB audit's activity reports as the file-activity log's SMB source.
class SMBActivities final : public smbaudit::FileActivityClient {
 public:
  explicit SMBActivities(std::shared_ptr<fileactivity::Client> c) : c_(std::move(c)) {}
  void ReportUpload(const std::string& user, const std::string& path) override { c_->ReportUpload(user, path); }
  void ReportCreate(const std::string& user, const std::string& path) override { c_->ReportCreate(user, path); }
  void ReportEdit(const std::string& user, const std::string& path) override { c_->ReportEdit(user, path); }
  void ReportMove(const std::string& user, const std::string& src, const std::string& dst) override {
    c_->ReportMove(user, src, dst);
  }
  void ReportPermanentDelete(const std::string& user, const std::string& path, bool is_dir) override {
    c_->ReportPermanentDelete(user, path, is_dir);
  }
  void ReportOwnershipChanged(const std::string& user, const std::string& path, const std::string& owner) override {
    c_->ReportOwnershipChanged(user, path, owner);
  }
  void ReportPermissionUpdated(const std::string& user, const std::string& path) override {
    c_->ReportPermissionUpdated(user, path);
  }
  void ReportPermissionUpdateFailed(const std::string& user, const std::string& path) override {
    c_->ReportPermissionUpdateFailed(user, path);
  }

 private:
  std::shared_ptr<fileactivity::Client> c_;
};

// The SMB audit's access events as user-access events of the event log, which queues
// them without holding the reader.
class AccessEvents final : public smbaudit::AccessEventSink {
 public:
  explicit AccessEvents(std::shared_ptr<sysevent::Service> log) : log_(std::move(log)) {}
  void Report(const smbaudit::AccessEvent& e) override {
    namespace se = tavix::drive::sysevent;
    switch (e.kind) {
      case smbaudit::AccessEventKind::kAccessed: return Send<se::TavixDriveAccessedFileServiceV1>(e);
      case smbaudit::AccessEventKind::kDisconnected: return Send<se::TavixDriveDisconnectedFileServiceV1>(e);
      case smbaudit::AccessEventKind::kAccessFailed: return Send<se::TavixDriveAccessFailedFileServiceV1>(e);
    }
  }

 private:
  template <typename M>
  void Send(const smbaudit::AccessEvent& e) {
    M m;
    m.mutable_data()->set_user(e.user);
    m.mutable_data()->set_protocol(e.protocol);
    m.mutable_data()->set_address(e.address);
    if (e.target_user_id) m.mutable_panel_data()->mutable_targetuser()->set_id(*e.target_user_id);
    log_->Report(&m);
  }

  std::shared_ptr<sysevent::Service> log_;
};

class SMBAudit final : public subsystem::Subsystem {
 public:
  SMBAudit(pellix::logger::LoggerPtr app_log, std::unique_ptr<smbaudit::Service> svc,
           std::shared_ptr<acl::ExternalSyncer> syncer, std::shared_ptr<samba::Revoker> revoker)
      : app_log_(std::move(app_log)), svc_(std::move(svc)), syncer_(std::move(syncer)), revoker_(std::move(revoker)) {}
  std::string_view Name() const override { return "smbaudit"; }
  pellix::Status Start(const pellix::Context&) override {
    svc_->Start();
    return pellix::Ok();
  }
  void Stop() override {
    app_log_->Info("stopping samba audit service...");
    svc_->Stop();
    // What is queued is done; the drive events reach it no more.
    revoker_.reset();
    if (syncer_) {
      app_log_->Info("stopping acl external sync...");
      syncer_->Stop();
    }
  }

 private:
  pellix::logger::LoggerPtr app_log_;
  std::unique_ptr<smbaudit::Service> svc_;
  std::shared_ptr<acl::ExternalSyncer> syncer_;
  std::shared_ptr<samba::Revoker> revoker_;
};

// The revoker, following the drives' and the users' changes.
std::shared_ptr<samba::Revoker> NewRevoker(Wiring& w, const brevane::application::Config& root) {
  // The server's tools go to sudo by their path in the configured tool folders, as the
  // storage tools do; a folder without them leaves the system's own.
  samba::Tools tools = samba::ToolsIn(
      pkg::storage::LoadSettings(root.Section("storage").value_or(brevane::application::Config()),
                                 brevane::application::HostRoot(root))
          .tool_paths);
  auto db = w.app.DBService();
  auto revoker = std::make_shared<samba::Revoker>(samba::Revoker::Options{
      .tools = std::move(tools),
      .log = w.app.Logger("smbSessions"),
      .usernames = [db](const std::vector<model::Uuid>& ids) -> pellix::Result<std::map<model::Uuid, std::string>> {
        std::map<model::Uuid, std::string> out;
        if (ids.empty()) return out;
        std::vector<std::string> texts;
        for (const auto& id : ids) texts.push_back(tvorm::ToString(id));
        PX_ASSIGN_OR_RETURN(auto rows, db->Query(pellix::Context::Background(),
                                                 "SELECT id::text, username FROM users WHERE id::text = ANY($1)", texts));
        for (const auto& row : rows) {
          if (auto id = tvorm::ParseUuid(row[0].Text())) out[*id] = std::string(row[1].Text());
        }
        return out;
      },
      // The member's own role on the drive now, as the drive's share lists are made from.
      .role_of = [db](const model::Uuid& drive, const model::Uuid& user) -> pellix::Result<std::optional<std::string>> {
        PX_ASSIGN_OR_RETURN(auto row, db->QueryRow(pellix::Context::Background(),
                                                   "SELECT roles.name FROM shared_drives_users_roles sur "
                                                   "JOIN roles ON roles.id = sur.role_id "
                                                   "WHERE sur.shared_drive_id = $1::uuid AND sur.user_id = $2::uuid",
                                                   tvorm::ToString(drive), tvorm::ToString(user)));
        if (!row) return std::optional<std::string>();
        return std::optional<std::string>(std::string((*row)[0].Text()));
      }});
  if (w.shared_drives) revoker->Follow(w.shared_drives->OnChanged());
  if (w.user_changed) {
    w.user_changed->Register("smbSessions", [weak = std::weak_ptr<samba::Revoker>(revoker)](
                                                const userevent::UserChangedEventBody& e) {
      if (auto r = weak.lock()) r->OnUserChanged(e.action, e.user_id, e.user);
    });
  }
  return revoker;
}

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSMBAudit(Wiring& w) {
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  const auto log = w.app.Logger("sambaAudit");
  auto users = std::make_shared<smbaudit::DBUserDirectory>(w.app.DBService(), w.identity,
                                                           osext::AccountFiles(brevane::application::HostRoot(root)));
  auto svc = std::make_unique<smbaudit::Service>(smbaudit::Options{
      // Absent: the fixed path under the host root (so a sandboxed run has its own).
      .socket = root.GetString("sambaAudit.socket",
                               brevane::application::HostPath(root, smbaudit::kDefaultSocket)),
      .log = log,
      .users = std::move(users),
      // Activities go to the file-activity log, access events to the event log.
      .activities = w.file_activity ? std::shared_ptr<smbaudit::FileActivityClient>(std::make_shared<SMBActivities>(
                                          w.file_activity->NewClient(fileactivity::SOURCE_SMB)))
                                    : smbaudit::NewLoggingFileActivityClient(log),
      .access_events = w.event_log ? std::shared_ptr<smbaudit::AccessEventSink>(std::make_shared<AccessEvents>(w.event_log))
                                   : smbaudit::NewLoggingAccessEventSink(log),
  });
  if (auto syncer = w.acl_external_sync) {
    svc->SetACLChangeNotifier([syncer](const std::string& path) { syncer->NotifyACLChanged(path); });
  }
  return std::make_unique<SMBAudit>(w.app.Logger("app"), std::move(svc), w.acl_external_sync, NewRevoker(w, root));
}

}  // namespace tavix::cmd::subsystems
