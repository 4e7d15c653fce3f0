// A folder, or a selection inside it, downloaded as one archive streamed into the HTTP
// response while it is built. The selection is checked entry by entry before anything
// is sent: links and names that leave the folder are dropped (and reported), and when
// nothing is left the download is refused.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/archive.h"
#include "pellix/error.h"
#include "pellix/http/http.h"

namespace tavix::archive {

// Every selection was a link or could not be found.
inline constexpr pellix::Sentinel kNoSelection{"symbolic links are not allowed", pellix::Kind::kPermission};

// A download's selection checked entry by entry: each name is cleaned as a rooted path
// and joined to the folder, so ".." stops there; links and entries that cannot be found
// are refused; a path met twice is packed once.
struct Plan {
  std::vector<std::string> selected;  // rooted in-tree paths, in the order given
  std::vector<std::string> refused;   // the names dropped, as given
  std::string common;                 // the longest folder holding every selected path
  // With flatten: every selection at the top of the archive under its own name, names
  // made unique without regard to letter case ("a.txt", "A (1).TXT").
  std::map<std::string, std::string> custom_names;
};
// `files` empty selects the folder itself. With flatten, a common folder that is itself
// selected gives way to its parent, so the selection keeps its own entry.
[[nodiscard]] Plan PlanSelection(int root, std::string_view folder, const std::vector<std::string>& files,
                                 bool flatten = false);

// The selection of a background build from a checked plan (the build's root is set from
// its own descriptor).
[[nodiscard]] inline Selection SelectionOf(const Plan& plan) {
  Selection s;
  s.common_dir = plan.common;
  s.selected = plan.selected;
  s.custom_names = plan.custom_names;
  return s;
}

// The warning for refused selections: how many of the `given` names under `folder`, and
// the first 20 of them quoted (a list of any length would otherwise go into one line).
[[nodiscard]] std::string RefusalText(const std::vector<std::string>& refused, std::size_t given,
                                      std::string_view folder);

struct FolderDownload {
  int root = -1;                   // the drive's data root, opened
  std::string folder;              // rooted in-drive path of the downloaded folder
  std::vector<std::string> files;  // names relative to `folder`; empty: the whole folder
  std::string algo;                // "" or "zip", "tar", "tar.gz", ...
  std::string name;                // archive base name; empty: from the content
  // A selected path relative to `folder` to its name in the archive (see Selection).
  std::map<std::string, std::string> custom_names;
  DirFilter filter;
  DirTraversable traversable;
};

struct DownloadResult {
  int status = 200;                  // 200, or what the download failed with
  std::optional<pellix::Error> err;  // why, when status is not 200
  std::vector<std::string> refused;  // selections dropped as links, missing or outside
  std::string file_name;             // the archive's name as sent
};

// Writes the archive as the response: "Content-Disposition" names it, the body is the
// archive. When it fails before anything was written (w.HeaderWritten() is false) the
// caller answers `status` (403 when no selection was left, 500 for an unknown format or
// a walk that failed); afterwards the caller cuts the response short
// (pellix::http::AbortResponse), so that the client never takes a shorter archive for the whole.
[[nodiscard]] DownloadResult ServeFolder(pellix::http::ResponseWriter& w, const FolderDownload& d);

}  // namespace tavix::archive
