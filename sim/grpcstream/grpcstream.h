// gRPC pieces the simulator's services share: a loopback server for its services, and the
// latest value of a message streamed to every caller at once and again on every change,
// with faults a test can arm, a count of the streams open and of the calls made.
//
// Faults: "end" closes the open streams (and the next calls) normally; "error" closes them
// with a gRPC status code; "unimplemented" refuses with UNIMPLEMENTED; each of these acts
// on `times` streams (a negative count: until cleared). "stall" keeps streams open and
// silent until cleared. "none" clears.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include "pellix/error.h"

namespace tavsim::grpcstream {

struct Server {
  std::unique_ptr<grpc::Server> server;
  std::uint16_t port = 0;
};

// Serves the services on 127.0.0.1:port (0: a free port).
[[nodiscard]] pellix::Result<Server> Start(std::initializer_list<grpc::Service*> services, std::uint16_t port);
[[nodiscard]] inline pellix::Result<Server> Start(grpc::Service& service, std::uint16_t port) {
  return Start({&service}, port);
}

struct Fault {
  std::string action;  // "end", "error", "unimplemented", "stall", "none"
  int code = 2;        // gRPC status code for "error"
  int times = 1;
};

// The fault of a control command's fields {action, code? (2), times? (1)}; an unknown
// action or a code that is no gRPC error code is refused.
[[nodiscard]] pellix::Result<Fault> FaultOf(const boost::json::object& request);

template <typename Msg>
class Latest {
 public:
  explicit Latest(Msg initial = {}) : value_(std::move(initial)) {}

  // A change: streams send it unless it equals what they sent last.
  void Set(Msg next) {
    {
      std::lock_guard lock(mu_);
      if (google::protobuf::util::MessageDifferencer::Equals(next, value_)) return;
      value_ = std::move(next);
      ++version_;
    }
    cv_.notify_all();
  }
  // A report made at an interval: streams send it even when it equals the last one.
  void Send(Msg next) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(next);
      ++version_;
    }
    cv_.notify_all();
  }

  void Arm(Fault fault) {
    {
      std::lock_guard lock(mu_);
      fault_ = fault.action == "none" ? Fault{} : std::move(fault);
      ++fault_version_;
    }
    cv_.notify_all();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  int Open() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  // Every call so far, refused ones included.
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Writes the value, then every change, until the caller goes, Stop, or a fault ends the
  // stream.
  grpc::Status Stream(grpc::ServerContext* ctx, grpc::ServerWriter<Msg>* writer) {
    return Stream(ctx, writer, [](Msg&) { return pellix::Ok(); });
  }

  // The same, each message passed through `shape` first (which may refuse the call).
  grpc::Status Stream(grpc::ServerContext* ctx, grpc::ServerWriter<Msg>* writer,
                      const std::function<pellix::Status(Msg&)>& shape) {
    std::unique_lock lock(mu_);
    ++calls_;
    ++open_;
    struct Closer {
      Latest* f;
      ~Closer() { --f->open_; }
    } closer{this};
    std::uint64_t sent = 0;
    bool first = true;
    for (;;) {
      if (auto st = TakeFault()) return *st;
      if (stopping_ || ctx->IsCancelled()) return grpc::Status::OK;
      if (fault_.action != "stall" && (first || version_ != sent)) {
        sent = version_;
        Msg value = value_;
        lock.unlock();
        auto shaped = shape(value);
        bool ok = shaped && writer->Write(value);
        lock.lock();
        if (!shaped) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, shaped.error().message());
        if (!ok) return grpc::Status::OK;
        first = false;
        continue;
      }
      std::uint64_t faults_seen = fault_version_;
      bool stalled = fault_.action == "stall";
      // Woken by changes (unless stalled), faults and the stop; a caller that left is
      // noticed within the wait.
      cv_.wait_for(lock, std::chrono::milliseconds(100), [&] {
        return (!stalled && version_ != sent) || fault_version_ != faults_seen || stopping_;
      });
    }
  }

 private:
  // Under mu_: the status a pending fault ends this stream with ("end": OK), using it once.
  std::optional<grpc::Status> TakeFault() {
    const std::string& a = fault_.action;
    if (a.empty() || a == "stall" || fault_.times == 0) return std::nullopt;
    grpc::Status st = grpc::Status::OK;
    if (a == "error") st = grpc::Status(static_cast<grpc::StatusCode>(fault_.code), "simulated stream failure");
    if (a == "unimplemented") st = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented by this console");
    if (fault_.times > 0 && --fault_.times == 0) fault_ = Fault{};
    return st;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Msg value_;
  std::uint64_t version_ = 0;
  std::uint64_t fault_version_ = 0;
  Fault fault_;
  bool stopping_ = false;
  int open_ = 0;
  int calls_ = 0;
};

}  // namespace tavsim::grpcstream
