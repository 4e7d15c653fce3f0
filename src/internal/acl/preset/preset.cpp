/*
 * Maps role names to fixed NT access masks through one shared lookup, so parsing, validation and
 * mask queries accept exactly the same names and a miss becomes a kUnknownRole error that quotes
 * the text.
 */
#include "internal/acl/preset/preset.h"

#include <fmt/format.h>

namespace tavix::acl::preset {
namespace {

std::optional<ntacl::AccessMask> Lookup(std::string_view role) {
  if (role == kOwner) return ntacl::AccessMask(ntacl::kMaskFull);
  if (role == kEditor) return ntacl::AccessMask(ntacl::kMaskChange);
  if (role == kViewer) return ntacl::AccessMask(ntacl::kMaskRead);
  // A known role with no rights, not a miss: Mask("removed") succeeds with 0, while an unknown
  // name gives nullopt.
  if (role == kRemoved) return ntacl::AccessMask(0);
  return std::nullopt;
}

pellix::Error Unknown(std::string_view text) {
  return pellix::Error(kUnknownRole, fmt::format("{}: {:?}", kUnknownRole.text(), text));
}

}  // namespace

pellix::Result<Role> ParseRole(std::string_view text) {
  if (!Lookup(text)) return pellix::Fail(Unknown(text));
  return Role(text);
}

bool Valid(std::string_view role) { return Lookup(role).has_value(); }

pellix::Result<ntacl::AccessMask> Mask(std::string_view role) {
  if (auto m = Lookup(role)) return *m;
  return pellix::Fail(Unknown(role));
}

}  // namespace tavix::acl::preset
