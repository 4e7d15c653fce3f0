/*
 * Drives the smbcacls client without a file server: a scripted runner takes the place of process
 * execution, records each command line and supplies its output and exit status. The tests then
 * compare the recorded arguments with the exact text the tool should receive, and feed canned
 * failures back to see which error code they become. Without sudo, the first four arguments are
 * the share, the path and the credentials option with its file, so the action is at index 4.
 */
#include "internal/acl/smbcacls/smbcacls.h"

#include <gtest/gtest.h>

#include "internal/acl/errors.h"
#include "internal/acl/mangle/mangle.h"

namespace tavix::acl::smbcacls {
namespace {

// A runner that records every command and answers from a script.
struct Script {
  struct Call {
    std::string name;
    std::vector<std::string> args;
  };
  std::vector<Call> calls;
  // By default a command succeeds and prints nothing; a test replaces this to script output or a
  // failure.
  std::function<pellix::Status(const Call&, RunResult&)> answer = [](const Call&, RunResult&) { return pellix::Ok(); };
  Runner runner() {
    // The closure keeps a pointer to this Script, so the Script must stay in place and outlive any
    // client given its runner.
    return [this](const pellix::Context&, const std::string& name, const std::vector<std::string>& args, RunResult& out) {
      calls.push_back({name, args});
      return answer(calls.back(), out);
    };
  }
};

const pellix::Context kCtx = pellix::Context::Background();
// Flags 0x3 combine object and container inheritance, and the SID prints as S-1-1-0, so this entry
// appears in commands as ACL:S-1-1-0:ALLOWED/0x03/0x001200a9.
const ntacl::ACE kRead{.type = ntacl::kAccessAllowed, .flags = 0x3, .mask = ntacl::kMaskRead, .sid = ntacl::MakeSID(1, {0})};

TEST(SmbcaclsClientTest, CommandLinesCarryTheCredentialsFileOnly) {
  Script script;
  Client tool({.creds_path = "/run/acl/creds", .binary = "/usr/bin/smbcacls", .sudo = true, .run = script.runner()});
  ASSERT_TRUE(tool.DisableInheritance(kCtx, {"localhost", "Team", "/dir/a:b.txt"}));
  ASSERT_EQ(script.calls.size(), 1u);
  EXPECT_EQ(script.calls[0].name, "sudo");
  // Under sudo the binary moves into the arguments, after -n. Only the name containing a colon is
  // replaced by its alias; the folder part stays as it is.
  EXPECT_EQ(script.calls[0].args,
            (std::vector<std::string>{"-n", "/usr/bin/smbcacls", "//localhost/Team", "/dir/" + mangle::Alias("a:b.txt"), "-A",
                                      "/run/acl/creds", "--inherit", "copy"}));

  Client direct({.creds_path = "/c", .binary = "/usr/bin/smbcacls", .run = script.runner()});
  ASSERT_TRUE(direct.Set(kCtx, {"localhost", "Team", "/"}, {.dacl = {.aces = {kRead}}}, {}));
  EXPECT_EQ(script.calls[1].name, "/usr/bin/smbcacls");
  EXPECT_EQ(script.calls[1].args, (std::vector<std::string>{"//localhost/Team", "/", "-A", "/c", "--set",
                                                            "ACL:S-1-1-0:ALLOWED/0x03/0x001200a9"}));
  // An empty descriptor without propagation is rejected before the runner is called; with
  // propagation the same descriptor means clearing, as the last test shows.
  auto empty = direct.Set(kCtx, {"localhost", "Team", "/"}, {}, {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsErrCode(empty.error(), kBadRequest));
  EXPECT_EQ(script.calls.size(), 2u);  // nothing ran
}

TEST(SmbcaclsClientTest, InheritanceSwitchesTolerateTheirAlreadySetAnswers) {
  Script script;
  // Both switches exit with status 1, so only the printed text can tell an already set state from
  // a real refusal.
  script.answer = [](const Script::Call& c, RunResult& out) -> pellix::Status {
    out.out = c.args.back() == "copy" ? "Already set to no inheritable permissions.\n" : "NT_STATUS_ACCESS_DENIED\n";
    return pellix::Fail(pellix::Error("exit status 1"));
  };
  Client tool({.creds_path = "/c", .run = script.runner()});
  EXPECT_TRUE(tool.DisableInheritance(kCtx, {"localhost", "s", "/x"}));
  auto on = tool.EnableInheritance(kCtx, {"localhost", "s", "/x"});
  ASSERT_FALSE(on);
  EXPECT_TRUE(IsErrCode(on.error(), kBackendUnavailable));
}

TEST(SmbcaclsClientTest, StatusesAreClassified) {
  struct Case {
    std::string err, out;
    const pellix::Sentinel* code;
    std::string msg;
  } cases[] = {
      {"cli_full_connection failed! (NT_STATUS_BAD_NETWORK_NAME)", "", &kDriveUnavailable, "shared drive is locked or unavailable"},
      {"", "Failed to open d/x: NT_STATUS_OBJECT_NAME_NOT_FOUND", &kNotFound, "path not found"},
      {"NT_STATUS_NONE_MAPPED", "", &kNotFound, "principal unknown"},
      {"NT_STATUS_ACCESS_DENIED", "NT_STATUS_NO_SUCH_FILE", &kBackendUnavailable, "the file server refused the operation"},
      {"NT_STATUS_OBJECT_NAME_INVALID", "", &kNameCollision, "name not addressable over SMB"},
      {"something else", "", &kInternal, "ACL backend command failed"},
  };
  // The fourth case has a different status in each stream: the one in err decides, giving the
  // refusal and not "path not found".
  for (const auto& c : cases) {
    auto e = ClassifyError(pellix::Error("exit status 1"), c.out, c.err);
    EXPECT_TRUE(IsErrCode(e, *c.code)) << c.err << c.out << ": " << e.message();
    // Only the start is compared, because the message goes on with the exit status and the tool's
    // output.
    EXPECT_TRUE(e.message().starts_with(c.msg)) << e.message();
  }
  // The second argument wins when both hold a status, and the match stops before the closing
  // parenthesis.
  EXPECT_EQ(ExtractNTStatus("x NT_STATUS_B", "y NT_STATUS_A_1)"), "NT_STATUS_A_1");
  const std::string big(2000, 'e');
  const auto e = ClassifyError(pellix::Error("exit status 1"), "", big);
  // 2000 bytes of tool output must be cut down before they enter the message.
  EXPECT_LT(e.message().size(), 700u);
  EXPECT_NE(ClassifyError(pellix::Error("exit status 1"), "out", "err").message().find("exit status 1: err | out"),
            std::string::npos);
}

TEST(SmbcaclsClientTest, PropagationSetsTheRootThenEachEntry) {
  Script script;
  Client tool({.creds_path = "/c", .run = script.runner()});
  // 0x13 is 0x3 plus the inherited bit 0x10; the command expected below carries 0x03, without that
  // bit.
  const ntacl::ACE deny{.type = ntacl::kAccessDenied, .flags = 0x13, .mask = 0x2, .sid = ntacl::MakeSID(1, {0})};
  ASSERT_TRUE(tool.Set(kCtx, {"localhost", "s", "/d"}, {.dacl = {.aces = {kRead, deny}}},
                       {[](SetOptions& o) { o.propagate = true; }}));
  // Two entries give three commands: one --set for the root, then one --modify for each entry, in
  // DACL order.
  ASSERT_EQ(script.calls.size(), 3u);
  EXPECT_EQ(script.calls[0].args[4], "--set");
  EXPECT_EQ((std::vector<std::string>(script.calls[2].args.begin() + 4, script.calls[2].args.end())),
            (std::vector<std::string>{"--modify", "ACL:S-1-1-0:DENIED/0x03/0x00000002", "--propagate-inheritance"}));

  // Clearing deletes the explicit entries one by one; inherited ones get no command.
  Script clear;
  // The read returns two entries: flags 0x3 is explicit, while 0x13 includes 0x10 and is
  // inherited.
  clear.answer = [](const Script::Call& c, RunResult& out) {
    if (c.args[4] == "--numeric") {
      out.out = "REVISION:1\nCONTROL:0x8404\nACL:S-1-1-0:0/0x3/0x001200a9\nACL:S-1-3-0:0/0x13/0x001f01ff\n";
    }
    return pellix::Ok();
  };
  Client clearing({.creds_path = "/c", .run = clear.runner()});
  ASSERT_TRUE(clearing.Set(kCtx, {"localhost", "s", "/d"}, {}, {[](SetOptions& o) { o.propagate = true; }}));
  // One read and one delete; the inherited S-1-3-0 entry adds no third command.
  ASSERT_EQ(clear.calls.size(), 2u);
  EXPECT_EQ(clear.calls[1].args[4], "--delete");
  // The numeric form that was read, 0/0x3, is written back as ALLOWED/0x03.
  EXPECT_EQ(clear.calls[1].args[5], "ACL:S-1-1-0:ALLOWED/0x03/0x001200a9");
}

}  // namespace
}  // namespace tavix::acl::smbcacls
