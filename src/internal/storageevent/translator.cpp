#include "internal/storageevent/translator.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/storageevent/texts.h"
#include "internal/sysevent/registry.h"
#include "internal/systemevent/builders.h"
#include "internal/systemevent/texts.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "storage_diskEnclosure.pb.h"
#include "storage_drive.pb.h"
#include "storage_driveSmartTest.pb.h"
#include "storage_hotSpare.pb.h"
#include "storage_ssdCache.pb.h"
#include "storage_storagePool.pb.h"

namespace tavix::storageevent {

namespace st = pkg::storage;
namespace ev = pkg::storage::events;
namespace subscriber = pellix::observer::subscriber;
namespace se = systemevent;
namespace pb = ::tavix::drive::sysevent;
using pkg::storage::DiskName;
using MessagePtr = std::unique_ptr<const sysevent::Message>;

namespace {

constexpr std::string_view kInvestigationNeeded = "DISK_RISK_REASON_INVESTIGATION_NEEDED";
constexpr std::string_view kAffectedDrive = "An affected drive";

class CenterAsReporter final : public Reporter {
 public:
  explicit CenterAsReporter(std::shared_ptr<sysevent::Center> c) : center_(std::move(c)) {}
  void ProcessAndReportNewEvent(model::SysEvent legacy, MessagePtr message) override {
    center_->ProcessAndReportNewEvent(std::move(legacy), std::move(message));
  }
  void ReportNewEventOnly(MessagePtr message) override { center_->ReportNewEventOnly(std::move(message)); }

 private:
  std::shared_ptr<sysevent::Center> center_;
};

template <typename M>
MessagePtr Own(M m) {
  return std::make_unique<M>(std::move(m));
}

// The action, pool and disk parameters.
se::Param ActionParam() { return se::TextParam(std::string(se::kControlPlaneStorage)); }
se::Param PoolParam(const std::string& id, std::int64_t number) { return se::IDTextParam(id, se::PoolText(number)); }
se::Param DiskParam(const DiskName& d) { return se::IDTextParam(d.slot_id, se::GetDiskTextWithEnclosure(d)); }

template <typename M>
void SetPool(M& m, std::int64_t number, const std::string& id) {
  m.mutable_data()->set_storagepool(se::PoolText(number));
  m.mutable_panel_data()->mutable_storagepool()->set_id(id);
}

template <typename M>
void SetDrive(M& m, const DiskName& d) {
  m.mutable_data()->set_drive(se::GetDiskTextWithEnclosure(d));
  m.mutable_panel_data()->mutable_drive()->set_id(d.slot_id);
}

template <typename M>
void SetPools(M& m, const std::vector<std::int64_t>& numbers, const std::vector<std::string>& ids) {
  m.mutable_data()->set_storagepools(se::FormatStoragePoolsText(numbers));
  auto* panel = m.mutable_panel_data()->mutable_storagepools();
  for (auto& p : se::GetStoragePoolsPanelData(numbers, ids)) *panel->add_storagepools() = std::move(p);
}

// The drives panel of the disks.
void SetDrivesPanel(pb::PanelDataHardDrives& panel, const std::vector<DiskName>& disks) {
  for (auto& d : se::GetHardDrivesPanelData(disks)) *panel.add_drives() = std::move(d);
}

template <typename M>
void SetPoolDrives(M& m, std::int64_t number, const std::string& id, const std::vector<DiskName>& disks) {
  SetPool(m, number, id);
  m.mutable_data()->set_drives(se::FormatDrivesTextWithEnclosure(disks));
  SetDrivesPanel(*m.mutable_panel_data()->mutable_drives(), disks);
}

template <typename M>
M SmartTestMessage(const st::DiskSmartTestUpdatedEvent& e) {
  M m;
  auto* d = m.mutable_data();
  d->set_drive(se::GetSmartTestDiskText(e.type, e.slot_id, e.is_cache_slots));
  d->set_smarttesttype(SmartTestTypeText(e.smart_test ? e.smart_test->type : std::string()));
  d->set__slotid(e.slot_id);
  d->set__iscacheslots(e.is_cache_slots);
  d->set__serial(e.serial);
  m.mutable_panel_data()->mutable_drive()->set_id(e.slot_id);
  return m;
}

enum class Stack { kLvm, kZfs };

class Translator {
 public:
  Translator(TranslatorDeps deps, Stack stack) : d_((pellix::MustHave(deps.Check()), std::move(deps))), stack_(stack) {
    if (!d_.log) d_.log = pellix::logger::Discard();
  }

