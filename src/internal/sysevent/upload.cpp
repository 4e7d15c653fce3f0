/*
 * Turns stored events into system-log entries and sends them to the console while the console asks
 * for them. MonitorConsoleStatus reads the status stream and hands each message to
 * OnConsoleStatus, which sets an atomic flag; Upload reads that flag on whatever thread calls it.
 * The flag starts false, so nothing is sent before a status enables it. Hook picks the severe rows
 * of a batch for Upload, which converts them one by one and passes a single request to the
 * injected sender.
 */
#include "internal/sysevent/upload.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <stop_token>

#include <grpcpp/grpcpp.h>

#include "internal/sysevent/query.h"
#include "tavix/core/cloud_proxy/v1/api.grpc.pb.h"
#include "tavix/core/console/v1/api.grpc.pb.h"

namespace tavix::sysevent {

namespace console = ::tavix::core::console::v1;

namespace {

// A number outside 1 to 4 becomes UNSPECIFIED, so an unexpected row value never yields an
// undefined enum value.
corecommon::SystemLogEntrySeverity SeverityOf(int severity) {
  switch (severity) {
    case 1: return corecommon::SYSTEM_LOG_ENTRY_SEVERITY_LOW;
    case 2: return corecommon::SYSTEM_LOG_ENTRY_SEVERITY_MEDIUM;
    case 3: return corecommon::SYSTEM_LOG_ENTRY_SEVERITY_HIGH;
    case 4: return corecommon::SYSTEM_LOG_ENTRY_SEVERITY_VERY_HIGH;
    default: return corecommon::SYSTEM_LOG_ENTRY_SEVERITY_UNSPECIFIED;
  }
}

std::string Text(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::TextFormat::PrintToString(m, &out);
  return out;
}

}  // namespace

// The event name selects the message type that decodes the stored bytes; the message then becomes
// a JSON object, and its text is parsed into the entry's data field.
pellix::Result<corecommon::SystemLogEntry> SystemLogEntryOf(const SystemEventRecord& row) {
  const auto* def = GetEventDefinition(row.event_name);
  if (def == nullptr) return pellix::Failf("Event definition not found for event({}:{})", row.id, row.event_name);
  boost::json::object data;
  // An event whose definition gives no data message keeps `data` as an empty object and still
  // becomes an entry.
  if (auto msg = def->NewDataMessage()) {
    // Absent data is parsed as zero bytes, which protobuf reads as a message with no fields set.
    const std::string bytes = row.data.value_or(std::string());
    if (!msg->ParseFromString(bytes)) {
      return pellix::Failf("Unmarshal event data failed for event({}:{}): invalid wire encoding", row.id,
                           row.event_name);
    }
    data = ProtoToMap(*msg);
  }
  corecommon::SystemLogEntry e;
  const std::string json = boost::json::serialize(data);
  if (auto st = google::protobuf::util::JsonStringToMessage(json, e.mutable_data()); !st.ok()) {
    return pellix::Failf("Convert data for event({}:{}) failed: {}", row.id, row.event_name, json);
  }
  e.set_component(corecommon::COMPONENT_TYPE_DRIVE);
  e.set_type(row.event_name);
  e.set_version("1.0.0");
  e.set_uuid(EventUUID(row.id, row.created_at));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(row.created_at.time_since_epoch()).count();
  // Splits the count of nanoseconds: 1'500'000'000 gives 1 second and 500'000'000 nanos.
  e.mutable_timestamp()->set_seconds(ns / 1'000'000'000);
  e.mutable_timestamp()->set_nanos(static_cast<int>(ns % 1'000'000'000));
  e.set_severity(SeverityOf(row.severity));
  return e;
}

bool FabricSystemLogEnabled(const console::ConsoleStatusResponse& status) {
  return status.has_fabric_info() &&
         status.fabric_info().system_log_state() == console::FABRIC_SYSTEM_LOG_STATE_ENABLED;
}

// A null logger is replaced by a discarding one, so log_ can be used without a check. `send` is
// stored as given and must hold a callable.
FabricUploader::FabricUploader(FabricSender send, pellix::logger::LoggerPtr log)
    : send_(std::move(send)), log_(log ? std::move(log) : pellix::logger::Discard()) {}

void FabricUploader::OnConsoleStatus(const console::ConsoleStatusResponse& status) {
  const bool now = FabricSystemLogEnabled(status);
  // The exchange expects the opposite of the new state, so it succeeds only on a real change. With
  // the flag false, an enabled status swaps it and logs; a second one expects false, finds true
  // and does nothing.
  bool before = !now;
  if (enabled_.compare_exchange_strong(before, now)) {
    log_->Info("Fabric system log upload state changed, enabled={}", now);
  }
}

pellix::Status FabricUploader::Upload(const pellix::Context& ctx, const std::vector<SystemEventRecord>& rows) {
  // The flag is read once, so a switch to disabled during the call does not stop this batch.
  if (!enabled_.load()) return pellix::Ok();
  cloudproxy::FabricSystemLogsRequest req;
  for (const auto& row : rows) {
    auto entry = SystemLogEntryOf(row);
    if (!entry) {
      log_->Error("{}", entry.error());
      continue;
    }
    *req.add_logs() = std::move(*entry);
  }
  if (req.logs_size() == 0) return pellix::Ok();
  auto reply = send_(ctx, req);
  if (!reply) return pellix::Fail(pellix::Wrap(reply.error(), "send fabric system logs failed"));
  // A call that went through can still carry a refusal in its reply, hence these checks after the
  // transport error.
  if (reply->has_failure()) {
    return pellix::Failf("send fabric system logs get failure result: {}", Text(reply->failure()));
  }
  if (reply->has_success() && reply->success().data().failed_count() != 0) {
    return pellix::Failf("send fabric system logs get some failure in result: {}", Text(reply->success()));
  }
  return pellix::Ok();
}

// The hook captures `this`, so the uploader must outlive it. It returns nothing to the writer, and
// a failed upload ends in the log.
AfterInsertHook FabricUploader::Hook() {
  return [this](const pellix::Context& ctx, const std::vector<StoredEvent>& batch) {
    std::vector<SystemEventRecord> severe;
    for (const auto& e : batch) {
      if (e.row.severity == pb::SEVERITY_HIGH || e.row.severity == pb::SEVERITY_VERY_HIGH) severe.push_back(e.row);
    }
    if (severe.empty()) return;
    if (auto st = Upload(ctx, severe); !st) log_->Error("Upload {} events to fabric failed: {}", severe.size(), st.error());
  };
}

FabricSender GrpcFabricSender(std::shared_ptr<::grpc::Channel> channel, std::chrono::milliseconds timeout) {
  // NewStub returns a unique_ptr; it is held as a shared_ptr because std::function needs a
  // copyable callable.
  std::shared_ptr<cloudproxy::CloudProxyAPI::Stub> stub = cloudproxy::CloudProxyAPI::NewStub(channel);
  return [stub, timeout](const pellix::Context& ctx, const cloudproxy::FabricSystemLogsRequest& req)
             -> pellix::Result<cloudproxy::FabricSystemLogsResponse> {
    ::grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + timeout);
    // Declared after `call` and so destroyed before it: the destructor waits for a running
    // callback, and TryCancel never touches a dead context. If the token has already stopped, the
    // callback runs at once.
    std::stop_callback cancel(ctx.token(), [&call] { call.TryCancel(); });
    cloudproxy::FabricSystemLogsResponse reply;
    const ::grpc::Status st = stub->FabricSystemLogs(&call, req, &reply);
    if (!st.ok()) {
      // Only an expired deadline keeps its own kind; every other code, cancellation included,
      // becomes kUnavailable.
      const auto kind = st.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED ? pellix::Kind::kDeadline
                                                                                 : pellix::Kind::kUnavailable;
      return pellix::Fail(pellix::Error(
          kind, fmt::format("rpc error: code = {} desc = {}", static_cast<int>(st.error_code()), st.error_message())));
    }
    return reply;
  };
}

// Blocks the calling thread until ctx ends, using `uploader` and `log` by reference throughout.
void MonitorConsoleStatus(const pellix::Context& ctx, std::shared_ptr<::grpc::Channel> channel,
                          FabricUploader& uploader, const pellix::logger::Logger& log,
                          std::chrono::milliseconds retry) {
  auto stub = console::ConsoleAPI::NewStub(channel);
  while (!ctx.Done()) {
    {
      ::grpc::ClientContext call;
      std::stop_callback cancel(ctx.token(), [&call] { call.TryCancel(); });
      auto reader = stub->ConsoleStatus(&call, console::ConsoleStatusRequest());
      console::ConsoleStatusResponse msg;
      while (reader->Read(&msg)) uploader.OnConsoleStatus(msg);
      // Read returns false once the stream is over, and only Finish tells why. A lost stream
      // leaves the uploader's last state in force until a new status arrives.
      const ::grpc::Status st = reader->Finish();
      if (!ctx.Done() && !st.ok() && st.error_code() != ::grpc::StatusCode::CANCELLED) {
        log.Error("Console status monitor got error: receive message failed: rpc error: code = {} desc = {}",
                  static_cast<int>(st.error_code()), st.error_message());
      }
    }
    (void)ctx.SleepFor(retry);  // ends early with the context
  }
}

}  // namespace tavix::sysevent
