// The message-box module of tavsim: subscriptions by token, the event websocket that
// pushes the subscribed events, and the event relay "/mb/pub", over HTTP on a loopback
// port. Users removed from the state and groups added, changed or removed are pushed as
// "user_delete" and "user_group_add", "user_group_update", "user_group_delete".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "sim/core/fd.h"
#include "sim/core/host.h"
#include "sim/core/module.h"

namespace brevane::service::http {
class Engine;
}
namespace pellix::http {
class Request;
class ResponseWriter;
}  // namespace pellix::http
namespace pellix::websocket::server {
class Server;
class Upgrader;
}  // namespace pellix::websocket::server

namespace tavsim::msgbox {

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host);
  ~Module() override;

  std::string_view Name() const override { return "msgbox"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

  // Sends an event message to every feed subscribed to its name and type; the number of
  // feeds reached.
  int Publish(const boost::json::object& message);

 private:
  struct Filter {
    std::set<std::string> names;
    std::set<std::string> types;
  };
  void Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r);
  void Subscribe(pellix::http::ResponseWriter& w, pellix::http::Request& r);
  void Feed(pellix::http::ResponseWriter& w, pellix::http::Request& r, const std::string& token);
  void Relay(pellix::http::ResponseWriter& w, pellix::http::Request& r);
  void OnStateChange(const boost::json::object& before, const boost::json::object& after);

  tavsim::core::Host& host_;
  std::uint16_t port_option_ = 0;
  bool watching_ = false;
  std::mutex mu_;  // guards what follows
  std::unique_ptr<brevane::service::http::Engine> engine_;
  std::uint16_t port_ = 0;
  tavsim::core::UniqueFd held_;  // port_ while stopped
  std::map<std::string, Filter> tokens_;  // subscription token -> its events
  std::map<std::string, Filter> feeds_;   // open feed key -> its events
  std::uint64_t feed_counter_ = 0;
  boost::json::array published_;  // events posted to "/mb/pub"
  // The feeds server goes before the upgrader that made its connections.
  std::unique_ptr<pellix::websocket::server::Upgrader> upgrader_;
  std::unique_ptr<pellix::websocket::server::Server> feeds_server_;
};

}  // namespace tavsim::msgbox
