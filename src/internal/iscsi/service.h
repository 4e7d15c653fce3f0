// The iSCSI target service as its callers see it: the values exchanged with the HTTP layer,
// the service interface, and the form used on consoles that cannot serve iSCSI, which
// refuses every data operation with kErrISCSINotSupported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/iscsi/options.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/tvorm/codec.h"

namespace tavix::iscsi {

struct HostGroup {
  Uuid id{};
  std::string name;
  std::string target_iqn;
  bool enabled = false;
  std::vector<NetworkInterface> interfaces;
  std::vector<HostInitiator> initiators;
  std::vector<Uuid> lun_ids;
  tvorm::Time created_at = tvorm::kZeroTime;
  tvorm::Time updated_at = tvorm::kZeroTime;
};

struct ActiveHostInitiator {
  std::string iqn;
  std::string os_type;
  std::string ip;
  bool operator==(const ActiveHostInitiator&) const = default;
};

struct LUN {
  Uuid id{};
  std::string name;
  std::string storage_pool_id;
  std::int64_t quota_gb = 0;
  std::string provision_type;
  std::string data_sync;
  std::string record_size;
  std::string compression_level;
  std::int64_t usage_bytes = 0;
  std::int64_t backstore_usage_bytes = 0;
  std::uint64_t uncompressed_usage = 0;
  std::uint64_t reserved_bytes = 0;
  std::vector<ActiveHostInitiator> active_host_initiators;
  std::vector<Uuid> host_group_ids;
  std::string status;
};

struct SessionInfo {
  std::string target_iqn;
  std::string initiator_iqn;
  std::string remote_address;
  std::string local_address;
};

// The JSON forms the HTTP layer sends: every key present, empty lists as [].
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const HostGroup& h);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ActiveHostInitiator& a);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const LUN& l);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SessionInfo& s);

// What the pool manager hands to a pool-ready callback.
struct ReadyPool {
  std::string pool_id;
  std::string mount_point;
  std::string status;
  bool is_found_pool = false;
};
using PoolReadyCallback = std::function<void(const pellix::Context&, const ReadyPool&)>;

class ISCSIService {
 public:
  virtual ~ISCSIService() = default;
  virtual pellix::Result<HostGroup> CreateHostGroup(const pellix::Context& ctx, CreateHostGroupOptions opts) = 0;
  virtual pellix::Result<LUN> CreateLUN(const pellix::Context& ctx, CreateLunOptions opts) = 0;
  virtual pellix::Status DeleteHostGroup(const pellix::Context& ctx, const DeleteHostGroupOptions& opts) = 0;
  virtual pellix::Status DeleteLUN(const pellix::Context& ctx, const DeleteLunOptions& opts) = 0;
  virtual pellix::Result<std::optional<std::vector<SessionInfo>>> GetAllSessions(const pellix::Context& ctx) = 0;
  virtual pellix::Result<HostGroup> GetHostGroup(const pellix::Context& ctx, const Uuid& id) = 0;
  virtual pellix::Result<LUN> GetLUN(const pellix::Context& ctx, const Uuid& id) = 0;
  virtual void Init() = 0;
  virtual pellix::Result<std::optional<std::vector<HostGroup>>> ListHostGroups(const pellix::Context& ctx) = 0;
  virtual pellix::Result<std::optional<std::vector<LUN>>> ListLUNs(const pellix::Context& ctx,
                                                                   const std::optional<ListLunsOptions>& opts) = 0;
  virtual PoolReadyCallback OnStoragePoolReady() = 0;
  virtual void PostRestore() = 0;
  virtual void Shutdown() = 0;
  virtual pellix::Status UnmountLUNsByPoolID(const pellix::Context& ctx, const std::string& pool_id) = 0;
  virtual pellix::Result<HostGroup> UpdateHostGroup(const pellix::Context& ctx, const Uuid& id,
                                                    UpdateHostGroupOptions opts) = 0;
  virtual pellix::Result<LUN> UpdateLUN(const pellix::Context& ctx, const Uuid& id, UpdateLUNOptions opts) = 0;
};

// The service of a console without iSCSI: data operations fail with
// kErrISCSINotSupported, lists come back absent, the lifecycle does nothing.
std::unique_ptr<ISCSIService> NewNoOpService();

}  // namespace tavix::iscsi
