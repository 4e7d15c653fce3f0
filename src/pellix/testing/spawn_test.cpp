/*
 * Starts real children through Spawn and checks what they print, how they end and what a failed
 * start says. A child that did start is reaped with Wait, because Spawn leaves its pid to the
 * caller. The output files are read only after that, when the shell has written everything.
 */
#include "pellix/testing/spawn.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace pellix::testing {
namespace {

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blocks until the child ends and returns the raw wait status, to be taken apart with WIFEXITED,
// WTERMSIG and the like. If waitpid fails, status stays 0, but the expectation has then already
// failed the test.
int Wait(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(SpawnTest, RunsInItsFolderWithItsOutputInFiles) {
  TempDir dir("spawn");
  auto pid = Spawn({"/bin/sh", "-c", "echo out; pwd; echo err >&2; echo \"$SPAWN_TEST\"; ls /proc/self/fd"},
                   {.dir = dir.path().string(),
                    .out = (dir.path() / "stdout").string(),
                    .err = (dir.path() / "stderr").string(),
                    .env = {"SPAWN_TEST=given"}});
  ASSERT_TRUE(pid) << pid.error().message();
  const int status = Wait(*pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The shell is given no PWD, so its pwd asks the kernel and prints the path with symbolic links
  // resolved; the expected text has to be resolved too.
  const std::string canonical = std::filesystem::canonical(dir.path()).string();
  // Only the three standard descriptors reach the child (the listing's own makes a fourth).
  EXPECT_EQ(Slurp(dir.path() / "stdout"), "out\n" + canonical + "\ngiven\n0\n1\n2\n3\n");
  EXPECT_EQ(Slurp(dir.path() / "stderr"), "err\n");
}

TEST(SpawnTest, ErrorsGoWithTheOutputWhenNotGivenAFileOfTheirOwn) {
  TempDir dir("spawn");
  auto pid = Spawn({"/bin/sh", "-c", "echo out; echo err >&2"}, {.out = (dir.path() / "out").string()});
  ASSERT_TRUE(pid) << pid.error().message();
  Wait(*pid);
  // Both lines survive only if the two streams share one file offset: with an offset each, "err\n"
  // would be written over the 4 bytes of "out\n".
  EXPECT_EQ(Slurp(dir.path() / "out"), "out\nerr\n");
}

TEST(SpawnTest, AChildThatCannotStartIsAnError) {
  TempDir dir("spawn");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    SpawnOptions opts;
    std::string says;  // in the error's text
  };
  // The last two rows name a program that exists, so the folder "gone", which nobody creates, is
  // the only cause of failure. The texts are fragments, looked for anywhere in the message.
  const Case cases[] = {
      {"no program", {}, {}, "no program"},
      {"a missing program", {(dir.path() / "missing").string()}, {}, "No such file"},
      {"a folder as the program", {dir.path().string()}, {}, "Permission denied"},
      {"a missing folder", {"/bin/true"}, {.dir = (dir.path() / "gone").string()}, "chdir"},
      {"an output file that cannot be made", {"/bin/true"}, {.out = (dir.path() / "gone" / "out").string()}, "make"},
  };
  for (const Case& c : cases) {
    auto pid = Spawn(c.args, c.opts);
    ASSERT_FALSE(pid) << c.what;
    EXPECT_NE(pid.error().message().find(c.says), std::string::npos) << c.what << ": " << pid.error().message();
  }
}

// A child outlives neither the test that started it nor that test's thread.
TEST(SpawnTest, TheChildGetsSIGTERMWhenItsStartingThreadEnds) {
  std::optional<Result<pid_t>> pid;
  std::thread starter([&] { pid = Spawn({"/bin/sleep", "60"}, {}); });
  // The end of this thread is the event under test, while the process itself lives on. The join
  // also makes the starter's write to pid visible here.
  starter.join();
  ASSERT_TRUE(pid && *pid) << (pid ? pid->error().message() : "");
  const int status = Wait(**pid);  // well before the sleep's 60 s
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace pellix::testing
