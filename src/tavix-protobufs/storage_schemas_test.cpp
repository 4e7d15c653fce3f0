// The firmware's storage (both versions), accessory and hardware schemas and the daemon's
// storage-information schema, field by field, against tables written from the schema
// descriptions rather than read back from the generated code.
#include <string>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include "tavix-protobufs/enum_name.h"
#include "tavix-protobufs/testing/schema_table.h"
#include "tavix/drive/storage/v1/api.grpc.pb.h"
#include "tavix/firmware/accessory/v1/api.grpc.pb.h"
#include "tavix/firmware/hardware/v1/api.grpc.pb.h"
#include "tavix/firmware/storage/v1/api.grpc.pb.h"
#include "tavix/firmware/storage/v2/api.grpc.pb.h"

namespace {

namespace pb = google::protobuf;
namespace v2 = tavix::firmware::storage::v2;
namespace acc = tavix::firmware::accessory::v1;
namespace hw = tavix::firmware::hardware::v1;
namespace info = tavix::drive::storage::v1;
using tavix::protobufs::EnumName;
using tavix::protobufs::testing::CheckPackageCovered;
using tavix::protobufs::testing::CheckSchemaTable;

// A service row lists methods in order, each as name, request and response, with stream before a
// streamed response. An enum row gives the name and then the number. packed marks lists sent under
// one tag, repeated those with a tag for each element. The oneof: groups of a message are
// independent: DiskSmartInfo can hold hdd together with nvme, but not with ssd. Numbers are not
// contiguous everywhere, so do not derive one from its position: SpaceInfo goes from cache 4 to
// issues 15, and CachePolicy from 3 to 15.
constexpr const char* kStorageV2 = R"(
package tavix.firmware.storage.v2
service StorageAPI = DiskState DiskStateRequest stream DiskStateResponse, SDCardState SDCardStateRequest stream SDCardStateResponse, FlashState FlashStateRequest stream FlashStateResponse, CacheSlotState CacheSlotStateRequest stream CacheSlotStateResponse, SpaceState SpaceStateRequest stream SpaceStateResponse, StorageSettings StorageSettingsRequest stream StorageSettingsResponse
message DiskStateRequest
  1 mask .google.protobuf.FieldMask
message DiskStateResponse
  1 slot SlotDisk repeated
message SDCardStateRequest
message SDCardStateResponse
  1 slot SlotSDCard repeated
message FlashStateRequest
  1 mask .google.protobuf.FieldMask
message FlashStateResponse
  1 slot SlotDisk repeated
message CacheSlotStateRequest
  1 mask .google.protobuf.FieldMask
message CacheSlotStateResponse
  1 slot SlotDisk repeated
message SpaceStateRequest
  1 mask .google.protobuf.FieldMask
message SpaceStateResponse
  1 space Space repeated
message StorageSettingsRequest
message StorageSettingsResponse
  1 setting StorageSetting

enum DeviceHealthStatus = DEVICE_HEALTH_STATUS_UNSPECIFIED 0, DEVICE_HEALTH_STATUS_HEALTHY 1, DEVICE_HEALTH_STATUS_AT_RISK 2, DEVICE_HEALTH_STATUS_BROKEN 3
enum DiskProtocol = DISK_PROTOCOL_UNSPECIFIED 0, DISK_PROTOCOL_SATA 1, DISK_PROTOCOL_NVME 2
enum DiskType = DISK_TYPE_UNSPECIFIED 0, DISK_TYPE_HDD 1, DISK_TYPE_SSD 2
enum DiskSectorFormat = DISK_SECTOR_FORMAT_UNSPECIFIED 0, DISK_SECTOR_FORMAT_512E 1, DISK_SECTOR_FORMAT_512N 2, DISK_SECTOR_FORMAT_4KN 3
enum DiskRaidState = DISK_RAID_STATE_UNSPECIFIED 0, DISK_RAID_STATE_NOT_IN_RAID 1, DISK_RAID_STATE_ACTIVE 2, DISK_RAID_STATE_INITIALIZING 3, DISK_RAID_STATE_REPAIRING 4, DISK_RAID_STATE_EXPANDING 5, DISK_RAID_STATE_FAULTY 6, DISK_RAID_STATE_FOREIGN 7, DISK_RAID_STATE_LOCAL_SPARE 8, DISK_RAID_STATE_GLOBAL_SPARE 9, DISK_RAID_STATE_AWAITING_EXPANSION 10, DISK_RAID_STATE_EVENT_COUNT_MISMATCH 11
enum DiskRiskReason = DISK_RISK_REASON_UNSPECIFIED 0, DISK_RISK_REASON_SMART_CHECK_FAILED 1, DISK_RISK_REASON_TOO_MANY_READ_ERRORS 2, DISK_RISK_REASON_TOO_MANY_BAD_SECTORS 3, DISK_RISK_REASON_TOO_SHORT_LIFE_SPAN 4, DISK_RISK_REASON_TOO_MANY_UNCORRECTABLE_SECTORS 5, DISK_RISK_REASON_SMART_QUERY_FAILED 6, DISK_RISK_REASON_INVESTIGATION_NEEDED 7
enum DiskIncompatibleReason = DISK_INCOMPATIBLE_REASON_UNSPECIFIED 0, DISK_INCOMPATIBLE_REASON_DISK_AT_RISK 1, DISK_INCOMPATIBLE_REASON_DIFFERENT_TYPE 2, DISK_INCOMPATIBLE_REASON_LOWER_RPM 3, DISK_INCOMPATIBLE_REASON_HIGHER_RPM 4, DISK_INCOMPATIBLE_REASON_SECTOR_FORMAT 5, DISK_INCOMPATIBLE_REASON_LARGER_SIZE 6, DISK_INCOMPATIBLE_REASON_SMALLER_SIZE 7, DISK_INCOMPATIBLE_REASON_LEGACY_SINGLE_DISK_LAYOUT 8
enum DiskAssignmentState = DISK_ASSIGNMENT_STATE_UNSPECIFIED 0, DISK_ASSIGNMENT_STATE_UNASSIGNED 1, DISK_ASSIGNMENT_STATE_DIRTY 2, DISK_ASSIGNMENT_STATE_ASSIGNED 3, DISK_ASSIGNMENT_STATE_PROCESSING 4
enum SlotState = SLOT_STATE_UNSPECIFIED 0, SLOT_STATE_EMPTY_SLOT 1, SLOT_STATE_PROBING 2, SLOT_STATE_PRESENT 3, SLOT_STATE_BROKEN 4

message DeviceNotSupportedReason
  1 min_size_bytes uint64
message DeviceIdentifier
  1 by_id string
message IOStat
  1 read_operations_per_second float
  2 read_speed_kilobytes_per_second float
  3 write_operations_per_second float
  4 write_speed_kilobytes_per_second float
  5 accumulative_read_kilobytes double
  6 accumulative_write_kilobytes double
message Disk
  1 device string
  2 status DeviceHealthStatus
  3 info DiskInfo
  4 stats DiskStats
  5 identifier DeviceIdentifier optional
message DiskStats
  1 io IOStat optional
message DiskInfo
  1 smart_info DiskSmartInfo
  2 smart_attr DiskSmartAttr
  3 raid_state DiskRaidState
  4 abnormal_info DiskAbnormalInfo
  5 assignment_state DiskAssignmentState
message DiskSmartInfo
  1 type DiskType
  2 protocol DiskProtocol
  3 model string
  4 serial string
  5 firmware string
  6 sector_format DiskSectorFormat
  7 size_bytes uint64
  8 hdd DiskSmartInfoHDD oneof:type_info
  9 ssd DiskSmartInfoSSD oneof:type_info
  10 sata DiskSmartInfoSATA oneof:protocol_info
  11 nvme DiskSmartInfoNVME oneof:protocol_info
message DiskSmartInfoHDD
  1 rpm uint32
message DiskSmartInfoSSD
message DiskSmartInfoSATA
  1 version string
  2 ata_version string
message DiskSmartInfoNVME
  1 version string
message DiskSmartAttr
  1 smart_self_assessment bool
  2 temperature_celsius uint32
  3 power_on_hours uint32
  4 failed_smart_request_count uint32
  5 smart_error_log_count uint32
  6 read_error_rate uint32
  7 uncorrectable_sector_count uint32
  8 hdd DiskSmartAttrHDD oneof:type_smart
  9 ssd DiskSmartAttrSSD oneof:type_smart
  10 sata DiskSmartAttrSATA oneof:protocol_smart
  11 nvme DiskSmartAttrNVME oneof:protocol_smart
message DiskSmartAttrHDD
  1 bad_sector_count uint32
message DiskSmartAttrSSD
  1 lifespan_percent uint32
  2 lifespan uint32 optional
message DiskSmartAttrSATA
  1 version string
message DiskSmartAttrNVME
message DiskAbnormalInfo
  1 risk_reasons DiskRiskReason packed
  2 incompatible_reasons DiskIncompatibleReason packed
  3 not_supported_reasons DeviceNotSupportedReason repeated
message SDCardInfo
  1 size_bytes uint64
  2 not_supported_reasons DeviceNotSupportedReason repeated
message SDCard
  1 device string
  2 status DeviceHealthStatus
  3 info SDCardInfo optional
message SlotDisk
  1 index uint32
  2 state SlotState
  3 disk Disk optional
message SlotSDCard
  1 index uint32
  2 state SlotState
  3 sdcard SDCard optional

enum SpaceState = SPACE_STATE_UNSPECIFIED 0, SPACE_STATE_REMOVED 1, SPACE_STATE_HEALTHY 2, SPACE_STATE_AT_RISK 3, SPACE_STATE_READ_ONLY 4, SPACE_STATE_FAILED 5, SPACE_STATE_ERASING 6, SPACE_STATE_FORMATTING 7, SPACE_STATE_SCANNING 8, SPACE_STATE_MERGED 9
enum SpaceType = SPACE_TYPE_UNSPECIFIED 0, SPACE_TYPE_DATA 1, SPACE_TYPE_INTERNAL_STORAGE 2, SPACE_TYPE_SWAP 3, SPACE_TYPE_ROOT 4
enum SpaceIssueSeverity = SPACE_ISSUE_SEVERITY_UNSPECIFIED 0, SPACE_ISSUE_SEVERITY_WARNING 1, SPACE_ISSUE_SEVERITY_AT_RISK 2, SPACE_ISSUE_SEVERITY_FAILED 3
enum SpaceIssueType = SPACE_ISSUE_TYPE_UNSPECIFIED 0, SPACE_ISSUE_TYPE_DISK_AT_RISK 1, SPACE_ISSUE_TYPE_DISK_FAILED 2, SPACE_ISSUE_TYPE_SPACE_DEGRADED 3, SPACE_ISSUE_TYPE_SPACE_FAILED 4, SPACE_ISSUE_TYPE_LACKING_DISK 5, SPACE_ISSUE_TYPE_FILESYSTEM_READ_ONLY 6, SPACE_ISSUE_TYPE_FILESYSTEM_IO_ERROR 7, SPACE_ISSUE_TYPE_FILESYSTEM_MOUNT_FAILED 8, SPACE_ISSUE_TYPE_SPACE_FORMAT_FAILED 9, SPACE_ISSUE_TYPE_CACHE_MISSING 10, SPACE_ISSUE_TYPE_CACHE_DEGRADED 11, SPACE_ISSUE_TYPE_RAID_BAD_BLOCKS 12, SPACE_ISSUE_TYPE_NOT_EXPANDABLE 13
enum PoolType = POOL_TYPE_UNSPECIFIED 0, POOL_TYPE_LVM 1, POOL_TYPE_ZPOOL 2
enum RaidSyncAction = RAID_SYNC_ACTION_UNSPECIFIED 0, RAID_SYNC_ACTION_NONE 1, RAID_SYNC_ACTION_SYNCING 2, RAID_SYNC_ACTION_REPAIRING 3, RAID_SYNC_ACTION_EXPANDING 4, RAID_SYNC_ACTION_CHECKING 5, RAID_SYNC_ACTION_SCRUB_PAUSED 6
enum RaidLevel = RAID_LEVEL_UNSPECIFIED 0, RAID_LEVEL_0 1, RAID_LEVEL_1 2, RAID_LEVEL_4 3, RAID_LEVEL_5 4, RAID_LEVEL_6 5, RAID_LEVEL_10 6, RAID_LEVEL_RAIDZ1 7, RAID_LEVEL_RAIDZ2 8, RAID_LEVEL_RAIDZ3 9, RAID_LEVEL_MIRROR 10
enum RaidState = RAID_STATE_UNSPECIFIED 0, RAID_STATE_HEALTHY 1, RAID_STATE_DEGRADED 2, RAID_STATE_FAILED 3, RAID_STATE_UNLOADED 4
enum FilesystemType = FILESYSTEM_TYPE_UNSPECIFIED 0, FILESYSTEM_TYPE_EXT4 1, FILESYSTEM_TYPE_BTRFS 2, FILESYSTEM_TYPE_OVERLAYFS 3, FILESYSTEM_TYPE_SWAP 4
enum FilesystemMountStatus = FILESYSTEM_MOUNT_STATUS_UNSPECIFIED 0, FILESYSTEM_MOUNT_STATUS_MOUNTED 1, FILESYSTEM_MOUNT_STATUS_UNMOUNTED 2, FILESYSTEM_MOUNT_STATUS_MOUNT_FAILED 3, FILESYSTEM_MOUNT_STATUS_MOUNT_READ_ONLY 4
enum CacheMode = CACHE_MODE_UNSPECIFIED 0, CACHE_MODE_WRITE_THROUGH 1, CACHE_MODE_WRITE_BACK 2, CACHE_MODE_PASSTHROUGH 3
enum CachePolicy = CACHE_POLICY_UNSPECIFIED 0, CACHE_POLICY_LVM_SMQ 1, CACHE_POLICY_LVM_CLEANER 2, CACHE_POLICY_LVM_RAND 3, CACHE_POLICY_LVM_MQ 15
enum CacheState = CACHE_STATE_UNSPECIFIED 0, CACHE_STATE_ACTIVE 1, CACHE_STATE_INACTIVE 2, CACHE_STATE_CREATING 3, CACHE_STATE_REMOVING 4, CACHE_STATE_REMOVED 5, CACHE_STATE_FAILED 6
enum CacheType = CACHE_TYPE_UNSPECIFIED 0, CACHE_TYPE_LVM_CACHE_POOL 1
enum StorageSettingMode = STORAGE_SETTING_MODE_UNSPECIFIED 0, STORAGE_SETTING_MODE_GLOBAL_SETTING 1, STORAGE_SETTING_MODE_PER_SPACE 2

message Space
  1 device string
  2 state SpaceState
  3 type SpaceType
  4 info SpaceInfo optional
  5 stats SpaceStats optional
message SpaceInfo
  1 filesystem FilesystemInfo optional
  2 raid Raid repeated
  3 pool Pool optional
  4 cache Cache optional
  15 issues SpaceIssue repeated
message SpaceIssue
  1 severity SpaceIssueSeverity
  2 type SpaceIssueType
  3 slot int32 optional
message SpaceStats
  1 io IOStat optional
message Pool
  1 name string
  2 type PoolType
  3 lvm LvmInfo oneof:pool_info
message LvmInfo
  1 uuid string
  2 total_size uint64
message Raid
  1 device string
  2 state RaidState
  3 info RaidInfo optional
  4 members RaidMemberInfo optional
message RaidInfo
  1 uuid string
  2 sync_action RaidSyncAction
  3 current_level RaidLevel
  4 configured_level RaidLevel
  5 expected_parity_count uint32
  6 size_kilobytes uint64
  7 action_progress_percent float optional
  8 action_complete_estimate_seconds double optional
message RaidMemberInfo
  1 size uint64
  2 names string repeated
  3 expected_count uint32
  4 max_configured_count uint32
  5 parity_count uint32
  6 spare_count uint32
message FilesystemInfo
  1 uuid string
  2 type FilesystemType
  3 mount_point string
  4 mount_status FilesystemMountStatus
  5 total_bytes uint64
  6 used_bytes uint64
  7 system_reserved_bytes uint64
  8 ext4 Ext4SpecificInfo oneof:filesystem_specific_info
message Ext4SpecificInfo
  1 error_count uint32
  2 expansion_limit_bytes uint64
message Cache
  1 state CacheState
  2 type CacheType
  3 cache_info CacheInfo optional
message CacheInfo
  1 mode CacheMode
  2 devices string repeated
  3 usage CacheUsage
  4 stats CacheStats
  5 configured_mode CacheMode
  6 policy CachePolicy
message CacheUsage
  1 total_size_kilobytes uint64
  2 used_size_kilobytes uint64
  3 dirty_size_kilobytes uint64 optional
message CacheStats
  1 read_hit_count uint64
  2 read_miss_count uint64
  3 read_hit_rate_percentage uint32
  4 write_hit_count uint64 optional
  5 write_miss_count uint64 optional
  6 write_hit_rate_percentage uint32 optional
message StorageSetting
  1 mode StorageSettingMode
  2 global GlobalSetting oneof:setting
message GlobalSetting
  1 raid RaidSetting
  2 enclosure_setting_overrides EnclosureSetting repeated
message EnclosureSetting
  1 index uint32
  2 raid RaidSetting
message RaidSetting
  1 level RaidLevel
  2 use_raid_hot_spare .google.protobuf.BoolValue
)";

