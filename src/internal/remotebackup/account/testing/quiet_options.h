// The required collaborators of the account manager and the rclone adapters that a test
// does not look at, each a stand-in that does nothing: no app credentials from the cloud,
// and an account store over a database pool that is never connected.
#pragma once

#include <memory>
#include <string_view>

#include "internal/oauth2/oauth2.h"
#include "internal/remotebackup/account/account.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::remotebackup::account::accounttest {

// The cloud answers no app credentials.
struct NoOAuth2Apps final : oauth2::ConfigManager {
  pellix::Result<oauth2::OAuth2AppConfig> GetOAuth2AppConfig(std::string_view) override {
    return pellix::Fail(oauth2::kErrMissingClientCredentials);
  }
};

// An account store that holds nothing: every look-up fails reaching its database.
inline std::shared_ptr<AccountManager> UnreachableAccounts() {
  return NewAccountManager({.db = pellix::database::New({}), .cfg = std::make_shared<NoOAuth2Apps>()});
}

}  // namespace tavix::remotebackup::account::accounttest
