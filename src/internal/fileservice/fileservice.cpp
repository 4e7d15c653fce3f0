#include "internal/fileservice/fileservice.h"

#include <mutex>
#include <thread>

#include <fmt/chrono.h>
#include <grpcpp/grpcpp.h>

#include "pellix/grpc/client/client.h"
#include "pellix/thread/name.h"
#include "tavix-protobufs/enum_name.h"
#include "tavix/firmware/file_service/v1/api.grpc.pb.h"

namespace tavix::fileservice {

namespace fs1 = tavix::firmware::file_service::v1;
namespace subject = pellix::observer::subject;
namespace subscriber = pellix::observer::subscriber;

Settings SettingsFrom(const brevane::application::Config& root) {
  Settings s;
  s.address = root.GetString("fileservice.address");
  // A stream that the service keeps ending would otherwise be reopened in a tight loop.
  auto retry = std::chrono::duration_cast<std::chrono::milliseconds>(root.GetDuration("fileservice.retryInterval"));
  s.retry_interval = std::max<std::chrono::milliseconds>(retry, std::chrono::seconds(1));
  return s;
}

namespace {

SambaEvent ToSambaEvent(const fs1::SambaEvent& e) {
  SambaEvent out;
  out.timestamp = brevane::util::Time(std::chrono::duration_cast<brevane::util::Time::duration>(
      std::chrono::seconds(e.timestamp().seconds()) + std::chrono::nanoseconds(e.timestamp().nanos())));
  out.user = e.user();
  out.hostname = e.hostname();
  out.ip = e.ip();
  out.operation = static_cast<int>(e.operation());
  out.succeeded = e.succeeded();
  out.path = e.path();
  return out;
}

SambaSession ToSambaSession(const fs1::SambaSession& s) {
  return {s.user(), s.group(), s.machine(), s.protocol_version(), s.encryption(), s.signing()};
}

class ManagerImpl final : public Manager {
 public:
  ManagerImpl(pellix::logger::LoggerPtr log, Settings settings)
      : log_(std::move(log)),
        settings_(std::move(settings)),
        events_(subject::New<SambaEvent>({})),
        sessions_(subject::New<fileservice::SambaSessionList>({})) {}
  ~ManagerImpl() override { Disconnect(); }

  void Connect() override {
    std::lock_guard lock(mu_);
    if (channel_) return;
    if (settings_.address.empty()) {
      log_->Info("no file service address configured: SMB sessions and events are not followed");
      return;
    }
    auto channel = pellix::grpc::client::New(settings_.address, pellix::grpc::client::kPlaintext);
    if (!channel) {
      log_->Error("failed to create connection with tavgrpcd: {}", channel.error());
      return;
    }
    channel_ = *channel;
    auto stub = std::shared_ptr<fs1::FileServiceAPI::Stub>(fs1::FileServiceAPI::NewStub(channel_));
    event_watcher_ = std::jthread([this, stub](std::stop_token stop) {
      Guarded("event", [&] { Watch(stop, "event", [&](const pellix::Context& ctx) { return WatchEvents(ctx, *stub); }); });
    });
    pellix::thread::SetName(event_watcher_, "fs-events");
    session_watcher_ = std::jthread([this, stub](std::stop_token stop) {
      Guarded("session",
              [&] { Watch(stop, "session", [&](const pellix::Context& ctx) { return WatchSessions(ctx, *stub); }); });
    });
    pellix::thread::SetName(session_watcher_, "fs-sessions");
  }

  void Disconnect() override {
    std::jthread events, sessions;
    {
      std::lock_guard lock(mu_);
      events = std::move(event_watcher_);
      sessions = std::move(session_watcher_);
    }
    events.request_stop();
    sessions.request_stop();
    if (events.joinable()) events.join();
    if (sessions.joinable()) sessions.join();
    std::lock_guard lock(mu_);
    channel_.reset();
  }

  void SubscribeSambaEvent(std::function<void(const SambaEvent&)> callback) override {
    events_->Register(subscriber::New<SambaEvent>(std::move(callback)));
  }

  fileservice::SambaSessionList SambaSessionList() const override { return sessions_->Get(); }
  subject::Observable<fileservice::SambaSessionList>& SambaSessions() override { return *sessions_; }