// Enumeration rows here put the number before the name, the reverse of kStorageV2. The two
// versions share type names but not numbers, so a value cannot be carried across as it is:
// RaidLevel 1 is RAID_LEVEL_5 here and RAID_LEVEL_0 in v2, and SpaceState 5 is FORMATTING here and
// FAILED there. This version also splits state from health_state, whereas v2 puts healthy, failed
// and formatting into one SpaceState. Everything up to the closing delimiter is table text, so a
// C++ comment placed inside would become part of the table.
constexpr const char* kStorageV1 = R"(
package tavix.firmware.storage.v1
service StorageAPI = DiskState DiskStateRequest stream DiskStateResponse, FlashState FlashStateRequest stream FlashStateResponse, SDCardState SDCardStateRequest stream SDCardStateResponse, SpaceState SpaceStateRequest stream SpaceStateResponse, RaidState RaidStateRequest stream RaidStateResponse, StorageSettings StorageSettingsRequest stream StorageSettingsResponse
message DiskStateRequest
  1 mask .google.protobuf.FieldMask
message DiskStateResponse
  1 disk Disk repeated
message FlashStateRequest
message FlashStateResponse
  1 flash Flash repeated
message SDCardStateRequest
message SDCardStateResponse
  1 sdcard SDCard repeated
