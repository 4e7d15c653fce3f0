/*
 * Checks the options of a share link and turns a change into the columns and values to store. Both
 * Validate methods stop at the first broken rule, testing size mode and upload size before the
 * rules of the link type. ToUpdateQuery does not call Validate and cannot see the link type, so
 * its caller has to validate first. Both log forms replace a given password with a fixed mark and
 * pass through Sorted.
 */
#include "internal/filesharing/options.h"

#include <boost/json.hpp>

#include "internal/filesharing/errors.h"
#include "internal/filesharing/password.h"
#include "internal/model/basic.h"
#include "pkg/tvorm/codec.h"

namespace tavix::filesharing {
namespace {

namespace json = boost::json;

constexpr std::string_view kErased = "<erased>";

pellix::Status Refuse(const pellix::Sentinel& detail) { return pellix::Fail(RequestError(detail)); }

// The match is exact and case-sensitive, and an empty mode is not known. Callers therefore test
// for empty first, since empty stands for the default.
bool KnownSizeLimitMode(std::string_view mode) {
  return mode == kSizeLimitUnlimited || mode == kSizeLimitCustom || mode == kSizeLimitPreset;
}

// Read as an unsigned number, so every negative size is above the limit too.
bool SizeAboveLimit(std::int64_t size) { return size != 0 && static_cast<std::uint64_t>(size) > kLargestUploadSize; }

json::value Ids(const std::vector<Uuid>& ids) {
  json::array out;
  for (const auto& id : ids) out.emplace_back(tvorm::ToString(id));
  return out;
}

// boost::json keeps insertion order; the log forms want the keys sorted.
std::string Sorted(json::object obj) {
  // Values are moved out while the keys are copied, so obj must not be read after this loop.
  std::vector<std::pair<std::string, json::value>> items;
  for (auto& kv : obj) items.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object sorted;
  for (auto& [k, v] : items) sorted.emplace(k, std::move(v));
  return json::serialize(sorted);
}

}  // namespace

pellix::Status CreateOptions::Validate() const {
  if (user.applied_policy_id.is_nil()) return Refuse(kErrMissingAppliedPolicyID);
  if (!size_limit_mode.empty() && !KnownSizeLimitMode(size_limit_mode)) return Refuse(kErrInvalidSizeLimitMode);
  // A size of -1 reads as 2^64 - 1 and is refused; 999,999,999,999 passes and 1,000,000,000,000
  // does not.
  if (SizeAboveLimit(max_upload_file_size)) return Refuse(kErrFileSizeExceedsLimit);
  if (type == model::kFileSharingPublic) {
    if (!shared_with.empty()) return Refuse(kErrSharedWithShouldBeEmpty);
    return {};
  }
  if (type == model::kFileSharingUsersOnly) {
    if (shared_with.empty()) return Refuse(kErrSharedWithShouldNotBeEmpty);
    // Zero counts as not given here, while an update refuses a limit that is merely present.
    if (access_limit > 0) return Refuse(kErrAccessLimitUnavailable);
    if (!password.empty()) return Refuse(kErrPasswordUnavailable);
    if (upload_enabled || max_upload_file_size != 0 || !size_limit_mode.empty()) return Refuse(kErrGuestUploadPublicOnly);
    return {};
  }
  return Refuse(kErrUnknownType);
}

std::string CreateOptions::FormatForLog() const {
  json::object obj;
  obj["Type"] = type;
  obj["User"] = tvorm::ToString(user.id);
  obj["ExpiresAt"] = model::FormatRFC3339(expires_at);
  obj["Path"] = path;
  obj["AccessLimit"] = access_limit;
  obj["Password"] = password.empty() ? "" : kErased;
  // No users gives null rather than an empty array; the update form writes [] for an empty list.
  obj["SharedWith"] = shared_with.empty() ? json::value(nullptr) : Ids(shared_with);
  return Sorted(std::move(obj));
}

pellix::Status UpdateOptions::Validate(std::string_view link_type) const {
  if (size_limit_mode && !size_limit_mode->empty() && !KnownSizeLimitMode(*size_limit_mode)) {
    return Refuse(kErrInvalidSizeLimitMode);
  }
  if (max_upload_file_size && SizeAboveLimit(*max_upload_file_size)) return Refuse(kErrFileSizeExceedsLimit);
  if (link_type == model::kFileSharingPublic) {
    if (shared_with) return Refuse(kErrSharedWithShouldBeEmpty);
    return {};
  }
  if (link_type == model::kFileSharingUsersOnly) {
    // An absent list leaves the users alone; a present, empty one would leave the link with
    // nobody.
    if (shared_with && shared_with->empty()) return Refuse(kErrSharedWithShouldNotBeEmpty);
    // Presence alone is refused from here on, so a limit of 0, an empty password or uploads set to
    // false fail too.
    if (access_limit) return Refuse(kErrAccessLimitUnavailable);
    if (password) return Refuse(kErrPasswordUnavailable);
    if (upload_enabled || max_upload_file_size || size_limit_mode) return Refuse(kErrGuestUploadPublicOnly);
    return {};
  }
  return Refuse(kErrUnknownType);
}

std::string UpdateOptions::FormatForLog() const {
  json::object obj;
  if (password) obj["Password"] = kErased;
  if (access_limit) obj["AccessLimit"] = *access_limit;
  if (shared_with) obj["SharedWith"] = Ids(*shared_with);
  return Sorted(std::move(obj));
}

pellix::Result<UpdateQuery> UpdateOptions::ToUpdateQuery(const Uuid& updater) const {
  UpdateQuery q;
  auto& v = q.update_values;
  // An empty password skips hashing and leaves the value empty; its column is still selected
  // below, which removes the stored password.
  if (password && !password->empty()) {
    auto hashed = HashPassword(*password);
    if (!hashed) return pellix::Fail(pellix::Wrap(hashed.error(), "hash password"));
    v.password = std::move(*hashed);
  }
  v.access_limit = static_cast<std::int32_t>(access_limit.value_or(0));
  // Values are filled in whether or not their option is present; selected_fields decides which of
  // them count.
  v.accessed_times = 0;
  v.created_by = updater;
  v.upload_enabled = upload_enabled.value_or(false);
  // Absent and 0 both give 1,000,000,000, while 7 stays 7.
  v.max_upload_file_size = max_upload_file_size.value_or(0) != 0 ? *max_upload_file_size : kDefaultUploadSize;
  v.size_limit_mode = size_limit_mode && !size_limit_mode->empty() ? *size_limit_mode : std::string(kDefaultSizeLimitMode);
  v.revoked_at = model::kZeroTime;

  auto& f = q.selected_fields;
  f.emplace_back("created_by");
  if (access_limit) f.insert(f.end(), {"access_limit", "accessed_times", "revoked_at"});
  if (password) f.emplace_back("password");
  if (upload_enabled) f.emplace_back("upload_enabled");
  if (max_upload_file_size) f.emplace_back("max_upload_file_size");
  if (size_limit_mode) f.emplace_back("size_limit_mode");
  return q;
}

}  // namespace tavix::filesharing
