/*
 * Compares the relay's envelopes with exact JSON strings, so key order and escaping count too, and
 * runs Send against a real Unix socket. The first test gives RelayLine unrelated lines, the second
 * feeds one LogRelay a log whose lines depend on each other, and the third reads back in a thread
 * what Send wrote.
 */
#include "sim/smbaudit/relay.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "pellix/testing/join_guard.h"
#include "pellix/testing/temp_dir.h"

namespace tavsim::smbaudit {
namespace {

TEST(Relay, LinesOfSmbdBecomeEnvelopes) {
  struct Case {
    // An empty envelope means that the line must be ignored.
    const char* line;
    std::optional<std::string> envelope;
  };
  // The cases cover the pid from the tag, the trimmed line feed, the spaces dropped before JSON,
  // and a refusal cut out of the header text before it. "smbd_audit[x]" must not pass as an "smbd"
  // tag either: there an underscore follows, not a bracket.
  const std::vector<Case> cases = {
      {"Dec 19 18:00:01 nas smbd_audit[4711]: alice|10.0.0.5|laptop|connect|ok|team",
       R"j({"ts":100,"kind":"full_audit","pid":4711,"msg":"alice|10.0.0.5|laptop|connect|ok|team"})j"},
      {"smbd_audit[12]: bob|::1|pc|renameat|ok|/a|/b\n", R"j({"ts":100,"kind":"full_audit","pid":12,"msg":"bob|::1|pc|renameat|ok|/a|/b"})j"},
      {R"j(Dec 19 nas smbd[77]:   {"type":"Authentication","Authentication":{"status":"NT_STATUS_OK"}})j",
       R"j({"ts":100,"kind":"auth_audit","pid":77,"msg":"{\"type\":\"Authentication\",\"Authentication\":{\"status\":\"NT_STATUS_OK\"}}"})j"},
      {R"j({"type":"Authorization"})j", R"j({"ts":100,"kind":"auth_audit","pid":9,"msg":"{\"type\":\"Authorization\"}"})j"},
      {"[2026/12/19 18:00:00.1,  2] ../../source3/smbd/smb2_service.c:123(create_connection_session_info)\n"
       "  create_connection_session_info: user 'carol' (from session setup) not permitted to access this share (hr)",
       R"j({"ts":100,"kind":"smbd_audit_text","pid":9,"msg":"create_connection_session_info: user 'carol' (from session setup) not permitted to access this share (hr)"})j"},
      {"smbd[5]: some other line", std::nullopt},
      {"smbd_audit[x]: not a pid", std::nullopt},
      {"", std::nullopt},
  };
  // The 9 shows up as pid only where the line has no tag of its own; tagged lines keep theirs,
  // such as 4711.
  for (const auto& c : cases) EXPECT_EQ(RelayLine(c.line, 9, 100), c.envelope) << c.line;
}

TEST(Relay, SmbdDebugLogBecomesEnvelopes) {
  // The starting pid 1 must not appear in any result, since the first header already names 10.
  LogRelay relay(1);
  std::vector<std::string> got;
  // The order matters: the JSON line takes pid 10 from a header two lines up, and the second line
  // after the audit header finds the flag already used.
  for (const char* line : {
           "[2026/12/19 18:23:42.883164,  0, pid=10] ../../source3/smbd/server.c:1741(main)",
           "  smbd version 4.17.12-Debian started.",
           R"j(  {"timestamp": "x", "type": "Authentication", "Authentication": {"status": "NT_STATUS_OK"}})j",
           "[2026/12/19 18:23:43.024590,  1, pid=22] ../../source3/modules/vfs_full_audit.c:643(do_log)",
           "  root|127.0.0.1|tsrv|connect|ok|t",
           "  a second message line is not an audit record",
           "[2026/12/19 18:23:44.000000,  1, pid=22] ../../source3/smbd/service.c:1(create_connection_session_info)",
           "  create_connection_session_info: user 'bob' (from session setup) not permitted to access this share (t)",
       }) {
    if (auto e = relay.Feed(line, 7)) got.push_back(*e);
  }
  // Three of the eight lines become records; headers, the version line and the extra message line
  // give nothing.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"j({"ts":7,"kind":"auth_audit","pid":10,"msg":"{\"timestamp\": \"x\", \"type\": \"Authentication\", \"Authentication\": {\"status\": \"NT_STATUS_OK\"}}"})j",
                     R"j({"ts":7,"kind":"full_audit","pid":22,"msg":"root|127.0.0.1|tsrv|connect|ok|t"})j",
                     R"j({"ts":7,"kind":"smbd_audit_text","pid":22,"msg":"create_connection_session_info: user 'bob' (from session setup) not permitted to access this share (t)"})j"}));
}

TEST(Relay, SendWritesEveryLineOnOneConnection) {
  pellix::testing::TempDir dir("relay");
  const std::string path = (dir.path() / "audit.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening before Send runs lets the connection queue even if the reader has not reached accept
  // yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string got;
  std::thread reader([&] {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[256];
    // The read loop ends when Send closes its end, so the reader finishes only after the whole
    // batch.
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(c);
  });
  // A send that never connects leaves the reader in accept: shutting the listener down ends it.
  pellix::testing::JoinGuard join(reader, [&] { ::shutdown(listener, SHUT_RDWR); });
  ASSERT_TRUE(Send(path, {"one", Envelope(5, "full_audit", 6, "a|b")}));
  // The text is shared without a lock, so the thread must be joined before it is compared.
  reader.join();
  ::close(listener);
  // The last line gets its line feed too; Envelope itself adds none.
  EXPECT_EQ(got, "one\n{\"ts\":5,\"kind\":\"full_audit\",\"pid\":6,\"msg\":\"a|b\"}\n");
  // No socket exists at this path, so connect fails and Send must report it.
  EXPECT_FALSE(Send((dir.path() / "missing.sock").string(), {"x"}));
}

}  // namespace
}  // namespace tavsim::smbaudit
