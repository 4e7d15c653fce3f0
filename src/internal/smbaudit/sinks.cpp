/*
 * Writes file activities and access events to the log instead of passing them to a service. The
 * two classes are private to this unit and are handed out by the factory functions as their
 * interfaces. Neither keeps any state beyond its logger, and the access event line takes its name
 * from AccessEventMessageName.
 */
#include "internal/smbaudit/sinks.h"

#include <utility>

namespace tavix::smbaudit {

namespace {

// The user and owner arguments are user ids, not display names, as the session passes
// SambaUser::id.
class LoggingFileActivityClient final : public FileActivityClient {
 public:
  // The logger must not be null, as the methods call through it unchecked.
  explicit LoggingFileActivityClient(pellix::logger::LoggerPtr log) : log_(std::move(log)) {}
  void ReportUpload(const std::string& user, const std::string& path) override {
    log_->Info("smb file activity: upload user={} path={}", user, path);
  }
  void ReportCreate(const std::string& user, const std::string& path) override {
    log_->Info("smb file activity: create user={} path={}", user, path);
  }
  void ReportEdit(const std::string& user, const std::string& path) override {
    log_->Info("smb file activity: edit user={} path={}", user, path);
  }
  // Source and destination have the same type, so swapped arguments would compile and log the move
  // backwards.
  void ReportMove(const std::string& user, const std::string& src, const std::string& dst) override {
    log_->Info("smb file activity: move user={} from={} to={}", user, src, dst);
  }
  void ReportPermanentDelete(const std::string& user, const std::string& path, bool is_dir) override {
    log_->Info("smb file activity: permanent delete user={} path={} dir={}", user, path, is_dir);
  }
  void ReportOwnershipChanged(const std::string& user, const std::string& path, const std::string& owner) override {
    log_->Info("smb file activity: ownership changed user={} path={} owner={}", user, path, owner);
  }
  void ReportPermissionUpdated(const std::string& user, const std::string& path) override {
    log_->Info("smb file activity: permission update user={} path={}", user, path);
  }
  void ReportPermissionUpdateFailed(const std::string& user, const std::string& path) override {
    log_->Info("smb file activity: permission update refused user={} path={}", user, path);
  }

 private:
  pellix::logger::LoggerPtr log_;
};

class LoggingAccessEventSink final : public AccessEventSink {
 public:
  explicit LoggingAccessEventSink(pellix::logger::LoggerPtr log) : log_(std::move(log)) {}
  void Report(const AccessEvent& e) override {
    // An unresolved user shows as an empty target, and the user field then holds the raw account
    // name.
    log_->Info("access event {}: user={} protocol={} address={} target={}", AccessEventMessageName(e.kind), e.user,
               e.protocol, e.address, e.target_user_id.value_or(""));
  }

 private:
  pellix::logger::LoggerPtr log_;
};

}  // namespace

std::shared_ptr<FileActivityClient> NewLoggingFileActivityClient(pellix::logger::LoggerPtr log) {
  return std::make_shared<LoggingFileActivityClient>(std::move(log));
}

std::shared_ptr<AccessEventSink> NewLoggingAccessEventSink(pellix::logger::LoggerPtr log) {
  return std::make_shared<LoggingAccessEventSink>(std::move(log));
}

// The views point to string literals, so they stay valid for the whole run.
std::string_view AccessEventMessageName(AccessEventKind kind) {
  switch (kind) {
    case AccessEventKind::kAccessed: return "TavixDriveAccessedFileServiceV1";
    case AccessEventKind::kDisconnected: return "TavixDriveDisconnectedFileServiceV1";
    case AccessEventKind::kAccessFailed: return "TavixDriveAccessFailedFileServiceV1";
  }
  // Reached only by a value outside the three enumerators, for example one made by a cast.
  return "";
}

}  // namespace tavix::smbaudit
