/*
 * Checks the exact sudo command lines that the closing functions issue and the errors they give
 * back. FakeTools takes the place of the process runner: a test sets its fields to choose the
 * session list and the closes that fail, passes Get() to the function, then reads the recorded
 * commands. The ToolsIn test is the one that works on real files, in a temporary folder.
 */
#include "internal/samba/samba.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::samba {
namespace {

namespace process = pellix::process;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Mona has two sessions in process 3001; the second is listed under 3002, so a result taken from
// the keys would be wrong. "Mona" in 5001 differs by case alone, and ida's pid is empty. There are
// no "tcons", as closing a named share does not read them.
const std::string kStatus = R"({"timestamp": "2026-12-19T12:00:00", "version": "4.17",
  "sessions": {
    "3001": {"session_id": "3001", "username": "mona", "server_id": {"pid": "3001", "task_id": "0"}},
    "3002": {"session_id": "3002", "username": "mona", "server_id": {"pid": "3001", "task_id": "0"}},
    "4001": {"session_id": "4001", "username": "ulf", "server_id": {"pid": "4001"}},
    "5001": {"session_id": "5001", "username": "Mona", "server_id": {"pid": "5001"}},
    "6001": {"session_id": "6001", "username": "ida", "server_id": {"pid": ""}},
    "7001": {"session_id": "7001", "username": "eve", "server_id": {"pid": "7001"}}
  }})";

// The commands run, as one line each, answered by the table of failures.
struct FakeTools {
  // One line per command in the order run, with the arguments joined by blanks.
  std::vector<std::string> ran;
  std::set<std::string> failing;  // pids (or "smbd") whose close fails
  std::string status = kStatus;
  // The list read after a close failed (empty: the same list).
  std::string status_after;
  // Makes smbstatus exit with 1 while still printing its list, so the exit status alone must stop
  // the caller.
  bool status_fails = false;
  // Counts the list calls, so that status_after is used from the second one on.
  int lists = 0;
  // The function returned captures this: it records into this object, which has to outlive the
  // Tools.
  Tools Get() {
    return {.search_dirs = {"/usr/bin"},
            .run = [this](const pellix::Context&, const process::Command& cmd,
                          process::Streams) -> pellix::Result<process::Finished> {
              ran.push_back(fmt::format("{} {}", cmd.name, fmt::join(cmd.args, " ")));
              EXPECT_THAT(cmd.search_dirs, ElementsAre("/usr/bin"));
              process::Finished f;
              f.status.code = 0;
              // Index 0 is "-n" and index 1 the tool's path, so index 2 is "--json" for a list and
              // the pid or "smbd" for a close.
              if (cmd.args.size() > 2 && cmd.args[2] == "--json") {
                if (status_fails) f.status.code = 1;
                f.out = (lists++ > 0 && !status_after.empty()) ? status_after : status;
                return f;
              }
              if (failing.contains(cmd.args[2])) {
                f.status.code = 1;
                // The blanks in front and the newline at the end are there to be trimmed: the
                // messages expected below have neither.
                f.out = "  Can't find pid " + cmd.args[2] + "\n";
              }
              return f;
            }};
  }
};

// The tools are taken from the console's tool folders when one holds them as programs
// (the local run's stand-ins), else the system's own; sudo is looked up in those folders.
TEST(ToolsIn, TakesTheServersToolsFromTheToolFolders) {
  pellix::testing::TempDir dir{"smbtools"};
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "smbcontrol") << "#!/bin/sh\n";
  // The execute permission is what lets the lookup take this file. The smbstatus file below gets
  // none and is passed over.
  std::filesystem::permissions(bin / "smbcontrol", std::filesystem::perms::owner_all);
  std::ofstream(bin / "smbstatus") << "not a program\n";  // not executable: not taken
  // The first folder does not exist, so the lookup has to go on to the second instead of giving
  // up.
  const auto tools = ToolsIn({"/nonexistent", bin.string()});
  EXPECT_EQ(tools.smbcontrol, (bin / "smbcontrol").string());
  EXPECT_EQ(tools.smbstatus, "/usr/bin/smbstatus");
  EXPECT_THAT(tools.search_dirs, ElementsAre("/nonexistent", bin.string()));
  // No folder holds the tools here, and the default path must survive the failed lookup.
  const auto bare = ToolsIn({"/nonexistent"});
  EXPECT_EQ(bare.smbcontrol, "/usr/bin/smbcontrol");
}

