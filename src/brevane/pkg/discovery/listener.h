// The UDP endpoints of device discovery: a listener for datagrams sent to a port on any
// local IPv4 address (broadcasts), one joined to a multicast group on every interface
// that is up and takes multicast, and a unicast one that sends the 4-byte discovery
// request from an ephemeral port and receives the replies there. Each parses every
// datagram and hands the message to a callback on the thread that runs Listen.
//
//   discovery::BroadcastListener l(line_log, 10001, [](Message m, std::vector<std::string> tags) {...});
//   worker = std::jthread([&] { (void)l.Listen(); });   // l.Close() from elsewhere ends it
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brevane/pkg/discovery/message.h"
#include "pellix/error.h"

namespace brevane::discovery {

using OnDiscover = std::function<void(Message, std::vector<std::string> tags)>;
// Writes one line (a printf-style logger of one destination).
using LineLogger = std::function<void(const std::string&)>;
using CloseFunc = std::function<pellix::Status()>;
using ReportFunc = std::function<void(const std::optional<pellix::Error>&)>;
using ResetFunc = std::function<pellix::Status()>;

// Writes a present error as one line to standard error.
void DefaultReporter(const std::optional<pellix::Error>& err);

// The socket life cycle shared by the listeners: open (Reset), close, closed flag and the
// result of the last close. Closing and reopening one listener never overlap.
class Closer {
 public:
  Closer(CloseFunc closer, ReportFunc reporter, ResetFunc reseter)
      : closer_(std::move(closer)), reporter_(std::move(reporter)), reseter_(std::move(reseter)) {}
  [[nodiscard]] pellix::Status Close();
  void ForceClose();
  bool IsClosed() const;
  void Report();
  [[nodiscard]] pellix::Status Reset();

 private:
  mutable std::mutex mu_;  // guards the fields below and is held while a function runs
  CloseFunc closer_;
  ReportFunc reporter_;
  ResetFunc reseter_;
  bool closed_ = false;
  std::optional<pellix::Error> err_;
};

// An open UDP socket over IPv4; closed when the last holder lets it go.
class Socket;
using SocketPtr = std::shared_ptr<Socket>;

class Listener {
 public:
  virtual ~Listener() = default;
  // Opens the socket and receives until it fails or is closed (success).
  [[nodiscard]] virtual pellix::Status Listen() = 0;
  [[nodiscard]] virtual pellix::Status Reset() = 0;
  // Closes the socket so a running Listen returns.
  [[nodiscard]] virtual pellix::Status Close() = 0;
  virtual void ForceClose() = 0;
  virtual bool IsClosed() const = 0;
  // The local address of the open socket; none while closed.
  virtual std::optional<Addr> LocalAddr() const = 0;
};

class Finder : public Listener {
 public:
  // Sends one discovery request; failures are logged, not returned.
  virtual void SendRequest() = 0;
};

// What the three listener types share: the closer, the logger, the trigger, the socket.
class UDPListener : public Finder {
 public:
  ~UDPListener() override;
  pellix::Status Listen() override;
  pellix::Status Reset() override { return closer_.Reset(); }
  pellix::Status Close() override { return closer_.Close(); }
  void ForceClose() override { closer_.ForceClose(); }
  bool IsClosed() const override { return closer_.IsClosed(); }
  void Report() { closer_.Report(); }
  std::optional<Addr> LocalAddr() const override;
  void SendRequest() override {}

 protected:
  UDPListener(std::string tag, std::string kind, LineLogger logger, OnDiscover trigger);
  // Opens the new socket (the old one is already closed).
  virtual pellix::Result<SocketPtr> Open() = 0;
  SocketPtr Conn() const;

  std::string tag_;   // "broadcast", "multicast", "unicast"
  std::string kind_;  // "BroadcastListener", ...
  LineLogger logger_;
  OnDiscover trigger_;
  mutable std::mutex conn_mu_;  // guards conn_
  SocketPtr conn_;
  Closer closer_;

 private:
  pellix::Status CloseSocket();
  pellix::Status ResetSocket();
};

class BroadcastListener final : public UDPListener {
 public:
  BroadcastListener(LineLogger logger, int port, OnDiscover trigger);

 private:
  pellix::Result<SocketPtr> Open() override;
  int port_;
};

struct NetInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::string hardware_addr;
  std::string flags;  // "up|broadcast|multicast"
};
// Every interface that is up and takes multicast; empty when they cannot be listed.
std::vector<NetInterface> ListMulticastInterfaces();

class MulticastListener final : public UDPListener {
 public:
  // `list_interfaces` stands in for the host's interface list in tests.
  MulticastListener(LineLogger logger, std::array<std::uint8_t, 4> group, int port, OnDiscover trigger,
                    std::function<std::vector<NetInterface>()> list_interfaces = ListMulticastInterfaces);
  const Addr& BindAddr() const { return bind_addr_; }

 private:
  pellix::Result<SocketPtr> Open() override;
  std::array<std::uint8_t, 4> group_;
  Addr bind_addr_;
  std::function<std::vector<NetInterface>()> list_interfaces_;
};

class UnicastListener final : public UDPListener {
 public:
  UnicastListener(LineLogger logger, OnDiscover trigger, Addr dst);
  void SendRequest() override;

 private:
  pellix::Result<SocketPtr> Open() override;
  Addr dst_;
};

}  // namespace brevane::discovery

namespace brevane::discovery {

// The running discovery of the framework: listens, asks, and keeps the last message of
// every device until a caller collects them.
class Manager {
 public:
  virtual ~Manager() = default;
  // The messages kept since the last call, keyed by "aa:bb:cc:dd:ee:ff"; empties the store.
  virtual std::map<std::string, DiscoveryMessage> GetDiscoveryMessage() = 0;
  // Whether a device of the hardware address (any case) was heard from the address (the
  // datagram's sender or the address it announces), among the devices heard most recently
  // (a bounded record that collections do not empty).
  [[nodiscard]] virtual bool Discovered(const std::string& mac, const std::string& address) const = 0;
  // Starts the listening and requesting tasks and returns at once; called once.
  virtual void RunDiscoverRoutine() = 0;
  virtual void SendRequest() = 0;
  // Ends the tasks and joins them.
  virtual void Stop() = 0;
};

}  // namespace brevane::discovery
