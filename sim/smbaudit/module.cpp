/*
 * Passes smbd audit records to a daemon's socket in two ways: a background thread that follows a
 * growing log, and two commands that send on request. Start() launches the thread when a log to
 * follow is set, and Stop() ends it. The thread reads new bytes, cuts them into lines, feeds these
 * to a LogRelay and queues the resulting envelopes until Send() succeeds. A mark file records
 * progress only while that queue is empty. The commands share no reading position with the thread:
 * the caller of the relay command passes its own offset and gets the next one back.
 */
#include "sim/smbaudit/module.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/fileio/fileio.h"
#include "sim/smbaudit/relay.h"

namespace tavsim::smbaudit {

namespace json = boost::json;

void Module::AddOptions(CLI::App& app) {
  app.add_option("--smbaudit-socket", socket_, "the daemon's SMB audit socket");
  app.add_option("--smbaudit-follow", follow_,
                 "an smbd debug log (with \"debug pid = yes\") whose audit records are relayed to the socket as it grows");
}

namespace {

// How often the followed log is looked at, and how many records wait for the socket at
// most (the oldest go first when more arrive).
constexpr auto kFollowEvery = std::chrono::milliseconds(200);
constexpr std::size_t kMaxWaiting = 100000;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing key, a string or a floating-point number gives the fallback without an error: 5 is
// taken, 5.0 is not.
std::int64_t IntOr(const json::object& o, std::string_view key, std::int64_t fallback) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->get_int64() : fallback;
}

}  // namespace

// Without a log to follow this succeeds and starts no thread, so the commands work alone. The
// options must be parsed before the call. The thread reads socket_ and follow_ without taking mu_,
// so neither may change while it runs.
pellix::Status Module::Start() {
  if (follow_.empty()) return pellix::Ok();
  if (socket_.empty()) return pellix::Failf("--smbaudit-follow needs --smbaudit-socket");
  follower_ = std::jthread([this](std::stop_token st) { FollowLoop(st); });
  return pellix::Ok();
}

// Can be called when no thread was started, and again after a stop. The stop request cuts short
// the wait between two looks, but the join still waits for a Send() in progress.
void Module::Stop() {
  if (follower_.joinable()) {
    follower_.request_stop();
    follower_.join();
  }
}

