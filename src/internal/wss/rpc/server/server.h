// The RPC side of the internal websocket: a router of named RPCs, streaming RPCs built
// from handler functions, and the request handler that dispatches each websocket message.
//
//   auto router = server::NewRouter(log);
//   router->Register({server::NewStreamingRPC("search", Search)});
//   auto handler = server::NewHandler(log, router, wss, users);
//   handler->Handle(key, 2, bytes);      // one call per received message
//
// A message's caller is checked before its body is read: a request from a client
// without a resolved user is refused with code 16 (Unauthenticated) after reading its
// header only.
//
// Wire form: a "request" message (header "id" and "action") is answered by one "response"
// per streamed item, then either one carrying "isComplete" true or one failure with
// "errorCode", "error" and, when set, "serviceErrCode". A "cancel" message with the id of a
// running request, sent on the same connection, ends it with code 1 (Canceled).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/pkg/binme/segment/segment.h"
#include "internal/wss/rpc/rpc.h"
#include "pellix/logger/logger.h"

namespace tavix::wss::rpc::server {

inline constexpr pellix::Sentinel kNotRegistered{"rpc not registered"};

class Router {
 public:
  virtual ~Router() = default;
  // kNotRegistered when no RPC has the name.
  [[nodiscard]] virtual pellix::Result<RPCPtr> RPC(const std::string& name) const = 0;
  // Stores each under its name; a name already present is replaced (with a warning).
  virtual void Register(std::vector<RPCPtr> rpcs) = 0;
};
std::shared_ptr<Router> NewRouter(pellix::logger::LoggerPtr logger);

// Where a streaming handler puts its items.
class Stream {
 public:
  virtual ~Stream() = default;
  // Hands one item on (a JSON object or a list of objects, as the message body carries
  // them), waiting until the item before it has been passed to the sender.
  virtual void Send(brevane::binme::segment::Content item) = 0;
};

// Runs one call: the request's context (cancelled by the client's "cancel", carrying the
// caller's "userID" in its metadata), the request's payload and the stream for its items.
using StreamingHandler =
    std::function<status::Result(const pellix::Context& ctx, const brevane::binme::segment::Content& payload, Stream& stream)>;
RPCPtr NewStreamingRPC(std::string name, StreamingHandler handler);

// Writes answers to a websocket client by its key.
class Sender {
 public:
  virtual ~Sender() = default;
  [[nodiscard]] virtual pellix::Status Send(const std::string& key, std::string_view data) = 0;
};

// Resolves the user behind a websocket client key.
class MessageHelper {
 public:
  virtual ~MessageHelper() = default;
  [[nodiscard]] virtual pellix::Result<std::string> GetUserIDFromKey(const std::string& key) const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Handles one websocket message to its end (a request runs until its stream is done):
  // Triage, then RunRequest for what it leaves.
  virtual void Handle(const std::string& key, int message_type, std::string_view data) = 0;
  // Handles at once what needs no worker and returns true: a cancel, a request from a
  // caller without a user (refused), and a message that is unusable or no request.
  // False for a request of a known caller: RunRequest runs it.
  [[nodiscard]] virtual bool Triage(const std::string& key, int message_type, std::string_view data) = 0;
  // Decodes and runs a request that Triage left.
  virtual void RunRequest(const std::string& key, std::string_view data) = 0;
  // Answers a request that cannot be taken on with status s (reads its header only).
  virtual void Refuse(const std::string& key, std::string_view data, const status::Status& s) = 0;
  // Cancels every running request (teardown).
  virtual void CancelAll() = 0;
};
// max_inflated bounds what a message's compressed payloads may inflate to.
std::shared_ptr<Handler> NewHandler(pellix::logger::LoggerPtr logger, std::shared_ptr<Router> router,
                                    std::shared_ptr<Sender> sender, std::shared_ptr<const MessageHelper> helper,
                                    std::size_t max_inflated = brevane::binme::segment::kMaxInflated);

}  // namespace tavix::wss::rpc::server
