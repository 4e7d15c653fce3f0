// The JSON forms of the shared models, byte for byte: each row is a value and the exact
// text it travels as. The texts are what clients, peers and stored columns already hold,
// so a change here is a change of the wire.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "internal/model/analytics.h"
#include "internal/model/encryption.h"
#include "internal/model/file_item.h"
#include "internal/model/nfs.h"
#include "internal/model/payloads.h"
#include "internal/model/records.h"
#include "internal/model/remote_backup.h"
#include "internal/model/service.h"
#include "internal/model/shared_drive.h"
#include "internal/model/snapshot.h"
#include "internal/model/snapshot_overview.h"
#include "internal/model/sys_event.h"
#include "internal/model/system_info.h"
#include "internal/model/user.h"
#include "internal/model/worm.h"
#include "pellix/testing/matchers.h"

namespace tavix::model {
namespace {

using namespace std::chrono;
using pellix::testing::IsOkAndHolds;

// The text a value travels as, through its tag_invoke.
template <typename T>
std::string Wire(const T& v) {
  // value_from builds a JSON tree and serialize prints it without whitespace. A JSON object keeps
  // its members in insertion order, so the key order in an expected text is the order in which the
  // conversion adds them. Reordering those additions fails a row even when keys and values are
  // unchanged.
  return boost::json::serialize(boost::json::value_from(v));
}

// One row of a table. The value is built and converted inside the callable, so that work happens
// when Check reaches the row and not while the table is being put together.
struct Case {
  // Printed when the row fails, so it should tell the row apart from its neighbours.
  std::string name;
  std::function<std::string()> text;
  // Compared as a plain string, not as parsed JSON, so key order, spacing and number format all
  // count.
  std::string want;
};

// Runs every row even after a mismatch, because EXPECT_EQ records the failure and carries on. One
// run therefore lists all the forms that a change has touched.
void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.text(), c.want) << c.name;
}

// The parse result is dereferenced without a check, so this literal has to remain a well-formed
// UUID. Rows expect it back in the same lower-case, hyphenated spelling.
const Uuid kId = *tvorm::ParseUuid("8f0c2a1e-5b7d-4c3e-9a10-1234567890ab");
// 2026-03-01 07:15:30.25 UTC. The quarter second shows how fractions travel: as text it ends in
// "30.25Z", with trailing zeros dropped, and as seconds since 1970 it is 1772349330.25, which a
// double holds exactly.
const Time kAt = Time{sys_days{2026y / 3 / 1}} + hours{7} + minutes{15} + seconds{30} + microseconds{250000};

