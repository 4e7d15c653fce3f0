// The message-box manager: subscribes to the console's user and group changes, keeps the
// event websocket open (a new subscription token before every connection attempt, a
// new attempt 3 seconds after any failure), and publishes each change on the broker of
// its event. Outgoing events go through the console's core service.
//
//   auto mb = messagebox::New(config, app.Logger("MessageBoxManager"));
//   auto sub = mb->SubscribeUserGroupAdd(100);
//   mb->Connect();
//   ...
//   mb->Close();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "brevane/application/config.h"
#include "brevane/pkg/messagebox/messagebox.h"
#include "pellix/logger/logger.h"
#include "pellix/websocket/client/client.h"

namespace brevane::messagebox {

// The configuration section of a (dotted) name, read at every use; nullopt when absent.
using ConfigFunc = std::function<std::optional<application::Config>(std::string_view section)>;

inline constexpr std::string_view kDefaultHost = "localhost:11081";
inline constexpr std::string_view kDefaultSubscribeAPI = "/mb/sub";
inline constexpr std::string_view kDefaultWebsocketAPI = "/mb/{token}";
inline constexpr std::chrono::seconds kRetryPause{3};
inline constexpr std::chrono::seconds kTokenTimeout{3};
inline constexpr std::chrono::seconds kSendTimeout{5};

// Decodes each event websocket message and publishes it on the broker of its name.
class Handler final : public pellix::websocket::client::MessageHandler {
 public:
  explicit Handler(pellix::logger::LoggerPtr logger);
  void Handle(int message_type, std::string_view data) override;

  event::Broker<event::EventUserDelete>& UserDelete() { return *user_delete_; }
  event::Broker<event::EventUserGroupAdd>& UserGroupAdd() { return *group_add_; }
  event::Broker<event::EventUserGroupUpdate>& UserGroupUpdate() { return *group_update_; }
  event::Broker<event::EventUserGroupDelete>& UserGroupDelete() { return *group_delete_; }

 private:
  pellix::logger::LoggerPtr logger_;
  std::shared_ptr<event::Broker<event::EventUserDelete>> user_delete_;
  std::shared_ptr<event::Broker<event::EventUserGroupAdd>> group_add_;
  std::shared_ptr<event::Broker<event::EventUserGroupUpdate>> group_update_;
  std::shared_ptr<event::Broker<event::EventUserGroupDelete>> group_delete_;
  // Name -> decode and publish; in subscription order.
  std::vector<std::pair<std::string_view, std::function<pellix::Status(const boost::json::value&)>>> handlers_;
};

// `config` gives the "messageBox" section (host, subscribeAPI, websocketAPI) and the
// "tavcore" section (host: where outgoing events are posted).
std::unique_ptr<Manager> New(ConfigFunc config, pellix::logger::LoggerPtr logger);

}  // namespace brevane::messagebox
