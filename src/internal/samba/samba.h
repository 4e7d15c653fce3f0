// Closing SMB shares before a snapshot restore, through the SMB server's own control and
// status tools run as root: a share for every client, or only in the server processes that
// serve given users' sessions. The tools are taken from the configured folders only; a
// share name that a tool could read as an option, or that holds control characters, is
// refused before anything runs.
//
//   samba::Tools tools{.search_dirs = {"/usr/bin"}};
//   if (auto st = samba::CloseShare(ctx, tools, "Team"); !st) log->Warn("{}", st.error());
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/process/process.h"

namespace tavix::samba {

// The session list is refused beyond this size.
inline constexpr std::size_t kMaxStatusBytes = 16u << 20;

inline constexpr pellix::Sentinel kBadShareName{"invalid share name", pellix::Kind::kInvalid};

struct Tools {
  // The folders "sudo" is taken from (never $PATH).
  std::vector<std::string> search_dirs;
  std::string smbcontrol = "/usr/bin/smbcontrol";
  std::string smbstatus = "/usr/bin/smbstatus";
  // How a command runs; null: the child-process runner.
  std::function<pellix::Result<pellix::process::Finished>(const pellix::Context&, const pellix::process::Command&,
                                                          pellix::process::Streams)>
      run;
};

// The server's tools as the console's tool folders hold them: "sudo" is taken from those
// folders, and each of the control and status tools by its path there when a folder holds
// it (a local run's stand-ins), else the system's own.
[[nodiscard]] Tools ToolsIn(std::vector<std::string> search_dirs);

// Closes the share for every client.
[[nodiscard]] pellix::Status CloseShare(const pellix::Context& ctx, const Tools& tools, std::string_view share);
// Closes the share in each server process serving a session of one of the users (exact
// names); every process is tried and the failures come back together.
[[nodiscard]] pellix::Status CloseUserShare(const pellix::Context& ctx, const Tools& tools, std::string_view share,
                                            const std::vector<std::string>& usernames);

// Closes, in each server process serving a session of one of the users, every share it
// holds; a process that ended before its close is no failure.
[[nodiscard]] pellix::Status CloseUserShares(const pellix::Context& ctx, const Tools& tools,
                                             const std::vector<std::string>& usernames);

// The process ids of the sessions of the users in a session list ("smbstatus --json"),
// each once, in the order first met.
[[nodiscard]] pellix::Result<std::vector<std::string>> SessionPIDs(std::string_view status_json,
                                                                   const std::vector<std::string>& usernames);

}  // namespace tavix::samba