// Most types here come as a pair of rows, one default-constructed and one filled. Comparing the
// two shows which members vanish when unset and which are still written as "", 0, null or a nested
// object.
TEST(WireForms, NotificationsAndSmallAnswers) {
  // Doubles print in scientific notation, so 0 is 0E0 and 0.5 is 5E-1, while integers print
  // plainly. DurationSec writes fractional seconds as a double: 1500 ms gives 1.5E0 and 3 s gives
  // 3E0. DurationMilliSec writes an integer and drops the rest, so 1500900 microseconds give 1500,
  // not 1501.
  Check({
      {"run, empty", [] { return Wire(RemoteBackupTaskRunNotif{}); }, R"({})"},
      {"run", [] { return Wire(RemoteBackupTaskRunNotif{.task_id = "t1", .task_name = "Nightly"}); },
       R"({"taskID":"t1","taskName":"Nightly"})"},
      {"run failed, empty", [] { return Wire(RemoteBackupTaskRunFailedNotif{}); },
       R"({"taskID":"","taskName":"","remoteType":""})"},
      {"run failed",
       [] {
         // Task ID, task name and remote type are written even when empty, unlike in the plain run
         // notification, where an empty one is left out. The error code and the report appear only
         // once they are set.
         return Wire(RemoteBackupTaskRunFailedNotif{.task_id = "t1",
                                                    .task_name = "Nightly",
                                                    .remote_type = "s3",
                                                    .error_code = "E_AUTH",
                                                    .report = boost::json::object{{"a", 1}}});
       },
       R"({"taskID":"t1","taskName":"Nightly","remoteType":"s3","errorCode":"E_AUTH","report":{"a":1}})"},
      {"progress, empty", [] { return Wire(RemoteBackupTaskRunProgressNotif{}); }, R"({"eta":null,"speed":0E0,"progress":0E0})"},
      {"progress",
       [] {
         // An unset eta is written as null, and speed and progress as 0E0, so those three keys are
         // present in the empty row too. The task ID and the list of current items are omitted
         // when empty. Each item becomes an object with a name, not a bare string.
         return Wire(RemoteBackupTaskRunProgressNotif{.task_id = "t1",
                                                      .eta = DurationSec{milliseconds{1500}},
                                                      .speed = 2.5,
                                                      .progress = 0.5,
                                                      .current_items = {{"a.txt"}, {"b"}}});
       },
       R"({"taskID":"t1","eta":1.5E0,"speed":2.5E0,"progress":5E-1,"currentItems":[{"name":"a.txt"},{"name":"b"}]})"},
      {"auth ok, empty", [] { return Wire(RemoteBackupDeviceAuthSucceededNotif{}); }, R"({})"},
      {"auth ok",
       [] {
         // All five members are dropped when empty, which is why the default value travels as {}.
         // The ID keys end in a capital "ID" here, while other models in these tables use "Id".
         return Wire(RemoteBackupDeviceAuthSucceededNotif{
             .remote_type = "oneDrive", .device_auth_id = "d", .remote_id = "r", .oauth2_account = "o", .account_id = "a"});
       },
       R"({"remoteType":"oneDrive","deviceAuthID":"d","remoteID":"r","oauth2Account":"o","accountID":"a"})"},
      {"auth failed",
       [] { return Wire(RemoteBackupDeviceAuthFailedNotif{.remote_type = "b2", .device_auth_id = "d", .error_code = "E"}); },
       R"({"remoteType":"b2","deviceAuthID":"d","errorCode":"E"})"},
      {"storage, empty", [] { return Wire(StorageNotification{}); },
       R"({"usage":{"myDrives":0,"sharedDrives":0,"system":0,"unassigned":0}})"},
      {"storage",
       [] {
         // The usage values are given by position, and four different numbers make a swapped pair
         // visible. A zero total quota is omitted, yet the usage object is written in full with
         // its zeros.
         return Wire(StorageNotification{.total_quota = 10, .usage = {1, 2, 3, 4}});
       },
       R"({"totalQuota":10,"usage":{"myDrives":1,"sharedDrives":2,"system":3,"unassigned":4}})"},
      {"shared drive storage, empty", [] { return Wire(SharedDriveStorageNotification{}); }, R"({})"},
      {"shared drive storage",
       [] {
         // Each of these members disappears at its empty or zero value, so a reader of this form
         // sees no difference between a quota of 0 and no quota at all.
         return Wire(SharedDriveStorageNotification{.id = "d", .name = "Team", .quota = 5, .usage = 3, .uncompressed_usage = 4});
       },
       R"({"id":"d","name":"Team","quota":5,"usage":3,"uncompressedUsage":4})"},
      {"my drive storage, empty", [] { return Wire(MyDriveStorageNotification{}); },
       R"({"appliedStorageProfile":{"id":"00000000-0000-0000-0000-000000000000","name":"","quota":0,"storagePoolId":"","enable":false}})"},
      {"my drive storage", [] { return Wire(MyDriveStorageNotification{.usage = 7, .uncompressed_usage = 9}); },
       R"({"usage":7,"uncompressedUsage":9,"appliedStorageProfile":{"id":"00000000-0000-0000-0000-000000000000","name":"","quota":0,"storagePoolId":"","enable":false}})"},
      {"duration in seconds", [] { return Wire(DurationSec{milliseconds{1500}}); }, R"(1.5E0)"},
      {"duration in seconds, whole", [] { return Wire(DurationSec{seconds{3}}); }, R"(3E0)"},
      {"duration in milliseconds", [] { return Wire(DurationMilliSec{microseconds{1'500'900}}); }, R"(1500)"},
  });
}

