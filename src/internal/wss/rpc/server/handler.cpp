#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/json/object.hpp>

#include "internal/wss/rpc/metadata/metadata.h"
#include "internal/wss/rpc/server/server.h"
#include "pellix/websocket/opcode.h"

namespace tavix::wss::rpc::server {
namespace {

namespace response = brevane::yspv4::message::response;
namespace yspv4 = brevane::yspv4;

constexpr std::string_view kCancel = "cancel";

bool IsNull(const brevane::binme::segment::Content& c) {
  const auto* v = std::get_if<boost::json::value>(&c);
  return v && v->is_null();
}

bool IsComplete(const Response& r) {
  const auto* v = r.Header() ? r.Header()->Extra("isComplete") : nullptr;
  return v && v->is_bool() && v->get_bool();
}

// A header needs no more than this once inflated; a message whose header would is refused
// without its body being looked at.
constexpr std::size_t kHeaderBudget = 64 * 1024;

class HandlerImpl final : public Handler {
 public:
  HandlerImpl(pellix::logger::LoggerPtr logger, std::shared_ptr<Router> router, std::shared_ptr<Sender> sender,
              std::shared_ptr<const MessageHelper> helper, std::size_t max_inflated)
      : logger_(std::move(logger)),
        router_(std::move(router)),
        sender_(std::move(sender)),
        helper_(std::move(helper)),
        max_inflated_(max_inflated) {}

  void Handle(const std::string& key, int message_type, std::string_view data) override {
    if (!Triage(key, message_type, data)) RunRequest(key, data);
  }

  bool Triage(const std::string& key, int message_type, std::string_view data) override {
    // The caller first: nothing of a message but its header is read before it is known.
    auto user = helper_->GetUserIDFromKey(key);
    const bool known = user && !user->empty();
    const std::string who = known ? *user : "Unknown UserID";
    if (message_type != pellix::websocket::kBinary) {
      logger_->Warn("not a binary message, ignore it, userID: {}", who);
      return true;
    }
    auto header = yspv4::ReadHeader(data, kHeaderBudget);
    if (!header) {
      logger_->Warn("unrecognizable payload, skip it, userID: {}", who);
      return true;
    }
    if (header->id.empty()) {
      logger_->Warn("Missing message id, userID: {}", who);
      return true;
    }
    if (header->type == kCancel) {
      HandleCancel(key, header->id);
      return true;
    }
    if (header->type != yspv4::kRequest) {
      logger_->Warn("Unsupported message type: {}", header->type);
      return true;
    }
    if (!known) {
      // Only callers with a resolved user are served, whatever they ask for.
      logger_->Error("failed to get user id: {}", user ? pellix::Error("empty user id") : user.error());
      SendError(key, header->id, status::New(code::kUnauthenticated, "unkown user"));
      return true;
    }
    std::lock_guard lock(mu_);
    NewCall(Entry{key, header->id});
    return false;
  }

  void RunRequest(const std::string& key, std::string_view data) override {
    auto msg = yspv4::CreateMessage(data, max_inflated_);
    if (!msg || !msg->Header()) {
      // The header read at the triage; the body does not decode (or inflates past the limit).
      logger_->Warn("unrecognizable payload, skip it, key: {}", key);
      if (auto header = yspv4::ReadHeader(data, kHeaderBudget)) ForgetWaiting(Entry{key, header->id});
      return;
    }
    HandleRequest(key, Request(std::move(*msg)));
  }

  void Refuse(const std::string& key, std::string_view data, const status::Status& s) override {
    auto header = yspv4::ReadHeader(data, kHeaderBudget);
    if (!header || header->id.empty() || header->type != yspv4::kRequest) return;
    ForgetWaiting(Entry{key, header->id});
    SendError(key, header->id, s);
  }

  void CancelAll() override {
    std::map<Entry, Call> all;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      all.swap(cancels_);
    }
    for (auto& [_, call] : all) call.cancel();
  }

 private:
  // Requests are told apart by the connection they came on and their id, so a client can
  // cancel only its own requests.
  using Entry = std::pair<std::string, std::string>;
  // A request's context, made when the request is triaged: a cancel that arrives while
  // the request still waits for a worker ends it before it starts.
  struct Call {
    std::uint64_t gen = 0;
    pellix::Context ctx = pellix::Context::Background();
    pellix::CancelFunc cancel;
    bool started = false;
  };

  // Drops the entry of a call that will not start.
  void ForgetWaiting(const Entry& entry) {
    std::lock_guard lock(mu_);
    if (auto it = cancels_.find(entry); it != cancels_.end() && !it->second.started) cancels_.erase(it);
  }

  // Registers a new call under entry (mu_ held), replacing one of the same id.
  Call& NewCall(const Entry& entry) {
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    Call& call = cancels_[entry] = Call{++last_gen_, ctx, cancel, false};
    if (closing_) cancel();  // arrived during teardown
    return call;
  }

