/*
 * Tests the loggers from line format and level names up through hooks, rotation and the queued
 * file writer. The LoggerTest fixture gives a test its own directory and stamps entries from g_now
 * through FixedNow, so whole lines and rotated file names can be compared exactly. Tests that need
 * time to move store a new value into g_now. Entries are read back from a MemoryWriter or from the
 * files; where lines may still be queued, the test flushes, ends the writer or waits before it
 * reads.
 */
#include "pellix/logger/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pellix/testing/threads.h"

namespace pellix::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2026-03-01T07:15:30.25Z
constexpr auto kFixed = system_clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 7h + 15min +
                                                 30s + 250ms);
// Atomic because QueuedLinesRotate sets it from several threads while others read it to stamp
// their entries.
std::atomic<system_clock::time_point> g_now{kFixed};
// ClockFunc is a plain function pointer and carries no state, so the time it returns has to live
// in a global.
system_clock::time_point FixedNow() { return g_now.load(); }

using pellix::testing::ReadFile;

// A set, because directory_iterator gives the entries in no fixed order.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The clock is global to the process: SetUp puts g_now back to kFixed, since an earlier test may
// have moved it, and TearDown restores the system clock for whatever runs next.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = kFixed;
    SetClockForTesting(&FixedNow);
  }
  void TearDown() override { SetClockForTesting(nullptr); }
  pellix::testing::TempDir dir_{"pellix-logger"};
};

TEST(LoggerFormat, Lines) {
  struct Case {
    const char* name;
    system_clock::time_point time;
    Level level;
    std::optional<std::string_view> topic;
    std::string want;
  };
  // Without its 250 ms kFixed falls on a whole second, to which the cases add fractions of their
  // own.
  const auto whole = kFixed - 250ms;
  // 1000 ns give the nine digits 000001000, printed as .000001 once the trailing zeros go. Half a
  // second before the epoch, floor goes down to 23:59:59 and leaves a positive 500 ms; rounding
  // toward zero would print 1970-01-01T00:00:00Z instead.
  const std::vector<Case> cases{
      {"fraction trimmed", kFixed, Level::kWarn, "snapshot",
       "2026-03-01T07:15:30.25Z [warning] snapshot - retention skipped\n"},
      {"no fraction", whole, Level::kInfo, "snapshot", "2026-03-01T07:15:30Z [info] snapshot - retention skipped\n"},
      {"nine digits", whole + 123456789ns, Level::kError, "a", "2026-03-01T07:15:30.123456789Z [error] a - retention skipped\n"},
      {"trailing zeros of nanoseconds", whole + 1000ns, Level::kDebug, "a", "2026-03-01T07:15:30.000001Z [debug] a - retention skipped\n"},
      {"no topic", whole, Level::kPanic, std::nullopt, "2026-03-01T07:15:30Z [panic] - retention skipped\n"},
      {"before the epoch", system_clock::time_point{} - 500ms, Level::kTrace, "t", "1969-12-31T23:59:59.5Z [trace] t - retention skipped\n"},
      // The date and time of day are kept per second: a new second, and an old one again.
      {"the next second", whole + 1s + 1ns, Level::kInfo, "t", "2026-03-01T07:15:31.000000001Z [info] t - retention skipped\n"},
      {"the day before", whole - 24h, Level::kInfo, "t", "2026-02-28T07:15:30Z [info] t - retention skipped\n"},
  };
  // The cases run in table order on one thread and so share AppendTime's cached second: the first
  // ones reuse it, and the last ones must replace it, going forwards as well as back.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(Entry{c.time, c.level, c.topic, "retention skipped"}), c.want) << c.name;
  }
}

