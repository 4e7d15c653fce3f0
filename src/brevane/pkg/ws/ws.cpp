/*
 * Wraps the toolkit's websocket server behind the WebsocketServer interface and converts
 * connection keys to text and back. Server passes each call straight to its engine and keeps no
 * client list of its own. String and ParseWSKey share one layout, with the time as the fourth
 * part.
 */
#include "brevane/pkg/ws/ws.h"

namespace brevane::ws {
namespace {

class Server final : public WebsocketServer {
 public:
  explicit Server(pellix::logger::LoggerPtr logger) : engine_(pellix::websocket::server::New(std::move(logger))) {}

  std::vector<std::string> Clients() const override { return engine_->Clients(); }
  void Register(const std::string& key, std::unique_ptr<pellix::websocket::server::Connection> conn) override {
    engine_->Register(key, std::move(conn));
  }
  pellix::Status Send(const std::string& key, std::string_view data) override { return engine_->Send(key, data); }
  void SetMessageHandleFunc(MessageHandleFunc fn) override { engine_->SetMessageHandleFunc(std::move(fn)); }
  void Unregister(const std::string& key) override { engine_->Unregister(key); }

 private:
  std::unique_ptr<pellix::websocket::server::Server> engine_;
};

}  // namespace

std::string WSKey::String() const {
  return user_id + "_" + forwarded_for + "_" + platform + "_" + util::FormatRFC3339Nano(created);
}

pellix::Result<WSKey> ParseWSKey(std::string_view text) {
  std::vector<std::string_view> parts;
  // Splits at each "_" and keeps empty parts, so "u1__web_2026-03-01T07:15:30Z" gives four parts
  // with an empty second one. The last part runs to the end of the text.
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('_', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() < 4) return pellix::Fail(kBadKey);
  auto created = util::ParseRFC3339(parts[3]);
  if (!created) return pellix::Fail(pellix::Wrap(std::move(created).error(), "bad key"));
  return WSKey{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), *created};
}

pellix::Result<ClientInfo> GetClientInfoFromKey(std::string_view text) {
  // The time is not returned but must still parse, so a key with a bad time yields an error here
  // too.
  PX_ASSIGN_OR_RETURN(WSKey key, ParseWSKey(text));
  return ClientInfo{std::move(key.user_id), std::move(key.forwarded_for), std::move(key.platform)};
}

std::shared_ptr<WebsocketServer> NewWebsocketServer(pellix::logger::LoggerPtr logger) {
  return std::make_shared<Server>(std::move(logger));
}

}  // namespace brevane::ws
