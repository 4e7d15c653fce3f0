#include "brevane/internal/storage/storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "pellix/grpc/client/client.h"
#include "tavix/firmware/storage/v1/api.grpc.pb.h"

namespace brevane::storage {

namespace fw = tavix::firmware::storage::v1;

bool IsReady(const hardware::Hardware& hw, const std::optional<storage::Storage>& storage, const PathExists& exists) {
  if (!storage) return false;
  const bool model1 = hw.SysID == hardware::kModel1SysID;
  const bool model23 = hw.SysID == hardware::kModel2SysID || hw.SysID == hardware::kModel3SysID;
  static constexpr std::string_view kActions[] = {"none", "syncing", "expanding", "repairing"};
  return std::ranges::any_of(storage->Spaces, [&](const Space& s) {
    if (model1) return s.Health == "health";
    return model23 && s.Device == "md3" && exists("/srv") && (s.Health == "health" || s.Health == "atrisk") &&
           std::ranges::find(kActions, s.Action) != std::end(kActions);
  });
}

StorageManager::StorageManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log, std::optional<Settings> settings,
                               PathExists exists)
    : tavcore_(tavcore),
      log_(std::move(log)),
      settings_(std::move(settings)),
      exists_(exists ? std::move(exists) : [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
      }) {}

StorageManager::~StorageManager() { Disable(); }

void StorageManager::Subscribe() {
  if (tavcore_) subscription_.Subscribe(tavcore_->Storage(), [this](const boost::json::value& v) { OnChanged(v); });
}

void StorageManager::Unsubscribe() {
  subscription_.Unsubscribe();
  std::lock_guard lock(mu_);
  hook_.reset();
  storage_.reset();
}

void StorageManager::Connect() {
  if (!settings_) {
    log_->Warn("Connect grpc: missing config");
    return;
  }
  std::lock_guard lock(stream_mu_);
  if (task_.joinable()) return;
  auto channel = pellix::grpc::client::New(settings_->grpc_address, pellix::grpc::client::kPlaintext);
  if (!channel) {
    log_->Error("failed to create grpc client: {}", channel.error());
    return;
  }
  channel_ = *channel;
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel_ = cancel;
  task_ = std::jthread([this, ctx] {
    try {
      SettingsLoop(ctx);
    } catch (const std::exception& e) {
      log_->Error("storage settings loop failed: {}", e.what());
    }
  });
}

void StorageManager::Disconnect() {
  if (!settings_) {
    log_->Warn("Disconnect grpc: missing config");
    return;
  }
  std::lock_guard lock(stream_mu_);
  cancel_();
  if (task_.joinable()) task_.join();
  channel_.reset();
}

void StorageManager::Disable() {
  Disconnect();
  Unsubscribe();
}

std::optional<bool> StorageManager::IsStorageConfigured() const {
  std::lock_guard lock(mu_);
  return configured_;
}

hardware::Hardware StorageManager::CurrentHardware() const {
  if (!tavcore_) return {};
  return hardware::Decode(tavcore_->SysInfoSnapshot().hardware).value_or(hardware::Hardware{});
}

bool StorageManager::IsStorageReady() const {
  auto hw = CurrentHardware();
  std::lock_guard lock(mu_);
  return IsReady(hw, storage_, exists_);
}

void StorageManager::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::optional<Storage> StorageManager::Storage() const {
  std::lock_guard lock(mu_);
  return storage_;
}

void StorageManager::OnChanged(const boost::json::value& v) {
  log_->Debug("Storage on changed.");
  storage::Storage next = Decode(v).value_or(storage::Storage{});
  std::optional<Hook> hook;
  {
    std::lock_guard lock(mu_);
    storage_ = next;
    hook = hook_;
  }
  if (!hook) return;
  const bool ready = IsReady(CurrentHardware(), next, exists_);
  if (ready && hook->OnStorageReady) {
    hook->OnStorageReady(next);
  } else if (!ready && hook->OnStorageNotReady) {
    hook->OnStorageNotReady(next);
  }
  if (hook->OnStorageChanged) hook->OnStorageChanged(next);
}

void StorageManager::SettingsLoop(const pellix::Context& ctx) {
  while (!ctx.Done()) {
    auto observed = ObserveSettings(ctx);
    if (ctx.Done()) break;  // stopped on purpose (disconnect, or the daemon's own storage service took over)
    log_->Error("observe storage settings error: {}", observed ? std::string("end of stream") : observed.error().message());
    // A stop does not wait out the pause.
    if (!ctx.SleepFor(settings_->grpc_retry_interval)) break;
  }
}

pellix::Status StorageManager::ObserveSettings(const pellix::Context& ctx) {
  auto stub = fw::StorageAPI::NewStub(channel_);
  grpc::ClientContext call;
  std::stop_callback cancel(ctx.token(), [&call] { call.TryCancel(); });
  auto reader = stub->StorageSettings(&call, fw::StorageSettingsRequest{});
  fw::StorageSettingsResponse msg;
  while (reader->Read(&msg)) {
    if (!msg.has_is_configured()) continue;
    std::lock_guard lock(mu_);
    configured_ = msg.is_configured().value();
  }
  auto end = reader->Finish();
  if (end.ok()) return pellix::Ok();
  if (end.error_code() == grpc::StatusCode::CANCELLED) return pellix::Failf("context canceled");
  return pellix::Failf("StorageSettings recv: {}", end.error_message());
}

std::unique_ptr<StorageManager> NewManager(tavcore::TavCore* tavcore, pellix::logger::LoggerPtr log,
                                           std::optional<Settings> settings) {
  return std::make_unique<StorageManager>(tavcore, std::move(log), std::move(settings));
}

}  // namespace brevane::storage
