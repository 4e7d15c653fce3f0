/*
 * Converts rclone listings into the model's directory entries and renders such entries as one line
 * of text.
 */
#include "internal/remotebackup/destination_calls.h"

#include <fmt/format.h>

namespace tavix::remotebackup {

namespace {
// "a/b/" gives "b"; a lone "/" is kept as it is, so the root does not get an empty name.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (auto at = path.rfind('/'); at != std::string_view::npos && path.size() > 1) path.remove_prefix(at + 1);
  return std::string(path);
}
}  // namespace

std::vector<model::DirEntry> ToDirEntries(const std::vector<pkg::rclone::DirEntry>& listed) {
  std::vector<model::DirEntry> out;
  out.reserve(listed.size());
  for (const auto& e : listed) {
    model::DirEntry d;
    d.path = e.path;
    d.name = LastElement(e.path);
    out.push_back(std::move(d));
  }
  return out;
}

std::string DescribeEntries(const std::vector<model::DirEntry>& entries) {
  std::string out = "[";
  for (const auto& e : entries) {
    // Longer than the opening bracket means an entry is already there.
    if (out.size() > 1) out += " ";
    out += fmt::format("{{Path:{} Name:{}}}", e.path, e.name);
  }
  return out + "]";
}

}  // namespace tavix::remotebackup
