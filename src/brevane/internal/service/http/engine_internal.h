// Shared state of an engine and its connection workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "brevane/internal/service/http/conn.h"
#include "brevane/internal/service/http/engine.h"

namespace brevane::service::http {

struct Engine::State {
  EngineOptions options;
  pellix::http::Handler handler;
  pellix::logger::LoggerPtr log;
  std::shared_ptr<ssl_ctx_st> tls;
  int listen_fd = -1;  // closed by the acceptor when serving ends
  std::uint16_t bound_port = 0;
  int wake_fd = -1;  // an eventfd, readable once shutdown begins
  std::atomic<bool> shutting_down{false};
  pellix::Context base = pellix::Context::Background();
  pellix::CancelFunc cancel_base;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<Conn*> conns;
  std::size_t pending = 0;  // accepted, worker not yet registered
  std::size_t active = 0;

  ~State();
};

// Serves requests on one connection until it closes. Runs on the connection's worker.
void ServeConn(Engine::State& s, Conn& conn, const std::string& remote_addr, const std::string& remote_ip);

// Marks a connection as inside a request (or back to idle).
void SetActive(Engine::State& s, bool active);

}  // namespace brevane::service::http
