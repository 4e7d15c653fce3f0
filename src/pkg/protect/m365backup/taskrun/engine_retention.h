// The service retention managers of the OneDrive and mailbox engines behind the one
// interface the retention worker uses; the open task opens them for a user-service.
#pragma once

#include <filesystem>
#include <memory>

#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/taskrun/hooks.h"
#include "pkg/protect/repository/v2/bucket.h"

namespace tavix::m365backup::taskrun {

// Opens the engine database of the user-service at db_path over its bucket ("open
// database: %w"); a service other than drive or mailbox gives "unknown service: %s".
[[nodiscard]] pellix::Result<std::unique_ptr<ServiceRetentionManager>> OpenServiceRetentionManager(
    M365Service service, const std::filesystem::path& db_path, tavix::repository::v2::Bucket bucket,
    pellix::logger::LoggerPtr logger);

}  // namespace tavix::m365backup::taskrun
