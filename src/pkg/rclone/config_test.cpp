#include "pkg/rclone/config.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

namespace tavix::pkg::rclone {
namespace {

namespace json = boost::json;

RawConfig Raw(std::initializer_list<std::pair<const std::string, json::value>> entries) { return RawConfig(entries); }

std::string Str(const RawConfig& raw, const std::string& key) {
  auto t = raw.Text(key);
  return t.value_or("<absent>");
}

TEST(ParseConfig, KindChecks) {
  const RawConfig wasabi = Raw({{"type", "s3"}, {"provider", "Wasabi"}});
  const RawConfig aws = Raw({{"type", "s3"}, {"provider", "AWS"}});
  const RawConfig no_provider = Raw({{"type", "s3"}});

  auto s3_of_wasabi = ParseS3Config("r", wasabi);
  ASSERT_FALSE(s3_of_wasabi);
  EXPECT_TRUE(pellix::Is(s3_of_wasabi.error(), ErrNotS3Type));
  EXPECT_TRUE(pellix::Is(s3_of_wasabi.error(), ErrParseConfig));
  EXPECT_EQ(s3_of_wasabi.error().message(), "parse config: not a s3 type");
  EXPECT_TRUE(ParseWasabiConfig("r", wasabi));
  EXPECT_TRUE(ParseS3Config("r", aws));

  auto w = ParseWasabiConfig("r", aws);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "parse config: not a wasabi type");
  EXPECT_FALSE(ParseS3Config("r", no_provider));
  EXPECT_FALSE(ParseWasabiConfig("r", no_provider));