  // Registers the rule of one name on the bus. A name whose subject carries another
  // payload type would never deliver to us; it is left alone, and said so.
  template <typename T>
  static void On(const std::shared_ptr<Translator>& self, const st::EventBus& bus, st::Event<T> event,
                 void (Translator::*rule)(const T&)) {
    if (bus.Has(event.name) && !bus.Last<T>(event.name)) {
      self->d_.log->Debug("storage event {} carries another payload type; it is not translated", event.name);
      return;
    }
    bus.Observable(event)->Register(subscriber::New<T>([self, rule](const T& v) { ((*self).*rule)(v); }));
  }

  void PoolAdded(const st::PoolAddedEvent& e) {
    if (e.status != "successful") return;
    pb::StoragePoolCreatedV1 m;
    SetPoolDrives(m, e.pool_number, e.pool_id, e.disks);
    Pair(se::GenPoolActionSysEvent("storagePoolCreated", e.pool_id, e.pool_number, e.disks), Own(std::move(m)));
  }

  void PoolUpdated(const st::PoolUpdatedEvent& e) {
    if (e.prefer_level.empty()) return;
    const bool ok = e.status == "successful" || (e.status == "partiallySuccessful" &&
                                                 e.partially_successful_type == "levelSuccessfulExpandPartiallySuccessful");
    if (!ok) return;
    const auto raid = RaidText(e.prefer_level);
    pb::StoragePoolUpdatedRaidTypeV1 m;
    SetPool(m, e.pool_number, e.pool_id);
    m.mutable_data()->set_raidtype(raid);
    Pair(se::NewSysEvent("storagePoolRAIDTypeUpdated",
                        {{"pool", PoolParam(e.pool_id, e.pool_number)}, {"raid", se::TextParam(raid)}, {"action", ActionParam()}}),
         Own(std::move(m)));
  }

  void PoolRemoved(const st::PoolRemovedEvent& e) {
    auto legacy = se::NewSysEvent(e.has_cache ? "storagePoolCacheRemoved" : "storagePoolRemoved",
                                 {{"pool", PoolParam(e.pool_id, e.pool_number)}});
    if (e.has_cache) {
      pb::StoragePoolAndSsdCacheRemovedV1 m;
      SetPool(m, e.pool_number, e.pool_id);
      Pair(std::move(legacy), Own(std::move(m)));
    } else {
      pb::StoragePoolRemovedV1 m;
      SetPool(m, e.pool_number, e.pool_id);
      Pair(std::move(legacy), Own(std::move(m)));
    }
  }

  void PoolStatusChanged(const st::PoolStatusChangedEvent& e) {
    const auto& s = e.status;
    if (s == "atRisk" || s == "failed") {
      ArrayHealth(e, s == "atRisk");
    } else if (s == "storageNotFound") {
      pb::StoragePoolNotFoundV1 m;
      SetPool(m, e.pool_number, e.pool_id);
      Pair(se::NewSysEvent("storagePoolNotFound", {{"pool", PoolParam(e.pool_id, e.pool_number)}, {"action", ActionParam()}}),
           Own(std::move(m)));
    } else if (s == "noDataProtectionYet") {
      pb::StoragePoolLacksDataProtectionV1 m;
      SetPool(m, e.pool_number, e.pool_id);
      Pair(se::NewSysEvent("storagePoolNoDataProtection", {{"pool", PoolParam(e.pool_id, e.pool_number)}}), Own(std::move(m)));
    } else if (s == "knavStorageFound" && stack_ == Stack::kLvm) {
      pb::KnavStoragePoolFoundV1 m;
      SetPool(m, e.pool_number, e.pool_id);
      Alone(Own(std::move(m)));
    } else if (s == "korvStorageFound" && stack_ == Stack::kZfs) {
      pb::KorvStoragePoolFoundV1 m;
      SetPool(m, e.pool_number, e.pool_id);
      Alone(Own(std::move(m)));
    } else if (s == "suspended" && stack_ == Stack::kZfs) {
      pb::StoragePoolSuspendedV1 m;
      SetPool(m, e.pool_number, e.pool_id);
      m.mutable_mail_data()->set_pool_name(se::PoolText(e.pool_number));
      Alone(Own(std::move(m)));
    }
  }

