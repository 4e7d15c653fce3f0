// The legacy twins of storage events: the generic event of a type and named parameters,
// and the builders of the few families whose data is more than plain parameters (pool
// actions with their disk lists, cache actions, sector-format limits of a spare). The
// builders sit behind an interface so that the event log's own family builders can take
// their place; DefaultLegacyBuilders makes the same events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/sys_event.h"
#include "pkg/storage/records.h"

namespace tavix::storageevent {

using pkg::storage::DiskName;

// The text shown as the way to act on a storage event.
inline constexpr std::string_view kStorageAction = "Control Plane / Storage";

// A parameter with an id and a text (either may be empty), and one with a text only.
[[nodiscard]] model::SysEventDataParam Param(std::string id, std::string text);
[[nodiscard]] model::SysEventDataParam TextParam(std::string text);
// The event of a type with the given parameters, at the zero time.
[[nodiscard]] model::SysEvent NewLegacyEvent(std::string type,
                                             std::vector<std::pair<std::string, model::SysEventDataParam>> params);
// A disk list parameter: the names joined ("A", "A and B", "A, B, and C") with one
// entry per disk (slot id and name) and the separators between them.
[[nodiscard]] model::SysEventDataParam DiskListParam(const std::vector<DiskName>& disks);

class LegacyBuilders {
 public:
  virtual ~LegacyBuilders() = default;
  // "storagePoolCreated", "storagePoolSynced", "storagePoolRepaired": the pool, its
  // disks and the action; the empty event when no disk is given.
  [[nodiscard]] virtual model::SysEvent PoolAction(std::string_view type, const std::string& pool_id,
                                                   std::int64_t pool_number,
                                                   const std::vector<DiskName>& disks) const = 0;
  // A cache event of one pool: the pool, the mode (when it has a text) and, with
  // with_action, the action.
  [[nodiscard]] virtual model::SysEvent CacheAction(std::string_view type, const std::string& pool_id,
                                                    std::int64_t pool_number, std::string_view mode,
                                                    bool with_action) const = 0;
  // A cache event of the pools a ZFS cache serves: the first pool's id with all pools'
  // text, the read-only mode and, with with_action, the action.
  [[nodiscard]] virtual model::SysEvent CacheActionForZFS(std::string_view type, const std::vector<std::string>& pool_ids,
                                                          const std::vector<std::int64_t>& pool_numbers,
                                                          bool with_action) const = 0;
  // "storageGlobalSpareSectorNotSupported": the spare, its sector format and the disks
  // of that format; the empty event when no disk is given.
  [[nodiscard]] virtual model::SysEvent GlobalHotSpareSectorFormatNotSupported(
      const DiskName& spare, std::string_view sector_format, const std::vector<DiskName>& disks) const = 0;
};

class DefaultLegacyBuilders final : public LegacyBuilders {
 public:
  model::SysEvent PoolAction(std::string_view type, const std::string& pool_id, std::int64_t pool_number,
                             const std::vector<DiskName>& disks) const override;
  model::SysEvent CacheAction(std::string_view type, const std::string& pool_id, std::int64_t pool_number,
                              std::string_view mode, bool with_action) const override;
  model::SysEvent CacheActionForZFS(std::string_view type, const std::vector<std::string>& pool_ids,
                                    const std::vector<std::int64_t>& pool_numbers, bool with_action) const override;
  model::SysEvent GlobalHotSpareSectorFormatNotSupported(const DiskName& spare, std::string_view sector_format,
                                                         const std::vector<DiskName>& disks) const override;
};

}  // namespace tavix::storageevent
