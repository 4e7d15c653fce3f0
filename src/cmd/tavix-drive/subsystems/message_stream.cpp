// The persistent message stream: its broker runs while the daemon does, and background
// handlers (the share-link token revoker) take their work items from it.
#include "brevane/application/host_root.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "pkg/analytics/analytics.h"
#include "pkg/tvstream/tvstream.h"

namespace tavix::cmd::subsystems {

namespace {

// Where the stream keeps its messages when "tvstream.storeDir" names no folder (under hostRoot).
constexpr std::string_view kDefaultStoreDir = "/srv/.tavix-drive/tvstream";

class MessageStream final : public subsystem::Subsystem {
 public:
  MessageStream(pellix::logger::LoggerPtr log, std::shared_ptr<tvstream::Stream> stream)
      : log_(std::move(log)), stream_(std::move(stream)) {}
  std::string_view Name() const override { return "tvstream"; }
  void Stop() override {
    log_->Info("shutting down tvstream service...");
    stream_->Shutdown();
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<tvstream::Stream> stream_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewMessageStream(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  std::string dir = root.GetString("tvstream.storeDir");
  if (dir.empty()) dir = brevane::application::HostPath(root, kDefaultStoreDir);
  auto log = w.app.Logger("tvstream");
  // Start failures of the persistent stream go to the process's error sender as well.
  w.stream = std::shared_ptr<tvstream::Stream>(tvstream::NewStream(dir, log, [log](const std::string& text) {
    log->Error("{}", text);
    pkg::analytics::Errors()->SendGeneralError(text);
  }));
  return std::make_unique<MessageStream>(w.app.Logger("app"), w.stream);
}

}  // namespace tavix::cmd::subsystems