// Covers both kinds of time on the wire: the stats window sends its bounds as numeric seconds
// since 1970, whereas the IO sample sends an ISO text for the same instant.
TEST(WireForms, SystemFacts) {
  // The zero time window starts at -6.21355968E10 because a default Time is the first of January
  // of year 1, not 1970. Its keys also begin with samples although the initializer names that
  // member last, so the conversion sets its own order instead of following the struct.
  Check({
      {"feature on", [] { return Wire(FeatureSupport{.supported = true}); }, R"({"supported":true})"},
      {"feature off", [] { return Wire(FeatureSupport{.unsupported_code = "E_X"}); },
       R"({"supported":false,"unsupportedCode":"E_X"})"},
      {"usage",
       [] {
         // The same four numbers and keys as the usage nested in the storage notification, here
         // converted as a value of its own.
         return Wire(StorageUsage{1, 2, 3, 4});
       },
       R"({"myDrives":1,"sharedDrives":2,"system":3,"unassigned":4})"},
      {"interface, empty", [] { return Wire(NetworkInterface{}); },
       R"({"interface":"","interfaceName":"","connected":false,"maxSpeed":"","linkSpeed":""})"},
      {"interface",
       [] {
         // The type travels under the key "interface", not under the member's name. Address and
         // MAC are left out when empty, while the other texts and the connected flag are written
         // regardless.
         return Wire(NetworkInterface{.interface_type = "ethernet",
                                      .interface_name = "eth0",
                                      .connected = true,
                                      .max_speed = "10G",
                                      .link_speed = "1G",
                                      .address = "10.0.0.2",
                                      .mac = "00:11:22:33:44:55"});
       },
       R"({"interface":"ethernet","interfaceName":"eth0","connected":true,"maxSpeed":"10G","linkSpeed":"1G","address":"10.0.0.2","mac":"00:11:22:33:44:55"})"},
      {"time window, zero", [] { return Wire(StatsTimeWindow{}); },
       R"({"samples":0,"start":-6.21355968E10,"end":-6.21355968E10,"interval":0E0})"},
      {"time window",
       [] { return Wire(StatsTimeWindow{.start = kAt, .end = kAt + minutes{5}, .interval = milliseconds{1500}, .samples = 3}); },
       R"({"samples":3,"start":1.77234933025E9,"end":1.77234963025E9,"interval":1.5E0})"},
      {"scrubbing",
       [] {
         // Month days, start date and run time are plain texts that pass through unchanged. The
         // "L" in "1,L" reaches the wire as it is.
         return Wire(DataScrubbingSchedule{
             .enable = true, .frequency_months = 3, .monthdays = "1,L", .start_date = "2024-03-15", .first_run_time = "02:00"});
       },
       R"({"enable":true,"frequencyMonths":3,"monthdays":"1,L","startDate":"2024-03-15","firstRunTime":"02:00"})"},
      {"io sample",
       [] { return Wire(IOStat{.read_kbps = 1.5, .write_kbps = 2, .timestamp = kAt, .read_iops = 3, .write_iops = 4.25}); },
       R"({"readKBPS":1.5E0,"writeKBPS":2E0,"timestamp":"2026-03-01T07:15:30.25Z","readIOPS":3E0,"writeIOPS":4.25E0})"},
      {"file types",
       [] {
         // The run time is written as whole milliseconds, so 2500 ms is 2500, whereas the window's
         // interval above is in seconds and 1500 ms is 1.5E0. Its key is run_time in snake case,
         // and the counts stay in the text even when zero.
         return Wire(FileTypesRecord{.count = {.videos = 1, .audios = 2, .images = 3, .docs = 4, .others = 5},
                                     .run_time = {milliseconds{2500}}});
       },
       R"({"count":{"videos":1,"audios":2,"images":3,"docs":4,"others":5},"run_time":2500})"},
      {"file types, stored", [] { return Wire(FileTypesRecord{.run_time = {milliseconds{7}}}); },
       R"({"count":{"videos":0,"audios":0,"images":0,"docs":0,"others":0},"run_time":7})"},
      {"nfs options", [] { return Wire(NFSRuleOptions{.permission = "rw"}); }, R"({"permission":"rw","async":false})"},
      {"nfs options, all", [] { return Wire(NFSRuleOptions{.permission = "ro", .async = true, .no_root_squash = true}); },
       R"({"permission":"ro","async":true,"noRootSquash":true})"},
      {"nfs drive, empty", [] { return Wire(NFSSharedDrive{}); },
       R"({"id":"00000000-0000-0000-0000-000000000000","name":"","status":"","encryptionStatus":"","permission":"","errorCodes":[]})"},
      {"nfs connection",
       [] {
         // The client entry and its nested drive each carry their own errorCodes list, and the
         // drive's list is written as [] when empty. noRootSquash appears only when true, as the
         // empty drive row shows, while async is written even when false.
         return Wire(NFSConnection{.client = "10.0.0.0/24",
                                   .async = true,
                                   .error_codes = {"E1"},
                                   .shared_drives = {{.id = kId,
                                                      .name = "Team",
                                                      .status = "active",
                                                      .encryption_status = "unencrypted",
                                                      .permission = "rw",
                                                      .no_root_squash = true,
                                                      .error_codes = {"E2", "E3"}}}});
       },
       R"({"client":"10.0.0.0/24","async":true,"errorCodes":["E1"],"sharedDrives":[{"id":"8f0c2a1e-5b7d-4c3e-9a10-1234567890ab","name":"Team","status":"active","encryptionStatus":"unencrypted","permission":"rw","noRootSquash":true,"errorCodes":["E2","E3"]}]})"},
  });
}