TEST(CloseShare, AsksEveryServerProcess) {
  FakeTools t;
  EXPECT_TRUE(CloseShare(pellix::Context::Background(), t.Get(), "Team Drive"));
  // The name is a single argument although it contains a blank; the recorded line cannot show the
  // difference. No smbstatus call comes first.
  EXPECT_THAT(t.ran, ElementsAre("sudo -n /usr/bin/smbcontrol smbd close-share Team Drive"));
  // In this call "smbd" stands where a pid would, so the same set of failures covers it.
  t.failing = {"smbd"};
  auto st = CloseShare(pellix::Context::Background(), t.Get(), "Team");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smbcontrol close-share \"Team\": exit status 1 (output: Can't find pid smbd)");
}

TEST(CloseShare, RefusesNamesAToolCouldMisread) {
  // One name per rule: empty, two that begin with a dash, one with a newline and one with the DEL
  // character 0x7f.
  for (const std::string& name : std::vector<std::string>{"", "-s", "--configfile=/tmp/x", "Team\nx", "a\x7f"}) {
    FakeTools t;
    auto st = CloseShare(pellix::Context::Background(), t.Get(), name);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(pellix::Is(st.error(), kBadShareName)) << name;
    EXPECT_FALSE(CloseUserShare(pellix::Context::Background(), t.Get(), name, {"mona"})) << name;
    // The same FakeTools served both calls, so an empty record shows that the second was refused
    // even before it listed sessions.
    EXPECT_THAT(t.ran, IsEmpty()) << name;
  }
}

TEST(CloseUserShare, ClosesInTheProcessesOfTheUsersSessions) {
  struct Case {
    std::string name;
    std::vector<std::string> users;
    std::set<std::string> failing;
    std::vector<std::string> closed;
    std::vector<std::string> errors;
  };
  // In the last case pids 3001, 4001 and 7001 are all tried, and 3001 and 7001 fail. With
  // status_after empty the second list is the same as the first, so both are still listed and both
  // failures are kept.
  const std::vector<Case> cases = {
      {"no sessions: only the list", {"nobody"}, {}, {}, {}},
      {"two sessions of one process: one close", {"mona"}, {}, {"3001"}, {}},
      {"case matters and an empty pid is skipped", {"ida", "mona"}, {}, {"3001"}, {}},
      {"every process is tried, failures kept together",
       {"mona", "ulf", "eve"},
       {"3001", "7001"},
       {"3001", "4001", "7001"},
       {"close-share \"Personal-Drive\" on pid 3001: exit status 1 (output: Can't find pid 3001)",
        "close-share \"Personal-Drive\" on pid 7001: exit status 1 (output: Can't find pid 7001)"}},
  };
  for (const auto& c : cases) {
    FakeTools t;
    t.failing = c.failing;
    auto st = CloseUserShare(pellix::Context::Background(), t.Get(), "Personal-Drive", c.users);
    std::vector<std::string> want = {"sudo -n /usr/bin/smbstatus --json"};
    for (const auto& pid : c.closed) want.push_back("sudo -n /usr/bin/smbcontrol " + pid + " close-share Personal-Drive");
    // A failed close is checked against the list read again.
    if (!c.failing.empty()) want.push_back("sudo -n /usr/bin/smbstatus --json");
    // The order of the closes is left open here, and the next check requires just the list to come
    // first.
    EXPECT_THAT(t.ran, ::testing::UnorderedElementsAreArray(want)) << c.name;
    EXPECT_EQ(t.ran.front(), want.front()) << c.name;
    if (c.errors.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      // The failures are joined by newlines in the order the processes were tried, which follows
      // the session list.
      EXPECT_EQ(st.error().message(), fmt::format("{}", fmt::join(c.errors, "\n"))) << c.name;
    }
  }
}

