// What the suites that run Samba's own servers and clients beside the daemon share: a tool
// run with its exit and combined output, and the audit logging that the SMB audit relay
// reads, switched on in a running server's configuration.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pellix/context.h"
#include "pellix/process/process.h"

namespace tavix::cmd::e2e {

struct Ran {
  int exit = -1;
  std::string out;
};

// Runs a tool with `env` added to this process's environment.
inline Ran Tool(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  pellix::process::Command cmd{.name = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  if (!env.empty()) {
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    cmd.env = std::move(all);
  }
  // No client of these waits forever on a server that does not answer.
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(120));
  auto done = pellix::process::Run(ctx, cmd, pellix::process::Streams::kCombined);
  if (!done) return {-1, done.error().message()};
  return {done->status.code, done->out};
}

// The server configuration `text` with the audit records written to `log` (in place of the
// log lines it had).
inline std::string WithAuditLogging(const std::string& text, const std::filesystem::path& log) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("log file") || line.starts_with("log level")) continue;
    out += line + "\n";
    if (line == "[global]") {
      out += fmt::format("log file = {}\nmax log size = 0\ndebug pid = yes\nlog level = 1 auth_json_audit:3\n",
                         log.string());
    }
  }
  return out;
}

}  // namespace tavix::cmd::e2e
