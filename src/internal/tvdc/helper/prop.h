// A drive's file-system properties as the configuration-service client sends them.
#pragma once

#include <optional>

#include "internal/model/shared_drive.h"
#include "tavix-drive-config/client/types.h"

namespace tavix::tvdc::helper {

// Absent for properties that give nothing to send (all unset).
[[nodiscard]] std::optional<drive_config::client::Prop> ClientProp(const model::DriveProp& prop);

}  // namespace tavix::tvdc::helper
