// The core-service module of tavsim: the websocket "/ipc" and the HTTP endpoints on one
// loopback port, the console status stream over gRPC on another, and the alarm manager
// on a third. A restarted module listens on the ports it had.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/core/fd.h"
#include "sim/core/host.h"
#include "sim/core/module.h"
#include "sim/tavcore/service.h"

namespace brevane::service::http {
class Engine;
}
namespace pellix::websocket::server {
class Server;
class Upgrader;
}  // namespace pellix::websocket::server

namespace tavsim::tavcore {

class StatusServer;

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host);
  ~Module() override;

  std::string_view Name() const override { return "tavcore"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

 private:
  [[nodiscard]] pellix::Result<Service*> Running();
  // "tavcore.http.fault" and "alarm.fault": a canned answer for the next requests to a path.
  [[nodiscard]] pellix::Result<boost::json::object> AddHTTPFault(const boost::json::object& req);
  void ServeHTTP(pellix::http::ResponseWriter& w, pellix::http::Request& r);
  void Upgrade(pellix::http::ResponseWriter& w, pellix::http::Request& r);
  // Sends an event to every websocket client.
  void Push(std::string_view name, const boost::json::value& payload);
  void OnStateChange(const boost::json::object& before, const boost::json::object& after);

  tavsim::core::Host& host_;
  std::uint16_t port_ = 0;        // --tavcore-port, then the port in use
  std::uint16_t grpc_port_ = 0;   // --tavcore-grpc-port, likewise
  std::uint16_t alarm_port_ = 0;  // --alarm-port, likewise
  std::uint16_t alarm_user_port_ = 0;  // --alarm-user-port, likewise
  std::string alarm_notify_target_;    // --alarm-notify-target
  // The device database's stand-in over HTTPS, served while both files are given.
  std::uint16_t qxdb_port_ = 0;  // --qxdb-port, likewise
  std::string qxdb_cert_, qxdb_key_;  // --qxdb-tls-cert, --qxdb-tls-key
  void ServeQXDB(pellix::http::ResponseWriter& w, pellix::http::Request& r);
  std::unique_ptr<Service> service_;
  bool watching_ = false;
  std::mutex mu_;  // the servers below
  std::shared_ptr<pellix::websocket::server::Upgrader> upgrader_;  // shared with upgrades under way
  std::unique_ptr<pellix::websocket::server::Server> sockets_;
  std::unique_ptr<brevane::service::http::Engine> engine_;
  std::unique_ptr<brevane::service::http::Engine> alarm_;
  std::unique_ptr<brevane::service::http::Engine> alarm_user_;
  std::unique_ptr<brevane::service::http::Engine> qxdb_;
  std::unique_ptr<StatusServer> status_;
  std::vector<tavsim::core::UniqueFd> held_;  // the ports while stopped
};

}  // namespace tavsim::tavcore
