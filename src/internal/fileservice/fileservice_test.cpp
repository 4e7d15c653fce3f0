#include "internal/fileservice/fileservice.h"

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "sim/testing/sim.h"

namespace tavix::fileservice {
namespace {

namespace json = boost::json;
using pellix::testing::Eventually;
using ::testing::ElementsAre;

// The file-service client against tavsim's file service.
class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "filesvc.info"}});
    ASSERT_TRUE(info) << info.error().message();
    address_ = std::string(info->at("address").as_string());
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  }
  void TearDown() override {
    if (files_) files_->Disconnect();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }

  void Connect() {
    Settings s;
    s.address = address_;
    files_ = NewManager(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_), s);
    files_->Connect();
  }

  void Sessions(const json::array& sessions) { ASSERT_TRUE(sim_->Ctl({{"cmd", "filesvc.sessions"}, {"sessions", sessions}})); }

  int Calls(const char* stream) {
    auto info = sim_->Ctl({{"cmd", "filesvc.info"}});
    return info ? static_cast<int>(info->at("calls").at(stream).as_int64()) : -1;
  }

  bool Logged(std::string_view text) const {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::string address_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::unique_ptr<Manager> files_;
};

TEST_F(FileServiceTest, TheSessionListIsTheLatestSnapshotsSMBSessionsInOrder) {
  Connect();
  EXPECT_TRUE(files_->SambaSessionList().sessions.empty());
  Sessions({{{"user", "ann"}, {"group", "users"}, {"machine", "10.0.0.5 (ipv4:10.0.0.5:51234)"}, {"protocolVersion", "SMB3_11"},
             {"encryption", "-"}, {"signing", "partial(AES-128-CMAC)"}},
            {{"user", "nfs-client"}, {"protocol", "NFS"}},
            {{"user", "bob"}, {"machine", "pc2"}},
            {{"user", "cid"}, {"machine", "pc3"}}});
  ASSERT_TRUE(Eventually([&] { return files_->SambaSessionList().sessions.size() == 3; }));
  const auto list = files_->SambaSessionList().sessions;
  EXPECT_EQ(list[0], (SambaSession{"ann", "users", "10.0.0.5 (ipv4:10.0.0.5:51234)", "SMB3_11", "-", "partial(AES-128-CMAC)"}));
  EXPECT_EQ(list[1].user, "bob");
  EXPECT_EQ(list[2].user, "cid");
  EXPECT_TRUE(Logged("protocol not supported: PROTOCOL_NFS"));
  Sessions({});
  EXPECT_TRUE(Eventually([&] { return files_->SambaSessionList().sessions.empty(); }));
}

TEST_F(FileServiceTest, ABurstOfSnapshotsReachesSubscribersInArrivalOrder) {
  Connect();
  // Shared with the subscriber, which the service keeps and may call after this test's
  // end: a snapshot is stored before its subscribers are told.
  struct Seen {
    std::mutex mu;
    std::vector<std::size_t> sizes;
  };
  auto seen = std::make_shared<Seen>();
  files_->SambaSessions().Register(pellix::observer::subscriber::New<SambaSessionList>([seen](const SambaSessionList& l) {
    std::lock_guard lock(seen->mu);
    seen->sizes.push_back(l.sessions.size());
  }));
  constexpr int kSnapshots = 40;
  json::array sessions;
  for (int i = 1; i <= kSnapshots; ++i) {
    sessions.push_back(json::object{{"user", "u" + std::to_string(i)}, {"machine", "m"}});
    Sessions(sessions);
  }
  ASSERT_TRUE(Eventually([&] { return files_->SambaSessionList().sessions.size() == kSnapshots; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(seen->mu);
    return !seen->sizes.empty() && seen->sizes.back() == static_cast<std::size_t>(kSnapshots);
  })) << "the last snapshot reaches the subscriber";
  std::lock_guard lock(seen->mu);
  // The service may fold snapshots together; those that arrive are never older than the one before.
  for (std::size_t i = 1; i < seen->sizes.size(); ++i) EXPECT_LT(seen->sizes[i - 1], seen->sizes[i]) << "at " << i;
}

TEST_F(FileServiceTest, SMBEventsArePublishedAndOtherProtocolsLogged) {
  Connect();
  // Shared with the callback, which the service keeps after this test's end.
  struct Got {
    std::mutex mu;
    std::vector<SambaEvent> events;
  };
  auto got = std::make_shared<Got>();
  files_->SubscribeSambaEvent([got](const SambaEvent& e) {
    std::lock_guard lock(got->mu);
    got->events.push_back(e);
  });
  ASSERT_TRUE(Eventually([&] { return Calls("FileServiceEvent") >= 1; }));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "filesvc.event"},
                         {"events", {{{"protocol", "NFS"}, {"user", "x"}},
                                     {{"user", "ann"}, {"hostname", "pc1"}, {"ip", "10.0.0.5"}, {"operation", "unlink"},
                                      {"succeeded", true}, {"path", "/share/a.txt"}, {"unix", 1700000000}}}}}));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(got->mu);
    return !got->events.empty();
  }));
  std::lock_guard lock(got->mu);
  ASSERT_EQ(got->events.size(), 1u);
  EXPECT_EQ(got->events[0], (SambaEvent{brevane::util::Time(std::chrono::seconds(1700000000)), "ann", "pc1", "10.0.0.5", 3, true,
                                "/share/a.txt"}));
  EXPECT_TRUE(Logged("protocol not supported: PROTOCOL_NFS"));
}

