#include "internal/service/nfs/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pkg/tvorm/codec.h"

namespace tavix::service::nfs {
namespace {

namespace json = boost::json;

TEST(FormatList, JoinsAsAReadableList) {
  EXPECT_EQ(FormatList({}), "");
  EXPECT_EQ(FormatList({"red"}), "red");
  EXPECT_EQ(FormatList({"red", "blue"}), "red and blue");
  EXPECT_EQ(FormatList({"red", "green", "blue"}), "red, green and blue");
}

TEST(CenterEvents, TheEnabledNoticeGoesToItsSenderAndIsNoEvent) {
  auto center = std::make_shared<userservice::RecordingEventCenter>();
  int sent = 0;
  auto events = NewCenterEvents(center, nullptr, [&] { ++sent; });
  events->NotifyEnabled();
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(center->Entries().empty());
  // Without a sender it is only logged.
  NewCenterEvents(center, nullptr)->NotifyEnabled();
  EXPECT_TRUE(center->Entries().empty());
}

TEST(CenterEvents, CarryTheActingAdministratorAndTheNames) {
  auto center = std::make_shared<userservice::RecordingEventCenter>();
  auto events = NewCenterEvents(center, nullptr);
  model::TavosUser mona{.id = *tvorm::ParseUuid("5a1d7e4c-9b3f-4c2e-8d1a-6f0b2c4e8a10"), .first_name = "Mona", .last_name = "Lind"};
  const json::object by{{"id", "5a1d7e4c-9b3f-4c2e-8d1a-6f0b2c4e8a10"}};
  const json::object admin{{"id", "5a1d7e4c-9b3f-4c2e-8d1a-6f0b2c4e8a10"}, {"text", "Mona Lind"}};
  events->ConnectivityEnabled(mona);
  events->ConnectionsAdded(mona, "10.0.0.5, nas.lan");
  events->ConnectionRemoved(mona, "10.0.0.6");
  events->SquashChanged(mona, "Team");
  events->HostnamesUnresolved({"nas.invalid"});
  events->HostnamesUnresolved({"a.invalid", "b.invalid", "c.invalid"});
  auto got = center->Entries();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].legacy, (userservice::LegacyEvent{"nfsConnectivityEnabled", {{"admin", admin}}}));
  EXPECT_EQ(got[0].catalogue, (userservice::CatalogueEvent{"NFSConnectivityEnabledV1", {{"user", "Mona Lind"}}, {{"performedBy", by}}}));
  EXPECT_EQ(got[1].legacy->data.at("clients"), (json::object{{"text", "10.0.0.5, nas.lan"}}));
  EXPECT_EQ(got[1].catalogue.data, (json::object{{"clients", "10.0.0.5, nas.lan"}, {"user", "Mona Lind"}}));
  EXPECT_EQ(got[2].catalogue.message, "NFSConnectionRemovedV1");
  EXPECT_EQ(got[2].catalogue.data.at("client"), "10.0.0.6");
  EXPECT_FALSE(got[3].legacy) << "the squash change is a catalogue message only";
  EXPECT_EQ(got[3].catalogue.message, "NFSSharedDriveSquashOptionChangedV1");
  EXPECT_EQ(got[3].catalogue.data, (json::object{{"user", "Mona Lind"}, {"drive", "Team"}}));
  EXPECT_EQ(got[3].catalogue.mail_data, (json::object{{"adminName", "Mona Lind"}, {"driveName", "Team"}}));
  EXPECT_EQ(got[4].catalogue, (userservice::CatalogueEvent{"InvalidNFSHostnameV1", {{"hostname", "nas.invalid"}}, {}}));
  const json::object nas{{"id", "nas.invalid"}, {"text", "nas.invalid"}, {"type", "nfsClient"}};
  EXPECT_EQ(got[4].legacy, (userservice::LegacyEvent{"nfsResolveHostnameFailed", {{"hostname", nas}}}));
  EXPECT_EQ(got[5].catalogue.message, "InvalidNFSHostnameMultipleV1");
  EXPECT_EQ(got[5].catalogue.data.at("hostnames"), "a.invalid, b.invalid and c.invalid");
  EXPECT_EQ(got[5].legacy->type, "nfsResolveHostnamesFailed");
  EXPECT_EQ(got[5].legacy->data.at("hostnames").at("text"), "a.invalid, b.invalid, and c.invalid");
  EXPECT_EQ(got[5].legacy->data.at("hostnames").at("subTextIds").as_array().size(), 3u);
}

}  // namespace
}  // namespace tavix::service::nfs
