#include "internal/encryption/storage/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "internal/storageevent/translator.h"
#include "settings_driveEncryption.pb.h"

namespace tavix::encryption::storage {
namespace {

namespace pb = ::tavix::drive::sysevent;

class Recording final : public storageevent::Reporter {
 public:
  std::vector<model::SysEvent> legacy;
  std::vector<std::unique_ptr<const sysevent::Message>> messages;
  void ProcessAndReportNewEvent(model::SysEvent l, std::unique_ptr<const sysevent::Message> m) override {
    legacy.push_back(std::move(l));
    messages.push_back(std::move(m));
  }
  void ReportNewEventOnly(std::unique_ptr<const sysevent::Message>) override { ADD_FAILURE() << "no catalogue-only events"; }
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_.id = boost::uuids::string_generator()("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
    user_.first_name = "Ann";
    user_.last_name = "Lee";
  }
  std::shared_ptr<Recording> reporter_ = std::make_shared<Recording>();
  std::shared_ptr<pellix::logger::MemoryWriter> logs_ = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<Events> events_ = NewSystemEvents(
      reporter_,
      [](const std::string& id) -> pellix::Result<pkg::storage::Pool> {
        if (id == "gone") return pellix::Fail(pellix::Error("no such pool"));
        pkg::storage::Pool p;
        p.id = id;
        p.number = id == "first" ? 0 : 2;
        return p;
      },
      pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_));
  model::TavosUser user_;
};

template <typename Message>
void ExpectCatalogue(const sysevent::Message* m, const std::string& pool_text, const std::string& pool_id) {
  const auto* typed = dynamic_cast<const Message*>(m);
  ASSERT_NE(typed, nullptr) << (m ? m->GetDescriptor()->name() : "none");
  EXPECT_EQ(typed->data().user(), "Ann Lee");
  EXPECT_EQ(typed->data().storagepool(), pool_text);
  EXPECT_EQ(typed->panel_data().performedby().id(), "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
  EXPECT_EQ(typed->panel_data().storagepool().id(), pool_id);
}

TEST_F(EventsTest, EachPoolEventAsLegacyAndCatalogue) {
  const auto ctx = pellix::Context::Background();
  events_->Report(ctx, PoolEvent::kKeyUpdated, user_, "p2");
  events_->Report(ctx, PoolEvent::kAllDrivesDecrypted, user_, "p2");
  events_->Report(ctx, PoolEvent::kEncryptedDrivesUnlocked, user_, "first");
  ASSERT_EQ(reporter_->legacy.size(), 3u);
  std::vector<std::string> types;
  for (const auto& l : reporter_->legacy) {
    types.push_back(l.type);
  }
  EXPECT_THAT(types, ::testing::ElementsAre("encryptionKeyUpdated", "allDrivesDecrypted", "allEncryptedDrivesUnlocked"));
  ExpectCatalogue<pb::EncryptionKeyUpdatedV1>(reporter_->messages[0].get(), "Storage Pool 2", "p2");
  ExpectCatalogue<pb::DriveEncryptionDisabledV1>(reporter_->messages[1].get(), "Storage Pool 2", "p2");
  ExpectCatalogue<pb::EncryptedDrivesUnlockedV1>(reporter_->messages[2].get(), "Storage Pool", "first");
}

TEST_F(EventsTest, UnreadablePoolRecordSendsNothing) {
  events_->Report(pellix::Context::Background(), PoolEvent::kKeyUpdated, user_, "gone");
  EXPECT_TRUE(reporter_->legacy.empty());
  ASSERT_EQ(logs_->Lines().size(), 1u);
  EXPECT_THAT(logs_->Lines()[0], ::testing::HasSubstr("failed to get storage pool: no such pool"));
}

}  // namespace
}  // namespace tavix::encryption::storage
