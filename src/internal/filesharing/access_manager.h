// Guest access to share links: the signed access tokens a visitor receives once the
// link's check passed, the guest upload tokens that bind one upload to its link, and the
// per-link rate limits of token requests, upload creations and upload chunks.
//
// Every token carries the link's update time: any change of the link invalidates all
// tokens issued for it. Tokens are RS256 on a key pair of their own, checked with the
// algorithm pinned and the issuer and expiry verified by the token service.
//
//   auto access = AccessManager(log, settings, std::move(tokens), links, clock);
//   auto jwt = access.Issue(ctx, link_token, {.password = pw}, false);
//   if (auto st = access.Validate(ctx, link_token, *jwt); !st) ...
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/filesharing/limits.h"
#include "internal/filesharing/manager.h"
#include "internal/model/file_sharing.h"
#include "pellix/clock/clock.h"
#include "pellix/logger/logger.h"
#include "pkg/auth/auth.h"

namespace tavix::filesharing {

inline constexpr std::string_view kAccessTokenSubject = "FileSharing";
inline constexpr std::string_view kGuestUploadSubject = "guest-upload";
inline constexpr std::chrono::hours kGuestUploadTokenLifetime{24 * 36500};

struct RateSetting {
  pellix::clock::Duration every{};  // zero or negative: no limit
  std::int64_t bucket = 0;
};

// Section "fileSharing.accessToken".
struct AccessSettings {
  RateSetting rate;           // token requests per link token
  RateSetting upload_create;  // guest upload creations per link token
  RateSetting upload_chunk;   // guest upload chunks per link token
  std::chrono::seconds expiration{0};
  std::chrono::seconds long_expiration{0};
};

// What the access manager asks of the share links.
struct LinkAccess {
  std::function<pellix::Result<model::FileSharing>(const pellix::Context&, const std::string& token,
                                                   const Challenge&)>
      verify_and_access;
  std::function<pellix::Result<model::FileSharing>(const pellix::Context&, const std::string& token,
                                                   const std::vector<AccessCheck>&)>
      access;
  // The link by its token, as the guest routes read it.
  std::function<pellix::Result<model::FileSharing>(const pellix::Context&, const std::string& token)> by_token;
  // Whether guests may upload through the link now.
  std::function<pellix::Result<bool>(const pellix::Context&, const model::FileSharing&)> guest_upload_available;
};

// The link's update time as the tokens carry it: whole milliseconds since the epoch.
[[nodiscard]] std::int64_t UpdatedAtMillis(const model::FileSharing& link);
// Whether a link's update time matches a token's within a millisecond either way.
[[nodiscard]] bool UpdatedAtMatches(const model::FileSharing& link, std::int64_t token_millis);

class AccessManager {
 public:
  AccessManager(pellix::logger::LoggerPtr log, const AccessSettings& settings, std::unique_ptr<auth::Service> jwt,
                LinkAccess links, pellix::clock::Clock& clock = pellix::clock::System());

  // An access token for a visitor who passed the link's check; the long lifetime when
  // `remember_me`. kErrTooManyRequests over the link's rate; the link's own failures
  // unchanged.
  [[nodiscard]] pellix::Result<std::string> Issue(const pellix::Context& ctx, const std::string& link_token,
                                                  const Challenge& challenge, bool remember_me);
  // A new token from an earlier valid one of an unchanged link, expiring when it did.
  [[nodiscard]] pellix::Result<std::string> IssueByAccessToken(const pellix::Context& ctx,
                                                               const std::string& link_token,
                                                               const std::string& previous);
  // Ok when the token is an access token of this link, of its current version, and the
  // link has not expired; kErrInvalidAccessToken otherwise. No rate limit applies.
  [[nodiscard]] pellix::Status Validate(const pellix::Context& ctx, const std::string& link_token,
                                        const std::string& access_token) const;
  // The guest session an access token stands for (its "jti"; "" when it has none). Only
  // for a token Validate accepted.
  [[nodiscard]] std::string SessionOf(const std::string& access_token) const;
  [[nodiscard]] pellix::Result<std::string> IssueGuestUploadToken(const std::string& link_token,
                                                                  const std::string& upload_id,
                                                                  const model::FileSharing& link) const;
  // The link of a valid guest upload token for that upload; kErrInvalidGuestUploadToken.
  [[nodiscard]] pellix::Result<model::FileSharing> ValidateGuestUploadToken(const pellix::Context& ctx,
                                                                            const std::string& upload_token,
                                                                            const std::string& upload_id) const;
  [[nodiscard]] bool AllowUploadCreate(const std::string& link_token) { return upload_create_.Allow(link_token); }
  [[nodiscard]] bool AllowUploadChunk(const std::string& link_token) { return upload_chunk_.Allow(link_token); }

  // Drops a removed link's buckets, or all of them, on the manager's removals.
  void RegisterHooks(Manager& links);
  void DeleteLink(const std::string& link_token);
  void DeleteAll();
  // Buckets kept, over the three limiters.
  [[nodiscard]] std::size_t Size() const { return limiter_.Size() + upload_create_.Size() + upload_chunk_.Size(); }

 private:
  // The claims of a signed, unexpired access token of this link; none when it is not one.
  [[nodiscard]] std::optional<auth::Claims> Check(const std::string& link_token, const std::string& token) const;
  // A bucket is kept only for a link that exists.
  [[nodiscard]] pellix::Status TakeRequest(const pellix::Context& ctx, const std::string& link_token);
  [[nodiscard]] pellix::Result<std::string> Sign(std::chrono::seconds ttl, const model::FileSharing& link,
                                                 auth::Claims extra) const;

  pellix::logger::LoggerPtr log_;
  std::chrono::seconds exp_;
  std::chrono::seconds long_exp_;
  std::unique_ptr<auth::Service> jwt_;
  LinkAccess links_;
  Limiter limiter_;
  Limiter upload_create_;
  Limiter upload_chunk_;
};

// The claim `updatedAt` as whole milliseconds: "missing updatedAt" or "invalid updatedAt".
[[nodiscard]] pellix::Result<std::int64_t> GetUpdateTimestamp(const auth::Claims& claims);

}  // namespace tavix::filesharing