// Keys in these forms are in snake case, unlike most of the forms in the other tables. An unset
// created_at still travels, as the text for year 1.
TEST(WireForms, UsageReport) {
  Check({
      {"counter, empty", [] { return Wire(Counter{}); }, R"({})"},
      {"counter",
       [] {
         // The entries go in as b, a and come out as a, b: the order on the wire is by key, not by
         // insertion. That keeps the text the same however the counts were gathered.
         return Wire(Counter{.counts = {{"b", 2}, {"a", 1}}});
       },
       R"({"a":1,"b":2})"},
      {"drive failure, bare", [] { return Wire(AnalyticsDriveRecordInfo{}); },
       R"({"model":"","status":"","created_at":"0001-01-01T00:00:00Z"})"},
      {"drive failure",
       [] {
         // Only the firmware version is optional here. The bare row loses that key but keeps the
         // empty model and status.
         return Wire(AnalyticsDriveRecordInfo{.model = "M", .firmware_version = "F1", .status = "failed", .created_at = kAt});
       },
       R"({"model":"M","firmware_version":"F1","status":"failed","created_at":"2026-03-01T07:15:30.25Z"})"},
      {"connection",
       [] {
         // The eight counts run from 1 to 8 without a repeat, so two browser counters exchanged in
         // the conversion would show up in the text.
         return Wire(ConnectionRecord{.type = "local",
                                      .times = 1,
                                      .request_size = 2,
                                      .response_size = 3,
                                      .chrome_times = 4,
                                      .safari_times = 5,
                                      .edge_times = 6,
                                      .firefox_times = 7,
                                      .other_browser_times = 8,
                                      .created_at = kAt});
       },
       R"({"type":"local","times":1,"request_size":2,"response_size":3,"chrome_times":4,"safari_times":5,"edge_times":6,"firefox_times":7,"other_browser_times":8,"created_at":"2026-03-01T07:15:30.25Z"})"},
      {"connection group, empty", [] { return Wire(ConnectionRecordGroup{}); }, R"({})"},
      {"connections",
       [] {
         // A group writes only the records that are set, but a record that is set is written
         // whole, zeros included. The two groups themselves are always present, so an empty report
         // is two empty objects and not {}.
         return Wire(ReportConnections{.conns = {.direct = ConnectionRecord{.type = "direct", .times = 2}},
                                       .drop_conns = {.unknown = ConnectionRecord{.type = "unknown"}}});
       },
       R"({"conns":{"direct":{"type":"direct","times":2,"request_size":0,"response_size":0,"chrome_times":0,"safari_times":0,"edge_times":0,"firefox_times":0,"other_browser_times":0,"created_at":"0001-01-01T00:00:00Z"}},"drop_conns":{"unknown":{"type":"unknown","times":0,"request_size":0,"response_size":0,"chrome_times":0,"safari_times":0,"edge_times":0,"firefox_times":0,"other_browser_times":0,"created_at":"0001-01-01T00:00:00Z"}}})"},
      {"connections, stored", [] { return Wire(ReportConnections{}); }, R"({"conns":{},"drop_conns":{}})"},
      {"event",
       [] {
         // Every member gets its own value, so a key bound to the wrong member changes the text.
         return Wire(EventMetric{.event_name = "n",
                                 .event_type = "t",
                                 .anonymous_user_id = "u",
                                 .os = "o",
                                 .browser = "b",
                                 .error_type = "et",
                                 .error_msg = "em"});
       },
       R"({"event_name":"n","event_type":"t","anonymous_user_id":"u","os":"o","browser":"b","error_type":"et","error_msg":"em"})"},
  });
}

