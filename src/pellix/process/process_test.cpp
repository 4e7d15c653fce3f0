/*
 * Exercises the process runner by starting real programs such as sh, cat and sleep and comparing
 * their output, exit status and error text with what is expected. Most tests run a program to its
 * end through Run or one of its helpers; the Child tests start one and then wait for it, drop it
 * or release it. Where a context must end in the middle of a run, the script first gives a sign, a
 * marker file or a line of output, and the test cancels after seeing it. Descriptors, process
 * states and the default thread attributes belong to the whole test process, so the tests close,
 * reap or reset what they change.
 */
#include "pellix/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include <sys/wait.h>
#include <linux/capability.h>
#include <signal.h>
#include <sched.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"

namespace pellix::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellix::testing::Eventually;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;

// With sh -c, the first argument after the script becomes $0 and not $1, so Sh("touch \"$0\"",
// {marker}) touches the marker without quoting its path into the script.
Command Sh(std::string script, std::vector<std::string> more = {}) {
  Command c{.name = "sh", .args = {"-c", std::move(script)}};
  for (auto& m : more) c.args.push_back(std::move(m));
  return c;
}

TEST(ProcessRun, CapturesWhatTheProgramDoes) {
  TempDir tmp("run");
  struct Case {
    std::string name;
    Command cmd;
    Streams streams;
    std::string out, err;
    int code;
    bool truncated;
  } cases[] = {
      {"separate streams", Sh("echo out; echo err >&2; exit 3"), Streams::kSeparate, "out\n", "err\n", 3, false},
      {"combined streams", Sh("echo out; echo err >&2"), Streams::kCombined, "out\nerr\n", "", 0, false},
      {"input", Command{.name = "cat", .input = "abc\n"}, Streams::kSeparate, "abc\n", "", 0, false},
      {"no input is /dev/null", Command{.name = "cat"}, Streams::kSeparate, "", "", 0, false},
      {"output cap", Command{.name = "head", .args = {"-c", "300000", "/dev/zero"}, .output_limit = 1000},
       Streams::kSeparate, std::string(1000, '\0'), "", 0, true},
      {"own environment", Command{.name = "sh", .args = {"-c", "echo \"$A:$HOME\""}, .env = std::vector<std::string>{"A=1"}},
       Streams::kSeparate, "1:\n", "", 0, false},
      {"working folder", Command{.name = "pwd", .dir = tmp.path().string()}, Streams::kSeparate,
       fs::canonical(tmp.path()).string() + "\n", "", 0, false},
      // A shell would run the second command; an argv never does.
      {"argv, not a shell", Command{.name = "echo", .args = {"a; echo b", "$(id)"}}, Streams::kSeparate, "a; echo b $(id)\n",
       "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The namespace has to be written out: inside a TEST body a plain Run would find the Run
    // member of gtest's own Test class first.
    auto fin = process::Run(Context::Background(), c.cmd, c.streams);
    // A non-zero exit is still a result here: the first case ends with status 3 and must pass this
    // check, since an error means the program never started.
    ASSERT_TRUE(fin) << fin.error().message();
    EXPECT_EQ(fin->out, c.out);
    EXPECT_EQ(fin->err, c.err);
    EXPECT_EQ(fin->status.code, c.code);
    EXPECT_EQ(fin->truncated, c.truncated);
    EXPECT_FALSE(fin->stopped);
  }
}

// The cores a child may run on, as its own status says ("0-3", "2").
std::string ChildCores() {
  // sed reads its own status through /proc/self; the mask it prints came down unchanged from the
  // shell, and the shell's from the runner. A failed run is returned as text, so it shows up in
  // the caller's comparison.
  auto out = RunOutput(Context::Background(), Sh("sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status"));
  return out ? *out : "failed: " + out.error().message();
}

std::string CoresOf(const char* status) {
  std::string text = ReadFile(status);
  const auto at = text.find("Cpus_allowed_list:");
  if (at == std::string::npos) return "?";
  // 18 is the length of "Cpus_allowed_list:", so the search for the value starts just behind the
  // colon.
  auto start = text.find_first_not_of(" \t", at + 18);
  // The + 1 keeps the newline, so "0-3\n" from here compares equal to what sed prints in
  // ChildCores.
  return text.substr(start, text.find('\n', start) - start + 1);
}

TEST(ProcessRun, AChildStartsOnTheCoresNewThreadsStartOn) {
  cpu_set_t process;
  CPU_ZERO(&process);
  ASSERT_EQ(::sched_getaffinity(0, sizeof process, &process), 0);
  // With a single core, the bound and the unbound mask would be the same and the test could not
  // tell them apart.
  if (CPU_COUNT(&process) < 2) GTEST_SKIP() << "needs two cores";
  // Read on the test's own thread, before another thread is bound to one core, so it holds the
  // full list.
  const std::string all = CoresOf("/proc/thread-self/status");
  int first = 0;
  while (!CPU_ISSET(first, &process)) ++first;
  // From a thread bound to one core, as an event loop's is.
  std::string without_default, with_default;
  // Binding happens on a separate thread, so the test's own thread keeps its cores. An ASSERT in
  // the lambda leaves just the lambda; the strings then stay empty and the comparisons after join
  // fail.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // Must run before the default attributes are set below: it shows the case where no default
    // cores exist and the child simply inherits the one core of this thread.
    without_default = ChildCores();
    pthread_attr_t attr;
    // Starting from the current defaults changes the cores alone and leaves the other default
    // attributes as they were.
    ASSERT_EQ(::pthread_getattr_default_np(&attr), 0);
    ASSERT_EQ(::pthread_attr_setaffinity_np(&attr, sizeof process, &process), 0);
    ASSERT_EQ(::pthread_setattr_default_np(&attr), 0);
    ::pthread_attr_destroy(&attr);
    // The thread is still bound to one core, so a wider list can come only from the default
    // attributes set just before.
    with_default = ChildCores();
    // Back to no cores of its own for the threads made after this test.
    pthread_attr_t plain;
    ::pthread_attr_init(&plain);
    EXPECT_EQ(::pthread_setattr_default_np(&plain), 0);
    ::pthread_attr_destroy(&plain);
  }).join();
  // If the lowest permitted core is 2, the bound thread's child must report "2\n".
  EXPECT_EQ(without_default, std::to_string(first) + "\n") << "a child inherits its thread's cores";
  EXPECT_EQ(with_default, all) << "the cores new threads start on";
}