message SpaceStateRequest
  1 mask .google.protobuf.FieldMask
message SpaceStateResponse
  1 space Space repeated
message RaidStateRequest
message RaidStateResponse
  1 raid Raid
message StorageSettingsRequest
message StorageSettingsResponse
  1 raid Raid
  2 is_configured .google.protobuf.BoolValue
message Disk
  1 slot uint32
  2 state DiskState
  3 info DiskInfo optional
  4 stats DiskStats optional
message DiskInfo
  1 type DiskType
  2 model string
  3 serial string
  4 firmware string
  5 ata string
  6 sata string
  7 size_bytes uint64
  8 smart_status DiskSmartStatus
  9 abnormal_state_reasons string repeated
  10 action_progress_percent float optional
  11 action_complete_estimate_seconds double optional
  12 hdd_rpm uint32 optional
  13 name string
message DiskSmartStatus
  1 failed_smart_request_count uint32
  2 ata_smart_error_log_count uint32
  3 temperature_celsius uint32
  4 power_on_hours uint32
  5 read_error_rate uint32
  6 uncorrectable_sector_count uint32
  7 hdd_bad_sector_count uint32 optional
  8 ssd_lifespan_percent uint32 optional
message DiskStats
  1 io IOStat optional
message Flash
  1 slot uint32
  2 state FlashState
  3 info FlashInfo optional
