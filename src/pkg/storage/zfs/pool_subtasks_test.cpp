// The pool-building, delete and SSD-cache subtasks against stand-in tools that record each
// call: the argv of every command, the events published on the way and what a failing tool
// leaves; and the tasks the pool operations build from them.
#include "pkg/storage/zfs/cache_subtasks.h"
#include "pkg/storage/zfs/pool_subtasks.h"
#include "pkg/storage/zfs/pool_tasks.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"
#include "pkg/storage/storagetest/recorder.h"

namespace tavix::pkg::storage::zfs {
namespace {

using storagetest::Recorder;

// Keeps the message text in arrival order and drops the first argument. The fixture shares one
// instance among the environments Env() hands out, so texts pile up over a test unless the test
// clears them. The mutex lets a subtask report from a thread other than the test's.
class Errors final : public lvm::ToolErrorSink {
 public:
  void SendError(std::string_view, const std::string& text) override {
    std::lock_guard lock(mu);
    texts.push_back(text);
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

// One pool "tank": a raidz1 vdev (guid 11) and, once a special vdev was added, a mirror
// (guid 21); raidz1-10 next to raidz1-2 shows that the newest vdev is found by byte order.
constexpr std::string_view kStatus = R"({"tank": {"name": "tank", "state": "ONLINE",
  "vdevs": {"tank": {"name": "tank", "vdev_type": "root", "vdevs": {
    "raidz1-0": {"name": "raidz1-0", "vdev_type": "raidz1", "guid": 11},
    "raidz1-2": {"name": "raidz1-2", "vdev_type": "raidz1", "guid": 12},
    "raidz1-10": {"name": "raidz1-10", "vdev_type": "raidz1", "guid": 13},
    "ata-X-part5": {"name": "ata-X-part5", "vdev_type": "disk", "guid": 99}}}},
  "special": {"mirror-3": {"name": "mirror-3", "vdev_type": "mirror", "guid": 21}}}})";

// Fixture that runs real child processes: shell scripts in a temporary directory stand in for sudo
// and the three tools, and what they log there is what the tests compare. Files in that directory
// steer the scripts, so a test changes a tool's behaviour by writing or removing a file between
// two Execute calls.
class PoolSubtasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // exec replaces the shell with the command it was given, so the tool's output and exit status
    // come back as sudo's own. That is why a failing tool shows up in an error text as "sudo: exit
    // status 3".
    Write("sudo", "#!/bin/sh\nexec \"$@\"\n");
    // Each tool appends "tool|arg|arg..." to calls; a file fail-<tool>-<word> makes the
    // call whose argv holds that word fail with its content as output.
    const std::string body =
        "#!/bin/sh\nd=$(dirname \"$0\"); t=$(basename \"$0\"); line=\"$t\"\n"
        "for a in \"$@\"; do line=\"$line|$a\"; done\necho \"$line\" >> \"$d/calls\"\n"
        "for a in \"$@\"; do [ -f \"$d/fail-$t-$a\" ] && { cat \"$d/fail-$t-$a\"; exit 3; }; done\n"
        "[ \"$1 $2\" = \"pool status\" ] && cat \"$d/status.json\"\n"
        "[ \"$1 $2\" = \"cache-disk get-partition\" ] && cat \"$d/parts-$3.json\"\nexit 0\n";
    // One script serves the three tools, since it takes its name from $0. It logs before it looks
    // for a fail file, so a failing call still appears in calls. The closing exit 0 is needed:
    // without it the script would end with the status of its last bracket test, which is 1 for
    // commands other than get-partition.
    for (auto tool : {"tavstackctl", "tavstgcore", "tavstorage"}) Write(tool, body);
    dir.Write("status.json", std::string(kStatus));
  }
  // The scripts are started as programs, so they need the execute bit. ASSERT_EQ returns from this
  // helper alone, not from the test that called it, and requires the helper to return void.
  void Write(const std::string& name, const std::string& script) {
    auto path = dir.Write(name, script);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // The word must equal a whole argument of the call, not a part of it: "nvme-b" hits "cache-disk
  // init nvme-b" but not a call that passes "nvme-b-part1". The file stays in force for later
  // calls until it is removed.
  void Fail(const std::string& tool, const std::string& word) { dir.Write("fail-" + tool + "-" + word, "boom"); }
  // A missing calls file gives an empty list, so removing the file resets the log and an empty
  // result means that no tool ran. The "|" marks argument boundaries: "raidz1:a b c" between two
  // bars is one argument with spaces in it, not three.
  std::vector<std::string> Calls() {
    std::ifstream in(dir.path() / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  SubTaskEnv Env() {
    return {.tools = std::make_shared<Tools>(std::vector<std::string>{dir.path().string()}),
            .operation_timeout = std::chrono::minutes(6),
            .errors = errors};
  }

  pellix::testing::TempDir dir{"zfs-pool-subtasks"};
  std::shared_ptr<Errors> errors = std::make_shared<Errors>();
  // A payload equal to the last of its name reaches nobody: a fresh bus per case.
  static std::shared_ptr<const EventBus> NewBus() {
    EventBus::Builder b;
    return AddZfsSubjects(b).Build();
  }
  // A test that swaps the bus must do so before it makes the recorders for the next run, because a
  // recorder listens on the bus it was built with.
  std::shared_ptr<const EventBus> bus = NewBus();
  pellix::Context ctx = pellix::Context::Background();
};

// The slot id is derived from the index alone: At(4, "d", "expansion", 1) is "s4" just like slot 4
// of the main enclosure. Code that keys a map by slot id has to rename one of the two.
DiskLocation At(std::uint32_t index, std::string key, std::string enclosure = "main", std::uint32_t encl = 0) {
  return {.preferred_device_key = std::move(key), .disk_type = "SSD", .enclosure_type = enclosure,
          .enclosure_index = encl, .slot_id = "s" + std::to_string(index), .slot_index = index};
}

// Slots 3, 1, 2 carry the keys C, A, B, so the given order and the key order differ. An expected
// "3,1,2" therefore proves that the given order was kept, and "A B C" proves that the keys were
// sorted.
std::vector<DiskLocation> Group() { return {At(3, "ata-C-part5"), At(1, "ata-A-part5"), At(2, "ata-B-part5")}; }

// Walks a whole successful creation: prepare the disks, create, read the status, mount. The cases
// vary the disk type and the force flag; an empty type gets the same 4G quota as "HDD", and force
// puts "-f" right after the pool name.
TEST_F(PoolSubtasksTest, CreateRunsTheToolWithTheQuotaOfItsDiskTypeAndForceFlag) {
  struct Case {
    DiskType type;
    bool force;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SSD", false, "tavstgcore|pool|create|tank|-p|dedup_table_quota=1T|--vdev|raidz1:ata-A-part5 ata-B-part5 ata-C-part5"},
      {"HDD", false, "tavstgcore|pool|create|tank|-p|dedup_table_quota=4G|--vdev|raidz1:ata-A-part5 ata-B-part5 ata-C-part5"},
      {"", true, "tavstgcore|pool|create|tank|-f|-p|dedup_table_quota=4G|--vdev|raidz1:ata-A-part5 ata-B-part5 ata-C-part5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The scripts append, so without this the second case would also see the first case's calls.
    // Removing a file that does not exist is no error, which covers the first pass.
    std::filesystem::remove(dir.path() / "calls");
    bus = NewBus();
    Recorder<ZfsPoolAddedInternalEvent> added(*bus, events::kInternalZfsPoolAdded);
    Recorder<ZfsPoolInitializedInternalEvent> init(*bus, events::kInternalZfsPoolInitialized);
    Recorder<PoolStatusChangedEvent> changed(*bus, events::kPoolStatusChanged);
    auto task = NewZfsCreatePool(Env(), {.tmp_pool_id = "tank", .pool_number = 2, .pool_name = "tank",
                                         .raid_level = "raidz1", .disk_locations = Group(), .is_force = c.force,
                                         .disk_type = c.type});
    auto out = task->Execute(ctx, {}, *bus);
    ASSERT_TRUE(out.status) << out.status.error().message();
    // The status is read between create and mount, since the vdev ids of the initialized event
    // come from it. The slots go to the disk tool as given, while the device keys of the vdev are
    // sorted.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "tavstackctl|disk-init|--type|disk|--slots|3,1,2|--feature|zfs", c.want,
                           "tavstgcore|pool|status", "tavstgcore|pool|mount|tank"}));
    // The group number is 1 although the spec says pool number 2: a creation builds the pool's
    // first data group, and the pool's own number does not enter this result.
    EXPECT_EQ(std::get<ZfsCreatePoolResult>(out.result),
              (ZfsCreatePoolResult{.raid_group_number = 1, .pool_id = "tank", .pool_name = "tank", .status = "successful"}));
    ASSERT_EQ(changed.got().size(), 1u);
    EXPECT_EQ(changed.got()[0].pool_id, "tank");
    EXPECT_EQ(changed.got()[0].status, "initializing");
    ASSERT_EQ(init.got().size(), 1u);
    // Sorted so that the comparison does not depend on the order in which the ids were collected.
    // They are the guids of the root vdev's children as strings, the plain disk 99 included; the
    // special mirror's 21 is not among them.
    auto ids = init.got()[0].vdev_ids;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"11", "12", "13", "99"}));
    ASSERT_EQ(added.got().size(), 1u);
    EXPECT_EQ(added.got()[0].status, "successful");
    EXPECT_EQ(added.got()[0].pool_id, "tank");
    // The event names slots in the order of the spec, 3, 1, 2, and not in the sorted key order the
    // tool was given.
    EXPECT_EQ(added.got()[0].slot_ids, (std::vector<std::string>{"s3", "s1", "s2"}));
  }
}