TEST(ProcessRun, HelpersFailWithTheStatusAndTheProgramsWords) {
  auto out = RunOutput(Context::Background(), Sh("echo partial; echo 'disk on fire' >&2; exit 2"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), kExitFailure));
  // The message quotes standard error without its final newline; "partial", which went to standard
  // output, is not in it.
  EXPECT_EQ(out.error().message(), "sh: exit status 2: disk on fire");
  // $$ is the shell itself, so it ends by a signal and the message carries the signal's name in
  // place of an exit status.
  auto comb = RunCombined(Context::Background(), Sh("echo one; echo two >&2; kill -TERM $$"));
  ASSERT_FALSE(comb);
  // Just the final newline is dropped: the one between the two lines stays. Both streams are
  // quoted because the run was combined.
  EXPECT_EQ(comb.error().message(), "sh: signal: terminated: one\ntwo");
  auto ok = RunOutput(Context::Background(), Sh("echo fine"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "fine\n");

  std::vector<std::string> lines;
  auto st = RunLines(Context::Background(), Sh("printf 'a\\nbb\\n\\nlast'"), [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(st) << st.error().message();
  // An empty line counts as a line, and the text after the last newline is handed over although
  // nothing terminates it.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bb", "", "last"}));

  auto missing = RunOutput(Context::Background(), Command{.name = "no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kToolNotFound));
  auto bad_dir = RunOutput(Context::Background(), Command{.name = "true", .dir = "/no/such/folder"});
  ASSERT_FALSE(bad_dir);
  // A folder that cannot be entered is a failure to start: the message names the step, the program
  // and the system's error, with no exit status.
  EXPECT_EQ(bad_dir.error().message(), "chdir \"true\": No such file or directory");
}

TEST(ProcessRun, RecordsSplitAtTheirSeparatorAndTheExitIsTheCallers) {
  struct Case {
    std::string script;
    char separator;
    std::vector<std::string> want;
    int code;
  };
  // In the first script the newline stays inside "b\nc" because the separator is NUL, and two NULs
  // in a row give an empty record. The second ends with its separator, which must not add an empty
  // record at the end.
  const std::vector<Case> cases{
      {"printf 'a\\0b\\nc\\0\\0last'", '\0', {"a", "b\nc", "", "last"}, 0},
      {"printf 'x\\0y\\0'; echo oops >&2; exit 1", '\0', {"x", "y"}, 1},
      {"printf 'one\\ntwo\\n'", '\n', {"one", "two"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    auto fin = RunRecords(Context::Background(), Sh(c.script), c.separator, [&](std::string_view r) { got.emplace_back(r); });
    // Exit status 1 in the second case must not turn into an error; the caller judges the status
    // itself.
    ASSERT_TRUE(fin) << fin.error().message();
    EXPECT_EQ(got, c.want) << c.script;
    EXPECT_EQ(fin->status.code, c.code) << c.script;
    EXPECT_TRUE(fin->out.empty()) << c.script;
  }
  auto fin = RunRecords(Context::Background(), Sh("echo oops >&2; exit 3"), '\0', [](std::string_view) {});
  ASSERT_TRUE(fin);
  // Captured standard error keeps its newline here, unlike the text quoted in the helpers' error
  // messages.
  EXPECT_EQ(fin->err, "oops\n");
  EXPECT_FALSE(RunRecords(Context::Background(), Command{.name = "no-such-program-here"}, '\0', [](std::string_view) {}));
}

// The state letter of a process in /proc, or 0 when it is gone.
char ProcState(pid_t pid) {
  // The text looks like "42 (sh) S 1 ...": pid, program name in parentheses, then the state
  // letter.
  std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  // Searching from the end matters because a program's name may itself contain ")". In "42 (sh) S"
  // the last one is at index 6 and the state at 8; a text without one gives 0.
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// The shell and its background child both ignore SIGINT: the whole group gets SIGKILL once
// the grace has passed.
TEST(ProcessRun, ChildIgnoringInterruptIsKilledAfterTheGrace) {
  TempDir tmp("grace");
  const std::string marker = (tmp / "pids").string();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    // The script sets its trap before it writes the marker, so a newline in the marker proves that
    // SIGINT is already ignored. Cancelling earlier could let the interrupt end the shell.
    Eventually([&] { return ReadFile(marker).find('\n') != std::string::npos; });
    cancel();
  });
  // The pid is written to a temporary name and then renamed, so the marker appears with its whole
  // content. The sleep inherits the ignored SIGINT from the shell.
  Command cmd = Sh("trap '' INT; sleep 60 & echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait; wait", {marker});
  cmd.grace = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto fin = process::Run(ctx, cmd);
  ASSERT_TRUE(fin) << fin.error().message();
  // The clock started before the program did, so this is a lower bound: the time to write the
  // marker comes on top of the grace.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(fin->stopped);
  EXPECT_EQ(fin->status.signal, SIGKILL);
  EXPECT_EQ(fin->status.String(), "signal: killed");
  const pid_t sleeper = std::stoi(ReadFile(marker));
  // The sleeper is the shell's child and not ours, so we cannot reap it. It may stay a zombie
  // until its new parent collects it, hence 'Z' counts as ended, and the check is repeated.
  EXPECT_TRUE(Eventually([&] { return ProcState(sleeper) == 0 || ProcState(sleeper) == 'Z'; })) << "grandchild survived";

  // The context has already ended, so the helper must report the cancellation and not a plain
  // program failure.
  auto helper = RunOutput(ctx, cmd);
  ASSERT_FALSE(helper);
  EXPECT_TRUE(Is(helper.error(), kCanceled)) << helper.error().message();
}

TEST(ProcessRun, ContextEndInterruptsAndTheDeadlineCounts) {
  TempDir tmp("interrupt");
  const std::string marker = (tmp / "ready").string();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    Eventually([&] { return fs::exists(marker); });
    cancel();
  });
  // exec puts sleep in the shell's place under the same pid, so the signal in the status is the
  // one that ended sleep.
  Command cmd = Sh("touch \"$0\"; exec sleep 60", {marker});
  cmd.grace = 60s;  // a SIGKILL instead of SIGINT would make this test hang for a minute
  auto fin = process::Run(ctx, cmd);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->stopped);
  EXPECT_EQ(fin->status.signal, SIGINT);

  auto [dctx, dcancel] = WithTimeout(Context::Background(), 100ms);
  auto out = RunOutput(dctx, Command{.name = "sleep", .args = {"60"}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), kDeadlineExceeded)) << out.error().message();
  // The message joins how the program ended with why it was stopped, while Is still recognizes the
  // deadline.
  EXPECT_EQ(out.error().message(), "sleep: signal: interrupt: context deadline exceeded");
}

// A descriptor the daemon holds without close-on-exec (a listener, a database socket) must
// not reach the tool.
TEST(ProcessRun, PassesNoDescriptorAboveStderr) {
  TempDir tmp("fds");
  const int leaky = ::open(tmp.path().c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 0);
  // dup2 leaves close-on-exec off on the new descriptor, and 200 lies far above the low numbers,
  // so closing just the first few would not pass.
  ASSERT_EQ(::dup2(leaky, 200), 200);
  // ls is started directly, without a shell, so /proc/self/fd lists exactly what the runner handed
  // on.
  auto out = RunOutput(Context::Background(), Command{.name = "ls", .args = {"-1", "/proc/self/fd"}});
  ::close(200);
  ::close(leaky);
  ASSERT_TRUE(out) << out.error().message();
  std::set<std::string> fds;
  std::istringstream in(*out);
  for (std::string l; std::getline(in, l);) fds.insert(l);
  // 3 is the folder ls itself opened to list.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

// Two children joined by a pipe, the second writing into a file of ours: what the first
// prints reaches the file, each child's standard error stays apart from its output.
TEST(ProcessRun, GivenDescriptorsAreTheChildsStandardInputAndOutput) {
  TempDir tmp("stdfds");
  const std::string dest = (tmp.path() / "out").string();
  const int file = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  int p[2];
  // Close-on-exec keeps stray pipe ends out of both children. A reader holding a copy of the write
  // end would never see the end of its input.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Command reader = Sh("tr a-z A-Z; echo done >&2");
  reader.stdin_fd = p[0];
  reader.stdout_fd = file;
  // The reader must run beside the writer, so it is started as a Child; Run would block here until
  // tr ended, and tr waits for input.
  auto child = Child::Start(reader);
  ASSERT_TRUE(child) << child.error().message();
  ::close(p[0]);
  ::close(file);
  Command writer = Sh("echo hello; echo noise >&2");
  writer.stdout_fd = p[1];
  auto fin = process::Run(Context::Background(), writer, Streams::kSeparate);
  ::close(p[1]);
  ASSERT_TRUE(fin) << fin.error().message();
  EXPECT_EQ(fin->out, "");
  EXPECT_EQ(fin->err, "noise\n");
  // This returns because the writer has ended and our p[1] is closed: with a write end still open,
  // tr would go on waiting for input.
  EXPECT_TRUE(child->Wait(Context::Background()).Success());
  EXPECT_EQ(ReadFile(dest), "HELLO\n");

  // Combined: standard error is still captured while the output goes to the descriptor.
  const int file2 = ::open((tmp.path() / "out2").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(file2, 0);
  Command both = Sh("echo to-file; echo to-capture >&2");
  both.stdout_fd = file2;
  auto comb = process::Run(Context::Background(), both, Streams::kCombined);
  ::close(file2);
  ASSERT_TRUE(comb) << comb.error().message();
  // Adding both fields accepts the captured text in either one, and shows that "to-file" reached
  // neither.
  EXPECT_EQ(comb->out + comb->err, "to-capture\n");
  EXPECT_EQ(ReadFile((tmp.path() / "out2").string()), "to-file\n");
}

// A descriptor given as standard error takes it from the capture or /dev/null.
TEST(ProcessRun, AGivenDescriptorIsTheChildsStandardError) {
  TempDir tmp("stderrfd");
  const std::string errs = (tmp.path() / "err").string(), outs = (tmp.path() / "out").string();
  const int err = ::open(errs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  Command cmd = Sh("echo captured; echo to-file >&2");
  cmd.stderr_fd = err;
  auto fin = process::Run(Context::Background(), cmd, Streams::kSeparate);
  // err stays open after the run, since a given descriptor remains the caller's; the second half
  // of the test uses it again.
  ASSERT_TRUE(fin) << fin.error().message();
  EXPECT_EQ(fin->out, "captured\n");
  EXPECT_EQ(fin->err, "");
  EXPECT_EQ(ReadFile(errs), "to-file\n");

  // A started child with both streams in files of their own.
  const int out = ::open(outs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  Command both = Sh("echo one; echo two >&2");
  both.stdout_fd = out;
  both.stderr_fd = err;
  auto child = Child::Start(both);
  ::close(out);
  ::close(err);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_TRUE(child->Wait(Context::Background()).Success());
  EXPECT_EQ(ReadFile(outs), "one\n");
  // The second child writes behind the first one's text without O_APPEND, because both write
  // through the same open file and share its offset.
  EXPECT_EQ(ReadFile(errs), "to-file\ntwo\n");
}

TEST(ProcessRun, ZeroGraceKillsWithoutAnInterrupt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // An interrupt would make the shell exit with 7, so ending by SIGKILL shows that none was acted
  // on. "up" is printed after the trap is set.
  Command cmd = Sh("trap 'exit 7' INT; echo up; sleep 30 & wait");
  cmd.grace = 0ms;
  // Handlers run on the calling thread, so the context ends in the middle of the run without a
  // second thread.
  auto fin = RunStreaming(ctx, cmd, {.on_out = [&](std::string_view) { cancel(); }});
  ASSERT_TRUE(fin) << fin.error().message();
  EXPECT_TRUE(fin->stopped);
  EXPECT_EQ(fin->status.signal, SIGKILL);
}

TEST(ProcessRun, PassedDescriptorsArriveInOrderFromThree) {
  // Two pipes whose read ends are given as 3 and 4, whatever numbers they have here.
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  // These few bytes fit in the pipe's buffer, so the writes finish with no reader yet. Closing the
  // write ends afterwards lets each cat see the end of its input.
  ASSERT_EQ(::write(a[1], "first", 5), 5);
  ASSERT_EQ(::write(b[1], "second", 6), 6);
  ::close(a[1]);
  ::close(b[1]);
  Command cmd = Sh("cat <&3; echo; cat <&4; echo; ls /proc/self/fd | wc -l");
  // The order is crossed on purpose: if a[0] is 3 here and b[0] is 5, b[0] must become 3 without
  // overwriting a[0], which has to arrive as 4.
  cmd.pass_fds = {b[0], a[0]};
  auto out = RunOutput(Context::Background(), cmd);
  ::close(a[0]);
  ::close(b[0]);
  ASSERT_TRUE(out) << out.error().message();
  // 0-2, 3, 4 and the folder ls opened.
  EXPECT_EQ(*out, "second\nfirst\n6\n");
}

TEST(ProcessRun, StreamingHandsOverBothStreamsAndThePid) {
  pid_t started = 0;
  std::string out, err;
  auto fin = RunStreaming(Context::Background(), Sh("printf 'a\\rb\\n'; echo oops >&2; echo $$; exit 3"),
                          {.on_start = [&](pid_t pid) { started = pid; },
                           .on_out = [&](std::string_view s) { out += s; },
                           .on_err = [&](std::string_view s) { err += s; }});
  ASSERT_TRUE(fin) << fin.error().message();
  EXPECT_EQ(fin->status.code, 3);
  // The carriage return passes through untouched, and the pid given to on_start equals the shell's
  // own $$. Output is appended because it may arrive in several pieces.
  EXPECT_EQ(out, "a\rb\n" + std::to_string(started) + "\n");
  EXPECT_EQ(err, "oops\n");
  EXPECT_TRUE(fin->out.empty());
}

// A handler that throws leaves no child behind: the group is killed and the child reaped.
TEST(ProcessRun, AThrowingHandlerLeavesNoChildRunning) {
  pid_t started = 0;
  EXPECT_THROW((void)RunStreaming(Context::Background(), Sh("echo up; exec sleep 30"),
                                  {.on_start = [&](pid_t pid) { started = pid; },
                                   .on_out = [](std::string_view) { throw std::runtime_error("handler failed"); }}),
               std::runtime_error);
  ASSERT_GT(started, 0);
  // Reaped: the pid is no child of ours any more (and no zombie is left).
  EXPECT_EQ(::waitpid(started, nullptr, WNOHANG), -1);
  // ECHILD tells a child already reaped from one still running, for which waitpid with WNOHANG
  // would have returned 0.
  EXPECT_EQ(errno, ECHILD);

  EXPECT_THROW((void)RunLines(Context::Background(), Sh("echo up; exec sleep 30"),
                              [](std::string_view) { throw std::runtime_error("line handler failed"); }),
               std::runtime_error);
}

TEST(ProcessLookPath, ToolsComeOnlyFromTheConfiguredFolders) {
  TempDir tmp("tools");
  const std::string tools = (tmp / "tools").string();
  fs::create_directories(tmp / "tools");
  fs::create_directories(tmp / "other");
  tmp.Write("tools/tool", "#!/bin/sh\necho from-tool\n");
  tmp.Write("other/evil", "#!/bin/sh\necho evil\n");
  tmp.Write("tools/plain", "not executable");
  // Owner permissions make these two executable; tools/plain is left out, so its name is found in
  // the folder but does not count as a program.
  for (auto p : {"tools/tool", "other/evil"}) fs::permissions(tmp / p, fs::perms::owner_all);
  struct Case {
    std::string name;
    // The error expected for this name; nullptr means the program must run.
    const Sentinel* refused;
  } cases[] = {
      {"tool", nullptr},
      {tools + "/tool", nullptr},
      {tools + "//tool", nullptr},
      {"sh", &kToolNotFound},  // in $PATH, but not in the folders
      {"plain", &kToolNotFound},
      {"/bin/sh", &kToolRefused},
      {(tmp / "other/evil").string(), &kToolRefused},
      {tools + "/../other/evil", &kToolRefused},
      {tools + "/", &kToolRefused},
  };
  // A bare name missing from the folders is "not found", while a path leading elsewhere is
  // "refused". tools/../other/evil begins with the right folder but does not lie directly in it,
  // so it is refused too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing folder must be passed over, and the trailing slash on the second must not spoil
    // the match with "tools/tool" or "tools//tool".
    Command cmd{.name = c.name, .search_dirs = {"/nonexistent", tools + "/"}};
    auto out = RunOutput(Context::Background(), cmd);
    if (c.refused == nullptr) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, "from-tool\n");
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(Is(out.error(), *c.refused)) << out.error().message();
    }
  }
  // Without search_dirs the same name that was not found above comes from $PATH.
  auto found = LookPath(Command{.name = "sh"});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->ends_with("/sh"));
}

TEST(ProcessRun, AmbientCapabilitiesReachTheChild) {
  // Version 3 of this call fills two 32-bit halves, so the array needs two elements; capabilities
  // 0 to 31 are in d[0].
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &h, d), 0);
  if (!(d[0].permitted & (1u << CAP_NET_BIND_SERVICE))) GTEST_SKIP() << "CAP_NET_BIND_SERVICE not permitted here";
  auto out = RunOutput(Context::Background(),
                       Command{.name = "grep", .args = {"CapAmb", "/proc/self/status"}, .ambient_caps = {CAP_NET_BIND_SERVICE}});
  ASSERT_TRUE(out) << out.error().message();
  // CAP_NET_BIND_SERVICE is number 10, and 1 << 10 is 0x400.
  EXPECT_EQ(*out, "CapAmb:\t0000000000000400\n");
  // A later run that asks for no capabilities shows an empty set, so the one raised before did not
  // stay with us.
  auto plain = RunOutput(Context::Background(), Command{.name = "grep", .args = {"CapAmb", "/proc/self/status"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "CapAmb:\t0000000000000000\n");
  // 999 is no capability, and the start must fail instead of running the program without it.
  auto bad = RunOutput(Context::Background(), Command{.name = "true", .ambient_caps = {999}});
  EXPECT_FALSE(bad);
}

TEST(ProcessChild, WaitsStopsAndReaps) {
  auto child = Child::Start(Command{.name = "sleep", .args = {"60"}, .grace = 60s});
  ASSERT_TRUE(child) << child.error().message();
  // TryWait returns at once with no value while sleep runs, and the child can still be waited for
  // afterwards.
  EXPECT_FALSE(child->TryWait());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ended before Wait is called, so Wait must interrupt the child straight away. With a grace of
  // 60 s, a SIGKILL cannot be what ends it.
  cancel();
  const ExitStatus st = child->Wait(ctx);
  EXPECT_EQ(st.signal, SIGINT);

  auto quick = Child::Start(Command{.name = "sh", .args = {"-c", "exit 4"}});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->Wait(Context::Background()).code, 4);

  pid_t pid;
  {
    auto dropped = Child::Start(Command{.name = "sleep", .args = {"60"}});
    ASSERT_TRUE(dropped);
    pid = dropped->pid();
  }
  // Checked once, without retrying, because the destructor has to kill and reap before it returns;
  // a reaped process gives 0.
  EXPECT_NE(ProcState(pid), 'S') << "a dropped child keeps running";
}