message FlashInfo
  1 type FlashType
  2 model string
  3 serial string
  4 firmware string
  5 ata string
  6 sata string
  7 size_bytes uint64
  8 smart_status FlashSmartStatus
  9 abnormal_state_reasons string repeated
message FlashSmartStatus
  1 failed_smart_request_count uint32
  2 ata_smart_error_log_count uint32
  3 temperature_celsius uint32
  4 power_on_hours uint32
  5 read_error_rate uint32
  6 uncorrectable_sector_count uint32
  7 ssd_lifespan_percent uint32 optional
message Raid
  1 raid_level RaidLevel
  2 use_raid_hot_spare .google.protobuf.BoolValue
message SDCard
  1 slot uint32
  2 state SDCardState
  3 info SDCardInfo optional
message SDCardInfo
  1 size_bytes uint64
  2 abnormal_state_reasons string repeated
message Space
  1 device string
  2 deleted bool
  3 info SpaceInfo optional
  4 stats SpaceStats optional
message SpaceInfo
  1 type SpaceType
  2 total_bytes uint64
  3 used_bytes uint64
  4 system_reserved_bytes uint64
  5 state SpaceState
  6 health_state SpaceHealthState
  7 health_problems SpaceHealthProblem repeated
  8 action_progress_percent float optional
  9 action_complete_estimate_seconds double optional
  10 raid_member_info SpaceRaidInfo optional
  11 ext4_specific_info Ext4SpecificInfo oneof:filesystem_specific_info
message SpaceHealthProblem
  1 type SpaceHealthProblemType
  2 level SpaceHealthProblemLevel
  3 slot int32 optional
message SpaceRaidInfo
  1 member_names string repeated
  2 expected_member_count uint32
  3 max_configured_member_count uint32
  4 member_size uint64
message Ext4SpecificInfo
  1 error_count uint32
  2 expansion_limit_bytes uint64
message SpaceStats
  1 io IOStat optional
message IOStat
  1 read_operations_per_second float
  2 read_speed_kilobytes_per_second float
  3 write_operations_per_second float
  4 write_speed_kilobytes_per_second float
  5 accumulative_read_kilobytes double
  6 accumulative_write_kilobytes double
enum DiskState = 0 DISK_STATE_UNSPECIFIED, 1 DISK_STATE_NORMAL, 2 DISK_STATE_EMPTY_SLOT, 3 DISK_STATE_BROKEN, 4 DISK_STATE_AT_RISK, 5 DISK_STATE_FAULTY, 6 DISK_STATE_REPAIRING, 7 DISK_STATE_INITIALIZING, 8 DISK_STATE_EXPANDING, 9 DISK_STATE_FOREIGN, 10 DISK_STATE_SPARE, 11 DISK_STATE_NOT_SUPPORTED, 12 DISK_STATE_PROBING, 13 DISK_STATE_INCOMPATIBLE
enum DiskType = 0 DISK_TYPE_UNSPECIFIED, 1 DISK_TYPE_HDD, 2 DISK_TYPE_SSD, 3 DISK_TYPE_SD_CARD
enum FlashState = 0 FLASH_STATE_UNSPECIFIED, 1 FLASH_STATE_NORMAL, 2 FLASH_STATE_EMPTY_SLOT, 3 FLASH_STATE_BROKEN, 4 FLASH_STATE_AT_RISK
enum FlashType = 0 FLASH_TYPE_UNSPECIFIED, 1 FLASH_TYPE_SSD
enum RaidLevel = 0 RAID_LEVEL_UNSPECIFIED, 1 RAID_LEVEL_5, 2 RAID_LEVEL_10, 3 RAID_LEVEL_1, 4 RAID_LEVEL_6
enum SDCardState = 0 SD_CARD_STATE_UNSPECIFIED, 1 SD_CARD_STATE_NORMAL, 2 SD_CARD_STATE_EMPTY_SLOT, 3 SD_CARD_STATE_BROKEN, 4 SD_CARD_STATE_NOT_SUPPORTED
enum SpaceState = 0 SPACE_STATE_UNSPECIFIED, 1 SPACE_STATE_NONE, 2 SPACE_STATE_SYNCING, 3 SPACE_STATE_REPAIRING, 4 SPACE_STATE_EXPANDING, 5 SPACE_STATE_FORMATTING, 6 SPACE_STATE_ERASING
enum SpaceHealthState = 0 SPACE_HEALTH_STATE_UNSPECIFIED, 1 SPACE_HEALTH_STATE_HEALTHY, 2 SPACE_HEALTH_STATE_AT_RISK, 3 SPACE_HEALTH_STATE_FAILED, 4 SPACE_HEALTH_STATE_READ_ONLY
enum SpaceHealthProblemLevel = 0 SPACE_HEALTH_PROBLEM_LEVEL_UNSPECIFIED, 1 SPACE_HEALTH_PROBLEM_LEVEL_WARNING, 2 SPACE_HEALTH_PROBLEM_LEVEL_AT_RISK, 3 SPACE_HEALTH_PROBLEM_LEVEL_FAILED
enum SpaceHealthProblemType = 0 SPACE_HEALTH_PROBLEM_TYPE_UNSPECIFIED, 1 SPACE_HEALTH_PROBLEM_TYPE_DISK_AT_RISK, 2 SPACE_HEALTH_PROBLEM_TYPE_DISK_FAILED, 3 SPACE_HEALTH_PROBLEM_TYPE_SPACE_DEGRADED, 4 SPACE_HEALTH_PROBLEM_TYPE_SPACE_FAILED, 5 SPACE_HEALTH_PROBLEM_TYPE_LACKING_DISK, 6 SPACE_HEALTH_PROBLEM_TYPE_FILESYSTEM_READ_ONLY, 7 SPACE_HEALTH_PROBLEM_TYPE_FILESYSTEM_IO_ERROR
enum SpaceType = 0 SPACE_TYPE_UNSPECIFIED, 1 SPACE_TYPE_PRIMARY, 2 SPACE_TYPE_SECONDARY, 3 SPACE_TYPE_SWAP, 4 SPACE_TYPE_ROOT
)";

