/*
 * Turns the text the SMB server's audit writes into typed records. DecodeEnvelope opens the JSON
 * line; the ts, pid and msg it yields are the arguments of ParseSmbdAuditMsg, ParseAuthAudit and
 * ParseShareDenied, one for each kind of message. The functions share no state, and text that does
 * not fit comes back as an error in the result.
 */
#include "internal/smbaudit/record.h"

#include <boost/json.hpp>

#include "pellix/jsonlimit/jsonlimit.h"
#include "pellix/strconv/strconv.h"

namespace tavix::smbaudit {
namespace json = boost::json;

namespace {

json::parse_options LenientUTF8() {
  // The shared limits stay in force; only the UTF-8 check is relaxed.
  json::parse_options opt = pellix::jsonlimit::Options();
  // File names reach the audit as the server got them; they are kept byte for byte.
  opt.allow_invalid_utf8 = true;
  return opt;
}

pellix::Result<json::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  // With an error_code passed in, malformed text is reported through ec instead of a thrown
  // exception.
  json::value v = json::parse(text, ec, {}, LenientUTF8());
  if (ec) return pellix::Failf("{}", ec.message());
  return v;
}

pellix::Status ReadInt(const json::object& o, std::string_view name, std::int64_t& out) {
  auto it = o.find(name);
  // A missing or null member is no error and leaves out as the caller initialised it, so the
  // defaults in the structs decide what such a field holds.
  if (it == o.end() || it->value().is_null()) return pellix::Ok();
  // Boost.JSON stores 1e3 and 1.5 as doubles and 18446744073709551615 as an unsigned integer, so
  // these are refused, not rounded or wrapped.
  if (!it->value().is_int64()) return pellix::Failf("member \"{}\" is not a 64-bit integer", name);
  out = it->value().get_int64();
  return pellix::Ok();
}

pellix::Status ReadString(const json::object& o, std::string_view name, std::string& out) {
  auto it = o.find(name);
  if (it == o.end() || it->value().is_null()) return pellix::Ok();
  // Numbers are not turned into text: a kind of 7 is an error.
  if (!it->value().is_string()) return pellix::Failf("member \"{}\" is not a string", name);
  out = std::string(it->value().get_string());
  return pellix::Ok();
}

}  // namespace

pellix::Result<Envelope> DecodeEnvelope(std::string_view line) {
  PX_ASSIGN_OR_RETURN(auto v, ParseJSON(line));
  // Needed before get_object: valid JSON such as [1,2,3] or "text" gets this far.
  if (!v.is_object()) return pellix::Failf("envelope is not a JSON object");
  const auto& o = v.get_object();
  Envelope e;
  PX_TRY(ReadInt(o, "ts", e.ts));
  PX_TRY(ReadString(o, "kind", e.kind));
  PX_TRY(ReadInt(o, "pid", e.pid));
  PX_TRY(ReadString(o, "msg", e.msg));
  return e;
}

WallTime RecordTime(std::int64_t ts) { return WallTime(std::chrono::seconds(ts)); }

// Names match exactly and by case. Two pairs fold into one operation each, so what follows need
// not tell unlink from unlinkat, or pwrite from pwrite_recv.
VFSOperation OperationFromName(std::string_view name) {
  if (name == "connect") return VFSOperation::kConnect;
  if (name == "disconnect") return VFSOperation::kDisconnect;
  if (name == "create_file") return VFSOperation::kCreateFile;
  if (name == "renameat") return VFSOperation::kRenameAt;
  if (name == "unlink" || name == "unlinkat") return VFSOperation::kUnlink;
  if (name == "fset_nt_acl") return VFSOperation::kSetNtAcl;
  if (name == "fchown") return VFSOperation::kFchown;
  if (name == "pwrite" || name == "pwrite_recv") return VFSOperation::kWrite;
  if (name == "close") return VFSOperation::kClose;
  return VFSOperation::kNone;
}

// Not a full inverse of OperationFromName: "unlinkat" comes back as "unlink" and "pwrite_recv" as
// "pwrite".
std::string_view OperationName(VFSOperation op) {
  switch (op) {
    case VFSOperation::kConnect: return "connect";
    case VFSOperation::kDisconnect: return "disconnect";
    case VFSOperation::kCreateFile: return "create_file";
    case VFSOperation::kRenameAt: return "renameat";
    case VFSOperation::kUnlink: return "unlink";
    case VFSOperation::kSetNtAcl: return "fset_nt_acl";
    case VFSOperation::kFchown: return "fchown";
    case VFSOperation::kWrite: return "pwrite";
    case VFSOperation::kClose: return "close";
    case VFSOperation::kNone: break;
  }
  return "";
}

std::pair<bool, std::string> ParseResult(std::string_view text) {
  if (text == "ok") return {true, ""};
  constexpr std::string_view kFail = "fail (";
  if (text.starts_with(kFail)) {
    auto reason = text.substr(kFail.size());
    // Only the last parenthesis goes, so "fail (a (b))" gives "a (b)". A text cut off before it
    // keeps its whole reason.
    if (reason.ends_with(')')) reason.remove_suffix(1);
    return {false, std::string(reason)};
  }
  return {false, std::string(text)};
}

