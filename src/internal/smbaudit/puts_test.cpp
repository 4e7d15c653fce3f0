// A file created over SMB is an upload once it is closed with none of its writes refused,
// however long the put takes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "internal/smbaudit/fixture_test.h"
#include "internal/smbaudit/puts.h"

namespace tavix::smbaudit {
namespace {

using namespace std::chrono_literals;
using pellix::testing::Eventually;
using testing::Audit;
using testing::kData;
using testing::Listener;

// Fills the fields in the order the parser splits them: user, address, machine, operation, result,
// arguments. A bar inside args starts a further field, which is how a rename passes its two paths.
std::string R(std::int64_t pid, std::string_view op, std::string_view result, std::string_view args) {
  return Audit(pid, fmt::format("alice|10.0.0.5|laptop|{}|{}|{}", op, result, args));
}
// Fixes the pid at 100, so that the records of one case come from a single server process.
std::string A(std::string_view op, std::string_view result, std::string_view args) { return R(100, op, result, args); }

// The creation of `path` has left the buffer's window with its file still open.
void PastTheWindow(Listener& l, const std::string& path) {
  // Each poll moves the listener's clock on by a second, until the log tells that the put is held.
  // A failed ASSERT_TRUE leaves this helper only; the calling test goes on.
  ASSERT_TRUE(Eventually([&] {
    l.clock.Advance(1s);
    return l.Logged("smb put of " + path + " is still open");
  })) << path;
}

// Plays each case as a script against a listener and compares the reports twice: with the session
// still alive, and after the stop. The two lists differ only in the last case, where no close was
// seen and the upload comes at the end.
TEST(Puts, AnUploadWaitsForItsClose) {
  const std::string f = kData + "/movie.mkv";
  const std::string g = kData + "/notes.txt";
  // One of the two members is set: a step with an empty past_window feeds its line.
  struct Step {
    std::string line;
    std::string past_window;  // instead of a line: the creation of this path is held
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Both lists are compared whole, so at_end repeats what was already reported while the session
    // lasted.
    std::vector<std::string> running;  // reported while the session lasts
    std::vector<std::string> at_end;   // and once it has ended
    const char* logged = nullptr;
  };
  const auto hold = [](const std::string& path) { return Step{.past_window = path}; };
  // The third case, traced: the creation gives one handle, the open a second, and the first close
  // leaves one, so the creation is held when it leaves the buffer. The refused write then clears
  // it, and the last close finds no put open at the path.
  const std::vector<Case> cases = {
      {"closed long after its creation: one upload",
       {{A("create_file", "ok", "0x1|file|create|" + f)}, hold(f), {A("close", "ok", f)}},
       {"upload id-alice " + f},
       {"upload id-alice " + f}},
      {"a write refused long after its creation: no upload, and the session goes on",
       {{A("create_file", "ok", "0x1|file|create|" + f)}, hold(f), {A("pwrite_recv", "fail (Success)", f)},
        {A("close", "ok", f)}, {A("create_file", "ok", "0x1|dir|create|" + kData + "/after")}},
       {"create id-alice " + kData + "/after"},
       {"create id-alice " + kData + "/after"}},
      {"a second handle closed first leaves the put open",
       {{A("create_file", "ok", "0x1|file|create|" + f)}, {A("create_file", "ok", "0x1|file|open|" + f)},
        {A("close", "ok", f)}, hold(f), {A("pwrite", "fail (Disk quota exceeded)", f)}, {A("close", "ok", f)}},
       {},
       {}},
      {"the owner and ACL set right after the creation still go with it",
       {{A("create_file", "ok", "0x1|file|overwrite_if|" + f)}, {A("fchown", "ok", f + "|1002|1000")},
        {A("fset_nt_acl", "ok", f)}, hold(f), {A("close", "ok", f)}},
       {"upload id-alice " + f},
       {"upload id-alice " + f}},
      {"never closed: given up with the session's end",
       {{A("create_file", "ok", "0x1|file|create|" + g)}, {A("close", "ok", g)},
        {A("create_file", "ok", "0x1|file|create|" + f)}, hold(f)},
       {"upload id-alice " + g},
       {"upload id-alice " + g},
       "was never closed: no upload"},
      {"removed before its close (a copy given up): neither an upload nor a deletion",
       {{A("create_file", "ok", "0x1|file|create|" + f)}, hold(f), {A("unlinkat", "ok", f)}, {A("close", "ok", f)}},
       {},
       {}},
      {"renamed while open: the upload of its first name at the close, then the move",
       {{A("create_file", "ok", "0x1|file|create|" + f)}, hold(f), {A("renameat", "ok", f + "|" + g)},
        {A("close", "ok", g)}},
       {"upload id-alice " + f, "move id-alice " + f + " -> " + g},
       {"upload id-alice " + f, "move id-alice " + f + " -> " + g}},
      {"a share disconnected while a put into another one of the process goes on",
       {{A("create_file", "ok", "0x1|file|create|" + f)}, hold(f), {A("disconnect", "ok", "photos")},
        {A("close", "ok", f)}},
       {"TavixDriveDisconnectedFileServiceV1 user=Alice Liddell protocol=SMB address=10.0.0.5 target=id-alice",
        "upload id-alice " + f},
       {"TavixDriveDisconnectedFileServiceV1 user=Alice Liddell protocol=SMB address=10.0.0.5 target=id-alice",
        "upload id-alice " + f}},
      // A server that records no closes would otherwise never have an upload.
      {"a server seen recording no close: the upload at the session's end",
       {{A("create_file", "ok", "0x1|file|create|" + f)}, hold(f)},
       {},
       {"upload id-alice " + f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed inside the loop, so no session or seen close carries over from one case to the
    // next.
    Listener l;
    l.Start();
    for (const auto& step : c.steps) {
      if (step.past_window.empty()) {
        l.Feed({step.line});
      } else {
        PastTheWindow(l, step.past_window);
      }
    }
    // What the session reports while it lasts, the buffer aged out.
    EXPECT_TRUE(Eventually([&] {
      // Checking the session count together with the lines makes sure that a report made at the
      // session's end is not taken for one made while it lasted.
      l.clock.Advance(1s);
      return l.rec->Lines() == c.running && l.svc->SessionCount() == 1;
    })) << ::testing::PrintToString(l.rec->Lines());
    EXPECT_EQ(l.StopAndReports(), c.at_end);
    if (c.logged != nullptr) {
      EXPECT_TRUE(l.Logged(c.logged));
    }
  }
}

// A long put writes without a record: its session outlives the idle time while its server
// process runs, and ends with it.
TEST(Puts, ASessionWithAPutOpenOutlivesItsIdleTimeWhileItsServerRuns) {
  const std::string f = kData + "/backup.img";
  const std::string g = kData + "/small.txt";
  Listener l;
  l.Start();
  const std::int64_t running = ::getpid();
  // The literal is 64 bits wide before the shift, since shifting a 32-bit int by 40 would be
  // undefined.
  const std::int64_t gone = std::int64_t{1} << 40;  // no process has it
  // Each process closes small.txt first, so its session has seen a close. An open backup.img is
  // therefore given up when a session ends, not reported.
  for (const auto pid : {running, gone}) {
    l.Feed({R(pid, "create_file", "ok", "0x1|file|create|" + g), R(pid, "close", "ok", g),
            R(pid, "create_file", "ok", "0x1|file|create|" + f)});
  }
  // Both sessions are now idle for a minute more than the limit, so only the running process can
  // keep one of them.
  l.clock.Advance(Service::kSessionTTL + 1min);
  l.svc->ExpireSessions();
  EXPECT_EQ(l.svc->SessionCount(), 1u) << "the session of the process that ended is over";
  // This is the put of the process that is gone; the other session still holds its own creation of
  // the same path.
  ASSERT_TRUE(Eventually([&] { return l.Logged("smb put of " + f + " was never closed: no upload"); }));
  l.Feed({R(running, "close", "ok", f)});
  EXPECT_TRUE(Eventually([&] {
    l.clock.Advance(1s);
    // Three uploads: small.txt from both processes and backup.img from the running one.
    return l.rec->Count() == 3;
  })) << ::testing::PrintToString(l.rec->Lines());
  auto reports = l.StopAndReports();
  // Two sessions report here, so the order between them is left out of the comparison.
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"upload id-alice " + f, "upload id-alice " + g, "upload id-alice " + g}));
}

TEST(Puts, ASessionHoldsABoundedNumberOfPuts) {
  OpenPuts puts;
  // One creation more than the bound: with 1024 puts allowed, f0 to f1024 make 1025, and the last
  // one pushes out f0.
  std::vector<BufferedEvent> events(OpenPuts::kMaxPuts + 1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].path = fmt::format("{}/f{}", kData, i);
    puts.Created(events[i]);
  }
  EXPECT_EQ(puts.Len(), OpenPuts::kMaxPuts);
  // The event still carries its put's number, but the map no longer has that put.
  EXPECT_EQ(puts.Leave(events[0]), OpenPuts::Fate::kDrop) << "the oldest was given up";
  // Copied first, because Leave moves the event away when it holds it.
  const std::string second = events[1].path;
  EXPECT_EQ(puts.Leave(events[1]), OpenPuts::Fate::kHeld);
  EXPECT_EQ(puts.Held(), 1u);
  const auto done = puts.Closed(second);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done.front().path, second);
  // The close gave back the only creation of this put, so its count fell to zero and it was
  // erased: 1023 remain.
  EXPECT_EQ(puts.Len(), OpenPuts::kMaxPuts - 1);
}

}  // namespace
}  // namespace tavix::smbaudit
