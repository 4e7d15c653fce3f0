// The file type of a name, from its lower-cased extension: "image", "video", "audio",
// "document", "pdf", "spreadsheet", "presentation", "compressed", …; empty when the
// extension is unknown. Listings filter and sort by it; it never looks inside a file.
#pragma once

#include <string>
#include <string_view>

namespace tavix::utils {

[[nodiscard]] std::string FileNameToFileType(std::string_view name);

// Whether a thumbnail or preview can be made for a file of this extension (with its
// leading dot, any case): its type is "image", "video", "audio" or "pdf".
[[nodiscard]] bool SupportsThumbnailPreview(std::string_view extension);

}  // namespace tavix::utils
