// The required collaborators of the shared-drive routes that a test does not look at, each
// a stand-in that does nothing: field edits over the test's database, drives and
// configuration service, names checked without a block list, no event kept, no pool
// known, no retention offered, no copy running, no role changed, no USB tool found, nobody
// told of a USB synchronisation, and neither the ACL service nor the pool encryption.
// Members the test set stay as they are.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/api/shareddrive/shareddrive.h"
#include "internal/shareddrive/fields.h"
#include "internal/strchecker/strchecker.h"
#include "internal/usb/usb.h"
#include "internal/userservice/events.h"
#include "internal/worm/store.h"
#include "pkg/storage/tools.h"

namespace tavix::api::shareddrive::sdapitest {

inline void QuietCollaborators(Deps& d, std::shared_ptr<drive_config::client::Client> tvdc) {
  if (!d.fields) {
    d.fields = std::make_shared<const tavix::shareddrive::FieldUpdater>(
        tavix::shareddrive::FieldUpdater::Deps{.log = d.log,
                                               .db = d.db,
                                               .tvdc = std::move(tvdc),
                                               .drives = d.drives,
                                               .worm_store = std::make_shared<tavix::worm::Store>(d.db)});
  }
  if (!d.checkers) d.checkers = strchecker::NewCheckerFactory(nullptr);
  if (!d.events) d.events = std::make_shared<userservice::RecordingEventCenter>();
  if (!d.pools) d.pools = []() -> pellix::Result<std::vector<drivesapi::PoolState>> { return std::vector<drivesapi::PoolState>{}; };
  if (!d.worm_supported) d.worm_supported = [] { return false; };
  if (!d.copy_running) d.copy_running = [](const std::string&) { return false; };
  if (!d.reconcile_manager) d.reconcile_manager = [](const model::TavosUser&) -> pellix::Result<bool> { return false; };
  if (!d.usb) {
    d.usb = std::make_shared<usb::Manager>(
        usb::Deps{.db = d.db, .tools = std::make_shared<const pkg::storage::Tools>(std::vector<std::string>{}), .log = d.log});
  }
  if (!d.usb_synced) d.usb_synced = [](const usb::SyncResult&) {};
  if (!d.acl) d.acl = [] { return std::shared_ptr<tavix::acl::CoreService>(); };
  if (!d.encryption) d.encryption = [] { return std::shared_ptr<DriveEncryption>(); };
}

}  // namespace tavix::api::shareddrive::sdapitest
