// The file-activity log: the one service, built at start with the row cap of
// `fileActivity.rowCap`, turning the records of shared drives into events of the event
// log (names from the identity users kept true by the user feed and the drive facade);
// records past those held in memory wait in a spill file under `fileActivity.spillDir`
// ("/var/tmp" when absent); its teardown drains the queue. Once the console is set up the one-time source back-fill and event replay run
// on a task of their own; the retention job runs on `fileActivity.retentionSchedule` (daily
// when absent, none when empty).
// The reporting clients are handed to the other entries through the wiring.
#include <mutex>
#include <thread>

#include "cmd/tavix-drive/subsystems/file_activity.h"
#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/fileactivity/client.h"
#include "internal/fileactivity/convert.h"
#include "internal/fileactivity/service.h"
#include "internal/sysevent/service.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {

namespace {

struct FileActivitySettings {
  int row_cap = static_cast<int>(fileactivity::kDefaultRowCap);  // at least 1
  std::string retention_schedule;                               // empty: no retention job
  std::string spill_dir = "/var/tmp";                           // where queued records past memory wait

  static pellix::Result<FileActivitySettings> From(const brevane::application::Config& root) {
    FileActivitySettings s;
    PX_ASSIGN_OR_RETURN(s.row_cap, IntSetting(root, "fileActivity.rowCap", s.row_cap, 1));
    s.retention_schedule = FileActivityRetentionSchedule(root);
    if (root.Has("fileActivity.spillDir")) s.spill_dir = root.GetString("fileActivity.spillDir");
    return s;
  }
};

class FileActivity final : public subsystem::Subsystem {
 public:
  FileActivity(pellix::logger::LoggerPtr app_log, std::shared_ptr<fileactivity::Service> svc, std::string schedule)
      : app_log_(std::move(app_log)), svc_(std::move(svc)), schedule_(std::move(schedule)) {}
  std::string_view Name() const override { return "fileactivity"; }

  std::vector<cron::SpecJob> Jobs() override {
    if (schedule_.empty()) return {};
    return {{.name = "file activity retention",
             .spec = schedule_,
             .add_error = "add file activity retention cronjob err",
             .run = [svc = svc_](const pellix::Context&) { svc->Retention(); }}};
  }

  delayinit::Lists DelayedItems() override {
    return {.after_setup = {{"file activity migration", [this](const pellix::Context&) {
                               std::lock_guard lock(mu_);
                               auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
                               cancel_ = cancel;
                               migrate_ = std::thread([svc = svc_, ctx = ctx] { svc->Migrate(ctx); });
                             }}}};
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      cancel_();
      if (migrate_.joinable()) migrate_.join();
    }
    app_log_->Info("stopping file activity service...");
    svc_->Stop();
  }

 private:
  pellix::logger::LoggerPtr app_log_;
  std::shared_ptr<fileactivity::Service> svc_;
  std::string schedule_;
  std::mutex mu_;
  pellix::CancelFunc cancel_;
  std::thread migrate_;
};

}  // namespace

std::string FileActivityRetentionSchedule(const brevane::application::Config& root) {
  // As the event log's: a log that is never trimmed grows without end.
  return root.Has("fileActivity.retentionSchedule") ? root.GetString("fileActivity.retentionSchedule")
                                                    : std::string("@daily");
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFileActivity(Wiring& w) {
  PX_ASSIGN_OR_RETURN(auto settings,
                      FileActivitySettings::From(w.app.GetConfig().value_or(brevane::application::Config())));
  fileactivity::Options o{.db = w.app.DBService(),
                          .log = w.app.Logger("fileActivity"),
                          .row_cap = settings.row_cap,
                          .spill_dir = settings.spill_dir};
  if (auto event_log = w.event_log) {
    fileactivity::ConverterOptions c{.file_system_type = w.storage_kind, .log = o.log};
    // Names from the identity users the user feed keeps true: the writer asks the
    // identity service for no record of its own, only for the whole list once a change
    // was heard. An id the list lacks names no user the console knows.
    if (auto users = IdentityUsersOf(w)) {
      c.user_name = [users](const std::string& id) -> pellix::Result<std::string> {
        PX_ASSIGN_OR_RETURN(auto map, users());
        if (auto parsed = tvorm::ParseUuid(id); parsed && map) {
          if (auto it = map->find(*parsed); it != map->end()) return it->second.Name();
        }
        return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "no such user: " + id));
      };
    }
    if (auto facade = w.drives) {
      c.drive = [facade](const std::string& id) { return facade->GetDrive(pellix::Context::Background(), id); };
    }
    o.to_event = fileactivity::Converter::ToEventHook(std::make_shared<fileactivity::Converter>(std::move(c)));
    o.report = [event_log](const google::protobuf::Message& m, fileactivity::WallTime at) {
      event_log->ReportWithTime(&m, at);
    };
  }
  if (w.drives) o.drives = w.drives;
  w.file_activity = fileactivity::Service::New(std::move(o));
  return std::make_unique<FileActivity>(w.app.Logger("app"), w.file_activity, settings.retention_schedule);
}

}  // namespace tavix::cmd::subsystems
