// The SMB server's own audit output as the daemon's audit socket wants it. smbd's
// file-operation audit ("full_audit", prefix "%u|%I|%m") and its authentication audit
// (JSON) end up in its log and syslog; the relay turns each such line into the envelope
// of one record, and writes envelopes to the daemon's socket as root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace tavsim::smbaudit {

// One envelope line: {"ts","kind","pid","msg"}.
[[nodiscard]] std::string Envelope(std::int64_t ts, std::string_view kind, std::int64_t pid, std::string_view msg);

// A line of smbd's output as an envelope, or nothing for lines the daemon does not read:
//   "... smbd_audit[<pid>]: <user>|<ip>|<machine>|<op>|<result>|<args>"  -> full_audit
//   "... smbd[<pid>]: {"type":"Authentication",...}" or a bare JSON line  -> auth_audit
//   "... create_connection_session_info: user '...' ... (share)"         -> smbd_audit_text
// `pid` stands in when the line names no process id; `ts` is the record time.
[[nodiscard]] std::optional<std::string> RelayLine(std::string_view line, std::int64_t pid, std::int64_t ts);

// smbd's own debug log (with "debug pid = yes"): a header line "[<time>, <level>, pid=<n>]
// <source>(<function>)" and then the message lines, indented. A message after a header of
// vfs_full_audit.c is a file-operation record of that process; an indented JSON line of a
// "type" is an authentication record and a share refusal a log-text record, both of the
// process of the last header.
class LogRelay {
 public:
  explicit LogRelay(std::int64_t pid = 1) : pid_(pid) {}
  [[nodiscard]] std::optional<std::string> Feed(std::string_view line, std::int64_t ts);

 private:
  std::int64_t pid_;
  bool full_audit_ = false;  // the last header was the audit module's
};

// Writes the lines (each ended by a line feed) to the Unix stream socket at `socket`.
[[nodiscard]] pellix::Status Send(const std::string& socket, const std::vector<std::string>& lines);

}  // namespace tavsim::smbaudit