  void BadBlocks(const st::PoolBadBlocksSeverityIncreasedEvent& e) {
    const auto pool = se::PoolText(e.pool_number);
    if (e.status == "raidBadBlocksAtRisk" && e.no_data_protection) {
      pb::StoragePoolBadBlocksAtRiskSingleDriveV1 m;
      SetPool(m, e.pool_number, e.pool_id);
      m.mutable_mail_data()->set_pool_name(pool);
      m.mutable_mail_data()->set_is_single_drive("true");
      Alone(Own(std::move(m)));
    } else if (e.status == "raidBadBlocksAtRisk") {
      pb::StoragePoolBadBlocksAtRiskV1 m;
      SetPool(m, e.pool_number, e.pool_id);
      m.mutable_mail_data()->set_pool_name(pool);
      Alone(Own(std::move(m)));
    } else if (e.status == "raidBadBlocksDetected") {
      pb::StoragePoolBadBlocksDetectedV1 m;
      SetPool(m, e.pool_number, e.pool_id);
      m.mutable_mail_data()->set_pool_name(pool);
      Alone(Own(std::move(m)));
    }
  }

  void PoolActionCompleted(const st::PoolActionCompletedEvent& e) {
    constexpr int kSyncing = 2, kRepairing = 3, kExpanding = 4;
    if (e.pool_action == kExpanding) {
      pb::StoragePoolExpandedV1 m;
      SetPoolDrives(m, e.pool_number, e.pool_id, e.disks);
      auto* mail = m.mutable_mail_data();
      mail->set_pool_name(se::PoolText(e.pool_number));
      mail->set_disk_names(se::FormatDrivesMailText(e.disks));
      mail->set_location(se::GetPoolLocationText(e.disks));
      mail->set_is_plural(e.disks.size() >= 2 ? "true" : "");
      Alone(Own(std::move(m)));
    } else if (e.pool_action == kSyncing && stack_ == Stack::kLvm) {
      pb::StoragePoolSyncedV1 m;
      SetPoolDrives(m, e.pool_number, e.pool_id, e.disks);
      Pair(se::GenPoolActionSysEvent("storagePoolSynced", e.pool_id, e.pool_number, e.disks), Own(std::move(m)));
    } else if (e.pool_action == kRepairing && stack_ == Stack::kLvm) {
      pb::StoragePoolRepairedV1 m;
      SetPoolDrives(m, e.pool_number, e.pool_id, e.disks);
      Pair(se::GenPoolActionSysEvent("storagePoolRepaired", e.pool_id, e.pool_number, e.disks), Own(std::move(m)));
    }
  }