// Text from outside (a file name, a request field) must not end its entry or begin one
// that reads as the log's own.
TEST(LoggerFormat, AMessageStaysOnItsLine) {
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  };
  using namespace std::string_literals;
  // The nul case needs the s suffix: built from a plain literal, the string would end at the zero
  // byte. UTF-8 bytes stay as they are because AppendMessage compares them as unsigned values, so
  // 0xc3 is above 0x20 and not negative.
  const std::vector<Case> cases{
      {"forged entry", "open a\n2026-03-01T07:15:30Z [error] db - lost", "open a\\n2026-03-01T07:15:30Z [error] db - lost"},
      {"carriage return", "a\rb", "a\\rb"},
      {"nul", "a\0b"s, "a\\x00b"},
      {"escape and delete", "\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"tab kept", "a\tb", "a\tb"},
      {"utf-8 kept", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"backslash kept", "C:\\share", "C:\\share"},
      {"at both ends", "\nx\n", "\\nx\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(Entry{kFixed, Level::kInfo, "t", c.message}), "2026-03-01T07:15:30.25Z [info] t - " + c.want + "\n")
        << c.name;
  }
}

TEST(LoggerLevels, Table) {
  struct Case {
    std::string_view name;
    Level want;
  };
  // The match is exact, so a capital, a space or the printed name "warning" misses the table. A
  // miss gives kPanic, value 0, the lowest threshold there is.
  const std::vector<Case> cases{
      {"panic", Level::kPanic}, {"fatal", Level::kFatal}, {"error", Level::kError}, {"warn", Level::kWarn},
      {"info", Level::kInfo},   {"debug", Level::kDebug}, {"trace", Level::kTrace},
      // Outside the table: only panic entries are written.
      {"warning", Level::kPanic}, {"", Level::kPanic}, {"INFO", Level::kPanic}, {" info", Level::kPanic},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
  EXPECT_EQ(PrintedName(Level::kWarn), "warning");
  // A level's number is also its index in the level table. A row out of place would give a name
  // that parses back to another level, which the round trip catches.
  for (int i = 0; i <= 6; ++i) {
    const auto level = static_cast<Level>(i);
    if (level != Level::kWarn) {
      EXPECT_EQ(PrintedName(level), LevelName(level));
    }
    EXPECT_EQ(ParseLevel(LevelName(level)), level);
  }
}

TEST_F(LoggerTest, WritesEnabledLevelsOnly) {
  auto out = std::make_shared<MemoryWriter>();
  // The threshold is 3, so debug (5) and info (4) stop in Logf, while warn (3) and error (2) pass.
  auto log = NewWithWriter(Level::kWarn, out);
  log->Debug("d {}", 1);
  log->Info("i");
  log->Warn("w {}", "x");
  log->Error("e");
  auto topical = log->WithTopic("share");
  topical->Error("t");
  EXPECT_EQ(out->Lines(), (std::vector<std::string>{"2026-03-01T07:15:30.25Z [warning] - w x\n",
                                                    "2026-03-01T07:15:30.25Z [error] - e\n",
                                                    "2026-03-01T07:15:30.25Z [error] share - t\n"}));
  topical->SetLevel(Level::kDebug);  // copies share the level
  log->Debug("now");
  // The three earlier lines and the debug line that the new level lets through.
  EXPECT_EQ(out->Lines().size(), 4u);
  EXPECT_EQ(log->level(), Level::kDebug);
}

TEST_F(LoggerTest, UnknownLevelWritesOnlyPanic) {
  const fs::path file = dir_ / "warning.log";
  // "warning" is how warn is printed and not a configuration name, so this logger runs at kPanic
  // and even the error below is dropped.
  auto log = New("warning", file.string(), 1, 0, 0);
  log->Error("not written");
  EXPECT_THROW(log->Panic("boom {}", 7), PanicError);
  // Emit flushes after entries of level error and more severe, so the file can be read as soon as
  // the exception is caught.
  EXPECT_EQ(ReadFile(file), "2026-03-01T07:15:30.25Z [panic] - boom 7\n");
}

TEST_F(LoggerTest, PanicThrowsAfterWriting) {
  auto out = std::make_shared<MemoryWriter>();
  auto log = NewWithWriter(Level::kInfo, out)->WithTopic("t");
  try {
    log->Panic("broken {}", "state");
    FAIL() << "no exception";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "broken state");
  }
  // Log passes panic and fatal entries on to Die, so an entry that skips the formatting templates
  // throws as well.
  EXPECT_THROW(log->Log(Level::kPanic, "again"), PanicError);
  EXPECT_EQ(out->Lines().size(), 2u);
}

// The expected text begins at the colon because Die prints the program's own name in front of it;
// time, level and topic are only in the file's line.
TEST_F(LoggerTest, FatalEndsTheProcessAfterWriting) {
  const fs::path file = dir_ / "fatal.log";
  // The reason is on standard error as well, for whoever started the process.
  EXPECT_EXIT(New("info", file.string(), 1, 0, 0)->WithTopic("db")->Fatal("cannot open {}", "x"),
              ::testing::ExitedWithCode(1), ": cannot open x\n");
  // The child process that EXPECT_EXIT runs wrote this line. It is in the file because Die emits
  // and flushes the entry before _Exit, which runs no destructors that could still write it out.
  EXPECT_EQ(ReadFile(file), "2026-03-01T07:15:30.25Z [fatal] db - cannot open x\n");
}

TEST_F(LoggerTest, DebugCopiesToStandardOutputAndInfoDoesNot) {
  // New puts standard output ahead of the file for debug and trace only; info is the control case
  // that must print nothing.
  for (const std::string level : {"debug", "trace", "info"}) {
    const fs::path file = dir_ / (level + ".log");
    auto log = New(level, file.string(), 1, 0, 0)->WithTopic("cloud");
    ::testing::internal::CaptureStdout();
    log->Info("synced {}", 3);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string line = "2026-03-01T07:15:30.25Z [info] cloud - synced 3\n";
    // Without a linger, a caller that finds the file idle writes its line itself, so no flush is
    // needed before reading.
    EXPECT_EQ(ReadFile(file), line) << level;
    EXPECT_EQ(printed, level == "info" ? "" : line) << level;
  }
}

// Fire formats the entry at once because an Entry holds only views of its topic and message, which
// need not outlive the call. It records before it chooses the result, so a failing hook still
// shows that it ran. There is no lock: use it from one thread.
class RecordingHook final : public Hook {
 public:
  std::vector<Level> Levels() const override { return {Level::kError}; }
  Status Fire(const Entry& entry) override {
    fired.push_back(FormatLine(entry));
    return fail ? Failf("hook down") : Ok();
  }
  std::vector<std::string> fired;
  bool fail = false;
};

TEST_F(LoggerTest, HooksFireForTheirLevelsAndFailuresDoNotStopTheLine) {
  auto out = std::make_shared<MemoryWriter>();
  auto log = NewWithWriter(Level::kTrace, out);
  auto hook = std::make_shared<RecordingHook>();
  hook->fail = true;
  // Hooks live in the core that topic copies share, so the entry made by WithTopic below fires
  // this one too.
  log->AddHook(hook);
  auto topical = log->WithTopic("x");
  topical->Info("quiet");
  topical->Error("loud");
  // Info is not among the hook's levels, so one entry fires. The hook's failure is only reported
  // on standard error, and both lines are in the output because Emit writes before it calls hooks.
  EXPECT_EQ(hook->fired, std::vector<std::string>{"2026-03-01T07:15:30.25Z [error] x - loud\n"});
  EXPECT_EQ(out->Lines().size(), 2u);
  // A discarding logger still hands entries to its hooks.
  auto discard = Discard();
  auto seen = std::make_shared<RecordingHook>();
  // Goes nowhere: with no hook yet, Writes is false for a discarding logger, and nothing is kept
  // for a hook added later.
  discard->Error("before the hook");
  discard->AddHook(seen);
  discard->WithTopic("y")->Error("after the hook");
  EXPECT_EQ(seen->fired, std::vector<std::string>{"2026-03-01T07:15:30.25Z [error] y - after the hook\n"});
}

TEST_F(LoggerTest, DiscardAcceptsEverything) {
  auto log = Discard();
  log->Trace("t {}", 1);
  log->Error("e");
  // Die asks only whether the level is enabled and then throws, so a panic is not swallowed by a
  // logger that drops its lines.
  EXPECT_THROW(log->Panic("p"), PanicError);
}

// Callers skip building a line's arguments when the entry would go nowhere.
TEST_F(LoggerTest, WritesSaysWhetherAnEntryGoesAnywhere) {
  auto file = NewWithWriter(Level::kInfo, std::make_shared<MemoryWriter>());
  EXPECT_TRUE(file->Writes(Level::kInfo));
  EXPECT_FALSE(file->Writes(Level::kDebug));
  auto discard = Discard();
  EXPECT_FALSE(discard->Writes(Level::kError));
  // Enabled looks at the level alone, while Writes also wants somewhere for the entry to go. One
  // hook is enough for that, whatever levels it names.
  EXPECT_TRUE(discard->Enabled(Level::kError));
  discard->AddHook(std::make_shared<RecordingHook>());
  EXPECT_TRUE(discard->Writes(Level::kError));
}

TEST_F(LoggerTest, RotationNamesAndMaxBackups) {
  const fs::path file = dir_ / "app.log";
  auto writer = GenWriter(Config{file.string(), 1, 2, 0});
  for (char c : std::string("abcd")) {
    // Each line is 600 KiB with its line feed. Two would make 1200 KiB, past the limit of 1024, so
    // each line after the first rotates the file.
    ASSERT_TRUE(writer->Write(std::string(600 * 1024 - 1, c) + "\n"));
  }
  // Four lines of 600 KiB in 1 MiB files: three rotations in the same millisecond get
  // successive millisecond stamps; the oldest goes beyond max_backups.
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"app.log", "app-2026-03-01T07-15-30.251.log",
                                                "app-2026-03-01T07-15-30.252.log"}));
  // The clock stands at .250, so 'a' was renamed to .250, 'b' to .251 and 'c' to .252. Two backups
  // are kept, so 'a' is gone, and 'd' is still in the live file.
  EXPECT_EQ(ReadFile(file)[0], 'd');
  EXPECT_EQ(ReadFile(dir_ / "app-2026-03-01T07-15-30.252.log")[0], 'c');
  EXPECT_EQ(ReadFile(dir_ / "app-2026-03-01T07-15-30.251.log")[0], 'b');
}