// Fails the four commands of a creation one at a time. Before the create command nothing can
// exist, so the event says "failed"; from the create command until the status is read the pool may
// exist, hence "partiallySuccessful"; a failed mount leaves a known pool, hence "successful". The
// result record says "failed" in the four cases.
TEST_F(PoolSubtasksTest, ACreateThatFailsTellsWhetherThePoolMayExist) {
  struct Case {
    std::string tool, word, event_status, error_prefix;
  };
  const std::vector<Case> cases = {
      {"tavstackctl", "disk-init", "failed", "initialize disks and get partitions failed: "},
      {"tavstgcore", "create", "partiallySuccessful", "wait command failed: "},
      {"tavstgcore", "status", "partiallySuccessful", "get pool status failed: "},
      {"tavstgcore", "mount", "successful", "tavstgcore pool mount failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.word);
    // Fail files outlive a case. If the disk-init one stayed, the later cases would stop at the
    // first command and not reach the one they are about.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("fail-")) std::filesystem::remove(e.path());
    Fail(c.tool, c.word);
    bus = NewBus();
    Recorder<ZfsPoolAddedInternalEvent> added(*bus, events::kInternalZfsPoolAdded);
    auto out = NewZfsCreatePool(Env(), {.tmp_pool_id = "tank", .pool_name = "tank", .raid_level = "raidz1",
                                        .disk_locations = Group()})
                   ->Execute(ctx, {}, *bus);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message().rfind(c.error_prefix, 0), 0u) << out.status.error().message();
    EXPECT_EQ(std::get<ZfsCreatePoolResult>(out.result).status, "failed");
    ASSERT_EQ(added.got().size(), 1u);
    EXPECT_EQ(added.got()[0].status, c.event_status);
  }
  // A pool missing from the status was perhaps made under another name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("fail-")) std::filesystem::remove(e.path());
  // The tools succeed here, but the status they print knows just "tank", so reading back "pool2"
  // fails. The sink is searched rather than indexed because it still holds the texts of the four
  // cases above.
  auto out = NewZfsCreatePool(Env(), {.tmp_pool_id = "pool2", .pool_name = "pool2", .raid_level = "raidz1",
                                      .disk_locations = Group()})
                 ->Execute(ctx, {}, *bus);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "pool pool2 not found in status output");
  EXPECT_NE(std::find(errors->texts.begin(), errors->texts.end(), "pool pool2 not found in status output"),
            errors->texts.end());
}

// Adds a data vdev and then a special vdev and checks that the id in the event comes from the
// status read after the command, not from anything the caller passed. The data vdev is looked up
// under the pool's vdevs, the special one in the separate "special" section.
TEST_F(PoolSubtasksTest, AddedVdevsAreFoundInTheStatus) {
  Recorder<VdevAddedInternalEvent> vdev(*bus, events::kInternalVdevAdded);
  Recorder<VdevAddedInternalEvent> special(*bus, events::kInternalSpecialVdevAdded);
  Recorder<GroupAddingInternalEvent> adding(*bus, events::kInternalRaidGroupAdding);
  auto out = NewZfsAddVdev(Env(), "tank", "raidz1", Group(), 2)->Execute(ctx, {}, *bus);
  ASSERT_TRUE(out.status) << out.status.error().message();
  // The number 2 is the target handed to the factory; the status plays no part in it.
  EXPECT_EQ(std::get<ZfsAddVdevResult>(out.result), (ZfsAddVdevResult{.vdev_number = 2, .status = "successful"}));
  ASSERT_EQ(vdev.got().size(), 1u);
  // raidz1-2 sorts after raidz1-10 byte by byte.
  EXPECT_EQ(vdev.got()[0].vdev_name, "raidz1-2");
  EXPECT_EQ(vdev.got()[0].vdev_id, "12");
  EXPECT_EQ(vdev.got()[0].pool_id, "tank");
  EXPECT_EQ(adding.got().size(), 1u);

  // The special vdev keeps the initialiser's order and takes the created pool's name.
  std::filesystem::remove(dir.path() / "calls");
  // The name argument is empty, so the subtask takes "tank" from the create result passed as the
  // preceding result. The factory takes no RAID level, and the command shows a mirror. Slots 5 and
  // 4 stay as E, D, where a data group's keys would have become D, E.
  out = NewZfsAddSpecialVdev(Env(), "", {At(5, "ata-E-part5"), At(4, "ata-D-part5")}, 1)
            ->Execute(ctx, ZfsCreatePoolResult{.pool_name = "tank", .status = "successful"}, *bus);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"tavstackctl|disk-init|--type|disk|--slots|5,4|--feature|zfs",
                                               "tavstgcore|pool|add-special-vdev|tank|--vdev|mirror:ata-E-part5 ata-D-part5",
                                               "tavstgcore|pool|status"}));
  ASSERT_EQ(special.got().size(), 1u);
  EXPECT_EQ(special.got()[0].vdev_id, "21");
  EXPECT_EQ(special.got()[0].status, "successful");
}

