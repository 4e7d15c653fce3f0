/*
 * Issues, renews and checks signed tokens that let a guest use a share link, and limits how often
 * they may be requested. A token request first takes from the link's bucket, then has the link
 * verified through the callbacks in links_, and last signs the link's token and update time into
 * claims. Checking goes the other way: signature and subject first, then the link named in the
 * claims, then the link as it stands now. No issued token is stored here, so a token is revoked by
 * a change of the link's update time.
 */
#include "internal/filesharing/access_manager.h"

#include <cmath>

#include <boost/json.hpp>

#include "internal/filesharing/errors.h"
#include "pkg/tvorm/codec.h"

namespace tavix::filesharing {

namespace {

namespace json = boost::json;

Limiter::Options OptionsOf(const RateSetting& r) {
  return {.rate = Limiter::RateOf(r.every), .burst = r.bucket};
}

// Gives null both for an absent claim and for one of another type, so callers treat the two alike.
// The pointer leads into `claims`, which must outlive it.
const json::string* StringClaim(const auth::Claims& claims, std::string_view key) {
  const auto* v = claims.if_contains(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// The cast drops the part below a millisecond: an update time of 1000.7 ms is carried as 1000.
std::int64_t UpdatedAtMillis(const model::FileSharing& link) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(link.updated_at.time_since_epoch()).count();
}

// The difference is taken in nanoseconds, before any rounding of the link's time. With a token of
// 1000, a link at 1000.7 ms matches, and so does one at exactly 1001 ms, but 1001.001 ms does not.
// The slack absorbs what UpdatedAtMillis cut off.
bool UpdatedAtMatches(const model::FileSharing& link, std::int64_t token_millis) {
  const auto link_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(link.updated_at.time_since_epoch());
  const auto diff = link_ns - std::chrono::nanoseconds(std::chrono::milliseconds(token_millis));
  return std::chrono::abs(diff) <= std::chrono::milliseconds(1);
}

// A JSON number may arrive as a signed, unsigned or floating value, so all three are accepted as
// long as they fit a signed 64-bit integer.
pellix::Result<std::int64_t> GetUpdateTimestamp(const auth::Claims& claims) {
  const auto* v = claims.if_contains("updatedAt");
  if (v == nullptr) return pellix::Fail(pellix::Error("missing updatedAt"));
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_uint64());
  }
  // The bound lies just under 2^63 (about 9.223e18), which keeps the cast below defined. NaN and
  // infinity are refused first, and a fraction is cut off: 1500.9 gives 1500.
  if (v->is_double() && std::isfinite(v->as_double()) && std::fabs(v->as_double()) < 9.2e18) {
    return static_cast<std::int64_t>(std::trunc(v->as_double()));
  }
  return pellix::Fail(pellix::Error("invalid updatedAt"));
}

AccessManager::AccessManager(pellix::logger::LoggerPtr log, const AccessSettings& settings,
                             std::unique_ptr<auth::Service> jwt, LinkAccess links, pellix::clock::Clock& clock)
    : log_(std::move(log)),
      exp_(settings.expiration),
      long_exp_(settings.long_expiration),
      jwt_(std::move(jwt)),
      links_(std::move(links)),
      limiter_(OptionsOf(settings.rate), clock),
      upload_create_(OptionsOf(settings.upload_create), clock),
      upload_chunk_(OptionsOf(settings.upload_chunk), clock) {}

// Both hooks capture `this`, so this object must stay alive for as long as `links` may call them.
void AccessManager::RegisterHooks(Manager& links) {
  links.AddDeleteHook([this](const model::FileSharing& l) { DeleteLink(l.token); });
  links.AddDeleteAllHook([this] { DeleteAll(); });
}

// All three limiters are keyed by the link's token, so a removal has to reach each of them or a
// bucket would stay behind.
void AccessManager::DeleteLink(const std::string& link_token) {
  limiter_.DeleteKey(link_token);
  upload_create_.DeleteKey(link_token);
  upload_chunk_.DeleteKey(link_token);
}

void AccessManager::DeleteAll() {
  limiter_.DeleteAll();
  upload_create_.DeleteAll();
  upload_chunk_.DeleteAll();
}

pellix::Status AccessManager::TakeRequest(const pellix::Context& ctx, const std::string& link_token) {
  // With false the limiter reports an unknown key instead of creating its bucket. A link that
  // already has a bucket is thus decided without a lookup.
  auto verdict = limiter_.Take(link_token, false);
  if (verdict == Limiter::Verdict::kUnknown) {
    // A bucket only for a link that exists: made-up tokens leave nothing behind.
    PX_TRY(links_.by_token(ctx, link_token));
    // The link exists, so the second attempt may create the bucket, and this request is charged to
    // it.
    verdict = limiter_.Take(link_token, true);
  }
  if (verdict != Limiter::Verdict::kAllowed) return pellix::Fail(kErrTooManyRequests);
  return {};
}

pellix::Result<std::string> AccessManager::Sign(std::chrono::seconds ttl, const model::FileSharing& link,
                                                auth::Claims extra) const {
  // These two claims are set after `extra` was passed in, so they replace entries of the same name
  // there. An "exp" in `extra` is kept and decides the expiry in place of `ttl`.
  extra["token"] = link.token;
  extra["updatedAt"] = UpdatedAtMillis(link);
  auto token = jwt_->CreateToken(kAccessTokenSubject, ttl, extra);
  if (!token) {
    log_->Error("failed to issue access token: {}", token.error());
    return pellix::Fail(kErrInternalError);
  }
  return token;
}

pellix::Result<std::string> AccessManager::Issue(const pellix::Context& ctx, const std::string& link_token,
                                                 const Challenge& challenge, bool remember_me) {
  // Taken before the verification, so failed passwords use up the link's rate too, and requests
  // over the limit never reach the slow password check.
  PX_TRY(TakeRequest(ctx, link_token));
  // The returned link must be the one signed: a counted visit in Manager::CheckAccess moves
  // updated_at, and a copy read earlier would give a token that no longer matches.
  PX_ASSIGN_OR_RETURN(auto link, links_.verify_and_access(ctx, link_token, challenge));
  return Sign(remember_me ? long_exp_ : exp_, link, {});
}

// Covers what the token itself can prove: signature, kind and link. The update time is left to the
// callers, which compare it with the current link.
std::optional<auth::Claims> AccessManager::Check(const std::string& link_token, const std::string& token) const {
  auto claims = jwt_->CheckToken(token);
  if (!claims) return std::nullopt;
  const auto* sub = StringClaim(*claims, "sub");
  // Guest upload tokens are signed by the same service and also carry "token" and "updatedAt", so
  // the subject is what keeps them from passing as access tokens.
  if (sub == nullptr || *sub != kAccessTokenSubject) {
    const auto* v = claims->if_contains("sub");
    log_->Warn("wrong token type presented as access token: expected: {}, received: {}", kAccessTokenSubject,
               v != nullptr ? json::serialize(*v) : std::string("none"));
    return std::nullopt;
  }
  const auto* claimed = StringClaim(*claims, "token");
  if (claimed == nullptr || *claimed != link_token) {
    // The tokens are secrets: the line says what did not match, not the values.
    log_->Warn("mismatched file-sharing link token: the access token names another link");
    return std::nullopt;
  }
  return std::move(*claims);
}

pellix::Result<std::string> AccessManager::IssueByAccessToken(const pellix::Context& ctx,
                                                              const std::string& link_token,
                                                              const std::string& previous) {
  PX_TRY(TakeRequest(ctx, link_token));
  auto claims = Check(link_token, previous);
  if (!claims) return pellix::Fail(kErrInvalidAccessToken);
  // The claim is handed on unchanged to the new token. Without it Sign would grant a fresh exp_,
  // and repeated renewal could go on without end.
  const auto* exp = claims->if_contains("exp");
  if (exp == nullptr) {
    log_->Warn("invalid claims in old access token: missing exp");
    return pellix::Fail(kErrInvalidAccessToken);
  }
  auto updated = GetUpdateTimestamp(*claims);
  if (!updated) {
    log_->Warn("invalid claims in old access token: {}", updated.error());
    return pellix::Fail(kErrInvalidAccessToken);
  }
  const std::int64_t millis = *updated;
  // The version test runs as a check inside the access call. For a limited link
  // Manager::CheckAccess repeats its checks under the row lock, so the version tested is the one
  // whose visit is counted.
  auto link = links_.access(ctx, link_token, {[millis](const model::FileSharing& l) {
                              return UpdatedAtMatches(l, millis);
                            }});
  if (!link) {
    // A failed version check is told to the visitor as an invalid token, while other failures,
    // such as a reached access limit, keep their own error.
    if (pellix::Is(link.error(), kErrAccessCheckFailed)) {
      log_->Debug("file-sharing has been updated after the access token issued");
      return pellix::Fail(kErrInvalidAccessToken);
    }
    return pellix::Fail(link.error());
  }
  // The earlier expiry stays: a renewed token never outlives the one it replaces.
  return Sign(exp_, *link, auth::Claims{{"exp", *exp}});
}

pellix::Status AccessManager::Validate(const pellix::Context& ctx, const std::string& link_token,
                                       const std::string& access_token) const {
  auto claims = Check(link_token, access_token);
  if (!claims) return pellix::Fail(kErrInvalidAccessToken);
  auto updated = GetUpdateTimestamp(*claims);
  if (!updated) {
    log_->Warn("invalid claims: {}", updated.error());
    return pellix::Fail(kErrInvalidAccessToken);
  }
  // A failed lookup is logged but answered like a bad token, so the caller cannot tell a removed
  // link from a forged token.
  auto link = links_.by_token(ctx, link_token);
  if (!link) {
    log_->Info("failed to look up file-sharing link for access validation: {}", link.error());
    return pellix::Fail(kErrInvalidAccessToken);
  }
  // Time passing does not alter updated_at, so an expired link would still match its tokens and
  // needs this test of its own.
  if (link->Expired(tvorm::Now())) {
    log_->Info("access token presented for an expired link");
    return pellix::Fail(kErrInvalidAccessToken);
  }
  if (!UpdatedAtMatches(*link, *updated)) {
    log_->Info("mismatched update timestamp");
    return pellix::Fail(kErrInvalidAccessToken);
  }
  return {};
}

// An unreadable token and a missing or non-string "jti" all give the empty string.
std::string AccessManager::SessionOf(const std::string& access_token) const {
  auto claims = jwt_->ParseToken(access_token);
  if (!claims) return {};
  const auto* jti = StringClaim(*claims, "jti");
  return jti ? std::string(*jti) : std::string();
}

pellix::Result<std::string> AccessManager::IssueGuestUploadToken(const std::string& link_token,
                                                                 const std::string& upload_id,
                                                                 const model::FileSharing& link) const {
  // The lifetime is 876000 hours, about a hundred years, so in practice a token ends when its link
  // changes or stops taking uploads, not by expiry.
  return jwt_->CreateToken(kGuestUploadSubject, std::chrono::duration_cast<std::chrono::seconds>(kGuestUploadTokenLifetime),
                           auth::Claims{{"rsrc", upload_id}, {"token", link_token}, {"updatedAt", UpdatedAtMillis(link)}});
}

pellix::Result<model::FileSharing> AccessManager::ValidateGuestUploadToken(const pellix::Context& ctx,
                                                                           const std::string& upload_token,
                                                                           const std::string& upload_id) const {
  auto claims = jwt_->CheckToken(upload_token);
  if (!claims) return pellix::Fail(kErrInvalidGuestUploadToken);
  const auto* sub = StringClaim(*claims, "sub");
  const auto* rsrc = StringClaim(*claims, "rsrc");
  const auto* token = StringClaim(*claims, "token");
  auto updated = GetUpdateTimestamp(*claims);
  // The claims are judged together and share one error, so the answer does not reveal which of
  // them was wrong.
  if (sub == nullptr || *sub != kGuestUploadSubject || rsrc == nullptr || *rsrc != upload_id || token == nullptr ||
      token->empty() || !updated) {
    return pellix::Fail(kErrInvalidGuestUploadToken);
  }
  // The caller passes no link token: the link comes from the signed claim, which is why an empty
  // one was refused above. Lookup errors are returned unchanged.
  PX_ASSIGN_OR_RETURN(auto link, links_.by_token(ctx, std::string(*token)));
  // The callback may be left unset, and calling an empty std::function would throw.
  if (links_.guest_upload_available) {
    PX_ASSIGN_OR_RETURN(const bool available, links_.guest_upload_available(ctx, link));
    if (!available) return pellix::Fail(kErrInvalidGuestUploadToken);
  }
  if (!UpdatedAtMatches(link, *updated)) return pellix::Fail(kErrInvalidGuestUploadToken);
  return link;
}

}  // namespace tavix::filesharing
