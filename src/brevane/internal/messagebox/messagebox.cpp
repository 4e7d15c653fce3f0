#include "brevane/internal/messagebox/messagebox.h"

#include <mutex>

#include <boost/json.hpp>
#include <boost/url/url.hpp>

#include "pellix/restclient/restclient.h"

namespace brevane::messagebox {
namespace {

namespace json = boost::json;
namespace wsclient = pellix::websocket::client;

// Decodes an event's data into its record and publishes it on the broker.
template <typename T>
std::function<pellix::Status(const json::value&)> Publisher(event::Broker<T>& broker, std::string_view type_name) {
  return [&broker, type_name](const json::value& data) -> pellix::Status {
    T record;
    if (auto st = event::Decode(data, record); !st) {
      return pellix::Failf("unmarshal data: {} to {} failed: {}", json::serialize(data), type_name, st.error());
    }
    broker.Publish(record);
    return pellix::Ok();
  };
}

class ManagerImpl final : public Manager {
 public:
  ManagerImpl(ConfigFunc config, pellix::logger::LoggerPtr logger)
      : config_(std::move(config)), logger_(logger), handler_(std::make_shared<Handler>(logger)) {}

  ~ManagerImpl() override { Close(); }

  void Connect() override {
    std::lock_guard lock(mu_);
    if (conn_) return;
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    cancel_ = cancel;
    std::string host = Lookup("host");
    std::string websocket_api = Lookup("websocketAPI");
    wsclient::Options options;
    options.retry_delay = kRetryPause;
    options.handshake_timeout = std::chrono::seconds(10);
    options.url_provider = [this, ctx = ctx, host, websocket_api]() -> pellix::Result<std::string> {
      auto token = FetchToken(ctx);
      if (!token) {
        return pellix::Fail(pellix::Wrap(pellix::Wrap(std::move(token).error(), "get token failed"), "get end point failed"));
      }
      std::string path = websocket_api;
      if (auto at = path.find("{token}"); at != std::string::npos) path.replace(at, 7, *token);
      boost::urls::url u;
      u.set_scheme("ws");
      u.set_encoded_authority(host);
      u.set_path(path);
      return std::string(u.buffer());
    };
    conn_ = wsclient::New("", handler_, logger_, options);
    conn_->Start();  // on the client's own thread; it logs how the connection ends
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (conn_) {
      cancel_();  // a token request in progress ends at once
      conn_->Disconnect();
      conn_.reset();  // joins the client's thread
    }
    if (!closed_) logger_->Info("message box manager closed");
    closed_ = true;
  }

  pellix::Status SendEvent(const MessageBoxEvent& event) override {
    json::value payload = event.Payload();
    std::string body = json::serialize(payload);
    logger_->Debug("Send event({}) with payload: {}", event.Name(), body);
    auto core = config_("tavcore");
    std::string host = core ? core->GetString("host") : "";
    if (host.empty()) return pellix::Failf("failed to send message box event, prepare req failed: no core-service host (tavcore.host)");
    logger_->Debug("Sending message box event with payload: {}", body);
    pellix::restclient::Request req{.method = "POST", .path = "http://" + host + "/mb/pub"};
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    req.timeout = std::chrono::duration_cast<pellix::restclient::Duration>(kSendTimeout);
    auto resp = client_.Do(pellix::Context::Background(), std::move(req));
    if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "failed to send message box event, send req failed"));
    if (resp->status != 200) {
      return pellix::Failf("failed to send message box event, response code = {}, err: {}", resp->status, resp->body);
    }
    logger_->Debug("Send message box event successfully: {}", event.Name());
    return pellix::Ok();
  }

  SubscriptionPtr<event::EventUserDelete> SubscribeUserDelete(std::size_t size) override {
    return handler_->UserDelete().Subscribe(size);
  }
  SubscriptionPtr<event::EventUserGroupAdd> SubscribeUserGroupAdd(std::size_t size) override {
    return handler_->UserGroupAdd().Subscribe(size);
  }
  SubscriptionPtr<event::EventUserGroupDelete> SubscribeUserGroupDelete(std::size_t size) override {
    return handler_->UserGroupDelete().Subscribe(size);
  }
  SubscriptionPtr<event::EventUserGroupUpdate> SubscribeUserGroupUpdate(std::size_t size) override {
    return handler_->UserGroupUpdate().Subscribe(size);
  }