  struct Case {
    std::string_view type;
    std::string_view want;
    std::function<pellix::Status(const RawConfig&)> parse;
  };
  auto wrap = [](auto fn) {
    return [fn](const RawConfig& r) -> pellix::Status {
      auto res = fn("r", r);
      if (!res) return pellix::Fail(res.error());
      return pellix::Ok();
    };
  };
  const std::vector<Case> cases{
      {"b2", "parse config: not a b2 type", wrap(ParseB2Config)},
      {"dropbox", "parse config: not a dropbox type", wrap(ParseDropboxConfig)},
      {"drive", "parse config: not a google drive type", wrap(ParseGoogleDriveConfig)},
      {"local", "parse config: not a local type", wrap(ParseLocalConfig)},
      {"onedrive", "parse config: not a one drive type", wrap(ParseOneDriveConfig)},
      {"smb", "parse config: not a smb type", wrap(ParseSMBConfig)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.parse(Raw({{"type", json::string(c.type)}}))) << c.type;
    auto wrong = c.parse(Raw({{"type", "ftp"}}));
    ASSERT_FALSE(wrong) << c.type;
    EXPECT_EQ(wrong.error().message(), c.want);
    EXPECT_TRUE(pellix::Is(wrong.error(), ErrParseConfig));
    EXPECT_FALSE(c.parse(Raw({}))) << c.type << ": missing type";
    EXPECT_FALSE(c.parse(Raw({{"type", 7}}))) << c.type << ": type not text";
  }
}

TEST(ParseConfig, FieldsKeysAndRoundTrip) {
  const RawConfig raw = Raw({{"type", "drive"},
                             {"Account_ID", "0b6f5c4e-8d3a-4f1e-9a2b-1c2d3e4f5a6b"},
                             {"account", "me@example.com"},
                             {"TOKEN", "{\"access_token\":\"x\"}"},
                             {"client_id", "cid"},
                             {"_root", "/backups"},
                             {"__tavix-drive_root_path", "/a/b"},
                             {"name", "ignored"}});
  ASSERT_TRUE(raw.IsGoogleDriveRemoteConfig());
  EXPECT_FALSE(raw.IsDropboxRemoteConfig());
  auto gd = ParseGoogleDriveConfig("task-1", raw);
  ASSERT_TRUE(gd) << gd.error().message();
  EXPECT_EQ(gd->name, "task-1");
  EXPECT_EQ(gd->account_id, "0b6f5c4e-8d3a-4f1e-9a2b-1c2d3e4f5a6b");
  EXPECT_EQ(gd->account, "me@example.com");
  EXPECT_EQ(gd->token, "{\"access_token\":\"x\"}");
  EXPECT_EQ(gd->parameters.at("client_id"), "cid");
  EXPECT_EQ(gd->parameters.at("_root"), "/backups");
  EXPECT_EQ(gd->parameters.at("__tavix-drive_root_path"), "/a/b");
  EXPECT_EQ(gd->parameters.at("type"), "drive");
  EXPECT_FALSE(gd->parameters.contains("name"));

  auto [name, out] = gd->RawConfig();
  EXPECT_EQ(name, "task-1");
  EXPECT_EQ(Str(out, "type"), "drive");
  EXPECT_EQ(Str(out, "account_id"), "0b6f5c4e-8d3a-4f1e-9a2b-1c2d3e4f5a6b");
  EXPECT_EQ(Str(out, "token"), "{\"access_token\":\"x\"}");
  EXPECT_EQ(Str(out, "client_id"), "cid");
  EXPECT_EQ(Str(out, "_root"), "/backups");
  EXPECT_EQ(Str(out, "__tavix-drive_root_path"), "/a/b");
  EXPECT_EQ(out.size(), 7u);
  EXPECT_EQ(gd->overwriteRemoteParameters(), out);
}

TEST(ParseConfig, NonTextValueIsDecodeError) {
  auto smb = ParseSMBConfig("r", Raw({{"type", "smb"}, {"host", "nas"}, {"port", 3}}));
  ASSERT_FALSE(smb);
  EXPECT_TRUE(pellix::Is(smb.error(), ErrParseConfig));
  EXPECT_FALSE(pellix::Is(smb.error(), ErrNotSMBType));
  EXPECT_TRUE(smb.error().message().starts_with("parse config: ")) << smb.error().message();
  EXPECT_NE(smb.error().message().find("port"), std::string::npos) << smb.error().message();

  auto b2 = ParseB2Config("r", Raw({{"type", "b2"}, {"key", true}}));
  ASSERT_FALSE(b2);
  EXPECT_TRUE(pellix::Is(b2.error(), ErrParseConfig));
}

TEST(RawConfig, TypeTestsAndAccountID) {
  EXPECT_FALSE(Raw({{"type", true}}).IsGoogleDriveRemoteConfig());
  EXPECT_FALSE(Raw({{"type", true}}).IsOneDriveRemoteConfig());
  EXPECT_FALSE(Raw({{"type", true}}).IsDropboxRemoteConfig());
  EXPECT_TRUE(Raw({{"type", "onedrive"}}).IsOneDriveRemoteConfig());
  EXPECT_TRUE(Raw({{"type", "dropbox"}}).IsDropboxRemoteConfig());
  EXPECT_FALSE(Raw({}).IsDropboxRemoteConfig());

  const boost::uuids::uuid nil{};
  EXPECT_EQ(Raw({}).AccountID(), nil);
  EXPECT_EQ(Raw({{"account_id", "not-a-uuid"}}).AccountID(), nil);
  EXPECT_EQ(Raw({{"account_id", 42}}).AccountID(), nil);
  EXPECT_EQ(Raw({{"account_id", "0b6f5c4e-8d3a-4f1e-9a2b-1c2d3e4f5a6bx"}}).AccountID(), nil);
  auto id = Raw({{"account_id", "0B6F5C4E-8d3a-4f1e-9a2b-1c2d3e4f5a6b"}}).AccountID();
  EXPECT_EQ(boost::uuids::to_string(id), "0b6f5c4e-8d3a-4f1e-9a2b-1c2d3e4f5a6b");
}

TEST(CastRawConfigValueToString, Kinds) {
  struct Case {
    json::value in;
    std::string want;
  };
  const std::vector<Case> ok{{true, "true"},
                             {false, "false"},
                             {json::value(std::int64_t{445}), "445"},
                             {json::value(std::int64_t{-12}), "-12"},
                             {json::value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
                             {"text", "text"},
                             {"", ""}};
  for (const auto& c : ok) {
    auto got = CastRawConfigValueToString(c.in);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  auto real = CastRawConfigValueToString(1.5);
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().message(), "bad config: can not convert value 1.5 to string");
  auto null = CastRawConfigValueToString(nullptr);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), "bad config: can not convert value <nil> to string");
  EXPECT_FALSE(CastRawConfigValueToString(json::array{1}));
}

