#include "brevane/pkg/notification/notification.h"

namespace brevane::notification {
namespace {

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(std::shared_ptr<ws::WebsocketServer> wss) : internal_wss_(std::move(wss)) {}

  std::vector<std::string> Clients() const override { return internal_wss_->Clients(); }

  pellix::Result<ws::ClientInfo> GetClientInfoFromKey(std::string_view key) const override {
    return ws::GetClientInfoFromKey(key);
  }

  pellix::Result<std::string> GetUserIDFromKey(std::string_view key) const override {
    PX_ASSIGN_OR_RETURN(ws::WSKey parsed, ws::ParseWSKey(key));
    return parsed.user_id;
  }

  bool KeyBelongsToUser(std::string_view user_id, std::string_view key) const override {
    auto parsed = ws::ParseWSKey(key);
    return parsed && parsed->user_id == user_id;
  }

  void Notify(const std::string& key, std::string_view data) override { (void)internal_wss_->Send(key, data); }

  void NotifyAll(std::string_view data) override {
    for (const auto& key : internal_wss_->Clients()) (void)internal_wss_->Send(key, data);
  }

 private:
  std::shared_ptr<ws::WebsocketServer> internal_wss_;
};

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<ws::WebsocketServer> internal_wss) {
  return std::make_shared<ManagerImpl>(std::move(internal_wss));
}

}  // namespace brevane::notification
