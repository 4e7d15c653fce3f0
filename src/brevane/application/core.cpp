#include "brevane/application/core.h"

#include <filesystem>

#include "pellix/logger/hook/hook.h"

namespace brevane::application {

namespace logger = pellix::logger;

LogSettings LogSettings::From(const Config& config) {
  LogSettings s;
  auto log = config.Section("log");
  if (!log) {
    s.error_log = (std::filesystem::path(s.folder) / "error.log").string();
    return s;
  }
  s.level = log->GetString("level", s.level);
  s.folder = log->GetString("folder", s.folder);
  s.max_size_mb = static_cast<int>(log->GetInt("maxSize", 0));
  if (s.max_size_mb <= 0) s.max_size_mb = 100;
  s.max_backups = static_cast<int>(std::max<std::int64_t>(0, log->GetInt("maxBackups", 0)));
  s.max_age_days = static_cast<int>(std::max<std::int64_t>(0, log->GetInt("maxAge", 0)));
  s.error_log = log->GetString("errorLog", (std::filesystem::path(s.folder) / "error.log").string());
  return s;
}

pellix::Result<std::unique_ptr<Core>> Core::New(const std::string& path) {
  if (path.empty()) return pellix::Failf("no configuration file given");
  PX_ASSIGN_OR_RETURN(Config cfg, Config::Load(path));
  // Keys the framework reads into an int; ports are found wherever they are.
  static constexpr std::string_view kInts[] = {"log.maxSize", "log.maxBackups", "log.maxAge", "log.maxBackupsOnCleanup"};
  PX_TRY(cfg.CheckRanges(kInts));
  return std::make_unique<Core>(std::move(cfg));
}

Core::Core(Config config) : config_(std::move(config)), log_(LogSettings::From(config_)) {
  loggers_ = logger::container::New();
  auto error_file = logger::GenWriter(
      {.filename = log_.error_log, .max_size_mb = log_.max_size_mb, .max_backups = log_.max_backups,
       .max_age_days = log_.max_age_days});
  loggers_->SetErrorHook({logger::hook::New(error_file)});
}

std::shared_ptr<logger::Writer> Core::TopicFile(const std::string& topic) {
  (void)Logger(topic);
  std::lock_guard lock(mu_);
  return files_.at(topic);
}

logger::LoggerPtr Core::Logger(const std::string& topic, bool with_error_hook) {
  std::lock_guard lock(mu_);
  if (auto existing = loggers_->Logger(topic)) return *existing;
  auto file = logger::GenWriter({.filename = (std::filesystem::path(log_.folder) / (topic + ".log")).string(),
                                 .max_size_mb = log_.max_size_mb,
                                 .max_backups = log_.max_backups,
                                 .max_age_days = log_.max_age_days});
  std::shared_ptr<logger::Writer> out = file;
  if (log_.level == "debug" || log_.level == "trace") out = logger::Tee({logger::StdoutWriter(), file});
  files_[topic] = file;
  // The topic is new under the lock, so Add cannot meet a duplicate.
  (void)loggers_->Add(topic, logger::NewWithWriter(logger::ParseLevel(log_.level), out), with_error_hook);
  return *loggers_->Logger(topic);
}

}  // namespace brevane::application
