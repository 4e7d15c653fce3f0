/*
 * Checks the client's building blocks by handing them literal values and comparing the results:
 * error texts, source addresses, argument lists, parsed listings and typed errors. The validation
 * and classification tests walk tables; an empty wanted text means acceptance in the first and an
 * unchecked message in the second. Cfg supplies the usual connection settings, so its user and
 * host reappear in the expected addresses. Many texts are compared whole, so a change of wording
 * or option order in the client has to be made here too.
 */
#include "internal/rsyncclient/pieces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace tavix::rsyncclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Port 0 and an empty transport ask for the defaults, 22 and "ssh". A test that only needs another
// host passes "" first.
RemoteConfig Cfg(std::string transport = "", std::string host = "nas.example") {
  return {.host = std::move(host), .port = 0, .user = "backup", .password = "pw", .transport = std::move(transport)};
}

TEST(RsyncValidateRemoteConfig, FirstFailureWins) {
  struct Case {
    RemoteConfig cfg;
    std::string want;  // empty: valid
  };
  // The row with host, user and password all empty shows the order: only the host is reported. A
  // leading "-" is refused because a command could read such a word as an option, and ":" in a
  // user because it parts host from path in a source address. Inside a user name ".", "@", "-" and
  // "_" pass, as the row that gets as far as the missing password shows.
  const Case cases[] = {
      {Cfg(), ""},
      {Cfg("daemon", "10.0.0.5"), ""},
      {Cfg("sshPath", "2001:db8::5"), ""},
      {{.host = "", .user = "", .password = ""}, "host is required"},
      {{.host = "-oProxyCommand=x", .user = "u", .password = "p"}, "invalid host: \"-oProxyCommand=x\""},
      {{.host = "a b", .user = "u", .password = "p"}, "invalid host: \"a b\""},
      {{.host = "nas;rm", .user = "u", .password = "p"}, "invalid host: \"nas;rm\""},
      {{.host = "nas", .user = "-l", .password = "p"}, "invalid user: \"-l\""},
      {{.host = "nas", .user = "", .password = "p"}, "invalid user: \"\""},
      {{.host = "nas", .user = "a:b", .password = "p"}, "invalid user: \"a:b\""},
      {{.host = "nas", .user = "a.b@c-d_e", .password = ""}, "password is required"},
      {{.host = "nas", .user = "u", .password = "p", .transport = "ftp"}, "invalid transport: \"ftp\""},
  };
  for (const auto& c : cases) {
    auto st = ValidateRemoteConfig(c.cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.cfg.host << ": " << st.error().message();
    } else {
      // ASSERT ends the whole test here, because the lines below read an error that an accepted
      // config does not have.
      ASSERT_FALSE(st) << c.cfg.host;
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_EQ(pellix::KindOf(st.error()), pellix::Kind::kInvalid);
    }
  }
}

