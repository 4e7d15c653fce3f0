// What the client hands to `rsync`: a stand-in program first on $PATH records its
// arguments, its environment and the password it was given, and answers as told.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/rsyncclient/pieces.h"
#include "internal/rsyncclient/rsyncclient.h"
#include "internal/rsyncclient/testing/quiet_deps.h"
#include "pellix/required.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::rsyncclient {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Records into $HOME (the one folder the child is told of): args, env, the password from
// descriptor 3 or from --password-file with its mode; then prints $HOME/stdout, writes
// $HOME/stderr to its error stream and exits with $HOME/code (0 when missing).
constexpr std::string_view kFakeRsync = R"(#!/bin/sh
: > "$HOME/args"
for a in "$@"; do printf '%s\n' "$a" >> "$HOME/args"; done
env > "$HOME/env"
if [ -e /proc/self/fd/3 ]; then cat <&3 > "$HOME/fd3"; fi
for a in "$@"; do
  case "$a" in
    --password-file=*) f="${a#--password-file=}"; cat "$f" > "$HOME/pwfile"; stat -c %a "$f" > "$HOME/pwmode"; echo "$f" > "$HOME/pwpath";;
  esac
done
[ -e "$HOME/stdout" ] && cat "$HOME/stdout"
[ -e "$HOME/stderr" ] && cat "$HOME/stderr" >&2
exit $(cat "$HOME/code" 2>/dev/null || echo 0)
)";

// Notes each attachment as "pid slice leaf" before it looks at fail, so a call that is made to
// fail is recorded too.
class RecordingAttacher : public CgroupAttacher {
 public:
  pellix::Status CgroupAttach(const pellix::Context&, std::uint32_t pid, const std::string& slice,
                              const std::string& leaf) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("{} {} {}", pid, slice, leaf));
    if (fail) return pellix::Failf("cgroup gone");
    return pellix::Ok();
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool fail = false;
};

class RsyncCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH");
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    auto fake = dir_.Write("bin/rsync", kFakeRsync);
    fs::permissions(fake, fs::perms::owner_all);
    fs::create_directories(home());
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    ::setenv("HOME", home().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::setenv("HOME", saved_home_.c_str(), 1);
  }
  fs::path home() const { return dir_ / "home"; }
  // One element for each line; a missing file gives an empty list, so the matcher on it fails
  // instead of the read. An argument with a line break in it would show up as two elements.
  std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(home() / name);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void Answer(std::string out, std::string err, int code) {
    dir_.Write("home/stdout", out);
    dir_.Write("home/stderr", err);
    dir_.Write("home/code", std::to_string(code));
  }
  // The space and the quote in the password would show up any shell quoting or word splitting on
  // its way. Port 0 stands for the transport's usual port: the tests expect 22 for ssh and 873 for
  // daemon.
  static RemoteConfig Login(std::string transport, int port = 0) {
    return {.host = "127.0.0.1", .port = port, .user = "alice", .password = "pa ss'word", .transport = std::move(transport)};
  }

  TempDir dir_{"rsynccli"};
  std::string saved_path_, saved_home_;
  std::shared_ptr<RecordingAttacher> attacher_ptr_ = std::make_shared<RecordingAttacher>();
  RecordingAttacher& attacher_ = *attacher_ptr_;
  // Built before SetUp changes PATH and HOME, so the tests count on the client looking at both
  // when it starts a program, not when it is made.
  std::unique_ptr<Client> client_ =
      NewClient(pellix::logger::Discard(), {.known_hosts_path = "/var/lib/kh", .conn_timeout_sec = 7, .attacher = attacher_ptr_});
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(RsyncCommandLineTest, SshPasswordArrivesOnDescriptorThreeOnly) {
  Answer("backup\tNightly\nphotos\n", "", 0);
  auto mods = client_->ListModules(ctx_, Login("ssh"));
  ASSERT_TRUE(mods) << mods.error().message();
  EXPECT_EQ(mods->size(), 2u);
  // Port 0 has become 22 in the shell command, and the host ends in two colons with no module
  // name, which asks a daemon for its module list.
  EXPECT_THAT(Lines("args"), ElementsAre("-e", RshCommand("/var/lib/kh", 7, 22), "--list-only", "alice@127.0.0.1::"));
  EXPECT_EQ(ReadFile(home() / "fd3"), "pa ss'word");
  // What the shell of the stand-in adds itself aside.
  std::vector<std::string> env;
  for (auto& l : Lines("env")) {
    if (!l.starts_with("PWD=") && !l.starts_with("SHLVL=") && !l.starts_with("_=")) env.push_back(l);
  }
  EXPECT_THAT(env, UnorderedElementsAre("PATH=" + std::string(std::getenv("PATH")), "HOME=" + home().string(), "LC_ALL=C.UTF-8",
                                        "TZ=UTC"));
  // Looks for the part before the quote, which would still be found if the quote had been escaped.
  EXPECT_THAT(ReadFile(home() / "args"), Not(HasSubstr("pa ss")));
}

