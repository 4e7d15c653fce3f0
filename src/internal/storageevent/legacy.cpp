/*
 * Builds the legacy form of storage events as a type plus named parameters. The four family
 * builders assemble their parameters with the small helpers and pass them to NewLegacyEvent, which
 * makes the event. Builders that need a disk list return an empty event when the list is empty.
 * Nothing is stored or sent here; the caller gets the event by value.
 */
#include "internal/storageevent/legacy.h"

#include "internal/storageevent/texts.h"

namespace tavix::storageevent {

model::SysEventDataParam Param(std::string id, std::string text) {
  return model::SysEventDataParam{.value = {.id = std::move(id), .text = std::move(text), .type = {}}, .sub_text_ids = {}};
}

model::SysEventDataParam TextParam(std::string text) { return Param("", std::move(text)); }

model::SysEvent NewLegacyEvent(std::string type, std::vector<std::pair<std::string, model::SysEventDataParam>> params) {
  model::SysEvent e{.type = std::move(type), .data = {}, .timestamp = model::kZeroTime};
  // The names act as keys, and emplace keeps the first value if a name is repeated.
  for (auto& [k, v] : params) e.data.emplace(std::move(k), std::move(v));
  return e;
}

// The same list is given twice: as one joined text in the value, and in pieces that keep the slot
// id of each disk. Three disks A, B and C give five pieces: A, ", ", B, ", and ", C. An empty list
// gives no pieces.
model::SysEventDataParam DiskListParam(const std::vector<DiskName>& disks) {
  model::SysEventDataParam p;
  p.value.text = DrivesMailText(disks);
  for (std::size_t i = 0; i < disks.size(); ++i) {
    if (i > 0) {
      // Two disks are joined without a comma, and this separator has no type, whereas those of
      // longer lists are marked "plain".
      if (disks.size() == 2) {
        p.sub_text_ids.push_back({.id = {}, .text = " and ", .type = {}});
      } else {
        p.sub_text_ids.push_back({.id = {}, .text = i + 1 == disks.size() ? ", and " : ", ", .type = "plain"});
      }
    }
    p.sub_text_ids.push_back({.id = disks[i].slot_id, .text = disks[i].String(), .type = {}});
  }
  return p;
}

model::SysEvent DefaultLegacyBuilders::PoolAction(std::string_view type, const std::string& pool_id,
                                                  std::int64_t pool_number, const std::vector<DiskName>& disks) const {
  // The empty event has an empty type, by which a caller can tell that there is nothing to report.
  if (disks.empty()) return {};
  return NewLegacyEvent(std::string(type), {{"pool", Param(pool_id, PoolText(pool_number))},
                                            {"disks", DiskListParam(disks)},
                                            {"action", TextParam(std::string(kStorageAction))}});
}

model::SysEvent DefaultLegacyBuilders::CacheAction(std::string_view type, const std::string& pool_id,
                                                   std::int64_t pool_number, std::string_view mode,
                                                   bool with_action) const {
  std::vector<std::pair<std::string, model::SysEventDataParam>> params{{"pool", Param(pool_id, PoolText(pool_number))}};
  // A mode without a text is left out altogether instead of being sent as an empty parameter.
  // Otherwise the text serves as the id too.
  if (auto m = ModeText(mode); !m.empty()) params.emplace_back("mode", Param(m, m));
  if (with_action) params.emplace_back("action", TextParam(std::string(kStorageAction)));
  return NewLegacyEvent(std::string(type), std::move(params));
}

model::SysEvent DefaultLegacyBuilders::CacheActionForZFS(std::string_view type, const std::vector<std::string>& pool_ids,
                                                         const std::vector<std::int64_t>& pool_numbers,
                                                         bool with_action) const {
  // The id comes from the first pool alone while the text covers all the numbers. Calling front on
  // an empty vector is undefined, so an empty list gives an empty id.
  std::vector<std::pair<std::string, model::SysEventDataParam>> params{
      {"pool", Param(pool_ids.empty() ? std::string() : pool_ids.front(), StoragePoolsText(pool_numbers))},
      {"mode", Param("read-only", "read-only")}};
  if (with_action) params.emplace_back("action", TextParam(std::string(kStorageAction)));
  return NewLegacyEvent(std::string(type), std::move(params));
}

model::SysEvent DefaultLegacyBuilders::GlobalHotSpareSectorFormatNotSupported(const DiskName& spare,
                                                                             std::string_view sector_format,
                                                                             const std::vector<DiskName>& disks) const {
  // As with pool actions, no disks means no event, even though the spare itself is known.
  if (disks.empty()) return {};
  return NewLegacyEvent("storageGlobalSpareSectorNotSupported", {{"disk", Param(spare.slot_id, DiskText(spare))},
                                                                 {"sectorFormat", TextParam(std::string(sector_format))},
                                                                 {"disks", DiskListParam(disks)}});
}

}  // namespace tavix::storageevent
