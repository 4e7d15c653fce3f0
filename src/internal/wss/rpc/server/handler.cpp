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

class HandlerImpl final : public Handler {
 public:
  HandlerImpl(pellix::logger::LoggerPtr logger, std::shared_ptr<Router> router, std::shared_ptr<Sender> sender,
              std::shared_ptr<const MessageHelper> helper)
      : logger_(std::move(logger)), router_(std::move(router)), sender_(std::move(sender)), helper_(std::move(helper)) {}

  void Handle(const std::string& key, int message_type, std::string_view data) override {
    auto user = helper_->GetUserIDFromKey(key);
    const std::string who = user && !user->empty() ? *user : "Unknown UserID";
    if (message_type != pellix::websocket::kBinary) {
      logger_->Warn("not a binary message, ignore it, userID: {}", who);
      return;
    }
    auto msg = yspv4::CreateMessage(data);
    if (!msg || !msg->Header()) {
      logger_->Warn("unrecognizable payload, skip it, userID: {}", who);
      return;
    }
    if (msg->ID().empty()) {
      logger_->Warn("Missing message id, userID: {}", who);
      return;
    }
    const std::string& type = msg->Header()->type;
    if (type == kCancel) {
      HandleCancel(key, msg->ID());
    } else if (type == yspv4::kRequest) {
      HandleRequest(key, Request(std::move(*msg)));
    } else {
      logger_->Warn("Unsupported message type: {}", type);
    }
  }

  void CancelAll() override {
    std::map<Entry, std::pair<std::uint64_t, pellix::CancelFunc>> all;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      all.swap(cancels_);
    }
    for (auto& [_, c] : all) c.second();
  }

 private:
  // Requests are told apart by the connection they came on and their id, so a client can
  // cancel only its own requests.
  using Entry = std::pair<std::string, std::string>;

  void HandleRequest(const std::string& key, const Request& req) {
    logger_->Debug("receive ws request: {}", req.ID());
    // Only callers with a resolved user are served, whatever they ask for.
    auto user = helper_->GetUserIDFromKey(key);
    if (!user || user->empty()) {
      logger_->Error("failed to get user id: {}", user ? pellix::Error("empty user id") : user.error());
      SendError(key, req, status::New(code::kUnauthenticated, "unkown user"));
      return;
    }
    const std::string action = req.Action();
    auto rpc = router_->RPC(action);
    if (!rpc) {
      logger_->Warn("req {} action {} not supported", req.ID(), action);
      SendError(key, req, status::New(code::kUnimplemented, rpc.error().message()));
      return;
    }
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    const Entry entry{key, req.ID()};
    std::uint64_t gen;
    {
      std::lock_guard lock(mu_);
      gen = ++last_gen_;
      cancels_[entry] = {gen, cancel};
      if (closing_) cancel();  // arrived during teardown
    }
    if ((*rpc)->Type() == kStreaming) HandleStreaming(ctx, key, req, **rpc, *user);
    {
      std::lock_guard lock(mu_);
      // A later request that reused the id keeps its own entry.
      if (auto it = cancels_.find(entry); it != cancels_.end() && it->second.first == gen) cancels_.erase(it);
    }
    cancel();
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
        SendError(key, req, status::New(code::kCanceled, ""));
      }
      return;
    }
    if (!result) {
      logger_->Error("handle streaming request {} err: {}", req.ID(), result.error().String());
      SendError(key, req, result.error());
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
      cancel = it->second.second;
      cancels_.erase(it);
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

  void SendError(const std::string& key, const Request& req, const status::Status& s) {
    Response resp = response::New(req.ID(), s.Code(), s.Message());
    if (!s.ErrCode().empty()) resp.SetHeader("serviceErrCode", boost::json::string(s.ErrCode()));
    resp.SetResult(boost::json::object());
    if (auto st = sender_->Send(key, resp.Bytes()); !st) {
      logger_->Error("failed to send error response: {}", st.error());
      return;
    }
    logger_->Debug("error resp {} sent", req.ID());
  }

  const pellix::logger::LoggerPtr logger_;
  const std::shared_ptr<Router> router_;
  const std::shared_ptr<Sender> sender_;
  const std::shared_ptr<const MessageHelper> helper_;
  std::mutex mu_;
  std::map<Entry, std::pair<std::uint64_t, pellix::CancelFunc>> cancels_;
  std::uint64_t last_gen_ = 0;
  bool closing_ = false;
};

}  // namespace

std::shared_ptr<Handler> NewHandler(pellix::logger::LoggerPtr logger, std::shared_ptr<Router> router,
                                    std::shared_ptr<Sender> sender, std::shared_ptr<const MessageHelper> helper) {
  return std::make_shared<HandlerImpl>(std::move(logger), std::move(router), std::move(sender), std::move(helper));
}

}  // namespace tavix::wss::rpc::server
