// Typed work items handed from producers to one named background handler, through a
// persistent stream that keeps them until the handler has taken them, across restarts.
//
//   auto stream = tvstream::NewStream(cfg.store_dir, app.Logger("tvstream"), analytics::SendGeneralError);
//   auto revoker = tvstream::RegisterService<filesharing::RevokeTokensRequest>(
//       *stream, log, "FILESHARING-TOKEN-REVOKER", [&](const auto& req) { return Revoke(req); });
//   if (auto st = revoker.Publish(ctx, req); !st) log->Error("{}", st.error());
//   ...
//   stream->Shutdown();   // teardown: "shutting down tvstream service..."
//
// The persistent variant runs nats-server (JetStream) as a supervised child on 127.0.0.1
// with a token (see nats_server.h). When it cannot start, or a service cannot be attached
// to it, the service runs on an in-memory queue of 64 items instead: the same producers and
// handlers, without persistence; the failure goes to the error reporter.
//
// A handler sees one message at a time, in stream order. A message is acknowledged after
// its handler returns, also when the handler failed (the failure is logged and the message
// is not delivered again), except when the failure is kRedeliver: then the message stays in
// the stream and is delivered again later (after a pause, or after the next start), behind
// the messages that came after it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::tvstream {

// A handler's answer for "not done, keep the message": it is delivered again later.
inline constexpr pellix::Sentinel kRedeliver{"message left for redelivery"};

inline constexpr std::string_view kDefaultStreamName = "TAVIX-DRIVE-DEFAULT";
inline constexpr std::string_view kSubjectPrefix = "TAVIX-DRIVE.DEFAULT.";

using MessageHandler = std::function<pellix::Status(std::string_view data)>;
using RawPublishFunc = std::function<pellix::Status(const pellix::Context& ctx, std::string data)>;
// The process's error reporter: takes one error text, returns nothing.
using ErrorReporter = std::function<void(const std::string& text)>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Attaches a service (persistent when possible, else in memory) and starts delivering
  // its messages to the handler.
  virtual RawPublishFunc RegisterRaw(const pellix::Context& ctx, const std::string& name, MessageHandler handler,
                                     pellix::logger::LoggerPtr logger) = 0;
  // Stops every service (in-memory ones after handling what is queued) and the broker.
  virtual void Shutdown() = 0;
  // True while the persistent variant runs.
  virtual bool Persistent() const = 0;
};

// Never fails: without a broker every service runs in memory.
std::unique_ptr<Stream> NewStream(const std::string& store_dir, pellix::logger::LoggerPtr logger,
                                  ErrorReporter report_error);

template <typename T>
class Client {
 public:
  explicit Client(RawPublishFunc publish) : publish_(std::move(publish)) {}

  // Encodes and publishes one message; persistent publishing waits until it is stored.
  [[nodiscard]] pellix::Status Publish(const pellix::Context& ctx, const T& message) const {
    std::string data;
    if (!message.SerializeToString(&data)) {
      return pellix::Fail(pellix::Wrap(pellix::Error("serialize failed"), "encode payload failed"));
    }
    if (auto st = publish_(ctx, std::move(data)); !st) return pellix::Fail(pellix::Wrap(st.error(), "publish message failed"));
    return pellix::Ok();
  }

 private:
  RawPublishFunc publish_;
};

// Decodes each message as a T before the handler sees it; a message that cannot be decoded
// is logged as a failure and dropped.
template <typename T>
Client<T> RegisterService(Stream& stream, pellix::logger::LoggerPtr logger, const std::string& name,
                          std::function<pellix::Status(const T&)> handler) {
  static_assert(std::is_base_of_v<google::protobuf::MessageLite, T>);
  auto raw = [handler = std::move(handler)](std::string_view data) -> pellix::Status {
    T message;
    if (!message.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      return pellix::Fail(pellix::Wrap(pellix::Error("invalid wire format"), "unmarshal message failed"));
    }
    if (auto st = handler(message); !st) return pellix::Fail(pellix::Wrap(st.error(), "handle message failed"));
    return pellix::Ok();
  };
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(5));
  Client<T> client(stream.RegisterRaw(ctx, name, std::move(raw), std::move(logger)));
  cancel();
  return client;
}

}  // namespace tavix::tvstream
