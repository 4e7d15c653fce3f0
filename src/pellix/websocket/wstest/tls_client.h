// A websocket client over TLS for tests of TLS websocket endpoints: dials once, offers a
// sub-protocol and shows a client certificate when asked, and reads and closes on the
// test's thread. A refused handshake gives the answer's status and body.
//
//   auto d = wstest::DialTLS({.port = port, .target = "/api/devices/aa:bb:cc:dd:ee:ff/ws", .subprotocol = "ysp4"});
//   ASSERT_TRUE(d.client) << d.error;           // or: EXPECT_EQ(d.status, 409) << d.body;
//   auto message = d.client->Read();           // nullopt at the end or past the wait
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace pellix::websocket::wstest {

struct TLSDialOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string target = "/";
  std::string subprotocol;  // offered in Sec-WebSocket-Protocol when not empty
  std::map<std::string, std::string> headers;
  // A client certificate and key (PEM files) to show; none when empty. The server's
  // certificate is not checked.
  std::string cert_file;
  std::string key_file;
  std::chrono::milliseconds wait{std::chrono::seconds(20)};
};

class TLSClient {
 public:
  virtual ~TLSClient() = default;
  // The next text or binary message; nullopt once the connection has ended (or past `wait`).
  virtual std::optional<std::string> Read(std::chrono::milliseconds wait = std::chrono::seconds(20)) = 0;
  // Whether the server closed the connection (or it broke) within `wait`.
  virtual bool WaitEnd(std::chrono::milliseconds wait = std::chrono::seconds(20)) = 0;
  // Sends a close frame and closes the socket.
  virtual void Close() = 0;
  // The sub-protocol the server's answer named.
  virtual std::string Subprotocol() const = 0;
};

struct TLSDialResult {
  std::unique_ptr<TLSClient> client;  // null when the dial or the handshake failed
  int status = 0;                     // the answer's status (101 on success)
  std::string body;                   // the answer's body of a refused handshake
  std::string error;                  // why it failed
};

TLSDialResult DialTLS(const TLSDialOptions& options);

}  // namespace pellix::websocket::wstest
