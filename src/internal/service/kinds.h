// The kinds of file service the registry keeps: SMB (switching it off keeps the server
// running on loopback only), Time Machine (needs SMB), directory integration (a stored
// switch only, needs SMB) and Advanced ACL (switched on once, never off). SMB and Time
// Machine push the stored switch to the configuration service on every read; the row is
// the authority and is never corrected from the system. A switch of SMB or Time Machine
// made for a user is reported to the event center in the background, and switching either
// on also pushes its "enabled" notification; the empty user of start-up reports nothing.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/service/registry.h"
#include "internal/userservice/events.h"
#include "tavix-drive-config/client/client.h"
#include "pellix/required.h"

namespace tavix::service {

// Starts the shared drives' move to Advanced ACL; filled by the ACL service. EnableAll
// fails with the ACL service's "ACL_NOTHING_TO_MIGRATE" when no drive needs it.
class ACLMigrationStarter {
 public:
  virtual ~ACLMigrationStarter() = default;
  // False while the ACL service behind it is not running: the switch then stores nothing.
  [[nodiscard]] virtual bool Available() const { return true; }
  [[nodiscard]] virtual pellix::Result<model::Uuid> EnableAll(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Status MarkEnabledByDefault(const pellix::Context& ctx) = 0;
};

// Advanced ACL while no ACL service is wired: switching it on answers this.
inline constexpr pellix::Sentinel kACLNotAvailable{"advanced ACL not available", pellix::Kind::kUnavailable};
// Switching Advanced ACL off, whatever its state.
inline constexpr pellix::Sentinel kACLCannotDisable{"advanced ACL cannot be disabled once enabled", pellix::Kind::kInvalid};

// Required: db, events, notify_enabled (Check, when the SMB or Time Machine switch is made;
// the switches never reported, the stored ones and Advanced ACL, need db alone).
struct KindDeps {
  std::shared_ptr<pellix::database::Service> db;
  // The system side of the SMB and Time Machine switches; null only for the switches that
  // have none (the directory integration, Advanced ACL).
  std::shared_ptr<drive_config::client::Client> tvdc;
  pellix::logger::LoggerPtr log;  // topic "service"; nothing logged when null
  // Where SMB and Time Machine switches are reported.
  std::shared_ptr<userservice::EventCenter> events;
  // Pushes the "enabled" notification of kSMB or kTimeMachine.
  std::function<void(std::string_view service)> notify_enabled;
  // Runs the reports and notifications; null: the shared "services" pool.
  pellix::executor::Pool* pool = nullptr;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("service::KindDeps", {PX_MEMBER(db), PX_MEMBER(events), PX_MEMBER(notify_enabled)});
  }
  // What a switch that is never reported needs.
  [[nodiscard]] pellix::Status CheckStored() const { return pellix::RequireMembers("service::KindDeps", {PX_MEMBER(db)}); }
};

[[nodiscard]] std::shared_ptr<Service> NewSambaService(KindDeps d);
[[nodiscard]] std::shared_ptr<Service> NewTimeMachineService(KindDeps d);
[[nodiscard]] std::shared_ptr<Service> NewADIntegrationService(KindDeps d);
// migration may be null: switching on then fails with kACLNotAvailable and stores
// nothing. d.log is the "advanced-acl" topic.
[[nodiscard]] std::shared_ptr<Service> NewAdvancedACLService(KindDeps d, std::shared_ptr<ACLMigrationStarter> migration);

// A switch that is only stored: name's row, no system side (the directory integration's
// form, also for tests of readers).
[[nodiscard]] std::shared_ptr<Service> NewStoredService(std::shared_ptr<pellix::database::Service> db, std::string name,
                                                        model::Service row, std::vector<std::string> dependencies,
                                                        pellix::logger::LoggerPtr log);

}  // namespace tavix::service
