/*
 * Sorts failures by looking for fixed phrases in their message, and counts the files and folders
 * that a walk of a tree reports.
 */
#include "pkg/osext/classify.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>

#include "pkg/osext/walk.h"

namespace tavix::osext {
namespace {

// Just the message is lowered, so needle must be given in lower case.
bool TextHas(const pellix::Error* err, std::string_view needle) {
  if (err == nullptr) return false;
  std::string text = err->message();
  // tolower is undefined for most negative values, so bytes above 127 go in as unsigned char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find(needle) != std::string::npos;
}

}  // namespace

bool IsQuotaExceededError(const pellix::Error* err) { return TextHas(err, "disk quota exceeded"); }
bool IsNoSpaceLeftOnDevice(const pellix::Error* err) { return TextHas(err, "no space left on device"); }
bool IsFileNameTooLongError(const pellix::Error* err) { return TextHas(err, "file name too long"); }

DirCounts CountDirEntries(const pellix::Context& ctx, const std::string& root) {
  DirCounts counts;
  WalkDir(ctx, root, [&](const std::string& path, const DirEntry* e, const pellix::Error* err) {
    // A failed entry answers true, the same as a counted one, and adds nothing to the totals.
    if (err != nullptr || e == nullptr || path == root) return true;
    if (e->type == DT_REG) ++counts.files;
    if (e->type == DT_DIR) ++counts.dirs;
    return true;
  });
  return counts;
}

}  // namespace tavix::osext
