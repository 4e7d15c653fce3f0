// Options of the configuration service's drive requests shared by the user service's
// files: the shadow account whose SMB sessions close with the user's, and dataset
// properties in the client's form.
#pragma once

#include <optional>

#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice {

// The user's shadow account as the one extra login whose SMB sessions are closed; none
// when that name cannot be made.
[[nodiscard]] drive_config::client::OptionList ShadowKillOpts(const model::Uuid& user_id);
// The dataset properties in the client's form; none when absent or not expressible.
[[nodiscard]] std::optional<drive_config::client::Prop> ClientProp(const std::optional<model::DriveProp>& p);

}  // namespace tavix::userservice
