/*
 * Finds storage tools in the configured folders, runs them, and turns the way a run ended into a
 * status. Sudo is built from two Direct lookups, one for the tool and one for sudo itself, so both
 * programs have to be in those folders. The builders return a Result that Combined takes as it is,
 * so a failed lookup comes out in the same form as a failed run.
 */
#include "pkg/storage/tools.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace tavix::pkg::storage {

namespace process = pellix::process;

pellix::Status ValidateDeviceName(std::string_view name) {
  auto refuse = [&] { return pellix::Fail(pellix::Error(ErrInvalidName, fmt::format("invalid device name {:?}", name))); };
  if (name.empty() || name == "." || name == ".." || name.front() == '-') return refuse();
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return refuse();
  }
  return pellix::Ok();
}

pellix::Status ValidateLabel(std::string_view label) {
  auto refuse = [&] { return pellix::Fail(pellix::Error(ErrInvalidName, fmt::format("invalid label {:?}", label))); };
  if (label.empty() || label.front() == '-') return refuse();
  // Read as unsigned so that the bytes of UTF-8 text, 0x80 and up, pass; as a signed char they
  // would be negative and fall below 0x20.
  for (unsigned char c : label) {
    if (c < 0x20 || c == 0x7f) return refuse();
  }
  return pellix::Ok();
}

pellix::Result<process::Command> Tools::Direct(std::string_view tool, std::vector<std::string> args) const {
  process::Command cmd{.name = std::string(tool), .args = std::move(args), .search_dirs = folders_, .grace = grace_};
  // Found now, so a missing tool fails before anything runs.
  PX_TRY(process::LookPath(cmd));
  return cmd;
}

pellix::Result<process::Command> Tools::Sudo(std::string_view tool, std::vector<std::string> args) const {
  // A lookup only: the arguments are left out here because they follow the tool's path in sudo's
  // own list.
  PX_ASSIGN_OR_RETURN(auto target, Direct(tool, {}));
  PX_ASSIGN_OR_RETURN(std::string path, process::LookPath(target));
  // sudo takes the tool by its absolute path: a folder configured relative to the working
  // folder is resolved here.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return pellix::Fail(pellix::Errorf("resolve {}: {}", path, ec.message()));
  std::vector<std::string> sudo_args{absolute.lexically_normal().string()};
  for (auto& a : args) sudo_args.push_back(std::move(a));
  return Direct("sudo", std::move(sudo_args));
}

bool Tools::Has(std::string_view tool) const { return Direct(tool, {}).has_value(); }

Tools::Output Tools::Combined(const pellix::Context& ctx, const pellix::Result<process::Command>& cmd) const {
  if (!cmd) return {"", pellix::Fail(cmd.error())};
  auto finished = process::Run(ctx, *cmd, process::Streams::kCombined);
  if (!finished) return {"", pellix::Fail(finished.error())};
  // Tested before the exit status: an interrupted tool often exits with a failure too, and would
  // then be reported as kExitFailure instead of with the context's error.
  if (finished->stopped) {
    return {finished->out, pellix::Fail(pellix::Wrapf(ctx.Done() ? ctx.Err() : pellix::Error(pellix::kCanceled), "{}: {}",
                                                      cmd->name, finished->status.String()))};
  }
  if (!finished->status.Success()) {
    return {finished->out,
            pellix::Fail(pellix::Error(process::kExitFailure, fmt::format("{}: {}", cmd->name, finished->status.String())))};
  }
  return {finished->out, pellix::Ok()};
}

std::pair<pellix::Context, pellix::CancelFunc> WithOperationTimeout(const pellix::Context& ctx,
                                                                    std::chrono::nanoseconds timeout) {
  // The cast is needed where the clock ticks more coarsely than nanoseconds, since chrono does not
  // narrow implicitly.
  return pellix::WithDeadline(ctx, pellix::Context::Clock::now() +
                                       std::chrono::duration_cast<pellix::Context::Clock::duration>(timeout));
}

}  // namespace tavix::pkg::storage