TEST_F(LoggerTest, RotationKeepsAppendingToAnExistingFile) {
  const fs::path file = dir_ / "sub" / "app.log";
  // Each writer lives for one statement, so the second has to open what the first left and append
  // to it. Nothing here creates "sub"; the writer must.
  ASSERT_TRUE(GenWriter(Config{file.string(), 1, 0, 0})->Write("one\n"));
  ASSERT_TRUE(GenWriter(Config{file.string(), 1, 0, 0})->Write("two\n"));
  EXPECT_EQ(ReadFile(file), "one\ntwo\n");
  // An existing file that the next line would overflow is rotated on open.
  ASSERT_TRUE(GenWriter(Config{file.string(), 1, 0, 0})->Write(std::string(1024 * 1024 - 4, 'x')));
  // The file held 8 bytes, and 8 + 1048572 = 1048580 is 4 over the limit of 1048576.
  EXPECT_EQ(Names(dir_ / "sub"), (std::set<std::string>{"app.log", "app-2026-03-01T07-15-30.250.log"}));
}

TEST_F(LoggerTest, RotationRemovesFilesBeyondMaxAge) {
  const fs::path file = dir_ / "app.log";
  // All five files are created now, so only the time in the name can tell their ages apart. The
  // last three must survive at any age: one has no readable time, one another base name and one
  // another extension.
  for (const char* name : {"app-2026-02-19T07-15-30.250.log",  // ten days old
                           "app-2026-02-27T07-15-30.250.log",  // two days old
                           "app-notatime.log", "other-2026-02-19T07-15-30.250.log", "app-2026-02-19T07-15-30.250.txt"}) {
    std::ofstream(dir_ / name) << "old\n";
  }
  // There is no app.log yet and so nothing to rotate; opening the file is enough to clear out old
  // ones.
  ASSERT_TRUE(GenWriter(Config{file.string(), 1, 0, 7})->Write("new\n"));
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"app.log", "app-2026-02-27T07-15-30.250.log", "app-notatime.log",
                                                "other-2026-02-19T07-15-30.250.log",
                                                "app-2026-02-19T07-15-30.250.txt"}));
}