  std::vector<std::string> NFSConnections() const override {
    std::vector<std::string> hosts;
    auto st = pellix::process::RunLines(pellix::Context::Background(), settings_.ss, [&](std::string_view line) {
      if (line.size() > 64 * 1024) return;  // no line of the socket table is that long
      if (auto host = NFSHostOfLine(line)) hosts.push_back(std::move(*host));
    });
    if (!st) log_->Error("failed to run ss: {}", st.error());
    return hosts;
  }

 private:
  void Guarded(const char* what, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log_->Error("file service {} watcher stopped: {}", what, e.what());
    } catch (...) {
      log_->Error("file service {} watcher stopped: unknown exception", what);
    }
  }

  // One stream after the other until the stop, `retry_interval` apart.
  void Watch(std::stop_token stop, const char* what, const std::function<pellix::Status(const pellix::Context&)>& once) {
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    std::stop_callback on_stop(stop, [&cancel] { cancel(); });
    while (!ctx.Done()) {
      if (auto st = once(ctx); !st && !ctx.Done()) log_->Error("watch file service {} error: {}", what, st.error());
      if (ctx.Done()) break;
      log_->Debug("retry watch file service {} after {}", what, settings_.retry_interval);
      if (!ctx.SleepFor(settings_.retry_interval)) break;
    }
    log_->Debug("stop watching file service {}: context canceled", what);
    cancel();
  }

  template <typename Reader>
  static pellix::Status Finish(Reader& reader) {
    auto end = reader->Finish();
    if (end.ok() || end.error_code() == grpc::StatusCode::CANCELLED) return pellix::Ok();
    return pellix::Failf("error reading stream: {}", end.error_message());
  }

  pellix::Status WatchEvents(const pellix::Context& ctx, fs1::FileServiceAPI::Stub& stub) {
    grpc::ClientContext call;
    std::stop_callback cancel(ctx.token(), [&call] { call.TryCancel(); });
    auto reader = stub.FileServiceEvent(&call, fs1::FileServiceEventRequest{});
    if (!reader) return pellix::Failf("failed to get event stream: no stream");
    fs1::FileServiceEventResponse msg;
    while (reader->Read(&msg)) {
      for (const auto& pe : msg.protocol_events()) {
        if (pe.protocol() != fs1::PROTOCOL_SMB) {
          log_->Warn("protocol not supported: {}", protobufs::EnumName(pe.protocol()));
          continue;
        }
        events_->Update(ToSambaEvent(pe.samba()));
      }
    }
    return Finish(reader);
  }

  pellix::Status WatchSessions(const pellix::Context& ctx, fs1::FileServiceAPI::Stub& stub) {
    grpc::ClientContext call;
    std::stop_callback cancel(ctx.token(), [&call] { call.TryCancel(); });
    auto reader = stub.FileServiceSession(&call, fs1::FileServiceSessionRequest{});
    if (!reader) return pellix::Failf("failed to get session stream: no stream");
    fs1::FileServiceSessionResponse msg;
    while (reader->Read(&msg)) {
      fileservice::SambaSessionList list;
      for (const auto& ps : msg.protocol_sessions()) {
        if (ps.protocol() != fs1::PROTOCOL_SMB) {
          log_->Warn("protocol not supported: {}", protobufs::EnumName(ps.protocol()));
          continue;
        }
        list.sessions.push_back(ToSambaSession(ps.samba()));
      }
      sessions_->Update(std::move(list));
    }
    return Finish(reader);
  }

  pellix::logger::LoggerPtr log_;
  Settings settings_;
  std::shared_ptr<subject::Subject<SambaEvent>> events_;
  std::shared_ptr<subject::Subject<fileservice::SambaSessionList>> sessions_;
  std::mutex mu_;  // guards channel_ and the watchers
  std::shared_ptr<grpc::Channel> channel_;
  std::jthread event_watcher_;
  std::jthread session_watcher_;
};

}  // namespace

std::unique_ptr<Manager> NewManager(pellix::logger::LoggerPtr log, Settings settings) {
  return std::make_unique<ManagerImpl>(std::move(log), std::move(settings));
}

}  // namespace tavix::fileservice
