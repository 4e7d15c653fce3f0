// The values that the iSCSI service's operations take (LUN and host group create, update,
// delete and list options), their checks and the lower-casing of IQNs.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "pellix/error.h"
#include "pkg/tvorm/codec.h"

namespace tavix::iscsi {

using tvorm::Uuid;

// The OS types of an initiator, in their order.
inline constexpr std::string_view kOSTypes[] = {"vmware_esxi", "windows", "windows_failover_cluster", "linux",
                                                "macos",       "citrix_hypervisor", "others"};

// A portal of a host group, given by network interface name and port; the IP is filled in
// from the interface.
struct NetworkInterface {
  std::string interface_name;
  std::string ip;
  std::int32_t port = 0;  // 0 stands for 3260
  bool in_use = false;
  bool operator==(const NetworkInterface&) const = default;
};

struct HostInitiator {
  std::string iqn;
  std::string os_type;
  bool operator==(const HostInitiator&) const = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const NetworkInterface& n);
NetworkInterface tag_invoke(const boost::json::value_to_tag<NetworkInterface>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const HostInitiator& h);
HostInitiator tag_invoke(const boost::json::value_to_tag<HostInitiator>&, const boost::json::value& v);

using UserRef = std::shared_ptr<const model::User>;  // the acting user; absent for system changes

// Required: none (the arguments of one call).
struct CreateLunOptions {
  std::string name;
  std::string storage_pool_id;
  std::int64_t quota_gb = 0;
  std::string provision_type;  // "thin" or "thick"
  model::DriveProp drive_prop;
  std::vector<Uuid> host_group_ids;
  UserRef performed_by_user;
  [[nodiscard]] pellix::Status Validate() const;
};

// Required: none (the arguments of one call).
struct UpdateLUNOptions {
  std::optional<std::string> name;
  std::optional<std::int64_t> quota_gb;
  std::string data_sync;          // empty: unchanged
  std::string compression_level;  // empty: unchanged
  std::optional<std::vector<Uuid>> host_group_ids;  // the complete new set when present
  UserRef performed_by_user;
  [[nodiscard]] pellix::Status Validate() const;
};

// Required: none (the arguments of one call).
struct CreateHostGroupOptions {
  std::string name;
  std::string target_iqn;
  bool enabled = false;
  std::vector<NetworkInterface> interfaces;
  std::vector<HostInitiator> initiators;
  std::vector<Uuid> lun_ids;
  UserRef performed_by_user;
  [[nodiscard]] pellix::Status Validate() const;
  // Lower-cases the target IQN and every initiator IQN; run after Validate.
  void Normalize();
};

// Required: none (the arguments of one call).
struct UpdateHostGroupOptions {
  std::optional<std::string> name;
  std::optional<std::string> target_iqn;
  std::optional<bool> enabled;
  std::optional<std::vector<NetworkInterface>> interfaces;
  std::optional<std::vector<HostInitiator>> initiators;
  std::optional<std::vector<Uuid>> lun_ids;
  UserRef performed_by_user;
  // One update changes one group of fields only: name/targetIqn/lunIds, interfaces,
  // hostInitiators or enabled.
  [[nodiscard]] pellix::Status Validate() const;
  void Normalize();
};

// Required: none (the arguments of one call).
struct DeleteHostGroupOptions {
  Uuid host_group_id{};
  UserRef performed_by_user;
};

// Required: none (the arguments of one call).
struct DeleteLunOptions {
  Uuid lun_id{};
  UserRef performed_by_user;
};

// Required: none (the arguments of one call).
struct ListLunsOptions {
  std::optional<std::string> pool_id;
  bool expand_active_host_initiators = false;
  bool expand_host_group_ids = false;
  bool expand_status = false;
  bool expand_uncompressed_usage = false;
};

// The largest LUN: its size in bytes (decimal gigabytes) must fit a signed 64-bit number,
// as the backing file's length and the kernel target's size field do.
inline constexpr std::int64_t kMaxLunQuotaGB = std::numeric_limits<std::int64_t>::max() / 1000000000;

// The single checks, shared with the operations.
[[nodiscard]] pellix::Status ValidateLUNName(std::string_view name);
[[nodiscard]] pellix::Status ValidateHostGroupName(std::string_view name);
// An IQN must match the pattern and hold only ASCII letters, digits, ".", "-", "_" and
// ":": it names a folder of the kernel target and is one word of its shell's command
// lines, so a "/", a blank or a quote must never reach them.
[[nodiscard]] pellix::Status ValidateTargetIQN(std::string_view iqn);
[[nodiscard]] pellix::Status ValidateHostInitiatorIQN(std::string_view iqn);
// "iqn." in any case, yyyy-mm., then a "." and later a ":"; no line feed anywhere.
[[nodiscard]] bool MatchesIQNPattern(std::string_view iqn);
// Only the characters an IQN may hold (see above).
[[nodiscard]] bool HasOnlyIQNChars(std::string_view iqn);
[[nodiscard]] bool IsOSType(std::string_view os_type);

}  // namespace tavix::iscsi
