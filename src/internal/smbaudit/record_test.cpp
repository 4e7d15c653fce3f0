/*
 * Checks the audit parsers on literal input, without a listener or a clock. The tests follow the
 * parsers: first the envelope, then one group for each kind of message. They use tables of
 * accepted and refused texts, and compare error messages in full where the parser words them
 * itself, by their beginning where the rest varies.
 */
#include "internal/smbaudit/record.h"

#include <gtest/gtest.h>

namespace tavix::smbaudit {
namespace {

// The members stand in another order than DecodeEnvelope reads them, with an unknown one between,
// to show that they are found by name.
TEST(Envelope, DecodesTheFourMembersInAnyOrder) {
  auto e = DecodeEnvelope(R"({"msg":"a|b","pid":4711,"extra":[1,2],"kind":"full_audit","ts":1700000000})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->ts, 1700000000);
  EXPECT_EQ(e->pid, 4711);
  EXPECT_EQ(e->kind, "full_audit");
  EXPECT_EQ(e->msg, "a|b");
  EXPECT_EQ(RecordTime(e->ts), WallTime(std::chrono::seconds(1700000000)));

  // Members that are left out are no error: the fields keep the struct's defaults, 0 and empty.
  auto empty = DecodeEnvelope(R"({"kind":"auth_audit"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ts, 0);
  EXPECT_EQ(empty->pid, 0);
  EXPECT_EQ(empty->msg, "");
}

TEST(Envelope, RefusesWhatIsNotAnEnvelope) {
  // The lines fail at three points: a member of the wrong type, a value that is no object, and
  // text that is no complete JSON, down to the empty line.
  for (const char* line : {
           R"({"ts":"1700000000","kind":"full_audit","pid":1,"msg":""})",  // ts as a string
           R"({"ts":1.5,"kind":"full_audit","pid":1,"msg":""})",           // a fraction
           R"({"ts":1,"kind":"full_audit","pid":1e3,"msg":""})",           // not an integer literal
           R"({"ts":1,"kind":7,"pid":1,"msg":""})",
           R"({"ts":1,"kind":"full_audit","pid":1,"msg":{}})",
           R"({"ts":18446744073709551615,"kind":"full_audit","pid":1})",  // beyond 64-bit signed
           R"([1,2,3])",
           R"("text")",
           R"({"ts":1,)",
           "",
       }) {
    EXPECT_FALSE(DecodeEnvelope(line)) << line;
  }
}

TEST(FullAudit, ResultTexts) {
  struct Case {
    const char* text;
    bool ok;
    const char* reason;
  };
  // Only the exact "ok" succeeds. "OK", "okay" and "failed" fall through to the last return and
  // are their own reason, while "fail (" has the prefix and nothing behind it, so its reason is
  // empty.
  for (const auto& c : std::vector<Case>{
           {"ok", true, ""},
           {"OK", false, "OK"},
           {"okay", false, "okay"},
           {"", false, ""},
           {"fail (Permission denied)", false, "Permission denied"},
           {"fail (Permission denied", false, "Permission denied"},
           {"fail (", false, ""},
           {"fail (a (b))", false, "a (b)"},
           {"failed", false, "failed"},
       }) {
    auto [ok, reason] = ParseResult(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
  }
}

TEST(FullAudit, FieldsAndOperations) {
  // Six fields: the five fixed ones and one argument.
  auto e = ParseSmbdAuditMsg(1700000001, 42, "alice|10.0.0.5|laptop|unlinkat|ok|/volume/p/.srv/d/.data/x");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->timestamp, WallTime(std::chrono::seconds(1700000001)));
  EXPECT_EQ(e->pid, 42);
  EXPECT_EQ(e->user, "alice");
  EXPECT_EQ(e->ip, "10.0.0.5");
  EXPECT_EQ(e->hostname, "laptop");
  EXPECT_EQ(e->operation, VFSOperation::kUnlink);
  // The name is the normalised one, not the "unlinkat" of the message.
  EXPECT_EQ(OperationName(e->operation), "unlink");
  EXPECT_TRUE(e->succeeded);
  EXPECT_EQ(e->args, (std::vector<std::string>{"/volume/p/.srv/d/.data/x"}));

  struct Op {
    const char* name;
    VFSOperation op;
  };
  // The last three rows must stay unknown: pwrite_send is not pwrite_recv, "Connect" differs in
  // case only, and mkdirat has no operation of its own.
  for (const auto& c : std::vector<Op>{{"connect", VFSOperation::kConnect},
                                       {"disconnect", VFSOperation::kDisconnect},
                                       {"create_file", VFSOperation::kCreateFile},
                                       {"renameat", VFSOperation::kRenameAt},
                                       {"unlink", VFSOperation::kUnlink},
                                       {"unlinkat", VFSOperation::kUnlink},
                                       {"fset_nt_acl", VFSOperation::kSetNtAcl},
                                       {"fchown", VFSOperation::kFchown},
                                       {"pwrite", VFSOperation::kWrite},
                                       {"pwrite_recv", VFSOperation::kWrite},
                                       {"close", VFSOperation::kClose},
                                       {"pwrite_send", VFSOperation::kNone},
                                       {"Connect", VFSOperation::kNone},
                                       {"mkdirat", VFSOperation::kNone}}) {
    // Built with exactly five fields, the fewest the parser takes.
    auto parsed = ParseSmbdAuditMsg(1, 1, std::string("u|ip|m|") + c.name + "|ok");
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->operation, c.op) << c.name;
    EXPECT_TRUE(parsed->args.empty()) << "five fields carry no arguments";
  }

  // A path holding "|" is split into two arguments.
  auto split = ParseSmbdAuditMsg(1, 1, "u|ip|m|renameat|ok|/a|b|/c");
  ASSERT_TRUE(split);
  // Three arguments where a rename has two paths: the parser cannot tell a bar in a name from a
  // separator, so code that reads args must expect this.
  EXPECT_EQ(split->args, (std::vector<std::string>{"/a", "b", "/c"}));

  // One field short: the result is missing.
  auto short_msg = ParseSmbdAuditMsg(1, 1, "u|ip|m|connect");
  ASSERT_FALSE(short_msg);
  // The whole text is compared, so a change to the wording, the count or the quoting of the
  // message shows up here.
  EXPECT_EQ(short_msg.error().message(), "expected at least 5 pipe-separated fields, got 4: \"u|ip|m|connect\"");
}

TEST(AuthAudit, Records) {
  // The spaces in front are skipped, and neither the inner timestamp "x" nor the unknown member
  // "other" disturbs the record.
  auto ok = ParseAuthAudit(5, 9, R"(  {"type":"Authentication","timestamp":"x","Authentication":{"status":"NT_STATUS_WRONG_PASSWORD","clientAccount":"bob","remoteAddress":"ipv4:192.168.1.20:51234","workstation":"PC1","other":3}})");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(*ok);
  // Comes from the first argument, 5, and not from the JSON.
  EXPECT_EQ((*ok)->timestamp, WallTime(std::chrono::seconds(5)));
  EXPECT_EQ((*ok)->pid, 9);
  EXPECT_EQ((*ok)->type, "Authentication");
  EXPECT_EQ((*ok)->status, "NT_STATUS_WRONG_PASSWORD");
  EXPECT_EQ((*ok)->client_account, "bob");
  EXPECT_EQ((*ok)->address, "192.168.1.20");
  EXPECT_EQ((*ok)->workstation, "PC1");

  // A different type, a type in lower case and no type at all: each is a record to pass over, not
  // an error.
  for (const char* other : {R"({"type":"Authorization","Authorization":{}})", R"({"type":"authentication"})", "{}"}) {
    auto none = ParseAuthAudit(1, 1, other);
    // Two levels: the result holds a value, and the optional inside it is empty.
    ASSERT_TRUE(none) << other;
    EXPECT_FALSE(*none) << other;
  }
  // An absent body and a null one are treated alike. Unlike the records above, these claim the
  // right type, so the lack of a body is an error.
  for (const char* missing : {R"({"type":"Authentication"})", R"({"type":"Authentication","Authentication":null})"}) {
    auto err = ParseAuthAudit(1, 1, missing);
    ASSERT_FALSE(err) << missing;
    // The message is quoted into the error, so its own quotation marks arrive escaped.
    EXPECT_TRUE(err.error().message().starts_with("auth audit record missing Authentication body: \"{\\\"type"))
        << err.error().message();
  }
  auto bad = ParseAuthAudit(1, 1, "{not json");
  ASSERT_FALSE(bad);
  // Only the prefix is compared; the rest is the JSON library's own wording.
  EXPECT_TRUE(bad.error().message().starts_with("unmarshal auth audit JSON: ")) << bad.error().message();
}

TEST(AuthAudit, AddressReduction) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The prefix goes first, then all from the last colon on. "ipv4" has no colon and stays whole,
  // while "ipv4:" is nothing but prefix and leaves an empty address.
  for (const auto& c : std::vector<Case>{
           {"ipv4:10.1.2.3:445", "10.1.2.3"},
           {"ipv4:10.1.2.3", "10.1.2.3"},  // no port: nothing is cut
           {"10.1.2.3", "10.1.2.3"},
           {"ipv6:fe80::1%eth0:50000", "fe80::1%eth0"},
           {"ipv6:[2001:db8::2]:445", "[2001:db8::2]"},
           {"ipv4", "ipv4"},
           {"ipv4:", ""},
           {"", ""},
       }) {
    EXPECT_EQ(ParseSambaAddress(c.in), c.out) << c.in;
  }
}

TEST(ShareDenied, Lines) {
  // Spaces in front are allowed, and the parenthesis before the refusal text is not taken for the
  // share, since the search looks for the whole phrase.
  auto e = ParseShareDenied(3, 8, "   create_connection_session_info: user 'carol' (from session setup) not permitted to access this share (Finance)");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->user, "carol");
  EXPECT_EQ(e->share, "Finance");
  EXPECT_EQ(e->pid, 8);
  EXPECT_EQ(e->timestamp, WallTime(std::chrono::seconds(3)));

  // The greedy middle takes the last refusal on the line.
  auto twice = ParseShareDenied(1, 1, "create_connection_session_info: user 'x' not permitted to access this share (a) not permitted to access this share (b)");
  ASSERT_TRUE(twice);
  // The search runs from the end of the line, so it meets (b) first and never looks at (a).
  EXPECT_EQ(twice->share, "b");

  // In turn: no parenthesis after the phrase, an empty share, an empty user, a tab where only
  // spaces are skipped, and a line without the fixed head.
  for (const char* bad : {
           "create_connection_session_info: user 'carol' not permitted to access this share",
           "create_connection_session_info: user 'carol' not permitted to access this share ()",
           "create_connection_session_info: user '' not permitted to access this share (x)",
           "\tcreate_connection_session_info: user 'carol' not permitted to access this share (x)",
           "something else entirely",
       }) {
    auto err = ParseShareDenied(1, 1, bad);
    ASSERT_FALSE(err) << bad;
    // All of them end in the same error, which quotes the message as it came, leading whitespace
    // included.
    EXPECT_TRUE(err.error().message().starts_with("unparseable smbd_audit_text msg: \"")) << err.error().message();
  }
}

}  // namespace
}  // namespace tavix::smbaudit
