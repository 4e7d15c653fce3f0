// An entry of the application's device list in the console, its JSON form and its
// one-line text form for logs, and the device-list operations of the core service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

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

// Empty texts, zero numbers and absent records are left out of the JSON (boost::json::value_from).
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

  // "mac[aa:bb] startUptime[12] features &{HomeKit:true}": the set fields in order.
  std::string String() const;
};

// Wire forms (docs/conventions.md, "JSON on the wire"); the records write every field.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Updates& u);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Metadata& m);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Features& f);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Device& d);

class DeviceListManager {
 public:
  virtual ~DeviceListManager() = default;
  [[nodiscard]] virtual pellix::Status RemoveDevice(const std::string& application, const std::string& mac) = 0;
  [[nodiscard]] virtual pellix::Status UpdateDevices(const std::string& application,
                                                     const std::vector<Device>& devices) = 0;
};

}  // namespace brevane::tavcore