// One table covers two packages: the second package row changes what a bare type name refers to
// from there on, so rows must stay below their own package. Psu is bare in PsuStateResponse but
// written in full in StorageExpansionPsus, which belongs to the accessory package. The slots of an
// expansion reuse SlotDisk from storage v2. PsuCapability has no 3 or 5, and its 6 is POWER_METER
// 2 plus HOT_SWAPPABLE 4. Of the three methods, PeripheralExpandabilityStatus alone returns a
// single response and not a stream.
constexpr const char* kAccessoryAndHardware = R"(
package tavix.firmware.accessory.v1
service AccessoryAPI = PeripheralExpandabilityStatus PeripheralExpandabilityStatusRequest PeripheralExpandabilityStatusResponse, PeripheralState PeripheralStateRequest stream PeripheralStateResponse
message PeripheralExpandabilityStatusRequest
message PeripheralExpandabilityStatusResponse
  1 supports_storage_expansion bool
message PeripheralStateRequest
  1 mask .google.protobuf.FieldMask
message PeripheralStateResponse
  1 peripheral Peripheral
message Peripheral
  1 expansions StorageExpansion repeated
message StorageExpansion
  1 index uint32
  2 is_present bool
  3 info StorageExpansionInfo optional
  4 status StorageExpansionStatus optional
message StorageExpansionInfo
  1 slots .tavix.firmware.storage.v2.SlotDisk repeated
  2 device StorageExpansionDevice
message StorageExpansionDevice
  1 serial_number string
  2 bom_revision string
  3 firmware_version string
message StorageExpansionStatus
  1 state StorageExpansionOperationalState
  2 thermals StorageExpansionThermals optional
  3 psus StorageExpansionPsus optional
  4 cable_link_state StorageExpansionCableLinkState optional
message StorageExpansionThermals
  1 sensor_temperature_celsius double packed
message StorageExpansionPsus
  1 power_supplies .tavix.firmware.hardware.v1.Psu repeated
enum StorageExpansionOperationalState = 0 STORAGE_EXPANSION_OPERATIONAL_STATE_UNSPECIFIED, 1 STORAGE_EXPANSION_OPERATIONAL_STATE_BOOTING, 2 STORAGE_EXPANSION_OPERATIONAL_STATE_RUNNING, 3 STORAGE_EXPANSION_OPERATIONAL_STATE_UPGRADING, 4 STORAGE_EXPANSION_OPERATIONAL_STATE_SHUTDOWN, 5 STORAGE_EXPANSION_OPERATIONAL_STATE_ERROR
enum StorageExpansionCableLinkState = 0 STORAGE_EXPANSION_CABLE_LINK_STATE_UNSPECIFIED, 1 STORAGE_EXPANSION_CABLE_LINK_STATE_CONNECTED, 2 STORAGE_EXPANSION_CABLE_LINK_STATE_DISCONNECTED, 3 STORAGE_EXPANSION_CABLE_LINK_STATE_LINK_NOT_DETECTED, 4 STORAGE_EXPANSION_CABLE_LINK_STATE_DETECTING

package tavix.firmware.hardware.v1
service HardwareAPI = PsuState PsuStateRequest stream PsuStateResponse
message PsuStateRequest
message PsuStateResponse
  1 psu Psu repeated
message Psu
  1 label string
  2 is_present bool
  3 info PsuInfo optional
  4 stats PsuStats optional
  5 index uint32
message PsuInfo
  1 capability PsuCapability
  2 input_type PsuInputType
  3 capacity_watts float
message PsuStats
  1 is_online bool
  2 voltage_volts double
  3 current_amperes double
  4 power_watts double
  5 sensor_temperature_celsius double packed
  6 fan_speed_rpm int32 packed
enum PsuCapability = 0 PSU_CAPABILITY_UNSPECIFIED, 1 PSU_CAPABILITY_CHARGE_CTRL, 2 PSU_CAPABILITY_POWER_METER, 4 PSU_CAPABILITY_HOT_SWAPPABLE, 6 PSU_CAPABILITY_POWER_METER_AND_HOT_SWAPPABLE
enum PsuInputType = 0 PSU_INPUT_TYPE_UNSPECIFIED, 65536 PSU_INPUT_TYPE_POE_INJECTOR, 131072 PSU_INPUT_TYPE_AC, 262144 PSU_INPUT_TYPE_ADAPTER, 524288 PSU_INPUT_TYPE_DC, 1048576 PSU_INPUT_TYPE_RPS, 2097152 PSU_INPUT_TYPE_BATTERY, 268435456 PSU_INPUT_TYPE_AUTO
)";

// RaidLevel and PoolType come from firmware storage v2, so their numbers are those of kStorageV2:
// a preferred_level of 4 is RAID_LEVEL_5. The status enumerations are this package's own. Messages
// that look alike still number their fields differently: used_size_bytes is 6 in Disk but 3 in
// CacheSlot, and 3 in Disk is action_complete_estimate_seconds. Both are uint64, so bytes of one
// message parsed as the other would give a wrong value without a parse error.
constexpr const char* kStorageInfo = R"(
package tavix.drive.storage.v1
service StorageAPI = StorageInfo StorageInfoRequest stream StorageInfoResponse
message StorageInfoRequest
message StorageInfoResponse
  1 pools Pool repeated
  2 disks Disk repeated
  3 expansions Expansion repeated
  4 cache_slots CacheSlot repeated
