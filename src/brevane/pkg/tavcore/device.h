// An entry of the application's device list in the console, its JSON form and its
// one-line text form for logs, and the device-list operations of the core service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "pellix/error.h"

namespace brevane::tavcore {

struct Updates {
  std::string Version;          // "version"
  std::string ReleaseNotesURL;  // "releaseNotesURL"
};

struct Metadata {
  std::int64_t WifiExperience = 0;  // "wifiExperience"
  bool Has24GHz = false;            // "has2_4GHz"
  bool Has5GHz = false;             // "has5GHz"
};

struct Features {
  bool HomeKit = false;  // "homeKit"
};

// Empty texts, zero numbers and absent records are left out of the JSON.
struct Device {
  std::string UniqueID;                    // "uniqueId"
  std::string Mac;                         // "mac"
  std::string IP;                          // "ip"
  std::string Name;                        // "name"
  std::string Status;                      // "status"
  std::string FirmwareStatus;              // "firmwareStatus"
  std::optional<Updates> UpdateAvailable;  // "updateAvailable"
  std::string Firmware;                    // "firmware"
  std::int64_t StartupTime = 0;            // "startupTime"
  std::int64_t AdoptionTime = 0;           // "adoptionTime"
  std::string GUID;                        // "guid"
  std::string Shortname;                   // "shortname"
  std::optional<tavcore::Metadata> Metadata;  // "metadata"
  std::optional<tavcore::Features> Features;  // "features"

  boost::json::object ToJSON() const;
  // "mac[aa:bb] startUptime[12] features &{HomeKit:true}": the set fields in order.
  std::string String() const;
};

class DeviceListManager {
 public:
  virtual ~DeviceListManager() = default;
  [[nodiscard]] virtual pellix::Status RemoveDevice(const std::string& application, const std::string& mac) = 0;
  [[nodiscard]] virtual pellix::Status UpdateDevices(const std::string& application,
                                                     const std::vector<Device>& devices) = 0;
};

}  // namespace brevane::tavcore
