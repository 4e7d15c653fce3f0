#include <gtest/gtest.h>

#include "internal/smbaudit/fixture_test.h"

namespace tavix::smbaudit {
namespace {

using namespace std::chrono_literals;
using testing::Audit;
using testing::kData;
using testing::kTrash;
using testing::Line;
using testing::Listener;

struct Case {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> reported;
};

std::string A(std::string_view user, std::string_view op, std::string_view result, std::string_view args) {
  return Audit(100, fmt::format("{}|10.0.0.5|laptop|{}|{}{}", user, op, result, args.empty() ? "" : "|" + std::string(args)));
}

TEST(Handlers, RecordsBecomeActivitiesAndEvents) {
  const std::string f = kData + "/report.docx";
  const std::string dir = kData + "/photos";
  const std::vector<Case> cases = {
      {"connect raises an access event",
       {A("alice", "connect", "ok", "team")},
       {"TavixDriveAccessedFileServiceV1 user=Alice Liddell protocol=SMB address=10.0.0.5 target=id-alice"}},
      {"failed connect raises an access-failed event",
       {A("alice", "connect", "fail (Access denied)", "team")},
       {"TavixDriveAccessFailedFileServiceV1 user=Alice Liddell protocol=SMB address=10.0.0.5 target=id-alice"}},
      {"the service account and IPC$ are ignored",
       {A("tavix-drive-admin", "connect", "ok", "team"), A("alice", "connect", "ok", "IPC$"),
        A("tavix-drive-admin", "create_file", "ok", "0x1|file|create|" + f)},
       {}},
      {"folder creation", {A("alice", "create_file", "ok", "0x1|dir|create|" + dir)}, {"create id-alice " + dir}},
      {"file creations by disposition",
       {A("alice", "create_file", "ok", "0x1|file|create|" + f + "1"),
        A("alice", "create_file", "ok", "0x1|file|supersede|" + f + "2"),
        A("alice", "create_file", "ok", "0x1|file|overwrite_if|" + f + "3"),
        A("alice", "create_file", "ok", "0x1|file|overwrite|" + f + "4"),
        A("alice", "create_file", "ok", "0x1|file|open|" + f + "5"),
        A("alice", "create_file", "ok", "0x1|file|unknown|" + f + "6")},
       {"upload id-alice " + f + "1", "upload id-alice " + f + "2", "upload id-alice " + f + "3",
        "edit id-alice " + f + "4"}},
      {"creation then owner and ACL is one upload",
       {A("alice", "create_file", "ok", "0x1|file|create|" + f), A("alice", "fchown", "ok", f + "|1002|1000"),
        A("alice", "fset_nt_acl", "ok", f)},
       {"upload id-alice " + f}},
      {"owner then ACL is the owner change",
       {A("alice", "fchown", "ok", f + "|1002|1000"), A("alice", "fset_nt_acl", "ok", f + " []")},
       {"chown id-alice " + f + " to id-bob"}},
      {"no-change owner and stream paths are ignored",
       {A("alice", "fchown", "ok", f + "|4294967295|1000"), A("alice", "fchown", "ok", f + ":stream|1002|1000"),
        A("alice", "fset_nt_acl", "ok", f + ":stream")},
       {}},
      {"delete then creation is the creation",
       {A("alice", "unlinkat", "ok", f), A("alice", "create_file", "ok", "0x1|file|create|" + f)},
       {"upload id-alice " + f}},
      {"ACL then creation is the creation",
       {A("alice", "fset_nt_acl", "ok", f), A("alice", "create_file", "ok", "0x1|file|create|" + f)},
       {"upload id-alice " + f}},
      {"a deleted folder remembers its type",
       {A("alice", "create_file", "ok", "0x1|dir|open|" + dir), A("alice", "unlinkat", "ok", dir)},
       {"delete id-alice " + dir + " (dir)"}},
      {"a rename is a move", {A("alice", "renameat", "ok", f + "|" + f + ".bak")},
       {"move id-alice " + f + " -> " + f + ".bak"}},
      {"temporary names are ignored for creates and renames, not for deletions",
       {A("alice", "create_file", "ok", "0x1|file|create|" + kData + "/.::TMPNAME:D:1234"),
        A("alice", "renameat", "ok", kData + "/.::TMPNAME:D:1234|" + f), A("alice", "unlinkat", "ok", kData + "/.::TMPNAME:D:1")},
       {"delete id-alice " + kData + "/.::TMPNAME:D:1"}},
      {"Finder probe, create, AFP information, create: one upload",
       {A("alice", "create_file", "fail (No such file or directory)", "0x1|file|open|" + f),
        A("alice", "create_file", "ok", "0x1|file|create|" + f),
        A("alice", "create_file", "ok", "0x1|file|open_if|" + f + ":AFP_AfpInfo"),
        A("alice", "create_file", "ok", "0x1|file|overwrite_if|" + f)},
       {"upload id-alice " + f}},
      {"Finder probe, create, create: both",
       {A("alice", "create_file", "fail (No such file or directory)", "0x1|file|open|" + f),
        A("alice", "create_file", "ok", "0x1|file|create|" + f),
        A("alice", "create_file", "ok", "0x1|file|overwrite_if|" + f)},
       {"upload id-alice " + f, "upload id-alice " + f}},
      {"recycle bin: a folder of three files deleted into the trash is one move",
       {A("alice", "create_file", "ok", "0x1|dir|open|" + dir),
        A("alice", "renameat", "ok", dir + "/a.jpg|" + kTrash + "/photos/a.jpg"),
        A("alice", "renameat", "ok", dir + "/b.jpg|" + kTrash + "/photos/b.jpg"),
        A("alice", "renameat", "ok", dir + "/c.jpg|" + kTrash + "/photos/c.jpg"), A("alice", "unlinkat", "ok", dir)},
       {"move id-alice " + dir + " -> " + kTrash + "/photos"}},
      {"without the recycle bin deletions are permanent",
       {A("alice", "unlinkat", "ok", dir + "/a.jpg"), A("alice", "unlinkat", "ok", dir + "/b.jpg"),
        A("alice", "unlinkat", "ok", dir)},
       {"delete id-alice " + dir + "/a.jpg", "delete id-alice " + dir + "/b.jpg", "delete id-alice " + dir}},
      {"a refused ACL change is reported at once",
       {A("alice", "fset_nt_acl", "fail (Operation not permitted)", f + " []"),
        A("alice", "fset_nt_acl", "fail (Invalid argument)", f)},
       {"acl-refused id-alice " + f}},
      // The server records a refused asynchronous write as "fail (Success)".
      {"a file whose content was refused is no upload; its owner and ACL go with it",
       {A("alice", "create_file", "ok", "0x1|file|overwrite_if|" + f), A("alice", "fchown", "ok", f + "|1002|1000"),
        A("alice", "pwrite_recv", "fail (Success)", f),
        A("alice", "create_file", "ok", "0x1|file|create|" + f + "2"),
        A("alice", "pwrite", "fail (No space left on device)", f + "2"),
        A("alice", "create_file", "ok", "0x1|file|create|" + f + "3")},
       {"upload id-alice " + f + "3"}},
      {"a refused creation reports nothing",
       {A("alice", "create_file", "fail (Permission denied)", "0x1|file|create|" + f)},
       {}},
      {"failed renames, unlinks and the empty operation have no handler",
       {A("alice", "renameat", "fail (Permission denied)", f + "|" + f + "2"),
        A("alice", "unlinkat", "fail (Permission denied)", f), A("alice", "mkdirat", "ok", f)},
       {}},
      {"an unresolved user fails the handler and pushes nothing",
       {A("mallory", "create_file", "ok", "0x1|file|create|" + f), A("mallory", "connect", "ok", "team")},
       {}},
      {"too few arguments push nothing",
       {A("alice", "create_file", "ok", "0x1|file|create"), A("alice", "renameat", "ok", f),
        A("alice", "unlinkat", "ok", ""), A("alice", "fchown", "ok", f + "|1002")},
       {}},
      {"auth failure of an unknown account names the raw account",
       {Line(100, "auth_audit",
             R"({"type":"Authentication","Authentication":{"status":"NT_STATUS_WRONG_PASSWORD","clientAccount":"nobody","remoteAddress":"ipv4:10.0.0.9:5000"}})")},
       {"TavixDriveAccessFailedFileServiceV1 user=nobody protocol=SMB address=10.0.0.9 target=-"}},
      {"a successful authentication raises nothing; a later share refusal carries its address",
       {Line(100, "auth_audit",
             R"({"type":"Authentication","Authentication":{"status":"NT_STATUS_OK","clientAccount":"bob","remoteAddress":"ipv4:10.0.0.7:5000"}})"),
        Line(100, "smbd_audit_text",
             "create_connection_session_info: user 'bob' (from session setup) not permitted to access this share (hr)")},
       {"TavixDriveAccessFailedFileServiceV1 user=Bob Stone protocol=SMB address=10.0.0.7 target=id-bob"}},
      // The server writes its authentication records without their process: one may come
      // in another process's records than the refused connection's own.
      {"a share refusal carries the address its account signed in from in another process",
       {Line(100, "auth_audit",
             R"({"type":"Authentication","Authentication":{"status":"NT_STATUS_OK","clientAccount":"Bob","remoteAddress":"ipv4:10.0.0.8:5000"}})"),
        Line(200, "smbd_audit_text",
             "create_connection_session_info: user 'bob' (from session setup) not permitted to access this share (hr)")},
       {"TavixDriveAccessFailedFileServiceV1 user=Bob Stone protocol=SMB address=10.0.0.8 target=id-bob"}},
      {"a share refusal before any authentication has no address",
       {Line(100, "smbd_audit_text",
             "create_connection_session_info: user 'bob' not permitted to access this share (hr)")},
       {"TavixDriveAccessFailedFileServiceV1 user=Bob Stone protocol=SMB address= target=id-bob"}},
      {"auth records of other types and of the service account raise nothing",
       {Line(100, "auth_audit", R"({"type":"Authorization","Authorization":{}})"),
        Line(100, "auth_audit",
             R"({"type":"Authentication","Authentication":{"status":"NT_STATUS_WRONG_PASSWORD","clientAccount":"tavix-drive-admin"}})"),
        Line(100, "auth_audit", R"({"type":"Authentication","Authentication":{"status":"","clientAccount":"bob"}})")},
       {}},
  };
  for (const auto& c : cases) {
    Listener l;
    l.Start();
    l.Feed(c.lines);
    EXPECT_EQ(l.StopAndReports(), c.reported) << c.name;
  }
}

// The addresses accounts signed in from are kept for as many accounts as there are
// sessions: the ones heard longest ago go, never the latest.
TEST(Handlers, ASignInAddressIsKeptWhileOthersSignIn) {
  auto sign_in = [](std::string_view account, std::string_view address) {
    return Line(100, "auth_audit",
                fmt::format(R"({{"type":"Authentication","Authentication":{{"status":"NT_STATUS_OK","clientAccount":"{}","remoteAddress":"ipv4:{}:5000"}}}})",
                            account, address));
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back(sign_in(fmt::format("user{:03}", i), "10.0.1.1"));
  lines.push_back(sign_in("Bob", "10.0.0.8"));
  lines.push_back(sign_in("zed", "10.0.1.2"));
  lines.push_back(sign_in("yann", "10.0.1.3"));
  lines.push_back(Line(200, "smbd_audit_text",
                       "create_connection_session_info: user 'bob' (from session setup) not permitted to access this share (hr)"));
  Listener l;
  l.Start();
  l.Feed(lines);
  EXPECT_EQ(l.StopAndReports(),
            (std::vector<std::string>{
                "TavixDriveAccessFailedFileServiceV1 user=Bob Stone protocol=SMB address=10.0.0.8 target=id-bob"}));
}

TEST(Handlers, ConnectsWithinTheCooldownRaiseOneEvent) {
  Listener l;
  l.Start();
  l.Feed({A("alice", "connect", "ok", "team"), A("alice", "connect", "ok", "team")});
  EXPECT_EQ(l.rec->Count(), 1u);
  l.clock.Advance(3s);
  l.Feed({A("alice", "connect", "ok", "team")});
  EXPECT_EQ(l.rec->Count(), 2u) << "a third connect 3 s later raises another";
  // The same for wrong passwords: one per account, address and status.
  const auto wrong = Line(100, "auth_audit",
                          R"({"type":"Authentication","Authentication":{"status":"NT_STATUS_WRONG_PASSWORD","clientAccount":"bob","remoteAddress":"ipv4:10.0.0.9:5000"}})");
  l.Feed({wrong, wrong});
  EXPECT_EQ(l.rec->Count(), 3u);
  l.svc->Stop();
}

TEST(Handlers, OnceResolvedTheSessionKeepsItsUser) {
  Listener l;
  l.Start();
  l.Feed({A("alice", "connect", "ok", "team"),
          Line(100, "auth_audit",
               R"({"type":"Authentication","Authentication":{"status":"NT_STATUS_WRONG_PASSWORD","clientAccount":"nobody","remoteAddress":"ipv4:10.0.0.9:5000"}})"),
          A("bob", "create_file", "ok", "0x1|dir|create|" + kData + "/x")});
  EXPECT_EQ(l.StopAndReports(),
            (std::vector<std::string>{
                "TavixDriveAccessedFileServiceV1 user=Alice Liddell protocol=SMB address=10.0.0.5 target=id-alice",
                "TavixDriveAccessFailedFileServiceV1 user=Alice Liddell protocol=SMB address=10.0.0.9 target=id-alice",
                "create id-alice " + kData + "/x"}));
}

TEST(Handlers, DisconnectEmitsTheBufferAndEndsTheSession) {
  Listener l;
  l.Start();
  l.Feed({A("alice", "create_file", "ok", "0x1|dir|create|" + kData + "/a"), A("alice", "disconnect", "ok", "team")});
  EXPECT_EQ(l.rec->Lines(),
            (std::vector<std::string>{
                "TavixDriveDisconnectedFileServiceV1 user=Alice Liddell protocol=SMB address=10.0.0.5 target=id-alice",
                "create id-alice " + kData + "/a"}))
      << "emitted at once, before any tick";
  EXPECT_EQ(l.svc->SessionCount(), 0u);
  // The next record of that process starts a new session: the user is resolved anew.
  const int fetches = l.users->fetches;
  l.Feed({A("bob", "create_file", "ok", "0x1|dir|create|" + kData + "/b")});
  EXPECT_EQ(l.svc->SessionCount(), 1u);
  EXPECT_EQ(l.users->fetches, fetches + 1);
  EXPECT_EQ(l.StopAndReports().back(), "create id-bob " + kData + "/b");
}

TEST(Handlers, ACLChangesAreNotifiedEvenWhenTheCooldownHoldsTheActivity) {
  Listener l;
  l.Start();
  const std::string f = kData + "/doc";
  l.Feed({A("alice", "fset_nt_acl", "ok", f + " []"), A("alice", "fset_nt_acl", "ok", f),
          A("alice", "fset_nt_acl", "ok", f + ":AFP_AfpInfo")});
  EXPECT_EQ(l.StopAndReports(), (std::vector<std::string>{"acl id-alice " + f}));
  EXPECT_EQ(l.acl_notices, (std::vector<std::string>{f, f}));
}

TEST(Handlers, OpenIfIsACreationOnlyForAFreshlyBornFile) {
  const std::string f = kData + "/new.txt";
  struct BirthCase {
    const char* name;
    std::optional<std::chrono::seconds> born_before;  // nullopt: no birth time
    bool created;
  };
  for (const auto& c : std::vector<BirthCase>{{"born 1 s before", 1s, true},
                                              {"born 2 s before", 2s, true},
                                              {"born 10 s before", 10s, false},
                                              {"no birth time", std::nullopt, false}}) {
    Listener l;
    const auto record_time = WallTime(std::chrono::seconds(1700000000));
    l.birth_time = [&](const std::string&) -> pellix::Result<WallTime> {
      if (!c.born_before) return pellix::Failf("get btime: not supported");
      return record_time - *c.born_before;
    };
    l.Start();
    l.Feed({A("alice", "create_file", "ok", "0x1|file|open_if|" + f)});
    auto reports = l.StopAndReports();
    EXPECT_EQ(reports.size(), c.created ? 1u : 0u) << c.name;
    if (!c.born_before) {
      EXPECT_TRUE(l.Logged("treating open_if as a plain open")) << c.name;
    }
  }
  // A creation of the path already buffered makes open_if a plain open.
  Listener l;
  l.birth_time = [](const std::string&) -> pellix::Result<WallTime> { return WallTime(std::chrono::seconds(1700000000)); };
  l.Start();
  l.Feed({A("alice", "create_file", "ok", "0x1|file|create|" + f), A("alice", "create_file", "ok", "0x1|file|open_if|" + f)});
  EXPECT_EQ(l.StopAndReports().size(), 1u);
}

TEST(Handlers, ARefusedCreationIsWarnedOncePerCooldown) {
  Listener l;
  l.Start();
  const auto denied = A("alice", "create_file", "fail (Permission denied)", "0x1|file|create|" + kData + "/x");
  l.Feed({denied, denied});
  l.svc->Stop();
  int warnings = 0;
  for (const auto& line : l.log_lines->Lines()) {
    if (line.find("smb permission denied: user=Alice Liddell ip=10.0.0.5 type=file disposition=create path=" + kData +
                  "/x") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST(Handlers, BadLinesAreLoggedAndDropped) {
  Listener l;
  l.Start();
  l.Feed({"not json", Line(100, "mystery", "x"), Audit(100, "a|b|c"), A("alice", "mkdirat", "ok", "/x"),
          A("alice", "unlinkat", "ok", "")});
  l.svc->Stop();
  EXPECT_TRUE(l.Logged("dropping malformed audit envelope: "));
  EXPECT_TRUE(l.Logged("got an unhandled smb audit envelope kind=\"mystery\""));
  EXPECT_TRUE(l.Logged("dropping unparseable full_audit msg: "));
  EXPECT_TRUE(l.Logged("got an unhandled smb audit event: "));
  EXPECT_TRUE(l.Logged("samba audit op=unlink succeeded=true handler failed: unlinkat expected 1 arg, got 0"));
  EXPECT_TRUE(l.rec->Lines().empty());
}

TEST(Handlers, AnUnknownNewOwnerFailsTheHandler) {
  Listener l;
  l.Start();
  l.Feed({A("alice", "fchown", "ok", kData + "/f|4242|1000")});
  EXPECT_TRUE(l.StopAndReports().empty());
  EXPECT_TRUE(l.Logged("handler failed: resolve new owner uid \"4242\": "));
}

}  // namespace
}  // namespace tavix::smbaudit
