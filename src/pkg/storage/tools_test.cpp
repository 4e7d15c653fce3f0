/*
 * Tests the name checks, the building and running of tool commands, the settings' defaults and
 * floors, and the ZFS detector. The command tests write small shell scripts into a temporary
 * folder and give Tools that folder alone, so no real sudo or storage tool is run. What a script
 * prints shows how it was called and how it ended. The settings tests parse JSON text and compare
 * the loaded values.
 */
#include "pkg/storage/tools.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "brevane/application/config.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/storage/kind.h"
#include "pkg/storage/settings.h"

namespace tavix::pkg::storage {
namespace {

using namespace std::chrono_literals;

TEST(Tools, NamesReachingAToolAreChecked) {
  struct Case {
    std::string name;
    bool device, label;
  };
  // The two checks part on names such as "My Pool" and "../sda": space and slash are outside the
  // device set but are no control characters, so they pass as labels. An empty name, a leading
  // dash and a control character fail both.
  const std::vector<Case> cases = {
      {"sda", true, true},
      {"nvme0n1p5", true, true},
      {"md127", true, true},
      {"ata-WDC_WD40EFRX-68N32N0_WD-WCC7K0:part", true, true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true, true},
      {"", false, false},
      {"-rf", false, false},
      {"--help", false, false},
      {".", false, true},
      {"..", false, true},
      {"../sda", false, true},
      {"sda b", false, true},
      {"sda;reboot", false, true},
      {"a\nb", false, false},
      {"tab\there", false, false},
      {"My Pool", false, true},
      {"\x7f", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateDeviceName(c.name).has_value(), c.device) << c.name;
    EXPECT_EQ(ValidateLabel(c.name).has_value(), c.label) << c.name;
  }
  EXPECT_TRUE(pellix::Is(ValidateDeviceName("-x").error(), ErrInvalidName));
}

void Executable(const pellix::testing::TempDir& dir, const std::string& name, const std::string& script) {
  auto path = dir.Write(name, script);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

struct ToolsTest : ::testing::Test {
  pellix::testing::TempDir dir{"storage-tools"};
  void SetUp() override {
    // sudo stands in by running its arguments; echo-args prints them one a line.
    Executable(dir, "sudo", "#!/bin/sh\nexec \"$@\"\n");
    // The brackets mark where each argument begins and ends, so one that was split or joined on
    // the way would change the output.
    Executable(dir, "echo-args", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
    // Writes to stderr only, so finding its text in the output shows that this stream is captured.
    Executable(dir, "fails", "#!/bin/sh\necho broken >&2\nexit 3\n");
    // A shell runs a trap only after its foreground command has ended, hence the short sleep: the
    // handler gets its turn within about 0.05 s. 130 is the shell convention of 128 plus SIGINT's
    // number, 2.
    Executable(dir, "slow", "#!/bin/sh\ntrap 'echo interrupted; exit 130' INT\nwhile :; do sleep 0.05; done\n");
  }
};

TEST_F(ToolsTest, SudoRunsTheToolByItsPathWithArgumentsUntouched) {
  Tools tools({dir.path().string()});
  // The last argument holds a semicolon and spaces and must arrive as one piece, which shows that
  // no shell splits the command line.
  auto out = tools.Combined(pellix::Context::Background(), tools.Sudo("echo-args", {"-t", "short", "/dev/sda; rm -rf /"}));
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.text, "[-t]\n[short]\n[/dev/sda; rm -rf /]\n");
  auto cmd = tools.Sudo("echo-args", {"x"});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->name, "sudo");
  EXPECT_EQ(cmd->args.front(), (dir / "echo-args").string());
}

TEST_F(ToolsTest, AFolderGivenRelativeToTheWorkingFolderReachesSudoAsAnAbsolutePath) {
  auto relative = std::filesystem::relative(dir.path(), std::filesystem::current_path());
  ASSERT_FALSE(relative.empty());
  Tools tools({relative.string()});
  auto cmd = tools.Sudo("echo-args", {"x"});
  ASSERT_TRUE(cmd) << cmd.error().message();
  // Compared as text, so Sudo must also have folded away any ".." steps that the relative folder
  // brought in.
  EXPECT_EQ(cmd->args.front(), (dir / "echo-args").string());
  EXPECT_TRUE(std::filesystem::path(cmd->args.front()).is_absolute());
}

TEST_F(ToolsTest, ToolsAreTakenOnlyFromTheConfiguredFolders) {
  Tools tools({dir.path().string()});
  // smartctl exists on this machine's system folders; it is not in ours.
  auto cmd = tools.Sudo("smartctl", {"-a", "-j", "/dev/sda"});
  ASSERT_FALSE(cmd);
  EXPECT_TRUE(pellix::Is(cmd.error(), pellix::process::kToolNotFound)) << cmd.error().message();
  EXPECT_FALSE(tools.Has("smartctl"));
  // A tool name that carries a path, absolute or climbing, is refused too; only a plain name is
  // looked for in the folders.
  EXPECT_FALSE(tools.Sudo("/usr/sbin/smartctl", {}).has_value());
  EXPECT_FALSE(tools.Sudo("../storage-tools/echo-args", {}).has_value());
  // Combined gets the failed Result itself and hands on its error without running anything.
  auto out = tools.Combined(pellix::Context::Background(), tools.Direct("smartctl", {}));
  EXPECT_FALSE(out.status);
}

TEST_F(ToolsTest, AFailingToolReportsItsExitAndOutput) {
  Tools tools({dir.path().string()});
  auto out = tools.Combined(pellix::Context::Background(), tools.Sudo("fails", {}));
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(pellix::Is(out.status.error(), pellix::process::kExitFailure));
  // The sudo script replaces itself with the tool through exec, so the tool's own 3 is the status
  // seen here.
  EXPECT_NE(out.status.error().message().find("exit status 3"), std::string::npos);
  EXPECT_EQ(out.text, "broken\n");
}

TEST_F(ToolsTest, TheOperationTimeoutInterruptsTheTool) {
  // With a limit of 1 s and a grace of 5 s, SIGKILL would come about 6 s after the start. Ending
  // in under 5 s therefore means the tool stopped on SIGINT.
  Tools tools({dir.path().string()}, 5s);
  auto [ctx, cancel] = WithOperationTimeout(pellix::Context::Background(), 1s);
  auto start = std::chrono::steady_clock::now();
  auto out = tools.Combined(ctx, tools.Sudo("slow", {}));
  cancel();
  ASSERT_FALSE(out.status);
  // The tool exits with 130, yet the error is the deadline, because Combined looks at whether the
  // run was stopped before it looks at the status.
  EXPECT_TRUE(pellix::Is(out.status.error(), pellix::kDeadlineExceeded)) << out.status.error().message();
  // SIGINT, not a kill: the tool's own handler ran.
  EXPECT_EQ(out.text, "interrupted\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Settings, DefaultsAndFloors) {
  auto parse = [](std::string_view json) {
    auto c = brevane::application::Config::Parse(json);
    EXPECT_TRUE(c) << json;
    return LoadSettings(*c, "/host");
  };
  Settings none = parse("{}");
  EXPECT_FALSE(none.force_zfs);
  EXPECT_EQ(none.grpc_retry_interval, 5s);
  EXPECT_EQ(none.grpc_staleness_check_interval, 2min);
  EXPECT_EQ(none.grpc_staleness_threshold, 15min);
  EXPECT_EQ(none.grpc_slow_processing_warn_threshold, 200ms);
  EXPECT_EQ(none.operation_timeout, 6min);
  EXPECT_EQ(none.smart_health_debounce_period, 2min);
  EXPECT_EQ(none.zfs_storage_import_service_check_interval, 10s);
  EXPECT_EQ(none.tool_paths, (std::vector<std::string>{"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin",
                                                        "/sbin", "/bin"}));
  EXPECT_EQ(none.host_root, "/host");

  // Low values are treated in three ways. A positive interval under a second is raised to 1 s, as
  // with 10ms, 20ms and the 1ms time-out. Zero or a negative staleness value gives the default, so
  // 0s becomes 2 minutes and -5s becomes 15 minutes. The slow-processing threshold keeps its 50ms,
  // as it has no such floor.
  Settings low = parse(R"({"forceZFS": true, "grpc": {"address": "127.0.0.1:1", "retryInterval": "10ms",
      "stalenessCheckInterval": "0s", "stalenessThreshold": "-5s", "slowProcessingWarnThreshold": "50ms"},
      "operationTimeout": "1ms", "smartHealthDebouncePeriod": "3s", "toolPaths": ["/opt/tools"],
      "zfs": {"storageImportServiceCheckInterval": "20ms"}})");
  EXPECT_TRUE(low.force_zfs);
  EXPECT_EQ(low.zfs_storage_import_service_check_interval, 1s);
  EXPECT_EQ(low.grpc_address, "127.0.0.1:1");
  EXPECT_EQ(low.grpc_retry_interval, 1s);
  EXPECT_EQ(low.grpc_staleness_check_interval, 2min);
  EXPECT_EQ(low.grpc_staleness_threshold, 15min);
  EXPECT_EQ(low.grpc_slow_processing_warn_threshold, 50ms);
  EXPECT_EQ(low.operation_timeout, 1s);
  EXPECT_EQ(low.smart_health_debounce_period, 3s);
  EXPECT_EQ(low.tool_paths, std::vector<std::string>{"/opt/tools"});
}

// The debounce period is a hold-back time, not a loop interval: a set key counts whatever
// its value (no floor, zero or less holds nothing back); only an absent key gives 2 minutes.
TEST(Settings, TheSmartHealthDebouncePeriodIsTakenAsSet) {
  struct Case {
    std::string section;
    Duration want;
  };
  const std::vector<Case> cases = {
      {R"({})", 2min},
      {R"({"smartHealthDebouncePeriod": "45s"})", 45s},
      {R"({"smartHealthDebouncePeriod": "300ms"})", 300ms},
      {R"({"smartHealthDebouncePeriod": "0s"})", 0s},
      {R"({"smartHealthDebouncePeriod": "-5s"})", -5s},
  };
  for (const auto& c : cases) {
    auto cfg = brevane::application::Config::Parse(c.section);
    ASSERT_TRUE(cfg) << c.section;
    EXPECT_EQ(LoadSettings(*cfg).smart_health_debounce_period, c.want) << c.section;
  }
}

TEST_F(ToolsTest, TheZfsDetectorFindsNoToolsOutsideItsFolders) {
  auto detector = NewZfsDetector(pellix::logger::Discard(), Tools({dir.path().string()}));
  // The same detector is asked again once the scripts exist, so it must not hold on to this first
  // answer.
  EXPECT_FALSE(detector->IsZFSAvailable());
  auto info = detector->GetSystemInfo();
  EXPECT_FALSE(info.zfs_available);
  EXPECT_FALSE(info.version.has_value());
  EXPECT_TRUE(info.kernel_modules.empty());

  // The expected version is 2.2.3: the "zfs-" prefix and the "-1" release suffix are both cut off.
  Executable(dir, "zfs", "#!/bin/sh\necho zfs-2.2.3-1\necho zfs-kmod-2.2.3-1\n");
  Executable(dir, "zpool", "#!/bin/sh\nif [ \"$1\" = get ]; then printf 'NAME PROPERTY VALUE\\np1 feature@async_destroy enabled\\n'; fi\n");
  // The header line and ext4 must be left out, and the two modules kept in the order lsmod lists
  // them.
  Executable(dir, "lsmod", "#!/bin/sh\nprintf 'Module Size Used\\nzfs 1 0\\nspl 2 1 zfs\\next4 3 0\\n'\n");
  EXPECT_TRUE(detector->IsZFSAvailable());
  info = detector->GetSystemInfo();
  ASSERT_TRUE(info.version.has_value());
  EXPECT_EQ(info.version->full_version, "2.2.3");
  EXPECT_EQ(info.kernel_modules, (std::vector<std::string>{"zfs", "spl"}));
  EXPECT_EQ(info.supported_features, std::vector<std::string>{"feature@async_destroy"});
}

}  // namespace
}  // namespace tavix::pkg::storage