TEST_F(RsyncCommandLineTest, PlainSshProtectsItsArguments) {
  Answer("drwxr-xr-x 4,096 2024/01/02 03:04:05 srv\n", "", 0);
  auto entries = client_->ListDirPath(ctx_, Login("ssh", 2222), "/data dir");
  ASSERT_TRUE(entries) << entries.error().message();
  // The space stays inside one argument and a slash is put at the end; --protect-args keeps the
  // remote shell from splitting the path at that space.
  EXPECT_THAT(Lines("args"), ElementsAre("-e", RshCommand("/var/lib/kh", 7, 2222), "--protect-args", "--list-only",
                                         "alice@127.0.0.1:/data dir/"));
  // The script empties args at each start, so the lines below come from this run alone. The root
  // already ends in a slash and gets no second one.
  ASSERT_TRUE(client_->TestConnection(ctx_, Login("sshPath")));
  EXPECT_THAT(Lines("args"),
              ElementsAre("-e", RshCommand("/var/lib/kh", 7, 22), "--protect-args", "--list-only", "alice@127.0.0.1:/"));
}

TEST_F(RsyncCommandLineTest, DaemonPasswordGoesThroughAPrivateFileThatIsRemoved) {
  Answer("", "", 0);
  ASSERT_TRUE(client_->ListDir(ctx_, Login("daemon"), "m", "a b"));
  const auto args = Lines("args");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "--port=873");
  EXPECT_THAT(args[1], ::testing::StartsWith("--password-file=" + (fs::temp_directory_path() / "rsync-pw-").string()));
  EXPECT_EQ(args[2], "--contimeout=7");
  EXPECT_EQ(args[3], "--list-only");
  EXPECT_EQ(args[4], "alice@127.0.0.1::m/a b/");
  EXPECT_EQ(ReadFile(home() / "pwfile"), "pa ss'word");
  // The script took the mode while it ran, since the file is gone by the time the call returns.
  EXPECT_THAT(Lines("pwmode"), ElementsAre("600"));
  EXPECT_FALSE(fs::exists(Lines("pwpath").at(0)));
  // The script writes fd3 whenever descriptor 3 is open, so a missing file shows that this
  // transport opens no password pipe for the child.
  EXPECT_FALSE(fs::exists(home() / "fd3"));
}

TEST_F(RsyncCommandLineTest, InvalidInputNeverStartsTheProgram) {
  RemoteConfig bad = Login("ssh");
  // ssh would take a host that starts with a dash as an option, and ProxyCommand runs a command.
  bad.host = "-oProxyCommand=touch /tmp/x";
  auto mods = client_->ListModules(ctx_, bad);
  ASSERT_FALSE(mods);
  EXPECT_EQ(mods.error().message(), "invalid remote config: invalid host: \"-oProxyCommand=touch /tmp/x\"");
  auto dir = client_->ListDir(ctx_, Login("daemon"), "m", "../etc");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "invalid path: \"../etc\"");
  auto abs = client_->ListDirPath(ctx_, Login("sshPath"), "etc");
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().message(), "invalid absolute path: \"etc\"");
  auto dots = client_->ListDirPath(ctx_, Login("sshPath"), "/a/../b");
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().message(), "invalid path (contains ..): \"/a/../b\"");
  auto st = client_->Sync(ctx_, Login("sshPath"), {.remote_path = "/", .destination = "/d"}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid remote path characters: \"/\"");
  // Creating args is the script's first act, so its absence covers all five calls above.
  EXPECT_FALSE(fs::exists(home() / "args"));
}

