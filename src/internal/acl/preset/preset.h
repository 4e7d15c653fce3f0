// The access mask each drive role grants when roles become NT entries, and the check of
// role names that come from the API and the database. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/acl/ntacl/ntacl.h"
#include "pellix/error.h"

namespace tavix::acl::preset {

inline constexpr pellix::Sentinel kUnknownRole{"preset: unknown role", pellix::Kind::kInvalid};

// "owner", "editor", "viewer" or "removed" (matched exactly).
using Role = std::string;

inline constexpr std::string_view kOwner = "owner";
inline constexpr std::string_view kEditor = "editor";
inline constexpr std::string_view kViewer = "viewer";
inline constexpr std::string_view kRemoved = "removed";

[[nodiscard]] pellix::Result<Role> ParseRole(std::string_view text);
bool Valid(std::string_view role);
// owner 0x1F01FF, editor 0x1301BF, viewer 0x1200A9, removed 0; another text is refused.
[[nodiscard]] pellix::Result<ntacl::AccessMask> Mask(std::string_view role);

}  // namespace tavix::acl::preset
