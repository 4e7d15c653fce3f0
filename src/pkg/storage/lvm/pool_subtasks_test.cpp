// The pool subtasks against small stand-in tools in a folder of their own: the command
// lines they run, the deploy output read line by line, and what each way out publishes.
#include "pkg/storage/lvm/pool_subtasks.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "pellix/fileio/fileio.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/storage/storagetest/recorder.h"

namespace tavix::pkg::storage::lvm {
namespace {

namespace fs = std::filesystem;
namespace subscriber = pellix::observer::subscriber;

using storagetest::Recorder;

struct Sink final : ToolErrorSink {
  void SendError(std::string_view category, const std::string& text) override {
    std::lock_guard lock(mu);
    sent.push_back(std::string(category) + ": " + text);
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

class PoolSubtasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("pool-subtasks-{}-{}", ::getpid(), counter++);
    fs::create_directories(dir);
    // sudo runs the tool it is given; every tool records its argv in calls.txt.
    Script("sudo", "exec \"$@\"");
  }
  void TearDown() override { fs::remove_all(dir); }

  void Script(const std::string& name, const std::string& body) {
    auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // A tavstackctl that records its arguments, prints `out` and exits with `code`.
  void Tool(const std::string& name, const std::string& out, int code) {
    Script(name, fmt::format("echo \"$@\" >> '{}/calls.txt'\nprintf '%s' '{}'\nexit {}", dir.string(), out, code));
  }
  std::string Calls() {
    auto text = pellix::fileio::ReadFile((dir / "calls.txt").string(), 1 << 20);
    return text ? *text : "";
  }
  SubTaskEnv Env() {
    return {.tools = std::make_shared<Tools>(std::vector<std::string>{dir.string()}),
            .operation_timeout = std::chrono::seconds(30),
            .errors = sink};
  }

  static inline int counter = 0;
  fs::path dir;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<const EventBus> bus = [] {
    EventBus::Builder b;
    return AddLvmSubjects(b).Build();
  }();
  pellix::Context ctx = pellix::Context::Background();
};

constexpr std::string_view kDeploy =
    "progress 10%\nvg-node: vg7\nraid-uuid: 11111111-2222\nraid-node: md7\nvolume-node: /dev/vg7/lv7\n"
    "volume-uuid: 0f8fad5b-d9cb-469f-a165-70867728950e\n";

TEST_F(PoolSubtasksTest, DeployOutputIsReadLineByLineIntoTheEventsAndTheResult) {
  Tool("tavstackctl", std::string(kDeploy), 0);
  Recorder<PoolInitializedInternalEvent> init(*bus, events::kInternalPoolInitialized);
  Recorder<PoolAddedInternalEvent> added(*bus, events::kInternalPoolAdded);
  auto s = NewCreatePool(Env(), "tmp-1", 3, "raid5", {"1", "2", "3"});
  auto out = s->Execute(ctx, {}, *bus);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(Calls(), "deploy --disks 1,2,3 --level raid5\n");
  EXPECT_EQ(std::get<CreatePoolResult>(out.result),
            (CreatePoolResult{1, "vg7", "0f8fad5b-d9cb-469f-a165-70867728950e", "successful"}));
  ASSERT_EQ(init.got().size(), 1u);
  auto i = init.got()[0];
  EXPECT_EQ(i.pool_number, 3);
  EXPECT_EQ(i.tmp_pool_id, "tmp-1");
  EXPECT_EQ(i.pool_name, "vg7");
  EXPECT_EQ(i.raid_group_id, "11111111-2222");
  EXPECT_EQ(i.raid_group_device, "md7");
  EXPECT_EQ(i.pool_device, "/dev/vg7/lv7");
  ASSERT_EQ(added.got().size(), 1u);
  auto a = added.got()[0];
  EXPECT_EQ(a.tmp_pool_id, "tmp-1");
  EXPECT_EQ(a.pool_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(a.raid_group_id, "11111111-2222");
  EXPECT_EQ(a.raid_group_device, "md7");
  EXPECT_EQ(a.status, "");
  EXPECT_TRUE(sink->sent.empty());
}

TEST_F(PoolSubtasksTest, DeployFailuresEndInTheirStatuses) {
  struct Case {
    std::string what, out;
    int code;
    bool missing_tool;
    bool initialized;
    std::string added_status, error_prefix, pool_id;
  };
  const Case cases[] = {
      {"fails before volume-node", "vg-node: vg7\nraid-uuid: r\n", 1, false, false, "partiallySuccessful",
       "wait command err: ", "tmp-1"},
      {"exit 1 after volume-node", "vg-node: vg7\nraid-uuid: r\nraid-node: md7\nvolume-node: /dev/vg7/lv7\n", 1, false,
       true, "partiallySuccessful", "wait command err: ", "tmp-1"},
      {"tool missing", "", 0, true, false, "failed", "start command err: ", "tmp-1"},
      {"no blank after the key", "raid-node:md7\nvolume-node:/dev/vg7/lv7\n", 0, false, false, "", "", "tmp-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "tavstackctl");
    if (!c.missing_tool) Tool("tavstackctl", c.out, c.code);
    Recorder<PoolInitializedInternalEvent> init(*bus, events::kInternalPoolInitialized);
    Recorder<PoolAddedInternalEvent> added(*bus, events::kInternalPoolAdded);
    auto out = NewCreatePool(Env(), "tmp-1", 1, "raid1", {"1", "2"})->Execute(ctx, {}, *bus);
    auto r = std::get<CreatePoolResult>(out.result);
    EXPECT_EQ(r.pool_id, c.pool_id);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(out.status);
      EXPECT_EQ(r.status, "successful");
    } else {
      ASSERT_FALSE(out.status);
      EXPECT_EQ(out.status.error().message().rfind(c.error_prefix, 0), 0u) << out.status.error().message();
      EXPECT_EQ(r.status, "failed");
    }
    EXPECT_EQ(init.got().size(), c.initialized ? 1u : 0u);
    ASSERT_EQ(added.got().size(), 1u);
    EXPECT_EQ(added.got()[0].status, c.added_status);
  }
  // Only the tool's own failures reach the error reports.
  EXPECT_EQ(sink->sent.size(), 2u);
  EXPECT_EQ(sink->sent[0].rfind("storage: create pool err: ", 0), 0u);
}

TEST_F(PoolSubtasksTest, AddingAGroupToAPoolBeingCreatedTakesItFromThePreviousResult) {
  Tool("tavstackctl", "raid-uuid: g2\nraid-node: md8\n", 0);
  Recorder<RaidGroupAddedInternalEvent> added(*bus, events::kInternalRaidGroupAdded);
  auto s = NewAddRaidGroup(Env(), "", "", "raid1", {"3", "4"}, 2);
  auto none = s->Execute(ctx, {}, *bus);
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().message(), "input is nil");
  auto wrong = s->Execute(ctx, DeletePoolResult{"successful"}, *bus);
  EXPECT_EQ(wrong.status.error().message(), "input type is invalid");
  EXPECT_EQ(Calls(), "") << "nothing runs without a pool";
  EXPECT_TRUE(added.got().empty());

  auto out = s->Execute(ctx, CreatePoolResult{1, "vg7", "fs-7", "successful"}, *bus);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(Calls(), "extend-pool --disks 3,4 --level raid1 --pool vg7\n");
  EXPECT_EQ(std::get<AddRaidGroupResult>(out.result), (AddRaidGroupResult{2, "vg7", "fs-7", "md8", "g2", "successful"}));
  ASSERT_EQ(added.got().size(), 1u);
  EXPECT_EQ(added.got()[0].pool_id, "fs-7");
  EXPECT_EQ(added.got()[0].raid_group_id, "g2");
  EXPECT_EQ(added.got()[0].status, "successful");
}

TEST_F(PoolSubtasksTest, CombinedOutputToolsRunTheirCommandLinesAndReportFailures) {
  Tool("tavstackctl", "ok", 0);
  Tool("tavstorage", "busy", 3);
  Recorder<RaidGroupLevelUpdatedInternalEvent> level(*bus, events::kInternalRaidGroupLevelUpdated);
  ASSERT_TRUE(NewUpdateRaidLevel(Env(), "fs-1", "raid6", "md1", 1)->Execute(ctx, {}, *bus).status);
  ASSERT_TRUE(NewExpandRaidGroup(Env(), "md1", {"5"}, 1)->Execute(ctx, {}, *bus).status);
  auto del = NewDeletePool(Env(), 1, "fs-1", "/dev/vg1/lv1")->Execute(ctx, {}, *bus);
  ASSERT_FALSE(del.status);
  EXPECT_EQ(del.status.error().message().rfind("delete pool err: ", 0), 0u);
  EXPECT_NE(del.status.error().message().find(", busy"), std::string::npos) << del.status.error().message();
  EXPECT_EQ(std::get<DeletePoolResult>(del.result).status, "failed");
  EXPECT_EQ(Calls(),
            "update-raid --level raid6 --raid md1\ngrow-raid --raid md1 --disks 5\nspace clean /dev/vg1/lv1\n");
  ASSERT_EQ(level.got().size(), 1u);
  EXPECT_EQ(level.got()[0].raid_level, "raid6");
  EXPECT_EQ(level.got()[0].pool_id, "fs-1");
  EXPECT_TRUE(NewDeletePool(Env(), 1, "fs-1", "/dev/vg1/lv1", true)->Execute(ctx, {}, *bus).status);
}

TEST_F(PoolSubtasksTest, NamesThatCouldSteerAToolAreRefusedBeforeAnythingRuns) {
  Tool("tavstackctl", "", 0);
  Tool("tavstorage", "", 0);
  EXPECT_FALSE(NewCreatePool(Env(), "t", 1, "raid1", {"1", "--force"})->Execute(ctx, {}, *bus).status);
  EXPECT_FALSE(NewCreatePool(Env(), "t", 1, "raid1", {})->Execute(ctx, {}, *bus).status);
  EXPECT_FALSE(NewAddRaidGroup(Env(), "p", "-x", "raid1", {"1"}, 2)->Execute(ctx, {}, *bus).status);
  EXPECT_FALSE(NewExpandRaidGroup(Env(), "md1", {"1,2"}, 1)->Execute(ctx, {}, *bus).status);
  EXPECT_FALSE(NewUpdateRaidLevel(Env(), "p", "raid5", "../md1", 1)->Execute(ctx, {}, *bus).status);
  for (auto dev : {"/dev/../etc", "/etc/passwd", "-rf", "/dev/", "a/b"})
    EXPECT_FALSE(NewDeletePool(Env(), 1, "p", dev)->Execute(ctx, {}, *bus).status) << dev;
  EXPECT_EQ(Calls(), "");
  EXPECT_TRUE(ValidateSpaceDevice("/dev/vg1/lv1"));
  EXPECT_TRUE(ValidateSpaceDevice("md1"));
}

}  // namespace
}  // namespace tavix::pkg::storage::lvm
