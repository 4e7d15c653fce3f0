// Realtime notifications to the web clients connected to the internal websocket: one
// client, every client, and which user a client belongs to. The caller builds the bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/pkg/ws/ws.h"

namespace brevane::notification {

class Manager {
 public:
  virtual ~Manager() = default;
  virtual std::vector<std::string> Clients() const = 0;
  [[nodiscard]] virtual pellix::Result<ws::ClientInfo> GetClientInfoFromKey(std::string_view key) const = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetUserIDFromKey(std::string_view key) const = 0;
  // True when the key parses and its user part is `user_id`.
  virtual bool KeyBelongsToUser(std::string_view user_id, std::string_view key) const = 0;
  // Sends to one client; a client that has gone misses it silently.
  virtual void Notify(const std::string& key, std::string_view data) = 0;
  // Sends to every client connected when the call begins, one after another.
  virtual void NotifyAll(std::string_view data) = 0;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<ws::WebsocketServer> internal_wss);

}  // namespace brevane::notification
