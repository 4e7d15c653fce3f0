// End to end: the file-service switches of the daemon against tavsim's configuration
// service. Reading SMB brings the server's exposure in line with the stored switch and
// writes no row; Time Machine needs SMB (424); switching SMB on sets the exposure to
// external, and switching it off switches Time Machine off first. NFS exports follow the
// advanced settings and the shared drives. A console not set up yet gets the configured
// default services switched on without storage.
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"

namespace tavix::cmd {
namespace {

namespace json = boost::json;
using brevane::application::testing::ReadFile;

class FileServicesE2E : public e2e::DrivesE2E {
 protected:
  FileServicesE2E() : DrivesE2E("e2e_file_services") {}

  // Waits until the pool-ready pass has pushed the stored switches to the system: it runs
  // on its own after the start, and its requests would mix with those of a test's calls.
  void WaitForServicesEnsured() {
    ASSERT_TRUE(pellix::testing::Eventually(
        [&] { return ReadFile(dir_ / "logs" / "serviceManager.log").find("all services are ensured") != std::string::npos; },
        std::chrono::seconds(60)))
        << ReadFile(dir_ / "logs" / "serviceManager.log");
  }

  // The switching requests served since the last call, "OP_..." with the exposure's mode
  // (the daemon's other work asks the service beside them).
  std::vector<std::string> Requests() {
    auto reply = sim_->Ctl({{"cmd", "configsvc.journal"}});
    EXPECT_TRUE(reply) << reply.error().message();
    std::vector<std::string> out;
    if (!reply) return out;
    for (const auto& e : reply->at("entries").as_array()) {
      std::string op(e.at("op").as_string());
      if (op != "OP_LINUX_SERVICESTATE" && op != "OP_SAMBA_ACTIVATE" && op != "OP_SAMBA_EXPOSURE" && !op.starts_with("OP_SAMBA_TIME_MACHINE")) continue;
      if (op == "OP_SAMBA_EXPOSURE") op += json::serialize(e.at("request")).find("EXTERNAL") != std::string::npos ? " external" : " loopback";
      out.push_back(op);
    }
    EXPECT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
    return out;
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    auto rows = sql_->Query(pellix::Context::Background(),
                            "SELECT name || ' ' || enable::text FROM services WHERE name IN ('samba', 'time-machine', 'nfs') "
                            "ORDER BY name");
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (const auto& r : *rows) out.push_back(std::string(r[0].Text()));
    }
    return out;
  }
};

TEST_F(FileServicesE2E, SwitchingSMBAndTimeMachine) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("3a1f0c2d-4b5e-4f60-8a71-92b3c4d5e6f7"));
  ASSERT_NO_FATAL_FAILURE(WaitForServicesEnsured());
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.set"}, {"key", "services"}, {"value", {{"smbd", "inactive"}}}}));
  Requests();
  auto got = Http("GET", "/v1/services/smb/settings", e2e::kUna);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(json::parse(got->body).at("data"), json::parse(R"({"enable": false})"));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"OP_LINUX_SERVICESTATE", "OP_SAMBA_ACTIVATE", "OP_SAMBA_EXPOSURE loopback"}));
  EXPECT_EQ(Rows(), std::vector<std::string>{}) << "a read writes no row";

  got = Http("PUT", "/v1/services/time-machine/settings", e2e::kMona, R"({"enable": true})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 424);
  EXPECT_EQ(json::parse(got->body),
            json::parse(R"({"err": {"msg": "Failed Dependency", "data": [], "metadata": {"error": "dependency smb: not activated"}},
                            "type": "single", "data": null})"));

  got = Http("PUT", "/v1/services/smb/settings", e2e::kMona, R"({"enable": true})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body << ReadFile(dir_ / "logs" / "service.log");
  EXPECT_EQ(got->body, "");
  auto requests = Requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "OP_SAMBA_EXPOSURE external"), requests.end());
  got = Http("PUT", "/v1/services/time-machine/settings", e2e::kMona, R"({"enable": true})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(Rows(), (std::vector<std::string>{"samba true", "time-machine true"}));

  got = Http("PUT", "/v1/services/smb/settings", e2e::kMona, R"({"enable": false})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(Rows(), (std::vector<std::string>{"samba false", "time-machine false"}));
  got = Http("PUT", "/v1/services/foo/settings", e2e::kMona, R"({"enable": true})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 501);
  EXPECT_EQ(got->body, "null");
}

// NFS: the switch, the advanced settings exported in one replace, the drive made
// NFS-isolated, and the exports following a rename but not a quota change.
TEST_F(FileServicesE2E, NFSExportsFollowTheSettingsAndTheDrives) {
  const std::string pool = "3a1f0c2d-4b5e-4f60-8a71-92b3c4d5e6f7";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  std::string id;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool, &id));
  auto got = Http("PUT", "/v1/services/nfs/settings", e2e::kMona, R"({"enable": true})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body << ReadFile(dir_ / "logs" / "service.log");
  auto on = sim_->Ctl({{"cmd", "configsvc.journal"}, {"op", "OP_NFS_ACTIVATE"}});
  ASSERT_TRUE(on);
  EXPECT_EQ(on->at("entries").as_array().size(), 1u);
  auto replaces = [&] {
    auto r = sim_->Ctl({{"cmd", "configsvc.journal"}, {"op", "OP_NFS_EXPORT_CONFIG_REPLACE_ALL"}});
    EXPECT_TRUE(r);
    return r ? r->at("entries").as_array() : json::array();
  };
  const auto before = replaces().size();
  got = Http("PATCH", "/v1/services/nfs/advanced-settings", e2e::kMona,
             fmt::format(R"({{"maxProtocolVersion": "4.1", "connections": [{{"client": "10.0.0.5",
                 "sharedDrives": [{{"id": "{}", "permission": "rw", "noRootSquash": true}}]}}, {{"client": "nas.invalid", "sharedDrives": []}}]}})",
                         id));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body << ReadFile(dir_ / "logs" / "service.log");
  // The update's one replace, then the rebuild for the status update that the isolation's
  // side effects publish for the drive.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return replaces().size() == before + 2; }, std::chrono::seconds(30)));
  auto all = replaces();
  ASSERT_EQ(all.size(), before + 2);
  const auto& exp = all[before].at("request").at("configs").as_array()[0].as_object();
  EXPECT_EQ(exp.at("fsid"), id.c_str());
  EXPECT_EQ(exp.at("name"), "Team");
  EXPECT_FALSE(exp.at("clients").as_array()[0].as_object().contains("crossmnt"));
  EXPECT_EQ(exp.at("clients").as_array()[0].at("no_root_squash"), true);
  auto isolated = sql_->Query(pellix::Context::Background(), "SELECT nfs_isolated::text FROM shared_drives WHERE name = 'Team'");
  ASSERT_TRUE(isolated);
  EXPECT_EQ((*isolated)[0][0].Text(), "true");
  // The settings read back name the drive through the shared-drive manager.
  got = Http("GET", "/v1/services/nfs/advanced-settings", e2e::kMona);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  const auto data = json::parse(got->body).at("data");
  EXPECT_EQ(data.at("connections").as_array()[0].at("sharedDrives").as_array()[0].at("name"), "Team");

  const auto quota_before = replaces().size();
  got = Http("PATCH", "/v1/shared/Team", e2e::kMona, R"({"quota": 7})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(replaces().size(), quota_before) << "a quota change leaves the exports";
  got = Http("PATCH", "/v1/shared/Team", e2e::kMona, R"({"name": "Crew"})");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  ASSERT_TRUE(pellix::testing::Eventually([&] { return replaces().size() == quota_before + 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(replaces().back().at("request").at("configs").as_array()[0].at("name"), "Crew");
}

// The SMB recycle bin: the personal switch reaches the configuration service; a shared
// drive's switch prepares its trash folder, refuses a trash folder replaced by a link
// (the link's target untouched, a failure row kept) and, once repaired, stores the switch
// and rewrites the share. The failure row of a repaired drive is cleared by the retry
// loop. Trash figures are calculating first and measured in the background.
TEST_F(FileServicesE2E, TheRecycleBinPreparesTheTrashFolderAndTheTrashIsMeasured) {
  const std::string pool = "3a1f0c2d-4b5e-4f60-8a71-92b3c4d5e6f7";
  {
    auto config = json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["sambaRecycle"] = {{"migrateInterval", "1s"}};
    WriteConfig(config);
  }
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  std::string id;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool, &id));
  namespace fs = std::filesystem;
  using pellix::testing::Eventually;
  auto count = [&](const std::string& sql) -> std::int64_t {
    auto rows = sql_->Query(pellix::Context::Background(), sql);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows && !rows->empty() ? *(*rows)[0][0].Int() : -1;
  };

  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
  auto got = Http("PATCH", "/v1/services/smb/advanced-settings", e2e::kMona, R"({"personalDriveRecycleEnabled": true})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body << ReadFile(dir_ / "logs" / "recycle.log");
  auto on = sim_->Ctl({{"cmd", "configsvc.journal"}, {"op", "OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE"}});
  ASSERT_TRUE(on);
  EXPECT_EQ(on->at("entries").as_array().size(), 1u);
  got = Http("GET", "/v1/services/smb/advanced-settings", e2e::kMona);
  ASSERT_TRUE(got);
  EXPECT_EQ(json::parse(got->body).at("data"),
            json::parse(R"({"personalDriveRecycleEnabled": true, "personalDriveRecycleStatus": "optimal"})"));

  const fs::path drive = ServiceFolder(pool) / "Team";
  const fs::path elsewhere = ServiceFolder(pool) / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  fs::remove_all(drive / ".trashcan");
  fs::create_directory_symlink("../elsewhere", drive / ".trashcan");
  got = Http("PATCH", "/v1/shared/Team", e2e::kMona, R"({"sambaRecycleEnabled": true})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500) << got->body;
  EXPECT_EQ(json::parse(got->body),
            json::parse(R"({"err": {"msg": "failed to update shared drive samba recycle", "code": "E_SAMBA_RECYCLE_MIGRATE_FAILED"}})"));
  EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms::owner_all);
  EXPECT_EQ(count("SELECT count(*) FROM shared_drives WHERE name = 'Team' AND samba_recycle_enabled"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM samba_recycle_migration_failures"), 1);

  // Repaired: the retry loop clears the row on its own.
  fs::remove(drive / ".trashcan");
  fs::create_directory(drive / ".trashcan");
  EXPECT_TRUE(Eventually([&] { return count("SELECT count(*) FROM samba_recycle_migration_failures") == 0; },
                         std::chrono::seconds(60)))
      << ReadFile(dir_ / "logs" / "recycle.log");
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
  got = Http("PATCH", "/v1/shared/Team", e2e::kMona, R"({"sambaRecycleEnabled": true})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body << ReadFile(dir_ / "logs" / "recycle.log");
  auto rewritten = sim_->Ctl({{"cmd", "configsvc.journal"}, {"op", "OP_SAMBA_SHAREUPDATE"}});
  ASSERT_TRUE(rewritten);
  EXPECT_GE(rewritten->at("entries").as_array().size(), 1u);
  EXPECT_EQ(fs::status(drive / ".trashcan").permissions() & fs::perms::all, fs::perms(0770));
  const auto installed = json::parse(ReadFile(fs::path(sim_->sandbox()) / "etc/samba/config.d" / (id + ".json")));
  EXPECT_EQ(installed.at("share_drive").at("samba_recycle_enabled"), true);
  got = Http("GET", "/v2/drives/" + id, e2e::kMona);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(json::parse(got->body).at("sambaRecycleStatus"), "optimal") << got->body;

  // Trash figures.
  { std::ofstream(drive / ".trashcan" / "old.bin") << std::string(5000, 'x'); }
  auto team_trash = [&]() -> json::object {
    auto list = Http("GET", "/v1/drives?rootType=trash", e2e::kMona);
    EXPECT_TRUE(list && list->status == 200);
    if (!list || list->status != 200) return {};
    const json::value body = json::parse(list->body);
    for (const auto& e : body.at("drives").as_array()) {
      if (e.at("id") == id.c_str()) return e.as_object();
    }
    return {};
  };
  auto first = team_trash();
  EXPECT_EQ(first["usageStatus"], json::parse(R"({"calculating": true})")) << json::serialize(first);
  json::object later;
  EXPECT_TRUE(Eventually([&] {
    later = team_trash();
    return later.contains("usage");
  }, std::chrono::seconds(30)));
  EXPECT_GE(later["usage"].as_int64(), 5000) << json::serialize(later);
  EXPECT_TRUE(later["usageStatus"].as_object().contains("measuredAt")) << json::serialize(later);
}

// Advanced ACL is switched on through the registry, which reaches the ACL service made
// after it; once on it cannot be switched off.
TEST_F(FileServicesE2E, AdvancedACLIsSwitchedOnThroughTheACLServiceAndStaysOn) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("3a1f0c2d-4b5e-4f60-8a71-92b3c4d5e6f7"));
  auto got = Http("PUT", "/v1/services/acl/settings", e2e::kMona, R"({"enable": true})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200) << got->body << ReadFile(dir_ / "logs" / "advanced-acl.log");
  got = Http("GET", "/v1/services/acl/settings", e2e::kMona);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(json::parse(got->body).at("data"), json::parse(R"({"enable": true})"));
  got = Http("PUT", "/v1/services/acl/settings", e2e::kMona, R"({"enable": false})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500) << got->body;
}

TEST_F(FileServicesE2E, AConsoleNotSetUpGetsTheDefaultServices) {
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "isSetup"}, {"value", false}}));
  auto config = json::parse(ReadFile(dir_ / "config.json")).as_object();
  config["services"] = {{"defaultEnabled", json::array{"smb", "foo", "nfs", "time-machine"}}};
  WriteConfig(config);
  ASSERT_NO_FATAL_FAILURE(Spawn());
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    return ReadFile(dir_ / "logs" / "serviceManager.log").find("failed to set default-enabled services") != std::string::npos;
  }, std::chrono::seconds(60))) << ReadFile(dir_ / "logs" / "serviceManager.log");
  // An unknown name fails alone: the others are stored all the same, without a request.
  EXPECT_NE(ReadFile(dir_ / "logs" / "serviceManager.log").find("service foo: not found"), std::string::npos);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"nfs true", "samba true", "time-machine true"}));
  EXPECT_NE(ReadFile(dir_ / "logs" / "service.log").find("samba is activated"), std::string::npos);
  auto nfs = sim_->Ctl({{"cmd", "configsvc.journal"}, {"op", "OP_NFS_ACTIVATE"}});
  ASSERT_TRUE(nfs);
  EXPECT_TRUE(nfs->at("entries").as_array().empty());
}

}  // namespace
}  // namespace tavix::cmd