message Pool
  1 id string
  2 number uint32
  3 preferred_level .tavix.firmware.storage.v2.RaidLevel
  4 status PoolStatus
  5 type .tavix.firmware.storage.v2.PoolType
  6 used_bytes uint64
  7 total_bytes uint64
  8 active_raid_group_id string
  9 raid_groups RaidGroup repeated
  10 initialization_status InitializationStatus
  11 disk_ids uint32 packed
  12 read_speed_kilobytes_per_second uint64
  13 write_speed_kilobytes_per_second uint64
  14 metadata_groups RaidGroup repeated
  15 enclosure_index uint32
message RaidGroup
  1 id string
  2 number uint32
  3 is_ssd_cache bool
  4 current_level .tavix.firmware.storage.v2.RaidLevel
  5 configured_level .tavix.firmware.storage.v2.RaidLevel
  6 current_protection uint32
  7 expected_protection uint32
  8 recommended_disk_size_bytes uint64
  9 estimate_seconds uint64 optional
  10 progress_percent uint32 optional
  11 disk_ids uint32 packed
message Disk
  1 slot_id uint32
  2 status DiskStatus
  3 action_complete_estimate_seconds uint64 optional
  4 enclosure_index uint32
  5 is_global_hot_spare bool
  6 used_size_bytes uint64
message CacheSlot
  1 slot_id uint32
  2 status DiskStatus
  3 used_size_bytes uint64
  4 pool_ids uint32 packed
message Expansion
  1 index uint32
  2 is_present bool
  3 disks Disk repeated
enum PoolStatus = 0 POOL_STATUS_UNSPECIFIED, 1 POOL_STATUS_CANNOT_SETUP, 2 POOL_STATUS_FILE_SYSTEM_ISSUE, 3 POOL_STATUS_READ_ONLY, 4 POOL_STATUS_FAILED, 5 POOL_STATUS_TAVIX_STORAGE_FOUND, 6 POOL_STATUS_NO_DATA_PROTECTION_YET, 7 POOL_STATUS_AT_RISK, 8 POOL_STATUS_FORMATTING, 9 POOL_STATUS_ERASING, 10 POOL_STATUS_REPAIRING, 11 POOL_STATUS_SYNCING, 12 POOL_STATUS_EXPANDING, 13 POOL_STATUS_STORAGE_NOT_FOUND, 14 POOL_STATUS_CREATING, 15 POOL_STATUS_REMOVING, 16 POOL_STATUS_MOUNTING, 17 POOL_STATUS_FULLY_OPERATIONAL, 18 POOL_STATUS_UPDATING, 19 POOL_STATUS_REMOVAL_FAILED, 20 POOL_STATUS_REMOVED, 21 POOL_STATUS_REPLACING, 22 POOL_STATUS_INITIALIZING, 23 POOL_STATUS_SCRUBBING, 24 POOL_STATUS_SCRUBBING_PAUSED, 25 POOL_STATUS_KNAV_STORAGE_FOUND, 26 POOL_STATUS_KORV_STORAGE_FOUND, 27 POOL_STATUS_SUSPENDED, 28 POOL_STATUS_RAID_BAD_BLOCKS_DETECTED, 29 POOL_STATUS_RAID_BAD_BLOCKS_AT_RISK
enum InitializationStatus = 0 INITIALIZATION_STATUS_UNSPECIFIED, 1 INITIALIZATION_STATUS_IN_PROGRESS, 2 INITIALIZATION_STATUS_SUCCESSFUL, 3 INITIALIZATION_STATUS_FAILED
enum DiskStatus = 0 DISK_STATUS_UNSPECIFIED, 1 DISK_STATUS_EMPTY_SLOT, 2 DISK_STATUS_PROBING, 3 DISK_STATUS_BROKEN, 4 DISK_STATUS_OPTIMAL, 5 DISK_STATUS_FOREIGN, 6 DISK_STATUS_AWAITING_EXPANSION, 7 DISK_STATUS_EXPANDING, 8 DISK_STATUS_INITIALIZING, 9 DISK_STATUS_REPAIRING, 10 DISK_STATUS_CONVERTING, 11 DISK_STATUS_ERASING, 12 DISK_STATUS_SMART_CHECK_FAILED, 13 DISK_STATUS_TOO_MANY_READ_ERRORS, 14 DISK_STATUS_TOO_MANY_BAD_SECTORS, 15 DISK_STATUS_TOO_SHORT_LIFE_SPAN, 16 DISK_STATUS_TOO_MANY_UNCORRECTABLE_SECTORS, 17 DISK_STATUS_SMART_QUERY_FAILED, 18 DISK_STATUS_MULTIPLE_RISKS, 19 DISK_STATUS_DIFFERENT_TYPE, 20 DISK_STATUS_LOWER_RPM, 21 DISK_STATUS_SECTOR_FORMAT, 22 DISK_STATUS_LARGER_SIZE, 23 DISK_STATUS_SMALLER_SIZE, 24 DISK_STATUS_MULTIPLE_INCOMPATIBILITIES, 25 DISK_STATUS_PROCESSING, 26 DISK_STATUS_REPLACING, 27 DISK_STATUS_SYNCING, 28 DISK_STATUS_OFFLINE, 29 DISK_STATUS_UNUSABLE
)";

// Turns short schema names into the paths their descriptors are registered under:
// Files("tavix/firmware/hardware/v1/", {"api", "psu"}) gives
// "tavix/firmware/hardware/v1/api.proto" and "tavix/firmware/hardware/v1/psu.proto". Nothing is
// put between directory and name, so dir must end with a slash. The order of the names is kept, an
// empty list gives an empty vector, and no file is looked up here.
std::vector<std::string> Files(const std::string& dir, std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(dir + n + ".proto");
  return out;
}

TEST(StorageSchemas, FirmwareStorageV2MatchesItsTable) {
  // The table has to be checked first, because the value returned for it goes into
  // CheckPackageCovered along with the package's files. That list is written by hand, and Files
  // searches neither the disk nor the descriptor pool, so a schema file added to the package has
  // to be added here to take part in the check.
  auto checked = CheckSchemaTable(kStorageV2);
  CheckPackageCovered(checked, Files("tavix/firmware/storage/v2/", {"api", "device", "stats", "disk", "sdcard", "slot",
                                                                    "pool", "raid", "filesystem", "cache", "space",
                                                                    "setting"}));
}