// Checks the expand command and then three ways to fail: no pool name, a refused command and a
// name that is not accepted. They share the fixture's files, so the fail file for "expand" is
// still there during the last one.
TEST_F(PoolSubtasksTest, AddVdevArgvAndFailures) {
  (void)NewZfsAddVdev(Env(), "tank", "raidz2", {At(1, "b"), At(2, "a"), At(3, "d"), At(4, "c")}, 3)->Execute(ctx, {}, *bus);
  // Entry 0 is the disk preparation, so the expand command is entry 1. The keys b, a, d, c come
  // out sorted, and "-f" is present without the caller asking for it.
  EXPECT_EQ(Calls().at(1), "tavstgcore|pool|expand|tank|--vdev|raidz2:a b c d|-f");

  Recorder<VdevAddedInternalEvent> special(*bus, events::kInternalSpecialVdevAdded);
  // An add-vdev result carries no pool name, so it cannot stand in for a create result and the
  // subtask gives up. The event still goes out, with an empty pool id, so a subscriber learns of
  // the failure.
  auto out = NewZfsAddSpecialVdev(Env(), "", {At(5, "e")}, 1)->Execute(ctx, ZfsAddVdevResult{}, *bus);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "pool name not provided");
  ASSERT_EQ(special.got().size(), 1u);
  EXPECT_EQ(special.got()[0].status, "failed");
  EXPECT_EQ(special.got()[0].pool_id, "");

  Fail("tavstgcore", "expand");
  Recorder<VdevAddedInternalEvent> vdev(*bus, events::kInternalVdevAdded);
  out = NewZfsAddVdev(Env(), "tank", "raidz1", Group(), 2)->Execute(ctx, {}, *bus);
  ASSERT_FALSE(out.status);
  // The text is compared in two pieces because the cause sits between them: prefix, then cause,
  // then ", output: " and what the tool printed.
  EXPECT_EQ(out.status.error().message().rfind("tavstgcore pool add vdev failed: ", 0), 0u);
  EXPECT_NE(out.status.error().message().find(", output: boom"), std::string::npos);
  EXPECT_EQ(std::get<ZfsAddVdevResult>(out.result).status, "failed");
  ASSERT_EQ(vdev.got().size(), 1u);
  EXPECT_EQ(vdev.got()[0].status, "failed");

  // A pool name that could pass for an option never reaches the tool.
  std::filesystem::remove(dir.path() / "calls");
  out = NewZfsAddVdev(Env(), "-f", "raidz1", Group(), 2)->Execute(ctx, {}, *bus);
  ASSERT_FALSE(out.status);
  // Checking the error's identity matters here, because the fail file for "expand" would also make
  // the call fail if the name got through. The empty call log shows that the name is checked
  // before the disks are prepared, so a refused name leaves them untouched.
  EXPECT_TRUE(pellix::Is(out.status.error(), ErrInvalidName));
  EXPECT_TRUE(Calls().empty());
}

// The grow command's "--vdev" takes the vdev name for a data group but the partition of the first
// member for a metadata group, where "mirror-3" does not appear in the command at all. The group
// type also picks which event is published and which of the two group ids it carries.
TEST_F(PoolSubtasksTest, GrowingAVdevNamesTheDataVdevOrTheMetadataGroupsFirstMember) {
  Recorder<GroupExpandingInternalEvent> data(*bus, events::kInternalRaidGroupExpanding);
  Recorder<GroupExpandingInternalEvent> meta(*bus, events::kInternalMetadataGroupExpanding);
  auto out = NewZfsExpandVdev(Env(), {.pool_name = "tank", .group_type = "data", .vdev_name = "raidz1-0",
                                      .disk_location = At(7, "ata-G-part5"), .target = 1, .raid_group_id = "11"})
                 ->Execute(ctx, {}, *bus);
  ASSERT_TRUE(out.status);
  out = NewZfsExpandVdev(Env(), {.pool_name = "tank", .group_type = "metadata", .vdev_name = "mirror-3",
                                 .disk_location = At(8, "ata-H-part5"), .target = 1,
                                 .device_partition = "ata-D-part5", .metadata_group_id = "21"})
            ->Execute(ctx, {}, *bus);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(std::get<ZfsExpandVdevResult>(out.result),
            (ZfsExpandVdevResult{.vdev_number = 1, .group_type = "metadata", .status = "successful"}));
  // Both runs are in one log, two calls apiece. Growing does not read the pool status back, since
  // the caller already supplied the group id the event needs.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"tavstackctl|disk-init|--type|disk|--slots|7|--feature|zfs",
                                               "tavstgcore|pool|grow-vdev|tank|--vdev|raidz1-0|--disk|ata-G-part5",
                                               "tavstackctl|disk-init|--type|disk|--slots|8|--feature|zfs",
                                               "tavstgcore|pool|grow-vdev|tank|--vdev|ata-D-part5|--disk|ata-H-part5"}));
  ASSERT_EQ(data.got().size(), 1u);
  EXPECT_EQ(data.got()[0].group_id, "11");
  EXPECT_EQ(data.got()[0].new_slot_ids, (std::vector<std::string>{"s7"}));
  ASSERT_EQ(meta.got().size(), 1u);
  EXPECT_EQ(meta.got()[0].group_id, "21");
}

// Covers the quota's default of "auto" and the replacement used while a group is widened. In the
// latter, slot 9 is the one disk prepared; the old disk is just named, and it comes before the new
// one in the command. The spec's target 2 becomes the result's vdev number.
TEST_F(PoolSubtasksTest, QuotaAndExpansionReplacement) {
  Recorder<DiskReplacedInternalEvent> replaced(*bus, events::kInternalDiskReplaced);
  ASSERT_TRUE(NewZfsDedupTableQuota(Env(), "tank")->Execute(ctx, {}, *bus).status);
  auto out = NewZfsExpandReplaceDisk(Env(), {.pool_name = "tank", .old_location = At(1, "ata-A-part5"),
                                             .new_location = At(9, "ata-I-part5"), .group_type = "data", .target = 2})
                 ->Execute(ctx, {}, *bus);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(std::get<ZfsExpandReplaceDiskResult>(out.result),
            (ZfsExpandReplaceDiskResult{.vdev_number = 2, .group_type = "data", .status = "successful"}));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"tavstgcore|pool|set|tank|-o|dedup_table_quota=auto",
                                               "tavstackctl|disk-init|--type|disk|--slots|9|--feature|zfs",
                                               "tavstgcore|pool|replace-disk|tank|ata-A-part5|ata-I-part5"}));
  ASSERT_EQ(replaced.got().size(), 1u);
  EXPECT_EQ(replaced.got()[0].old_slot_id, "s1");
  EXPECT_EQ(replaced.got()[0].new_slot_id, "s9");
}

// Runs the same two commands as the replacement during an expansion but has its own name and
// result type. Without a target the vdev number stays 0, and the result carries both locations
// whole, so the task's reader can tell which disk took whose place.
TEST_F(PoolSubtasksTest, APlainReplacementNamesThePoolAndBothDisksButNoGroup) {
  Recorder<DiskReplacedInternalEvent> replaced(*bus, events::kInternalDiskReplaced);
  auto task = NewZfsReplaceDisk(Env(), {.pool_name = "tank", .old_location = At(1, "ata-A-part5"),
                                        .new_location = At(9, "ata-I-part5")});
  EXPECT_EQ(task->Name(), "zfsReplaceDisk");
  auto out = task->Execute(ctx, {}, *bus);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(std::get<ZfsReplaceDiskResult>(out.result),
            (ZfsReplaceDiskResult{.vdev_number = 0, .pool_id = "tank", .old_location = At(1, "ata-A-part5"),
                                  .new_location = At(9, "ata-I-part5"), .status = "successful"}));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"tavstackctl|disk-init|--type|disk|--slots|9|--feature|zfs",
                                               "tavstgcore|pool|replace-disk|tank|ata-A-part5|ata-I-part5"}));
  ASSERT_EQ(replaced.got().size(), 1u);
  EXPECT_EQ(replaced.got()[0].status, "successful");
}

