#include "internal/model/sys_event.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>

#include <cctype>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace tavix::model {

using brevane::jsonwire::Writer;

namespace {

// The types with a trigger id, by group; the trigger id is the group prefix and the
// type's words (split before capitals, digits staying with their word) lower-cased
// and joined by dots, except for the overrides below.
constexpr std::string_view kActivityTypes[] = {
    "webAccessUnauthenticated",
    "sharedLinkAccessFailed",
    "sharedLinkRemovedDueToTooManyFailedAttempts",
    "myDriveActivated",
    "myDriveDeleted",
    "myDriveLimitChanged",
    "myDriveStorageUsageApproachingLimit",
    "myDriveStorageUsageLimitReached",
    "sharedDriveAdded",
    "sharedDriveDeleted",
    "sharedDriveLimitChanged",
    "sharedDriveStorageUsageApproachingLimit",
    "sharedDriveStorageUsageLimitReached",
    "sharedWormDriveAdded",
    "sharedWormDriveDeleted",
    "sharedWormDriveDuplicated",
    "wormSettingsReset",
    "iscsiLunCreated",
    "iscsiLunUnmappedFromHostGroup",
    "iscsiLunSizeChanged",
    "iscsiLunRemoved",
    "iscsiHostGroupCreated",
    "iscsiHostGroupDeleted",
    "iscsiHostGroupDisabled",
};
constexpr std::string_view kStorageTypes[] = {
    "storagePoolFailed",
    "storagePoolAtRisk",
    "storagePoolBadBlocksDetected",
    "storagePoolBadBlocksAtRisk",
    "storagePoolUsageApproachingLimit",
    "storagePoolUsageLimitReached",
    "storagePoolNoDataProtection",
    "storagePoolNotFound",
    "storagePoolRemoved",
    "storagePoolCacheRemoved",
    "storageDriveAtRisk",
    "storageDriveFailed",
    "storageDriveRemoved",
    "storageGlobalSpareAtRisk",
    "storageGlobalSpareFailed",
    "storageGlobalSpareRemoved",
    "storageCacheRemoved",
    "storageCacheNotFound",
    "storageDiskEnclosureDisconnected",
};
constexpr std::string_view kSettingsTypes[] = {
    "remoteBackupTaskRunPartiallySuccessful",
    "remoteBackupTaskRunConnFailed",
    "remoteBackupTaskRunDstNotFound",
    "remoteBackupTaskRunSrcNotFound",
    "remoteBackupTaskRunFailed",
    "remoteBackupTaskRunMultiErrors",
    "remoteBackupTaskRunDstStorageFull",
    "remoteBackupTaskRunDrivesLocked",
    "remoteBackupTaskRunAuthFailed",
    "remoteBackupTaskRunInvalidCloudCredentials",
    "remoteBackupTaskRunInvalidServerCredentials",
    "remoteBackupDstDirConflictDetected",
    "remoteBackupTaskDstDirRenameFailed",
    "remoteBackupTaskRunB2LimitExceeded",
    "remoteBackupTaskRunRateLimitExceeded",
    "remoteBackupTaskRunDstDriveLocked",
    "remoteBackupTaskRunDstDriveDeactivated",
    "remoteBackupTaskRunDstDriveEjected",
    "remoteBackupTaskRunRsyncSrcServerInaccessible",
    "sharedDriveSnapshotGenerationFailed",
    "scheduledSharedDriveSnapshotFailedStorageFull",
    "scheduledSharedDriveSnapshotFailedAllLocked",
    "sharedDriveSnapshotRestored",
    "sharedDriveSnapshotRestorationFailed",
    "smbConnectivityDisabled",
    "nfsConnectivityDisabled",
    "driveEncrypted",
    "drivesEncrypted",
    "driveEncryptionFailedFileNameTooLong",
    "driveEncryptionFailedNotEnoughDriveSpace",
    "driveEncryptionFailedNotEnoughStorageSpace",
    "driveEncryptionFailedOtherFailedReason",
    "driveDecrypted",
    "drivesDecrypted",
    "driveDecryptionFailedNotEnoughDriveSpace",
    "driveDecryptionFailedNotEnoughStorageSpace",
    "driveDecryptionFailedOtherFailedReason",
    "allDrivesDecrypted",
    "allEncryptedDrivesLocked",
    "allEncryptedDrivesUnlocked",
    "encryptionKeyUpdated",
    "m365TaskEncrypted",
    "m365TaskEncryptedMultiple",
    "m365TaskDecrypted",
    "m365TaskDecryptedMultiple",
    "m365TaskEncryptionFailedOtherReason",
    "m365TaskDecryptionFailedOtherReason",
    "m365BackupTaskFailedStorageFull",
    "m365BackupTaskFailedStorageLocked",
    "m365BackupTaskFailedOther",
};
constexpr std::pair<std::string_view, std::string_view> kOverrides[] = {
    {"remoteBackupTaskDstDirRenameFailed", "settings.remote.backup.dst.dir.rename.failed"},
    {"scheduledSharedDriveSnapshotFailedStorageFull", "settings.scheduled.drive.snapshot.failed.storage.full"},
    {"scheduledSharedDriveSnapshotFailedAllLocked", "settings.scheduled.drive.snapshot.failed.all.locked"},
    {"driveEncrypted", "settings.drives.encrypted"},
    {"drivesEncrypted", "settings.drives.encrypted"},
    {"driveEncryptionFailedFileNameTooLong", "settings.drives.encryption.failed.file.name.too.long"},
    {"driveEncryptionFailedNotEnoughDriveSpace", "settings.drives.encryption.failed.not.enough.drive.space"},
    {"driveEncryptionFailedNotEnoughStorageSpace", "settings.drives.encryption.failed.not.enough.storage.space"},
    {"driveEncryptionFailedOtherFailedReason", "settings.drives.encryption.failed.other.failed.reason"},
    {"driveDecrypted", "settings.drives.decrypted"},
    {"drivesDecrypted", "settings.drives.decrypted"},
    {"driveDecryptionFailedNotEnoughDriveSpace", "settings.drives.decryption.failed.not.enough.drive.space"},
    {"driveDecryptionFailedNotEnoughStorageSpace", "settings.drives.decryption.failed.not.enough.storage.space"},
    {"driveDecryptionFailedOtherFailedReason", "settings.drives.decryption.failed.other.failed.reason"},
    {"m365TaskEncryptedMultiple", "settings.m365.task.encrypted"},
    {"m365TaskDecryptedMultiple", "settings.m365.task.decrypted"},
};

std::string Dotted(std::string_view prefix, std::string_view type) {
  std::string out(prefix);
  for (std::size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (std::isupper(static_cast<unsigned char>(c)) && i > 0) out += '.';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

struct Tables {
  std::vector<std::pair<std::string, std::string>> ordered;  // type, trigger id
  std::map<std::string, std::string, std::less<>> by_type;
  std::map<std::string, std::string, std::less<>> by_trigger;
};

const Tables& TriggerTables() {
  static const Tables tables = [] {
    Tables t;
    auto add = [&](std::string_view prefix, std::string_view type) {
      std::string id = Dotted(prefix, type);
      for (const auto& [name, fixed] : kOverrides) {
        if (name == type) id = std::string(fixed);
      }
      t.ordered.emplace_back(type, id);
      t.by_type.emplace(type, id);
      t.by_trigger.emplace(id, type);  // the first type keeps a shared id
    };
    for (auto type : kActivityTypes) add("activity.", type);
    for (auto type : kStorageTypes) add("", type);
    for (auto type : kSettingsTypes) add("settings.", type);
    return t;
  }();
  return tables;
}

SysEventDataTextID ParseTextID(const boost::json::object& o) {
  SysEventDataTextID t;
  auto text = [&](std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
  };
  t.id = text("id");
  t.text = text("text");
  t.type = text("type");
  return t;
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SysEventDataTextID& x) {
  Writer(v).OmitEmpty("id", x.id).OmitEmpty("text", x.text).OmitEmpty("type", x.type);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SysEventDataParam& x) {
  v = boost::json::value_from(x.value);
  Writer(v).OmitEmpty("subTextIds", x.sub_text_ids);
}

std::string ToAlarmEventID(std::string_view type) {
  const auto& t = TriggerTables().by_type;
  auto it = t.find(type);
  return it == t.end() ? std::string() : it->second;
}

std::map<std::string, std::string> SysEventTypeToTriggerIDMap() {
  const auto& t = TriggerTables().by_type;
  return {t.begin(), t.end()};
}

std::string SysEventTypeFromTriggerID(std::string_view trigger_id) {
  const auto& t = TriggerTables().by_trigger;
  auto it = t.find(trigger_id);
  return it == t.end() ? std::string() : it->second;
}

std::string Render(const SysEventData& data, std::string_view tmpl) {
  std::string out(tmpl);
  for (const auto& [key, param] : data) {
    const std::string placeholder = "{" + key + "}";
    for (std::size_t pos = out.find(placeholder); pos != std::string::npos;
         pos = out.find(placeholder, pos + param.value.text.size())) {
      out.replace(pos, placeholder.size(), param.value.text);
    }
  }
  return out;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SysEvent& x) {
  Writer(v).Always("type", x.type).Always("data", x.data);
}

pellix::Result<SysEvent> ParseSysEvent(const boost::json::value& v) {
  if (!v.is_object()) return pellix::Failf("sys event: not an object");
  const auto& o = v.as_object();
  SysEvent e;
  if (auto it = o.find("type"); it != o.end() && it->value().is_string()) e.type = it->value().as_string();
  if (auto it = o.find("data"); it != o.end() && it->value().is_object()) {
    for (const auto& [key, param] : it->value().as_object()) {
      if (!param.is_object()) return pellix::Failf("sys event: parameter {} is not an object", std::string(key));
      SysEventDataParam p{ParseTextID(param.as_object()), {}};
      if (auto subs = param.as_object().find("subTextIds"); subs != param.as_object().end() && subs->value().is_array()) {
        for (const auto& s : subs->value().as_array()) {
          if (s.is_object()) p.sub_text_ids.push_back(ParseTextID(s.as_object()));
        }
      }
      e.data.emplace(std::string(key), std::move(p));
    }
  }
  return e;
}

pellix::Result<boost::json::value> SysLogToBrief(const SysLog& log) {
  const auto& ev = log.event.value;
  if (!ev.is_object() && !ev.is_null()) return pellix::Failf("json: cannot unmarshal event into a map");
  return boost::json::object{{"id", IdValue(log.id)},
                             {"category", log.category},
                             {"event", ev},
                             {"templateRevision", log.template_revision},
                             {"template", log.template_text},
                             {"createdAt", FormatRFC3339(log.created_at)}};
}

pellix::Result<SysEvent> GetEvent(const SysLog& log) {
  auto e = ParseSysEvent(log.event.value);
  if (!e) return pellix::Fail(pellix::Wrap(e.error(), "unmarshal sys event err"));
  return e;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SysLogKeywordRecommendationItem& x) {
  Writer(v).OmitEmpty("keyword", x.keyword).OmitEmpty("count", x.count);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ResourceNotification& x) {
  v = x.resource.BriefObject();
  Writer(v).Always("oldPath", x.old_path).Always("needFetchItems", x.resource.need_fetch_items);
}

}  // namespace tavix::model
