// The console's system information as the core service reports it in reply to "info",
// and the public part of it that the system feed carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include "pellix/error.h"

namespace brevane::tavcore::system {

// The public system record: name, time zone and device id.
struct System {
  std::string name;       // "name"
  std::string timezone;   // "timezone"
  std::string device_id;  // "deviceId"
  bool operator==(const System&) const = default;
};

struct Memory {
  std::int64_t free = 0;       // "free"
  std::int64_t total = 0;      // "total"
  std::int64_t available = 0;  // "available"
  bool operator==(const Memory&) const = default;
};

struct CPU {
  double current_load = 0;  // "currentload"
  double temperature = 0;   // "temperature"
  bool operator==(const CPU&) const = default;
};

struct Owner {
  boost::uuids::uuid id{};  // "id"; the zero UUID when empty
  bool operator==(const Owner&) const = default;
};

struct Features {
  bool support_form = false;   // "supportForm"
  bool notifications = false;  // "notifications"
  struct DeviceList {
    bool partial_updates = false;   // "partialUpdates"
    bool autolink_devices = false;  // "autolinkDevices"
    bool ysp4_events = false;       // "ysp4Events"
    bool operator==(const DeviceList&) const = default;
  } device_list;                    // "deviceList"
  bool mfa = false;                 // "mfa"
  bool shared_tokens = false;       // "sharedTokens"
  struct InfoApis {
    bool firmware_update = false;  // "firmwareUpdate"
    bool operator==(const InfoApis&) const = default;
  } info_apis;  // "infoApis"
  struct Cloud {
    bool application_events = false;       // "applicationEvents"
    bool application_events_http = false;  // "applicationEventsHttp"
    bool operator==(const Cloud&) const = default;
  } cloud;  // "cloud"
  bool operator==(const Features&) const = default;
};

struct Firmware {
  std::string token;            // "token": the console's credential for the firmware service
  std::string release_channel;  // "releaseChannel"
  bool operator==(const Firmware&) const = default;
};

// The "info" reply. The storage, hardware and network records stay JSON here; their
// managers give them their types.
struct Info {
  std::string name;                 // "name"
  std::string mac;                  // "mac"
  std::string anonymous_device_id;  // "anonymous_device_id"
  std::string device_id;            // "deviceId"
  bool is_internal_user = false;    // "isInternalUser"
  bool has_internet = false;        // "hasInternet"
  bool is_setup = false;            // "isSetup"
  double uptime = 0;                // "uptime"
  Memory memory;                    // "memory"
  CPU cpu;                          // "cpu"
  boost::json::value tav_storage = boost::json::object();  // "tavstorage"
  boost::json::value hardware = boost::json::object();     // "hardware"
  boost::json::value network = boost::json::object();      // "network"
  boost::json::value client_network = boost::json::array();  // "clientNetwork"
  Firmware firmware;                // "firmware"
  Features features;                // "features"
  std::string timezone;             // "timezone"
  Owner owner;                      // "owner"
  std::string send_diagnostics;     // "sendDiagnostics"
  bool sfp_aggregation = false;     // "sfpAggregation"
  bool ssh = false;                 // "ssh"

  System ToPublic() const { return {name, timezone, device_id}; }
  bool operator==(const Info&) const = default;
};

// Decodes a reply payload. Keys are matched by name and unknown keys ignored; null
// leaves a field as it is; numbers go into integer fields truncated toward zero; a
// value of a kind that does not fit its field (a text for a number or a boolean, a
// list for a record) fails the whole decoding.
[[nodiscard]] pellix::Result<Info> Decode(const boost::json::value& payload);

// The payload with the firmware token left out, for logging.
boost::json::value Redacted(const boost::json::value& payload);

}  // namespace brevane::tavcore::system
