// Remote procedure calls answered over the internal websocket: an RPC takes a console-
// protocol request and writes its responses into a queue.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brevane/pkg/yspv4/message/request/request.h"
#include "brevane/pkg/yspv4/message/response/response.h"
#include "internal/wss/rpc/status/status.h"
#include "pellix/context.h"

namespace tavix::wss::rpc {

using Request = brevane::yspv4::message::request::Request;
using Response = brevane::yspv4::message::response::Response;

inline constexpr std::string_view kStreaming = "streaming";

// A queue without buffer: Send waits until a receiver has taken the value.
template <typename T>
class Chan {
 public:
  // False when the queue was closed first.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(value);
    const std::uint64_t mine = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= mine || closed_; });
    return taken_ >= mine;
  }
  // The next value; nothing once the queue is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_; });
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

class RPC {
 public:
  virtual ~RPC() = default;
  // Runs the call, writes its responses into `responses` and closes it (also on failure).
  virtual status::Result Execute(const pellix::Context& ctx, const Request& request, Chan<Response>& responses) = 0;
  virtual const std::string& Name() const = 0;
  virtual std::string_view Type() const = 0;
};
using RPCPtr = std::shared_ptr<RPC>;

}  // namespace tavix::wss::rpc
