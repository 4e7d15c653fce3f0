// The upload of severe events to the console's cloud proxy. The console says in its
// status feed whether it wants them (fabric system-log state); while it does, every
// stored batch's high and very high rows go up in one FabricSystemLogs request, each
// row as a system-log entry (type = event name, uuid = event id, data = the event's data
// fields). Rows of unknown events or undecodable data are left out with a log line; a
// refused or partly refused batch is a failure; nothing is retried or offered again.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/sysevent/service.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "tavix/core/cloud_proxy/v1/api.pb.h"
#include "tavix/core/console/v1/api.pb.h"

namespace grpc {
class Channel;
}

namespace tavix::sysevent {

namespace cloudproxy = ::tavix::core::cloud_proxy::v1;
namespace corecommon = ::tavix::core::common::v1;

// Sends one request; the transport's failure as an error.
using FabricSender = std::function<pellix::Result<cloudproxy::FabricSystemLogsResponse>(
    const pellix::Context&, const cloudproxy::FabricSystemLogsRequest&)>;

// The entry of one stored row, or an error naming why the row is left out.
[[nodiscard]] pellix::Result<corecommon::SystemLogEntry> SystemLogEntryOf(const SystemEventRecord& row);

// Whether a console status asks for uploads: its fabric_info is present and enabled.
[[nodiscard]] bool FabricSystemLogEnabled(const ::tavix::core::console::v1::ConsoleStatusResponse& status);

class FabricUploader {
 public:
  FabricUploader(FabricSender send, pellix::logger::LoggerPtr log);

  // Follows one console status; logs "Fabric system log upload state changed,
  // enabled=<bool>" when the state changes.
  void OnConsoleStatus(const ::tavix::core::console::v1::ConsoleStatusResponse& status);
  [[nodiscard]] bool Enabled() const { return enabled_.load(); }

  // Uploads the rows while enabled (nothing otherwise, and the rows are not kept).
  [[nodiscard]] pellix::Status Upload(const pellix::Context& ctx, const std::vector<SystemEventRecord>& rows);

  // The writer's hook: the severe rows of each stored batch, logged when they fail.
  [[nodiscard]] AfterInsertHook Hook();

 private:
  FabricSender send_;
  pellix::logger::LoggerPtr log_;
  std::atomic<bool> enabled_{false};
};

// FabricSystemLogs of the console's cloud proxy over `channel`; every call ends at its
// deadline (`timeout`) or when its context ends.
[[nodiscard]] FabricSender GrpcFabricSender(std::shared_ptr<::grpc::Channel> channel, std::chrono::milliseconds timeout);

// Follows the console's ConsoleStatus stream over `channel` until ctx ends, handing each
// status to the uploader; a lost or refused stream is logged ("Console status monitor
// got error: ...") and opened again after `retry`.
void MonitorConsoleStatus(const pellix::Context& ctx, std::shared_ptr<::grpc::Channel> channel,
                          FabricUploader& uploader, const pellix::logger::Logger& log,
                          std::chrono::milliseconds retry = std::chrono::seconds(5));

}  // namespace tavix::sysevent
