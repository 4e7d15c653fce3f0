#include "internal/remotebackup/knav/drivemagic.h"

#include <utility>

#include "internal/model/basic.h"
#include "internal/model/encryption.h"
#include "internal/remotebackup/knav_comm.h"
#include "pellix/strconv/base64.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::knav {

using pellix::Context;

namespace {

secretpassword::Bytes Unstored(const tvorm::Bytes& b) {
  secretpassword::Bytes out(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) out[i] = static_cast<unsigned char>(b[i]);
  return out;
}

tvorm::Bytes Stored(const secretpassword::Bytes& b) {
  tvorm::Bytes out(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) out[i] = static_cast<std::byte>(b[i]);
  return out;
}

constexpr std::string_view kLockedByID = "WHERE id = $1 LIMIT 1 FOR UPDATE";

class legacyDriveMagicManager {
 public:
  explicit legacyDriveMagicManager(DriveMagicOptions o) : o_(std::move(o)), log_(o_.log ? o_.log : pellix::logger::Discard()) {}

  void InitAccount() {
    log_->Info("init remote backup drive magic account");
    if (!o_.db || !o_.secret || !o_.user_passwd) {
      log_->Error("failed to create transaction: the drive magic account is not configured");
      return;
    }
    const auto ctx = Context::Background();
    auto tx = o_.db->Begin(ctx);
    if (!tx) {
      log_->Error("failed to create transaction: {}", tx.error());
      return;
    }
    // A Tx that is not committed rolls back when it goes.
    auto password = InitPassword(*tx);
    if (!password) return;
    if (auto st = o_.user_passwd(ctx, std::string(kDriveMagicUser), *password); !st) {
      log_->Error("failed to set remote backup drive magic account password: {}", st.error());
      return;
    }
    if (auto st = tx->Commit(); !st) log_->Error("failed to commit transaction: {}", st.error());
  }

  pellix::Result<std::string> GetPassword() {
    if (!o_.db || !o_.secret) return pellix::Failf("failed to get drive magic secret: the drive magic account is not configured");
    auto conn = o_.db->Acquire(Context::Background());
    if (!conn) return pellix::Fail(pellix::Wrap(std::move(conn).error(), "failed to get drive magic secret"));
    auto row = tvorm::First(*conn, model::DriveSecretTable(), "WHERE id = $1", model::kDriveMagicPasswordSecretID);
    if (!row) return pellix::Fail(pellix::Wrap(std::move(row).error(), "failed to get drive magic secret"));
    auto password = o_.secret->Decrypt(Unstored(row->message));
    if (!password) return pellix::Fail(pellix::Wrap(std::move(password).error(), "failed to decrypt drive magic secret"));
    return password;
  }

 private:
  pellix::Result<std::string> InitPassword(pellix::database::Tx& tx) {
    auto rows = tvorm::Find(tx, model::DriveSecretTable(), kLockedByID, model::kDriveMagicPasswordSecretID);
    if (!rows || rows->empty()) {
      pellix::Error err = rows ? pellix::Error(tvorm::kRecordNotFound) : std::move(rows).error();
      log_->Error("failed to get drive magic secret: {}", err);
      return pellix::Fail(std::move(err));
    }
    auto password = o_.secret->Decrypt(Unstored(rows->front().message));
    if (password) return password;
    if (pellix::Is(password.error(), secretpassword::kEmptySecret)) {
      log_->Info("no remote backup drive magic password, creating");
      return MigratePlainTextPassword(tx);
    }
    if (pellix::Is(password.error(), secretpassword::kInvalidSecret)) {
      log_->Error("invalid remote backup drive magic password found, re-creating");
      return CreatePassword(tx);
    }
    if (pellix::Is(password.error(), secretpassword::kDecryptSecretFailed)) {
      log_->Error("failed to decrypt remote backup drive magic password, re-creating");
      return CreatePassword(tx);
    }
    log_->Error("failed to decrypt drive magic secret: {}", password.error());
    return password;
  }

