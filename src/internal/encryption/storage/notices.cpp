/*
 * Turns the manager's reports into notifications: a method builds the matching message through the
 * notification manager and hands it straight to Publish. No state is kept between calls, so
 * reports may come in whatever order the caller makes them. Of an outcome only success or failure
 * is passed on, so the error text stays behind.
 */
#include "internal/encryption/storage/notices.h"

#include "internal/notification/manager.h"

namespace tavix::encryption::storage {
namespace {

class NotificationNotices final : public Notices {
 public:
  explicit NotificationNotices(std::shared_ptr<notification::Manager> m) : m_(std::move(m)) {}

  void KeyUpdated(const model::TavosUser& user, const std::string& pool_id, const pellix::Status& outcome,
                  const KeyUpdateCounts& counts) override {
    // The three counts go along whatever the outcome; the manager call picks what the message
    // shows.
    m_->Publish(m_->NewEncryptionKeyUpdateNotification(user.id, pool_id, outcome.has_value(), counts.failed, counts.restored,
                                                       counts.not_restored));
  }
  void AllResourcesDecrypted(const model::TavosUser& user, const std::string& pool_id, const pellix::Status& outcome) override {
    // An automatic removal has nobody to tell.
    if (user.id.is_nil()) return;
    // The user's id is the addressee, which is why a nil one has to be turned away before this
    // point.
    m_->Publish(m_->NewAllResourcesDecryptionNotification(user.id, pool_id, outcome.has_value()));
  }
  void UnlockProgress(const std::string& pool_id, std::int64_t total, std::int64_t unlocked) override {
    m_->Publish(m_->NewAllEncryptedDrivesUnlockingNotification(pool_id, total, unlocked));
  }
  void EncryptionCompleted(const model::TavosUser& user, const std::string& pool_id, const std::string& action,
                           std::int64_t succeeded, std::int64_t failed) override {
    m_->Publish(m_->NewEncryptionCompletedNotification(user.id, pool_id, action, succeeded, failed));
  }
  void StoragePoolLocked(const std::string& pool_id) override { m_->Publish(m_->NewStoragePoolLockedNotification(pool_id)); }
  void UnlockCompleted(const std::string& pool_id, bool succeeded) override {
    // The two outcomes are separate notifications, not one with a flag.
    m_->Publish(succeeded ? m_->NewAllEncryptedDrivesUnlockedNotification(pool_id)
                          : m_->NewAllEncryptedDrivesUnlockFailedNotification(pool_id));
  }

 private:
  // Shared, so the manager lives at least as long as this object. It must not be null, since the
  // methods use it unchecked.
  std::shared_ptr<notification::Manager> m_;
};

}  // namespace

std::shared_ptr<Notices> NewNotificationNotices(std::shared_ptr<notification::Manager> notifications) {
  return std::make_shared<NotificationNotices>(std::move(notifications));
}

}  // namespace tavix::encryption::storage