 private:
  // A key of the "messageBox" section, or its default (with a warning).
  std::string Lookup(std::string_view key) {
    std::string_view fallback = key == "host" ? kDefaultHost : key == "subscribeAPI" ? kDefaultSubscribeAPI : kDefaultWebsocketAPI;
    auto section = config_("messageBox");
    if (!section) {
      logger_->Warn("messageBox config not found, using default values");
      return std::string(fallback);
    }
    std::string value = section->GetString(key);
    if (value.empty()) {
      logger_->Warn("messageBox.{} not found in config, using default", key);
      return std::string(fallback);
    }
    return value;
  }

  // Subscribes to the four events; the answer's token opens the event websocket.
  pellix::Result<std::string> FetchToken(const pellix::Context& ctx) {
    std::string host = Lookup("host");
    std::string path = Lookup("subscribeAPI");
    json::array names;
    for (auto name : {kUserDelete, kUserGroupAdd, kUserGroupUpdate, kUserGroupDelete}) names.emplace_back(name);
    json::object body{{"StringEquals", json::object{{"name", std::move(names)}, {"type", json::array{kEventType}}}}};
    std::string url = "http://" + host + path;
    pellix::restclient::Request req{.method = "POST", .path = url};
    req.body = json::serialize(body);
    req.headers.Set("Content-Type", "application/json");
    req.timeout = std::chrono::duration_cast<pellix::restclient::Duration>(kTokenTimeout);
    auto resp = client_.Do(ctx, std::move(req));
    if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "do request failed"));
    if (resp->status != 200) return pellix::Failf("get message box token failed, url: {}, status code: {}", url, resp->status);
    PX_ASSIGN_OR_RETURN(json::value answer, resp->Json());
    const json::value* token = nullptr;
    if (const json::object* o = answer.if_object()) {
      if (const json::value* data = o->if_contains("data"); data && data->is_object()) token = data->as_object().if_contains("token");
    }
    if (token && !token->is_string() && !token->is_null()) return pellix::Failf("token answer: \"token\" is not a text");
    return token && token->is_string() ? std::string(token->as_string()) : std::string();
  }

  ConfigFunc config_;
  pellix::logger::LoggerPtr logger_;
  std::shared_ptr<Handler> handler_;
  pellix::restclient::Client client_{{.proxy = ""}};
  std::mutex mu_;
  pellix::CancelFunc cancel_;  // ends the token requests of the connection
  std::unique_ptr<wsclient::Client> conn_;
  bool closed_ = false;
};

}  // namespace

Handler::Handler(pellix::logger::LoggerPtr logger)
    : logger_(logger),
      user_delete_(event::NewBroker<event::EventUserDelete>(logger, std::string(kUserDelete))),
      group_add_(event::NewBroker<event::EventUserGroupAdd>(logger, std::string(kUserGroupAdd))),
      group_update_(event::NewBroker<event::EventUserGroupUpdate>(logger, std::string(kUserGroupUpdate))),
      group_delete_(event::NewBroker<event::EventUserGroupDelete>(logger, std::string(kUserGroupDelete))) {
  handlers_ = {{kUserDelete, Publisher(*user_delete_, "event.EventUserDelete")},
               {kUserGroupAdd, Publisher(*group_add_, "event.EventUserGroupAdd")},
               {kUserGroupUpdate, Publisher(*group_update_, "event.EventUserGroupUpdate")},
               {kUserGroupDelete, Publisher(*group_delete_, "event.EventUserGroupDelete")}};
}

void Handler::Handle(int, std::string_view data) {
  auto message = ParseMessage(data);
  if (!message) {
    logger_->Error("unmarshal message failed: {}", message.error());
    return;
  }
  logger_->Info("receive message, type: {}, namespace: {}, name: {}", message->Type, message->Namespace, message->Name);
  for (const auto& [name, publish] : handlers_) {
    if (name != message->Name) continue;
    // A record that does not fit its type is dropped.
    (void)publish(message->Data);
    return;
  }
  logger_->Warn("unhandled event: {}", message->Name);
}

std::unique_ptr<Manager> New(ConfigFunc config, pellix::logger::LoggerPtr logger) {
  return std::make_unique<ManagerImpl>(std::move(config), std::move(logger));
}

}  // namespace brevane::messagebox
