// The change event of a shared drive, handed to the subscribers of the shared-drive
// manager: what happened ("create", "update", "delete"), the drive as the producer holds
// it, and for updates which parts changed with their values before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/shared_drive.h"

namespace tavix::shareddrive::event {

inline constexpr std::string_view kCreate = "create";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kDelete = "delete";

struct UpdateName {
  std::string original_name;
};
struct UpdateQuota {
  std::int64_t original_quota = 0;
};
struct UpdateMembers {
  std::vector<model::Member> original_members;
};
struct UpdateStatus {
  std::string original_status;
};

struct UpdateExtras {
  std::optional<UpdateName> update_name;
  std::optional<UpdateQuota> update_quota;
  std::optional<UpdateMembers> update_members;
  std::optional<UpdateStatus> update_status;
  [[nodiscard]] bool HasUpdateName() const { return update_name.has_value(); }
  [[nodiscard]] bool HasUpdateQuota() const { return update_quota.has_value(); }
  [[nodiscard]] bool HasUpdateMembers() const { return update_members.has_value(); }
  [[nodiscard]] bool HasUpdateStatus() const { return update_status.has_value(); }
};

struct Event {
  std::string action;
  model::SharedDrive shared_drive;
  std::optional<UpdateExtras> extras;
  // The extras of an "update" event; none for other actions.
  [[nodiscard]] const UpdateExtras* GetUpdateExtras() const {
    return action == kUpdate && extras ? &*extras : nullptr;
  }
};

}  // namespace tavix::shareddrive::event
