#include "internal/encryption/storage/access.h"

#include <charconv>
#include <system_error>

#include <boost/json/object.hpp>

#include "internal/encryption/storage/errors.h"
#include "pellix/fileio/fileio.h"

namespace tavix::encryption::storage {
namespace {

constexpr std::size_t kKeyFileLimit = 1 << 20;
constexpr std::string_view kPoolClaim = "storagePoolID";
constexpr std::string_view kRevisionClaim = "passwordRevision";

std::optional<std::int64_t> ParseRevision(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

pellix::Status TokenSettings::Validate() const {
  if (expiration <= std::chrono::seconds(0)) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "encryption.accessToken.expiration must be positive"));
  }
  if (private_key.empty()) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "encryption.accessToken.privateKey is not set"));
  }
  if (public_key.empty()) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "encryption.accessToken.publicKey is not set"));
  }
  return pellix::Ok();
}

pellix::Result<std::unique_ptr<TokenIssuer>> TokenIssuer::New(const TokenSettings& settings, auth::rs256::WallClock clock,
                                                              const std::vector<std::string>& foreign_key_files) {
  PX_TRY(settings.Validate());
  for (const std::string& own : {settings.private_key, settings.public_key}) {
    auto mine = pellix::fileio::ReadFile(own, kKeyFileLimit);
    if (!mine) continue;  // the token service names the file it cannot read
    WipeOnExit wipe_mine(*mine);
    for (const std::string& foreign : foreign_key_files) {
      auto theirs = pellix::fileio::ReadFile(foreign, kKeyFileLimit);
      if (!theirs) continue;
      WipeOnExit wipe_theirs(*theirs);
      if (ConstantTimeEqual(*mine, *theirs)) {
        return pellix::Failf("the encryption token key {} is the key {} of another token service; give it a pair of its own", own,
                             foreign);
      }
    }
  }
  PX_ASSIGN_OR_RETURN(auto service, auth::rs256::NewRS256AuthService(std::string(kTokenIssuer), settings.public_key,
                                                                     settings.private_key, std::move(clock)));
  return std::make_unique<TokenIssuer>(std::move(service), settings.expiration);
}

pellix::Result<std::string> TokenIssuer::Create(std::string_view pool_id, std::int64_t revision) const {
  const auth::Claims claims{{kPoolClaim, pool_id}, {kRevisionClaim, std::to_string(revision)}};
  return service_->CreateToken(kTokenSubject, lifetime_, claims);
}

pellix::Result<std::int64_t> TokenIssuer::Check(std::string_view pool_id, std::string_view token) const {
  PX_ASSIGN_OR_RETURN(const auth::Claims claims, service_->CheckToken(token));
  const auto* revision = claims.if_contains(kRevisionClaim);
  const auto* pool = claims.if_contains(kPoolClaim);
  std::optional<std::int64_t> parsed;
  if (revision != nullptr && revision->is_string()) parsed = ParseRevision(revision->get_string());
  if (!parsed || pool == nullptr || !pool->is_string()) return pellix::Fail(auth::kInvalidToken);
  if (pool->get_string() != pool_id) {
    return pellix::Fail(pellix::Error(auth::kInvalidToken, "invalid token: storage pool id mismatch"));
  }
  return *parsed;
}

KeyAccess::KeyAccess(PasswordManager& passwords, const TokenIssuer& tokens, PoolStates states, pellix::logger::LoggerPtr log,
                     KeyAccessRuntime runtime)
    : passwords_(passwords),
      tokens_(tokens),
      states_(std::move(states)),
      log_(log ? std::move(log) : pellix::logger::Discard()),
      clock_(runtime.clock != nullptr ? *runtime.clock : pellix::clock::System()),
      tasks_(runtime.pool != nullptr ? *runtime.pool : pellix::executor::Shared("encryption")) {}

KeyAccess::~KeyAccess() { Stop(); }

void KeyAccess::Stop() { tasks_.Stop(); }