// The transport decides which fields count: with "sshPath" a remote path is enough and the empty
// module is ignored, while with "ssh" an empty module is refused.
TEST(RsyncValidateSyncParams, RefusesWhatMustNotReachTheCommandLine) {
  struct Case {
    std::string transport;
    SyncParams p;
    std::string want;
  };
  // A remote path fails with one of three texts: no leading "/", a ".." segment, or characters
  // outside the pattern. "/" alone falls in the last group, so the root cannot be pulled. Modes of
  // three and four octal digits pass, such as "660" and "0770"; "77" is too short and "0688" has
  // an 8. A line break is shown escaped in the message, while the byte 0xff goes in unchanged.
  const Case cases[] = {
      {"ssh", {.module = "backup", .sub_path = "a/b c", .destination = "/d"}, ""},
      {"daemon", {.module = "Fotos 2024 (alt)", .sub_path = "Ürlaub/日本", .destination = "/d"}, ""},
      {"ssh", {.module = "📷 pics", .destination = "/d"}, ""},
      {"sshPath", {.remote_path = "/srv/data", .destination = "/d"}, ""},
      {"sshPath", {.remote_path = "", .destination = "/d"}, "invalid remote path: \"\""},
      {"sshPath", {.remote_path = "srv", .destination = "/d"}, "invalid remote path: \"srv\""},
      {"sshPath", {.remote_path = "/data/../etc", .destination = "/d"}, "invalid remote path (contains ..): \"/data/../etc\""},
      {"sshPath", {.remote_path = "/", .destination = "/d"}, "invalid remote path characters: \"/\""},
      {"sshPath", {.remote_path = "/a;b", .destination = "/d"}, "invalid remote path characters: \"/a;b\""},
      {"sshPath", {.remote_path = "/a\nb", .destination = "/d"}, "invalid remote path characters: \"/a\\nb\""},
      {"ssh", {.module = "", .destination = "/d"}, "invalid rsync module name: \"\""},
      {"ssh", {.module = "..", .destination = "/d"}, "invalid rsync module name: \"..\""},
      {"daemon", {.module = "a/b", .destination = "/d"}, "invalid rsync module name: \"a/b\""},
      {"daemon", {.module = "-rf", .destination = "/d"}, ""},  // a source address, never an option
      {"daemon", {.module = "m", .sub_path = "x/../../y", .destination = "/d"}, "invalid rsync sub path: \"x/../../y\""},
      {"daemon", {.module = "m", .sub_path = "a*b", .destination = "/d"}, "invalid rsync sub path: \"a*b\""},
      {"daemon", {.module = "m", .destination = "rel"}, "invalid destination: \"rel\""},
      {"daemon", {.module = "m", .destination = "/d", .chown_group = "staff;x"}, "invalid chown group: \"staff;x\""},
      {"daemon", {.module = "m", .destination = "/d", .chmod_dirs = "77"}, "invalid chmod dirs: \"77\""},
      {"daemon", {.module = "m", .destination = "/d", .chmod_files = "0688"}, "invalid chmod files: \"0688\""},
      {"daemon",
       {.module = "m", .destination = "/d", .chown_group = "nas-users", .chmod_dirs = "0770", .chmod_files = "660"},
       ""},
      // "..." and "a..b" are names, not parent references.
      {"daemon", {.module = "m", .sub_path = "a..b/...", .destination = "/d"}, ""},
      // Invalid UTF-8 is not a letter of any script.
      {"daemon", {.module = "m\xff", .destination = "/d"}, "invalid rsync module name: \"m\xff\""},
  };
  for (const auto& c : cases) {
    auto st = ValidateSyncParams(c.p, c.transport);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.p.module << c.p.remote_path << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// "::" addresses a daemon module, over "ssh" as well, while "sshPath" uses a single ":" and an
// absolute path. The "/" at the end makes rsync copy the contents of the folder and not the folder
// itself.
TEST(RsyncSourceAddresses, FollowTheTransport) {
  EXPECT_EQ(ModuleListSource(Cfg()), "backup@nas.example::");
  // Without the brackets the colons of the address would run into the "::" after the host.
  EXPECT_EQ(ModuleListSource(Cfg("", "2001:db8::5")), "backup@[2001:db8::5]::");
  EXPECT_EQ(ModuleDirSource(Cfg(), "m", ""), "backup@nas.example::m/");
  EXPECT_EQ(ModuleDirSource(Cfg(), "m", "a/b"), "backup@nas.example::m/a/b/");
  EXPECT_EQ(AbsoluteDirSource(Cfg("sshPath"), "/srv"), "backup@nas.example:/srv/");
  // The root already ends in "/" and gets no second one.
  EXPECT_EQ(AbsoluteDirSource(Cfg("sshPath"), "/"), "backup@nas.example:/");
  EXPECT_EQ(PullSource(Cfg("sshPath", "10.0.0.5"), {.remote_path = "/srv"}), "backup@10.0.0.5:/srv/");
  EXPECT_EQ(PullSource(Cfg("daemon"), {.module = "m", .sub_path = "x"}), "backup@nas.example::m/x/");
  EXPECT_EQ(RsyncHost("fd00::5"), "[fd00::5]");
  EXPECT_EQ(RsyncHost("10.1.2.3"), "10.1.2.3");
}

TEST(RsyncSyncArgs, OptionsInTheirOrder) {
  SyncParams all{.module = "m",
                 .destination = "/pool/d",
                 .bw_limit_kbps = 500,
                 .ignore_existing = true,
                 .partial = true,
                 .checksum = true,
                 .chown_group = "users",
                 .chmod_dirs = "0770",
                 .chmod_files = "0660"};
  // Group "users" becomes ":users", which leaves the owner alone. Both modes go into one --chmod,
  // D for folders and F for files. Source and destination come last, in that order.
  EXPECT_THAT(SyncArgs(Cfg("daemon"), all),
              ElementsAre("rsync", "-aHv", "--no-devices", "--no-specials", "--sparse", "--info=progress2", "--bwlimit=500", "--ignore-existing", "--partial",
                          "--checksum", "--chown=:users", "--chmod=D0770,F0660", "--omit-dir-times", "--mkpath",
                          "backup@nas.example::m/", "/pool/d"));
  // A limit of 0 leaves --bwlimit out, as does the negative one below. With one mode set there is
  // no comma, and its text is passed as given: "770" becomes D770, without a leading zero.
  EXPECT_THAT(SyncArgs(Cfg(), {.module = "m", .destination = "/d", .bw_limit_kbps = 0, .chmod_dirs = "770"}),
              ElementsAre("rsync", "-aHv", "--no-devices", "--no-specials", "--sparse", "--info=progress2", "--chmod=D770", "--omit-dir-times", "--mkpath",
                          "backup@nas.example::m/", "/d"));
  EXPECT_THAT(SyncArgs(Cfg(), {.module = "m", .destination = "/d", .bw_limit_kbps = -3, .chmod_files = "0660"}),
              ElementsAre("rsync", "-aHv", "--no-devices", "--no-specials", "--sparse", "--info=progress2", "--chmod=F0660", "--omit-dir-times", "--mkpath",
                          "backup@nas.example::m/", "/d"));
}

// sshpass -d 3 reads the password from file descriptor 3, so it is not among the arguments, and
// whoever starts the command must have that descriptor open. With accept-new, ssh records the key
// of an unknown host but refuses a changed one. An interval of 10 seconds and a count of 3 end a
// silent connection after about 30 seconds.
TEST(RsyncRshCommand, TwentyWordsWithThePort) {
  EXPECT_EQ(RshCommand("/var/lib/kh", 15, 0),
            "sshpass -d 3 ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=/var/lib/kh "
            "-o PreferredAuthentications=password,keyboard-interactive -o PubkeyAuthentication=no -o ConnectTimeout=15 "
            "-o ServerAliveInterval=10 -o ServerAliveCountMax=3 -p 22");
  EXPECT_THAT(RshCommand("/kh", 5, 2222), ::testing::EndsWith("-p 2222"));
  EXPECT_EQ(EffectivePort(Cfg("daemon")), 873);
  EXPECT_EQ(EffectivePort(Cfg("")), 22);
  EXPECT_EQ(EffectivePort(Cfg("sshPath")), 22);
  EXPECT_EQ(EffectiveTransport(""), "ssh");
  EXPECT_EQ(EffectiveTransport("daemon"), "daemon");
}

TEST(RsyncParseModuleList, NamesAndCommentsInOrder) {
  // Five lines give four modules, as the blank one is skipped. In the last line trimming drops the
  // " \r", the first tab splits off "weird", and the rest is trimmed again while its inner tab
  // stays.
  auto mods = ParseModuleList("backup\tNightly backups\n\n  photos  \n\t orphan comment\nweird\t a\tb \r\n");
  ASSERT_EQ(mods.size(), 4u);
  EXPECT_EQ(mods[0].name, "backup");
  EXPECT_EQ(mods[0].comment, "Nightly backups");
  EXPECT_EQ(mods[1].name, "photos");
  EXPECT_EQ(mods[1].comment, "");
  // The line is trimmed before it is split, so a leading tab is no separator.
  EXPECT_EQ(mods[2].name, "orphan comment");
  EXPECT_EQ(mods[3].name, "weird");
  EXPECT_EQ(mods[3].comment, "a\tb");
  // The listing says nothing about write access, so false here is no proof that the module can be
  // written.
  EXPECT_FALSE(mods[3].is_read_only);
}

TEST(RsyncParseDirList, EntriesOfOneFolder) {
  using namespace std::chrono;
  // Eight lines give five entries: ".", ".." and the line that does not fit the listing format are
  // dropped. An entry with an unusable date is kept.
  const std::string out =
      "drwxr-xr-x          4,096 2024/01/02 03:04:05 .\n"
      "drwxr-xr-x          4,096 2024/01/02 03:04:05 docs\n"
      "-rw-r--r--      1,234,567 2023/12/31 23:59:59 report final.pdf\n"
      "lrwxrwxrwx              7 2024/01/02 03:04:05 link -> target\n"
      "drwxr-xr-x             10 2024/02/30 10:00:00 bad-date/\n"
      "-rw-r--r--             10 0024/01/01 10:00:00 ancient\n"
      "garbage line\n"
      "-rw-r--r--             12 2024/01/02 03:04:05 ..\n";
  auto entries = ParseDirList(out);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "docs");
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_EQ(entries[0].size, 4096);
  // The expected value is the printed time taken as UTC, so a shift to a local time zone would
  // show up here.
  EXPECT_EQ(entries[0].mod_time, sys_days{2024y / 1 / 2} + 3h + 4min + 5s);
  // The name is the whole rest of the line after the time, spaces included.
  EXPECT_EQ(entries[1].name, "report final.pdf");
  EXPECT_EQ(entries[1].path, "report final.pdf");
  EXPECT_EQ(entries[1].size, 1234567);
  EXPECT_FALSE(entries[1].is_dir);
  // The " -> target" part is cut off, and the type letter "l" does not count as a folder.
  EXPECT_EQ(entries[2].name, "link");
  EXPECT_FALSE(entries[2].is_dir);
  // The "/" after the name is removed. 30 February does not exist, so the entry gets the zero time
  // point in place of a date.
  EXPECT_EQ(entries[3].name, "bad-date");
  EXPECT_EQ(entries[3].mod_time, system_clock::time_point{});
  EXPECT_EQ(entries[4].name, "ancient");
  // Year 24 gives the zero time point too. A clock that counts nanoseconds in 64 bits reaches back
  // only to 1677, so such a date would overflow it.
  EXPECT_EQ(entries[4].mod_time, system_clock::time_point{});
}

TEST(RsyncParseProgress, FiguresOfOneSegment) {
  auto p = ParseProgress("      1,234,567  45%   12.34MB/s    0:01:05 (xfr#3, to-chk=2/10)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes_transferred, 1234567);
  EXPECT_DOUBLE_EQ(p->progress, 0.45);
  EXPECT_EQ(p->speed, "12.34MB/s");
  // Units go in steps of 1024, so MB is 1048576 bytes.
  EXPECT_DOUBLE_EQ(p->speed_bps, 12.34 * 1048576);
  EXPECT_EQ(p->eta, 65);

  auto small = ParseProgress("900 100% 900B/s 0:00:00");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->speed, "900B/s");
  EXPECT_DOUBLE_EQ(small->speed_bps, 900);
  EXPECT_DOUBLE_EQ(small->progress, 1.0);

  // A number run that is not followed by the rest of the figures does not hide a later one.
  auto later = ParseProgress("12345 x 7 3% 1.00kB/s 1:00:00");
  ASSERT_TRUE(later);
  // 12345 is followed by "x", so the search goes on to the 7, which has percentage, speed and time
  // behind it.
  EXPECT_EQ(later->bytes_transferred, 7);
  EXPECT_EQ(later->eta, 3600);

  // A line that claims more than all of it is done, no more.
  auto over = ParseProgress("1,000 150% 1.00MB/s 0:00:00");
  ASSERT_TRUE(over);
  EXPECT_DOUBLE_EQ(over->progress, 1.0);

  // The unit may be digits only.
  auto digits = ParseProgress("5 1% 123/s 0:0:1");
  ASSERT_TRUE(digits);
  EXPECT_EQ(digits->speed, "123/s");
  // The text is kept as it came, but "123/s" holds no known byte unit, so the rate is 0.
  EXPECT_EQ(digits->speed_bps, 0);

  // The last four samples come close but fail: a blank before "%", a time of two parts, a speed
  // without a number, and a speed written "1.MB".
  for (std::string_view none : {"", "sending incremental file list", "docs/a.txt", "1,000 45 % 1MB/s 0:00:01",
                                "1,000 45% 1MB/s 0:00", "1,000 45% MB/s 0:00:01", "1,000 45% 1.MB 0:00:01"}) {
    EXPECT_FALSE(ParseProgress(none)) << none;
  }
}

TEST(RsyncParseProgress, FiguresTooLargeGiveZeroNotGarbage) {
  // The byte count and the hours have more digits than a signed 64-bit integer can hold, and XB is
  // no known unit. Those figures become 0, but the segment is still accepted, so a caller gets the
  // rest of it.
  auto p = ParseProgress("99999999999999999999999 45% 1.5XB/s 99999999999999999999:00:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes_transferred, 0);
  EXPECT_EQ(p->speed_bps, 0);
  EXPECT_EQ(p->eta, 0);
}

TEST(RsyncParseSpeedAndETA, Table) {
  // A number and a known unit are both needed, while "/s" is optional. 1.5kB/s is 1.5 * 1024 =
  // 1536; a missing number, a second point or an unknown unit gives 0.
  const std::pair<std::string_view, double> speeds[] = {{"900B/s", 900},
                                                        {"1.5kB/s", 1536},
                                                        {"2MB/s", 2 * 1048576.0},
                                                        {"1GB/s", 1073741824.0},
                                                        {"1TB/s", 1099511627776.0},
                                                        {"1.5XB/s", 0},
                                                        {"/s", 0},
                                                        {"", 0},
                                                        {"MB/s", 0},
                                                        {"1.2.3MB/s", 0},
                                                        {"12.34MB", 12.34 * 1048576}};
  for (const auto& [text, want] : speeds) EXPECT_DOUBLE_EQ(ParseSpeedBps(text), want) << text;
  // Three parts are required, so "1:05" gives 0 and not 65. A part that is no number counts as 0
  // by itself: "1:x:5" is 3600 + 0 + 5 = 3605.
  const std::pair<std::string_view, std::int64_t> etas[] = {{"0:01:05", 65}, {"2:00:00", 7200}, {"1:x:5", 3605},
                                                            {"1:05", 0},     {"1:2:3:4", 0},    {"", 0}};
  for (const auto& [text, want] : etas) EXPECT_EQ(ParseETA(text), want) << text;
}

TEST(RsyncPieceSplitter, LinesAndProgressSegments) {
  std::vector<std::string> got;
  // The view points into the splitter's buffer, which is cleared as soon as the callback returns,
  // so each piece is copied into a string.
  auto add = [&](std::string_view s) { got.emplace_back(s); };
  PieceSplitter lines(PieceSplitter::Mode::kLines);
  // "tw" stays in the buffer until the next Feed completes it. The empty line counts as a piece,
  // and "three", which has no line end, comes out only with Finish.
  lines.Feed("one\r\ntw", add);
  lines.Feed("o\n\nthree", add);
  lines.Finish(add);
  EXPECT_THAT(got, ElementsAre("one", "two", "", "three"));

  got.clear();
  PieceSplitter segs(PieceSplitter::Mode::kSegments);
  // Here "\r" and "\n" each end a segment, so the "\r\n" after "b" gives "b" and then an empty
  // segment, for which ParseProgress returns nothing.
  segs.Feed("a\rb\r\nc", add);
  segs.Finish(add);
  EXPECT_THAT(got, ElementsAre("a", "b", "", "c"));

  // A piece longer than the limit comes in parts, and the stream goes on after it.
  got.clear();
  PieceSplitter big(PieceSplitter::Mode::kLines);
  // The first 65536 bytes are handed over without waiting for a line end; the "\n" then completes
  // the last 10. Finish is not needed because the data ends with a line end.
  big.Feed(std::string(PieceSplitter::kMaxPiece + 10, 'x') + "\nend\n", add);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), PieceSplitter::kMaxPiece);
  EXPECT_EQ(got[1].size(), 10u);
  EXPECT_EQ(got[2], "end");
}

