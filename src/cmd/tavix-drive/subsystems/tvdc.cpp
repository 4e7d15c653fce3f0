// The configuration-service client: the "tvdc" settings read once into the process-wide
// record, and the client handed to the entries after this one. A service that is not up
// yet is dialled again on the client's first call. Beside it the drives' room ledger,
// whose figures come from the client's quotas, read again at the live-quota interval.
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/room/room.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/tvdc/tvdc.h"

namespace tavix::cmd::subsystems {

namespace {

class TVDC final : public subsystem::Subsystem {
 public:
  explicit TVDC(std::shared_ptr<room::Ledger> room) : room_(std::move(room)) {}
  std::string_view Name() const override { return "tvdc"; }
  // The ledger's background reads end with the client they ask, whoever still holds it.
  void Stop() override {
    if (room_) room_->Stop();
  }

 private:
  std::shared_ptr<room::Ledger> room_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewTVDC(Wiring& w) {
  tvdc::helper::LoadConfig(w.app.GetConfig(tvdc::helper::kSection).value_or(brevane::application::Config()));
  w.tvdc = tvdc::InitTVDC(tvdc::helper::Get(), w.app.Logger("app"));
  if (w.tvdc) {
    room::Ledger::Options options;
    if (const auto every = tvdc::helper::Get().realtime_quota_throttle_time; every > std::chrono::nanoseconds::zero()) {
      options.refresh = std::chrono::duration_cast<pellix::clock::Duration>(every);
    }
    w.room = std::make_shared<room::Ledger>(tvdc::quota::NewClientSource(w.tvdc), options);
  }
  return std::make_unique<TVDC>(w.room);
}

}  // namespace tavix::cmd::subsystems
