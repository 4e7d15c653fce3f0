// The rsync server's sign-in gate (see rsyncgate.h).
#include "sim/configsvc/rsyncgate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "pellix/fileio/fd.h"

namespace tavsim::configsvc {
namespace {

constexpr std::size_t kPerAddress = 32;
constexpr std::size_t kInAll = 256;
// Bounds both partial lines Serve collects. A longer daemon line ends the parsing and the relay
// goes on; a longer client answer ends the connection.
constexpr std::size_t kLineMax = 4096;
// The longest sleep of one poll, and so how late a waiting loop may notice a stop request.
constexpr int kPollMs = 200;

// The host must be a numeric IPv4 address, since inet_pton resolves no names. Port 0 passes, which
// lets Start bind to a port the system picks.
pellix::Result<sockaddr_in> ParseEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  int port = -1;
  if (colon != std::string::npos) {
    try {
      port = std::stoi(text.substr(colon + 1));
    } catch (const std::exception&) {
      port = -1;
    }
  }
  if (colon == std::string::npos || port < 0 || port > 65535 ||
      ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    return pellix::Failf("rsync gate: {:?} is no IPv4 address and port", text);
  }
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// send may take part of the buffer, so the loop goes on from where it stopped. MSG_NOSIGNAL turns
// a closed peer into an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Waits until `t`, watching the client: false when the gate stops or the client hangs up
// first (its place is then free at once).
bool WaitUntil(const std::stop_token& stop, int client, SignInThrottle::Clock::time_point t) {
  for (;;) {
    if (stop.stop_requested()) return false;
    // Rounded up: with 0.4 ms left this gives 1 and waits once more, where truncation would give 0
    // and return before the turn.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - SignInThrottle::Clock::now());
    if (left.count() <= 0) return true;
    // POLLIN is left out on purpose: bytes the client sends meanwhile would make poll return at
    // once, again and again. They stay in the socket for Serve to read later.
    pollfd p{client, POLLRDHUP, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kPollMs)));
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  }
}

}  // namespace

// ---- the throttle ----------------------------------------------------------------------

SignInThrottle::SignInThrottle(Options options, std::function<Clock::time_point()> now)
    : o_(options), now_(std::move(now)) {}

std::chrono::milliseconds SignInThrottle::Delay(std::uint64_t failures) const {
  if (failures == 0) return std::chrono::milliseconds(0);
  auto d = o_.base;
  // Stopping at the cap keeps the doubling from overflowing for large counts. With base 250 and
  // cap 4000, three failures double twice to 1000, and 1000 failures stop after four doublings.
  for (std::uint64_t i = 1; i < failures && d < o_.cap; ++i) d *= 2;
  return std::min(d, o_.cap);
}

// Reserves a turn and returns at once; the caller does the waiting. Each call needs one Settle, or
// the pending count keeps lengthening the address's spacing and keeps its entry from being
// forgotten.
SignInThrottle::Clock::time_point SignInThrottle::Admit(const std::string& address) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // Runs before the lookup, so an address whose own entry has expired starts afresh.
  Forget(now);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= o_.max_addresses) {
      // The key is read from the list node, so the map entry must go before the node does.
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(address);
    it = entries_.emplace(address, Entry{.at = std::prev(order_.end())}).first;
  } else {
    // splice moves the node without invalidating the iterator kept in the entry.
    order_.splice(order_.end(), order_, it->second.at);
  }
  Entry& e = it->second;
  // Attempts still undecided count as failures: parallel attempts wait their turns too.
  const auto turn = std::max(now, e.last_turn + Delay(e.failures + e.pending));
  // The turn may lie in the future, and the next attempt is spaced from it, not from now. Three
  // attempts at once from a new address, base 250 ms, get delays 0, 250 and 500, hence turns at 0,
  // 250 and 750 ms.
  e.last_turn = turn;
  e.heard = now;
  ++e.pending;
  return turn;
}

void SignInThrottle::Settle(const std::string& address, std::optional<bool> signed_in) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  // The entry may have been pushed out by newer addresses while the attempt was under way.
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.pending > 0) --e.pending;
  e.heard = now_();
  if (!signed_in) return;
  if (*signed_in) {
    e.failures = 0;
  } else {
    ++e.failures;
  }
}

