// What the SMB server's audit component writes to the audit socket, one JSON envelope per
// line, and the pure parsers that turn each kind of message into a typed record for the
// handlers. Nothing here touches the file system, the clock or the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/error.h"

namespace tavix::smbaudit {

using WallTime = std::chrono::system_clock::time_point;

// One line of the audit stream.
struct Envelope {
  std::int64_t ts = 0;   // whole seconds since the epoch
  std::string kind;      // "full_audit", "auth_audit", "smbd_audit_text"
  std::int64_t pid = 0;  // the SMB server process the record comes from
  std::string msg;
};

// A JSON object whose members "ts" and "pid" are integers and "kind" and "msg" texts; other
// members are ignored, a missing or null member leaves its field empty.
[[nodiscard]] pellix::Result<Envelope> DecodeEnvelope(std::string_view line);

// The instant `ts` seconds after the epoch.
[[nodiscard]] WallTime RecordTime(std::int64_t ts);

// The file operations the handlers know; any other name maps to kNone.
// kWrite is a write of a file's content ("pwrite", or "pwrite_recv" when the server
// writes asynchronously); kClose the close of a handle ("close").
enum class VFSOperation { kNone, kConnect, kDisconnect, kCreateFile, kRenameAt, kUnlink, kSetNtAcl, kFchown, kWrite, kClose };
[[nodiscard]] VFSOperation OperationFromName(std::string_view name);
// The normalised name ("" for kNone).
[[nodiscard]] std::string_view OperationName(VFSOperation op);

// A record of kind "full_audit": user|ip|machine|operation|result|args...
struct Event {
  WallTime timestamp;
  std::int64_t pid = 0;
  std::string user;
  std::string hostname;
  std::string ip;
  VFSOperation operation = VFSOperation::kNone;
  bool succeeded = false;
  std::string reason;
  std::vector<std::string> args;
};

// "ok" succeeds; "fail (<reason>)" fails with the reason; anything else fails with the
// whole text as reason.
[[nodiscard]] std::pair<bool, std::string> ParseResult(std::string_view text);
[[nodiscard]] pellix::Result<Event> ParseSmbdAuditMsg(std::int64_t ts, std::int64_t pid, std::string_view msg);

// A record of kind "auth_audit" whose type is "Authentication".
struct AuthEvent {
  WallTime timestamp;
  std::int64_t pid = 0;
  std::string type;
  std::string status;
  std::string client_account;
  std::string address;  // the remote address without prefix and port
  std::string workstation;
};

// No record (and no error) when the message is of another type.
[[nodiscard]] pellix::Result<std::optional<AuthEvent>> ParseAuthAudit(std::int64_t ts, std::int64_t pid,
                                                                      std::string_view msg);
// "ipv4:10.0.0.5:50432" -> "10.0.0.5"; "ipv6:[fe80::1]:445" -> "[fe80::1]".
[[nodiscard]] std::string ParseSambaAddress(std::string_view text);

// A record of kind "smbd_audit_text": the server refused a user a share.
struct ShareDeniedEvent {
  WallTime timestamp;
  std::int64_t pid = 0;
  std::string user;
  std::string share;
};
[[nodiscard]] pellix::Result<ShareDeniedEvent> ParseShareDenied(std::int64_t ts, std::int64_t pid, std::string_view msg);

// The longest line the stream accepts, line feed included.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

}  // namespace tavix::smbaudit