TEST(NewConfig, S3AndWasabiRegions) {
  auto us = NewS3Config("r", "id", "AK", "SK", "us-east-1").RawConfig().second;
  EXPECT_EQ(Str(us, "location_constraint"), "<absent>");
  EXPECT_EQ(Str(us, "region"), "us-east-1");
  EXPECT_EQ(Str(us, "provider"), "AWS");
  EXPECT_EQ(Str(us, "type"), "s3");
  auto eu = NewS3Config("r", "id", "AK", "SK", "eu-west-1").RawConfig().second;
  EXPECT_EQ(Str(eu, "location_constraint"), "eu-west-1");
  auto none = NewS3Config("r", "id", "AK", "SK", "").RawConfig().second;
  EXPECT_EQ(Str(none, "region"), "<absent>");
  EXPECT_EQ(Str(none, "location_constraint"), "<absent>");

  auto w_none = NewWasabiConfig("r", "id", "AK", "SK", "").RawConfig().second;
  EXPECT_EQ(Str(w_none, "region"), "");
  auto w_us = NewWasabiConfig("r", "id", "AK", "SK", "us-east-1").RawConfig().second;
  EXPECT_EQ(Str(w_us, "endpoint"), "s3.wasabisys.com");
  EXPECT_EQ(Str(w_us, "provider"), "Wasabi");
  EXPECT_EQ(Str(w_us, "type"), "s3");
  auto w_eu = NewWasabiConfig("r", "id", "AK", "SK", "eu-central-1").RawConfig().second;
  EXPECT_EQ(Str(w_eu, "endpoint"), "s3.eu-central-1.wasabisys.com");

  // A parsed Wasabi remote written back recomputes its endpoint from the region.
  auto parsed = ParseWasabiConfig(
      "r", Raw({{"type", "s3"}, {"provider", "Wasabi"}, {"region", "eu-central-1"}, {"endpoint", "stale.example"}}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Str(parsed->RawConfig().second, "endpoint"), "s3.eu-central-1.wasabisys.com");
}

TEST(NewConfig, FixedKeysOverrideParameters) {
  auto b2 = NewB2Config("r", "id", "acc", "secret");
  b2.parameters["type"] = "s3";
  b2.parameters["key"] = "stale";
  b2.parameters[std::string(kParamRootPath)] = "/dest";
  auto out = b2.RawConfig().second;
  EXPECT_EQ(Str(out, "type"), "b2");
  EXPECT_EQ(Str(out, "key"), "secret");
  EXPECT_EQ(Str(out, "account"), "acc");
  EXPECT_EQ(Str(out, "__tavix-drive_root_path"), "/dest");

  auto local = NewLocalConfig("l");
  local.parameters[std::string(kParamUser)] = "0b6f5c4e-8d3a-4f1e-9a2b-1c2d3e4f5a6b";
  ASSERT_TRUE(local.UserID().has_value());
  EXPECT_EQ(boost::uuids::to_string(*local.UserID()), "0b6f5c4e-8d3a-4f1e-9a2b-1c2d3e4f5a6b");
  auto lraw = local.RawConfig().second;
  EXPECT_EQ(Str(lraw, "type"), "local");
  EXPECT_EQ(Str(lraw, "__tavix-drive_user"), "0b6f5c4e-8d3a-4f1e-9a2b-1c2d3e4f5a6b");
}

TEST(LocalConfig, UserMustBeAUUID) {
  for (const char* bad : {"", "alice", "0b6f5c4e-8d3a-4f1e-9a2b-1c2d3e4f5a6", "{0b6f5c4e-8d3a-4f1e-9a2b-1c2d3e4f5a6b}"}) {
    auto local = NewLocalConfig("l");
    local.parameters[std::string(kParamUser)] = bad;
    EXPECT_FALSE(local.UserID().has_value()) << bad;
  }
  EXPECT_FALSE(NewLocalConfig("l").UserID().has_value());
}

TEST(NewConfig, Options) {
  auto db = NewDropboxConfig("r", "id", "acc", "tok",
                             {WithDropboxConfigClientID("cid"), WithDropboxConfigClientSecret("cs"),
                              WithDropboxConfigPath("/one"), WithDropboxConfigPath("/two")});
  auto out = db.RawConfig().second;
  EXPECT_EQ(Str(out, "_root"), "/two");
  EXPECT_EQ(Str(out, "client_id"), "cid");
  EXPECT_EQ(Str(out, "client_secret"), "cs");
  EXPECT_EQ(Str(out, "type"), "dropbox");

  auto od = NewOneDriveConfig("r", "id", "acc", "tok", "drv", "business",
                              {WithOneDriveConfigClientID("cid"), WithOneDriveConfigPath("/p")});
  od.parameters["drive_id"] = "stale";
  od.parameters["token"] = "stale";
  auto oraw = od.RawConfig().second;
  EXPECT_EQ(Str(oraw, "token"), "tok");
  EXPECT_EQ(Str(oraw, "drive_id"), "drv");
  EXPECT_EQ(Str(oraw, "drive_type"), "business");
  EXPECT_EQ(Str(oraw, "client_id"), "cid");
  EXPECT_EQ(Str(oraw, "_root"), "/p");
  EXPECT_EQ(Str(oraw, "type"), "onedrive");

  auto gd = NewGoogleDriveConfig("r", "id", "acc", "tok", {WithGoogleDriveConfigClientSecret("s")});
  EXPECT_EQ(Str(gd.RawConfig().second, "client_secret"), "s");
}

TEST(SMBConfig, Port) {
  auto smb = NewSMBConfig("r", "u", "p", "nas", {WithSMBConfigPort(445)});
  EXPECT_EQ(smb.Port(), 445);
  EXPECT_EQ(Str(smb.RawConfig().second, "port"), "445");
  smb.parameters.erase("port");
  EXPECT_EQ(smb.Port(), std::nullopt);
  smb.parameters["port"] = "abc";
  EXPECT_EQ(smb.Port(), std::nullopt);
  smb.parameters["port"] = "44x";
  EXPECT_EQ(smb.Port(), std::nullopt);
  smb.SetPort(1445);
  EXPECT_EQ(smb.Port(), 1445);

  auto parsed = ParseSMBConfig("peer", Raw({{"type", "smb"},
                                            {"user", "u"},
                                            {"pass", "obscured"},
                                            {"host", "10.0.0.2"},
                                            {"port", "445"},
                                            {std::string(kParamDeviceID), "dev-1"},
                                            {std::string(kParamShadowUser), "true"}}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Port(), 445);
  EXPECT_EQ(parsed->pass, "obscured");
  EXPECT_EQ(parsed->parameters.at("__tavix-drive_tavix-device-id"), "dev-1");
  EXPECT_TRUE(parsed->IsPeerConsole());
  EXPECT_FALSE(NewSMBConfig("r", "u", "p", "nas").IsPeerConsole());
  EXPECT_EQ(Str(parsed->RawConfig().second, "__tavix-drive_shadow_user"), "true");
}

}  // namespace
}  // namespace tavix::pkg::rclone
