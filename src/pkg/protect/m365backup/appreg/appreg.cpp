#include "pkg/protect/m365backup/appreg/appreg.h"

namespace tavix::m365backup::appreg {

ApplicationManager::ApplicationManager(msgraph::Client client, pellix::logger::LoggerPtr logger)
    : client_(std::move(client)), logger_(std::move(logger)) {}

pellix::Result<CreatedApplication> ApplicationManager::CreateBackupApplication(const pellix::Context&) const {
  return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "not built yet"));
}

pellix::Status ApplicationManager::DeleteApplication(const pellix::Context&, std::string_view) const {
  return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "not built yet"));
}

}  // namespace tavix::m365backup::appreg
