#include "cmd/nicewrap/launcher/launcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nicewrap {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

struct Ran {
  pid_t pid = -1;
  int code = -1;
  std::string out;
  std::string err;
};

// Starts `path` as argv[0] = `path` with the arguments and environment given, and
// collects both output streams and the exit status.
Ran Start(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Ran r;
  r.pid = ::fork();
  if (r.pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open_streams = 2;
  while (open_streams > 0 && ::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      } else {
        into[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(r.pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The stand-in's "key=value" lines.
struct Report {
  std::string pid, nice, cpus;
  std::vector<std::string> env, args;
};
Report Parse(const std::string& out) {
  Report r;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (key == "pid") r.pid = value;
    if (key == "nice") r.nice = value;
    if (key == "cpus") r.cpus = value;
    if (key == "env") r.env.push_back(value);
    if (key == "arg") r.args.push_back(value);
  }
  return r;
}

// CPUs 1 to 3 as far as this machine lets a process run on them: "" when none of them.
// Asked of the kernel one CPU at a time on a thread of its own (affinity is per thread),
// since the caller's own mask may be narrower than what the launcher is allowed (a test
// run pinned with taskset elsewhere).
std::string ExpectedCpus() {
  std::string list;
  for (int cpu = 1; cpu <= 3; ++cpu) {
    bool allowed = false;
    std::thread([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      allowed = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }).join();
    if (allowed) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  }
  return list;
}

const std::vector<std::string> kCallerEnv{"HOME=/root", "PATH=/usr/bin:/bin", "FFREPORT=file=/tmp/x.log", "LANG=C.UTF-8"};

class Launcher : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nicewrap-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A folder holding a copy of the launcher and, when asked, the stand-in as "ffmpeg".
  std::string Folder(const std::string& name, bool with_transcoder) {
    const std::string dir = root_ + "/" + name;
    fs::create_directories(dir);
    fs::copy_file(NICEWRAP_PATH, dir + "/nicewrap");
    if (with_transcoder) fs::copy_file(STANDIN_PATH, dir + "/ffmpeg");
    return dir;
  }

  std::string root_;
};

TEST_F(Launcher, BecomesTheTranscoderBesideItAtLowestPriorityOffCpuZero) {
  const std::string dir = Folder("bin", true);
  const std::vector<std::string> args{"-i", "in put.mkv", "", "-vf", "scale=iw/2:-1", "$HOME", "caf\xC3\xA9", "--exit=7"};
  const Ran ran = Start(dir + "/nicewrap", args, kCallerEnv);
  const std::string cpus = ExpectedCpus();
  if (cpus.empty()) {  // none of CPUs 1 to 3 here: refused, nothing started
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, "");
    return;
  }
  const Report got = Parse(ran.out);
  EXPECT_EQ(ran.code, 7);  // the transcoder's own status
  EXPECT_EQ(ran.err, "stand-in transcoder\n");
  EXPECT_EQ(got.pid, std::to_string(ran.pid));
  EXPECT_EQ(got.nice, "19");
  EXPECT_EQ(got.cpus, cpus);
  EXPECT_THAT(got.env, IsEmpty());
  std::vector<std::string> want{dir + "/ffmpeg"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_THAT(got.args, ElementsAreArray(want));
}

TEST_F(Launcher, WhereTheTranscoderIsTakenFrom) {
  if (ExpectedCpus().empty()) GTEST_SKIP() << "none of CPUs 1 to 3 on this machine";
  const std::string bin = Folder("bin", true);
  // Started through a link in a folder with a transcoder of its own: the launcher's own
  // folder counts, not the link's.
  const std::string links = Folder("links", true);
  fs::remove(links + "/nicewrap");
  fs::create_symlink(bin + "/nicewrap", links + "/nicewrap");
  // The transcoder may itself be a link.
  const std::string linked = Folder("linked", false);
  fs::create_symlink(bin + "/ffmpeg", linked + "/ffmpeg");
  struct Case {
    const char* name;
    std::string launcher;
    std::vector<std::string> args;
    std::vector<std::string> want_args;
  };
  const Case cases[] = {
      {"beside the launcher", bin + "/nicewrap", {"-version"}, {bin + "/ffmpeg", "-version"}},
      {"through a link elsewhere", links + "/nicewrap", {"-version"}, {bin + "/ffmpeg", "-version"}},
      {"no arguments", bin + "/nicewrap", {}, {bin + "/ffmpeg"}},
      {"transcoder is a link", linked + "/nicewrap", {"-y"}, {linked + "/ffmpeg", "-y"}},
  };
  for (const auto& c : cases) {
    const Ran ran = Start(c.launcher, c.args, kCallerEnv);
    EXPECT_EQ(ran.code, 0) << c.name << ": " << ran.err;
    EXPECT_THAT(Parse(ran.out).args, ElementsAreArray(c.want_args)) << c.name;
  }
}

TEST_F(Launcher, ExitsWithTwoWhenTheTranscoderCannotBeStarted) {
  const std::string missing = Folder("missing", false);
  const std::string folder = Folder("folder", false);
  fs::create_directory(folder + "/ffmpeg");
  const std::string plain = Folder("plain", false);
  fs::copy_file(STANDIN_PATH, plain + "/ffmpeg");
  fs::permissions(plain + "/ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
  const std::string dangling = Folder("dangling", false);
  fs::create_symlink(root_ + "/nowhere", dangling + "/ffmpeg");
  struct Case {
    const char* name;
    std::string dir;
    std::string err;  // part of standard error
  };
  const Case cases[] = {
      {"no transcoder", missing, "stat " + missing + "/ffmpeg: No such file or directory"},
      {"a folder named ffmpeg", folder, "exec " + folder + "/ffmpeg"},
      {"a file that cannot run", plain, "exec " + plain + "/ffmpeg: Permission denied"},
      {"a dangling link", dangling, "stat " + dangling + "/ffmpeg: No such file or directory"},
  };
  for (const auto& c : cases) {
    const Ran ran = Start(c.dir + "/nicewrap", {"-i", "x"}, kCallerEnv);
    EXPECT_EQ(ran.code, 2) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
    EXPECT_THAT(ran.err, HasSubstr(c.err)) << c.name;
  }
}

TEST(CheckFFmpegExecutable, JoinsTheFolderAndAsksOnlyWhetherTheFileExists) {
  char tmpl[] = "/tmp/nicewrap-check-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto absent = CheckFFmpegExecutable(dir);
  EXPECT_EQ(absent.path, dir + "/ffmpeg");
  ASSERT_TRUE(absent.stat_error.has_value());
  EXPECT_THAT(*absent.stat_error, HasSubstr("No such file or directory"));
  ::close(::creat((dir + "/ffmpeg").c_str(), 0600));  // not executable: still passes
  EXPECT_FALSE(CheckFFmpegExecutable(dir).stat_error.has_value());
  EXPECT_EQ(CheckFFmpegExecutable("/").path, "/ffmpeg");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nicewrap
