// The console models' fact sets: six built-in profiles (A to F) with the storage
// capabilities and the front-panel layout of each, and the table from the hardware
// system id to a profile. The ids are deployment data, read from a data file:
//
//   {"models": [{"sysid": 31248, "profile": "A", "model": "M1"},
//               {"sysid": 31520, "profile": "B", "model": "M2", "assetBundle": "tvb2a", "guid": "…"}, ...]}
//
// An id the file does not list has no profile: empty specs and a null layout.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/utils/host_facts.h"
#include "pellix/error.h"

namespace tavix::api::systemapi {

enum class Profile { kA, kB, kC, kD, kE, kF };

// One model of the data file.
struct ModelEntry {
  Profile profile = Profile::kA;
  std::string model;         // the model code of its network ports ("M1" ...), may be empty
  std::string asset_bundle;  // the folder of its own images under the bundle root, may be empty
  std::string guid;          // its entry in the device database, may be empty
};

class ModelTable {
 public:
  ModelTable() = default;
  explicit ModelTable(std::map<std::int64_t, ModelEntry> models) : models_(std::move(models)) {}
  // The table in the text of a data file; an error names what does not fit.
  [[nodiscard]] static pellix::Result<ModelTable> Parse(std::string_view text);
  [[nodiscard]] static pellix::Result<ModelTable> Load(const std::string& path);

  [[nodiscard]] std::optional<ModelEntry> Find(std::int64_t sysid) const;
  [[nodiscard]] std::optional<Profile> ProfileOf(std::int64_t sysid) const;
  // The ids by model code, for the network ports of a model.
  [[nodiscard]] utils::ModelIDs ModelIDs() const;
  // The device-database GUIDs by id.
  [[nodiscard]] std::map<std::int64_t, std::string> GUIDs() const;

 private:
  std::map<std::int64_t, ModelEntry> models_;
};

// The "modelSpecs" object of the system information.
[[nodiscard]] boost::json::value ModelSpecs(std::optional<Profile> profile);
// The "deviceLayout" object, null without a profile.
[[nodiscard]] boost::json::value DeviceLayout(std::optional<Profile> profile);
// Whether the model has the front USB port (profiles B and E).
[[nodiscard]] bool HasUSBPort(std::optional<Profile> profile);

}  // namespace tavix::api::systemapi