  // Four independent steps, in order: the new state, the insertion, a new spare, a
  // released spare.
  void DiskStateChanged(const st::DiskStateChangedEvent& e) {
    const DiskName disk = e.ToDiskName();
    // A: the new state.
    if (e.new_state == "atRisk") {
      DiskAtRisk(e, disk);
    } else if (e.new_state == "failed" && e.is_global_hot_spare) {
      pb::GlobalHotSpareFailedV1 m;
      SetDrive(m, disk);
      m.mutable_data()->set_requireddisksize(SizeText(e));
      m.mutable_data()->set_requireddisktype(e.type);
      Pair(SpareLegacy("storageGlobalSpareFailed", e, disk), Own(std::move(m)));
    } else if (e.new_state == "failed") {
      pb::DriveFailedV1 m;
      SetDrive(m, disk);
      Pair(se::NewSysEvent("storageDriveFailed", {{"disk", DiskParam(disk)}, {"action", ActionParam()}}), Own(std::move(m)));
    } else if (e.new_state == "repairing") {
      pb::GlobalHotSpareSwipedInV1 m;
      SetDrive(m, disk);
      m.mutable_data()->set_storagepool(se::PoolText(e.pool_number));
      m.mutable_panel_data()->mutable_storagepool()->set_id(e.pool_id);
      Pair(se::NewSysEvent("storageGlobalSpareSwipedIn",
                          {{"disk", DiskParam(disk)}, {"pool", PoolParam(e.pool_id, e.pool_number)}}),
           Own(std::move(m)));
    } else if (e.new_state == "empty") {
      pb::DriveRemovedV1 m;
      SetDrive(m, disk);
      Pair(se::NewSysEvent("storageDriveRemoved", {{"disk", DiskParam(disk)}}), Own(std::move(m)));
    }
    // B: a disk that has just been scanned.
    if (e.old_state == "scanning") {
      if (e.new_state == "atRisk" || e.new_state == "failed") {
        pb::DriveInsertedContainsErrorsV1 m;
        SetDrive(m, disk);
        Pair(se::NewSysEvent("storageDriveInsertedHasErrors", {{"disk", DiskParam(disk)}, {"action", ActionParam()}}),
             Own(std::move(m)));
      } else {
        pb::DriveInsertedV1 m;
        SetDrive(m, disk);
        Pair(se::NewSysEvent("storageDriveInsertedOptimal", {{"disk", DiskParam(disk)}}), Own(std::move(m)));
      }
    }
    // C: a new global hot spare, by its limitation.
    if (e.is_new_global_hot_spare) {
      const auto& limit = e.limited_global_hot_spare_type;
      if (limit == "none") {
        pb::GlobalHotSpareAssignedV1 m;
        SetDrive(m, disk);
        Pair(se::NewSysEvent("storageGlobalSpareAssigned", {{"disk", DiskParam(disk)}}), Own(std::move(m)));
      } else if (limit == "smaller") {
        pb::LimitedHotSpareCompatibilitySmallSizeV1 m;
        SetDrive(m, disk);
        m.mutable_data()->set_requireddisktype(e.type);
        m.mutable_data()->set_requireddisksize(SizeText(e));
        Pair(SpareLegacy("storageGlobalSpareSmaller", e, disk), Own(std::move(m)));
      } else if (limit == "sectorNotSupported") {
        pb::LimitedHotSpareCompatibilitySectorFormatV1 m;
        SetDrive(m, disk);
        m.mutable_data()->set_sectorformat(e.sector_format);
        m.mutable_data()->set_compatibledrives(se::FormatDrivesMailText(e.same_sector_format_disk_names));
        Pair(se::GenGlobalHotSpareSectorFormatNotSupportedSysEvent(disk, e.sector_format, e.same_sector_format_disk_names),
             Own(std::move(m)));
      }
    }
    // D: a released global hot spare.
    if (e.is_removed_global_hot_spare) {
      pb::GlobalHotSpareRemovedV1 m;
      SetDrive(m, disk);
      Pair(se::NewSysEvent("storageGlobalSpareRemoved", {{"disk", DiskParam(disk)}}), Own(std::move(m)));
    }
  }

  void CacheAdded(const st::CacheAddedEvent& e) {
    if (e.status != "successful") return;
    const bool one = e.slot_ids.size() == 1;
    if (stack_ == Stack::kZfs) {
      if (one) {
        pb::SSDCacheAssignedOneSlotZFSV1 m;
        SetPools(m, e.pool_numbers, e.pool_ids);
        Alone(Own(std::move(m)));
      } else {
        pb::SSDCacheAssignedTwoSlotsZFSV1 m;
        SetPools(m, e.pool_numbers, e.pool_ids);
        Alone(Own(std::move(m)));
      }
      return;
    }
    if (one) {
      pb::SSDCacheAssignedOneSlotV1 m;
      SetPool(m, e.pool_number, e.pool_id);
      m.mutable_data()->set_requireddisksize("1 TB");
      Pair(se::GenCacheActionSysEvent("storageCacheAssignedWith1", e.pool_id, e.pool_number, e.mode, false), Own(std::move(m)));
    } else {
      pb::SSDCacheAssignedTwoSlotsV1 m;
      SetPool(m, e.pool_number, e.pool_id);
      m.mutable_data()->set_mode(se::CacheModeText(e.mode));
      m.mutable_data()->set_capitalizedmode(se::CapitalisedRole(se::CacheModeText(e.mode)));
      Pair(se::GenCacheActionSysEvent("storageCacheAssignedWith2", e.pool_id, e.pool_number, e.mode, false), Own(std::move(m)));
    }
  }

  void CacheRemoved(const st::CacheRemovedEvent& e) {
    if (stack_ == Stack::kZfs) {
      pb::SSDCacheRemovedZFSV1 m;
      SetPools(m, e.pool_numbers, e.pool_ids);
      Pair(se::GenCacheActionSysEventForZFS("storageCacheRemoved", e.pool_ids, e.pool_numbers, true), Own(std::move(m)));
      return;
    }
    pb::SSDCacheRemovedV1 m;
    SetPool(m, e.pool_number, e.pool_id);
    Pair(se::GenCacheActionSysEvent("storageCacheRemoved", e.pool_id, e.pool_number, "", true), Own(std::move(m)));
  }