std::size_t SignInThrottle::Addresses() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The caller holds mu_. Entries and list nodes are added and removed together, so the lookup of
// the front address needs no check.
void SignInThrottle::Forget(Clock::time_point now) {
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (it->second.pending > 0 || now - it->second.heard < o_.forget_after) return;
    entries_.erase(it);
    order_.pop_front();
  }
}

// ---- the gate --------------------------------------------------------------------------

struct RsyncGate::Conn {
  pellix::fileio::UniqueFd client;
  std::string address;
  // Set as the thread's last act, so Reap joins only threads that are about to return.
  std::atomic<bool> done{false};
  std::jthread thread;
};

RsyncGate::RsyncGate(std::string listen, std::string upstream, pellix::logger::LoggerPtr log,
                     SignInThrottle::Options options)
    : listen_(std::move(listen)), upstream_(std::move(upstream)), log_(std::move(log)), throttle_(options) {}

RsyncGate::~RsyncGate() { Stop(); }

pellix::Status RsyncGate::Start() {
  PX_ASSIGN_OR_RETURN(sockaddr_in at, ParseEndpoint(listen_));
  // Parsed only to fail early on a bad address; Serve parses it again for its own use.
  PX_TRY(ParseEndpoint(upstream_));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return pellix::Failf("rsync gate: socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return pellix::Failf("rsync gate: listen on {}: {}", listen_, std::strerror(err));
  }
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  port_ = ntohs(at.sin_port);
  // Set before the acceptor thread starts, which then reads it without a lock.
  listener_ = fd;
  acceptor_ = std::jthread([this](std::stop_token stop) {
    try {
      AcceptLoop(stop);
    } catch (const std::exception& e) {
      log_->Error("rsync gate stopped: {}", e.what());
    }
  });
  log_->Info("rsync gate on {} for the rsync daemon at {}", listen_, upstream_);
  return pellix::Ok();
}

// The acceptor is joined first: after that nothing polls the listener being closed and no
// connection can be added behind the swap. A second call returns at once.
void RsyncGate::Stop() {
  if (!acceptor_.joinable()) return;
  acceptor_.request_stop();
  acceptor_.join();
  ::close(listener_);
  listener_ = -1;
  // Threads take conns_mu_ as they finish, so joining them with it held would deadlock. The list
  // is moved out and joined unlocked; Reap does the same.
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(conns_mu_);
    conns.swap(conns_);
  }
  // All are told to stop before any is joined, so their endings overlap. The shutdown wakes a
  // thread blocked on its client socket.
  for (auto& c : conns) {
    c->thread.request_stop();
    ::shutdown(c->client.get(), SHUT_RDWR);
  }
  for (auto& c : conns) c->thread.join();
}

