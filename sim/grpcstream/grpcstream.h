// gRPC pieces the simulator's services share: a loopback server for one service, and the
// latest value of a message streamed to every caller at once and again on every change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include "pellix/error.h"

namespace tavsim::grpcstream {

struct Server {
  std::unique_ptr<grpc::Server> server;
  std::uint16_t port = 0;
};

// Serves `service` on 127.0.0.1:port (0: a free port).
[[nodiscard]] pellix::Result<Server> Start(grpc::Service& service, std::uint16_t port);

template <typename Msg>
class Latest {
 public:
  explicit Latest(Msg initial = {}) : value_(std::move(initial)) {}

  // Replaces the value; streams send it when it differs from the one they sent.
  void Set(Msg next) {
    {
      std::lock_guard lock(mu_);
      if (google::protobuf::util::MessageDifferencer::Equals(next, value_)) return;
      value_ = std::move(next);
      ++version_;
    }
    cv_.notify_all();
  }

  // Ends every stream.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  // Writes the value, then every change, until the caller goes or Stop.
  grpc::Status Stream(grpc::ServerContext* ctx, grpc::ServerWriter<Msg>* writer) {
    std::unique_lock lock(mu_);
    for (;;) {
      std::uint64_t sent = version_;
      Msg value = value_;
      lock.unlock();
      if (!writer->Write(value)) return grpc::Status::OK;
      lock.lock();
      // Woken by changes and the stop; a caller that left is noticed within the wait.
      while (version_ == sent && !stopping_ && !ctx->IsCancelled()) cv_.wait_for(lock, std::chrono::milliseconds(100));
      if (stopping_ || ctx->IsCancelled()) return grpc::Status::OK;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Msg value_;
  std::uint64_t version_ = 0;
  bool stopping_ = false;
};

}  // namespace tavsim::grpcstream
