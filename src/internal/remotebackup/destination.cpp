/*
 * Builds the names and folders a backup task uses at its destination. GenFinalDestinationDir ties
 * the steps together: it resolves the console placeholder, lets an object-store path override the
 * console name, and appends a cleaned "console_task" folder. The functions share no state and work
 * on text alone, so none checks that a folder exists.
 */
#include "internal/remotebackup/destination.h"

#include <unicode/utf8.h>

#include "internal/strchecker/strchecker.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {
namespace {
bool IsObjectStore(std::string_view type) { return type == "s3" || type == "wasabi" || type == "b2"; }

}  // namespace

std::string TaskRemoteName(const model::Uuid& task_id) { return "task-" + tvorm::ToString(task_id); }

bool IsStaticRemoteName(std::string_view name) {
  static constexpr std::string_view kPrefix = "task-";
  if (!name.starts_with(kPrefix)) return false;
  auto rest = name.substr(kPrefix.size());
  // The length admits only the dashed form; a UUID without dashes has 32 characters and is
  // refused.
  return rest.size() == 36 && tvorm::ParseUuid(rest).has_value();
}

std::string SafeFilename(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c = 0;
    // Moves i past one whole sequence and sets c negative for invalid bytes, which are then
    // skipped as not graphic.
    U8_NEXT(s, i, n, c);
    if (!strchecker::IsGraphicRune(c)) continue;
    switch (c) {
      case '!':
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|': out += '_'; break;
      default: out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string ResolveDestinationDir(std::string_view dir, std::string_view console_name) {
  const auto slash = dir.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
  if (last != kConsoleNamePlaceholder) return std::string(dir);
  const std::string element = std::string(kConsoleFolderPrefix) + std::string(console_name);
  if (slash == std::string_view::npos) return element;
  const std::string_view parent = dir.substr(0, slash);
  // For a placeholder directly below the root the parent is empty; "/" stands in, and Clean folds
  // the doubled slash.
  return pellix::path::Clean(std::string(parent.empty() ? "/" : parent) + "/" + element);
}

// "bucket/Tavix Drive_home" gives "home", "bucket/x/y" gives "x/y", and a bucket alone gives "".
std::string ParseS3ConsoleNameFromDstDir(std::string_view dir) {
  const auto slash = dir.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view rest = dir.substr(slash + 1);
  if (rest.starts_with(kConsoleFolderPrefix)) rest.remove_prefix(kConsoleFolderPrefix.size());
  return std::string(rest);
}

std::string GenFinalDestinationDir(std::string_view remote_type, std::string_view task_name, std::string_view dir,
                                   std::string_view console_name) {
  const std::string resolved = ResolveDestinationDir(dir, console_name);
  std::string console(console_name);
  if (IsObjectStore(remote_type)) {
    // The name in the path wins: "bucket/Tavix Drive_office" with task "Nightly" ends in
    // "office_Nightly", whatever console_name says.
    if (auto written = ParseS3ConsoleNameFromDstDir(resolved); !written.empty()) console = std::move(written);
  }
  const std::string folder = SafeFilename(console + "_" + std::string(task_name));
  // Joining with an empty folder would turn the relative result into an absolute path.
  if (resolved.empty()) return folder.empty() ? std::string() : pellix::path::Clean(folder);
  return pellix::path::Clean(resolved + "/" + folder);
}

std::string FirstPathSegment(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  // Without a further "/" find gives npos, and substr takes the whole rest.
  return std::string(path.substr(0, path.find('/')));
}

}  // namespace tavix::remotebackup