TEST(StorageSchemas, FirmwareStorageV1MatchesItsTable) {
  // Both versions have files called api, disk, raid, sdcard, space and stats, so the directory
  // given to Files is what keeps the two apart.
  auto checked = CheckSchemaTable(kStorageV1);
  CheckPackageCovered(checked,
                      Files("tavix/firmware/storage/v1/", {"api", "disk", "flash", "raid", "sdcard", "space", "stats"}));
}

TEST(StorageSchemas, AccessoryAndHardwareMatchTheirTable) {
  // One result serves both packages, since a single table describes them; coverage is then asked
  // for package by package, each with its own directory.
  auto checked = CheckSchemaTable(kAccessoryAndHardware);
  CheckPackageCovered(checked, Files("tavix/firmware/accessory/v1/", {"api", "expansion", "peripheral"}));
  CheckPackageCovered(checked, Files("tavix/firmware/hardware/v1/", {"api", "psu"}));
}

TEST(StorageSchemas, StorageInformationMatchesItsTable) {
  // This package has its own api, pool, raid and disk files beside those of the same name in
  // firmware storage v2, so here too the directory matters.
  auto checked = CheckSchemaTable(kStorageInfo);
  CheckPackageCovered(checked,
                      Files("tavix/drive/storage/v1/", {"api", "pool", "raid", "disk", "cache_slot", "expansion"}));
}

// Each file names exactly the imports it needs, so a schema registers after its imports.
TEST(StorageSchemas, FilesImportWhatTheyUse) {
  // The imports are the direct ones only. A file reached through another does not belong in the
  // list: api.proto gets disk.proto by way of slot.proto and so does not name it.
  struct Case {
    std::string file;
    std::vector<std::string> imports;
  };
  // Imports are compared by full path, so each name inside the package needs this prefix, while
  // the google/protobuf ones are already complete.
  const std::string d = "tavix/firmware/storage/v2/";
  // An import follows from a field type: a google.protobuf.FieldMask needs field_mask.proto, and a
  // google.protobuf.BoolValue needs wrappers.proto. A field of a new foreign type therefore
  // usually means a new entry here. The imports run one way, with disk.proto using stats.proto,
  // slot.proto using disk.proto and api.proto using slot.proto; an import in the other direction
  // would close a cycle, which protobuf does not accept.
  const std::vector<Case> cases = {
      {d + "api.proto", {"google/protobuf/field_mask.proto", d + "slot.proto", d + "space.proto", d + "setting.proto"}},
      {d + "device.proto", {}},
      {d + "stats.proto", {}},
      {d + "disk.proto", {d + "device.proto", d + "stats.proto"}},
      {d + "sdcard.proto", {d + "device.proto"}},
      {d + "slot.proto", {d + "disk.proto", d + "sdcard.proto"}},
      {d + "pool.proto", {}},
      {d + "raid.proto", {}},
      {d + "filesystem.proto", {}},
      {d + "cache.proto", {}},
      {d + "space.proto", {d + "stats.proto", d + "raid.proto", d + "filesystem.proto", d + "pool.proto", d + "cache.proto"}},
      {d + "setting.proto", {"google/protobuf/wrappers.proto", d + "raid.proto"}},
  };
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    const auto* file = pool->FindFileByName(c.file);
    // Stops the test at a schema that is not registered, as the code below reads through the
    // pointer. The cases after it are then not checked.
    ASSERT_NE(file, nullptr) << c.file;
    // Sets make the comparison independent of the order in which a schema lists its imports, while
    // it still fails both ways: on an import that is absent and on one too many. For device.proto
    // both sets must be empty.
    std::set<std::string> got, want(c.imports.begin(), c.imports.end());
    // dependency(i) returns the imported file's descriptor, whose name is its full path, the same
    // form as the wanted entries.
    for (int i = 0; i < file->dependency_count(); ++i) got.insert(file->dependency(i)->name());
    EXPECT_EQ(got, want) << c.file;
  }
}

// The descriptor decides what a number means, so each case carries both. The two RaidLevel rows
// ask different packages about 1 and must get different names back, RAID_LEVEL_0 from v2 and
// RAID_LEVEL_5 from v1; code that passes a level between the versions has to translate it by name
// and not cast the number.
TEST(StorageSchemas, EnumNumbersReadByTheirOwnPackage) {
  struct Case {
    const pb::EnumDescriptor* descriptor;
    int number;
    std::string name;
  };
  // Undefined numbers are picked from three places: inside a gap (4 in CachePolicy, which goes
  // from 3 to 15), just past the end (8 in DiskRiskReason, 30 in PoolStatus) and below the first
  // non-zero value (1 in PsuInputType, whose values go from 0 straight to 65536). For these
  // EnumName returns the digits.
  const std::vector<Case> cases = {
      {v2::RaidLevel_descriptor(), 1, "RAID_LEVEL_0"},
      {tavix::firmware::storage::v1::RaidLevel_descriptor(), 1, "RAID_LEVEL_5"},
      {v2::CachePolicy_descriptor(), 15, "CACHE_POLICY_LVM_MQ"},
      {v2::CachePolicy_descriptor(), 4, "4"},
      {v2::DiskRiskReason_descriptor(), 6, "DISK_RISK_REASON_SMART_QUERY_FAILED"},
      {v2::DiskRiskReason_descriptor(), 8, "8"},
      {hw::PsuInputType_descriptor(), 65536, "PSU_INPUT_TYPE_POE_INJECTOR"},
      {hw::PsuInputType_descriptor(), 1, "1"},
      {hw::PsuCapability_descriptor(), 6, "PSU_CAPABILITY_POWER_METER_AND_HOT_SWAPPABLE"},
      {info::DiskStatus_descriptor(), 25, "DISK_STATUS_PROCESSING"},
      {info::PoolStatus_descriptor(), 30, "30"},
  };
  // EnumName returns text for undefined numbers too, so no row needs a separate path; printing the
  // number helps to find the row that failed.
  for (const auto& c : cases) EXPECT_EQ(EnumName(c.descriptor, c.number), c.name) << c.number;
}

