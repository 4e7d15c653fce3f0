// The console and cloud schemas of the core service, file-service daemon and system log,
// field by field, against a table written from their descriptions rather than read back
// from the generated code.
#include <gtest/gtest.h>

#include "tavix-protobufs/testing/schema_table.h"
#include "tavix/core/cloud_proxy/v1/api.pb.h"
#include "tavix/core/common/v1/systemlog.pb.h"
#include "tavix/core/console/v1/api.pb.h"
#include "tavix/core/console/v1/device_tags.pb.h"
#include "tavix/firmware/file_service/v1/api.pb.h"

namespace {

using tavix::protobufs::testing::CheckSchemaTable;

// A message row opens a block, and each indented row below it gives one field as number, name and
// type, followed where it applies by list, optional or oneof: with the group's name. A type
// without a leading dot is looked for in the package named above it; one from another package is
// written in full, as in .google.protobuf.Timestamp. Field numbers count for more than names,
// since only numbers go on the wire: if last_speed_test_result moved from 7 to 8, a peer with
// these rows would read it as backup_restore_info. Enumerations have no rows here and appear only
// as field types.
constexpr const char* kConsoleSchemas = R"(
package tavix.core.console.v1
message ConsoleStatsResponse
  1 cpu CpuStats optional
  2 ram RamStats
  3 wan NetworkTrafficStats optional
  4 internal_storage StorageStats
  5 active_connections ActiveConnections
message ConsoleStatusResponse
  1 state State
  2 startup_time .google.protobuf.Timestamp
  3 internet_connection InternetConnectionState
  4 settings Settings
  5 networking Networking
  6 firmware_version FirmwareVersionInfo
  7 last_speed_test_result .tavix.core.speed_test.v1.Result optional
  8 backup_restore_info BackupRestoreInfo optional
  9 console_group ConsoleGroup optional
  10 has_active_user_session bool
  11 subnet_conflict SubnetConflict optional
  12 organization Organization optional
  13 fabric_info FabricInfo optional
message DevicesRequest
  1 filter DeviceManager list
message DevicesResponse
  1 items DeviceResponseItem list
message UpdateSettingsRequest
  1 settings Settings
  2 mask .google.protobuf.FieldMask
message RenameDeviceRequest
  1 device_mac string
  2 name string
  3 request_id string
  4 session_token string
message RenameDeviceResponse
  1 device_mac string
  2 request_id string
  3 saved_name string
  4 apply_state DeviceRenameApplyState
package tavix.core.console.v1
message AddDevicePayload
  1 device Device
message Device
  1 mac string
  2 ip string
  3 name string
  4 state DeviceState
  5 firmware_version DeviceFirmwareVersionInfo
  6 startup_time .google.protobuf.Timestamp
  7 model string
  8 shortname string
  9 is_managed bool
  10 source DeviceInfoSource
  11 product_line .tavix.core.application.v1.ApplicationName
  12 images DeviceImages
  13 direct_connect_domain string optional
  14 metadata .google.protobuf.Struct optional
  15 home_kit HomeKitInfo optional
  16 device_tags DeviceTagRef list
message DeviceFirmwareVersionInfo
  1 current string
  2 update_available bool
  3 updatable_to string optional
message DeviceImages
  1 xs string optional
  2 s string optional
  3 m string optional
  4 l string optional
  5 xl string optional
message DeviceResponseItem
  1 id string
  2 managed_by DeviceManager
  3 type DeviceResponseItemType
  4 add_payload AddDevicePayload oneof:payload
  5 update_payload UpdateDevicePayload oneof:payload
  6 remove_payload RemoveDevicePayload oneof:payload
message HomeKitInfo
  1 accessory_id uint32
message UpdateDevicePayload
  1 device Device
  2 mask .google.protobuf.FieldMask
message DeviceTagRef
  1 id string
  2 name string
package tavix.core.console.v1
message DeviceTag
  1 id string
  2 name string
  3 num_members uint32
  4 scope DeviceTagScope
  5 created_at .google.protobuf.Timestamp
  6 updated_at .google.protobuf.Timestamp
  7 members DeviceTagMember list
message DeviceTagMember
  1 device_mac string
  2 created_at .google.protobuf.Timestamp
message DeviceTagAddition
  1 name string
  2 device_macs string list
message DeviceTagUpdate
  1 id string
  2 name string
package tavix.core.console.v1
message FirmwareVersionInfo
  1 release_channel .tavix.core.common.v1.ReleaseChannel
  2 current string
  3 updatable_to string optional
message BackupRestoreInfo
  1 state BackupRestoreState
  2 progress uint32 optional
message SubnetConflict
  1 conflict_subnet string
  2 proposed_subnet string
package tavix.core.console.v1
message Settings
  1 name string
  2 timezone string
  3 location Location optional
  4 lcm_settings LcmSettings optional
  5 led_settings LedSettings optional
  6 night_mode_settings NightMode optional
  7 is_locating bool optional
  8 syslog_settings SyslogSettings
  9 ntp_servers string list
message Location
  1 coords .google.type.LatLng
  2 radius uint32 optional
  3 text string optional
message LcmSettings
  1 enabled bool
  2 brightness_percent uint32 optional
  3 night_mode NightMode optional
  4 color string optional
message LedSettings
  1 enabled bool
  2 brightness_percent uint32 optional
  3 color string optional
  4 hue uint32 optional
  5 saturation uint32 optional
  6 brightness uint32 optional
message NightMode
  1 on_minute uint32
  2 off_minute uint32
message SyslogSettings
  1 sender_settings SyslogSenderSettings
  2 runnable_settings SyslogRunnableSettings list
message SyslogSenderSettings
  1 mode SyslogMode
  2 server_address string optional
  3 server_port uint32 optional
  4 include_cef_logs bool
message SyslogRunnableSettings
  1 runnable SyslogRunnable
  2 syslog_category_settings SyslogCategorySettings list
message SyslogCategorySettings
  1 category string
  2 enabled bool
package tavix.core.console.v1
message Networking
  1 mac string
  2 isp Isp optional
  3 public_ip string optional
  4 gateway_console_ips GatewayConsoleIps oneof:console_ips
  5 client_console_ips ClientConsoleIps oneof:console_ips
  6 wans WanInfo list
  7 shadow_iface WanInfo optional
  8 port_status PortStatus list
message Isp
  1 name string
  2 country string
  3 city string
message GatewayConsoleIps
  1 gateway_ip string
  2 dns_ip string optional
  3 wan1_ip string optional
  4 wan2_ip string optional
  5 ips GatewayConsoleIp list
message GatewayConsoleIp
  1 type ConsoleIpType
  2 type_id uint32 optional
  3 ipv4 string optional
  4 ipv6 string optional
message ClientConsoleIps
  1 local_ip string
message WanInfo
  1 interface string
  2 type WanType
  3 state WanState
  4 port uint32 optional
  5 mac string optional
  6 ipv4 string optional
  7 ipv6 string optional
  8 associated_interface string optional
  9 type_id uint32 optional
message PortStatus
  1 id string
  2 type PortType
  3 type_id uint32 optional
  4 enabled bool
  5 plugged bool
  6 mac string optional
  7 label_number uint32 optional
package tavix.core.console.v1
message ConsoleGroup
  1 role ConsoleGroupRole
  2 unadopted_role_attributes ConsoleGroupUnadoptedRoleAttributes oneof:role_attributes
  3 primary_role_attributes ConsoleGroupPrimaryRoleAttributes oneof:role_attributes
  4 shadow_role_attributes ConsoleGroupShadowRoleAttributes oneof:role_attributes
  5 secondary_role_attributes ConsoleGroupSecondaryRoleAttributes oneof:role_attributes
message ConsoleGroupUnadoptedRoleAttributes
  1 primary_detected bool optional
message ConsoleGroupShadowRoleAttributes
  1 last_sync_time .google.protobuf.Timestamp optional
  2 primary_detected bool optional
  3 state ConsoleGroupShadowState optional
  4 promotion_complete_estimate_seconds uint64 optional
  5 automatic_failover bool optional
message Organization
  1 info OrganizationInfo
  2 data_versions OrganizationDataVersions
message OrganizationInfo
  1 org_id string
  2 name string
  3 domain string
  4 subdomain string
  5 logo_id string optional
  6 logo_url string optional
  7 owner_id string optional
  8 xqs_status XQSStatus optional
message OrganizationDataVersions
  1 admins string
  2 roles string
message FabricInfo
  1 system_log_state FabricSystemLogState
package tavix.core.console.v1
message CpuStats
  1 load double
  2 temperature uint32
message RamStats
  1 total_kilobytes uint32
  2 available_kilobytes uint32
message NetworkTrafficStats
  1 rx_bytes uint64
  2 tx_bytes uint64
message StorageStats
  1 total_bytes uint64
  2 used_bytes uint64
message ActiveConnections
  1 proxy_connection_count uint32
package tavix.core.common.v1
message SystemLogsRequest
  1 tenant_id string
  2 tenant_type TenantType
  3 device_id string
  4 logs SystemLogEntry list
message SystemLogEntry
  1 site_id string optional
  2 component ComponentType
  3 type string
  4 version string
  5 uuid string
  6 timestamp .google.protobuf.Timestamp
  7 data .google.protobuf.Struct
  8 severity SystemLogEntrySeverity
message SystemLogsProcessingResult
  1 message string
  2 processed_count int32
  3 failed_count int32
  4 failures ProcessingFailure list
  5 timestamp .google.protobuf.Timestamp optional
message ProcessingFailure
  1 index int32
  2 error_message string
  3 field string
  4 value string
  5 error_code string optional
message SystemLogsSuccessResponse
  1 data SystemLogsProcessingResult
  2 http_status_code int32
  3 trace_id string
message SystemLogsErrorResponse
  1 http_status_code int32
  2 trace_id string
  3 generic SystemLogsErrorGenericResponse oneof:data
  4 validation SystemLogsErrorValidationResponse oneof:data
  5 too_large SystemLogsErrorTooLargeResponse oneof:data
  6 rate_limit SystemLogsRateLimitResponse oneof:data
package tavix.core.cloud_proxy.v1
package tavix.firmware.file_service.v1
)";

// The whole table goes to the checker in one call, so all the packages named in it are covered by
// this one test. An intended schema change has to be entered in kConsoleSchemas by hand, because
// the rows are fixed text and do not follow the generated code. That includes changes that leave
// number and type alone, such as making a field optional or moving it into a oneof, since these
// alter how presence is reported.
TEST(ConsoleSchemas, MessagesMatchTheirTable) { CheckSchemaTable(kConsoleSchemas); }

}  // namespace
