// The configuration-service client: the "tvdc" settings read once into the process-wide
// record, and the client handed to the entries after this one. A service that is not up
// yet is dialled again on the client's first call.
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/tvdc/tvdc.h"

namespace tavix::cmd::subsystems {

namespace {

class TVDC final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "tvdc"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewTVDC(Wiring& w) {
  tvdc::helper::LoadConfig(w.app.GetConfig(tvdc::helper::kSection).value_or(brevane::application::Config()));
  w.tvdc = tvdc::InitTVDC(tvdc::helper::Get(), w.app.Logger("app"));
  return std::make_unique<TVDC>();
}

}  // namespace tavix::cmd::subsystems