TEST(RsyncClassifyExit, TypedErrorsByExitCodeAndText) {
  struct Case {
    int code;
    std::string text;
    std::string transport;
    const pellix::Sentinel* want;  // null: an untyped error
    std::string message;           // expected full text when not empty
  };
  // Rows with two causes show which one wins. With code 255, "No route to host" outweighs
  // "Permission denied"; with code 5 over ssh, "Connection refused" outweighs the missing
  // greeting, which alone is an AuthError there but a ConnError for "daemon". A full disk is
  // recognised even at -1, and in other letter case, as "Disk Quota Exceeded" shows. Code 23 gets
  // its type from the text.
  const Case cases[] = {
      {3, "rsync: change_dir \"/x\" failed: No such file or directory", "", &kSrcNotFoundError, ""},
      {3, "file has vanished: a", "", &kSrcNotFoundError, ""},
      {3, "Permission denied, please try again.", "", &kAuthError, ""},
      {3, "something else", "", nullptr, "rsync/sshpass error (exit code 3): something else"},
      {5, "@ERROR: auth failed on module data\n", "daemon", &kAuthError,
       "rsync auth failed: @ERROR: auth failed on module data\n"},
      {5, "@ERROR: Unknown module 'nosuch'\n", "daemon", &kSrcNotFoundError, ""},
      {5, "@ERROR: chdir failed\n", "daemon", &kSrcLockedError, ""},
      {5, "rsync: failed to connect to nas (10.0.0.5): Connection refused (111)\n", "daemon", &kConnError, ""},
      {5, "rsync: did not see server greeting\n", "ssh", &kAuthError, ""},
      {5, "rsync: did not see server greeting\n", "daemon", &kConnError, ""},
      {5, "rsync: did not see server greeting\nConnection refused\n", "ssh", &kConnError, ""},
      {5, "whatever", "daemon", &kAuthError, ""},
      {5, "Host key verification failed.\n", "ssh", &kConnError,
       "rsync connection failed: host key verification failed: Host key verification failed.\n"},
      {6, "anything", "daemon", &kConnError, "rsync connection failed: host key verification failed: anything"},
      {23, "write failed: No space left on device (28)", "", &kDiskFullError, ""},
      {23, "Disk Quota Exceeded", "", &kDiskFullError, ""},
      {23, "rsync: link_stat \".\" failed: Permission denied (13)", "", &kSrcLockedError, ""},
      {23, "rsync: change_dir \"/m/x\" failed: No such file or directory (2)", "", &kSrcNotFoundError, ""},
      {24, "file has vanished: \"/m/a\"", "", &kPartialTransferError,
       "rsync partial transfer (exit code 24): file has vanished: \"/m/a\""},
      {255, "Permission denied, please try again.\n", "ssh", &kAuthError, ""},
      {255, "ssh: connect to host nas port 22: Connection timed out\n", "ssh", &kConnError, ""},
      {255, "Permission denied\nNo route to host", "ssh", &kConnError, ""},
      {10, "", "daemon", &kConnError, "rsync connection failed: "},
      {30, "timeout", "", &kConnError, ""},
      {35, "timeout", "", &kConnError, ""},
      {-1, "", "", nullptr, "rsync failed (exit code -1): "},
      {-1, "No space left on device", "", &kDiskFullError, ""},
      {12, "protocol data stream", "", nullptr, "rsync failed (exit code 12): protocol data stream"},
  };
  for (const auto& c : cases) {
    pellix::Error err = ClassifyExit(c.code, c.text, c.transport);
    SCOPED_TRACE(::testing::Message() << c.code << " " << c.text);
    if (c.want) {
      EXPECT_TRUE(pellix::Is(err, *c.want)) << err.message();
      const auto* d = pellix::DetailOf<RsyncFailure>(err);
      ASSERT_NE(d, nullptr);
      // A host key failure puts its own words before the text, so for these rows the stored text
      // is not compared with the raw one.
      if (c.code != 6 && !(c.code == 5 && c.text.starts_with("Host key"))) {
        EXPECT_EQ(d->stderr_text, c.text);
      }
    } else {
      EXPECT_EQ(err.sentinel(), nullptr);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(err.message(), c.message);
    }
  }
}

