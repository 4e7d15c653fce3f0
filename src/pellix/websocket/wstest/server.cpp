/*
 * Runs a blocking websocket server on loopback: one thread accepts, and each socket it takes is
 * handed to a thread running Session, which behaves as the mode says. Sessions record counts,
 * header fields and the close code under one mutex and signal one condition variable, on which the
 * Wait calls sleep until their value arrives or 20 seconds pass. Stop wakes threads blocked in
 * accept or read and joins them, so it has to run before Impl is destroyed; the destructor sees to
 * that.
 */
#include "pellix/websocket/wstest/server.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace pellix::websocket::wstest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kWait = std::chrono::seconds(20);

}  // namespace

std::vector<std::string> Echo(std::string_view message) { return {std::string(message)}; }

struct Server::Impl {
  Impl(Mode mode, Responder responder, unsigned short port) : mode(mode), responder(std::move(responder)), acceptor(ioc) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // With port 0 the kernel picks a free port, so the real number is read back from the bound
    // socket.
    this->port = acceptor.local_endpoint().port();
    // Started last, because the new thread uses the listening acceptor and the other members at
    // once.
    accept_thread = std::thread([this] { AcceptLoop(); });
  }

  void AcceptLoop() {
    while (true) {
      tcp::socket socket(ioc);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      // Stop sets `stopped` and walks `fds` under this same lock, so a socket accepted meanwhile
      // is either in the list and gets shut down, or is dropped here.
      std::lock_guard lock(mu);
      if (ec || stopped) return;
      fds.push_back(socket.native_handle());
      session_threads.emplace_back([this, s = std::move(socket)]() mutable { Session(std::move(s)); });
    }
  }

  void WaitStopped() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped; });
  }

  void Bump(int& counter) {
    {
      std::lock_guard lock(mu);
      ++counter;
    }
    cv.notify_all();
  }

  void Session(tcp::socket socket) {
    if (mode == Mode::kNoHandshake) {
      Bump(sessions);
      // `socket` lives until this returns, so the client sees an open connection that stays
      // silent.
      return WaitStopped();
    }
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu);
      for (const auto& field : req) last_header[std::string(field.name_string())] = std::string(field.value());
    }
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    // Beast calls this from inside ws.read, which also answers the pings; a session that has
    // stopped reading neither counts nor answers them.
    ws.control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
      if (kind == beast::websocket::frame_type::ping) Bump(pings);
    });
    ws.accept(req, ec);
    if (ec) return;
    Bump(sessions);
    while (true) {
      beast::flat_buffer message;
      ws.read(message, ec);
      if (ec == beast::websocket::error::closed) {
        {
          std::lock_guard lock(mu);
          // The first close frame wins. One without a status stores 0, which still ends the wait
          // in WaitCloseCode.
          if (close_code < 0) close_code = ws.reason().code;
        }
        cv.notify_all();
      }
      if (ec) return;
      for (const auto& answer : responder(beast::buffers_to_string(message.data()))) {
        ws.binary(true);
        ws.write(asio::buffer(answer), ec);
        if (ec) return;
      }
      if (mode == Mode::kSilentAfterFirst) return WaitStopped();
    }
  }

  bool WaitCount(const int& counter, int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return counter >= n; });
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    // The accept thread goes first: once it has ended no session thread is added, and the vector
    // can be walked without the lock. The joins happen outside the lock because ending sessions
    // may still need it.
    accept_thread.join();
    for (auto& t : session_threads) t.join();
  }

  const Mode mode;
  const Responder responder;
  // Never run: the socket calls made with it are the blocking ones.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  unsigned short port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  int sessions = 0;
  int pings = 0;
  int close_code = -1;
  std::map<std::string, std::string> last_header;
  std::vector<int> fds;
  std::vector<std::thread> session_threads;
  std::thread accept_thread;
};

Server::Server(Mode mode, Responder responder, unsigned short port)
    : impl_(std::make_unique<Impl>(mode, std::move(responder), port)) {}
Server::~Server() { Stop(); }
unsigned short Server::port() const { return impl_->port; }
std::string Server::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/ipc"; }
bool Server::WaitSessions(int n) { return impl_->WaitCount(impl_->sessions, n); }
bool Server::WaitPings(int n) { return impl_->WaitCount(impl_->pings, n); }
int Server::WaitCloseCode() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, kWait, [&] { return impl_->close_code >= 0; });
  return impl_->close_code;
}
// The lookup is case-sensitive, with names spelled as the client sent them.
std::string Server::header(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->last_header.find(name);
  return it == impl_->last_header.end() ? "" : it->second;
}
void Server::Stop() { impl_->Stop(); }

}  // namespace pellix::websocket::wstest
