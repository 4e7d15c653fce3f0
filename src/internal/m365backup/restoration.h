// Microsoft 365 backup: the kinds of service a task backs up, the states of a
// restoration into Microsoft 365, and the event its service raises on every change of a
// restoration's state, with the scope it restores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::m365backup {

// The direction of a task's encryption migration ("encrypt" or "decrypt").
using EncryptionMigrationTargetState = std::string;

enum class M365Service : int { kDrive = 1, kMailbox = 2, kSharePoint = 3, kTeams = 4 };

enum class RestorationStatus : int {
  kIdle = 1,
  kInProgress = 2,
  kSucceeded = 3,
  kFailed = 4,
  kCancelled = 5,
  kPartiallySuccessful = 6,
};

// "idle", "in-progress", "succeeded", "failed", "cancelled", "partially-successful";
// "unknown" for any other value.
[[nodiscard]] inline std::string_view StatusText(RestorationStatus s) {
  switch (s) {
    case RestorationStatus::kIdle: return "idle";
    case RestorationStatus::kInProgress: return "in-progress";
    case RestorationStatus::kSucceeded: return "succeeded";
    case RestorationStatus::kFailed: return "failed";
    case RestorationStatus::kCancelled: return "cancelled";
    case RestorationStatus::kPartiallySuccessful: return "partially-successful";
  }
  return "unknown";
}

struct RestorationProgress {
  std::int64_t total_items = 0;
  std::int64_t processed_items = 0;
  std::int64_t failed_items = 0;
};

struct Restoration {
  std::string id;
  std::string task_id;
  M365Service service = M365Service::kDrive;
  RestorationStatus status = RestorationStatus::kIdle;
  RestorationProgress progress;
};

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

}  // namespace tavix::m365backup