// The new disk was already prepared when the replace command fails, and nothing takes that back.
// The failure reaches four places, which the test checks in turn: the returned status, the result
// record, the event and the error sink.
TEST_F(PoolSubtasksTest, AFailedReplacementKeepsTheToolsOutputAndReportsFailure) {
  Fail("tavstgcore", "replace-disk");
  Recorder<DiskReplacedInternalEvent> replaced(*bus, events::kInternalDiskReplaced);
  auto out = NewZfsReplaceDisk(Env(), {.pool_name = "tank", .old_location = At(1, "ata-A-part5"),
                                       .new_location = At(9, "ata-I-part5")})
                 ->Execute(ctx, {}, *bus);
  ASSERT_FALSE(out.status);
  EXPECT_NE(out.status.error().message().find("tavstgcore pool replace-disk failed"), std::string::npos);
  EXPECT_NE(out.status.error().message().find("output: boom"), std::string::npos);
  EXPECT_EQ(std::get<ZfsReplaceDiskResult>(out.result).status, "failed");
  ASSERT_EQ(replaced.got().size(), 1u);
  EXPECT_EQ(replaced.got()[0].status, "failed");
  std::lock_guard lock(errors->mu);
  // Exactly one report per failure: the subtask must not send the text a second time when it
  // returns the error.
  ASSERT_EQ(errors->texts.size(), 1u);
  EXPECT_TRUE(errors->texts[0].starts_with("tavstgcore pool replace-disk failed"));
}

// Runs adding and removing a spare, once with success and once with a failing tool. Both return
// the general step result, whose kind tells which subtask made it.
TEST_F(PoolSubtasksTest, HotSpareSubtasksAddAndRemoveTheSpareOfOnePool) {
  struct Case {
    bool add;
    bool fail;
    std::string call, status, error;
  };
  const std::vector<Case> cases = {
      {true, false, "tavstgcore|pool|add-spare|tank|ata-S-part5", "successful", ""},
      {false, false, "tavstgcore|pool|remove-spare|tank|ata-S-part5", "successful", ""},
      {true, true, "tavstgcore|pool|add-spare|tank|ata-S-part5", "failed", "tavstgcore pool add-spare failed"},
      {false, true, "tavstgcore|pool|remove-spare|tank|ata-S-part5", "failed", "tavstgcore pool remove-spare failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + (c.fail ? " failing" : ""));
    std::filesystem::remove(dir.path() / "calls");
    // Both fail files go before each case, since a case sets at most the one for its own command
    // and the previous case may have left the other.
    std::filesystem::remove(dir.path() / "fail-tavstgcore-add-spare");
    std::filesystem::remove(dir.path() / "fail-tavstgcore-remove-spare");
    if (c.fail) Fail("tavstgcore", c.add ? "add-spare" : "remove-spare");
    auto task = c.add ? NewZfsAssignHotSpare(Env(), "tank", At(5, "ata-S-part5"))
                      : NewZfsRemoveHotSpare(Env(), "tank", At(5, "ata-S-part5"));
    auto out = task->Execute(ctx, {}, *bus);
    // The whole log is one call: a spare is handed to the pool without a disk-init step, unlike a
    // replacement disk.
    EXPECT_EQ(Calls(), std::vector<std::string>{c.call});
    const auto& r = std::get<ZfsStepResult>(out.result);
    EXPECT_EQ(r.kind, c.add ? "zfsAssignHotSpare" : "zfsRemoveHotSpare");
    EXPECT_EQ(r.status, c.status);
    if (c.fail) {
      ASSERT_FALSE(out.status);
      EXPECT_TRUE(out.status.error().message().starts_with(c.error)) << out.status.error().message();
      EXPECT_NE(out.status.error().message().find("output: boom"), std::string::npos);
    } else {
      EXPECT_TRUE(out.status);
    }
  }
}

// Tries a key with path and shell characters and a key that looks like an option.
TEST_F(PoolSubtasksTest, ADeviceKeyThatIsNoPlainNameReachesNoTool) {
  auto out = NewZfsAssignHotSpare(Env(), "tank", At(5, "../x;rm"))->Execute(ctx, {}, *bus);
  EXPECT_FALSE(out.status);
  EXPECT_TRUE(Calls().empty());
  // The new disk's key is fine here and the old one's is not. That nothing is logged means both
  // keys are checked before the new disk is prepared; with a later check, slot 9 would already
  // have been initialized for a replacement that cannot run.
  out = NewZfsReplaceDisk(Env(), {.pool_name = "tank", .old_location = At(1, "-f"), .new_location = At(9, "ata-I-part5")})
            ->Execute(ctx, {}, *bus);
  EXPECT_FALSE(out.status);
  EXPECT_TRUE(Calls().empty());
}

// Start and resume share one argv, so just the subtask's name and the event tell them apart; pause
// and stop add a flag. Each step is run once with success and once with a failing tool.
TEST_F(PoolSubtasksTest, ScrubStepsRunOneCommandAndTellTheBackendOnSuccessOnly) {
  struct Case {
    ScrubStep step;
    std::string name, call;
    Event<PoolStepInternalEvent> event;
  };
  const std::vector<Case> cases = {
      {ScrubStep::kStart, "zfsScrubStart", "tavstgcore|pool|scrub|tank", events::kInternalScrubStarted},
      {ScrubStep::kPause, "zfsScrubPause", "tavstgcore|pool|scrub|tank|--pause", events::kInternalScrubPaused},
      {ScrubStep::kResume, "zfsScrubResume", "tavstgcore|pool|scrub|tank", events::kInternalScrubResuming},
      {ScrubStep::kStop, "zfsScrubStop", "tavstgcore|pool|scrub|tank|--stop", events::kInternalScrubCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "calls");
    // The second half of a case leaves this file behind, and it would make the next case's first
    // run fail.
    std::filesystem::remove(dir.path() / "fail-tavstgcore-scrub");
    bus = NewBus();
    Recorder<PoolStepInternalEvent> got(*bus, c.event);
    auto task = NewZfsScrub(Env(), "tank", c.step);
    EXPECT_EQ(task->Name(), c.name);
    auto out = task->Execute(ctx, {}, *bus);
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(Calls(), std::vector<std::string>{c.call});
    ASSERT_EQ(got.got().size(), 1u);
    EXPECT_EQ(got.got()[0].pool_id, "tank");

    Fail("tavstgcore", "scrub");
    // A new bus is needed for the check below to mean something. On the old one, an event
    // published by mistake would equal the last payload and be swallowed, so the recorder would
    // stay empty either way.
    bus = NewBus();
    Recorder<PoolStepInternalEvent> none(*bus, c.event);
    out = NewZfsScrub(Env(), "tank", c.step)->Execute(ctx, {}, *bus);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(std::get<ZfsStepResult>(out.result).status, "failed");
    EXPECT_TRUE(out.status.error().message().starts_with("tavstgcore pool scrub tank")) << out.status.error().message();
    EXPECT_TRUE(none.got().empty());
  }
}

// Traces the grouping: slots 1, 4, 2, 5, 6 arrive mixed, 1 and 2 belong to the main enclosure, 4
// and 6 to expansion 1 and 5 to expansion 2, which gives three clean commands.
TEST_F(PoolSubtasksTest, DeletionCleansEachMemberInItsOwnEnclosure) {
  auto out = NewZfsDeletePool(Env(), {.pool_name = "tank",
                                      .disk_locations = {At(1, "a"), At(4, "d", "expansion", 1), At(2, "b"),
                                                         At(5, "e", "expansion", 2), At(6, "f", "expansion", 1)},
                                      .cache_slots_to_cleanup = {"nvme-C1", "nvme-C2"}})
                 ->Execute(ctx, {}, *bus);
  ASSERT_TRUE(out.status) << out.status.error().message();
  // The order matters: the pool is unmounted and deleted before its members are wiped, and the
  // cache disks come last, one command apiece. The main enclosure's command has no "--enclosure"
  // argument, and within a command the slots keep the order they were given in.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"tavstgcore|pool|unmount|tank", "tavstgcore|pool|delete|tank|--force",
                                               "tavstorage|disk|clean|1|2", "tavstorage|disk|clean|4|6|--enclosure|1",
                                               "tavstorage|disk|clean|5|--enclosure|2",
                                               "tavstgcore|cache-disk|clean|nvme-C1",
                                               "tavstgcore|cache-disk|clean|nvme-C2"}));
}