// Covers the forms whose JSON kind depends on the value: a lock delay or a retention may be a
// string, an object or null.
TEST(WireForms, EncryptionSnapshotsAndRetention) {
  // Shared by several rows, whose lambdas capture it by reference. That holds because Check calls
  // them before this function returns; rows kept for later would need a copy.
  WormDuration days{.value = 7, .unit = "day"};
  // The nested profile in the personal drive row has no quota key, while the one in the my drive
  // storage notification writes quota 0. The unknown user has an empty ID text, not the all-zero
  // UUID used for the profile. In the snapshot summary, nextSnapshotTime and settingId stay as
  // null instead of being dropped.
  Check({
      {"encryption error, empty", [] { return Wire(EncryptionError{}); }, R"({"code":"","metadata":null})"},
      {"encryption error",
       [] {
         // Metadata that was never set is written as null, in contrast to the report of a failed
         // run, whose key is left out.
         return Wire(EncryptionError{.code = "E1", .metadata = {boost::json::object{{"k", "v"}}}});
       },
       R"({"code":"E1","metadata":{"k":"v"}})"},
      {"personal drive encryption, unknown user", [] { return Wire(PersonalDriveStorageEncryption{}); },
       R"({"status":"","error":{"code":"","metadata":null},"storageProfile":{"id":"00000000-0000-0000-0000-000000000000","name":"","storagePoolId":"","enable":false},"storageUsage":0,"user":{"id":"","status":"","firstName":"","lastName":""},"snapshot":{"totalCount":0,"maxCount":0,"paused":false,"nextSnapshotTime":null,"deletionCount":0,"settingId":null,"coverageSize":0,"restoringDrive":false,"restoreTriggerDisabled":false}})"},
      {"shared drive encryption", [] { return Wire(SharedDriveStorageEncryption{.status = "encrypted"}); },
       R"({"status":"encrypted","error":{"code":"","metadata":null},"sharedDrive":{"id":"00000000-0000-0000-0000-000000000000","name":"","status":"active","storagePoolId":""},"storageUsage":0,"snapshot":{"totalCount":0,"maxCount":0,"paused":false,"nextSnapshotTime":null,"deletionCount":0,"settingId":null,"coverageSize":0,"restoringDrive":false,"restoreTriggerDisabled":false}})"},
      {"snapshot lock, bare", [] { return Wire(SnapshotWormConfig{.lock_kind = "none"}); }, R"({"lockKind":"none"})"},
      {"snapshot lock",
       [&] {
         // extend_by and action are filled in on purpose to pin that they do not reach the wire:
         // the expected text stops at expiresAt. The retention collapses to its duration object,
         // with no wrapper naming which alternative was chosen.
         return Wire(SnapshotWormConfig{.lock_kind = "immutable",
                                        .retention = WormRetention{.duration = days},
                                        .expires_at = kAt,
                                        .extend_by = days,
                                        .action = "extend"});
       },
       R"({"lockKind":"immutable","retention":{"value":7,"unit":"day"},"expiresAt":"2026-03-01T07:15:30.25Z"})"},
      {"schedule",
       [] {
         // The empty monthdays text is still written, so a schedule has the same six keys
         // whichever kind of days it uses.
         return Wire(SnapshotSchedule{.interval = 60,
                                      .weekdays = "1,3",
                                      .monthdays = "",
                                      .first_run_time = "01:00",
                                      .last_run_time = "23:00",
                                      .enable = true});
       },
       R"({"interval":60,"weekdays":"1,3","monthdays":"","firstRunTime":"01:00","lastRunTime":"23:00","enable":true})"},
      {"personal deletion",
       [] {
         // The user is given by position as ID, first name and last name. This short form has no
         // fullName, unlike the owner of a file item.
         return Wire(PDSnapshotDeletion{.count = 1, .total = 2, .user = {kId, "Ann", "Lee"}});
       },
       R"({"count":1,"total":2,"user":{"id":"8f0c2a1e-5b7d-4c3e-9a10-1234567890ab","firstName":"Ann","lastName":"Lee"}})"},
      {"shared deletion",
       [] {
         // Same shape as the personal form, but the nested object is called sharedDrive and holds
         // an ID and a name.
         return Wire(SDSnapshotDeletion{.count = 3, .total = 4, .shared_drive = {kId, "Team"}});
       },
       R"({"count":3,"total":4,"sharedDrive":{"id":"8f0c2a1e-5b7d-4c3e-9a10-1234567890ab","name":"Team"}})"},
      {"mismatch",
       [] {
         // Each snapshot entry is an ID and a time. With no snapshots the list is written as []
         // and not null, so a client can iterate over it without a check.
         return Wire(
             SnapshotMismatchDetails{.drive_type = "shared", .drive_id = kId, .drive_name = "Team", .snapshots = {{kId, kAt}}});
       },
       R"({"driveType":"shared","driveId":"8f0c2a1e-5b7d-4c3e-9a10-1234567890ab","driveName":"Team","snapshots":[{"id":"8f0c2a1e-5b7d-4c3e-9a10-1234567890ab","createdAt":"2026-03-01T07:15:30.25Z"}]})"},
      {"mismatch, no snapshots", [] { return Wire(SnapshotMismatchDetails{}); },
       R"({"driveType":"","driveId":"00000000-0000-0000-0000-000000000000","driveName":"","snapshots":[]})"},
      {"duration", [&] { return Wire(days); }, R"({"value":7,"unit":"day"})"},
      {"lock after, immediately", [] { return Wire(WormLockAfter{.immediately = true}); }, R"("immediately")"},
      {"lock after, duration", [&] { return Wire(WormLockAfter{.duration = days}); }, R"({"value":7,"unit":"day"})"},
      {"lock after, none", [] { return Wire(WormLockAfter{}); }, R"(null)"},
      {"retention, forever", [] { return Wire(WormRetention{.forever = true}); }, R"("forever")"},
      {"retention, none", [] { return Wire(WormRetention{}); }, R"(null)"},
      {"auto lock",
       [&] {
         // A lock delay is written as the string "immediately", as a duration object, or as null
         // when neither is set. Retention follows the same pattern with "forever". Here the delay
         // of 7 days becomes an object and the endless retention a string.
         return Wire(AutoWriteLock{.lock_status = "locked", .lock_after = {.duration = days}, .retention = {.forever = true}});
       },
       R"({"lockStatus":"locked","lockAfter":{"value":7,"unit":"day"},"retention":"forever"})"},
      {"drive retention, bare", [] { return Wire(WormDriveConfig{.mode = "none"}); }, R"({"mode":"none"})"},
      {"drive retention",
       [] {
         // autoWriteLock is present only when the drive has one; the bare row has just the mode.
         // Inside it the empty status and the unset retention are still written, as "" and null.
         return Wire(
             WormDriveConfig{.mode = "compliance", .auto_write_lock = AutoWriteLock{.lock_after = {.immediately = true}}});
       },
       R"({"mode":"compliance","autoWriteLock":{"lockStatus":"","lockAfter":"immediately","retention":null}})"},
      {"file retention, empty", [] { return Wire(WormFileEmbed{}); }, R"({"expiresAt":null})"},
      {"file retention",
       [] {
         // contains_locked is set to false here and appears as false, while the empty row has no
         // such key: unset and false are different on the wire. expiresAt is the one key that
         // stays when unset, as null. The auto lock time is one hour later, hence 08:15:30.25.
         return Wire(
             WormFileEmbed{.lock_status = "locked", .expires_at = kAt, .auto_lock_at = kAt + hours{1}, .contains_locked = false});
       },
       R"({"lockStatus":"locked","expiresAt":"2026-03-01T07:15:30.25Z","autoLockAt":"2026-03-01T08:15:30.25Z","containsLocked":false})"},
      {"usb, empty", [] { return Wire(DriveUSBInfo{}); },
       R"({"serial":"","volume_uuid":"","fs_type":"","size":0,"rw_status":""})"},
      {"usb",
       [] {
         // 2 to the power of 40 is 1099511627776, which does not fit in 32 bits, so the row proves
         // that the size is neither cut nor turned into a double. The ULL suffix is needed for the
         // shift itself, as a 32-bit operand cannot be shifted by 40.
         return Wire(DriveUSBInfo{.serial = "S", .volume_uuid = "V", .fs_type = "exfat", .size = 1ULL << 40, .rw_status = "rw"});
       },
       R"({"serial":"S","volume_uuid":"V","fs_type":"exfat","size":1099511627776,"rw_status":"rw"})"},
  });
}