  void CacheUpdated(const st::CacheUpdatedEvent& e) {
    if (stack_ == Stack::kZfs) {
      if (e.status != "successful") return;
      pb::SSDCachePoolAssignmentChangedV1 m;
      SetPools(m, e.pool_numbers, e.pool_ids);
      Alone(Own(std::move(m)));
      return;
    }
    if (e.mode == e.old_mode) return;
    pb::SSDCacheUpdatedV1 m;
    SetPool(m, e.pool_number, e.pool_id);
    m.mutable_data()->set_mode(se::CacheModeText(e.mode));
    m.mutable_data()->set_capitalizedmode(se::CapitalisedRole(se::CacheModeText(e.mode)));
    Pair(se::GenCacheActionSysEvent("storageCacheModeUpdated", e.pool_id, e.pool_number, e.mode, true), Own(std::move(m)));
  }

  void CacheStatusChanged(const st::CacheStatusChangedEvent& e) {
    if (e.status != "storageNotFound" || e.old_status == "storageNotFound") return;
    if (stack_ == Stack::kZfs) {
      auto ids = e.pool_ids;
      if (ids.empty() && !e.pool_id.empty()) ids.push_back(e.pool_id);
      auto numbers = e.pool_numbers;
      if (numbers.empty() && e.pool_number != 0) numbers.push_back(e.pool_number);
      Pair(se::GenCacheActionSysEventForZFS("storageCacheNotFound", ids, numbers, true), Own(pb::SSDCacheNotFoundV1()));
      return;
    }
    const auto& id = e.pool_ids.empty() ? e.pool_id : e.pool_ids.front();
    Pair(se::GenCacheActionSysEvent("storageCacheNotFound", id, e.pool_number, "", true), Own(pb::SSDCacheNotFoundV1()));
  }

  void SmartTestUpdated(const st::DiskSmartTestUpdatedEvent& e) {
    if (!e.smart_test) return;
    const auto& status = e.smart_test->status;
    const auto& result = e.smart_test->result;
    MessagePtr m;
    if (status == "successful") {
      m = Own(SmartTestMessage<pb::SmartTestCompletedV1>(e));
    } else if (status == "cancelled") {
      auto a = SmartTestMessage<pb::SmartTestAbortedV1>(e);
      a.mutable_data()->set_admin(e.smart_test->aborted_by.empty() ? std::string(se::kHostAdmin) : e.smart_test->aborted_by);
      a.mutable_panel_data()->clear_admin();
      m = Own(std::move(a));
    } else if (status == "failed" && result == "failed") {
      // Also on ZFS consoles: a failed self-test must not pass unreported.
      m = Own(SmartTestMessage<pb::SmartTestFailedV1>(e));
    } else if (status == "failed" && result == "interrupted") {
      m = Own(SmartTestMessage<pb::SmartTestInterruptedV1>(e));
    } else if (status == "failed" && result == "attentionRequired") {
      m = Own(SmartTestMessage<pb::ExtendedSmartTestWarningDetectedV1>(e));
    } else if (status == "failed" && result == "extendedTestRecommended") {
      m = Own(SmartTestMessage<pb::QuickSmartTestWarningDetectedV1>(e));
    } else {
      return;
    }
    // The ZFS console hands the handlers an empty legacy event with each of these.
    if (stack_ == Stack::kZfs) {
      Pair(model::SysEvent{}, std::move(m));
    } else {
      Alone(std::move(m));
    }
  }

  void DiskOnlined(const st::DiskOnlinedEvent& e) {
    if (e.status != "successful") return;
    pb::DriveOnlinedV1 m;
    SetDrive(m, e.disk_name);
    Alone(Own(std::move(m)));
  }

  void DiskOfflined(const st::DiskOfflinedEvent& e) {
    if (e.status != "successful") return;
    pb::DriveOfflinedV1 m;
    SetDrive(m, e.disk_name);
    Alone(Own(std::move(m)));
  }

  void DiskReplaced(const st::DiskReplacedEvent& e) {
    for (const auto& r : e.replaces) {
      if (r.status != "successful") continue;
      pb::DriveReplacedV1 m;
      m.mutable_data()->set_drive(r.old_disk_name.String());
      m.mutable_data()->set_newdrive(se::GetDiskTextWithEnclosure(r.new_disk_name));
      m.mutable_panel_data()->mutable_drive()->set_id(r.new_disk_name.slot_id);
      Alone(Own(std::move(m)));
    }
  }

