// The upload of severe events over gRPC against the real tavsim: the console's status
// stream turns the upload on and off, and the cloud proxy keeps what it was sent.
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sysevent/lines_test.h"

#include "internal/sysevent/upload.h"
#include "pellix/grpc/client/client.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"
#include "sim/testing/sim.h"
#include "testing_events.pb.h"

namespace tavix::sysevent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The time follows from the id, so building the same record again gives the same created_at; the
// UUID check below relies on this.
SystemEventRecord Severe(std::int64_t id, const std::string& task) {
  pb::TestingBackupFailedV1 m;
  m.mutable_data()->set_task(task);
  m.mutable_data()->set_reason("disk full");
  SystemEventRecord r;
  r.id = id;
  r.created_at = WallTime(std::chrono::seconds(1'800'000'000 + id));
  r.event_name = "TestingBackupFailedV1";
  r.severity = 4;
  // Only the inner data message is serialized, since SystemLogEntryOf parses these bytes as the
  // event's data and not as the whole event.
  r.data = m.data().SerializeAsString();
  return r;
}

// Runs the real monitor on its own thread against a simulator, so a state set through SetFabric
// reaches the uploader with a delay.
class UploadSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without definitions Upload would drop every row with a log line and still return Ok, and the
    // tests would fail far from the cause.
    ASSERT_FALSE(GetAllEventDefinitions().empty());
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(info) << info.error().message();
    auto channel = pellix::grpc::client::New(json::value_to<std::string>(info->at("grpcAddress")),
                                             pellix::grpc::client::kPlaintext);
    ASSERT_TRUE(channel) << channel.error().message();
    channel_ = *channel;
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
    uploader_ = std::make_unique<FabricUploader>(GrpcFabricSender(channel_, 1s), log_);
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    cancel_ = cancel;
    // Started last, because the thread uses the channel, uploader and logger set above. It holds
    // its own copy of the context, and the 50 ms retry keeps reconnects short.
    monitor_ = std::thread([this, ctx = ctx] { MonitorConsoleStatus(ctx, channel_, *uploader_, *log_, 50ms); });
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT has ended SetUp early, and then there is no thread and no
    // cancel function. Otherwise the cancel must come before the join, as the monitor returns only
    // when its context ends.
    if (monitor_.joinable()) {
      cancel_();
      monitor_.join();
    }
  }
  // A null state leaves fabric_info out of the status altogether, which is not the same as sending
  // it as disabled.
  void SetFabric(const char* state) {
    json::object status{{"state", "STATE_RUNNING"}};
    if (state != nullptr) status["fabric_info"] = json::object{{"system_log_state", state}};
    ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.set"}, {"key", "consoleStatus"}, {"value", status}}));
  }
  json::array Uploaded() {
    auto got = sim_->Ctl({{"cmd", "tavcore.syslogs"}});
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->at("logs").as_array() : json::array();
  }
  bool Logged(std::string_view text) const { return HasLine(*lines_, text); }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  pellix::logger::LoggerPtr log_;
  std::unique_ptr<FabricUploader> uploader_;
  pellix::CancelFunc cancel_;
  std::thread monitor_;
};

TEST_F(UploadSimTest, UploadsWhileTheConsoleAsks) {
  const auto ctx = pellix::Context::Background();
  // A status without fabric_info never turns the upload on.
  SetFabric(nullptr);
  // There is no event to wait for when nothing should change, so the monitor simply gets time to
  // receive the status.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(uploader_->Enabled());
  // Upload returns Ok when disabled too, so only the simulator's empty list proves that nothing
  // was sent.
  ASSERT_THAT(uploader_->Upload(ctx, {Severe(1, "Nightly")}), pellix::testing::IsOk());
  EXPECT_TRUE(Uploaded().empty());

  SetFabric("FABRIC_SYSTEM_LOG_STATE_ENABLED");
  // SetFabric returns before the monitor has seen the new status; an Upload made too early would
  // send nothing and still report Ok.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return uploader_->Enabled(); }));
  // The switch is logged just after the flag turns, on the monitor's thread.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return Logged("Fabric system log upload state changed, enabled=true"); }));
  ASSERT_THAT(uploader_->Upload(ctx, {Severe(2, "Nightly"), Severe(3, "Weekly")}), pellix::testing::IsOk());
  const auto logs = Uploaded();
  ASSERT_EQ(logs.size(), 2u);
  const auto& e = logs[0].as_object();
  EXPECT_EQ(e.at("type"), "TestingBackupFailedV1");
  EXPECT_EQ(e.at("component"), 8);
  EXPECT_EQ(e.at("version"), "1.0.0");
  EXPECT_EQ(e.at("severity"), 4);
  // Rebuilds the record to get the same created_at, from which the expected UUID is derived
  // together with the id.
  EXPECT_EQ(e.at("uuid"), json::value(EventUUID(2, Severe(2, "Nightly").created_at)));
  EXPECT_EQ(e.at("data").at("task"), "Nightly");
  EXPECT_EQ(logs[1].at("data").at("task"), "Weekly");

  SetFabric("FABRIC_SYSTEM_LOG_STATE_DISABLED");
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !uploader_->Enabled(); }));
  ASSERT_THAT(uploader_->Upload(ctx, {Severe(4, "Nightly")}), pellix::testing::IsOk());
  // The two entries from before remain, and row 4 was dropped rather than kept for later.
  EXPECT_EQ(Uploaded().size(), 2u);
}

TEST_F(UploadSimTest, RefusalsAndAStalledConsoleAreFailures) {
  const auto ctx = pellix::Context::Background();
  SetFabric("FABRIC_SYSTEM_LOG_STATE_ENABLED");
  // The wait matters for the failures below: a disabled Upload returns Ok, and there would be no
  // error to read.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return uploader_->Enabled(); }));
  // The first two faults arrive inside a reply, as a success with a failed count and then as a
  // failure result. The third, gRPC status 14 (UNAVAILABLE), fails the call itself and so takes
  // the sender's error path.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.grpc.fault"}, {"method", "FabricSystemLogs"}, {"failedCount", 1}}));
  EXPECT_THAT(uploader_->Upload(ctx, {Severe(1, "a")}).error().message(),
              HasSubstr("send fabric system logs get some failure in result"));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.grpc.fault"}, {"method", "FabricSystemLogs"}, {"failure", true}}));
  EXPECT_THAT(uploader_->Upload(ctx, {Severe(2, "a")}).error().message(),
              HasSubstr("send fabric system logs get failure result"));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.grpc.fault"}, {"method", "FabricSystemLogs"}, {"status", 14}}));
  EXPECT_THAT(uploader_->Upload(ctx, {Severe(3, "a")}).error().message(), HasSubstr("send fabric system logs failed"));
  // The sender's deadline (1 s here) ends a call the console does not answer.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.grpc.fault"}, {"method", "FabricSystemLogs"}, {"delayMs", 10000}}));
  auto stalled = uploader_->Upload(ctx, {Severe(4, "a")});
  ASSERT_FALSE(stalled);
  // Upload wraps the sender's error, and the kind must survive that, so a caller can still tell a
  // timeout from other failures.
  EXPECT_THAT(stalled.error(), pellix::testing::KindIs(pellix::Kind::kDeadline));
  // Reset clears what was kept.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.reset"}}));
  EXPECT_TRUE(Uploaded().empty());
}

}  // namespace
}  // namespace tavix::sysevent