// The blocks are independent, each with its own messages. Tag bytes in the literals are field
// number << 3 | wire type, with 0 for a varint and 2 for length-delimited data, so a changed field
// number in kStorageV2 or kStorageInfo can change them too. An ASSERT that fails also skips all
// the blocks after it.
TEST(StorageSchemas, WireTrapsOfTheFirmwareMessages) {
  // Issues under field 5 do not fill the list: it is field 15.
  v2::SpaceInfo wrong;
  // 0x2a is field 5, length-delimited (5 << 3 | 2 = 42); 0x02 is the length and 0x08 0x01 an issue
  // with severity 1. SpaceInfo has no field 5, so the parser keeps the four bytes as an unknown
  // field and still succeeds. A successful parse is therefore no proof that the sender used the
  // right number.
  ASSERT_TRUE(wrong.ParseFromString(std::string("\x2a\x02\x08\x01", 4)));
  EXPECT_EQ(wrong.issues_size(), 0);
  v2::SpaceInfo right;
  // The same issue under tag 0x7a, which is 15 << 3 | 2 = 122. The tag still fits in one byte, as
  // it does for field numbers up to 15.
  ASSERT_TRUE(right.ParseFromString(std::string("\x7a\x02\x08\x01", 4)));
  // Reading index 0 below is valid only if the list has an element, hence an ASSERT here and an
  // EXPECT after it; severity 1 is SPACE_ISSUE_SEVERITY_WARNING.
  ASSERT_EQ(right.issues_size(), 1);
  EXPECT_EQ(right.issues(0).severity(), v2::SPACE_ISSUE_SEVERITY_WARNING);

  // A policy of 4 keeps its number through decoding and encoding.
  v2::CacheInfo cache;
  ASSERT_TRUE(cache.ParseFromString(std::string("\x30\x04", 2)));
  // 0x30 is field 6, policy, as a varint (6 << 3 | 0 = 48). CachePolicy has no 4, yet the getter
  // returns it, so a switch over the policy needs a branch for numbers without a name. The cast to
  // int makes this a comparison of plain numbers.
  EXPECT_EQ(static_cast<int>(cache.policy()), 4);
  // Nothing but the policy is written, since the other fields of CacheInfo were not in the input.
  EXPECT_EQ(cache.SerializeAsString(), std::string("\x30\x04", 2));

  // Risk reasons keep their order; repeated enumerations go packed.
  v2::DiskAbnormalInfo abnormal;
  // The larger number goes in first, 6 before 1, so any sorting on the way would show.
  abnormal.add_risk_reasons(v2::DISK_RISK_REASON_SMART_QUERY_FAILED);
  abnormal.add_risk_reasons(v2::DISK_RISK_REASON_SMART_CHECK_FAILED);
  // 0x0a is field 1, length-delimited, 0x02 the number of payload bytes and not of elements, then
  // 6 and 1 in the order added. The two counts agree here only because each value is below 128 and
  // takes one byte.
  EXPECT_EQ(abnormal.SerializeAsString(), std::string("\x0a\x02\x06\x01", 4));
  v2::DiskAbnormalInfo back;
  ASSERT_TRUE(back.ParseFromString(abnormal.SerializeAsString()));
  // Both elements must come back from the one packed field before the first is read by index.
  ASSERT_EQ(back.risk_reasons_size(), 2);
  EXPECT_EQ(EnumName(back.risk_reasons(0)), "DISK_RISK_REASON_SMART_QUERY_FAILED");

  // The life span is present at 0; the deprecated percentage is a plain field.
  v2::DiskSmartAttrSSD ssd;
  // lifespan is optional, so setting 0 sends 0x10 0x00 (field 2, value 0). lifespan_percent, field
  // 1, has no presence: a 0 there is left out, and a reader cannot tell it from a value never
  // given.
  ssd.set_lifespan(0);
  v2::DiskSmartAttrSSD ssd_back;
  ASSERT_TRUE(ssd_back.ParseFromString(ssd.SerializeAsString()));
  EXPECT_TRUE(ssd_back.has_lifespan());
  // The counterpart: a message that never had the field set reports it absent, so the check above
  // shows real presence and not a has_ method that returns true regardless.
  EXPECT_FALSE(v2::DiskSmartAttrSSD().has_lifespan());

  // A cache-slot request without a mask is empty on the wire.
  EXPECT_EQ(v2::CacheSlotStateRequest().SerializeAsString(), "");

  // A disk slot without a disk still reads its fields as empty.
  v2::SlotDisk slot;
  slot.set_index(3);
  // Setting the state does nothing to the disk field, since protobuf ties no field to another.
  // Code that fills a slot has to keep state and disk in step itself.
  slot.set_state(v2::SLOT_STATE_EMPTY_SLOT);
  EXPECT_FALSE(slot.has_disk());
  // Each getter in the chain returns a default instance for an absent submessage: disk, then info,
  // then smart_info, ending in the empty serial. No null pointer arises and slot is not changed,
  // but an empty serial alone does not say whether a disk is present; has_disk() does.
  EXPECT_EQ(slot.disk().info().smart_info().serial(), "");

  // An enclosure's cable state absent and unspecified read the same.
  acc::StorageExpansionStatus status;
  EXPECT_FALSE(status.has_cable_link_state());
  // Reading an unset optional enumeration gives its default, the value numbered 0. Setting
  // UNSPECIFIED explicitly would return the same value here but make has_cable_link_state() true,
  // so only the has_ method separates the two.
  EXPECT_EQ(status.cable_link_state(), acc::STORAGE_EXPANSION_CABLE_LINK_STATE_UNSPECIFIED);

  // A RAID group's estimate and progress at 0 are sent as present only when set.
  info::RaidGroup group;
  // With nothing set, neither the plain fields at zero nor the optional ones take up any bytes,
  // which gives the next step a clean start: what appears after it comes from progress_percent
  // alone.
  EXPECT_EQ(group.SerializeAsString(), "");
  group.set_progress_percent(0);
  // 0x50 is field 10 as a varint (10 << 3 | 0 = 80) and 0x00 its value; the size 2 keeps the zero
  // byte in the expected string. estimate_seconds, field 9, is optional as well but was not set,
  // so it adds nothing.
  EXPECT_EQ(group.SerializeAsString(), std::string("\x50\x00", 2));
}

}  // namespace