  pellix::Result<std::string> MigratePlainTextPassword(pellix::database::Tx& tx) {
    auto rows = tvorm::Find(tx, model::DriveSecretTable(), kLockedByID, model::kLegacyDriveMagicPasswordSecretID);
    if (!rows) {
      log_->Error("failed to get legacy drive magic password: {}", rows.error());
      return pellix::Fail(std::move(rows).error());
    }
    if (rows->empty()) return CreatePassword(tx);
    const auto& old = rows->front();
    if (auto n = tvorm::Delete(tx, model::DriveSecretTable(), old); !n) {
      log_->Error("failed to delete legacy drive magic password: {}", n.error());
      return pellix::Fail(std::move(n).error());
    }
    log_->Info("legacy drive magic password found, migrating");
    std::string value(old.message.size(), '\0');
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(old.message[i]);
    if (value.size() != 32) {
      log_->Warn("invalid legacy drive magic password, length not match, re-creating");
      return CreatePassword(tx);
    }
    if (!IsLegacyDriveMagicPassword(value)) {
      log_->Warn("invalid legacy drive magic password, invalid sequence, re-creating");
      return CreatePassword(tx);
    }
    auto sealed = o_.secret->Encrypt(value);
    if (!sealed) {
      log_->Error("failed to encrypt drive magic password: {}", sealed.error());
      return pellix::Fail(std::move(sealed).error());
    }
    if (auto st = Store(tx, std::move(*sealed)); !st) return pellix::Fail(std::move(st).error());
    return value;
  }

  pellix::Result<std::string> CreatePassword(pellix::database::Tx& tx) {
    auto generated = o_.secret->Generate();
    if (!generated) {
      log_->Error("failed to generate drive magic password: {}", generated.error());
      return pellix::Fail(std::move(generated).error());
    }
    if (auto st = Store(tx, std::move(generated->encrypted)); !st) return pellix::Fail(std::move(st).error());
    return std::move(generated->password);
  }

  pellix::Status Store(pellix::database::Tx& tx, secretpassword::Bytes sealed) {
    model::DriveSecret row;
    row.id = model::kDriveMagicPasswordSecretID;
    row.message = Stored(sealed);
    if (auto st = tvorm::Upsert(tx, model::DriveSecretTable(), row, {"id"}, {"message", "updated_at"}); !st) {
      log_->Error("failed to save drive magic password: {}", st.error());
      return st;
    }
    return pellix::Ok();
  }

  DriveMagicOptions o_;
  pellix::logger::LoggerPtr log_;
};

class driveMagicCredManagerImpl final : public DriveMagicCredManager {
 public:
  explicit driveMagicCredManagerImpl(DriveMagicOptions o) : shadow_(o.shadow), legacy_(std::move(o)) {}
  pellix::Result<std::string> GetLegacyPassword() override { return legacy_.GetPassword(); }
  pellix::Result<shadowuser::Credential> GetShadowUserCred(const model::User& user) override {
    if (!shadow_) return pellix::Failf("shadow user manager not available");
    return shadow_->GetUserCred(user);
  }
  void InitLegacyAccount() override { legacy_.InitAccount(); }

 private:
  std::shared_ptr<shadowuser::Manager> shadow_;
  legacyDriveMagicManager legacy_;
};

}  // namespace

bool IsLegacyDriveMagicPassword(std::string_view value) {
  if (value.size() != 32) return false;
  std::string url(value);
  for (char& c : url) {
    if (c == '-' || c == '_') return false;
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return pellix::strconv::DecodeBase64URL(url).has_value();
}

std::shared_ptr<DriveMagicCredManager> NewDriveMagicCredManager(DriveMagicOptions options) {
  pellix::MustHave(options.Check());
  return std::make_shared<driveMagicCredManagerImpl>(std::move(options));
}

}  // namespace tavix::remotebackup::knav
