// Typed requests between consoles over the cloud's direct messages. Incoming messages
// ({"UserSsoID","Type","Data"}) are handed by the framework to the dispatcher, which
// passes each to the handler registered for its type and returns the handler's status,
// answer and error unchanged; an unknown type or a body that is not JSON is answered 400.
// Outgoing requests ({"Type","Data"}) go to one peer console on behalf of one user through
// the framework's cloud API manager, and return the peer's answer text.
//
//   auto dm = clouddm::NewManager(app.Logger("cloudDMManager"));
//   cloud_api.RegisterDM(dm);
//   dm->RegisterHandler("remote-backup:drive-acl-state", handler);
//   auto client = dm->NewClient(cloud_api);
//   auto answer = client->Send(ctx, {.device_id = peer, .user_sso_id = sso, .type = "...", .data = data});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "brevane/pkg/cloudapi/cloudapi.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace brevane::cloudapi {
class Manager;
}

namespace tavix::clouddm {

// An incoming message; `data` is the raw JSON value, left undecoded.
struct CloudDMEventPayload {
  std::string user_sso_id;
  std::string type;
  boost::json::value data;
};

// An outgoing request.
struct CloudDMRequest {
  std::string device_id;    // the peer console
  std::string user_sso_id;  // the user on whose behalf it goes
  std::string type;
  boost::json::value data;
  // {"Type": type, "Data": data}
  [[nodiscard]] boost::json::object RequestPayload() const;
};

// A handler's status, answer text and error, passed back to the sender as they are.
using Answer = std::tuple<int, std::string, std::optional<pellix::Error>>;
using Handler = std::function<Answer(const pellix::Context& ctx, const CloudDMEventPayload& message)>;

inline constexpr pellix::Sentinel kUnrecognizedType{"unrecognized or missing type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kEmptyRequestType{"request type can not be empty", pellix::Kind::kInvalid};

// What handler owners are given.
class Registrator {
 public:
  virtual ~Registrator() = default;
  // Replaces an earlier handler of the type.
  virtual void RegisterHandler(const std::string& type, Handler handler) = 0;
  // A type without a handler is ignored.
  virtual void RemoveHandler(const std::string& type) = 0;
};

// Where outgoing requests go: the framework's cloud API manager, or a stand-in in tests.
class Sender {
 public:
  virtual ~Sender() = default;
  [[nodiscard]] virtual pellix::Result<brevane::cloudapi::Response> SendDM(const pellix::Context& ctx,
                                                                          const std::string& device_id,
                                                                          const std::string& user_sso_id,
                                                                          const boost::json::object& payload) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // The peer's answer text. A peer that answered with a failure status fails with the
  // cloud API manager's refusal, whose CloudError detail carries the status.
  [[nodiscard]] virtual pellix::Result<std::string> Send(const pellix::Context& ctx, const CloudDMRequest& request) = 0;
};

class Manager : public Registrator, public brevane::cloudapi::DMListener {
 public:
  // A client sending through that cloud API manager (which must outlive it).
  [[nodiscard]] virtual std::shared_ptr<Client> NewClient(brevane::cloudapi::Manager& cloud_api) = 0;
  // The same over any sender.
  [[nodiscard]] virtual std::shared_ptr<Client> NewClientWith(std::shared_ptr<Sender> sender) = 0;
};

[[nodiscard]] std::shared_ptr<Manager> NewManager(pellix::logger::LoggerPtr log);

}  // namespace tavix::clouddm