void KeyAccess::TryDeleteEncryptionKey(std::string_view pool_id) {
  auto started = tasks_.Go([this, pool = std::string(pool_id)](const pellix::Context& ctx) {
    auto revision = passwords_.GetPasswordRevision(pool);
    if (!revision) {
      if (!pellix::Is(revision.error(), kErrPasswordNotSet)) {
        log_->Warn("TryDeleteEncryptionKey for pool {}: get revision failed: {}", pool, revision.error());
      }
      return;
    }
    if (!states_.check_and_delete_password) return;
    pellix::clock::Backoff backoff({.initial = std::chrono::milliseconds(500),
                                    .max = std::chrono::seconds(60),
                                    .multiplier = 1.5,
                                    .jitter = 0.5,
                                    .budget = std::chrono::minutes(15)},
                                   clock_);
    constexpr int kRetries = 3;
    for (int attempt = 0;; ++attempt) {
      auto st = states_.check_and_delete_password(ctx, pool, *revision);
      if (st) return;
      std::optional<pellix::clock::Duration> wait;
      if (attempt < kRetries) wait = backoff.Next();
      if (!wait || !clock_.Sleep(ctx, *wait)) {
        log_->Warn("TryDeleteEncryptionKey for pool {} failed: {}", pool, st.error());
        return;
      }
    }
  });
  if (!started) log_->Warn("TryDeleteEncryptionKey for pool {} not started: {}", pool_id, started.error());
}

pellix::Result<std::string> KeyAccess::AuthByPassword(std::string_view pool_id, std::string_view password) {
  if (auto ok = passwords_.VerifyPassword(pool_id, password); !ok) {
    return pellix::Fail(pellix::Wrap(ok.error(), "verify password err"));
  }
  return Issue(pool_id);
}

pellix::Result<std::string> KeyAccess::AuthByEncryptionKey(std::string_view pool_id, std::string_view key) {
  if (auto ok = passwords_.VerifyEncryptionKey(pool_id, key); !ok) {
    return pellix::Fail(pellix::Wrap(ok.error(), "verify encryption key err"));
  }
  return Issue(pool_id);
}

pellix::Result<std::string> KeyAccess::Issue(std::string_view pool_id) {
  PX_ASSIGN_OR_RETURN(const std::int64_t revision, passwords_.GetPasswordRevision(pool_id));
  if (states_.is_locking && states_.is_locking(pool_id)) return pellix::Fail(kErrSystemBusy);
  return tokens_.Create(pool_id, revision);
}

pellix::Status KeyAccess::VerifyAuth(std::string_view pool_id, std::string_view token) {
  PX_ASSIGN_OR_RETURN(const std::int64_t issued_at, tokens_.Check(pool_id, token));
  PX_ASSIGN_OR_RETURN(const std::int64_t current, passwords_.GetPasswordRevision(pool_id));
  if (issued_at < current) return pellix::Fail(kErrTokenRevoked);
  return pellix::Ok();
}

pellix::Result<std::string> KeyAccess::GetEncryptionKey(std::string_view pool_id) { return passwords_.GetEncryptionKey(pool_id); }

pellix::Result<SecretBytes> KeyAccess::GetMasterKey(std::string_view pool_id) {
  if (!states_.is_unlocked || !states_.is_unlocked(pool_id)) return pellix::Fail(kErrStorageLocked);
  if (!passwords_.HasMasterKey(pool_id)) return pellix::Fail(kErrMasterKeyNotFound);
  auto password = passwords_.GetPassword(pool_id);
  if (!password) return pellix::Fail(pellix::Wrap(password.error(), "get password for master key"));
  WipeOnExit wipe_password(*password);
  auto key = passwords_.GetMasterKey(pool_id, *password);
  if (!key) return pellix::Fail(pellix::Wrap(key.error(), "get master key"));
  return key;
}

void KeyAccess::EnsureMasterKeyExists(const pellix::Context& ctx, std::string_view pool_id) {
  if (passwords_.HasMasterKey(pool_id)) return;
  auto password = passwords_.GetPassword(pool_id);
  if (!password) {
    log_->Warn("master key missing for storage pool {} but password unavailable, skipping backfill", pool_id);
    return;
  }
  WipeOnExit wipe_password(*password);
  if (states_.has_pending_encrypted_data) {
    auto pending = states_.has_pending_encrypted_data(ctx, pool_id);
    if (!pending) {
      log_->Error("master key missing for storage pool {}; cannot verify encrypted data, refusing backfill: {}", pool_id,
                  pending.error());
      return;
    }
    if (*pending) {
      log_->Error(
          "master key missing for storage pool {} but encrypted M365 data exists, possible corruption, refusing to "
          "mint a new master key",
          pool_id);
      return;
    }
  }
  if (auto filled = passwords_.BackfillMasterKey(pool_id, *password); !filled) {
    log_->Error("failed to backfill master key for storage pool {}: {}", pool_id, filled.error());
    return;
  }
  log_->Info("backfilled master key for storage pool {} after upgrade", pool_id);
}

}  // namespace tavix::encryption::storage
