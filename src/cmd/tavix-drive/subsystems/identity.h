// The identity service's client, built once at start from the `zulmgo` section and the
// manifest, and handed to the subsystems after it through the wiring (`Wiring::identity`).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "brevane/application/config.h"
#include "internal/model/file_item.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {

struct Wiring;

// Sections "zulmgo" and "manifest".
struct IdentitySettings {
  int port = 0;                           // zulmgo.port; 0 reaches no service
  std::string agent;                      // manifest.name "/" manifest.version
  std::chrono::nanoseconds cache_expiry{};  // zulmgo.getUsersCacheExpiration; 0 fetches the list every time

  // A cache expiry that is no duration, or negative, is refused with the key's name.
  [[nodiscard]] static pellix::Result<IdentitySettings> From(const brevane::application::Config& root);
  zulmgo::Options ClientOptions() const;
};

// The identity service's names by its user names, and by the system accounts the users
// table gives its users (files and the trash record those accounts), with the NFS
// account: one map per daemon, kept while the user feed and the database report no
// change (api::OwnerNameCache); none without a client. SharedOwnerNamesOf hands out the
// kept map itself (immutable), OwnerNamesOf a copy.
std::function<pellix::Result<model::NameMap>()> OwnerNamesOf(Wiring& w);
std::function<pellix::Result<std::shared_ptr<const model::NameMap>>()> SharedOwnerNamesOf(Wiring& w);

// Every identity user by id, kept while the user feed reports no change of a user
// (api::UserMapCache); none without a client.
std::function<pellix::Result<std::shared_ptr<const std::map<model::Uuid, model::TavosUser>>>()> IdentityUsersOf(
    Wiring& w);

// One identity user by id from IdentityUsersOf's kept map (made once per wiring); an id
// the map lacks (a removed user, one added since the feed last spoke) is asked of the
// identity service. None without a client.
std::function<pellix::Result<model::TavosUser>(const std::string& user_id)> IdentityUserOf(Wiring& w);

// The first name the identity service holds for a user id, asked for each call (a name
// changed in the console shows at once, whatever the cached user list holds); none
// without a client.
std::function<pellix::Result<std::string>(const std::string& user_id)> IdentityFirstName(
    std::shared_ptr<zulmgo::Client> identity);

// The name of an archive of a personal drive's root: "<first name>'s Drive", or the user
// name when the first name is empty.
std::string PersonalDriveArchiveName(std::string_view first_name, std::string_view user_name);

}  // namespace tavix::cmd::subsystems