  void DiskRemovedFromPool(const st::DiskRemovedFromPoolEvent& e) {
    if (e.status != "successful") return;
    pb::DriveRemovedFromPoolV1 m;
    SetDrive(m, e.disk_name);
    m.mutable_data()->set_pool(se::PoolText(e.pool_number));
    Alone(Own(std::move(m)));
  }

  void ExpansionConnected(const st::ExpansionConnectedEvent& e) {
    pb::DiskEnclosureConnectedV1 m;
    m.mutable_data()->set_diskenclosure(EnclosureText(e.expansion_index));
    m.mutable_panel_data()->mutable_diskenclosure()->set_index(std::to_string(e.expansion_index));
    Alone(Own(std::move(m)));
  }

  void ExpansionDisconnected(const st::ExpansionDisconnectedEvent& e) {
    pb::DiskEnclosureDisconnectedV1 m;
    m.mutable_data()->set_diskenclosure(EnclosureText(e.expansion_index));
    m.mutable_panel_data()->mutable_diskenclosure()->set_index(std::to_string(e.expansion_index));
    Pair(se::NewSysEvent("storageDiskEnclosureDisconnected", {{"diskEnclosure", se::TextParam(EnclosureText(e.expansion_index))}}),
         Own(std::move(m)));
  }

 private:
  void Pair(model::SysEvent legacy, MessagePtr m) { d_.reporter->ProcessAndReportNewEvent(std::move(legacy), std::move(m)); }
  void Alone(MessagePtr m) { d_.reporter->ReportNewEventOnly(std::move(m)); }

  static std::string SizeText(const st::DiskStateChangedEvent& e) {
    return se::GetHumanReadableSizeForLimit(static_cast<std::int64_t>(std::min<std::uint64_t>(e.recommended_disk_size, std::numeric_limits<std::int64_t>::max())));
  }

  static model::SysEvent SpareLegacy(std::string type, const st::DiskStateChangedEvent& e, const DiskName& disk) {
    return se::NewSysEvent(std::move(type), {{"disk", DiskParam(disk)},
                                            {"requiredDiskType", se::TextParam(e.type)},
                                            {"requiredDiskSize", se::TextParam(SizeText(e))}});
  }

  void ArrayHealth(const st::PoolStatusChangedEvent& e, bool at_risk) {
    const auto& failed = e.failed_disks;
    const std::string drives = failed.empty() ? std::string(kAffectedDrive) : se::FormatDrivesMailText(failed);
    std::optional<se::Param> plural;
    if (failed.size() >= 2) plural = se::TextParam("true");
    auto legacy = se::NewSysEvent(at_risk ? "storagePoolAtRisk" : "storagePoolFailed", {{"pool", PoolParam(e.pool_id, e.pool_number)},
                                                                                        {"disks", se::TextParam(drives)},
                                                                                        {"action", ActionParam()},
                                                                                        {"isPlural", plural}});
    auto multiple = [&](auto m) {
      SetPool(m, e.pool_number, e.pool_id);
      m.mutable_data()->set_drives(drives);
      SetDrivesPanel(*m.mutable_panel_data()->mutable_drives(), failed);
      Pair(std::move(legacy), Own(std::move(m)));
    };
    auto single = [&](auto m) {
      SetPool(m, e.pool_number, e.pool_id);
      m.mutable_data()->set_drive(drives);
      if (failed.size() == 1) m.mutable_panel_data()->mutable_drive()->set_id(failed.front().slot_id);
      Pair(std::move(legacy), Own(std::move(m)));
    };
    if (failed.size() >= 2) {
      at_risk ? multiple(pb::StoragePoolArrayAtRiskMultipleV1()) : multiple(pb::StoragePoolArrayFailedMultipleV1());
    } else {
      at_risk ? single(pb::StoragePoolArrayAtRiskSingleV1()) : single(pb::StoragePoolArrayFailedSingleV1());
    }
  }

