#include "internal/clouddm/clouddm.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/json/parse.hpp>

#include "brevane/internal/cloudapi/cloudapi.h"
#include "pellix/http/http.h"

namespace tavix::clouddm {

namespace json = boost::json;

boost::json::object CloudDMRequest::RequestPayload() const { return json::object{{"Type", type}, {"Data", data}}; }

namespace {

using pellix::http::EqualFold;

// The message's three fields, their keys matched without regard to case; other keys
// are ignored. A field of the wrong kind is a decoding failure.
pellix::Result<CloudDMEventPayload> Decode(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return pellix::Failf("{}", ec.message());
  if (!v.is_object()) return pellix::Failf("cannot unmarshal {} into a message object", v.is_array() ? "array" : "value");
  CloudDMEventPayload m;
  for (const auto& [key, value] : v.as_object()) {
    auto text = [&](std::string& out) -> pellix::Status {
      if (value.is_null()) return pellix::Ok();
      if (!value.is_string()) return pellix::Failf("field {} is not a string", std::string_view(key));
      out = std::string(value.as_string());
      return pellix::Ok();
    };
    if (EqualFold(key, "UserSsoID")) {
      PX_TRY(text(m.user_sso_id));
    } else if (EqualFold(key, "Type")) {
      PX_TRY(text(m.type));
    } else if (EqualFold(key, "Data")) {
      m.data = value;
    }
  }
  return m;
}

class cloudAPISender final : public Sender {
 public:
  explicit cloudAPISender(brevane::cloudapi::Manager& api) : api_(api) {}
  pellix::Result<brevane::cloudapi::Response> SendDM(const pellix::Context& ctx, const std::string& device_id,
                                                     const std::string& user_sso_id, const json::object& payload) override {
    return api_.SendDM(ctx, device_id, user_sso_id, payload);
  }

 private:
  brevane::cloudapi::Manager& api_;
};

class client final : public Client {
 public:
  explicit client(std::shared_ptr<Sender> sender) : sender_(std::move(sender)) {}
  pellix::Result<std::string> Send(const pellix::Context& ctx, const CloudDMRequest& request) override {
    if (request.type.empty()) return pellix::Fail(kEmptyRequestType);
    PX_ASSIGN_OR_RETURN(auto answer, sender_->SendDM(ctx, request.device_id, request.user_sso_id, request.RequestPayload()));
    return std::move(answer.result);
  }

 private:
  std::shared_ptr<Sender> sender_;
};

class manager final : public Manager {
 public:
  explicit manager(pellix::logger::LoggerPtr log) : log_(log ? std::move(log) : pellix::logger::Discard()) {}

  void RegisterHandler(const std::string& type, Handler handler) override {
    if (!handler) return;
    std::unique_lock lock(mu_);
    handlers_[type] = std::make_shared<const Handler>(std::move(handler));
  }
  void RemoveHandler(const std::string& type) override {
    std::unique_lock lock(mu_);
    handlers_.erase(type);
  }

  std::tuple<int, std::string, std::optional<pellix::Error>> OnCloudDM(const pellix::Context& ctx,
                                                                       const std::string& body) override {
    auto message = Decode(body);
    if (!message) {
      log_->Error("failed to decode body: {}", message.error());
      return {400, "", message.error()};
    }
    std::shared_ptr<const Handler> handler;
    {
      std::shared_lock lock(mu_);
      if (auto it = handlers_.find(message->type); it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
      log_->Error("unrecognized type {}", message->type);
      return {400, "", pellix::Error(kUnrecognizedType)};
    }
    // The handler runs without the lock: registrations may come meanwhile.
    return (*handler)(ctx, *message);
  }

  std::shared_ptr<Client> NewClient(brevane::cloudapi::Manager& cloud_api) override {
    return NewClientWith(std::make_shared<cloudAPISender>(cloud_api));
  }
  std::shared_ptr<Client> NewClientWith(std::shared_ptr<Sender> sender) override {
    return std::make_shared<client>(std::move(sender));
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> handlers_;
};

}  // namespace

std::shared_ptr<Manager> NewManager(pellix::logger::LoggerPtr log) { return std::make_shared<manager>(std::move(log)); }

}  // namespace tavix::clouddm
