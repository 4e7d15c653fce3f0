// Free names for items that would land on a taken one: "Report.docx" becomes
// "Report (1).docx", "Report (2).docx", ... with the name shortened, on a UTF-8
// character boundary, so the last element stays below 256 bytes.
#pragma once

#include <string>

namespace tavix::utils {

// The first of path, "name (1)ext", "name (2)ext", ... that does not exist (any status
// failure counts as free). A folder keeps its dots in the name.
[[nodiscard]] std::string AddVersionSuffix(const std::string& path, bool is_folder);

// The same against the entries of the path's folder, compared without letter case: the
// names ProcessFolderNames keeps of it, or else one listing of the folder. A folder that
// cannot be listed gives the path unchanged.
[[nodiscard]] std::string AddVersionSuffixCaseInsensitive(const std::string& path, bool is_folder);

// The n-th candidate for the name `name` (one path element): "name (n)ext", shortened to
// fit as above; n of 0 or below gives the name itself.
[[nodiscard]] std::string VersionSuffixName(const std::string& name, bool is_folder, int n);

}  // namespace tavix::utils
