// The remote backup routes on a router of their own under "/api", as the tests serve them,
// and the stand-ins of the required collaborators a test does not look at: accounts over
// the test's database, an empty folder listing, a remote with no bytes, no SMB server
// configuration, no credential to decrypt, no drive-user record, no identity user, no
// personal drive, a nil owner, events kept nowhere and an empty device id. Members the
// test set stay as they are.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/api/remotebackup/remotebackup.h"
#include "internal/remotebackup/account/testing/quiet_options.h"
#include "pellix/http/router/router.h"
#include "pellix/logger/logger.h"

namespace tavix::api::remotebackup {

namespace quiet {
inline constexpr pellix::Sentinel kNoSMBConfig{"no SMB server configuration", pellix::Kind::kNotFound};
class NoDirs final : public rb::DirOperator {
 public:
  pellix::Result<std::vector<std::string>> ListDir(const pellix::Context&, std::string_view, std::string_view) override {
    return std::vector<std::string>{};
  }
  pellix::Status MoveDir(const pellix::Context&, std::string_view, std::string_view, std::string_view) override {
    return pellix::Failf("no remote");
  }
};
class NoEvents final : public rb::EventReporter {
 public:
  void ProcessAndReportNewEvent(model::SysEvent, std::unique_ptr<const sysevent::Message>) override {}
  void ReportNewEventOnly(std::unique_ptr<const sysevent::Message>) override {}
  void ProcessEvents(std::vector<model::SysEvent>) override {}
};
class NoCryptor final : public model::AccountCredentialCryptor {
 public:
  pellix::Result<std::string> Encrypt(std::string_view) override { return pellix::Failf("no cryptor"); }
  pellix::Result<std::string> Decrypt(std::string_view) override { return pellix::Failf("no cryptor"); }
};
}  // namespace quiet

inline void QuietCollaborators(Deps& d) {
  if (!d.accounts) {
    d.accounts = rb::account::NewAccountManager(
        {.db = d.db, .cfg = std::make_shared<rb::account::accounttest::NoOAuth2Apps>(), .log = pellix::logger::Discard()});
  }
  if (!d.dirs) d.dirs = std::make_shared<quiet::NoDirs>();
  if (!d.storage_usage) {
    d.storage_usage = [](const pellix::Context&, std::string_view) -> pellix::Result<StorageUsage> { return StorageUsage{}; };
  }
  if (!d.smb_config_not_found) d.smb_config_not_found = &quiet::kNoSMBConfig;
  if (!d.smb_config) {
    d.smb_config = [](const pellix::Context&, std::string_view) -> pellix::Result<std::optional<model::SMBServerConfig>> {
      return pellix::Fail(pellix::Error(quiet::kNoSMBConfig));
    };
  }
  if (!d.cryptor) d.cryptor = std::make_shared<quiet::NoCryptor>();
  if (!d.user_details) {
    d.user_details = [](const pellix::Context&, const model::Uuid&) -> pellix::Result<model::User> {
      return pellix::Failf("no drive-user record");
    };
  }
  if (!d.identity_user) {
    d.identity_user = [](const std::string&) -> pellix::Result<model::TavosUser> { return pellix::Failf("no identity service"); };
  }
  if (!d.personal_drive) {
    d.personal_drive = [](const pellix::Context&, const model::Uuid&) -> pellix::Result<model::PersonalDrive> {
      return pellix::Failf("no personal drive");
    };
  }
  if (!d.owner) d.owner = [] { return model::Uuid{}; };
  if (!d.events) d.events = std::make_shared<quiet::NoEvents>();
  if (!d.device_id) d.device_id = [] { return std::string(); };
}

inline std::shared_ptr<pellix::http::router::H> MountRoutes(std::shared_ptr<const Deps> deps) {
  auto router = pellix::http::router::New("");
  auto api = router->SubRouter("/api");
  for (const auto& r : Routes(std::move(deps))) {
    if (r.api.method == "GET") api->GET(r.api.path, r.api.handler);
    if (r.api.method == "POST") api->POST(r.api.path, r.api.handler);
    if (r.api.method == "PATCH") api->PATCH(r.api.path, r.api.handler);
    if (r.api.method == "DELETE") api->DELETE(r.api.path, r.api.handler);
  }
  return router;
}

}  // namespace tavix::api::remotebackup
