/*
 * Makes an SMB server drop shares by running smbcontrol and smbstatus through sudo. A close for
 * given users lists the sessions as JSON, picks the pids that serve those users, and sends one
 * smbcontrol call per pid and share. When no share is named, the shares come from the same JSON
 * text. If a close fails, the list is read once more and failures on processes that no longer
 * serve the users are dropped. Nothing is kept between calls, and share names and pids are checked
 * before they become arguments.
 */
#include "internal/samba/samba.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pellix/jsonlimit/jsonlimit.h"

namespace tavix::samba {
namespace {

namespace json = boost::json;
namespace process = pellix::process;

// The failures carry kBadShareName, so a caller can tell a refused name from a tool that failed.
// Blanks inside a name are allowed: "Team Drive" passes, while "-s" and "Team\nx" do not.
pellix::Status CheckShare(std::string_view share) {
  if (share.empty()) return pellix::Fail(pellix::Error(kBadShareName, "invalid share name: empty"));
  if (share.front() == '-') return pellix::Fail(pellix::Error(kBadShareName, fmt::format("invalid share name {:?}: begins with \"-\"", share)));
  // The bytes are read as unsigned. Where char is signed, a UTF-8 byte such as 0xC3 would be
  // negative, fall below 0x20 and get the name refused.
  for (unsigned char c : share) {
    if (c < 0x20 || c == 0x7f) {
      return pellix::Fail(pellix::Error(kBadShareName, fmt::format("invalid share name {:?}: control character", share)));
    }
  }
  return pellix::Ok();
}

// Takes the tool's path and its arguments, and runs them as "sudo -n path arguments". The output
// limit applies to every command, but matters for the session list, which CloseInSessions refuses
// when it was cut.
pellix::Result<process::Finished> Run(const pellix::Context& ctx, const Tools& tools, std::vector<std::string> args,
                                      process::Streams streams) {
  process::Command cmd{.name = "sudo", .args = std::move(args), .search_dirs = tools.search_dirs,
                       .output_limit = kMaxStatusBytes};
  // With -n sudo fails at once when it would need a password, instead of waiting at a prompt
  // nobody answers.
  cmd.args.insert(cmd.args.begin(), "-n");
  // A runner set in tools gets the finished command, "-n" included, so the tool's own first
  // argument is at index 2 of args.
  if (tools.run) return tools.run(ctx, cmd, streams);
  return process::Run(ctx, cmd, streams);
}

// For "  a b\n" the first kept index is 2 and the last 4, so 4 - 2 + 1 = 3 characters remain: "a
// b". Text of blanks alone returns early, as substr would throw on npos.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// A run that could not start or did not succeed, as one error.
std::optional<pellix::Error> Failed(const pellix::Result<process::Finished>& r) {
  if (!r) return r.error();
  if (!r->status.Success()) return pellix::Error(process::kExitFailure, r->status.String());
  return std::nullopt;
}

// Empty when the command did not start, since there is no output to read then.
std::string Output(const pellix::Result<process::Finished>& r) { return r ? Trim(r->out) : std::string(); }

}  // namespace

// Addresses "smbd" instead of a process id, so no session list is needed and the close is not tied
// to particular users.
pellix::Status CloseShare(const pellix::Context& ctx, const Tools& tools, std::string_view share) {
  PX_TRY(CheckShare(share));
  // Both streams are read together, so that what the tool printed about a failure ends up in the
  // error text.
  auto r = Run(ctx, tools, {tools.smbcontrol, "smbd", "close-share", std::string(share)}, process::Streams::kCombined);
  if (auto err = Failed(r)) {
    return pellix::Fail(pellix::Error(fmt::format("smbcontrol close-share {:?}: {} (output: {})", share, err->message(), Output(r))));
  }
  return pellix::Ok();
}

pellix::Result<std::vector<std::string>> SessionPIDs(std::string_view status_json, const std::vector<std::string>& usernames) {
  boost::system::error_code ec;
  auto v = pellix::jsonlimit::Parse(status_json, ec);
  if (ec) return pellix::Fail(pellix::Errorf("parse smbstatus json: {}", ec.message()));
  if (!v.is_object()) return pellix::Fail(pellix::Errorf("parse smbstatus json: not an object"));
  std::vector<std::string> out;
  const auto* sessions = v.as_object().if_contains("sessions");
  // A list without sessions is a normal answer and gives no pids. A "sessions" value of another
  // kind is an error, so that an unexpected format is not taken for an idle server.
  if (sessions == nullptr || sessions->is_null()) return out;
  if (!sessions->is_object()) return pellix::Fail(pellix::Errorf("parse smbstatus json: sessions is not an object"));
  for (const auto& [key, s] : sessions->as_object()) {
    if (!s.is_object()) return pellix::Fail(pellix::Errorf("parse smbstatus json: session {} is not an object", std::string_view(key)));
    const auto* user = s.as_object().if_contains("username");
    const auto* server = s.as_object().if_contains("server_id");
    // An entry that lacks a user name or a usable pid is passed over, and the rest of the list
    // still counts.
    if (user == nullptr || !user->is_string() || server == nullptr || !server->is_object()) continue;
    const auto* pid = server->as_object().if_contains("pid");
    if (pid == nullptr || !pid->is_string() || pid->as_string().empty()) continue;
    // The comparison is exact: "Mona" does not match "mona".
    if (std::find(usernames.begin(), usernames.end(), std::string_view(user->as_string())) == usernames.end()) continue;
    std::string p(pid->as_string());
    // One process can serve several sessions of a user. Keeping its pid once means a named share
    // is closed there once, not once per session.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

namespace {

// The shares the listed processes hold ("tcons"), as (pid, share).
std::vector<std::pair<std::string, std::string>> HeldShares(std::string_view status_json, const std::vector<std::string>& pids) {
  std::vector<std::pair<std::string, std::string>> out;
  boost::system::error_code ec;
  auto v = pellix::jsonlimit::Parse(status_json, ec);
  // Gives an empty result rather than an error: the caller passes text that SessionPIDs has just
  // parsed, so a broken list has been reported by then.
  if (ec || !v.is_object()) return out;
  const auto* tcons = v.as_object().if_contains("tcons");
  if (tcons == nullptr || !tcons->is_object()) return out;
  for (const auto& [key, t] : tcons->as_object()) {
    if (!t.is_object()) continue;
    const auto* service = t.as_object().if_contains("service");
    const auto* server = t.as_object().if_contains("server_id");
    if (service == nullptr || !service->is_string() || server == nullptr || !server->is_object()) continue;
    const auto* pid = server->as_object().if_contains("pid");
    if (pid == nullptr || !pid->is_string()) continue;
    const std::string p(pid->as_string());
    // An entry is matched by its process alone. A process holding "Team" and "Lab" gives two pairs
    // with the same pid.
    if (std::find(pids.begin(), pids.end(), p) == pids.end()) continue;
    out.emplace_back(p, std::string(service->as_string()));
  }
  return out;
}

// Closes a share (or, with none given, every share held) in each server process serving a
// session of one of the users.
pellix::Status CloseInSessions(const pellix::Context& ctx, const Tools& tools, std::optional<std::string_view> share,
                               const std::vector<std::string>& usernames) {
  // Comes before the list, so a refused name runs no command at all.
  if (share) PX_TRY(CheckShare(*share));
  // Kept outside the lambda so that the held shares are read from the very text that gave the
  // pids. A further smbstatus call could show other processes.
  std::string listed;
  auto list = [&]() -> pellix::Result<std::vector<std::string>> {
    auto r = Run(ctx, tools, {tools.smbstatus, "--json"}, process::Streams::kSeparate);
    if (auto err = Failed(r)) return pellix::Fail(pellix::Wrap(std::move(*err), "smbstatus --json"));
    if (r->truncated) return pellix::Fail(pellix::Errorf("smbstatus --json: output over {} bytes", kMaxStatusBytes));
    listed = std::move(r->out);
    return SessionPIDs(listed, usernames);
  };
  auto pids = list();
  if (!pids) return pellix::Fail(pellix::Wrapf(std::move(pids).error(), "find sessions for [{}]", fmt::join(usernames, " ")));
  std::vector<std::pair<std::string, std::string>> closes;
  // A named share is closed in every process found, without looking whether it is held there. With
  // no name given, only shares shown as held are closed.
  if (share) {
    for (const auto& pid : *pids) closes.emplace_back(pid, std::string(*share));
  } else {
    closes = HeldShares(listed, *pids);
  }
  std::vector<std::pair<std::string, std::string>> failures;  // pid, what failed
  for (const auto& [pid, name] : closes) {
    // smbstatus gives decimal process ids; anything else is not passed on.
    if (pid.find_first_not_of("0123456789") != std::string::npos) {
      // The empty pid marks a failure that no second list can excuse. The steps below leave such
      // entries in place.
      failures.emplace_back("", fmt::format("close-share {:?} on pid {}: not a process id", name, pid));
      continue;
    }
    // A share the server lists under a name a tool could misread is left to the server.
    if (!share && !CheckShare(name)) continue;
    auto r = Run(ctx, tools, {tools.smbcontrol, pid, "close-share", name}, process::Streams::kCombined);
    // A failure is noted and the loop goes on, so one stubborn process does not keep the share
    // open in the others.
    if (auto err = Failed(r)) {
      failures.emplace_back(pid, fmt::format("close-share {:?} on pid {}: {} (output: {})", name, pid, err->message(), Output(r)));
    }
  }
  if (failures.empty()) return pellix::Ok();
  // A process that ended between the list and its close (its client left, or the server
  // ended the session itself) holds the share no more: that is what was asked.
  const bool closes_failed = std::any_of(failures.begin(), failures.end(), [](const auto& f) { return !f.first.empty(); });
  // The list is read again only if a smbcontrol call failed; otherwise an empty result fills the
  // place and is not looked at. If the second list cannot be read, all the failures stand.
  if (auto still = closes_failed ? list() : pellix::Result<std::vector<std::string>>(); closes_failed && still) {
    // With failures on 3001 and 4001 and a second list that shows the users on 4001 alone, the
    // entry for 3001 is dropped and 4001 is reported.
    std::erase_if(failures, [&](const auto& f) {
      return !f.first.empty() && std::find(still->begin(), still->end(), f.first) == still->end();
    });
    if (failures.empty()) return pellix::Ok();
  }
  std::vector<std::string> texts;
  for (auto& f : failures) texts.push_back(std::move(f.second));
  return pellix::Fail(pellix::Error(fmt::format("{}", fmt::join(texts, "\n"))));
}

}  // namespace

Tools ToolsIn(std::vector<std::string> search_dirs) {
  Tools tools;
  tools.search_dirs = std::move(search_dirs);
  if (tools.search_dirs.empty()) return tools;  // the lookup would go to $PATH: the defaults stay
  // Goes through pointers to the two fields, so that a path found replaces the default in place.
  for (auto* tool : {&tools.smbstatus, &tools.smbcontrol}) {
    // Only the file name is looked up in the folders: "/usr/bin/smbcontrol" becomes "smbcontrol".
    // If no folder has it, the full default path stays.
    const std::string name = std::filesystem::path(*tool).filename().string();
    if (auto path = process::LookPath({.name = name, .search_dirs = tools.search_dirs})) *tool = std::move(*path);
  }
  return tools;
}

pellix::Status CloseUserShare(const pellix::Context& ctx, const Tools& tools, std::string_view share,
                              const std::vector<std::string>& usernames) {
  return CloseInSessions(ctx, tools, share, usernames);
}

// Passing no share is what selects the closing of all held shares.
pellix::Status CloseUserShares(const pellix::Context& ctx, const Tools& tools, const std::vector<std::string>& usernames) {
  return CloseInSessions(ctx, tools, std::nullopt, usernames);
}

}  // namespace tavix::samba