// Covers the two skip flags and a failing unmount. The unmount runs in each case, and its failure
// does not stop the deletion, because the delete command that follows uses "--force".
TEST_F(PoolSubtasksTest, DeletionSkipsWhatThePoolNoLongerHas) {
  struct Case {
    std::string name;
    bool skip_cli, skip_space, fail_unmount;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no GUID", true, false, false, {"tavstgcore|pool|unmount|tank", "tavstorage|disk|clean|1"}},
      {"storage gone", false, true, false, {"tavstgcore|pool|unmount|tank", "tavstgcore|pool|delete|tank|--force"}},
      {"unmount fails",
       false, false, true,
       {"tavstgcore|pool|unmount|tank", "tavstgcore|pool|delete|tank|--force", "tavstorage|disk|clean|1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "calls");
    std::filesystem::remove(dir.path() / "fail-tavstgcore-unmount");
    if (c.fail_unmount) Fail("tavstgcore", "unmount");
    // The sink is shared over the cases, and the checks below go by index and count.
    errors->texts.clear();
    auto out = NewZfsDeletePool(Env(), {.pool_name = "tank", .disk_locations = {At(1, "a")},
                                        .skip_delete_by_cli = c.skip_cli, .skip_space_cleanup = c.skip_space})
                   ->Execute(ctx, {}, *bus);
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(Calls(), c.want);
    ASSERT_FALSE(errors->texts.empty());
    // The sink gets the unmount command even when it succeeds, so its first text is a record and
    // not a failure. A failed unmount adds a second text with the error.
    EXPECT_EQ(errors->texts[0].rfind("unmount pool cmd: ", 0), 0u);
    if (c.fail_unmount) {
      ASSERT_EQ(errors->texts.size(), 2u);
      EXPECT_EQ(errors->texts[1].rfind("tavstgcore pool unmount failed: ", 0), 0u);
    }
  }
  // Unlike the unmount, a failed disk clean fails the whole subtask. The unmount's fail file from
  // the last case is still present, so this run also shows that the later error is the one
  // returned.
  Fail("tavstorage", "clean");
  auto out = NewZfsDeletePool(Env(), {.pool_name = "tank", .disk_locations = {At(1, "a")}})->Execute(ctx, {}, *bus);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message().rfind("tavstorage disk clean failed: ", 0), 0u);
  EXPECT_EQ(std::get<ZfsStepResult>(out.result).status, "failed");
}

// Slots s1..s9 in the console (ata-A..ata-I), x1 and x2 in enclosure 1.
DiskIndex Index() {
  // Static, so the table is built once and the lambdas below can use it without capturing it; it
  // outlives the DiskIndex that is returned. Slot i gets the letter 'A' + i - 1: s1 has
  // ata-A-part5 and s9 has ata-I-part5.
  static const std::map<std::string, DiskLocation> known = [] {
    std::map<std::string, DiskLocation> m;
    for (std::uint32_t i = 1; i <= 9; ++i) {
      auto l = At(i, std::string("ata-") + static_cast<char>('A' + i - 1) + "-part5");
      m[l.slot_id] = l;
    }
    for (std::uint32_t i = 1; i <= 2; ++i) {
      auto l = At(i, "ata-X" + std::to_string(i) + "-part5", "expansion", 1);
      // At() would name these s1 and s2 too, and storing them under those ids would overwrite the
      // main enclosure's slots. They keep the slot indexes 1 and 2, so they differ from s1 and s2
      // by id, key and enclosure.
      l.slot_id = "x" + std::to_string(i);
      m[l.slot_id] = l;
    }
    return m;
  }();
  // The two lookups treat an unknown id differently. For s4, s5 and "nope", locations gives two
  // entries and drops the third, while names gives three, the last marked "unknown". Commands are
  // thus built from known disks, while the task's metadata still shows what was asked for.
  return {.locations =
              [](const std::vector<std::string>& ids) {
                std::vector<DiskLocation> out;
                for (const auto& id : ids)
                  if (auto it = known.find(id); it != known.end()) out.push_back(it->second);
                return out;
              },
          .names =
              [](const std::vector<std::string>& ids) {
                std::vector<DiskName> out;
                for (const auto& id : ids) {
                  auto it = known.find(id);
                  out.push_back(it == known.end() ? DiskName{.slot_id = id, .enclosure_type = "unknown"}
                                                  : DiskName{.type = "SSD", .slot_id = id, .enclosure_type = "main"});
                }
                return out;
              },
          .slot_of_device = [](const std::string& key) -> std::optional<std::string> {
            // Searches by device key in the other direction, as a deletion needs: a pool knows its
            // members by key, and the disk tool wants slots. No match gives nullopt.
            for (const auto& [id, l] : known)
              if (l.preferred_device_key == key) return id;
            return std::nullopt;
          }};
}

// Name, group number and group type of each subtask.
std::vector<std::string> Shape(const std::vector<ZfsSubTaskPtr>& subtasks) {
  // An empty group type leaves a space at the end, so the expected text for a creation is
  // "zfsCreatePool 1 " with that space.
  std::vector<std::string> out;
  for (const auto& s : subtasks) out.push_back(fmt::format("{} {} {}", s->Name(), s->TargetNumber(), s->GroupType()));
  return out;
}

// The first data group goes into the create subtask, further ones become added vdevs numbered from
// 2, and the metadata group becomes a special vdev with a count of its own that starts at 1. The
// quota comes last, when the special vdev has been added.
TEST_F(PoolSubtasksTest, ACreationBuildsEachGroupInOrder) {
  ZfsPool tmp;
  tmp.id = tmp.name = "zpool-1";
  tmp.number = 3;
  PoolCreateOpts opts{.prefer_level = "raidz1",
                      .raid_groups = {{.slot_ids = {"s1", "s2", "s3"}}, {.slot_ids = {"s4", "s5", "nope"}}},
                      .metadata_groups = {{.slot_ids = {"s6", "s7"}}}};
  auto task = BuildCreatePoolTask(Env(), opts, tmp, Index());
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(Shape(task->subtasks), (std::vector<std::string>{"zfsCreatePool 1 ", "zfsAddVdev 2 data",
                                                             "zfsAddSpecialVdev 1 metadata", "zfsDedupTableQuota 0 "}));
  EXPECT_EQ(task->metadata.pool_number, 3);
  // Eight names are 3 + 3 + 2, data groups first. "nope" keeps its place at index 5 although it is
  // dropped from the vdev, so s7 ends up at index 7.
  ASSERT_EQ(task->metadata.disks.size(), 8u);
  EXPECT_EQ(task->metadata.disks[5].slot_id, "nope");
  EXPECT_EQ(task->metadata.disks[5].enclosure_type, "unknown");
  EXPECT_EQ(task->metadata.disks[7].slot_id, "s7");

  // The task runs the create over the temporary id, then the special vdev over it.
  Write("status.json", R"({"zpool-1": {"name": "zpool-1", "vdevs": {"zpool-1": {"name": "zpool-1", "vdevs": {
      "raidz1-0": {"name": "raidz1-0", "vdev_type": "raidz1", "guid": 5}}}},
      "special": {"mirror-1": {"name": "mirror-1", "vdev_type": "mirror", "guid": 6}}}})");
  // Runs the first subtask alone. The status had to be rewritten before it, because the create
  // step looks for "zpool-1" there and the fixture's default knows just "tank".
  ASSERT_TRUE(task->subtasks[0]->Execute(ctx, {}, *bus).status);
  // The 1T quota shows that the builder filled in the disk type from the index, where s1 is "SSD";
  // the options do not name a type.
  EXPECT_EQ(Calls().at(1),
            "tavstgcore|pool|create|zpool-1|-p|dedup_table_quota=1T|--vdev|raidz1:ata-A-part5 ata-B-part5 ata-C-part5");

  // One known disk less is tolerated, as with the group above, but a group with no known disk at
  // all fails the whole build, even though the first group is fine.
  opts.raid_groups[1].slot_ids = {"nope"};
  auto none = BuildCreatePoolTask(Env(), opts, tmp, Index());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no valid disk locations");
}