pellix::Result<Event> ParseSmbdAuditMsg(std::int64_t ts, std::int64_t pid, std::string_view msg) {
  std::vector<std::string> parts;
  // Runs once more after the last bar, so there is at least one part, even for an empty message,
  // and a trailing bar adds an empty one. Nothing is unescaped: a path with a bar in it becomes
  // two arguments.
  for (std::size_t start = 0;;) {
    auto bar = msg.find('|', start);
    parts.emplace_back(msg.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  constexpr std::size_t kMinFields = 5;
  // Must come before the parts are indexed: parts[4] below exists only with five fields.
  if (parts.size() < kMinFields) {
    return pellix::Failf("expected at least {} pipe-separated fields, got {}: {}", kMinFields, parts.size(),
                         pellix::strconv::Quote(msg));
  }
  Event e;
  e.timestamp = RecordTime(ts);
  e.pid = pid;
  e.user = std::move(parts[0]);
  e.ip = std::move(parts[1]);
  e.hostname = std::move(parts[2]);
  e.operation = OperationFromName(parts[3]);
  std::tie(e.succeeded, e.reason) = ParseResult(parts[4]);
  // Everything after the result is an argument; with exactly five fields the range is empty.
  e.args.assign(std::make_move_iterator(parts.begin() + kMinFields), std::make_move_iterator(parts.end()));
  return e;
}

std::string ParseSambaAddress(std::string_view text) {
  for (std::string_view prefix : {"ipv4:", "ipv6:"}) {
    if (text.size() > 4 && text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  // Cuts at the last colon, so that the colons inside an IPv6 address stay: "fe80::1%eth0:50000"
  // gives "fe80::1%eth0".
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) text = text.substr(0, colon);
  return std::string(text);
}

pellix::Result<std::optional<AuthEvent>> ParseAuthAudit(std::int64_t ts, std::int64_t pid, std::string_view msg) {
  auto body = msg;
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\n' ||
                           body.front() == '\r')) {
    body.remove_prefix(1);
  }
  // Set by the lambda when the type fits but the body is absent or null. That case gets its own
  // error below, without the prefix given to decoding errors.
  bool missing_body = false;
  // Decoding runs in a lambda so that the early returns of the macros end here, and one place
  // below can wrap their errors.
  auto decoded = [&]() -> pellix::Result<std::optional<AuthEvent>> {
    PX_ASSIGN_OR_RETURN(auto v, ParseJSON(body));
    if (v.is_null()) return std::optional<AuthEvent>{};
    if (!v.is_object()) return pellix::Failf("auth audit record is not a JSON object");
    const auto& o = v.get_object();
    AuthEvent a;
    PX_TRY(ReadString(o, "type", a.type));
    auto auth = o.find("Authentication");
    const json::object* inner = nullptr;
    if (auth != o.end() && !auth->value().is_null()) {
      if (!auth->value().is_object()) return pellix::Failf("member \"Authentication\" is not an object");
      // Points into v, so it is valid only inside the lambda; the members are copied into a.
      inner = &auth->value().get_object();
      std::string remote;
      PX_TRY(ReadString(*inner, "status", a.status));
      PX_TRY(ReadString(*inner, "clientAccount", a.client_account));
      PX_TRY(ReadString(*inner, "remoteAddress", remote));
      PX_TRY(ReadString(*inner, "workstation", a.workstation));
      a.address = ParseSambaAddress(remote);
    }
    // Tested after the body was read, so a body with members of the wrong type is an error even in
    // a record of another type.
    if (a.type != "Authentication") return std::optional<AuthEvent>{};
    if (inner == nullptr) {
      missing_body = true;
      return std::optional<AuthEvent>{};
    }
    // The time is the envelope's; a timestamp inside the record is not read.
    a.timestamp = RecordTime(ts);
    a.pid = pid;
    return std::optional<AuthEvent>(std::move(a));
  }();
  if (!decoded) return pellix::Fail(pellix::Wrap(std::move(decoded).error(), "unmarshal auth audit JSON"));
  if (missing_body) {
    return pellix::Failf("auth audit record missing Authentication body: {}", pellix::strconv::Quote(msg));
  }
  return decoded;
}

// Checks the fixed head, takes the user up to the next quote, then searches backwards for the
// refusal text and takes the share between its parentheses.
pellix::Result<ShareDeniedEvent> ParseShareDenied(std::int64_t ts, std::int64_t pid, std::string_view msg) {
  // ^ *create_connection_session_info: user '([^']+)'.*not permitted to access this share \(([^)]+)\)
  // matched by hand: a regular-expression engine that recurses per character is no place
  // for a line of a megabyte.
  auto fail = [&] { return pellix::Failf("unparseable smbd_audit_text msg: {}", pellix::strconv::Quote(msg)); };
  auto rest = msg;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  constexpr std::string_view kHead = "create_connection_session_info: user '";
  if (!rest.starts_with(kHead)) return fail();
  rest.remove_prefix(kHead.size());
  auto quote = rest.find('\'');
  // An empty name or a missing closing quote fails the line.
  if (quote == 0 || quote == std::string_view::npos) return fail();
  ShareDeniedEvent e;
  e.user = std::string(rest.substr(0, quote));
  rest.remove_prefix(quote + 1);
  // ".*" stops at a line feed and is greedy: the last fitting occurrence wins.
  constexpr std::string_view kNeedle = "not permitted to access this share (";
  auto window = rest.substr(0, rest.find('\n'));
  // The step back starts one before the last hit. At position 0 it has to stop: 0 - 1 would wrap
  // to npos and start again from the end, without end.
  for (auto at = window.rfind(kNeedle); at != std::string_view::npos; at = at == 0 ? std::string_view::npos
                                                                                    : window.rfind(kNeedle, at - 1)) {
    // Taken from rest, not window: only the refusal text must lie on the first line, while the
    // share name may run past a line feed.
    auto tail = rest.substr(at + kNeedle.size());
    auto close = tail.find(')');
    // An empty or unclosed share makes the search fall back to an earlier hit: "(a)" followed by a
    // later refusal with "()" gives "a".
    if (close == 0 || close == std::string_view::npos) continue;
    e.share = std::string(tail.substr(0, close));
    e.timestamp = RecordTime(ts);
    e.pid = pid;
    return e;
  }
  return fail();
}

}  // namespace tavix::smbaudit
