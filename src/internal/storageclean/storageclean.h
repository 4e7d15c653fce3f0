// Frees space on request of the console: removes old rotated log files from the log
// folder, keeping the newest few of each log.
#pragma once

#include <cstdint>
#include <string>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::storageclean {

struct Outcome {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

class Service {
 public:
  // `max_backups` below 1 keeps one rotated file per log.
  Service(pellix::logger::LoggerPtr log, std::string log_folder, int max_backups);

  [[nodiscard]] pellix::Status StorageClean();
  // Removes rotated logs beyond the newest `max_backups` of each log.
  [[nodiscard]] pellix::Result<Outcome> CleanRotatedLogs();

 private:
  pellix::logger::LoggerPtr log_;
  std::string folder_;
  int max_backups_;
};

}  // namespace tavix::storageclean
