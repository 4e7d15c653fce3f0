#include "internal/encryption/storage/events.h"

#include <fmt/format.h>

#include "internal/storageevent/translator.h"
#include "internal/systemevent/builders.h"
#include "pkg/tvorm/codec.h"
#include "settings_driveEncryption.pb.h"

namespace tavix::encryption::storage {
namespace {

namespace pb = ::tavix::drive::sysevent;

std::string PoolText(int number) { return number == 0 ? "Storage Pool" : fmt::format("Storage Pool {}", number); }

template <typename Message>
std::unique_ptr<const sysevent::Message> Catalogue(const model::TavosUser& user, const pkg::storage::Pool& pool) {
  auto m = std::make_unique<Message>();
  m->mutable_data()->set_user(user.Name());
  m->mutable_data()->set_storagepool(PoolText(pool.number));
  m->mutable_panel_data()->mutable_performedby()->set_id(tvorm::ToString(user.id));
  m->mutable_panel_data()->mutable_storagepool()->set_id(pool.id);
  return m;
}

class SystemEvents final : public Events {
 public:
  SystemEvents(std::shared_ptr<storageevent::Reporter> reporter, PoolRecordFn pool_record, pellix::logger::LoggerPtr log)
      : reporter_(std::move(reporter)), pool_record_(std::move(pool_record)), log_(std::move(log)) {}

  void Report(const pellix::Context&, PoolEvent event, const model::TavosUser& user, const std::string& pool_id) override {
    auto pool = pool_record_(pool_id);
    if (!pool) {
      log_->Warn("failed to get storage pool: {}", pool.error());
      return;
    }
    switch (event) {
      case PoolEvent::kKeyUpdated:
        Send("encryptionKeyUpdated", Catalogue<pb::EncryptionKeyUpdatedV1>(user, *pool), user, *pool);
        break;
      case PoolEvent::kAllDrivesDecrypted:
        Send("allDrivesDecrypted", Catalogue<pb::DriveEncryptionDisabledV1>(user, *pool), user, *pool);
        break;
      case PoolEvent::kEncryptedDrivesUnlocked:
        Send("allEncryptedDrivesUnlocked", Catalogue<pb::EncryptedDrivesUnlockedV1>(user, *pool), user, *pool);
        break;
    }
  }

 private:
  void Send(std::string type, std::unique_ptr<const sysevent::Message> message, const model::TavosUser& user,
            const pkg::storage::Pool& pool) {
    reporter_->ProcessAndReportNewEvent(systemevent::GenEncryptionAdminSysEvent(std::move(type), user, pool), std::move(message));
  }

  std::shared_ptr<storageevent::Reporter> reporter_;
  PoolRecordFn pool_record_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace

std::shared_ptr<Events> NewSystemEvents(std::shared_ptr<storageevent::Reporter> reporter, PoolRecordFn pool_record,
                                        pellix::logger::LoggerPtr log) {
  return std::make_shared<SystemEvents>(std::move(reporter), std::move(pool_record),
                                        log ? std::move(log) : pellix::logger::Discard());
}

}  // namespace tavix::encryption::storage
