/*
 * Checks the generated schema code at run time: whole messages going to bytes and back, lookups in
 * the generated descriptor pool, names for enumeration numbers, and the exact bytes that presence,
 * oneofs, unknown fields and packed lists produce. The round-trip test takes filled messages from
 * a list of builders and handles them through the common message base, so it needs no knowledge of
 * their concrete types. The other wire tests use two small helpers, one that serializes and one
 * that parses, and mostly compare with byte strings written by hand. No test changes state that
 * another one reads.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include "tavix-protobufs/enum_name.h"
#include "google/type/latlng.pb.h"
#include "tavix/core/application/v1/api.pb.h"
#include "tavix/core/cloud_proxy/v1/api.grpc.pb.h"
#include "tavix/core/common/v1/systemlog.pb.h"
#include "tavix/core/console/v1/api.grpc.pb.h"
#include "tavix/core/console/v1/device_tags.pb.h"
#include "tavix/core/speed_test/v1/api.pb.h"
#include "tavix/firmware/file_service/v1/api.grpc.pb.h"
#include "tavix/firmware/storage/v1/api.grpc.pb.h"

namespace {

namespace pb = google::protobuf;
namespace console = tavix::core::console::v1;
namespace common = tavix::core::common::v1;
namespace cloud = tavix::core::cloud_proxy::v1;
namespace fs = tavix::firmware::file_service::v1;
namespace storage = tavix::firmware::storage::v1;
using tavix::protobufs::EnumName;

// EXPECT_TRUE records a failure and goes on, because an ASSERT_ macro returns without a value and
// would not compile in a function that returns a string.
std::string Encode(const pb::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// The caller has to name the type, as in Decode<console::Networking>(bytes), since the argument
// does not reveal it. An empty string is valid input and gives a message with no field set;
// malformed bytes fail the test but still return whatever the message holds by then.
template <typename M>
M Decode(const std::string& bytes) {
  M m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

// One filled message of every schema package survives encoding and decoding.
struct RoundTrip {
  // A label for failure traces and not a lookup key, so it may carry a suffix, as in
  // "tavix.core.console.v1 devices".
  std::string package;
  // Makes a new filled message on each call; the lambdas return pointers to concrete types, which
  // convert to the owning base pointer here.
  std::function<std::unique_ptr<pb::Message>()> build;
};

// Each map in these messages gets a single key. Protobuf does not fix the order of map entries on
// the wire, so a second key could make the byte comparison in EveryPackageRoundTrips fail without
// any data being lost.
std::vector<RoundTrip> Cases() {
  return {
      {"google.type",
       [] {
         auto m = std::make_unique<google::type::LatLng>();
         m->set_latitude(47.37);
         m->set_longitude(-8.54);
         return m;
       }},
      {"tavix.core.common.v1",
       [] {
         auto m = std::make_unique<common::SystemLogEntry>();
         m->set_component(common::COMPONENT_TYPE_DRIVE);
         m->set_type("StoragePoolAlmostFullV1");
         m->set_version("1.0.0");
         m->set_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
         m->mutable_timestamp()->set_seconds(1700000000);
         (*m->mutable_data()->mutable_fields())["pool"].set_string_value("p1");
         m->set_severity(common::SYSTEM_LOG_ENTRY_SEVERITY_HIGH);
         return m;
       }},
      {"tavix.core.application.v1",
       [] {
         auto m = std::make_unique<tavix::core::application::v1::ApplicationsResponse>();
         auto* app = m->add_applications();
         app->set_name(tavix::core::application::v1::APPLICATION_NAME_DRIVE);
         app->set_state(tavix::core::application::v1::APPLICATION_STATE_RUNNING);
         app->mutable_version()->set_current("1.2.3");
         app->mutable_version()->set_release_channel(common::RELEASE_CHANNEL_RC);
         app->set_device_list_synced(false);
         return m;
       }},
      {"tavix.core.speed_test.v1",
       [] {
         auto m = std::make_unique<tavix::core::speed_test::v1::RunTestResponse>();
         m->mutable_provider()->set_name("isp");
         m->mutable_result()->set_download_bits_per_second(940000000);
         m->mutable_result()->set_ping_millis(4);
         return m;
       }},
      {"tavix.core.console.v1",
       [] {
         auto m = std::make_unique<console::ConsoleStatusResponse>();
         m->set_state(console::STATE_RUNNING);
         m->mutable_startup_time()->set_seconds(1700000000);
         m->mutable_settings()->set_name("Office NAS");
         m->mutable_settings()->mutable_location()->mutable_coords()->set_latitude(1.5);
         m->mutable_networking()->set_mac("00:11:22:33:44:55");
         m->mutable_networking()->mutable_client_console_ips()->set_local_ip("192.168.1.2");
         m->mutable_backup_restore_info()->set_state(console::BACKUP_RESTORE_STATE_COMPLETED);
         m->mutable_organization()->mutable_info()->set_org_id("org-1");
         m->mutable_fabric_info()->set_system_log_state(console::FABRIC_SYSTEM_LOG_STATE_ENABLED);
         m->mutable_last_speed_test_result()->set_upload_bits_per_second(10);
         return m;
       }},
      {"tavix.core.console.v1 devices",
       [] {
         auto m = std::make_unique<console::DevicesResponse>();
         auto* item = m->add_items();
         item->set_id("d1");
         item->set_managed_by(console::DEVICE_MANAGER_QVID);
         // direct_connect_domain is optional, so an empty string still counts as set and must come
         // back as set.
         item->mutable_add_payload()->mutable_device()->set_direct_connect_domain("");
         return m;
       }},
      {"tavix.core.console.v1 tags",
       [] {
         auto m = std::make_unique<console::GetDeviceTagsResponse>();
         auto* tag = m->add_tags();
         tag->set_name("lab");
         tag->set_scope(console::DEVICE_TAG_SCOPE_LOCAL);
         tag->add_members()->set_device_mac("aa:bb");
         return m;
       }},
      {"tavix.core.cloud_proxy.v1",
       [] {
         auto m = std::make_unique<cloud::IotShadowObjectDeltaResponse>();
         auto* delta = m->add_delta();
         delta->set_shadow_name("settings");
         // Builds the path a, b, c through three nested entry maps with a timestamp at the
         // innermost key, so that nesting is exercised more than one level deep.
         auto& outer = (*delta->mutable_metadata()->mutable_entries())["a"];
         auto& inner = (*outer.mutable_nested()->mutable_entries())["b"];
         (*inner.mutable_nested()->mutable_entries())["c"].mutable_timestamp()->set_seconds(5);
         return m;
       }},
      {"tavix.firmware.file_service.v1",
       [] {
         auto m = std::make_unique<fs::FileServiceEventResponse>();
         auto* e = m->add_protocol_events();
         e->set_protocol(fs::PROTOCOL_SMB);
         e->mutable_samba()->set_user("alice");
         e->mutable_samba()->set_operation(fs::VFS_OPERATION_UNLINK);
         e->mutable_samba()->set_succeeded(true);
         return m;
       }},
      {"tavix.firmware.storage.v1",
       [] {
         auto m = std::make_unique<storage::StorageSettingsResponse>();
         m->mutable_raid()->set_raid_level(storage::RAID_LEVEL_6);
         // A wrapper holding false is still a present submessage, which is how this field tells
         // false from not given.
         m->mutable_raid()->mutable_use_raid_hot_spare()->set_value(false);
         m->mutable_is_configured()->set_value(true);
         return m;
       }},
  };
}

TEST(Schemas, EveryPackageRoundTrips) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.package);
    auto original = c.build();
    auto bytes = Encode(*original);
    // A message with nothing set would encode to no bytes and pass the comparisons below without
    // testing anything.
    ASSERT_FALSE(bytes.empty());
    // New() makes an empty message of the same concrete type as the original, and the unique_ptr
    // takes ownership of it.
    std::unique_ptr<pb::Message> decoded(original->New());
    ASSERT_TRUE(decoded->ParseFromString(bytes));
    // Equal fields and equal bytes are asked for separately: the first shows that no value was
    // lost, the second that decoding and encoding again changes nothing on the wire.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*original, *decoded)) << decoded->ShortDebugString();
    EXPECT_EQ(Encode(*decoded), bytes);
  }
}

TEST(Schemas, DescriptorsAndServicesAreFoundByName) {
  // The pool knows the descriptors of generated code linked into this program, so a name not found
  // here means that its schema is not linked in or is registered under another path.
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const char* file : {"google/type/latlng.proto", "tavix/core/common/v1/types.proto",
                           "tavix/core/common/v1/systemlog.proto", "tavix/core/application/v1/api.proto",
                           "tavix/core/speed_test/v1/api.proto", "tavix/core/console/v1/device_tags.proto",
                           "tavix/core/console/v1/api.proto", "tavix/core/cloud_proxy/v1/api.proto",
                           "tavix/firmware/file_service/v1/api.proto", "tavix/firmware/storage/v1/api.proto"}) {
    EXPECT_NE(pool->FindFileByName(file), nullptr) << file;
  }
  const auto* console_api = pool->FindServiceByName("tavix.core.console.v1.ConsoleAPI");
  ASSERT_NE(console_api, nullptr);
  ASSERT_EQ(console_api->method_count(), 10);
  const auto* status = console_api->FindMethodByName("ConsoleStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->server_streaming());
  EXPECT_FALSE(status->client_streaming());
  EXPECT_EQ(status->file()->name(), "tavix/core/console/v1/api.proto");

  const auto* types = pool->FindFileByName("tavix/core/console/v1/types.proto");
  ASSERT_NE(types, nullptr);
  // These counts cover top-level declarations only, so a nested type would not change them, while
  // adding or removing a top-level one needs the number here updated.
  EXPECT_EQ(types->message_type_count(), 33);
  EXPECT_EQ(types->enum_type_count(), 15);
  EXPECT_EQ(pool->FindFileByName("tavix/core/console/v1/device_tags.proto")->message_type_count(), 22);
  EXPECT_EQ(pool->FindFileByName("tavix/core/console/v1/api.proto")->message_type_count(), 20);

  const auto* storage_api = pool->FindServiceByName("tavix.firmware.storage.v1.StorageAPI");
  ASSERT_NE(storage_api, nullptr);
  // method() counts from 0 in declaration order, so index 5 is the sixth method; a method inserted
  // before it would move StorageSettings and fail here.
  EXPECT_EQ(storage_api->method(5)->name(), "StorageSettings");
  EXPECT_EQ(storage_api->method(5)->full_name(), "tavix.firmware.storage.v1.StorageAPI.StorageSettings");
}

TEST(Schemas, UndefinedEnumNumbersReadAsDigits) {
  struct Case {
    const pb::EnumDescriptor* descriptor;
    int number;
    std::string name;
  };
  // Defined numbers are mixed with undefined ones, among them a negative that must keep its minus
  // sign: -3 gives "-3".
  const std::vector<Case> cases = {
      {console::State_descriptor(), 5, "STATE_RUNNING"},
      {console::State_descriptor(), 11, "11"},
      {console::SyslogRunnable_descriptor(), 9, "9"},
      {fs::Protocol_descriptor(), 2, "PROTOCOL_NFS"},
      {fs::Protocol_descriptor(), 7, "7"},
      {common::ComponentType_descriptor(), -3, "-3"},
      {storage::RaidLevel_descriptor(), 1, "RAID_LEVEL_5"},
      {storage::DiskType_descriptor(), 3, "DISK_TYPE_SD_CARD"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnumName(c.descriptor, c.number), c.name) << c.number;
  // This goes through the template overload, which finds the descriptor from the enumeration type
  // itself.
  EXPECT_EQ(EnumName(console::STATE_UNSPECIFIED), "STATE_UNSPECIFIED");
}

TEST(Schemas, UndefinedEnumNumberSurvivesDecodingAndReencoding) {
  console::ConsoleStatusResponse sent;
  // The enumeration is open, so a number outside its defined values can be stored and read back as
  // it is.
  sent.set_state(static_cast<console::State>(11));
  auto bytes = Encode(sent);
  // 0x08 is field 1 with wire type varint (1 << 3 | 0), and 0x0b is 11.
  EXPECT_EQ(bytes, std::string("\x08\x0b", 2));
  auto got = Decode<console::ConsoleStatusResponse>(bytes);
  EXPECT_EQ(static_cast<int>(got.state()), 11);
  EXPECT_EQ(EnumName(got.state()), "11");
  EXPECT_EQ(Encode(got), bytes);
}

TEST(Schemas, PresenceOfOptionalAndSingularFields) {
  common::SystemLogEntry entry;
  EXPECT_EQ(Encode(entry), "");
  entry.set_site_id("");
  // 0x0a is field 1 with wire type 2, length-delimited (1 << 3 | 2), and 0x00 is the length. The
  // explicit size 2 is needed because a string built from the bare literal would stop at that zero
  // byte.
  EXPECT_EQ(Encode(entry), std::string("\x0a\x00", 2));
  EXPECT_TRUE(Decode<common::SystemLogEntry>(Encode(entry)).has_site_id());
  entry.set_type("");  // singular at its zero value is not sent
  // Had type been sent, its field number 3 would have added 0x1a 0x00.
  EXPECT_EQ(Encode(entry), std::string("\x0a\x00", 2));

  cloud::FirmwareUpdateInfoRequest request;
  EXPECT_EQ(Encode(request), "");
  request.set_version("");
  EXPECT_EQ(Encode(request), std::string("\x0a\x00", 2));

  tavix::core::application::v1::Application app;
  EXPECT_FALSE(Decode<tavix::core::application::v1::Application>(Encode(app)).has_device_list_synced());
  app.set_device_list_synced(false);
  auto back = Decode<tavix::core::application::v1::Application>(Encode(app));
  EXPECT_TRUE(back.has_device_list_synced());
  EXPECT_FALSE(back.has_version());

  console::BackupRestoreInfo restore;
  restore.set_progress(0);
  // Optional progress at 0 goes out as 0x10 0x00, field 2 with value 0, so a receiver can tell 0
  // from no progress given.
  EXPECT_TRUE(Decode<console::BackupRestoreInfo>(Encode(restore)).has_progress());
  EXPECT_FALSE(Decode<console::BackupRestoreInfo>("").has_progress());

  storage::StorageSettingsResponse settings;
  EXPECT_FALSE(Decode<storage::StorageSettingsResponse>(Encode(settings)).has_is_configured());
  // The false inside the wrapper is at its zero value and is left out, but the wrapper itself is
  // sent as field 2 with length 0 (0x12 0x00), which is enough to bring its presence back.
  settings.mutable_is_configured()->set_value(false);
  auto configured = Decode<storage::StorageSettingsResponse>(Encode(settings));
  ASSERT_TRUE(configured.has_is_configured());
  EXPECT_FALSE(configured.is_configured().value());

  tavix::core::speed_test::v1::Result result;
  EXPECT_EQ(Encode(result), "");
  EXPECT_FALSE(Decode<tavix::core::speed_test::v1::Result>("").has_start_time());
}

TEST(Schemas, AbsentMessagesReadAsZeroValues) {
  console::ConsoleStatusResponse status;
  // Reading an absent submessage returns its default instance and does not create it, so chained
  // getters need no check first; a mutable_ call would create the field and make its has_ method
  // return true.
  EXPECT_EQ(status.settings().name(), "");
  EXPECT_EQ(status.networking().mac(), "");
  EXPECT_EQ(status.organization().info().org_id(), "");
  EXPECT_FALSE(status.has_fabric_info());
  EXPECT_EQ(status.fabric_info().system_log_state(), console::FABRIC_SYSTEM_LOG_STATE_UNSPECIFIED);
  EXPECT_FALSE(status.backup_restore_info().has_progress());

  fs::ProtocolEvent event;
  EXPECT_EQ(event.event_case(), fs::ProtocolEvent::EVENT_NOT_SET);
  EXPECT_EQ(event.samba().user(), "");
  EXPECT_FALSE(event.samba().succeeded());
  EXPECT_FALSE(event.samba().has_timestamp());

  common::SystemLogsErrorResponse failure;
  EXPECT_EQ(failure.data_case(), common::SystemLogsErrorResponse::DATA_NOT_SET);
  EXPECT_FALSE(failure.has_generic());
  EXPECT_FALSE(failure.has_rate_limit());
}

TEST(Schemas, OneofMembersClearEachOther) {
  console::DeviceResponseItem item;
  item.mutable_add_payload();
  item.mutable_remove_payload();
  // Only the member set last is left to encode: remove_payload is field 6 and empty, giving 0x32
  // 0x00.
  auto back = Decode<console::DeviceResponseItem>(Encode(item));
  EXPECT_EQ(back.payload_case(), console::DeviceResponseItem::kRemovePayload);
  EXPECT_FALSE(back.has_add_payload());
  EXPECT_FALSE(back.has_update_payload());

  console::Networking networking;
  networking.mutable_gateway_console_ips()->add_ips()->set_ipv4("10.0.0.1");
  // Choosing the second member drops the first along with the address already added to it; this is
  // checked in memory, without going through bytes.
  networking.mutable_client_console_ips()->set_local_ip("10.0.0.2");
  EXPECT_EQ(networking.console_ips_case(), console::Networking::kClientConsoleIps);
  EXPECT_FALSE(networking.has_gateway_console_ips());

  storage::SpaceInfo space;
  EXPECT_EQ(space.filesystem_specific_info_case(), storage::SpaceInfo::FILESYSTEM_SPECIFIC_INFO_NOT_SET);
  // The mutable_ call alone selects the member, and even with no content it is sent, as field 11
  // with length 0.
  space.mutable_ext4_specific_info();
  EXPECT_TRUE(Decode<storage::SpaceInfo>(Encode(space)).has_ext4_specific_info());
}

TEST(Schemas, UnknownFieldsAreKeptOnReencoding) {
  // Networking with mac "m" and field 9 (reserved, unknown to this schema) as varint 42.
  const std::string bytes("\x0a\x01m\x48\x2a", 5);
  auto networking = Decode<console::Networking>(bytes);
  EXPECT_EQ(networking.mac(), "m");
  // Known fields are written first and unknown ones after them, so the bytes match here because
  // mac, field 1, also came first in the input.
  EXPECT_EQ(Encode(networking), bytes);
}

TEST(Schemas, RepeatedEnumsArePackedAndEmptyListsAreNotSent) {
  console::DevicesRequest request;
  EXPECT_EQ(Encode(request), "");
  request.add_filter(console::DEVICE_MANAGER_TAVOS);
  request.add_filter(console::DEVICE_MANAGER_VENDREL_RELAY);
  // One tag and one length cover both values: 0x0a is field 1, length-delimited, 0x02 the byte
  // count, then 1 for TAVOS and 8 for VENDREL_RELAY. Sent unpacked, each value would have its own
  // tag: 0x08 0x01 0x08 0x08.
  EXPECT_EQ(Encode(request), std::string("\x0a\x02\x01\x08", 4));
}

}  // namespace