TEST_F(LoggerTest, LineLargerThanMaxSizeGoesWholeIntoItsOwnFile) {
  const fs::path file = dir_ / "big.log";
  auto writer = GenWriter(Config{file.string(), 1, 0, 0});
  // 1536 KiB and a line feed, over the 1 MiB limit by itself. It must neither be split nor share a
  // file with the lines before and after it.
  const std::string huge = std::string(1536 * 1024, 'h') + "\n";
  ASSERT_TRUE(writer->Write("before\n"));
  ASSERT_TRUE(writer->Write(huge));
  EXPECT_EQ(ReadFile(file), huge);
  // A second later, the huge file's rotation gets the stamp 31.250; with the clock still, it would
  // take the next free millisecond after 30.250.
  g_now = kFixed + 1s;
  ASSERT_TRUE(writer->Write("after\n"));
  EXPECT_EQ(ReadFile(file), "after\n");
  EXPECT_EQ(ReadFile(dir_ / "big-2026-03-01T07-15-30.250.log"), "before\n");
  EXPECT_EQ(ReadFile(dir_ / "big-2026-03-01T07-15-31.250.log"), huge);
}

TEST_F(LoggerTest, UnusableFileNamesFail) {
  // A directory holds the log's name. The writer must refuse it and leave it where it is, which
  // the last check confirms.
  fs::create_directory(dir_ / "folder.log");
  struct Case {
    std::string filename;
    std::string want;
  };
  const std::vector<Case> cases{
      {"", "log file name is empty"},
      {(dir_ / "folder.log").string(), "open log file " + (dir_ / "folder.log").string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    // The file is opened on the first line, so a bad name shows up in Write and not in GenWriter.
    auto st = GenWriter(Config{c.filename, 1, 0, 0})->Write("x\n");
    ASSERT_FALSE(st) << c.filename;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.log"));
}

// A lingering file's writing thread, started by its first line on whichever thread
// writes it, has a name of its own.
TEST_F(LoggerTest, FlusherThreadIsNamed) {
  // Must be zero first, so that the one thread counted below can only be the one this logger's
  // first line started.
  EXPECT_EQ(pellix::testing::ThreadsNamed("log-flush"), 0);
  // With a linger above zero even a line that finds the file idle is queued, so the first line
  // already needs the thread.
  auto log = NewWithWriter(Level::kInfo, GenWriter(Config{(dir_ / "named.log").string(), 64, 0, 0, 2ms}));
  log->Info("first line");
  EXPECT_EQ(pellix::testing::ThreadsNamed("log-flush"), 1);
}

// The writing thread ends once it has had nothing to write for a while; the next line
// starts another, and every line is in the file.
TEST_F(LoggerTest, AnIdleFlusherThreadEndsAndTheNextLineStartsAnother) {
  const fs::path file = dir_ / "idle.log";
  auto log = NewWithWriter(Level::kInfo, GenWriter(Config{file.string(), 64, 0, 0, 2ms}));
  log->Info("first line");
  EXPECT_EQ(pellix::testing::ThreadsNamed("log-flush"), 1);
  // The thread has to be gone before the second line, which would otherwise just go to the running
  // thread and leave the restart untested.
  ASSERT_TRUE(pellix::testing::Eventually([] { return pellix::testing::ThreadsNamed("log-flush") == 0; }, 60s))
      << "the idle writing thread stays";
  log->Info("second line");
  EXPECT_EQ(pellix::testing::ThreadsNamed("log-flush"), 1);
  // A lingering line may still be in the queue, so the file is read only after the flush.
  FlushAll();
  const std::string text = ReadFile(file);
  EXPECT_NE(text.find("first line"), std::string::npos) << text;
  EXPECT_NE(text.find("second line"), std::string::npos) << text;
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  const fs::path file = dir_ / "busy.log";
  auto log = New("info", file.string(), 1, 0, 0);
  // At most ten threads: the checks below read a thread's number from a single digit.
  constexpr int kThreads = 8, kLines = 150;
  {
    // The threads join at the end of this block, so each line has been handed over before FlushAll
    // runs.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto topical = log->WithTopic(fmt::format("w{}", t));
        for (int i = 0; i < kLines; ++i) topical->Info("{}:{}", i, std::string(2000, static_cast<char>('a' + t)));
      });
    }
  }
  FlushAll();
  std::multiset<std::string> seen;
  // 1200 lines of over 2000 bytes pass 2.4 million bytes, so the 1 MiB limit spreads them over at
  // least three files, and all have to be read.
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::istringstream in(ReadFile(e.path()));
    for (std::string line; std::getline(in, line);) {
      const auto dash = line.find(" - ");
      ASSERT_NE(dash, std::string::npos) << line.substr(0, 80);
      // In "[info] w3 - 17:ddd", dash is the space after w3. The search back from there finds the
      // space before w3, so topic_at is the 'w' and the digit follows it. Looking for the colon
      // from dash on skips those in the time. The key kept is "w3 - 17".
      const auto topic_at = line.rfind(' ', dash - 1) + 1;
      const int t = line[topic_at + 1] - '0';
      const auto colon = line.find(':', dash);
      ASSERT_EQ(line.substr(colon + 1), std::string(2000, static_cast<char>('a' + t))) << line.substr(0, 80);
      seen.insert(line.substr(topic_at, colon - topic_at));
    }
  }
  // The count shows that no line is missing; the set, which drops repeats, has the same size only
  // if none was written twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

