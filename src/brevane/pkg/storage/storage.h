// The console's storage summary as the core service reports it (disks and storage
// spaces), and the storage manager through which the application learns whether the
// console's storage is ready and configured.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace brevane::storage {

struct Disk {
  std::string Healthy;            // "healthy"
  std::string Model;              // "model"
  std::int64_t PowerOnHours = 0;  // "poweronhrs"
  std::int64_t RPM = 0;           // "rpm"
  std::string SATA;               // "sata"
  std::string Serial;             // "serial"
  std::int64_t Size = 0;          // "size"
  std::int64_t Slot = 0;          // "slot"
  std::string State;              // "state"
  std::int64_t Temperature = 0;   // "temperature"
  std::string Type;               // "type"
  std::string Node;               // "node"
  std::vector<std::string> Reason;  // "reason"
  bool operator==(const Disk&) const = default;
};

struct Raid {
  std::int64_t Expected = 0;         // "expected"
  std::int64_t HadMost = 0;          // "had_most"
  std::vector<std::string> Members;  // "members"
  bool operator==(const Raid&) const = default;
};

struct SpaceFailedReason {
  std::string Type;       // "type"
  std::string Level;      // "level"
  std::int64_t Slot = 0;  // "slot"
  bool operator==(const SpaceFailedReason&) const = default;
};

struct Space {
  std::string Device;           // "device"
  std::string Health;           // "health"
  std::string Action;           // "action"
  std::string SpaceType;        // "space_type"
  std::int64_t TotalBytes = 0;  // "total_bytes"
  std::int64_t UsedBytes = 0;   // "used_bytes"
  std::int64_t Estimate = 0;    // "estimate"
  std::int64_t Progress = 0;    // "progress"
  std::optional<storage::Raid> Raid;        // "raid"
  std::vector<SpaceFailedReason> Reasons;  // "reasons"
  bool operator==(const Space&) const = default;
};

struct Storage {
  std::vector<Disk> Disks;    // "disks"
  std::vector<Space> Spaces;  // "space"
  bool operator==(const Storage&) const = default;
};

// The summary in a core-service value; none when the value does not fit.
std::optional<Storage> Decode(const boost::json::value& v);
// The summary as the framework's storage route answers it: "disks" and "spaces", each
// element with the keys of the core service's record.
boost::json::object Render(const Storage& s);

using Callback = std::function<void(const Storage&)>;
// Every change calls OnStorageReady or OnStorageNotReady, then OnStorageChanged; each may
// be empty.
struct Hook {
  Callback OnStorageReady;
  Callback OnStorageNotReady;
  Callback OnStorageChanged;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // None until the firmware's storage service has said.
  virtual std::optional<bool> IsStorageConfigured() const = 0;
  virtual bool IsStorageReady() const = 0;
  virtual void SetHook(Hook hook) = 0;
  // A copy of the latest summary; none before the first.
  virtual std::optional<storage::Storage> Storage() const = 0;
};

}  // namespace brevane::storage
