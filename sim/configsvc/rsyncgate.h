// The sign-in gate of the configuration service's rsync server: the port clients reach
// is this gate's, and it relays each connection to the running rsync daemon behind it.
// It reads the daemon protocol's greeting lines until the sign-in is decided: the client's
// answer to the daemon's challenge ("@RSYNCD: AUTHREQD") is held back until the client's
// address may try again, and the daemon's verdict ("@RSYNCD: OK", "@ERROR: auth failed
// ...") counts for that address. After the verdict the bytes pass untouched.
//
// Wrong passwords are slowed per client address: after n failures without a success the
// address's attempts are spaced by 250 ms × 2^(n-1), at most 4 s; attempts in flight count
// as failures until their verdict, so parallel connections are spaced as well. A success
// clears the address; an address unheard for 15 minutes is forgotten; at most 4,096
// addresses are kept (the one heard longest ago goes). The wait of one address never holds
// another's connections. Connections are bounded: 32 per address, 256 in all; past them a
// connection is closed at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavsim::configsvc {

// The failures and turns of each client address.
class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds base{250};
    std::chrono::milliseconds cap{4000};
    std::chrono::minutes forget_after{15};
    std::size_t max_addresses = 4096;
  };
  explicit SignInThrottle(Options options, std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // The address's next attempt: when it may be checked. The attempt counts as a failure
  // until Settle is called for it.
  [[nodiscard]] Clock::time_point Admit(const std::string& address);
  // The verdict of an admitted attempt: true signed in, false refused; none: the attempt
  // ended without a verdict (it counts no more).
  void Settle(const std::string& address, std::optional<bool> signed_in);
  // The spacing after n failures.
  [[nodiscard]] std::chrono::milliseconds Delay(std::uint64_t failures) const;
  [[nodiscard]] std::size_t Addresses() const;

 private:
  struct Entry {
    std::uint64_t failures = 0;
    std::uint64_t pending = 0;
    Clock::time_point last_turn{};
    Clock::time_point heard{};
    std::list<std::string>::iterator at;
  };
  void Forget(Clock::time_point now);

  const Options o_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;  // guards entries_ and order_
  std::map<std::string, Entry> entries_;
  std::list<std::string> order_;  // least recently heard first
};

class RsyncGate {
 public:
  // `listen` and `upstream` are "address:port" (IPv4).
  RsyncGate(std::string listen, std::string upstream, pellix::logger::LoggerPtr log,
            SignInThrottle::Options options = {});
  ~RsyncGate();
  [[nodiscard]] pellix::Status Start();
  void Stop();
  // The port listened on (0 before Start).
  [[nodiscard]] int Port() const { return port_; }

 private:
  struct Conn;
  void AcceptLoop(std::stop_token stop);
  void Serve(std::stop_token stop, int client, std::string address);
  void Reap();

  std::string listen_, upstream_;
  pellix::logger::LoggerPtr log_;
  SignInThrottle throttle_;
  int listener_ = -1;
  int port_ = 0;
  std::jthread acceptor_;
  std::mutex conns_mu_;  // guards conns_ and per_address_
  std::list<std::shared_ptr<Conn>> conns_;
  std::map<std::string, int> per_address_;
};

}  // namespace tavsim::configsvc
