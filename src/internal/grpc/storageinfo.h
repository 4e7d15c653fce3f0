// The storage picture for the console's other programs: the streaming call StorageInfo of
// "tavix.drive.storage.v1.StorageAPI" on the framework's internal gRPC server. A client gets
// the whole picture at once and again after every change of pools, enclosures or the SSD
// cache the storage service reports.
//
// Each stream has one sender with a latest-wins slot, so a stream never has two writes in
// flight and a slow client only ever waits for the newest picture; one pusher reads the
// storage once per burst of events and shares the response with every stream, so periodic
// I/O-statistics events never pile up work.
//
//   auto svc = grpcsvc::NewStorageInfo({.log = log, .storage = storage, .provision = ...});
//   builder.RegisterService(svc.get());   // before the server starts
//   svc->Stop();                          // before the server is shut down
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brevane/internal/service/grpc/grpc.h"
#include "internal/storage/multipool/multipool.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/storage/service.h"
#include "tavix/drive/storage/v1/api.grpc.pb.h"

namespace tavix::grpcsvc {

namespace v1 = tavix::drive::storage::v1;

// Required: log, storage, provision (Check, when the service is made).
struct StorageInfoOptions {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pkg::storage::Service> storage;
  // A pool's provisioning on the pool-readiness manager.
  std::function<multipool::ProvisionState(const std::string& pool_id)> provision;
  // Where streams are registered by client id; null: streams are not tied to a client id.
  brevane::service::grpc::Server* server = nullptr;
  // Told when a write to a stream starts and when it ends (a test seam; empty: nobody).
  std::function<void(const void* stream, bool started)> on_write;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("grpcsvc::StorageInfoOptions", {PX_MEMBER(log), PX_MEMBER(storage), PX_MEMBER(provision)});
  }
};

class StorageInfoService : public v1::StorageAPI::CallbackService {
 public:
  ~StorageInfoService() override = default;
  // Ends the pusher; streams still open get no more pushes.
  virtual void Stop() = 0;
};

// Subscribes to the storage service's events; the pusher runs until Stop.
[[nodiscard]] std::shared_ptr<StorageInfoService> NewStorageInfo(StorageInfoOptions options);

// The response for a storage picture; `io`, when set, gives its pool's speeds.
[[nodiscard]] v1::StorageInfoResponse BuildStorageInfo(
    const pkg::storage::Storage& storage, const std::function<multipool::ProvisionState(const std::string&)>& provision,
    const std::optional<pkg::storage::PoolIOStatUpdatedEvent>& io, const pellix::logger::Logger& log);

// The disk state word as the stream names it.
[[nodiscard]] v1::DiskStatus DiskStatusOf(const std::string& state, const std::vector<std::string>& risk_reasons);

}  // namespace tavix::grpcsvc
