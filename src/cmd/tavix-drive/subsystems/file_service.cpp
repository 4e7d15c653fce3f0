// The file service: the client of the console's file-service daemon (section
// "fileservice"; its SMB event and session streams from Start to Stop), the online-user
// tracker over the web clients and the SMB sessions, and the active connection counts.
// The client is shared through the wiring for the entries after it.
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/connection/connection.h"
#include "internal/fileservice/fileservice.h"
#include "internal/onlineusers/onlineusers.h"

namespace tavix::cmd::subsystems {

namespace {

class FileService final : public subsystem::Subsystem {
 public:
  FileService(pellix::logger::LoggerPtr log, std::shared_ptr<fileservice::Manager> files,
              std::shared_ptr<onlineusers::Manager> online)
      : log_(std::move(log)), files_(std::move(files)), online_(std::move(online)) {}
  std::string_view Name() const override { return "fileservice"; }

  pellix::Status Start(const pellix::Context&) override {
    files_->Connect();
    online_->Start();
    return pellix::Ok();
  }
  void Stop() override {
    log_->Info("stopping online users manager...");
    online_->Stop();
    log_->Info("disconnecting file service...");
    files_->Disconnect();
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<fileservice::Manager> files_;
  std::shared_ptr<onlineusers::Manager> online_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFileService(Wiring& w) {
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  std::shared_ptr<fileservice::Manager> files =
      fileservice::NewManager(w.app.Logger("filesvcManager"), fileservice::SettingsFrom(root));
  std::shared_ptr<const brevane::notification::Manager> web = w.app.NotificationManager();
  std::shared_ptr<onlineusers::Manager> online =
      onlineusers::New({.log = w.app.Logger("onlineUsers"), .db = w.app.DBService(), .web = web, .smb = files});
  w.file_service = files;
  w.online_users = online;
  w.connections = std::make_shared<connection::Manager>(
      connection::Options{.log = w.app.Logger("connectionManager"), .web = web, .smb = files, .nfs = files});
  return std::make_unique<FileService>(w.app.Logger("app"), std::move(files), std::move(online));
}

}  // namespace tavix::cmd::subsystems