TEST_F(RsyncCommandLineTest, PullAttachesToTheSliceAndReadsBothStreams) {
  // Progress updates end in a carriage return, as rsync overwrites its line. Of the five pieces
  // here, the heading and the line with 77% in it must not count as progress, which leaves 100,
  // 500 and 1,000 bytes.
  Answer(
      "sending incremental file list\r        100  10%  1.00kB/s    0:00:09\r        500  50%  2.00kB/s    0:00:05\r"
      "lying 77% line\n      1,000 100%  3.00kB/s    0:00:00 (xfr#2, to-chk=0/3)\n",
      "Warning: Permanently added 'nas' (ED25519) to the list of known hosts.\r\nsecond line\n", 0);
  std::vector<SyncProgress> progress;
  std::vector<std::string> err_lines;
  auto st = client_->Sync(
      ctx_, Login("ssh"),
      {.module = "m", .destination = "/pool/d", .on_stderr_line = [&](std::string_view l) { err_lines.emplace_back(l); }},
      [&](const SyncProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].bytes_transferred, 100);
  EXPECT_DOUBLE_EQ(progress[1].progress, 0.5);
  EXPECT_EQ(progress[2].bytes_transferred, 1000);
  EXPECT_EQ(progress[2].eta, 0);
  // The \r\n after the first line is one line end: no \r stays on the text and no empty line
  // follows it.
  EXPECT_THAT(err_lines, ElementsAre("Warning: Permanently added 'nas' (ED25519) to the list of known hosts.", "second line"));
  ASSERT_EQ(attacher_.calls.size(), 1u);
  EXPECT_THAT(attacher_.calls[0], ::testing::EndsWith(" /app-drive-nfs.slice rsync"));
  EXPECT_THAT(Lines("args"), ElementsAre("-e", RshCommand("/var/lib/kh", 7, 22), "-aHv", "--no-devices", "--no-specials", "--sparse", "--info=progress2",
                                         "--omit-dir-times", "--mkpath", "alice@127.0.0.1::m/", "/pool/d"));
  EXPECT_EQ(ReadFile(home() / "fd3"), "pa ss'word");

  // A failed attachment is no failed pull.
  attacher_.fail = true;
  EXPECT_TRUE(client_->Sync(ctx_, Login("ssh"), {.module = "m", .destination = "/pool/d"}, nullptr));
}

TEST_F(RsyncCommandLineTest, FailuresKeepABoundedErrorText) {
  std::string err;
  // Each line is 59 bytes, so 6000 of them make 354,000 bytes, more than the 262,144 that the kept
  // text is checked against below.
  for (int i = 0; i < 6000; ++i) err += fmt::format("rsync: read error on file {:04}: some long explanation here\n", i);
  err += "write failed: No space left on device (28)\n";
  Answer("", err, 23);
  std::size_t lines = 0;
  auto st =
      client_->Sync(ctx_, Login("daemon"),
                    {.module = "m", .destination = "/pool/d", .on_stderr_line = [&](std::string_view) { ++lines; }}, nullptr);
  ASSERT_FALSE(st);
  // The callback gets the 6000 lines and the last one, so the limit on the kept text does not hold
  // lines back from it.
  EXPECT_EQ(lines, 6001u);
  // The disk-full line came after the capture was full, so it is a partial transfer.
  EXPECT_TRUE(pellix::Is(st.error(), kPartialTransferError)) << st.error().message().substr(0, 200);
  const auto* d = pellix::DetailOf<RsyncFailure>(st.error());
  ASSERT_NE(d, nullptr);
  // The limit is not exact to the byte: the test grants fewer than 200 bytes above 256 KiB, room
  // for the line that reaches it.
  EXPECT_GE(d->stderr_text.size(), 262144u);
  EXPECT_LT(d->stderr_text.size(), 262144u + 200);
  EXPECT_EQ(d->exit_code, 23);

  // 5 is the code sshpass gives for a wrong password. The \r before the line end must not hide the
  // match.
  Answer("", "Permission denied, please try again.\r\n", 5);
  auto refused = client_->TestConnection(ctx_, Login("ssh"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsExplicitAuthError(refused.error())) << refused.error().message();
}

// PATH becomes a single folder that is not created, without the saved path behind it, so an
// installed rsync cannot be found either. A pull and a listing must report this with the same
// prefix.
TEST_F(RsyncCommandLineTest, AProgramThatCannotStartIsAnExecFailure) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto st = client_->Sync(ctx_, Login("daemon"), {.module = "m", .destination = "/pool/d"}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("rsync exec: "));
  auto mods = client_->ListModules(ctx_, Login("daemon"));
  ASSERT_FALSE(mods);
  EXPECT_THAT(mods.error().message(), ::testing::StartsWith("rsync exec: "));
}

}  // namespace
}  // namespace tavix::rsyncclient