TEST_F(FileServiceTest, AStreamThatEndsOrFailsIsReopened) {
  Connect();
  ASSERT_TRUE(Eventually([&] { return Calls("FileServiceSession") == 1; }));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "filesvc.fault"}, {"stream", "FileServiceSession"}, {"action", "end"}}));
  Sessions({{{"user", "ann"}}});  // wakes the stream, which the fault then ends cleanly
  ASSERT_TRUE(Eventually([&] { return Calls("FileServiceSession") >= 2; }));
  EXPECT_TRUE(Eventually([&] { return files_->SambaSessionList().sessions.size() == 1; }));
  EXPECT_TRUE(Logged("retry watch file service session after"));

  ASSERT_TRUE(sim_->Ctl({{"cmd", "filesvc.fault"}, {"stream", "FileServiceEvent"}, {"action", "error"}, {"code", 14}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "filesvc.event"}, {"events", {{{"user", "a"}}}}}));
  EXPECT_TRUE(Eventually([&] { return Logged("watch file service event error: error reading stream"); }));
  EXPECT_TRUE(Eventually([&] { return Calls("FileServiceEvent") >= 2; }));
}

TEST_F(FileServiceTest, DisconnectJoinsBothWatchersAndIsHarmlessWithoutThem) {
  auto idle = NewManager(pellix::logger::Discard(), {});
  idle->Disconnect();
  EXPECT_TRUE(idle->SambaSessionList().sessions.empty());
  Connect();
  ASSERT_TRUE(Eventually([&] { return Calls("FileServiceSession") == 1 && Calls("FileServiceEvent") == 1; }));
  files_->Disconnect();
  auto open = [&] {
    auto info = sim_->Ctl({{"cmd", "filesvc.info"}});
    return info->at("streams").at("FileServiceEvent").as_int64() + info->at("streams").at("FileServiceSession").as_int64();
  };
  EXPECT_TRUE(Eventually([&] { return open() == 0; }));
  EXPECT_TRUE(Logged("stop watching file service event"));
  EXPECT_TRUE(Logged("stop watching file service session"));
}

TEST(FileServiceSettings, ARetryIntervalIsAtLeastASecond) {
  for (auto [text, want] : std::vector<std::pair<std::string, std::chrono::milliseconds>>{
           {"0s", std::chrono::seconds(1)}, {"", std::chrono::seconds(1)}, {"10ms", std::chrono::seconds(1)}, {"5s", std::chrono::seconds(5)}}) {
    auto cfg = brevane::application::Config::Parse(
        json::serialize(json::object{{"fileservice", {{"address", "127.0.0.1:1"}, {"retryInterval", text}}}}));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(SettingsFrom(*cfg).retry_interval, want) << text;
  }
}

TEST(NFSConnections, HostsOfTheSocketTable) {
  struct Case {
    std::string line;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"State  Recv-Q Send-Q Local Address:Port  Peer Address:Port Process", std::nullopt},
      {"ESTAB  0      0      192.168.1.2:2049    192.168.1.20:871", "192.168.1.20"},
      {"ESTAB  0      0      [::ffff:192.168.1.2]:2049 [::1]:2049", "::1"},
      {"ESTAB  0      0      fe80::2:2049  fe80::1:2049", "fe80::1"},
      {"ESTAB\t0\t0\t10.0.0.1:2049\t10.0.0.9:700", "10.0.0.9"},
      {"ESTAB 0 0 10.0.0.1:2049", std::nullopt},
      {"ESTAB 0 0 10.0.0.1:2049 noport", std::nullopt},
      {"ESTAB 0 0 10.0.0.1:2049 [fe80::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(NFSHostOfLine(tc.line), tc.host) << tc.line;
  EXPECT_EQ(NormalizeAddress("fe80::1:2049"), "[fe80::1]:2049");
  EXPECT_EQ(NormalizeAddress("192.168.1.20:2049"), "192.168.1.20:2049");
  EXPECT_EQ(NormalizeAddress("[::1]:2049"), "[::1]:2049");
}

TEST(NFSConnections, OneEntryPerConnectionAndNothingWhenSsFails) {
  pellix::testing::TempDir dir;
  const std::string out = (dir.path() / "ss.out").string();
  std::ofstream(out) << "State Recv-Q Send-Q Local Address:Port Peer Address:Port\n"
                        "ESTAB 0 0 10.0.0.1:2049 10.0.0.9:700\n"
                        "ESTAB 0 0 10.0.0.1:2049 10.0.0.9:701\n"
                        "ESTAB 0 0 10.0.0.1:2049 fe80::1:702\n";
  Settings s;
  s.ss = {.name = "cat", .args = {"--", out}};
  EXPECT_THAT(NewManager(pellix::logger::Discard(), s)->NFSConnections(), ElementsAre("10.0.0.9", "10.0.0.9", "fe80::1"));

  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  s.ss = {.name = "ss-that-is-not-there"};
  EXPECT_TRUE(NewManager(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines), s)->NFSConnections().empty());
  ASSERT_EQ(lines->Lines().size(), 1u);
  EXPECT_THAT(lines->Lines()[0], ::testing::HasSubstr("failed to run ss:"));
}

}  // namespace
}  // namespace tavix::fileservice
