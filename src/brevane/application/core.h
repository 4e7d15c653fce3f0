// The configuration of the process and its topic loggers.
//
// Every topic writes "<log.folder>/<topic>.log" (size-rotated), and also standard
// output at the levels debug and trace. Error, fatal and panic entries of topics
// created with the error hook are copied into log.errorLog.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brevane/application/config.h"
#include "pellix/logger/container/container.h"
#include "pellix/logger/logger.h"

namespace brevane::application {

// Settings of the "log" section, with the fall-backs for keys the file leaves out.
struct LogSettings {
  std::string level = "info";
  std::string folder = "logs";
  int max_size_mb = 100;
  int max_backups = 0;
  int max_age_days = 0;
  std::string error_log;  // "<folder>/error.log" when not configured

  static LogSettings From(const Config& config);
};

class Core {
 public:
  // Reads the configuration file; errors are the reader's.
  [[nodiscard]] static pellix::Result<std::unique_ptr<Core>> New(const std::string& path);
  explicit Core(Config config);

  // The whole configuration.
  const Config& config() const { return config_; }
  // The section at a dotted name, or nullopt.
  std::optional<Config> Section(std::string_view name) const { return config_.Section(name); }

  // The topic's logger, created on first use; with_error_hook only counts then.
  pellix::logger::LoggerPtr Logger(const std::string& topic, bool with_error_hook = true);
  // The rotated file the topic writes to (for raw output that bypasses the line
  // format, such as the database's own messages).
  std::shared_ptr<pellix::logger::Writer> TopicFile(const std::string& topic);

  const LogSettings& log_settings() const { return log_; }

 private:
  Config config_;
  LogSettings log_;
  std::mutex mu_;
  std::shared_ptr<pellix::logger::container::Container> loggers_;
  std::map<std::string, std::shared_ptr<pellix::logger::Writer>, std::less<>> files_;
};

}  // namespace brevane::application