namespace tavix::rsyncclient {
namespace {

// The real rsync between the client and a stand-in sshpass: the password pipe must
// survive rsync's start of its remote shell, and the shell's words arrive one by one.
TEST(RsyncRemoteShell, RealRsyncHandsThePasswordPipeToSshpass) {
  // Needs an installed rsync: the folder put first on PATH holds just sshpass.
  TempDir dir("rsyncrsh");
  // Keeps the password and the words apart, then acts out a refusal, so no connection is made to
  // any host.
  auto fake = dir.Write("bin/sshpass",
                        "#!/bin/sh\n"
                        "cat <&3 > \"$HOME/password\"\n"
                        "printf '%s\\n' \"$@\" > \"$HOME/words\"\n"
                        "echo 'Permission denied, please try again.' >&2\n"
                        "exit 5\n");
  fs::permissions(fake, fs::perms::owner_all);
  fs::create_directories(dir / "home");
  const std::string saved_path = std::getenv("PATH");
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + saved_path).c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  auto client = NewClient(pellix::logger::Discard(), rsyncclienttest::Quiet(ClientOptions{
                                                         .known_hosts_path = (dir / "kh").string(), .conn_timeout_sec = 4}));
  // The result is checked after PATH and HOME are back, as a failing ASSERT leaves the function at
  // once.
  auto st = client->Sync(pellix::Context::Background(),
                         {.host = "127.0.0.1", .user = "alice", .password = "open sesame", .transport = "ssh"},
                         {.module = "m", .destination = (dir / "dest").string()}, nullptr);
  ::setenv("PATH", saved_path.c_str(), 1);
  ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadFile(dir / "home/password"), "open sesame");
  const std::string words = ReadFile(dir / "home/words");
  // -d 3 tells sshpass to read the password from descriptor 3.
  EXPECT_THAT(words, ::testing::StartsWith("-d\n3\nssh\n-o\nStrictHostKeyChecking=accept-new\n"));
  // rsync itself adds the words from -l on; --server --daemon is its way of starting a daemon over
  // a remote shell.
  EXPECT_THAT(words, HasSubstr("\n-p\n22\n-l\nalice\n127.0.0.1\nrsync\n--server\n--daemon\n"));
  EXPECT_THAT(words, Not(HasSubstr("open sesame")));
  // The refusal is classified from the shell's words on rsync's standard error; once in a
  // loaded run only rsync's own "protocol data stream" line was seen there. Either way the
  // call fails, and never as a success.
  const std::string text = st.error().message();
  EXPECT_TRUE(IsExplicitAuthError(st.error()) || pellix::Is(st.error(), kConnError) ||
              text.find("error in rsync protocol data stream") != std::string::npos)
      << text;
}

// A listing longer than the output the client keeps fails instead of coming back cut short
// (with its last name cut too); a huge error text is kept only in its last part.
TEST_F(RsyncCommandLineTest, ListingPastTheOutputLimitFailsAndErrorTextIsBounded) {
  std::string listing;
  // Whole lines are added until the text is past 17 MiB, so each entry is well formed and size is
  // the one reason to fail.
  for (int i = 0; listing.size() <= (17u << 20); ++i) {
    listing += fmt::format("-rw-r--r--          1,024 2024/01/02 03:04:05 report-{:08}-final.pdf\n", i);
  }
  Answer(listing, "", 0);
  auto cut = client_->ListDirPath(ctx_, Login("sshPath"), "/big");
  ASSERT_FALSE(cut) << cut->size() << " entries";
  EXPECT_EQ(cut.error().message(), "rsync listing is too large");

  // One line of 4 MiB without a break, so a limit counted in lines would not hold it.
  Answer("", std::string(4u << 20, 'x') + "\n@ERROR: auth failed on module m\n", 5);
  auto failed = client_->ListDir(ctx_, Login("daemon"), "m", "a");
  ASSERT_FALSE(failed);
  EXPECT_LT(failed.error().message().size(), 300u * 1024) << "the error keeps a bounded tail";
}

// A client without the control group that every pull is put into is refused where it is
// made.
TEST(RsyncClientRequired, AClientWithoutTheControlGroupIsRefused) {
  try {
    (void)NewClient(pellix::logger::Discard(), {.known_hosts_path = "/var/lib/kh", .conn_timeout_sec = 7});
    // Reached when NewClient returns instead of throwing; an exception of another type escapes the
    // catch and fails the test as well.
    ADD_FAILURE() << "made without an attacher";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("rsyncclient::ClientOptions.attacher is required"));
  }
}

}  // namespace
}  // namespace tavix::rsyncclient
