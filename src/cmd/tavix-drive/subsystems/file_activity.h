// The settings the "fileactivity" entry reads.
#pragma once

#include <string>

#include "brevane/application/config.h"

namespace tavix::cmd::subsystems {

// When rows above the file-activity log's row cap are deleted: `fileActivity.retentionSchedule`,
// "@daily" when absent; an empty value turns the job off.
std::string FileActivityRetentionSchedule(const brevane::application::Config& root);

}  // namespace tavix::cmd::subsystems