// A released child is the caller's: the object's end neither kills nor reaps it.
TEST(ProcessChild, AReleasedChildRunsOnUntilTheCallerReapsIt) {
  pid_t pid;
  {
    auto child = Child::Start(Command{.name = "sleep", .args = {"60"}});
    ASSERT_TRUE(child) << child.error().message();
    pid = child->Release();
    // Release hands out the pid and leaves -1 behind, so the destructor has no process to act on.
    EXPECT_EQ(child->pid(), -1);
  }
  const char state = ProcState(pid);
  EXPECT_TRUE(state != 0 && state != 'Z') << "the released child keeps running: " << state;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  // Getting the pid back proves that nobody reaped the child before, and SIGTERM as its end rules
  // out an earlier SIGKILL.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(ProcessChild, StandardErrorComesOnAPipeAndOutputGoesNowhere) {
  auto started = Child::StartWithStderr(Command{.name = "sh", .args = {"-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(started) << started.error().message();
  // Bound by reference, so the child and the pipe stay owned by started until the test ends.
  auto& [child, err] = *started;
  // Waiting before reading works because "err\n" fits in the pipe; a child writing more than the
  // pipe holds would block and never end.
  EXPECT_EQ(child.Wait(Context::Background()).code, 3);
  std::string got;
  char buf[64];
  // The child has ended, so its text is already in the pipe and the non-blocking read cannot come
  // too early. The loop stops on 0 and on -1 alike.
  for (ssize_t n; (n = ::read(err.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "err\n");
}

}  // namespace
}  // namespace pellix::process
