// Websocket connections accepted by an HTTP endpoint, each kept under a text key; each
// message goes with its sender's key to one message function; Send writes a binary
// message to one key. Connections that run on an I/O loop (those of the Upgrader) cost
// no thread while idle: they are read, pinged and written there, with a bounded queue of
// outgoing messages each, and the message function runs on the server's few handler
// threads. Other connections are read on a thread of their own and pinged on another.
//
//   auto wss = server::New(app.Logger("internal.wss"));
//   wss->SetMessageHandleFunc([&](const std::string& key, int type, std::string_view data) { ... });
//   wss->Register(key, std::move(conn));     // conn from Upgrader::Upgrade (upgrader.h)
//   PX_TRY(wss->Send(key, reply));
//
// A client lives from Register until its first read or ping fails; it is then removed and
// its connection closed. Registering a key again closes the connection registered before
// under that key; the clean-up of the older connection never removes the newer one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/websocket/opcode.h"

namespace pellix::websocket::server {

// Message types: the websocket opcodes.
using websocket::kText;
using websocket::kBinary;
using websocket::kClose;
using websocket::kPing;
using websocket::kPong;

struct Message {
  int type = kBinary;
  std::string data;
};

// One open websocket. ReadMessage is called by one thread, WriteMessage by one thread at a
// time, Ping concurrently with both; Close and SetReadDeadline from any thread.
class Connection {
 public:
  virtual ~Connection() = default;
  // The next text or binary message; fails once the connection is closed or broken, or
  // when the read deadline passes.
  [[nodiscard]] virtual Result<Message> ReadMessage() = 0;
  // Writes one message, without a deadline.
  [[nodiscard]] virtual Status WriteMessage(int type, std::string_view data) = 0;
  // Writes a ping with an empty payload; the connection is closed when the write does not
  // finish within write_timeout.
  [[nodiscard]] virtual Status Ping(std::chrono::milliseconds write_timeout) = 0;
  // Called (on a thread of the connection) for every pong received.
  virtual void SetPongHandler(std::function<void()> handler) = 0;
  // Reads fail once this instant has passed (the connection is then closed).
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Closes the socket; pending and later calls fail.
  virtual void Close() = 0;

  // ---- Event-driven use, where the connection offers it ----
  struct Events {
    // Each text or binary message, on the connection's I/O thread; nothing more is read
    // until `resume` is called (from any thread).
    std::function<void(Message message, std::function<void()> resume)> on_message;
    // Once, when the connection ends (read failure, close, missed pong, failed write).
    std::function<void(const Error& why)> on_end;
  };
  // Starts reading and pinging on the I/O thread: a ping every `ping_interval` (closing
  // the connection when its write takes longer than `ping_write_timeout`), and the
  // connection ends when no pong came within `pong_wait` of the last (or of the start
  // plus one interval). False when the connection offers only the blocking calls.
  virtual bool Start(Events events, std::chrono::milliseconds ping_interval, std::chrono::milliseconds ping_write_timeout,
                     std::chrono::milliseconds pong_wait) {
    (void)events, (void)ping_interval, (void)ping_write_timeout, (void)pong_wait;
    return false;
  }
  // Queues a message to be written in order on the I/O thread. While the queue is full
  // the caller waits, up to `deadline`; then the connection is closed and the call fails.
  [[nodiscard]] virtual Status Queue(int type, std::string data, std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return WriteMessage(type, data);
  }
  // Messages given to Queue and not yet written (the one being written included).
  virtual std::size_t Queued() const { return 0; }
  // Closes the connection once the messages queued so far are written, or at `deadline`,
  // whichever comes first; later Queue calls fail.
  virtual void CloseWhenWritten(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    Close();
  }
};

using HandleFunc = std::function<void(const std::string& key, int type, std::string_view data)>;

// Required: none (tuning values, each with its default).
struct Options {
  std::chrono::milliseconds ping_interval{10'000};
  std::chrono::milliseconds ping_write_timeout{3'000};
  std::chrono::milliseconds pong_wait{15'000};  // read deadline after each pong
  // How long Send waits for room in a client's outgoing queue before dropping the client.
  std::chrono::milliseconds send_wait{10'000};
  // Threads that run the message function for event-driven connections, at most.
  std::size_t handler_threads = 8;
};

class Server {
 public:
  virtual ~Server() = default;
  virtual logger::LoggerPtr Logger() const = 0;
  // Keeps the connection under the key (closing one registered before under it) and starts
  // its receive and ping threads.
  virtual void Register(const std::string& key, std::unique_ptr<Connection> conn) = 0;
  // Forgets the key; the connection stays open until its reads or pings fail.
  virtual void Unregister(const std::string& key) = 0;
  // Writes one binary message to the key's connection; "client is not found" without one.
  [[nodiscard]] virtual Status Send(const std::string& key, std::string_view data) = 0;
  // The registered keys, in no particular order.
  virtual std::vector<std::string> Clients() const = 0;
  // Called on a handler thread (or the sender's receive thread): one client's messages one
  // at a time, in order. A function that throws has its client's connection closed.
  virtual void SetMessageHandleFunc(HandleFunc fn) = 0;
};

// Destroying the server closes every connection and waits for their threads.
std::unique_ptr<Server> New(logger::LoggerPtr logger, Options options = {});

}  // namespace pellix::websocket::server