// Lines written while another write is under way (every line, on a file with a linger)
// are queued; each way of ending the queue puts every one of them in the file, in each
// thread's order.
TEST_F(LoggerTest, QueuedLinesReachTheFile) {
  enum class End { kErrorLine, kFlushAll, kDestroyed, kFatal, kLingerPasses };
  struct Case {
    const char* name;
    End end;
    std::chrono::milliseconds linger;
  };
  std::vector<Case> cases;
  // Each way of ending runs with both: at 0 ms only lines that meet a write under way are queued,
  // at 2 ms every line is.
  for (auto linger : {0ms, 2ms}) {
    cases.push_back({"an error line flushes what came before it", End::kErrorLine, linger});
    cases.push_back({"FlushAll", End::kFlushAll, linger});
    cases.push_back({"the logger's end", End::kDestroyed, linger});
    cases.push_back({"a fatal line", End::kFatal, linger});
  }
  cases.push_back({"the flusher writes a lingering file's lines unasked", End::kLingerPasses, 2ms});
  constexpr int kThreads = 8, kLines = 400;
  // Returns only when its threads have joined, so all lines have been given to the logger before a
  // case ends the queue.
  auto write_all = [&](const LoggerPtr& log) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log->Info("w{} {:04}", t, i);
      });
    }
  };
  auto open = [](const fs::path& file, std::chrono::milliseconds linger) {
    // 64 MB is far more than these 3200 short lines need, so nothing rotates and one file holds
    // them all.
    return NewWithWriter(Level::kInfo, GenWriter(Config{file.string(), 64, 0, 0, linger}));
  };
  for (const auto& c : cases) {
    const std::string name = fmt::format("{} (linger {})", c.name, c.linger.count());
    const fs::path file = dir_ / fmt::format("{}-{}.log", static_cast<int>(c.end), c.linger.count());
    // The child opens the log and writes every line itself, because the queue and the flusher
    // thread must belong to the process that Fatal ends.
    if (c.end == End::kFatal) {
      EXPECT_EXIT(
          {
            auto log = open(file, c.linger);
            write_all(log);
            log->Fatal("last");
          },
          ::testing::ExitedWithCode(1), "");
    } else {
      auto log = open(file, c.linger);
      write_all(log);
      // Error flushes at the end of Emit. Further down, reset drops the last reference to the
      // logger, and with it the writer, which has to write out what is queued.
      if (c.end == End::kErrorLine) log->Error("last");
      if (c.end == End::kFlushAll) FlushAll();
      if (c.end == End::kDestroyed) log.reset();
      if (c.end == End::kLingerPasses) {
        // No flush asked for: the lines arrive on their own, the logger still alive.
        auto lines = [&] {
          const std::string text = ReadFile(file);
          return std::count(text.begin(), text.end(), '\n');
        };
        // Without a deadline, lines that never arrive would hang the test; this way the loop ends
        // and the total below fails.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (lines() < kThreads * kLines && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(1ms);
        }
      }
      if (c.end != End::kErrorLine && c.end != End::kLingerPasses) log = nullptr;
    }
    std::istringstream in(ReadFile(file));
    std::vector<int> next(kThreads, 0);
    int total = 0;
    for (std::string line; std::getline(in, line);) {
      // In " - w3 0017" the thread's digit is 4 past the match and its line number 6 past it. The
      // closing "last" line has no such match and is skipped. Each thread's numbers must run 0, 1,
      // 2 without a gap, which checks order and loss at once.
      const auto at = line.find(" - w");
      if (at == std::string::npos) continue;
      const int t = line[at + 4] - '0';
      EXPECT_EQ(std::stoi(line.substr(at + 6)), next[t]++) << name;
      ++total;
    }
    EXPECT_EQ(total, kThreads * kLines) << name;
  }
}

