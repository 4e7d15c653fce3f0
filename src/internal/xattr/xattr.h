// Extended attributes in the "user." name space: read, written and removed on an open
// descriptor (what callers opened safely beneath a root) or on a path (links followed).
// The trash tags the items it takes in with who deleted them and from where.
#pragma once

#include <string>

#include "pellix/error.h"

namespace tavix::xattr {

inline constexpr const char* kDeleteBy = "user.tavix-drive.delete.by";
inline constexpr const char* kDeleteFrom = "user.tavix-drive.delete.from";
inline constexpr const char* kGuestUploadName = "user.tavix-drive.guest-upload.name";

// A missing attribute is pellix::kNotFound. The *Fd forms also take O_PATH descriptors.
[[nodiscard]] pellix::Result<std::string> GetFd(int fd, const std::string& name);
[[nodiscard]] pellix::Status SetFd(int fd, const std::string& name, const std::string& value);
[[nodiscard]] pellix::Status RemoveFd(int fd, const std::string& name);

[[nodiscard]] pellix::Result<std::string> Get(const std::string& path, const std::string& name);
[[nodiscard]] pellix::Status Set(const std::string& path, const std::string& name, const std::string& value);
[[nodiscard]] pellix::Status Remove(const std::string& path, const std::string& name);

// Copies the two trash attributes from one item to another; a value that cannot be read
// is not written. Every failure is returned, joined.
[[nodiscard]] pellix::Status CopyTrashcanXattr(const std::string& source, const std::string& destination);

}  // namespace tavix::xattr
