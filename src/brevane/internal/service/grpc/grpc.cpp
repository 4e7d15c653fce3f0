#include "brevane/internal/service/grpc/grpc.h"

#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/generic/async_generic_service.h>

namespace brevane::service::grpc {
namespace {

constexpr std::string_view kHealthCheck = "/grpc.health.v1.Health/Check";

std::string Bytes(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The standard health service ("grpc.health.v1.Health" Check): SERVING for the server
// as a whole (the empty service name), NOT_FOUND for any other name. Methods that no
// registered service serves end here too, as UNIMPLEMENTED.
class HealthService final : public ::grpc::CallbackGenericService {
  class Reactor final : public ::grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(bool check) {
      if (!check) {
        Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "unknown method"));
        return;
      }
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      // HealthCheckRequest: field 1 (the service name) as a length-delimited text.
      std::string req = Bytes(request_);
      std::string service;
      if (req.size() >= 2 && req[0] == 0x0a && static_cast<unsigned char>(req[1]) + 2u <= req.size()) {
        service = req.substr(2, static_cast<unsigned char>(req[1]));
      }
      if (!service.empty()) return Finish(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "unknown service"));
      // HealthCheckResponse{status: SERVING}.
      static const char kServing[] = {0x08, 0x01};
      ::grpc::Slice slice(kServing, sizeof kServing);
      response_ = ::grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&response_, ::grpc::WriteOptions(), ::grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    ::grpc::ByteBuffer request_;
    ::grpc::ByteBuffer response_;
  };

 public:
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(ctx->method() == kHealthCheck);
  }
};

class ServerImpl final : public Server {
 public:
  ServerImpl(int port, pellix::logger::LoggerPtr log) : log_(std::move(log)), port_(port) {
    builder_.RegisterCallbackGenericService(&health_);
  }

  ~ServerImpl() override { Stop(); }

  Stream GetClient(const ClientId& id) const override {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second;
  }

  std::vector<Stream> GetClients() const override {
    std::lock_guard lock(mu_);
    std::vector<Stream> out;
    out.reserve(clients_.size());
    for (const auto& [id, stream] : clients_) out.push_back(stream);
    return out;
  }

  ::grpc::ServerBuilder& GetGRPCServer() override { return builder_; }

  void RegisterClient(const ClientId& id, Stream stream) override {
    std::lock_guard lock(mu_);
    clients_[id] = std::move(stream);
  }

  void UnregisterClient(const ClientId& id) override {
    std::lock_guard lock(mu_);
    clients_.erase(id);
  }

  pellix::Status Start() override {
    std::string address = fmt::format("localhost:{}", port_);
    int selected = 0;
    builder_.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &selected);
    auto server = builder_.BuildAndStart();
    if (!server || selected == 0) return pellix::Failf("listen tcp {}: the address cannot be bound", address);
    bound_port_ = selected;
    server_ = std::move(server);
    log_->Info("internal GRPC server started on localhost:{}", selected);
    return pellix::Ok();
  }

  void GracefulShutdown() override {
    log_->Info("internal GRPC server shutdown started");
    if (server_) {
      std::mutex mu;
      std::condition_variable cv;
      bool finished = false;
      // The library cuts the calls still running at the deadline; the watch says so.
      std::jthread watch([&] {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, kShutdownGrace, [&] { return finished; })) {
          log_->Warn("gRPC server shutdown timeout, force shutdown");
        }
      });
      server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
      {
        std::lock_guard lock(mu);
        finished = true;
      }
      cv.notify_all();
    }
    log_->Info("internal GRPC server shutdown finished");
  }

  void Stop() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  int Port() const override { return bound_port_; }

 private:
  pellix::logger::LoggerPtr log_;
  int port_;
  int bound_port_ = 0;
  HealthService health_;
  ::grpc::ServerBuilder builder_;
  std::unique_ptr<::grpc::Server> server_;
  mutable std::mutex mu_;
  std::map<ClientId, Stream> clients_;
};

}  // namespace

pellix::Result<std::string> CheckHealth(const std::string& target, std::chrono::milliseconds timeout) {
  auto channel = ::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials());
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  // HealthCheckRequest{service: ""} encodes to no bytes.
  ::grpc::ByteBuffer request;
  ::grpc::Slice empty;
  request = ::grpc::ByteBuffer(&empty, 1);
  ::grpc::ByteBuffer response;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<::grpc::Status> status;
  stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", ::grpc::StubOptions(), &request, &response,
                 [&](::grpc::Status s) {
                   std::lock_guard lock(mu);
                   status = std::move(s);
                   cv.notify_all();
                 });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return status.has_value(); });
  }
  if (!status->ok()) return pellix::Failf("health check: {}", status->error_message());
  std::string bytes = Bytes(response);
  // HealthCheckResponse{status = 1}: field 1 as a varint; absent means UNKNOWN.
  int code = bytes.size() >= 2 && bytes[0] == 0x08 ? static_cast<unsigned char>(bytes[1]) : 0;
  static constexpr const char* kNames[] = {"UNKNOWN", "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN"};
  if (code < 0 || code > 3) return pellix::Failf("health check: unknown status {}", code);
  return std::string(kNames[code]);
}

std::unique_ptr<Server> New(int port, pellix::logger::LoggerPtr log) {
  return std::make_unique<ServerImpl>(port, std::move(log));
}

}  // namespace brevane::service::grpc