// A lingering file's callers never wait for the file: while it takes no lines (its
// reader does not read), lines past the queue's room are dropped and the callers go on;
// what was taken arrives whole and in order once the file moves again.
TEST_F(LoggerTest, LingeringFileNeverMakesItsCallersWait) {
  const fs::path fifo = dir_ / "stalled.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end comes first: opening a FIFO for writing without a reader blocks or fails,
  // while a non-blocking open for reading succeeds at once. Nobody reads from it yet, so the pipe
  // fills up and stalls the writer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto writer = GenWriter(Config{fifo.string(), 1024, 0, 0, 2ms});
  const std::string payload(1000, 'x');
  constexpr int kLines = 16384;  // 16 MiB: far more than the pipe and the queue hold
  std::promise<void> done;
  auto finished = done.get_future();
  std::jthread caller([&] {
    for (int i = 0; i < kLines; ++i) (void)writer->Write(fmt::format("{:05} {}\n", i, payload));
    done.set_value();
  });
  // Generous: a caller that waits for the file would not finish while nobody reads.
  EXPECT_EQ(finished.wait_for(60s), std::future_status::ready) << "a caller waited for a file that takes no lines";
  std::string got;
  std::atomic<bool> closed{false};
  // Starts even when the wait above ran out: reading frees a caller that is stuck, so the join
  // below can end.
  std::jthread drain([&] {
    char buf[65536];
    for (;;) {
      pollfd p{reader, POLLIN, 0};
      ::poll(&p, 1, 100);
      // An empty pipe gives -1 here and the loop polls again. Zero means only that no writer holds
      // the pipe open, so it counts as the end only once closed is set.
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      if (n == 0 && closed) return;  // the writer's end is closed and everything read
    }
  });
  caller.join();
  // The flush needs the drain thread still reading, as a full pipe takes nothing more. Then the
  // writer goes, then closed is set, and got is read only after the join, so it needs no lock.
  EXPECT_TRUE(writer->Flush());
  writer.reset();  // closes the writing end
  closed = true;
  drain.join();
  ::close(reader);
  std::istringstream in(got);
  int lines = 0, last = -1;
  for (std::string line; std::getline(in, line); ++lines) {
    // Five digits, a space and the payload: 1006 bytes once getline has taken the line feed.
    ASSERT_EQ(line.size(), 6 + payload.size()) << "line " << lines << " is not whole";
    const int n = std::stoi(line.substr(0, 5));
    // Dropped lines leave gaps, so the numbers need only rise, not follow one another.
    EXPECT_GT(n, last) << "out of order";
    last = n;
  }
  EXPECT_GT(lines, 0);
  EXPECT_LT(lines, kLines) << "no line was dropped, so the queue never filled";
  // The first line met an empty queue, so it cannot be among those dropped.
  EXPECT_EQ(got.substr(0, 6), "00000 ");
}

// Rotation works on queued lines as on lines written one by one: no file passes the
// limit, and nothing is lost across the rotations.
TEST_F(LoggerTest, QueuedLinesRotate) {
  const fs::path file = dir_ / "rot.log";
  {
    // No FlushAll here: the threads are declared after log and join first, then the logger's end
    // must write out what is still queued.
    auto log = New("info", file.string(), 1, 0, 0);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          // Four threads set one clock, so it jumps between seconds and also backwards. Rotated
          // names must stay distinct all the same, or one file would replace another and its lines
          // would be missing from the total.
          g_now = kFixed + std::chrono::milliseconds(t * 1000 + i);
          log->Info("{}", std::string(1000, 'r'));
        }
      });
    }
  }
  std::size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    // 2000 lines of over 1000 bytes do not fit into one file of 1 MiB, so at least one rotation
    // took place.
    EXPECT_LE(fs::file_size(e.path()), 1024u * 1024u) << e.path();
    std::istringstream in(ReadFile(e.path()));
    for (std::string line; std::getline(in, line);) ++lines;
  }
  EXPECT_EQ(lines, 2000u);
}

}  // namespace
}  // namespace pellix::logger
