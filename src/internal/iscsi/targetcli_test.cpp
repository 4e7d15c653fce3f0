/*
 * Checks the command lines the manager builds, the failures it tolerates, and the configfs checks
 * behind time-outs. The command tests put a fake runner in place of the real one, so no sudo or
 * targetcli is started and the recorded argv can be compared. The ConfigfsTree tests build a small
 * imitation of configfs in a temporary directory and run the verifiers on it. Two of them also
 * start real sleep and truncate processes.
 */
#include "internal/iscsi/targetcli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tavix::iscsi {
namespace {

namespace fs = std::filesystem;
using pellix::process::Finished;

const pellix::Context kCtx = pellix::Context::Background();

// Records the argv of every call and answers with a set exit and output.
struct FakeRunner {
  // One entry per call, with the program's name first and its arguments behind it, so an expected
  // argv starts with "sudo".
  std::vector<std::vector<std::string>> calls;
  int exit = 0;
  std::string out;
  CommandRunner Runner() {
    // The closure holds a pointer to this fake, so the fake must outlive the manager that uses it.
    // In the tests it is declared first and is therefore destroyed last.
    return [this](const pellix::Context&, const pellix::process::Command& cmd) -> pellix::Result<Finished> {
      std::vector<std::string> argv{cmd.name};
      argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
      calls.push_back(argv);
      Finished f;
      // Only a non-zero exit code can make a call fail here: a Finished is returned each time and
      // its stopped flag is left at its default.
      f.status.code = exit;
      f.out = out;
      return f;
    };
  }
};

using V = std::vector<std::string>;
const std::string kIQN = "iqn.2024-01.com.example:t1";
const std::string kInit = "iqn.1991-05.com.host:h1";
const std::string kName = "6f1c8e9a-1b2c-4d3e-8f00-112233445566";

// Pins the exact argument order for each operation, since the tool reads its arguments by
// position. Optional parts get a case with and one without: the WWN, and the port when it is 3260.
TEST(TargetCLICommands, ArgvOfEveryOperation) {
  struct Case {
    std::string what;
    std::function<pellix::Status(TargetCLIManager&)> op;
    V argv;
  };
  const std::vector<Case> cases = {
      {"create lun", [](auto& m) { return m.CreateLUN(kCtx, kName, "/p/lun", "w1"); },
       {"sudo", "targetcli", "/backstores/fileio", "create", kName, "/p/lun", "wwn=w1"}},
      {"create lun no wwn", [](auto& m) { return m.CreateLUN(kCtx, kName, "/p/lun", ""); },
       {"sudo", "targetcli", "/backstores/fileio", "create", kName, "/p/lun"}},
      {"delete lun", [](auto& m) { return m.DeleteLUN(kCtx, kName); },
       {"sudo", "targetcli", "/backstores/fileio", "delete", kName}},
      {"create target", [](auto& m) { return m.CreateTarget(kCtx, kIQN); }, {"sudo", "targetcli", "/iscsi", "create", kIQN}},
      {"delete target", [](auto& m) { return m.DeleteTarget(kCtx, kIQN); }, {"sudo", "targetcli", "/iscsi", "delete", kIQN}},
      {"portal default port", [](auto& m) { return m.CreatePortal(kCtx, kIQN, "10.0.0.5", 3260); },
       {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1/portals", "create", "10.0.0.5"}},
      {"portal other port", [](auto& m) { return m.CreatePortal(kCtx, kIQN, "fe80::1", 3261); },
       {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1/portals", "create", "fe80::1", "3261"}},
      {"delete portal", [](auto& m) { return m.DeletePortal(kCtx, kIQN, "10.0.0.5", 3260); },
       {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1/portals", "delete", "10.0.0.5", "3260"}},
      {"create acl", [](auto& m) { return m.CreateACL(kCtx, kIQN, kInit); },
       {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1/acls", "create", kInit}},
      {"delete acl", [](auto& m) { return m.DeleteACL(kCtx, kIQN, kInit); },
       {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1/acls", "delete", kInit}},
      {"map lun", [](auto& m) { return m.MapLUN(kCtx, kIQN, 3, kName); },
       {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1/luns", "create", "/backstores/fileio/" + kName, "3"}},
      {"unmap lun", [](auto& m) { return m.UnmapLUN(kCtx, kIQN, 3); },
       {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1/luns", "delete", "3"}},
      {"map acl", [](auto& m) { return m.MapLUNToACL(kCtx, kIQN, kInit, 2, kName); },
       {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1/acls/" + kInit, "create", "2", "/backstores/fileio/" + kName}},
      {"unmap acl", [](auto& m) { return m.UnmapLUNFromACL(kCtx, kIQN, kInit, 2); },
       {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1/acls/" + kInit, "delete", "2"}},
      {"enable", [](auto& m) { return m.EnableTarget(kCtx, kIQN); }, {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1", "enable"}},
      {"disable", [](auto& m) { return m.DisableTarget(kCtx, kIQN); },
       {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1", "disable"}},
      {"lun attrs", [](auto& m) { return m.SetLUNAttributes(kCtx, kName, {{"emulate_tpu", "1"}}); },
       {"sudo", "targetcli", "/backstores/fileio/" + kName, "set", "attribute", "emulate_tpu=1"}},
      {"target attrs", [](auto& m) { return m.SetTargetAttributes(kCtx, kIQN, {{"default_cmdsn_depth", "128"}}); },
       {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1", "set", "attribute", "default_cmdsn_depth=128"}},
      {"target params", [](auto& m) { return m.SetTargetParameters(kCtx, kIQN, {{"InitialR2T", "No"}}); },
       {"sudo", "targetcli", "/iscsi/" + kIQN + "/tpg1", "set", "parameter", "InitialR2T=No"}},
      {"save", [](auto& m) { return m.SaveConfig(kCtx); }, {"sudo", "targetcli", "saveconfig"}},
      {"restore", [](auto& m) { return m.Restore(kCtx); }, {"sudo", "targetctl", "restore"}},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    // The root doesn't exist, which does no harm: the fake returns at once with exit 0, so the
    // verifiers are not consulted.
    TargetCLIManager m(pellix::logger::Discard(), "/nonexistent", fake.Runner());
    EXPECT_TRUE(c.op(m).has_value()) << c.what;
    // ASSERT stops the test here if the count is wrong, because the next line reads calls[0].
    ASSERT_EQ(fake.calls.size(), 1u) << c.what;
    EXPECT_EQ(fake.calls[0], c.argv) << c.what;
  }
}

// An empty map must succeed without starting a command; the proof is that the fake recorded no
// call.
TEST(TargetCLICommands, EmptyMapsRunNothing) {
  FakeRunner fake;
  TargetCLIManager m(pellix::logger::Discard(), "/nonexistent", fake.Runner());
  EXPECT_TRUE(m.SetLUNAttributes(kCtx, kName, {}).has_value());
  EXPECT_TRUE(m.SetTargetAttributes(kCtx, kIQN, {}).has_value());
  EXPECT_TRUE(m.SetTargetParameters(kCtx, kIQN, {}).has_value());
  EXPECT_TRUE(fake.calls.empty());
}

// Each call breaks one rule: a slash in a name, a leading '-', a blank, an empty name, a host name
// in place of an address, '=' in a parameter name, and a negative index. The last line shows that
// all were refused before the runner was reached.
TEST(TargetCLICommands, UnsafeNamesNeverReachTheTool) {
  FakeRunner fake;
  TargetCLIManager m(pellix::logger::Discard(), "/nonexistent", fake.Runner());
  EXPECT_FALSE(m.CreateTarget(kCtx, "iqn.x/../../etc").has_value());
  EXPECT_FALSE(m.CreateTarget(kCtx, "-h").has_value());
  EXPECT_FALSE(m.CreateACL(kCtx, kIQN, "iqn a").has_value());
  EXPECT_FALSE(m.DeleteLUN(kCtx, "").has_value());
  EXPECT_FALSE(m.CreatePortal(kCtx, kIQN, "not-an-ip", 3260).has_value());
  // The '=' sits in the key, which CheckMap refuses; the value "1" is fine.
  EXPECT_FALSE(m.SetTargetParameters(kCtx, kIQN, {{"a=b", "1"}}).has_value());
  EXPECT_FALSE(m.MapLUN(kCtx, kIQN, -1, kName).has_value());
  EXPECT_TRUE(fake.calls.empty());
}

// With exit status 1 throughout, the output alone decides the result. The known "already there"
// and "already gone" messages must become success for the map and unmap calls, and other text must
// stay a failure.
TEST(TargetCLIFailures, ToleratedAnswers) {
  struct Case {
    std::string what, out;
    std::function<pellix::Status(TargetCLIManager&)> op;
    bool ok;
  };
  // The messages use mixed case on purpose, such as "configFS", to show that matching ignores
  // case. CreateTarget has no tolerated message, so "Target already exists" is still an error.
  const std::vector<Case> cases = {
      {"map exists", "LUN for storage object fileio/x already exists",
       [](auto& m) { return m.MapLUN(kCtx, kIQN, 0, kName); }, true},
      {"map other", "No such path /iscsi", [](auto& m) { return m.MapLUN(kCtx, kIQN, 0, kName); }, false},
      {"unmap gone", "Invalid LUN index", [](auto& m) { return m.UnmapLUN(kCtx, kIQN, 0); }, true},
      {"unmap other", "boom", [](auto& m) { return m.UnmapLUN(kCtx, kIQN, 0); }, false},
      {"acl map exists", "This MappedLUN already exists in configFS",
       [](auto& m) { return m.MapLUNToACL(kCtx, kIQN, kInit, 0, kName); }, true},
      {"acl unmap gone", "No such mappedLUN in configfs", [](auto& m) { return m.UnmapLUNFromACL(kCtx, kIQN, kInit, 0); },
       true},
      {"create target fails", "Target already exists", [](auto& m) { return m.CreateTarget(kCtx, kIQN); }, false},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    fake.exit = 1;
    fake.out = c.out;
    TargetCLIManager m(pellix::logger::Discard(), "/nonexistent", fake.Runner());
    auto st = c.op(m);
    EXPECT_EQ(st.has_value(), c.ok) << c.what;
    if (!st.has_value()) {
      EXPECT_TRUE(pellix::Is(st.error(), kExecFailed)) << c.what;
      const std::string msg = st.error().message();
      // rfind with position 0 can match only at the start, so this is a prefix test. Exit code 1
      // has to show up as "exit status 1".
      EXPECT_EQ(msg.rfind("exec failed: exit status 1, cmd: ", 0), 0u) << msg;
      EXPECT_NE(msg.find(", output: " + c.out), std::string::npos) << msg;
      // The blanks on both sides show that targetcli is an argument in the middle of the command
      // line and not the program itself.
      EXPECT_NE(msg.find(" targetcli "), std::string::npos) << msg;
    }
  }
}

// Gives each test its own directory to stand in for the configfs root. Ordinary files and links
// are enough, because the verifiers only read.
class ConfigfsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and different tests apart.
    root_ = fs::temp_directory_path() / ("lio-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind, so a test starts
    // from an empty tree.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Creates the parent directories first, since ofstream does not create them and would fail
  // without an error here.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  fs::path root_;
};

// Builds one backstore, one target and one mapped LUN, then asks each verifier for both answers.
// Calling value() also demands that "not there" arrives as false or an empty string and not as an
// error.
TEST_F(ConfigfsTree, Verifiers) {
  Write("target/core/fileio_2/" + kName + "/attrib/emulate_tpu", "1\n");
  // The blank in front and the newline behind check that the content is trimmed at both ends
  // before it is compared with "1".
  Write("target/iscsi/" + kIQN + "/tpgt_1/enable", " 1\n");
  fs::create_directories(root_ / "target/iscsi" / kIQN / "tpgt_1/lun/lun_0");
  // Five steps up from lun_0 lead to "target", so the link resolves inside the tree. The verifier
  // reads only the link's text and compares its last element, kName.
  fs::create_symlink("../../../../../core/fileio_2/" + kName, root_ / "target/iscsi" / kIQN / "tpgt_1/lun/lun_0/obj");
  const std::string r = root_.string();

  auto dir = FindLUNFileioDir(r, kName);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, r + "/target/core/fileio_2/" + kName);
  EXPECT_EQ(FindLUNFileioDir(r, "other").value(), "");

  EXPECT_TRUE(VerifyPathExists(r + "/target/iscsi/" + kIQN)().value());
  EXPECT_FALSE(VerifyPathAbsent(r + "/target/iscsi/" + kIQN)().value());
  EXPECT_TRUE(VerifyPathAbsent(r + "/target/iscsi/iqn.none")().value());
  EXPECT_TRUE(VerifyFileContent(r + "/target/iscsi/" + kIQN + "/tpgt_1/enable", "1")().value());
  EXPECT_FALSE(VerifyFileContent(r + "/target/iscsi/" + kIQN + "/tpgt_1/enable", "0")().value());
  EXPECT_FALSE(VerifyFileContent(r + "/missing", "1")().value());
  EXPECT_TRUE(VerifySymlinkTo(r + "/target/iscsi/" + kIQN + "/tpgt_1/lun/lun_0", kName)().value());
  EXPECT_FALSE(VerifySymlinkTo(r + "/target/iscsi/" + kIQN + "/tpgt_1/lun/lun_0", "x")().value());
  // lun_9 was never created: a missing directory has to answer false, as an unmapped LUN would.
  EXPECT_FALSE(VerifySymlinkTo(r + "/target/iscsi/" + kIQN + "/tpgt_1/lun/lun_9", kName)().value());
  EXPECT_TRUE(VerifyLUNAttribsMatch(r, kName, {{"emulate_tpu", "1"}})().value());
  // Three different reasons for false follow: a value that differs, an attribute file that is
  // missing, and a backstore that can't be found.
  EXPECT_FALSE(VerifyLUNAttribsMatch(r, kName, {{"emulate_tpu", "0"}})().value());
  EXPECT_FALSE(VerifyLUNAttribsMatch(r, kName, {{"emulate_tpws", "1"}})().value());
  EXPECT_FALSE(VerifyLUNAttribsMatch(r, "other", {{"emulate_tpu", "1"}})().value());
}

// A command that outlives its limit counts as done only when configfs shows the change.
TEST_F(ConfigfsTree, TimeOutAsksTheVerifier) {
  fs::create_directories(root_ / "present");
  // Runs a real process with an empty grace period, so the sleep is ended at the deadline and the
  // test does not wait out its 30 seconds.
  auto slow = [](const pellix::Context& ctx, const pellix::process::Command& cmd) {
    return pellix::process::Run(ctx, pellix::process::Command{.name = cmd.name, .args = cmd.args, .grace = {}},
                                pellix::process::Streams::kCombined);
  };
  const auto lim = std::chrono::milliseconds(200);
  auto log = pellix::logger::Discard();
  // The sleep is cut off after 200 ms and never exits cleanly, so this success can come only from
  // the verifier finding "present".
  auto ok = ExecWithVerify(kCtx, log, VerifyPathExists((root_ / "present").string()), "sleep", {"30"}, slow, lim);
  EXPECT_TRUE(ok.status.has_value());
  auto no = ExecWithVerify(kCtx, log, VerifyPathExists((root_ / "absent").string()), "sleep", {"30"}, slow, lim);
  // ASSERT guards the next line, which reads the error and needs one to be there.
  ASSERT_FALSE(no.status.has_value());
  EXPECT_EQ(no.status.error().message().rfind("exec failed: ", 0), 0u);
  // With no verifier a time-out must fail, which is the case SaveConfig and Restore rely on.
  auto none = ExecWithVerify(kCtx, log, nullptr, "sleep", {"30"}, slow, lim);
  EXPECT_FALSE(none.status.has_value());
}

// Uses the default runner, so the real truncate program must be installed. The files are sparse,
// so the test needs far less disk space than the sizes suggest.
TEST_F(ConfigfsTree, TruncateMakesSparseDecimalGigabytes) {
  const std::string f = (root_ / "lun").string();
  ASSERT_TRUE(TruncateFile(kCtx, f, 2).has_value());
  EXPECT_EQ(fs::file_size(f), 2000000000u);
  // Running it again on the same file with 1 shrinks it from 2000000000 to 1000000000 bytes: the
  // size is set, not added.
  ASSERT_TRUE(TruncateFile(kCtx, f, 1).has_value());
  EXPECT_EQ(fs::file_size(f), 1000000000u);
  // truncate creates a missing file but not missing directories, so this makes the real program
  // fail and checks the error's prefix.
  auto bad = TruncateFile(kCtx, (root_ / "no/such/dir/lun").string(), 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("exec failed: ", 0), 0u);
}

}  // namespace
}  // namespace tavix::iscsi