  void HandleRequest(const std::string& key, const Request& req) {
    logger_->Debug("receive ws request: {}", req.ID());
    const Entry entry{key, req.ID()};
    // Checked again: the key's user may have gone since the triage.
    auto user = helper_->GetUserIDFromKey(key);
    if (!user || user->empty()) {
      logger_->Error("failed to get user id: {}", user ? pellix::Error("empty user id") : user.error());
      ForgetWaiting(entry);
      SendError(key, req.ID(), status::New(code::kUnauthenticated, "unkown user"));
      return;
    }
    const std::string action = req.Action();
    auto rpc = router_->RPC(action);
    if (!rpc) {
      logger_->Warn("req {} action {} not supported", req.ID(), action);
      ForgetWaiting(entry);
      SendError(key, req.ID(), status::New(code::kUnimplemented, rpc.error().message()));
      return;
    }
    Call call;
    {
      std::lock_guard lock(mu_);
      auto it = cancels_.find(entry);
      Call& registered = it != cancels_.end() && !it->second.started ? it->second : NewCall(entry);
      registered.started = true;
      call = registered;
    }
    if (call.ctx.Done()) {
      // Cancelled while it waited for a worker.
      logger_->Warn("request context {} canceled", req.ID());
      SendError(key, req.ID(), status::New(code::kCanceled, ""));
    } else if ((*rpc)->Type() == kStreaming) {
      HandleStreaming(call.ctx, key, req, **rpc, *user);
    }
    {
      std::lock_guard lock(mu_);
      // A later request that reused the id keeps its own entry.
      if (auto it = cancels_.find(entry); it != cancels_.end() && it->second.gen == call.gen) cancels_.erase(it);
    }
    call.cancel();
  }

  void HandleStreaming(const pellix::Context& ctx, const std::string& key, const Request& req, RPC& rpc,
                       const std::string& user) {
    logger_->Info("receive streaming request: {}", req.ID());
    const auto call_ctx = metadata::NewIncomingContext(ctx, metadata::New({{"userID", user}}));
    Chan<Response> responses;
    bool completed = false;
    std::jthread forwarder([&] {
      // Drains the queue to its end whatever happens, so the handler is never left waiting.
      while (auto r = responses.Recv()) {
        if (ctx.Done()) continue;  // cancelled: what is still produced is dropped
        try {
          completed = IsComplete(*r);
          SendResponse(key, std::move(*r));
        } catch (const std::exception& e) {
          logger_->Error("failed to send response: {}", e.what());
        }
      }
    });
    const status::Result result = rpc.Execute(call_ctx, req, responses);
    forwarder.join();
    if (ctx.Done()) {
      // One final answer per request: a stream that had already completed stays completed.
      if (!completed) {
        logger_->Warn("request context {} canceled", req.ID());
        SendError(key, req.ID(), status::New(code::kCanceled, ""));
      }
      return;
    }
    if (!result) {
      logger_->Error("handle streaming request {} err: {}", req.ID(), result.error().String());
      SendError(key, req.ID(), result.error());
      return;
    }
    logger_->Debug("handle streaming request successfully: {}", req.ID());
  }

  void HandleCancel(const std::string& key, const std::string& id) {
    logger_->Info("receive cancel: {}", id);
    pellix::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      auto it = cancels_.find(Entry{key, id});
      if (it == cancels_.end()) return;
      cancel = it->second.cancel;
      // A call still waiting keeps its entry: it starts cancelled and answers so.
      if (it->second.started) cancels_.erase(it);
    }
    cancel();
    logger_->Debug("handle cancel successfully: {}", id);
  }

  void SendResponse(const std::string& key, Response resp) {
    if (IsNull(resp.Result())) resp.SetResult(boost::json::object());
    const std::string data = resp.Bytes();
    if (auto st = sender_->Send(key, data); !st) {
      logger_->Error("failed to send response: {}", st.error());
      return;
    }
    // The body may hold what the user searched for: only its size is logged.
    logger_->Debug("resp {} sent, body: {} bytes", resp.ID(), data.size());
  }

  void SendError(const std::string& key, const std::string& id, const status::Status& s) {
    Response resp = response::New(id, s.Code(), s.Message());
    if (!s.ErrCode().empty()) resp.SetHeader("serviceErrCode", boost::json::string(s.ErrCode()));
    resp.SetResult(boost::json::object());
    if (auto st = sender_->Send(key, resp.Bytes()); !st) {
      logger_->Error("failed to send error response: {}", st.error());
      return;
    }
    logger_->Debug("error resp {} sent", id);
  }

  const pellix::logger::LoggerPtr logger_;
  const std::shared_ptr<Router> router_;
  const std::shared_ptr<Sender> sender_;
  const std::shared_ptr<const MessageHelper> helper_;
  const std::size_t max_inflated_;
  std::mutex mu_;
  std::map<Entry, Call> cancels_;
  std::uint64_t last_gen_ = 0;
  bool closing_ = false;
};

}  // namespace

std::shared_ptr<Handler> NewHandler(pellix::logger::LoggerPtr logger, std::shared_ptr<Router> router,
                                    std::shared_ptr<Sender> sender, std::shared_ptr<const MessageHelper> helper,
                                    std::size_t max_inflated) {
  return std::make_shared<HandlerImpl>(std::move(logger), std::move(router), std::move(sender), std::move(helper),
                                       max_inflated);
}

}  // namespace tavix::wss::rpc::server
