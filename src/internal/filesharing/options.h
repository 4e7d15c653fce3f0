// The options a share link is created from and the partial options it is changed with:
// their rules, their log forms (passwords never shown) and the columns a change writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/file_sharing.h"
#include "internal/model/user.h"
#include "pellix/error.h"

namespace tavix::filesharing {

using model::Time;
using model::Uuid;

inline constexpr std::string_view kSizeLimitUnlimited = "unlimited";
inline constexpr std::string_view kSizeLimitCustom = "custom";
inline constexpr std::string_view kSizeLimitPreset = "preset";
// The largest guest upload a link may allow (one byte under 10^12).
inline constexpr std::uint64_t kLargestUploadSize = 999'999'999'999ULL;
// What a link stores when no size or mode is given.
inline constexpr std::int64_t kDefaultUploadSize = 1'000'000'000;
inline constexpr std::string_view kDefaultSizeLimitMode = kSizeLimitPreset;

// Required: none (the arguments of one call).
struct CreateOptions {
  std::string type;
  model::User user;  // the creator; carries its applied storage profile
  std::vector<Uuid> group_ids;
  Time expires_at = model::kZeroTime;  // zero: never
  std::string path;                    // the item's location path
  std::int64_t access_limit = 0;       // 0: unlimited
  std::string password;                // clear text; empty: none
  std::vector<Uuid> shared_with;
  bool upload_enabled = false;
  std::int64_t max_upload_file_size = 0;  // 0: the default
  std::string size_limit_mode;

  // The first rule broken, as an "invalid request: ..." error.
  [[nodiscard]] pellix::Status Validate() const;
  // JSON with the keys in lexical order; "Password" is "<erased>" when one is given.
  [[nodiscard]] std::string FormatForLog() const;
};

// The columns a change of a public link writes, and the values it writes.
struct UpdateQuery {
  std::vector<std::string> selected_fields;
  model::FileSharing update_values;
};

// Required: none (the arguments of one call).
struct UpdateOptions {
  std::optional<std::int64_t> access_limit;
  std::optional<std::string> password;  // present and empty: remove the password
  std::optional<std::vector<Uuid>> shared_with;
  std::optional<bool> upload_enabled;
  std::optional<std::int64_t> max_upload_file_size;
  std::optional<std::string> size_limit_mode;

  // The first rule broken for a link of the stored type.
  [[nodiscard]] pellix::Status Validate(std::string_view link_type) const;
  // Only the present ones of "AccessLimit", "Password" (always "<erased>") and "SharedWith".
  [[nodiscard]] std::string FormatForLog() const;
  // The change of a public link by the updater, who becomes the link's creator; a new
  // access limit also resets the access count and lifts a revocation.
  [[nodiscard]] pellix::Result<UpdateQuery> ToUpdateQuery(const Uuid& updater) const;
};

}  // namespace tavix::filesharing
