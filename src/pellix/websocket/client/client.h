// A persistent websocket client: dials, watches the connection with pings, hands
// every received message to a handler, re-dials after any loss, and sends binary
// messages on request. Beast stays behind the implementation.
//
//   auto ws = client::New("ws://127.0.0.1:9080/ipc", handler, log);
//   ws->Start();   // or, on a thread of the caller's: ws->Connect(), which returns after Disconnect
//   PX_TRY(ws->Send(bytes));
//   ws->Disconnect();
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/websocket/opcode.h"

namespace pellix::websocket::client {

// Message types: the websocket opcodes.
using websocket::kText;
using websocket::kBinary;
using websocket::kClose;
using websocket::kPing;
using websocket::kPong;

inline constexpr Sentinel kNoConnection{"no connection", Kind::kUnavailable};
inline constexpr Sentinel kTerminated{"connection terminated", Kind::kUnavailable};
inline constexpr Sentinel kAlreadyStarted{"already started", Kind::kConflict};

// Receives every message read from the connection, one at a time in arrival order, on
// the client's handler thread (a slow handler delays reading). It may call Send.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void Handle(int message_type, std::string_view data) = 0;
};

// Required: none (each member says what its absence means).
struct Options {
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds retry_delay{5'000};
  std::chrono::milliseconds ping_interval{10'000};
  std::chrono::milliseconds ping_write_timeout{3'000};  // also the close frame's
  std::chrono::milliseconds pong_wait{15'000};          // read deadline after each pong
  std::size_t read_limit = 64 << 20;                    // largest message accepted
  // Asked for the address before every attempt (off the I/O thread); when it fails, the
  // failure is logged and the previous attempt's address is dialled again. Empty: the
  // address given to the client is dialled every time.
  std::function<Result<std::string>()> url_provider;
  // Told when a connection opens (true) and when it is lost or closed (false), on the
  // client's I/O thread: it must not block. Empty: nobody is told.
  std::function<void(bool connected)> on_connection;
};

class Client {
 public:
  virtual ~Client() = default;
  // Header fields sent with the opening handshake; set them before Connect.
  virtual std::map<std::string, std::string>& Header() = 0;
  // Runs the connect loop on the calling thread and returns when the client is
  // stopped (kTerminated) or cannot start (kAlreadyStarted, a bad URL).
  virtual Status Connect() = 0;
  // The same connect loop on the client's own I/O thread, without holding the caller's:
  // returns at once. `on_end` is told how the loop ended (kTerminated after Disconnect),
  // on the I/O thread, or on the caller's when it cannot start.
  virtual void Start(std::function<void(const Error&)> on_end = {}) = 0;
  // Stops for good: closes the connection with a normal-closure frame.
  virtual void Disconnect() = 0;
  // Sends one binary message; kNoConnection when no dial has succeeded.
  virtual Status Send(std::string_view data) = 0;
};

// `url` has the scheme "ws" (with a URL provider it may be empty: the provider gives the
// first address). `handler` may be null: messages are then read and dropped.
std::unique_ptr<Client> New(std::string url, std::shared_ptr<MessageHandler> handler, logger::LoggerPtr log,
                            Options options = {});

}  // namespace pellix::websocket::client
