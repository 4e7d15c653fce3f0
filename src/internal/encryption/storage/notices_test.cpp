/*
 * Runs the notices against a real notification manager whose clients are fakes that record what
 * they are sent. Two users are connected and only the first one is named in the calls, so each
 * test can tell a message meant for one user from one meant for everybody. Messages are compared
 * after decoding, by event name and whole body, in the order they were sent.
 */
#include "internal/encryption/storage/notices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/uuid/string_generator.hpp>

#include "internal/notification/manager.h"
#include "internal/notification/notificationtest/clients.h"
#include "internal/notification/notificationtest/quiet_deps.h"

namespace tavix::encryption::storage {
namespace {

namespace json = boost::json;
using notification::notificationtest::Decode;
using notification::notificationtest::FakeClients;

const std::string kAnn = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a";
const std::string kBob = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

// The second user exists to catch messages that reach too many clients.
class NoticesTest : public ::testing::Test {
 protected:
  // Both users connect before a test publishes anything, so an empty list for one of them means
  // the message was not addressed to them.
  void SetUp() override {
    ann_.id = boost::uuids::string_generator()(kAnn);
    // Connect returns the key under which the fake files what this connection receives; Got takes
    // that key, not the user id.
    ann_key_ = clients_->Connect(kAnn);
    bob_key_ = clients_->Connect(kBob);
  }
  // Event name and body of every message a connection got.
  std::vector<std::pair<std::string, json::object>> Got(const std::string& key) {
    std::vector<std::pair<std::string, json::object>> out;
    for (const auto& bytes : clients_->sent[key]) {
      // The bytes are decoded as a client would read them, so the tests pin the names and fields
      // on the wire.
      auto d = Decode(bytes);
      out.emplace_back(std::string(d.header.at("name").as_string()), d.body.as_object());
    }
    return out;
  }

  // Members are built in the order they are declared: the manager needs the clients and the
  // notices need the manager, so these three must stay in this order.
  std::shared_ptr<FakeClients> clients_ = std::make_shared<FakeClients>();
  std::shared_ptr<notification::Manager> m_ =
      std::make_shared<notification::Manager>(notification::notificationtest::Quiet(notification::Deps{.clients = clients_}));
  std::shared_ptr<Notices> notices_ = NewNotificationNotices(m_);
  model::TavosUser ann_;
  std::string ann_key_, bob_key_;
};

TEST_F(NoticesTest, PasswordOutcomesGoToTheUserOnly) {
  notices_->KeyUpdated(ann_, "p1", pellix::Ok(), {});
  // A failed count of 1 with a good outcome still counts as an update; the outcome alone picks the
  // event.
  notices_->KeyUpdated(ann_, "p1", pellix::Ok(), {.failed = 1});
  // A failed outcome reports restored and notRestored in place of failed.
  notices_->KeyUpdated(ann_, "p1", pellix::Fail(pellix::Error("partial decryption failed")), {.restored = 2, .not_restored = 1});
  notices_->AllResourcesDecrypted(ann_, "p1", pellix::Ok());
  notices_->AllResourcesDecrypted(ann_, "p1", pellix::Fail(pellix::Error("x")));
  // Nobody asked for an automatic removal: nothing is sent.
  notices_->AllResourcesDecrypted(model::TavosUser{}, "p1", pellix::Ok());
  const json::object body{{"storagePoolID", "p1"}};
  using P = std::pair<std::string, json::object>;
  // Six calls were made but five messages are expected, as the call with the default user sends
  // none.
  EXPECT_THAT(Got(ann_key_),
              ::testing::ElementsAre(P{"ENCRYPTION_KEY_UPDATED", {{"storagePoolID", "p1"}, {"failed", 0}}},
                                     P{"ENCRYPTION_KEY_UPDATED", {{"storagePoolID", "p1"}, {"failed", 1}}},
                                     P{"ENCRYPTION_KEY_UPDATE_FAILED", {{"storagePoolID", "p1"}, {"restored", 2}, {"notRestored", 1}}},
                                     P{"ALL_RESOURCES_DECRYPTION_SUCCEEDED", body}, P{"ALL_RESOURCES_DECRYPTION_FAILED", body}));
  EXPECT_THAT(Got(bob_key_), ::testing::IsEmpty());
}

TEST_F(NoticesTest, BatchEndGoesToTheUser) {
  // The counts differ, 2 and 1, so swapping them would be noticed.
  notices_->EncryptionCompleted(ann_, "p1", "decrypt", 2, 1);
  using P = std::pair<std::string, json::object>;
  EXPECT_THAT(Got(ann_key_),
              ::testing::ElementsAre(P{"DRIVE_ENCRYPTION_COMPLETED",
                                       {{"storagePoolID", "p1"}, {"action", "decrypt"}, {"succeededCnt", 2}, {"failedCnt", 1}}}));
  EXPECT_THAT(Got(bob_key_), ::testing::IsEmpty());
}

TEST_F(NoticesTest, UnlockReportsGoToEveryClient) {
  notices_->UnlockProgress("p1", 3, 1);
  notices_->UnlockCompleted("p1", true);
  // The second end report is sent too: the notices do not remember that the unlock of p1 was
  // already reported.
  notices_->UnlockCompleted("p1", false);
  notices_->StoragePoolLocked("p1");
  using P = std::pair<std::string, json::object>;
  // Both connections must hold the same four messages in the same order.
  for (const auto& key : {ann_key_, bob_key_}) {
    EXPECT_THAT(Got(key), ::testing::ElementsAre(
                              P{"ALL_ENCRYPTED_DRIVES_UNLOCK_PROGRESS", {{"storagePoolID", "p1"}, {"total", 3}, {"unlocked", 1}}},
                              P{"ALL_ENCRYPTED_DRIVES_UNLOCK_SUCCEEDED", {{"storagePoolID", "p1"}}},
                              P{"ALL_ENCRYPTED_DRIVES_UNLOCK_FAILED", {{"storagePoolID", "p1"}}},
                              P{"STORAGE_POOL_ENCRYPTION_LOCKED", {{"storagePoolID", "p1"}}}));
  }
}

}  // namespace
}  // namespace tavix::encryption::storage
