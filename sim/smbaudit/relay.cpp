/*
 * Turns smbd output into one-line JSON envelopes and writes such lines to a Unix stream socket.
 * RelayLine judges a line by itself and takes the process id from its tag or from the caller.
 * LogRelay::Feed reads the debug log, where a header sets the process id and kind for the messages
 * after it, so lines must be fed in log order. Both return nothing for a line that fits no case.
 */
#include "sim/smbaudit/relay.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/json.hpp>

namespace tavsim::smbaudit {

std::string Envelope(std::int64_t ts, std::string_view kind, std::int64_t pid, std::string_view msg) {
  boost::json::object o;
  o["ts"] = ts;
  o["kind"] = kind;
  o["pid"] = pid;
  o["msg"] = msg;
  return boost::json::serialize(o);
}

namespace {

// "<tag>[<pid>]: " somewhere in the line: the pid and the text after it.
std::optional<std::pair<std::int64_t, std::string_view>> AfterTag(std::string_view line, std::string_view tag) {
  // A tag without a usable pid does not end the search: in "smbd.log smbd[5]: x" the first hit is
  // followed by a dot, the second gives 5 and "x".
  for (auto at = line.find(tag); at != std::string_view::npos; at = line.find(tag, at + 1)) {
    auto rest = line.substr(at + tag.size());
    if (!rest.starts_with('[')) continue;
    auto close = rest.find("]: ");
    if (close == std::string_view::npos) continue;
    std::int64_t pid = 0;
    auto digits = rest.substr(1, close - 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The brackets must hold a number and nothing else; "[12a]: " stops at the a and is passed
    // over.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    return std::pair{pid, rest.substr(close + 3)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RelayLine(std::string_view line, std::int64_t pid, std::int64_t ts) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Tried first, so an audit message whose file name contains JSON or another tag stays one
  // full_audit record.
  if (auto audit = AfterTag(line, "smbd_audit")) return Envelope(ts, "full_audit", audit->first, audit->second);
  std::int64_t from = pid;
  std::string_view text = line;
  if (auto tagged = AfterTag(line, "smbd")) {
    from = tagged->first;
    text = tagged->second;
  }
  auto body = text;
  while (!body.empty() && body.front() == ' ') body.remove_prefix(1);
  if (body.starts_with("{") && body.find("\"type\"") != std::string_view::npos) {
    return Envelope(ts, "auth_audit", from, body);
  }
  // The message is cut to begin at the match, which drops a header in front of it.
  if (auto at = text.find("create_connection_session_info: user '"); at != std::string_view::npos) {
    return Envelope(ts, "smbd_audit_text", from, text.substr(at));
  }
  return std::nullopt;
}

std::optional<std::string> LogRelay::Feed(std::string_view line, std::int64_t ts) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with('[')) {
    if (auto at = line.find("pid="); at != std::string_view::npos) {
      std::int64_t pid = 0;
      auto digits = line.substr(at + 4);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
      // Parsing stops at the closing bracket, so "pid=22] ..." gives 22; a header without a number
      // keeps the former pid.
      if (ec == std::errc() && end != digits.data()) pid_ = pid;
    }
    // Set or cleared by each header, so an audit header without a message cannot claim the next
    // header's text.
    full_audit_ = line.find("vfs_full_audit.c") != std::string_view::npos;
    return std::nullopt;
  }
  auto text = line;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (full_audit_) {
    // One header yields one record; further message lines go through the tests below.
    full_audit_ = false;
    return Envelope(ts, "full_audit", pid_, text);
  }
  if (text.starts_with("{") && text.find("\"type\"") != std::string_view::npos) {
    return Envelope(ts, "auth_audit", pid_, text);
  }
  if (text.starts_with("create_connection_session_info: user '")) return Envelope(ts, "smbd_audit_text", pid_, text);
  return std::nullopt;
}

pellix::Status Send(const std::string& socket, const std::vector<std::string>& lines) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes.
  if (socket.empty() || socket.size() >= sizeof addr.sun_path) return pellix::Failf("bad socket path {:?}", socket);
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return pellix::Failf("socket: {}", std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept because close may change errno.
    const int err = errno;
    ::close(fd);
    return pellix::Failf("connect {}: {}", socket, std::strerror(err));
  }
  std::string data;
  for (const auto& l : lines) {
    data += l;
    data += '\n';
  }
  std::string_view rest = data;
  while (!rest.empty()) {
    // One call may take only part of the data, hence the loop; MSG_NOSIGNAL makes a closed peer an
    // error here instead of a SIGPIPE that ends the process.
    const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return pellix::Failf("write {}: {}", socket, std::strerror(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return pellix::Ok();
}

}  // namespace tavsim::smbaudit
