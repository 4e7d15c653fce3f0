// What guests name their uploads: any guest name, file name and relative folder is judged
// without fault, and what passes can never leave the link's folder or cut a path short.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/filesharing/guest_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavix::filesharing::ValidateGuestName(text);
  (void)tavix::filesharing::ValidateFileExtension(text);
  if (tavix::filesharing::ValidateGuestFilename(text, 255)) {
    if (text.empty() || text == "." || text == ".." || text.size() > 255) __builtin_trap();
    if (text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos) __builtin_trap();
  }
  if (tavix::filesharing::ValidateGuestRelativeDir(text, 255, 4094)) {
    if (text.find('\0') != std::string_view::npos || text.starts_with('/') || text.ends_with('/')) __builtin_trap();
    const std::string wrapped = "/" + std::string(text) + "/";
    if (wrapped.find("/../") != std::string::npos || wrapped.find("/./") != std::string::npos ||
        wrapped.find("//") != std::string::npos) {
      if (!text.empty()) __builtin_trap();
    }
  }
  return 0;
}