// A process whose close fails because it ended meanwhile (the server ended the session
// itself, or its client left) holds the share no more: no failure. One still listed is.
TEST(CloseUserShare, AProcessGoneBeforeItsCloseIsNoFailure) {
  // Mona is served by 3001 alone, so that is the one close tried. It fails, the second list has no
  // session of hers, and the call succeeds.
  FakeTools t;
  t.failing = {"3001", "4001"};
  // After the closes only ulf's process 4001 is still there.
  t.status_after = R"({"sessions": {"4001": {"session_id": "4001", "username": "ulf", "server_id": {"pid": "4001"}}}})";
  auto st = CloseUserShare(pellix::Context::Background(), t.Get(), "Personal-Drive", {"mona"});
  EXPECT_TRUE(st) << st.error().message();
  // A fresh object sets the list count back to 0. Otherwise the next call would get status_after
  // as its first list and never try 3001.
  t = FakeTools{};
  t.failing = {"3001", "4001"};
  t.status_after = R"({"sessions": {"4001": {"session_id": "4001", "username": "ulf", "server_id": {"pid": "4001"}}}})";
  // Both closes fail this time. The second list still has ulf on 4001, so that failure is reported
  // and the one on 3001 is dropped.
  st = CloseUserShare(pellix::Context::Background(), t.Get(), "Personal-Drive", {"mona", "ulf"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "close-share \"Personal-Drive\" on pid 4001: exit status 1 (output: Can't find pid 4001)");
}

TEST(CloseUserShare, AListThatCannotBeReadStopsBeforeAnyClose) {
  struct Case {
    std::string name;
    std::string status;
    bool fails;
    std::string error;
  };
  // In each case the list itself is unusable, by exit status or by content, so there are no pids
  // to act on and the error names the users asked for.
  const std::vector<Case> cases = {
      {"the tool fails", kStatus, true, "find sessions for [mona ulf]: smbstatus --json: exit status 1"},
      {"not JSON", "{\"sessions\":", false, "find sessions for [mona ulf]: parse smbstatus json: "},
      {"sessions of the wrong kind", R"({"sessions": []})", false, "find sessions for [mona ulf]: parse smbstatus json: "},
      {"nested past the limit", std::string(600, '[') + std::string(600, ']'), false,
       "find sessions for [mona ulf]: parse smbstatus json: "},
  };
  for (const auto& c : cases) {
    FakeTools t;
    t.status = c.status;
    t.status_fails = c.fails;
    auto st = CloseUserShare(pellix::Context::Background(), t.Get(), "Personal-Drive", {"mona", "ulf"});
    ASSERT_FALSE(st) << c.name;
    // Compares the beginning only, as the text after it can be the JSON parser's own wording.
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.error)) << c.name;
    // The one command is the list; no close may follow it.
    EXPECT_EQ(t.ran.size(), 1u) << c.name;
  }
  // A process id that is not a number is never handed to the tool.
  FakeTools t;
  // The pid is a non-empty string, so it passes the session list's checks. It is stopped later, by
  // the digits check just before the close.
  t.status = R"({"sessions": {"1": {"username": "mona", "server_id": {"pid": "-s"}}}})";
  auto st = CloseUserShare(pellix::Context::Background(), t.Get(), "Personal-Drive", {"mona"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("not a process id"));
  // Also shows that the list is not read again: this failure came from no smbcontrol call, so a
  // second list could not excuse it.
  EXPECT_EQ(t.ran.size(), 1u);
}

}  // namespace
}  // namespace tavix::samba