void RsyncGate::Reap() {
  std::list<std::shared_ptr<Conn>> finished;
  {
    std::lock_guard lock(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->thread.join();
}

void RsyncGate::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listener_, POLLIN, 0};
    const int n = ::poll(&p, 1, kPollMs);
    // Also runs when poll times out, so finished connections give back their places in the total
    // without waiting for a new client.
    Reap();
    if (n <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    auto conn = std::make_shared<Conn>();
    conn->client = pellix::fileio::UniqueFd(fd);
    conn->address = text;
    // Held until the connection is listed. The new thread needs this lock to finish, so it cannot
    // lower the count or set done before then.
    std::lock_guard lock(conns_mu_);
    int& mine = per_address_[conn->address];
    if (conns_.size() >= kInAll || static_cast<std::size_t>(mine) >= kPerAddress) {
      // The lookup above created a zero count for an unknown address; a refusal must not leave it
      // behind.
      if (mine == 0) per_address_.erase(conn->address);
      log_->Warn("rsync gate: connection from {} refused: too many connections", conn->address);
      continue;  // closed as it goes
    }
    ++mine;
    // A plain pointer, since a thread owning its Conn could end up destroying, and so joining,
    // itself. The list holding the Conn keeps it alive until the join.
    Conn* raw = conn.get();
    conn->thread = std::jthread([this, raw](std::stop_token st) {
      try {
        Serve(st, raw->client.get(), raw->address);
      } catch (const std::exception& e) {
        log_->Error("rsync gate: connection from {}: {}", raw->address, e.what());
      }
      {
        std::lock_guard l(conns_mu_);
        if (auto it = per_address_.find(raw->address); it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
      }
      ::shutdown(raw->client.get(), SHUT_RDWR);
      raw->done = true;
    });
    conns_.push_back(std::move(conn));
  }
}

void RsyncGate::Serve(std::stop_token stop, int client, std::string address) {
  auto to = ParseEndpoint(upstream_);
  if (!to) return;
  pellix::fileio::UniqueFd up(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!up || ::connect(up.get(), reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) {
    log_->Warn("rsync gate: the rsync daemon at {} cannot be reached: {}", upstream_, std::strerror(errno));
    return;
  }
  // Until the sign-in is decided the greeting is read line by line; then bytes pass.
  enum class Phase { kGreeting, kAnswer, kVerdict, kRaw };
  // AUTHREQD leads to kAnswer, the forwarded answer to kVerdict, and OK, an error or EXIT to kRaw.
  // A module without a password goes from kGreeting straight to kRaw.
  Phase phase = Phase::kGreeting;
  std::string server_line, answer;
  bool admitted = false;
  // The flag makes this act once per Admit, so the call after the loop is harmless when a verdict
  // was already counted.
  auto settle = [&](std::optional<bool> verdict) {
    if (!admitted) return;
    admitted = false;
    throttle_.Settle(address, verdict);
    if (verdict && !*verdict) log_->Info("rsync gate: wrong password from {}", address);
  };
  char buf[16384];
  while (!stop.stop_requested()) {
    pollfd p[2] = {{client, POLLIN, 0}, {up.get(), POLLIN, 0}};
    const int n = ::poll(p, 2, kPollMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    // The daemon's side is handled first, so a challenge read in this round already applies to
    // client bytes read below.
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(up.get(), buf, sizeof buf, 0);
      if (got <= 0) break;
      if (!SendAll(client, buf, static_cast<std::size_t>(got))) break;
      for (ssize_t i = 0; i < got && phase != Phase::kRaw; ++i) {
        if (buf[i] != '\n') {
          if (server_line.size() >= kLineMax) phase = Phase::kRaw;
          server_line += buf[i];
          continue;
        }
        std::string line = std::move(server_line);
        // A moved-from string has no specified content, so it is cleared. server_line outlives one
        // recv, which joins lines split between reads.
        server_line.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("@RSYNCD: AUTHREQD")) {
          phase = Phase::kAnswer;
        } else if (line == "@RSYNCD: OK") {
          settle(true);
          phase = Phase::kRaw;
        } else if (line.starts_with("@ERROR")) {
          // Other errors, such as an unknown module, say nothing about the password and are
          // settled without a verdict.
          settle(line.find("auth failed") != std::string::npos ? std::optional<bool>(false) : std::nullopt);
          phase = Phase::kRaw;
        } else if (line == "@RSYNCD: EXIT") {
          settle(std::nullopt);
          phase = Phase::kRaw;
        }
      }
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(client, buf, sizeof buf, 0);
      if (got <= 0) break;
      if (phase != Phase::kAnswer) {
        if (!SendAll(up.get(), buf, static_cast<std::size_t>(got))) break;
        continue;
      }
      // The answer to the challenge waits for the address's turn.
      answer.append(buf, static_cast<std::size_t>(got));
      if (answer.find('\n') == std::string::npos) {
        if (answer.size() > kLineMax) break;
        continue;
      }
      // Taken once the answer is complete, so a client that is never challenged uses up no turn.
      const auto turn = throttle_.Admit(address);
      admitted = true;
      // Blocks only this connection's thread. If the client leaves or the gate stops, the answer
      // is dropped and the final settle releases the pending attempt.
      if (!WaitUntil(stop, client, turn)) break;
      if (!SendAll(up.get(), answer.data(), answer.size())) break;
      answer.clear();
      phase = Phase::kVerdict;
    }
  }
  // Covers the exits without a verdict, so that an admitted attempt does not stay pending.
  settle(std::nullopt);
}

}  // namespace tavsim::configsvc
