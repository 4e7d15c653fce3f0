// The storage clean the console's core service asks for: rotated logs beyond the newest
// few of each log are removed.
#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/storageclean/storageclean.h"

namespace tavix::cmd::subsystems {

namespace {

// Section "log": the folder to clean and how many rotated files of each log stay.
struct StorageCleanSettings {
  std::string folder;
  int max_backups_on_cleanup = 1;  // below 1 counts as 1

  static pellix::Result<StorageCleanSettings> From(const brevane::application::Config& root) {
    StorageCleanSettings s;
    s.folder = root.GetString("log.folder");
    PX_ASSIGN_OR_RETURN(s.max_backups_on_cleanup, IntSetting(root, "log.maxBackupsOnCleanup", 1, 1));
    return s;
  }
};

class StorageCleaner final : public brevane::core::StorageCleanService {
 public:
  explicit StorageCleaner(storageclean::Service s) : s_(std::move(s)) {}
  pellix::Status StorageClean() override { return s_.StorageClean(); }

 private:
  storageclean::Service s_;
};

class StorageClean final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "storageclean"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageClean(Wiring& w) {
  PX_ASSIGN_OR_RETURN(auto settings, StorageCleanSettings::From(w.app.GetConfig().value_or(brevane::application::Config())));
  w.servers.tavcore->SetStorageCleanService(std::make_shared<StorageCleaner>(
      storageclean::Service(w.app.Logger("app"), settings.folder, settings.max_backups_on_cleanup)));
  return std::make_unique<StorageClean>();
}

}  // namespace tavix::cmd::subsystems
