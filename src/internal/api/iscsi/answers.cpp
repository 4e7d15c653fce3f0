/*
 * Turns the service's LUN and host group into the records that the iSCSI routes answer with. Ids
 * become UUID text on the way, and nested lists are rebuilt element by element. The results hold
 * their own copies, so they do not depend on the service's value afterwards.
 */
#include "internal/api/iscsi/answers.h"

#include "pkg/tvorm/codec.h"

namespace tavix::api::iscsi {
namespace {

namespace svc = ::tavix::iscsi;

// Keeps the order and any duplicates: one text for each id, and an empty list for none.
std::vector<std::string> IdTexts(const std::vector<tvorm::Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(tvorm::ToString(id));
  return out;
}

}  // namespace

LUNAnswer LUNAnswerOf(const svc::LUN& l) {
  // Designated initializers must follow the order in which LUNAnswer declares its members. A
  // member left out here would silently keep its default, so a new field needs a line of its own.
  LUNAnswer a{.id = tvorm::ToString(l.id),
              .name = l.name,
              .storagePoolId = l.storage_pool_id,
              .quota = l.quota_gb,
              .provisionType = l.provision_type,
              .dataSync = l.data_sync,
              .recordSize = l.record_size,
              .compressionLevel = l.compression_level,
              .usage = l.usage_bytes,
              .backstoreUsage = l.backstore_usage_bytes,
              .uncompressedUsage = l.uncompressed_usage,
              .reserved = l.reserved_bytes,
              .activeHostInitiators = {},
              .hostGroupIds = IdTexts(l.host_group_ids),
              .status = l.status};
  for (const auto& i : l.active_host_initiators) a.activeHostInitiators.push_back({.iqn = i.iqn, .os = i.os_type, .ip = i.ip});
  return a;
}

HostGroupAnswer HostGroupAnswerOf(const svc::HostGroup& h) {
  HostGroupAnswer a{.id = tvorm::ToString(h.id), .name = h.name, .targetIqn = h.target_iqn, .enabled = h.enabled,
                    .interfaces = {}, .hostInitiators = {}, .lunIds = IdTexts(h.lun_ids)};
  // An interface is copied whether or not it is in use; inUse tells the client which.
  for (const auto& n : h.interfaces)
    a.interfaces.push_back({.interfaceName = n.interface_name, .ip = n.ip, .port = n.port, .inUse = n.in_use});
  for (const auto& i : h.initiators) a.hostInitiators.push_back({.iqn = i.iqn, .os = i.os_type});
  return a;
}

}  // namespace tavix::api::iscsi
