#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "internal/smbaudit/fixture_test.h"

namespace tavix::smbaudit {
namespace {

using namespace std::chrono_literals;
using pellix::testing::Eventually;
using testing::Audit;
using testing::kData;
using testing::Listener;

std::string Connect(std::int64_t pid, std::string_view user = "alice", std::string_view ip = "10.0.0.5") {
  return Audit(pid, fmt::format("{}|{}|laptop|connect|ok|team", user, ip));
}

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Listening(const Listener& l) { return l.Logged("smb audit service listening on " + l.Socket()); }

TEST(Listener, ReadsLinesOfRootPeersAndRemovesTheSocketOnStop) {
  Listener l;
  // A leftover socket file of an earlier run is removed before listening.
  std::filesystem::create_directories(l.dir.path());
  { std::ofstream(l.Socket()) << "stale"; }
  l.Start();
  ASSERT_TRUE(Eventually([&] { return Listening(l); }));
  struct stat st {};
  ASSERT_EQ(::stat(l.Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  int fd = Dial(l.Socket());
  ASSERT_GE(fd, 0);
  // A malformed line between two good ones drops only itself; a CR before the LF goes,
  // and a last line without line feed still counts.
  WriteAll(fd, Connect(1, "alice") + "\r\n{broken\n" + Connect(2, "bob") + "\n" + Connect(3, "alice", "10.0.0.6"));
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return l.rec->Count() == 3; }));
  EXPECT_TRUE(l.Logged("dropping malformed audit envelope: "));
  EXPECT_EQ(l.svc->SessionCount(), 3u);

  l.svc->Stop();
  EXPECT_FALSE(std::filesystem::exists(l.Socket())) << "Stop removes the socket";
  EXPECT_TRUE(l.Logged("smb audit service stopped"));
}

// The threads of this process, from the kernel's list of them.
std::size_t ProcessThreads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Sessions cost no thread: 300 server processes, each writing on connections of its own
// that stay open (an idle session) and each with events waiting in its buffer, are read
// and drained by the service's two threads; the events are all reported, each once.
TEST(Listener, ManySessionsAndConnectionsAreServedByTwoThreads) {
  Listener l;
  l.Start();
  ASSERT_TRUE(Eventually([&] { return Listening(l); }));
  const std::size_t before = ProcessThreads();
  std::vector<int> open;
  constexpr int kSessions = 300;
  for (int pid = 1000; pid < 1000 + kSessions; ++pid) {
    int fd = Dial(l.Socket());
    ASSERT_GE(fd, 0);
    // An address of each: the same record of one user and address within 3 s counts once.
    const std::string ip = fmt::format("10.0.{}.{}", pid / 250, pid % 250);
    WriteAll(fd, Connect(pid, "alice", ip) + "\n" +
                     Audit(pid, fmt::format("alice|{}|laptop|create_file|ok|0x1|file|create|{}/f{}.txt", ip, kData, pid)) +
                     "\n");
    open.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] { return l.svc->SessionCount() == static_cast<std::size_t>(Service::kMaxSessions); }));
  EXPECT_EQ(l.svc->ThreadCount(), 2u);
  EXPECT_LE(ProcessThreads(), before + 1) << "no thread per session or connection";
  for (int fd : open) ::close(fd);
  const auto reports = l.StopAndReports();
  // Every connect and every created file, each reported once.
  std::map<std::string, int> seen;
  for (const auto& r : reports) ++seen[r];
  for (const auto& [line, times] : seen) EXPECT_EQ(times, 1) << line;
  EXPECT_GE(seen.size(), static_cast<std::size_t>(kSessions)) << "a connect of each session at least";
}