// A raidz1 pool whose data groups carry the numbers 1 and 3; g1's first member is faulted.
ZfsPoolPtr UpdatedPool(bool with_metadata) {
  // Returns a new pool at each call, so a test may change its guid, health or members without
  // touching another's.
  auto pp = std::make_shared<ZfsPool>();
  auto& p = *pp;
  p.id = "pool-id";
  p.name = "tank";
  p.number = 2;
  p.raid_level = "raidz1";
  p.raid_groups["g1"] = {.number = 1, .id = "g1", .name = "raidz1-0",
                         .members = {{.name = "ata-A-part5", .state = "faulted"}, {.name = "ata-B-part5", .state = "online"},
                                     {.name = "ata-C-part5", .state = "online"}}};
  p.raid_groups["g3"] = {.number = 3, .id = "g3", .name = "raidz1-1"};
  if (with_metadata)
    p.metadata_groups["m1"] = {.number = 1, .id = "m1", .name = "mirror-2",
                               .members = {{.name = "ata-F-part5", .state = "online"}}};
  return pp;
}

// Checks which subtasks an update plans and in what order. A first metadata group brings the quota
// subtask with it. When a group with a faulted member is widened, the first new disk replaces that
// member and the next one grows the vdev; a group whose members are online goes straight to
// growing.
TEST_F(PoolSubtasksTest, AnUpdateNumbersNewGroupsAfterThePoolsOwnAndReplacesBeforeGrowing) {
  struct Case {
    std::string name;
    PoolUpdateOpts opts;
    bool with_metadata;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"two new data groups take 2, then 3",
       {.new_raid_groups = {{.slot_ids = {"s4", "s5", "s6"}}, {.slot_ids = {"s7", "s8", "s9"}}}},
       true,
       {"zfsAddVdev 2 data", "zfsAddVdev 3 data"}},
      {"a metadata group and its quota",
       {.new_metadata_groups = {{.slot_ids = {"s7", "s8"}}}},
       false,
       {"zfsAddSpecialVdev 1 metadata", "zfsDedupTableQuota 0 "}},
      {"widening over a faulted member",
       {.expand_raid_groups = {{"g1", {"s4", "s5"}}}},
       true,
       {"zfsExpandReplaceDisk 1 data", "zfsExpandVdev 1 data"}},
      {"widening the metadata group", {.expand_metadata_groups = {{"m1", {"s8"}}}}, true, {"zfsExpandVdev 1 metadata"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = UpdatedPool(c.with_metadata);
    auto task = BuildUpdatePoolTask(Env(), c.opts, *pool, {}, Index());
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_EQ(Shape(task->subtasks), c.want);
    EXPECT_EQ(task->metadata.pool_number, 2);
    EXPECT_EQ(task->metadata.pool_id, "pool-id");
  }
  // The replacement takes the faulted member's place; the growth names the vdev.
  auto pool = UpdatedPool(true);
  // Group g1 holds ata-A as faulted and receives s4 and s5: s4 (ata-D) replaces ata-A, and s5
  // (ata-E) is what raidz1-0 grows by.
  auto task = BuildUpdatePoolTask(Env(), {.expand_raid_groups = {{"g1", {"s4", "s5"}}}}, *pool, {}, Index());
  ASSERT_TRUE(task);
  // The subtasks run in list order. The specs already carry the pool name, so an empty preceding
  // result is enough for them.
  for (const auto& s : task->subtasks) ASSERT_TRUE(s->Execute(ctx, {}, *bus).status);
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tavstgcore|pool|replace-disk|tank|ata-A-part5|ata-D-part5"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tavstgcore|pool|grow-vdev|tank|--vdev|raidz1-0|--disk|ata-E-part5"),
            calls.end());

  // An unknown group id is refused while the plan is being built, before a subtask exists that
  // could touch a disk. Data and metadata groups have different texts, and a new group without a
  // known disk gets the same error as in a creation.
  EXPECT_EQ(BuildUpdatePoolTask(Env(), {.expand_raid_groups = {{"g9", {"s4"}}}}, *pool, {}, Index()).error().message(),
            "vdev g9 not found");
  EXPECT_EQ(
      BuildUpdatePoolTask(Env(), {.expand_metadata_groups = {{"m9", {"s4"}}}}, *pool, {}, Index()).error().message(),
      "special vdev m9 not found");
  EXPECT_EQ(BuildUpdatePoolTask(Env(), {.new_raid_groups = {{.slot_ids = {"nope"}}}}, *pool, {}, Index())
                .error()
                .message(),
            "no valid disk locations");
}

// A deletion gathers the members of the data and metadata groups, turns their keys into slots
// through the index and puts them into a single subtask.
TEST_F(PoolSubtasksTest, ADeletionCleansTheMembersOfEveryGroup) {
  auto pool = UpdatedPool(true);
  pool->guid = "77";
  // ata-X1-part5 sits in expansion 1, which calls for a clean command of its own. ata-unknown has
  // no slot in the index and is left out without failing the deletion.
  pool->raid_groups["g3"].members = {{.name = "ata-X1-part5"}, {.name = "ata-unknown"}};
  pool->health_status = "online";
  auto task = BuildDeletePoolTask(Env(), *pool, Index());
  EXPECT_EQ(Shape(task.subtasks), (std::vector<std::string>{"zfsDeletePool 0 "}));
  EXPECT_EQ(task.metadata.pool_id, "pool-id");
  EXPECT_EQ(task.metadata.pool_status, "fullyOperational");
  ASSERT_TRUE(task.subtasks[0]->Execute(ctx, {}, *bus).status);
  // Slot 1 appears twice and means two disks: ata-A in the main enclosure and ata-X1 in expansion
  // 1. Slots 1, 2, 3 come from g1 and 6 from the metadata group m1.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"tavstgcore|pool|unmount|tank", "tavstgcore|pool|delete|tank|--force",
                                               "tavstorage|disk|clean|1|2|3|6", "tavstorage|disk|clean|1|--enclosure|1"}));

  // Without a GUID the tool has nothing to delete; a pool whose storage is gone keeps its disks.
  pool->guid.clear();
  // The two changes switch off one step each: the empty guid drops the delete command and
  // "notFound" drops the disk cleaning. What remains is the unmount.
  pool->health_status = "notFound";
  std::filesystem::remove(dir.path() / "calls");
  task = BuildDeletePoolTask(Env(), *pool, Index());
  EXPECT_EQ(task.metadata.pool_status, "storageNotFound");
  ASSERT_TRUE(task.subtasks[0]->Execute(ctx, {}, *bus).status);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"tavstgcore|pool|unmount|tank"}));
}

// ---- the SSD cache ----