// These models mix naming styles within a single object, for instance disabled_at beside
// storagePoolId. The spelling of each key is part of the form, so making them uniform would break
// readers of existing data.
TEST(WireForms, EventsUsersAndFiles) {
  Check(
      {
          {"event, empty", [] { return Wire(SysEvent{}); }, R"({"type":"","data":{}})"},
          {"event",
           [] {
             // The timestamp is set but does not appear in the expected text. The data entries
             // come out by key, "by" before "user", although they are given the other way round.
             // subTextIds is written for the entry that has some and omitted for the other.
             return Wire(SysEvent{.type = "userCreated",
                                  .data = {{"user", {.value = {"u1", "ann", "user"}, .sub_text_ids = {{"g", "G", "group"}}}},
                                           {"by", {.value = {"u0", "root", "user"}}}},
                                  .timestamp = kAt});
           },
           R"({"type":"userCreated","data":{"by":{"id":"u0","text":"root","type":"user"},"user":{"id":"u1","text":"ann","type":"user","subTextIds":[{"id":"g","text":"G","type":"group"}]}}})"},
          {"keywords, empty", [] { return Wire(std::vector<SysLogKeywordRecommendationItem>{}); }, R"([])"},
          {"keywords",
           [] {
             // An empty keyword and a zero count are both dropped, so the second element becomes
             // {} but keeps its place in the list.
             return Wire(std::vector<SysLogKeywordRecommendationItem>{{"disk", 3}, {"", 0}});
           },
           R"([{"keyword":"disk","count":3},{}])"},
          {"resource changed",
           [] {
             // The item's fields, the resource's own fields and the notification's oldPath all
             // land in one flat object, with no "resource" or "item" key around them. A new field
             // must therefore not reuse a key from another level. Items that were never fetched
             // are written as null.
             ResourceNotification n;
             n.resource.item.name = "a.txt";
             n.resource.item.path = "/a.txt";
             n.resource.need_fetch_items = true;
             n.old_path = "/b.txt";
             return Wire(n);
           },
           R"({"extension":"","isDir":false,"isSymlink":false,"mode":0,"birthTime":"0001-01-01T00:00:00Z","modifyTime":"0001-01-01T00:00:00Z","name":"a.txt","path":"/a.txt","size":0,"type":"","owner":{"id":"","firstName":"","lastName":"","fullName":""},"numDirs":0,"numFiles":0,"quota":0,"usage":0,"items":null,"oldPath":"/b.txt","needFetchItems":true})"},
          {"profile, empty", [] { return Wire(Policy{}); },
           R"({"id":"00000000-0000-0000-0000-000000000000","name":"","quota":0,"storagePoolId":"","enable":false,"disabled_at":"0001-01-01T00:00:00Z"})"},
          {"profile",
           [] {
             // The type is set but never reaches the wire. The empty group list is omitted just
             // like one that was never set, so groupIds is missing from the text while userIds,
             // with one entry, is there.
             Policy p;
             p.id = kId;
             p.name = "Gold";
             p.quota = 10;
             p.storage_pool_id = "pool1";
             p.enable = true;
             p.type = "personal";
             p.disabled_at = kAt;
             p.user_ids = std::vector<Uuid>{kId};
             p.group_ids = std::vector<Uuid>{};
             return Wire(p);
           },
           R"({"id":"8f0c2a1e-5b7d-4c3e-9a10-1234567890ab","name":"Gold","quota":10,"storagePoolId":"pool1","enable":true,"disabled_at":"2026-03-01T07:15:30.25Z","userIds":["8f0c2a1e-5b7d-4c3e-9a10-1234567890ab"]})"},
          {"user, empty", [] { return Wire(User{}); },
           R"({"id":"00000000-0000-0000-0000-000000000000","applied_storage_profile_id":"00000000-0000-0000-0000-000000000000","QuickStart":false,"status":"unknown","AdLogonName":"","last_login":"0001-01-01T00:00:00Z","IsOwner":false,"sso_id":"","qvid_sso_id":"","tavos_username":"","extras":{},"AppliedPolicy":null,"UpdatedPolicy":null,"SharedDrives":null})"},
          {"user",
           [] {
             // Keys such as QuickStart, AdLogonName and IsOwner keep their capitals among snake
             // case ones. A default user has the status "unknown", not "". Username, password
             // flag, names, group IDs, usage and scopes vanish when empty, whereas the two
             // policies and SharedDrives are written as null, and extras as {}.
             User u;
             u.id = kId;
             u.username = "ann";
             u.must_change_password = true;
             u.status = "active";
             u.first_name = "Ann";
             u.onboard_time = 5;
             u.last_login = kAt;
             u.group_ids = std::vector<Uuid>{kId};
             u.usage = 9;
             u.scopes = {"files"};
             u.extras.member_type = "local";
             Policy applied;
             applied.name = "Gold";
             u.applied_policy = applied;
             return Wire(u);
           },
           R"({"id":"8f0c2a1e-5b7d-4c3e-9a10-1234567890ab","username":"ann","applied_storage_profile_id":"00000000-0000-0000-0000-000000000000","must_change_password":true,"QuickStart":false,"status":"active","AdLogonName":"","first_name":"Ann","onboard_time":5,"last_login":"2026-03-01T07:15:30.25Z","group_ids":["8f0c2a1e-5b7d-4c3e-9a10-1234567890ab"],"usage":9,"IsOwner":false,"sso_id":"","qvid_sso_id":"","tavos_username":"","extras":{"member_type":"local"},"scopes":["files"],"AppliedPolicy":{"id":"00000000-0000-0000-0000-000000000000","name":"Gold","quota":0,"storagePoolId":"","enable":false,"disabled_at":"0001-01-01T00:00:00Z"},"UpdatedPolicy":null,"SharedDrives":null})"},
          {"item, empty", [] { return Wire(Item{}); },
           R"({"extension":"","isDir":false,"isSymlink":false,"mode":0,"birthTime":"0001-01-01T00:00:00Z","modifyTime":"0001-01-01T00:00:00Z","name":"","path":"","size":0,"type":"","owner":{"id":"","firstName":"","lastName":"","fullName":""}})"},
          {"item",
           [] {
             // The mode travels as a decimal number: octal 0644 is 6*64 + 4*8 + 4 = 420. acl and
             // worm appear only when set, and the nested worm object follows its own rules, so it
             // carries expiresAt as null.
             Item i;
             i.name = "a.txt";
             i.path = "/a.txt";
             i.extension = "txt";
             i.size = 3;
             i.mode = 0644;
             i.modify_time = kAt;
             i.acl = ItemACL{.effective_permissions = boost::json::array{"view"}};
             i.worm = WormFileEmbed{.lock_status = "locked"};
             return Wire(i);
           },
           R"({"extension":"txt","isDir":false,"isSymlink":false,"mode":420,"birthTime":"0001-01-01T00:00:00Z","modifyTime":"2026-03-01T07:15:30.25Z","name":"a.txt","path":"/a.txt","size":3,"type":"","owner":{"id":"","firstName":"","lastName":"","fullName":""},"acl":{"effectivePermissions":["view"]},"worm":{"lockStatus":"locked","expiresAt":null}})"},
          {"trash item",
           [] {
             // The item's fields are written at the top level and the deletion fields follow them.
             // The owner left unset has an empty ID text, while deletedBy shows its UUID in full.
             TrashItem t;
             t.item.name = "a.txt";
             t.deleted_at = kAt;
             t.deleted_from = "/x";
             t.deleted_by = {kId, "Ann", "Lee", "Ann Lee"};
             return Wire(t);
           },
           R"({"extension":"","isDir":false,"isSymlink":false,"mode":0,"birthTime":"0001-01-01T00:00:00Z","modifyTime":"0001-01-01T00:00:00Z","name":"a.txt","path":"","size":0,"type":"","owner":{"id":"","firstName":"","lastName":"","fullName":""},"deletedAt":"2026-03-01T07:15:30.25Z","deletedFrom":"/x","deletedBy":{"id":"8f0c2a1e-5b7d-4c3e-9a10-1234567890ab","firstName":"Ann","lastName":"Lee","fullName":"Ann Lee"}})"},
      });
}

