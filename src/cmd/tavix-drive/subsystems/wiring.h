// The daemon's subsystems: the wiring they are built from and the one table that lists
// them in start order (the stop runs it in reverse). Adding a subsystem is one wiring
// file in this folder and one line in Table(); see docs/adding-a-subsystem.md.
#pragma once

#include <memory>
#include <vector>

#include "brevane/application/application.h"
#include "brevane/internal/core/setup.h"
#include "cmd/tavix-drive/delayinit/delayinit.h"
#include "cmd/tavix-drive/subsystem/subsystem.h"

namespace tavix::zulmgo {
class Client;
}  // namespace tavix::zulmgo

namespace tavix::cmd::subsystems {

// What a wiring function may draw on. Only wiring functions see the application; the
// subsystems they build hold narrow collaborators and their own Settings record.
struct Wiring {
  brevane::application::Application& app;
  brevane::core::HTTPServers& servers;
  // The delayed lists of every subsystem, joined in table order before any starts.
  delayinit::Lists delayed;
  // Collaborators built by earlier entries of the table for the later ones.
  // The identity service's client (entry "identity"; include subsystems/identity.h).
  std::shared_ptr<zulmgo::Client> identity;
};

using Entry = subsystem::Entry<Wiring>;

// Every subsystem of the daemon, in start order.
const std::vector<Entry>& Table();

// One factory per wiring file.
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageKind(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewServers(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewIdentity(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageClean(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSupportFile(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewMessageBox(Wiring& w);
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewDelayInit(Wiring& w);

}  // namespace tavix::cmd::subsystems
