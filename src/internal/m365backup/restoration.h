// Microsoft 365 backup: the event its service raises on every change of a restoration's
// state (the restoration record of the backup store, with the scope it restores).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pkg/protect/m365backup/model.h"

namespace tavix::m365backup {

// The direction of a task's encryption migration ("encrypt" or "decrypt").
using EncryptionMigrationTargetState = std::string;

// The status's text ("idle", "in-progress", ..., "unknown" for any other value).
[[nodiscard]] inline std::string_view StatusText(RestorationStatus s) { return String(s); }

// What a restoration restores: "whole-drive", "whole-folder", "multiple-items" or
// "single-item", for whom, and the item's name where there is one.
struct RestorationScope {
  std::string type;
  std::string user_name;
  std::optional<std::string> file_name;
};

struct RestorationStatusChangedEvent {
  const Restoration* restoration = nullptr;
  const RestorationScope* scope = nullptr;
};

// The service's hook for every change of a restoration's state.
using RestoreStatusChangedCallback =
    std::function<void(const pellix::Context&, const RestorationStatusChangedEvent&)>;

}  // namespace tavix::m365backup
