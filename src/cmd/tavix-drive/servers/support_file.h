// What the daemon adds to the console's support file: its logs and NFS settings, a copy
// of its configuration with the secrets masked, JSON dumps of selected tables (at most
// 1000 rows each, secret columns masked) and the output of a few system commands.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "brevane/application/application.h"
#include "brevane/internal/core/tavcore_api.h"
#include "pellix/database/database.h"

namespace tavix::cmd {

inline constexpr std::string_view kMask = "******";

struct CmdDump {
  std::string out_file;
  std::string name;
  std::vector<std::string> args;
};

struct SupportFileHandler {
  int database_query_limit = 1000;
  std::vector<std::string> database_tables;
  std::map<std::string, std::vector<std::string>> database_censored_columns;
  std::vector<CmdDump> commands;
  std::chrono::seconds deadline{180};
  // When set, the only folders the commands are taken from.
  std::vector<std::string> tool_dirs;

  // Fills the bundle folder, open as `dir`: config.json, dumps/database/<table>.json,
  // dumps/<command output>. Everything is created relative to `dir`, exclusively and never
  // through a link (files 0600, folders 0700). Failures are logged on `log` and skipped.
  void Run(const pellix::logger::LoggerPtr& log, const brevane::application::Config& root,
           const std::shared_ptr<pellix::database::Service>& db, int dir) const;
};

// The handler with its tables and commands; host paths are read under host_root.
SupportFileHandler DefaultSupportFileHandler(std::string_view host_root = "/");

// The configuration as JSON with the database password, the secret-password key and
// every member the logger redacts masked.
std::string MaskedConfig(const brevane::application::Config& root);

// Registers the support files and the handler with the built-in routes.
void SetupApplicationSupportFile(brevane::application::Application& app, brevane::core::TavcoreAPI& tavcore);

}  // namespace tavix::cmd