TEST(CachePartitionSpecs, WeighPoolsByTheirCapacities) {
  struct Case {
    std::vector<std::pair<std::string, std::uint64_t>> pools;
    std::vector<std::string> want;
  };
  // Capacities are reduced to small weights: 12 and 8 share the divisor 4 and become 3 and 2, and
  // a lone pool becomes 1 whatever its size. A zero next to a real capacity stays 0, but when the
  // capacities are all zero the pools get equal weights of 1, so the disk is still shared out.
  const std::vector<Case> cases = {
      {{{"tank", 12}, {"vault", 8}}, {"tank:3", "vault:2"}},
      {{{"tank", 5}, {"vault", 0}}, {"tank:1", "vault:0"}},
      {{{"tank", 0}, {"vault", 0}}, {"tank:1", "vault:1"}},
      {{{"tank", 4000787030016}}, {"tank:1"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PoolPartitionSpecs(c.pools), c.want);
}

// One "-partN" ending is taken off, so a name with two keeps the first. A name without such an
// ending comes back as it is, and so does "-part1", where nothing would be left for the disk.
TEST(CachePartitionSpecs, APartitionNamesItsDisk) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nvme-a-part1", "nvme-a"}, {"nvme-a-part1-part2", "nvme-a-part1"}, {"nvme-a", "nvme-a"},
      {"-part1", "-part1"},       {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CacheDiskOfPartition(in), want) << in;
}

// Two pools: tank with two partitions of one SSD as cache, vault with a partition of the
// same SSD and one of another.
constexpr std::string_view kCacheStatus = R"({
  "tank": {"name": "tank", "vdevs": {"tank": {"name": "tank", "vdev_type": "root", "vdevs": {}}},
           "l2cache": {"nvme-a-part1": {"name": "nvme-a-part1", "vdev_type": "disk"},
                       "nvme-a-part2": {"name": "nvme-a-part2", "vdev_type": "disk"}}},
  "vault": {"name": "vault", "vdevs": {"vault": {"name": "vault", "vdev_type": "root", "vdevs": {}}},
            "l2cache": {"nvme-a-part3": {"name": "nvme-a-part3", "vdev_type": "disk"},
                        "nvme-b-part1": {"name": "nvme-b-part1", "vdev_type": "disk"}}},
  "bare": {"name": "bare", "vdevs": {"bare": {"name": "bare", "vdev_type": "root", "vdevs": {}}}}})";

// A partition goes to the pool named by its label, which is read back from the disk after the
// layout. nvme-b lists a partition for tank alone, so vault gets nothing from it, and that is no
// error. One disk goes through layout, listing and adding before the next begins.
TEST_F(PoolSubtasksTest, ACacheIsLaidOutReadBackAndAddedDiskByDisk) {
  dir.Write("parts-nvme-a.json", R"({"nvme-a-part1": {"part_label": "tank", "size": 3, "dev_name": "nvme-a-part1"},
                                     "nvme-a-part2": {"part_label": "vault", "size": 2, "dev_name": "nvme-a-part2"}})");
  dir.Write("parts-nvme-b.json", R"({"nvme-b-part1": {"part_label": "tank", "size": 3, "dev_name": "nvme-b-part1"}})");
  Recorder<ZfsCacheInternalEvent> adding(*bus, events::kInternalZfsCacheAdding);
  // The slot ids and device ids are parallel lists: the commands use the device ids, the event and
  // the result the slot ids. The pool parts are passed to each disk unchanged.
  auto task = NewZfsCreateCache(Env(), {.pool_ids = {"tank", "vault"}, .cache_slot_ids = {"1", "2"},
                                        .cache_slot_dev_ids = {"nvme-a", "nvme-b"},
                                        .pool_parts = {"tank:3", "vault:2"}});
  EXPECT_EQ(task->Name(), "zfsCreateCache");
  auto out = task->Execute(ctx, {}, *bus);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "tavstgcore|cache-disk|init|nvme-a|--part|tank:3|--part|vault:2",
                         "tavstgcore|cache-disk|get-partition|nvme-a",
                         "tavstgcore|pool|add-cache|tank|--dev|nvme-a-part1",
                         "tavstgcore|pool|add-cache|vault|--dev|nvme-a-part2",
                         "tavstgcore|cache-disk|init|nvme-b|--part|tank:3|--part|vault:2",
                         "tavstgcore|cache-disk|get-partition|nvme-b",
                         "tavstgcore|pool|add-cache|tank|--dev|nvme-b-part1"}));
  EXPECT_EQ(std::get<ZfsStepResult>(out.result),
            (ZfsStepResult{.kind = "zfsCreateCache", .pool_ids = {"tank", "vault"}, .slot_ids = {"1", "2"},
                           .status = "successful"}));
  ASSERT_EQ(adding.got().size(), 1u);
  EXPECT_EQ(adding.got()[0].pool_ids, (std::vector<std::string>{"tank", "vault"}));
  EXPECT_EQ(adding.got()[0].slot_ids, (std::vector<std::string>{"1", "2"}));
}