namespace {

// The file's identity (device and inode); 0 when it cannot be read.
std::uint64_t FileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The device goes in the upper half and the inode is mixed in below: device 2 and inode 5 give
  // 8589934597.
  return (static_cast<std::uint64_t>(st.st_dev) << 32) ^ static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace

void Module::FollowLoop(std::stop_token st) {
  // One relay for the whole log: a record's header and message may arrive in two looks.
  LogRelay relay;
  // How far the log was relayed, kept beside it ("<log>.relayed": the log's identity and
  // the offset), so a restart goes on from there instead of relaying the server's old
  // records again.
  const std::string mark = follow_ + ".relayed";
  std::uint64_t identity = 0;
  std::int64_t offset = 0;
  if (auto text = pellix::fileio::ReadFile(mark)) {
    std::istringstream in(*text);
    in >> identity >> offset;
    // An unreadable mark, or one written for another file, means starting at byte 0. Keeping its
    // offset would skip the beginning of the new log.
    if (!in || offset < 0 || identity != FileIdentity(follow_)) identity = 0, offset = 0;
  }
  std::int64_t marked = offset;
  std::string partial;
  std::deque<std::string> waiting;
  while (!st.stop_requested()) {
    // Opened afresh by path on each look, since a stream kept open would stay on the old file
    // after the log is replaced. If the open fails, the position is kept and queued envelopes are
    // still sent.
    std::ifstream in(follow_, std::ios::binary);
    if (in) {
      in.seekg(0, std::ios::end);
      const std::int64_t size = in.tellg();
      // A log made anew (another file, or smaller than what was read) is read from its start.
      const std::uint64_t now = FileIdentity(follow_);
      if (size < offset || (identity != 0 && now != identity)) {
        offset = 0;
        // The unfinished line belongs to the old content and must not be joined to the first line
        // of the new one.
        partial.clear();
      }
      identity = now;
      in.seekg(offset);
      std::string chunk(static_cast<std::size_t>(size - offset), '\0');
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // The file may have shrunk since its size was taken, so only the bytes really read count
      // towards the offset.
      chunk.resize(static_cast<std::size_t>(in.gcount()));
      offset += static_cast<std::int64_t>(chunk.size());
      partial += chunk;
      std::size_t start = 0;
      // With "a\nb\nc" in partial, a and b are fed and start ends at 4. The erase below then
      // leaves c to be completed by a later look.
      for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (auto env = relay.Feed(std::string_view(partial).substr(start, nl - start), Now())) {
          waiting.push_back(std::move(*env));
          if (waiting.size() > kMaxWaiting) waiting.pop_front();
        }
      }
      partial.erase(0, start);
    }
    if (!waiting.empty()) {
      std::vector<std::string> lines(waiting.begin(), waiting.end());
      // A failed send keeps the whole queue, and the next look tries it again together with
      // whatever arrived since.
      if (Send(socket_, lines)) waiting.clear();
    }
    // Everything read up to the partial line is relayed: note how far.
    if (const std::int64_t done = offset - static_cast<std::int64_t>(partial.size()); waiting.empty() && done != marked) {
      if (pellix::fileio::WriteFileAtomic(mark, fmt::format("{} {}\n", identity, done), 0600)) marked = done;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so only the timeout or a stop request ends the wait. The mutex
    // guards no data; the wait merely requires a lock.
    cv.wait_for(lock, st, kFollowEvery, [] { return false; });
  }
}

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  // The handlers hold copies of this lambda and with it the module's address, so the module must
  // outlive them. A "socket" that isn't a string is ignored in favour of the option.
  auto socket_of = [this](const json::object& req) -> pellix::Result<std::string> {
    std::lock_guard lock(mu_);
    const json::value* v = req.if_contains("socket");
    if (v != nullptr && v->is_string()) return std::string(v->as_string());
    if (socket_.empty()) return pellix::Failf("no audit socket: give socket or start with --smbaudit-socket");
    return socket_;
  };
  commands.Add("smbaudit.send",
               "{socket?, lines?: [text], records?: [{kind, msg, pid?, ts?}]}: writes the lines as they are, then the "
               "records as envelopes (pid 1 and the current time by default), on one connection",
               [socket_of](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string socket, socket_of(req));
                 std::vector<std::string> lines;
                 if (const json::value* v = req.if_contains("lines")) {
                   if (!v->is_array()) return pellix::Failf("lines must be a list of texts");
                   for (const auto& l : v->as_array()) {
                     if (!l.is_string()) return pellix::Failf("lines must be a list of texts");
                     lines.emplace_back(l.as_string());
                   }
                 }
                 if (const json::value* v = req.if_contains("records")) {
                   if (!v->is_array()) return pellix::Failf("records must be a list of objects");
                   for (const auto& r : v->as_array()) {
                     if (!r.is_object()) return pellix::Failf("records must be a list of objects");
                     const auto& o = r.as_object();
                     PX_ASSIGN_OR_RETURN(std::string kind, tavsim::core::GetString(o, "kind"));
                     PX_ASSIGN_OR_RETURN(std::string msg, tavsim::core::GetString(o, "msg"));
                     lines.push_back(Envelope(IntOr(o, "ts", Now()), kind, IntOr(o, "pid", 1), msg));
                   }
                 }
                 if (lines.empty()) return pellix::Failf("nothing to send: give lines or records");
                 // Reached only after every line and record has been checked, so one bad entry
                 // means nothing is sent.
                 PX_TRY(Send(socket, lines));
                 return json::object{{"sent", lines.size()}};
               });
  commands.Add("smbaudit.relay",
               "{socket?, file, offset?, pid?, format?: log|syslog}: the audit lines of smbd's debug log (or of a "
               "syslog file) from byte offset on, as envelopes; answers the lines sent and the offset reached",
               [socket_of](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string socket, socket_of(req));
                 PX_ASSIGN_OR_RETURN(std::string file, tavsim::core::GetString(req, "file"));
                 std::ifstream in(file, std::ios::binary);
                 if (!in) return pellix::Failf("open {}: cannot read", file);
                 // The offset should be the start of a line, as an earlier answer gives it;
                 // otherwise the first line read is only the tail of one.
                 in.seekg(IntOr(req, "offset", 0));
                 std::vector<std::string> lines;
                 std::string line;
                 std::int64_t offset = IntOr(req, "offset", 0);
                 const json::value* format = req.if_contains("format");
                 const bool syslog = format != nullptr && format->is_string() && format->as_string() == "syslog";
                 LogRelay relay(IntOr(req, "pid", 1));
                 while (std::getline(in, line)) {
                   if (in.eof()) break;  // a line still being written waits for the next call
                   // The added 1 is the newline that getline removes. For "ab\ncde" read from 0
                   // the offset becomes 3, and the next call begins at "cde".
                   offset += static_cast<std::int64_t>(line.size()) + 1;
                   auto env = syslog ? RelayLine(line, IntOr(req, "pid", 1), Now()) : relay.Feed(line, Now());
                   if (env) lines.push_back(std::move(*env));
                 }
                 // A failed send returns the error instead of an offset, so the caller can repeat
                 // the call from the old one. When no line gave an envelope, nothing is sent but
                 // the offset still advances.
                 if (!lines.empty()) PX_TRY(Send(socket, lines));
                 return json::object{{"sent", lines.size()}, {"offset", offset}};
               });
}

}  // namespace tavsim::smbaudit