// Two things must hold: the error is an AuthError, even under a wrap, and its text contains
// "Permission denied". The daemon's "auth failed" lacks that text; the last two errors have it but
// are of another type or of none.
TEST(RsyncIsExplicitAuthError, OnlyARefusedPasswordThroughWrapping) {
  EXPECT_TRUE(IsExplicitAuthError(AuthError("Permission denied, please try again.")));
  EXPECT_TRUE(IsExplicitAuthError(pellix::Wrap(AuthError("x Permission denied"), "test connection")));
  EXPECT_FALSE(IsExplicitAuthError(AuthError("@ERROR: auth failed on module m")));
  EXPECT_FALSE(IsExplicitAuthError(ConnError("Permission denied")));
  EXPECT_FALSE(IsExplicitAuthError(pellix::Error("Permission denied")));
}

TEST(RsyncTypedErrors, MessagesAndDetails) {
  EXPECT_EQ(ConnError("refused").message(), "rsync connection failed: refused");
  // The longer form puts the detected port in the message and in the detail, so code can read it
  // without parsing text.
  auto e = ConnError("refused", "daemon", 873);
  EXPECT_EQ(e.message(), "rsync connection failed: refused (detected daemon on port 873)");
  EXPECT_EQ(pellix::DetailOf<RsyncFailure>(e)->detected_port, 873);
  EXPECT_EQ(SrcLockedError("x").message(), "rsync source locked: x");
  EXPECT_EQ(SrcNotFoundError("x").message(), "rsync source not found: x");
  EXPECT_EQ(DiskFullError("x").message(), "rsync disk full: x");
  EXPECT_EQ(PartialTransferError(23, "x").message(), "rsync partial transfer (exit code 23): x");
  EXPECT_EQ(pellix::KindOf(AuthError("x")), pellix::Kind::kUnauthenticated);
}

}  // namespace
}  // namespace tavix::rsyncclient