// Breaks the first of two cache disks at the layout, the listing or the adding. The wanted errors
// are prefixes, since parse and tool failures carry further text after them.
TEST_F(PoolSubtasksTest, ACacheDiskThatCannotBeUsedStopsTheCreation) {
  struct Case {
    std::string name;
    std::string listing;  // of nvme-a; empty: the tool prints nothing
    std::string fail;     // a word whose call fails
    std::string want;     // the subtask's error
    // The exact texts the sink must hold. Empty means that the text ends in a cause the table does
    // not spell out, so just the number of reports is checked.
    std::vector<std::string> analytics;
  };
  const std::vector<Case> cases = {
      {"a partition made for another pool",
       R"({"nvme-a-part1": {"part_label": "tank", "size": 1}, "nvme-a-part2": {"part_label": "other", "size": 1}})", "",
       "failed to get cache partitions for nvme-a: partition nvme-a-part2 has pool ID other not in expected pools [tank]",
       {"failed to get cache partitions for nvme-a: partition nvme-a-part2 has pool ID other not in expected pools [tank]"}},
      {"a partition without a label", R"({"nvme-a-part1": {"part_label": "", "size": 1}})", "",
       "failed to get cache partitions for nvme-a: partition nvme-a-part1 has pool ID  not in expected pools [tank]",
       {"failed to get cache partitions for nvme-a: partition nvme-a-part1 has pool ID  not in expected pools [tank]"}},
      {"no partitions", "{}", "",
       "failed to get cache partitions for nvme-a: no partitions found on cache disk nvme-a",
       {"failed to get cache partitions for nvme-a: no partitions found on cache disk nvme-a"}},
      {"an unreadable listing", "", "",
       "failed to get cache partitions for nvme-a: failed to parse cache disk partitions nvme-a: ", {}},
      {"the layout refused", "{}", "init", "failed to initialize cache disk nvme-a: failed to init cache disk nvme-a: ",
       {}},
      {"the pool refuses the partition", R"({"nvme-a-part1": {"part_label": "tank", "size": 1}})", "add-cache",
       "failed to add cache partitions to pools: failed to add cache nvme-a-part1 to pool tank: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() / "calls");
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
      if (f.path().filename().string().starts_with("fail-")) std::filesystem::remove(f.path());
    errors->texts.clear();
    // Overwrites the previous case's listing. With an empty one the tool succeeds but prints
    // nothing, which fails as unparsable, whereas "{}" parses and fails for having no partitions.
    dir.Write("parts-nvme-a.json", c.listing);
    if (!c.fail.empty()) Fail("tavstgcore", c.fail);
    auto out = NewZfsCreateCache(Env(), {.pool_ids = {"tank"}, .cache_slot_ids = {"1", "2"},
                                         .cache_slot_dev_ids = {"nvme-a", "nvme-b"}, .pool_parts = {"tank:1"}})
                   ->Execute(ctx, {}, *bus);
    ASSERT_FALSE(out.status);
    EXPECT_TRUE(out.status.error().message().starts_with(c.want)) << out.status.error().message();
    EXPECT_EQ(std::get<ZfsStepResult>(out.result).status, "failed");
    if (!c.analytics.empty()) {
      EXPECT_EQ(errors->texts, c.analytics);
    }
    // One failure gives one report, however many layers have added a prefix to it.
    EXPECT_EQ(errors->texts.size(), 1u);
    // The second SSD is never touched.
    for (const auto& call : Calls()) EXPECT_EQ(call.find("nvme-b"), std::string::npos) << call;
  }
}

// The pools' caches are taken away first, and the disks are wiped after the last pool. Wiping
// nvme-a right after tank would destroy nvme-a-part3 while vault still used it. The pool "bare"
// has no cache, so its status is read but no removal follows.
TEST_F(PoolSubtasksTest, RemovingTheCacheNamesEachPartitionAndWipesEachDiskOnce) {
  dir.Write("status.json", std::string(kCacheStatus));
  auto out = NewZfsRemoveCache(Env(), {"tank", "vault", "bare"})->Execute(ctx, {}, *bus);
  ASSERT_TRUE(out.status) << out.status.error().message();
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
            (std::vector<std::string>{"tavstgcore|pool|status",
                                      "tavstgcore|pool|remove-cache|tank|--dev|nvme-a-part1|--dev|nvme-a-part2",
                                      "tavstgcore|pool|status",
                                      "tavstgcore|pool|remove-cache|vault|--dev|nvme-a-part3|--dev|nvme-b-part1",
                                      "tavstgcore|pool|status"}));
  // nvme-a served both pools: one wipe each, in no particular order.
  std::vector<std::string> wipes(calls.begin() + 5, calls.end());
  std::sort(wipes.begin(), wipes.end());
  EXPECT_EQ(wipes, (std::vector<std::string>{"tavstgcore|cache-disk|clean|nvme-a", "tavstgcore|cache-disk|clean|nvme-b"}));
  EXPECT_EQ(std::get<ZfsStepResult>(out.result),
            (ZfsStepResult{.kind = "zfsRemoveCache", .pool_ids = {"tank", "vault", "bare"}, .status = "successful"}));

  // No pools: nothing runs.
  std::filesystem::remove(dir.path() / "calls");
  ASSERT_TRUE(NewZfsRemoveCache(Env(), {})->Execute(ctx, {}, *bus).status);
  EXPECT_TRUE(Calls().empty());

  // A pool the status does not show fails the removal before any disk is wiped; a failed
  // wipe does not.
  Fail("tavstgcore", "clean");
  // tank's partitions are both on nvme-a and its wipe fails here, yet the removal counts as done,
  // since the pool has already let go of the disk.
  out = NewZfsRemoveCache(Env(), {"tank"})->Execute(ctx, {}, *bus);
  EXPECT_TRUE(out.status);
  // tank's cache is removed before "gone" is looked up, so a failure here can leave the removal
  // half done.
  out = NewZfsRemoveCache(Env(), {"tank", "gone"})->Execute(ctx, {}, *bus);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "failed to remove cache from pool gone: pool gone not found in tavstgcore");
  EXPECT_EQ(std::get<ZfsStepResult>(out.result).status, "failed");
  EXPECT_EQ(errors->texts.back(), "failed to remove cache from pool gone: pool gone not found in tavstgcore");
}

// The disk must leave tank before it is laid out anew, because the new layout replaces partitions
// that tank still uses. The subtask chains the steps of a removal and a creation, and its event
// and result name the new pool and not the old one.
TEST_F(PoolSubtasksTest, MovingTheCacheTakesItFromTheOldPoolsFirst) {
  dir.Write("status.json", std::string(kCacheStatus));
  dir.Write("parts-nvme-a.json", R"({"nvme-a-part1": {"part_label": "bare", "size": 1}})");
  Recorder<ZfsCacheInternalEvent> updating(*bus, events::kInternalZfsCacheUpdating);
  Recorder<CacheUpdatedEvent> updated(*bus, events::kCacheUpdated);
  auto out = NewZfsUpdateCache(Env(), {.old_pool_ids = {"tank"}, .new_pool_ids = {"bare"}, .cache_slot_ids = {"1"},
                                       .cache_slot_dev_ids = {"nvme-a"}, .pool_parts = {"bare:1"}})
                 ->Execute(ctx, {}, *bus);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"tavstgcore|pool|status",
                                               "tavstgcore|pool|remove-cache|tank|--dev|nvme-a-part1|--dev|nvme-a-part2",
                                               "tavstgcore|cache-disk|clean|nvme-a",
                                               "tavstgcore|cache-disk|init|nvme-a|--part|bare:1",
                                               "tavstgcore|cache-disk|get-partition|nvme-a",
                                               "tavstgcore|pool|add-cache|bare|--dev|nvme-a-part1"}));
  EXPECT_EQ(std::get<ZfsStepResult>(out.result),
            (ZfsStepResult{.kind = "zfsUpdateCache", .pool_ids = {"bare"}, .slot_ids = {"1"}, .status = "successful"}));
  ASSERT_EQ(updating.got().size(), 1u);
  EXPECT_EQ(updating.got()[0].pool_ids, (std::vector<std::string>{"bare"}));
  EXPECT_TRUE(updated.got().empty());  // the task's own event tells an update's outcome
}

// Here vault is both the old and the new pool, and the second disk fails after the first is
// already in place. Unlike an update, a reassignment publishes the cache-updated event itself, on
// failure too.
TEST_F(PoolSubtasksTest, AReassignmentTellsItsOutcomeEvenWhenASecondDiskFails) {
  dir.Write("status.json", std::string(kCacheStatus));
  dir.Write("parts-nvme-a.json", R"({"nvme-a-part1": {"part_label": "vault", "size": 1}})");
  // Hits the calls that pass "nvme-b" itself, which are its wipe and its layout. The failed wipe
  // is tolerated, so the error below comes from the layout; vault's removal passes "nvme-b-part1"
  // and goes through.
  dir.Write("fail-tavstgcore-nvme-b", "no such disk");
  Recorder<CacheUpdatedEvent> updated(*bus, events::kCacheUpdated);
  auto out = NewZfsReassignCache(Env(), {.old_pool_ids = {"vault"}, .new_pool_ids = {"vault"}, .pool_numbers = {2},
                                         .cache_slot_ids = {"1", "2"}, .cache_slot_dev_ids = {"nvme-a", "nvme-b"},
                                         .pool_parts = {"vault:1"}})
                 ->Execute(ctx, {}, *bus);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(),
            "failed to initialize cache disk nvme-b: failed to init cache disk nvme-b: sudo: exit status 3, output: no such disk");
  EXPECT_EQ(std::get<ZfsStepResult>(out.result).kind, "zfsReassignCache");
  EXPECT_EQ(std::get<ZfsStepResult>(out.result).status, "failed");
  // The first SSD keeps its new partition.
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tavstgcore|pool|add-cache|vault|--dev|nvme-a-part1"), calls.end());
  // One event for the whole operation, not one per disk. It lists both slots although just the
  // first disk was added.
  ASSERT_EQ(updated.got().size(), 1u);
  const auto e = updated.got()[0];
  EXPECT_EQ(e.status, "failed");
  EXPECT_EQ(e.pool_ids, (std::vector<std::string>{"vault"}));
  EXPECT_EQ(e.pool_numbers, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(e.slot_ids, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(e.mode, "readOnly");
  EXPECT_EQ(e.old_mode, "readOnly");
}

}  // namespace
}  // namespace tavix::pkg::storage::zfs