// Stored forms read back: what was written comes back equal, and a member of the wrong kind
// fails the read naming its key (an absent or null member leaves the field as it was).
TEST(WireForms, StoredFormsReadBack) {
  // Each field differs from its default, so a member lost in writing or reading would make the
  // comparison fail.
  NFSRuleOptions opts{.permission = "ro", .async = true, .no_root_squash = true};
  EXPECT_THAT(ParseNFSRuleOptions(Wire(opts)), IsOkAndHolds(opts));
  // The null permission keeps its default and the missing noRootSquash stays false, so only async
  // differs from a fresh value.
  EXPECT_THAT(ParseNFSRuleOptions(R"({"permission":null,"async":true})"), IsOkAndHolds(NFSRuleOptions{.async = true}));
  // Two counts are set and the rest stay zero. The 2500 ms must survive the trip through an
  // integer number of milliseconds.
  FileTypesRecord types{.count = {.videos = 1, .others = 5}, .run_time = {milliseconds{2500}}};
  EXPECT_THAT(ParseFileTypesRecord(Wire(types)), IsOkAndHolds(types));
  // The quarter second in kAt checks that the time's text form loses no fraction on the way back.
  ConnectionRecord conn{.type = "local", .times = 1, .other_browser_times = 8, .created_at = kAt};
  Connection row;
  // SetRecord stores the record in the row and GetRecord reads it back from there, so the pair is
  // tested together and the write has to come first.
  SetRecord(row, conn);
  EXPECT_THAT(GetRecord(row), IsOkAndHolds(conn));

  // Each read gives its error's text, or "" when it succeeds.
  auto failure = [](const auto& r) { return r ? std::string() : r.error().message(); };
  auto nfs = [&](std::string text) { return failure(ParseNFSRuleOptions(text)); };
  auto types_of = [&](std::string text) { return failure(ParseFileTypesRecord(text)); };
  // Puts the parsed JSON straight into the row, because SetRecord could only store a well-formed
  // record. boost::json::parse throws on a syntax error, so the texts passed here must be valid
  // JSON with wrong contents.
  auto conn_of = [&](std::string text) {
    Connection r;
    r.record.value = boost::json::parse(text);
    return failure(GetRecord(r));
  };
  // Unlike Case, this holds the finished error text, since each read has already run by the time
  // the list is built. The key is the part that the error must mention.
  struct Bad {
    std::string name, error, key;
  };
  // The first two rows look for a phrase, as no single member is at fault there; the others look
  // for the member's key, and a nested one is named by itself, "videos" and not "count". Numbers
  // are checked beyond their kind: 1.5 is refused as a run time for its fraction,
  // 9223372036854775807 for its range although it fits a signed 64-bit integer, and -1 as a count
  // for its sign.
  std::vector<Bad> bad = {
      {"nfs, not json", nfs("{not json"), "NFS rule options"},
      {"nfs, not an object", nfs("[]"), "not an object"},
      {"nfs, async a text", nfs(R"({"async":"yes"})"), "async"},
      {"nfs, permission a number", nfs(R"({"permission":1})"), "permission"},
      {"nfs, root squash a number", nfs(R"({"noRootSquash":1})"), "noRootSquash"},
      {"types, count a list", types_of(R"({"count":[]})"), "count"},
      {"types, videos a text", types_of(R"({"count":{"videos":"1"}})"), "videos"},
      {"types, run time with a fraction", types_of(R"({"run_time":1.5})"), "run_time"},
      {"types, run time a text", types_of(R"({"run_time":"15"})"), "run_time"},
      {"types, run time out of range", types_of(R"({"run_time":9223372036854775807})"), "run_time"},
      {"connection, times a text", conn_of(R"({"type":"local","times":"many"})"), "times"},
      {"connection, negative count", conn_of(R"({"times":-1})"), "times"},
      {"connection, bad time", conn_of(R"({"created_at":"yesterday"})"), "created_at"},
  };
  for (const auto& b : bad) {
    // An empty text means the read succeeded, which is the failure here. ASSERT ends the test at
    // the first such row, so later rows are not checked in that run.
    ASSERT_FALSE(b.error.empty()) << b.name << " was read";
    // Only a substring is required, so the wording of an error may change as long as it still
    // names the key.
    EXPECT_NE(b.error.find(b.key), std::string::npos) << b.name << ": " << b.error;
  }
}

}  // namespace
}  // namespace tavix::model