// One client putting many small files: the server writes the records of thousands of
// creations in one burst on one connection, far more than a session's buffer holds, while
// the drainer is busy with another session's report. Not one is lost to an overflow, each
// is reported once, and in the order the files were made.
TEST(Listener, ABurstOfRecordsLargerThanTheBufferLosesNone) {
  Listener l;
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, released = false;
  l.rec->before_add = [&](const std::string& line) {
    if (line.find("/held.txt") == std::string::npos) return;
    std::unique_lock lock(mu);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  l.Start();
  ASSERT_TRUE(Eventually([&] { return Listening(l); }));
  // Another process's creation, old enough for the drainer's next tick, whose report
  // keeps the drainer until the end of the burst.
  l.Feed({Audit(76, fmt::format("alice|10.0.0.5|laptop|create_file|ok|0x1|file|create|{}/held.txt", kData)),
          Audit(76, fmt::format("alice|10.0.0.5|laptop|close|ok|{}/held.txt", kData))});
  l.clock.Advance(3s);
  const bool held = Eventually([&] {
    std::lock_guard lock(mu);
    return holding;
  }, 60s);
  if (!held) release();
  ASSERT_TRUE(held) << "the drainer did not take the aged event";

  constexpr int kFiles = 5000;
  std::string burst;
  for (int i = 0; i < kFiles; ++i) {
    burst += Audit(77, fmt::format("alice|10.0.0.5|laptop|create_file|ok|0x1|file|create|{}/f{:05}.txt", kData, i));
    burst += '\n';
    burst += Audit(77, fmt::format("alice|10.0.0.5|laptop|close|ok|{}/f{:05}.txt", kData, i));
    burst += '\n';
  }
  int fd = Dial(l.Socket());
  if (fd < 0) release();
  ASSERT_GE(fd, 0);
  WriteAll(fd, burst);
  ::close(fd);
  // The buffer keeps at most its mark's events back while records come in; the rest are
  // reported as the reader goes, the drainer still held.
  const bool reported = Eventually([&] { return l.rec->Count() >= kFiles - EventBuffer::kSignalAbove; }, 120s);
  release();
  EXPECT_TRUE(reported) << l.rec->Count() << " reported while the drainer was held";
  // The rest comes out as the reader reaches the burst's end and the buffer ages: all of it
  // is reported while the service runs, the held file's report among it.
  EXPECT_TRUE(Eventually([&] {
    l.clock.Advance(1s);
    return l.rec->Count() >= static_cast<std::size_t>(kFiles) + 1;
  }, 120s)) << l.rec->Count() << " of " << kFiles + 1 << " reported";
  const auto reports = l.StopAndReports();
  EXPECT_FALSE(l.Logged("smbaudit event buffer overflow")) << l.Count("smbaudit event buffer overflow") << " lost";
  std::vector<std::string> burst_reports;
  for (const auto& r : reports) {
    if (r.find("/held.txt") == std::string::npos) burst_reports.push_back(r);
  }
  ASSERT_EQ(burst_reports.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(burst_reports[i], fmt::format("upload id-alice {}/f{:05}.txt", kData, i)) << "report " << i;
  }
}

TEST(Listener, APeerThatIsNotRootIsRefusedWithItsCredentials) {
  Listener l;
  ::chmod(l.dir.path().c_str(), 0755);
  l.Start();
  ASSERT_TRUE(Eventually([&] { return Listening(l); }));
  const auto line = Connect(7) + "\n";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int fd = Dial(l.Socket());
    if (fd < 0) ::_exit(3);
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char c;
    (void)!::read(fd, &c, 1);  // until the listener closes the connection
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not connect";
  ASSERT_TRUE(Eventually([&] { return l.Logged("rejecting smb audit peer: untrusted peer uid=65534 gid=65534 pid="); }));
  EXPECT_EQ(l.rec->Count(), 0u) << "nothing of that connection was read";
  EXPECT_EQ(l.svc->SessionCount(), 0u);
  l.svc->Stop();
}

TEST(Listener, AnOverlongLineEndsTheConnectionButNotTheSession) {
  Listener l;
  l.Start();
  ASSERT_TRUE(Eventually([&] { return Listening(l); }));
  int fd = Dial(l.Socket());
  ASSERT_GE(fd, 0);
  WriteAll(fd, Audit(5, "alice|10.0.0.5|laptop|create_file|ok|0x1|dir|create|" + kData + "/a") + "\n");
  // Exactly 1 MiB with its line feed still passes; one byte more ends the connection.
  std::string filler = Audit(5, "alice|10.0.0.5|laptop|mkdirat|ok|");
  filler.insert(filler.size() - 2, std::string(kMaxLineBytes - 1 - filler.size(), 'x'));
  ASSERT_EQ(filler.size() + 1, kMaxLineBytes);
  WriteAll(fd, filler + "\n");
  ASSERT_TRUE(Eventually([&] { return l.Logged("got an unhandled smb audit event"); }));
  std::string huge = filler;
  huge.insert(huge.size() - 2, "y");
  // The listener may close the connection while this is still being written.
  (void)::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
  (void)::send(fd, "\n", 1, MSG_NOSIGNAL);
  ASSERT_TRUE(Eventually([&] { return l.Logged("read from connection failed: "); }));
  ::close(fd);
  EXPECT_EQ(l.svc->SessionCount(), 1u);
  // A new connection of the same process continues the same session.
  fd = Dial(l.Socket());
  ASSERT_GE(fd, 0);
  WriteAll(fd, Audit(5, "alice|10.0.0.5|laptop|create_file|ok|0x1|dir|create|" + kData + "/b") + "\n" +
                  Audit(5, "alice|10.0.0.5|laptop|mkdirat|ok") + "\n");
  ::close(fd);
  // The second unhandled record of the test shows that the line before it was read.
  ASSERT_TRUE(Eventually([&] { return l.Count("got an unhandled smb audit event") == 2; }));
  l.svc->Stop();
  EXPECT_EQ(l.rec->Lines(), (std::vector<std::string>{"create id-alice " + kData + "/a", "create id-alice " + kData + "/b"}));
  EXPECT_EQ(l.users->fetches, 1) << "one session resolved its user once";
}

TEST(Listener, ListeningRetriesBackOffFromOneToThirtySeconds) {
  Listener l;
  Options opt;
  opt.socket = (l.dir.path() / "missing" / "audit.sock").string();
  l.Start(std::move(opt));
  ASSERT_TRUE(Eventually([&] { return l.clock.Sleeps().size() >= 7; }));
  auto sleeps = l.clock.Sleeps();
  sleeps.resize(7);
  EXPECT_EQ(sleeps, (std::vector<pellix::clock::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_TRUE(l.Logged("listen on " + (l.dir.path() / "missing" / "audit.sock").string() + " failed, retrying in 1s: "));
  EXPECT_TRUE(l.Logged("failed, retrying in 30s: "));
  std::filesystem::create_directories(l.dir.path() / "missing");
  ASSERT_TRUE(Eventually([&] { return l.Logged("smb audit service listening on "); }));
  l.svc->Stop();
}

TEST(Listener, StartTwiceStartsOnceAndStopWithoutStartDoesNothing) {
  Listener l;
  l.Start();
  l.svc->Start();
  EXPECT_TRUE(l.Logged("smb audit service already started"));
  l.svc->Stop();
  l.svc->Stop();
  int stopped = 0;
  for (const auto& line : l.log_lines->Lines()) stopped += line.find("smb audit service stopped") != std::string::npos;
  EXPECT_EQ(stopped, 1);

  Service idle({.socket = (l.dir.path() / "idle.sock").string(), .users = l.users});  // nobody is looked up
  idle.Stop();  // nothing started: returns at once
}

TEST(Sessions, ExpiredSessionsEndInTheBackgroundEverySweepPeriod) {
  Listener l;
  l.Start({.session_sweep = 10ms});
  l.Feed({Audit(9, "alice|10.0.0.5|laptop|create_file|ok|0x1|dir|create|" + kData + "/a")});
  ASSERT_EQ(l.svc->SessionCount(), 1u);
  l.clock.Advance(30min);
  // Nobody calls ExpireSessions: the periodic sweep ends the session and its drainer reports.
  ASSERT_TRUE(Eventually([&] { return l.svc->SessionCount() == 0; }));
  ASSERT_TRUE(Eventually([&] { return l.rec->Count() == 1; }));
  EXPECT_EQ(l.rec->Lines().front(), "create id-alice " + kData + "/a");
}

TEST(Sessions, AnIdleSessionExpiresAndEmitsItsBuffer) {
  Listener l;
  l.Start();
  l.Feed({Audit(9, "alice|10.0.0.5|laptop|create_file|ok|0x1|dir|create|" + kData + "/a")});
  EXPECT_EQ(l.svc->SessionCount(), 1u);
  l.clock.Advance(30min - 1s);
  l.svc->ExpireSessions();
  EXPECT_EQ(l.svc->SessionCount(), 1u);
  // A record restarts the lifetime.
  l.Feed({Audit(9, "alice|10.0.0.5|laptop|mkdirat|ok")});
  l.clock.Advance(30min - 1s);
  l.svc->ExpireSessions();
  EXPECT_EQ(l.svc->SessionCount(), 1u);
  l.clock.Advance(1s);
  l.svc->ExpireSessions();
  EXPECT_EQ(l.svc->SessionCount(), 0u);
  ASSERT_TRUE(Eventually([&] { return l.rec->Count() == 1; })) << "the drainer's final drain reports the creation";
  EXPECT_EQ(l.rec->Lines().front(), "create id-alice " + kData + "/a");
  // A later record starts a fresh session with no resolved user.
  l.Feed({Audit(9, "bob|10.0.0.5|laptop|create_file|ok|0x1|dir|create|" + kData + "/b")});
  EXPECT_EQ(l.StopAndReports().back(), "create id-bob " + kData + "/b");
}

TEST(Sessions, The257thProcessPushesOutTheLeastRecentlyUsed) {
  Listener l;
  l.Start();
  for (int pid = 1; pid <= 256; ++pid) {
    l.Feed({Audit(pid, fmt::format("alice|10.0.0.5|laptop|create_file|ok|0x1|dir|create|{}/p{}", kData, pid))});
  }
  l.Feed({Audit(1, "alice|10.0.0.5|laptop|mkdirat|ok")});  // pid 1 used again: pid 2 is now the oldest
  EXPECT_EQ(l.svc->SessionCount(), 256u);
  l.Feed({Audit(257, "alice|10.0.0.5|laptop|mkdirat|ok")});
  EXPECT_EQ(l.svc->SessionCount(), 256u);
  ASSERT_TRUE(Eventually([&] { return l.rec->Count() == 1; }));
  EXPECT_EQ(l.rec->Lines().front(), "create id-alice " + kData + "/p2") << "the pushed-out session drained";
  EXPECT_EQ(l.StopAndReports().size(), 256u);
}

}  // namespace
}  // namespace tavix::smbaudit