  // The at-risk rule: a spare that is (or becomes) one and is not being released gets the
  // spare event; every other disk the drive events.
  void DiskAtRisk(const st::DiskStateChangedEvent& e, const DiskName& disk) {
    const bool investigation = std::ranges::find(e.risk_reasons, kInvestigationNeeded) != e.risk_reasons.end();
    const bool spare = (e.is_global_hot_spare || e.is_new_global_hot_spare) && !e.is_removed_global_hot_spare;
    if (spare) {
      if (e.investigation_needed_added) return;
      pb::GlobalHotSpareAtRiskV1 m;
      SetDrive(m, disk);
      m.mutable_data()->set_requireddisksize(SizeText(e));
      m.mutable_data()->set_requireddisktype(e.type);
      Pair(SpareLegacy("storageGlobalSpareAtRisk", e, disk), Own(std::move(m)));
      return;
    }
    if (e.is_removed_global_hot_spare && e.old_state == "atRisk" && !investigation) return;
    if (investigation) {
      pb::DriveInvestigationNeededV1 m;
      SetDrive(m, disk);
      m.mutable_mail_data()->set_disk_name(se::GetDiskTextWithEnclosure(disk));
      Alone(Own(std::move(m)));
      return;
    }
    pb::DriveAtRiskV1 m;
    SetDrive(m, disk);
    Pair(se::NewSysEvent("storageDriveAtRisk", {{"disk", DiskParam(disk)}, {"action", ActionParam()}}), Own(std::move(m)));
  }

  TranslatorDeps d_;
  Stack stack_;
};

}  // namespace

std::shared_ptr<Reporter> CenterReporter(std::shared_ptr<sysevent::Center> center) {
  return std::make_shared<CenterAsReporter>(std::move(center));
}

void OnStorageV2Changed(TranslatorDeps deps, const st::EventBus& bus) {
  auto t = std::make_shared<Translator>(std::move(deps), Stack::kLvm);
  using T = Translator;
  T::On(t, bus, ev::kPoolAdded, &T::PoolAdded);
  T::On(t, bus, ev::kPoolUpdated, &T::PoolUpdated);
  T::On(t, bus, ev::kPoolRemoved, &T::PoolRemoved);
  T::On(t, bus, ev::kPoolStatusChanged, &T::PoolStatusChanged);
  T::On(t, bus, ev::kPoolBadBlocksSeverityIncreased, &T::BadBlocks);
  T::On(t, bus, ev::kPoolActionCompleted, &T::PoolActionCompleted);
  T::On(t, bus, ev::kDiskStateChanged, &T::DiskStateChanged);
  T::On(t, bus, ev::kCacheAdded, &T::CacheAdded);
  T::On(t, bus, ev::kCacheRemoved, &T::CacheRemoved);
  T::On(t, bus, ev::kCacheUpdated, &T::CacheUpdated);
  T::On(t, bus, ev::kCacheStatusChanged, &T::CacheStatusChanged);
  T::On(t, bus, ev::kDiskSmartTestUpdated, &T::SmartTestUpdated);
}

void OnZFSStorageV2Changed(TranslatorDeps deps, const st::EventBus& bus) {
  auto t = std::make_shared<Translator>(std::move(deps), Stack::kZfs);
  using T = Translator;
  T::On(t, bus, ev::kPoolAdded, &T::PoolAdded);
  T::On(t, bus, ev::kPoolActionCompleted, &T::PoolActionCompleted);
  T::On(t, bus, ev::kPoolRemoved, &T::PoolRemoved);
  T::On(t, bus, ev::kPoolStatusChanged, &T::PoolStatusChanged);
  T::On(t, bus, ev::kDiskStateChanged, &T::DiskStateChanged);
  T::On(t, bus, ev::kDiskOnlined, &T::DiskOnlined);
  T::On(t, bus, ev::kDiskOfflined, &T::DiskOfflined);
  T::On(t, bus, ev::kDiskReplaced, &T::DiskReplaced);
  T::On(t, bus, ev::kDiskRemovedFromPool, &T::DiskRemovedFromPool);
  T::On(t, bus, ev::kCacheAdded, &T::CacheAdded);
  T::On(t, bus, ev::kCacheRemoved, &T::CacheRemoved);
  T::On(t, bus, ev::kCacheUpdated, &T::CacheUpdated);
  T::On(t, bus, ev::kCacheStatusChanged, &T::CacheStatusChanged);
  T::On(t, bus, ev::kExpansionConnected, &T::ExpansionConnected);
  T::On(t, bus, ev::kExpansionDisconnected, &T::ExpansionDisconnected);
  T::On(t, bus, ev::kDiskSmartTestUpdated, &T::SmartTestUpdated);
}

}  // namespace tavix::storageevent
