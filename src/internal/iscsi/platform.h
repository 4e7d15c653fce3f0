// What the iSCSI service asks of the rest of the console: the storage pools and their
// provisioning states, the console's network interfaces, and where its activity events go.
// The daemon's wiring adapts the pool manager, the network and hardware managers and the
// event center to these; tests give fakes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/iscsi/options.h"
#include "internal/model/sys_event.h"
#include "internal/iscsi/service.h"
#include "internal/iscsi/tables.h"
#include "internal/utils/host_facts.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::iscsi {

// Pool statuses the LUN checks look at (the pool manager's status texts).
inline constexpr std::string_view kPoolStatusFailed = "failed";
inline constexpr std::string_view kPoolStatusSuspended = "suspended";
inline constexpr std::string_view kPoolStatusStorageNotFound = "storageNotFound";

struct PoolInfo {
  std::string id;
  std::string status;
};

// The pool manager as the service sees it. GetStoragePool answers an unknown id with
// an error that Is() kErrUnknownPool.
inline constexpr pellix::Sentinel kErrUnknownPool{"pool id not found", pellix::Kind::kNotFound};
class PoolSource {
 public:
  virtual ~PoolSource() = default;
  [[nodiscard]] virtual pellix::Result<PoolInfo> GetStoragePool(const std::string& pool_id) const = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<PoolInfo>> GetAllStoragePools() const = 0;
  // The ids of the pools whose provisioning has finished.
  [[nodiscard]] virtual std::vector<std::string> ProvisionedPoolIDs() const = 0;
};

// The console's network ports in the model's order (empty without a hardware record).
using InterfaceLister = std::function<std::vector<utils::NetworkInterface>()>;

// Connected interfaces with an address, by address and by name (a later one wins).
[[nodiscard]] std::map<std::string, utils::NetworkInterface> GetIPNetIfaceMap(const InterfaceLister& list);
[[nodiscard]] std::map<std::string, utils::NetworkInterface> GetNetIfaceIPMap(const InterfaceLister& list);

// The activity events of user changes. The service calls these on background tasks after
// the change went through; they log their own failures.
class EventReporter {
 public:
  virtual ~EventReporter() = default;
  virtual void LunCreated(const UserRef& user, const LUN& lun, std::int64_t pool_number,
                          const std::vector<ISCSITarget>& host_groups) = 0;
  virtual void LunRemoved(const UserRef& user, const LUN& lun) = 0;
  // Size change and mapping changes between the two forms of the LUN.
  virtual void LunUpdated(const UserRef& user, const LUN& before, const LUN& after) = 0;
  virtual void LunMappedToHostGroup(const UserRef& user, const LUN& lun, const HostGroup& hg) = 0;
  virtual void LunUnmappedFromHostGroup(const UserRef& user, const LUN& lun, const HostGroup& hg) = 0;
  virtual void HostGroupCreated(const UserRef& user, const HostGroup& hg) = 0;
  virtual void HostGroupDeleted(const UserRef& user, const HostGroup& hg) = 0;
  virtual void HostGroupEnabled(const UserRef& user, const HostGroup& hg) = 0;
  virtual void HostGroupDisabled(const UserRef& user, const HostGroup& hg) = 0;
};

// Reports nothing (tests, and consoles without an event center).
[[nodiscard]] std::shared_ptr<EventReporter> NoEvents();

// One activity event as the event center takes it: the legacy form (absent for the
// events stored in the event log only) and the catalogue message of type iSCSI.
struct ActivityEvent {
  std::optional<model::SysEvent> legacy;
  std::string message;  // "LunCreatedV1", ...
  boost::json::object data;
  boost::json::object panel_data;
};
// Hands one event to the event center; never fails its caller.
using ActivitySink = std::function<void(ActivityEvent)>;
// Reads a host group for an event (the service's GetHostGroup).
using HostGroupReader = std::function<pellix::Result<HostGroup>(const pellix::Context&, const Uuid&)>;

// The reporter that builds the events of user changes and hands them to `sink`; a host
// group added to or removed from a LUN is read through `read_group` under a context of
// its own.
[[nodiscard]] std::shared_ptr<EventReporter> NewActivityReporter(pellix::logger::LoggerPtr log, ActivitySink sink,
                                                                HostGroupReader read_group);

// A LUN size in decimal gigabytes as the events show it: "500 GB", "1 TB", "1.50 TB".
[[nodiscard]] std::string FormatLunSize(std::int64_t gb);

}  // namespace tavix::iscsi
