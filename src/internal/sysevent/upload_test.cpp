// The upload of severe events: entries, the console's state and the console's answers.
#include "internal/sysevent/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sysevent/lines_test.h"

#include "pellix/testing/matchers.h"
#include "testing_events.pb.h"

namespace tavix::sysevent {
namespace {

using ::testing::HasSubstr;
namespace console = ::tavix::core::console::v1;

// Passing nullopt leaves fabric_info unset as well, so a test can present a console answer that
// says nothing about the log state.
console::ConsoleStatusResponse Status(std::optional<console::FabricSystemLogState> state) {
  console::ConsoleStatusResponse s;
  if (state) s.mutable_fabric_info()->set_system_log_state(*state);
  return s;
}

// Makes a row that decodes: data holds the serialised data sub-message, not the whole event, and
// event_name is the name the definition is looked up by. The fields old, count and kept stay unset
// on purpose, so a test can look at how defaults are sent.
SystemEventRecord Renamed(std::int64_t id) {
  pb::TestingRenamedV2 m;
  m.mutable_data()->set_user("Ann");
  m.mutable_data()->add_files("a.txt");
  m.mutable_data()->add_files("b.txt");
  SystemEventRecord r;
  r.id = id;
  r.created_at = WallTime(std::chrono::seconds(1'700'000'000) + std::chrono::microseconds(250));
  r.event_name = "TestingRenamedV2";
  r.severity = 3;
  r.data = m.data().SerializeAsString();
  return r;
}

// The uploader gets a send function that records each request and answers with whatever reply_
// holds at that moment. A test therefore steers the next answer by changing reply_ between
// uploads.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without definitions no row could become an entry, so set-up stops here rather than let the
    // tests fail further on.
    ASSERT_FALSE(GetAllEventDefinitions().empty());
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    uploader_ = std::make_unique<FabricUploader>(
        [this](const pellix::Context&, const cloudproxy::FabricSystemLogsRequest& req)
            -> pellix::Result<cloudproxy::FabricSystemLogsResponse> {
          // Recorded before the answer is given, so requests that end in an error are counted too.
          sent_.push_back(req);
          return reply_;
        },
        pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_));
    reply_->mutable_success();
  }
  bool Logged(std::string_view text) const { return HasLine(*lines_, text); }
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::unique_ptr<FabricUploader> uploader_;
  std::vector<cloudproxy::FabricSystemLogsRequest> sent_;
  pellix::Result<cloudproxy::FabricSystemLogsResponse> reply_ = cloudproxy::FabricSystemLogsResponse();
};

TEST_F(UploadTest, FollowsTheConsoleState) {
  const auto ctx = pellix::Context::Background();
  // No status yet: stored, not uploaded.
  EXPECT_THAT(uploader_->Upload(ctx, {Renamed(1)}), pellix::testing::IsOk());
  EXPECT_TRUE(sent_.empty());
  uploader_->OnConsoleStatus(Status(console::FABRIC_SYSTEM_LOG_STATE_ENABLED));
  EXPECT_TRUE(uploader_->Enabled());
  EXPECT_TRUE(Logged("Fabric system log upload state changed, enabled=true"));
  // A status without a state turns the upload off, just as an explicit DISABLED does.
  uploader_->OnConsoleStatus(Status(std::nullopt));
  EXPECT_FALSE(uploader_->Enabled());
  EXPECT_TRUE(Logged("Fabric system log upload state changed, enabled=false"));
  // Switched on again first, so that the DISABLED below is a real change and not a repeat of the
  // off state.
  uploader_->OnConsoleStatus(Status(console::FABRIC_SYSTEM_LOG_STATE_ENABLED));
  uploader_->OnConsoleStatus(Status(console::FABRIC_SYSTEM_LOG_STATE_DISABLED));
  EXPECT_FALSE(uploader_->Enabled());
  // While disabled, an upload succeeds without sending, so callers see no error.
  EXPECT_THAT(uploader_->Upload(ctx, {Renamed(1)}), pellix::testing::IsOk());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(UploadTest, OneRequestOfTheRowsThatMakeEntries) {
  uploader_->OnConsoleStatus(Status(console::FABRIC_SYSTEM_LOG_STATE_ENABLED));
  SystemEventRecord unknown = Renamed(2);
  unknown.event_name = "NoSuchEventV1";
  SystemEventRecord undecodable = Renamed(4);
  // Every byte has the varint continuation bit set, so the first field tag never ends and parsing
  // fails.
  undecodable.data = "\xff\xff\xff";
  // Empty data is a valid message with every field at its default, so this row does make an entry.
  SystemEventRecord no_data;
  no_data.id = 5;
  no_data.created_at = WallTime(std::chrono::seconds(1'700'000'100));
  no_data.event_name = "TestingBackupFailedV1";
  no_data.severity = 4;
  ASSERT_THAT(uploader_->Upload(pellix::Context::Background(), {Renamed(1), unknown, undecodable, no_data}),
              pellix::testing::IsOk());
  ASSERT_EQ(sent_.size(), 1u);
  // Of the four rows, 2 and 4 are skipped with a log line and don't fail the batch. Rows 1 and 5
  // remain, in that order.
  ASSERT_EQ(sent_[0].logs_size(), 2);
  EXPECT_TRUE(Logged("Event definition not found for event(2:NoSuchEventV1)"));
  EXPECT_TRUE(Logged("Unmarshal event data failed for event(4:TestingRenamedV2)"));

  const auto& e = sent_[0].logs(0);
  EXPECT_FALSE(e.has_site_id());
  EXPECT_EQ(e.component(), corecommon::COMPONENT_TYPE_DRIVE);
  // Pins the number as well as the name, as the number is what goes over the wire.
  EXPECT_EQ(e.component(), 8);
  EXPECT_EQ(e.type(), "TestingRenamedV2");
  EXPECT_EQ(e.version(), "1.0.0");
  // The uuid follows from the row's id and creation time alone, so a freshly built row 1 gives the
  // same one.
  EXPECT_EQ(e.uuid(), EventUUID(1, Renamed(1).created_at));
  EXPECT_EQ(e.timestamp().seconds(), 1'700'000'000);
  // The row's 250 microseconds are 250 * 1'000 = 250'000 nanoseconds.
  EXPECT_EQ(e.timestamp().nanos(), 250'000);
  EXPECT_EQ(e.severity(), corecommon::SYSTEM_LOG_ENTRY_SEVERITY_HIGH);
  const auto& f = e.data().fields();
  EXPECT_EQ(f.at("user").string_value(), "Ann");
  ASSERT_EQ(f.at("files").list_value().values_size(), 2);
  EXPECT_EQ(f.at("files").list_value().values(1).string_value(), "b.txt");
  // Unset fields go up with their defaults.
  EXPECT_EQ(f.at("old").string_value(), "");
  // Struct holds numbers as doubles. Reading through at() also requires the key to be present, so
  // a field that was left out would not pass as a zero.
  EXPECT_EQ(f.at("count").number_value(), 0);
  EXPECT_FALSE(f.at("kept").bool_value());
  EXPECT_EQ(sent_[0].logs(1).severity(), corecommon::SYSTEM_LOG_ENTRY_SEVERITY_VERY_HIGH);
  EXPECT_EQ(sent_[0].logs(1).data().fields().at("task").string_value(), "");
}

TEST_F(UploadTest, RefusedOrPartlyRefusedBatchesFail) {
  const auto ctx = pellix::Context::Background();
  uploader_->OnConsoleStatus(Status(console::FABRIC_SYSTEM_LOG_STATE_ENABLED));
  // A success answer that counts even one failed entry makes the whole upload an error.
  reply_->mutable_success()->mutable_data()->set_failed_count(1);
  EXPECT_THAT(uploader_->Upload(ctx, {Renamed(1)}).error().message(),
              HasSubstr("send fabric system logs get some failure in result"));
  reply_->mutable_failure()->set_http_status_code(413);
  EXPECT_THAT(uploader_->Upload(ctx, {Renamed(1)}).error().message(),
              HasSubstr("send fabric system logs get failure result: http_status_code: 413"));
  // Here the call itself fails, with no answer at all; the cause's text follows the prefix.
  reply_ = pellix::Fail(pellix::Error(pellix::Kind::kDeadline, "deadline exceeded"));
  EXPECT_THAT(uploader_->Upload(ctx, {Renamed(1)}).error().message(),
              HasSubstr("send fabric system logs failed: deadline exceeded"));
  // Nothing is retried: one request per upload.
  EXPECT_EQ(sent_.size(), 3u);
}

TEST_F(UploadTest, TheHookSendsOnlySevereRows) {
  uploader_->OnConsoleStatus(Status(console::FABRIC_SYSTEM_LOG_STATE_ENABLED));
  auto hook = uploader_->Hook();
  // Severity 1 is held back by the hook, while the 3 that Renamed sets goes through.
  StoredEvent low{.row = Renamed(1)};
  low.row.severity = 1;
  hook(pellix::Context::Background(), {low});
  EXPECT_TRUE(sent_.empty());
  // Rows are filtered one by one: the low row is dropped and the other is still sent.
  hook(pellix::Context::Background(), {low, StoredEvent{.row = Renamed(2)}});
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].logs_size(), 1);
  // The hook hands no result back, so a refused upload shows only in the log, with the number of
  // events.
  reply_->mutable_failure();
  hook(pellix::Context::Background(), {StoredEvent{.row = Renamed(3)}});
  EXPECT_TRUE(Logged("Upload 1 events to fabric failed"));
}

}  // namespace
}  // namespace tavix::sysevent
