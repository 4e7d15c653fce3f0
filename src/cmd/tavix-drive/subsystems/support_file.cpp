// The daemon's contribution to the console's support file (logs, settings, table dumps).
#include "cmd/tavix-drive/servers/support_file.h"
#include "cmd/tavix-drive/subsystems/wiring.h"

namespace tavix::cmd::subsystems {

namespace {

class SupportFile final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "supportfile"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSupportFile(Wiring& w) {
  SetupApplicationSupportFile(w.app, *w.servers.tavcore);
  return std::make_unique<SupportFile>();
}

}  // namespace tavix::cmd::subsystems
