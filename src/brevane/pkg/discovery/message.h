// The datagrams by which the maker's devices find and announce each other on the local
// network: a 4-byte header (version, command, body length) and type-length-value entries
// with 2-byte big-endian lengths. A parsed message keeps views into the datagram it owns.
//
//   auto m = discovery::ParseMessage(bytes, from);
//   if (m) { auto mac = m->Mac(); auto name = m->Hostname(); }
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace brevane::discovery {

inline constexpr pellix::Sentinel kNotExists{"NotExists", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kParseFailed{"ParseFailed", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kLengthIsNotEnough{"LengthIsNotEnough", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kEmpty{"empty"};
inline constexpr pellix::Sentinel kSockopts{"sockopts error"};
inline constexpr pellix::Sentinel kNotReady{"not ready", pellix::Kind::kUnavailable};

// Entry types.
inline constexpr std::uint8_t kTypeMac = 1;
inline constexpr std::uint8_t kTypeMacAndIPv4 = 2;
inline constexpr std::uint8_t kTypeFirmware = 3;
inline constexpr std::uint8_t kTypeUptime = 10;  // also the mode text
inline constexpr std::uint8_t kTypeHostname = 11;
inline constexpr std::uint8_t kTypePlatform = 12;
inline constexpr std::uint8_t kTypeSystemID = 16;
inline constexpr std::uint8_t kTypeModel = 21;
inline constexpr std::uint8_t kTypeAppVersion = 22;
inline constexpr std::uint8_t kTypeAdopted = 23;
inline constexpr std::uint8_t kTypeID = 33;
inline constexpr std::uint8_t kTypeMqttBroker = 34;
inline constexpr std::uint8_t kTypeRevision = 35;
inline constexpr std::uint8_t kTypePort = 36;
inline constexpr std::uint8_t kTypeLocationID = 37;
inline constexpr std::uint8_t kTypeControllerID = 38;
inline constexpr std::uint8_t kTypeUpTimestamp = 39;
inline constexpr std::uint8_t kTypeWuvID = 40;
inline constexpr std::uint8_t kTypeFirmwareID = 41;
inline constexpr std::uint8_t kTypeHwType = 43;
inline constexpr std::uint8_t kTypeDefaultCredentials = 44;
inline constexpr std::uint8_t kTypeStartTimeSeconds = 45;

// The known types in their listed order (type 10 twice).
const std::vector<std::uint8_t>& KnownTypes();

using HardwareAddr = std::array<std::uint8_t, 6>;
// An IPv4 address in the 16-byte IPv4-mapped form.
using IP = std::array<std::uint8_t, 16>;

// An IPv4 UDP endpoint; `ip` in network order as the 4 bytes of the address.
struct Addr {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  bool valid = false;  // false for messages built locally
  std::string String() const;  // "192.168.1.2:10001", "<nil>" when not valid
};

// "192.168.1.2:10001": a dotted IPv4 address and a port from 1 to 65535.
[[nodiscard]] pellix::Result<Addr> ParseAddr(std::string_view text);

// "aa:bb:cc:dd:ee:ff".
std::string MacString(const HardwareAddr& mac);
// "192.168.1.2".
std::string IPString(const IP& ip);
IP IPv4Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

class Message {
 public:
  Message() = default;

  std::uint8_t Version() const { return version_; }
  std::uint8_t Cmd() const { return cmd_; }
  void SetVersion(std::uint8_t v) { version_ = v; }
  void SetCmd(std::uint8_t c) { cmd_ = c; }
  const Addr& From() const { return addr_; }
  // Entry type -> value; the views point into buffers the message shares with its copies.
  const std::map<std::uint8_t, std::string_view>& Data() const { return data_; }
  // The whole datagram as received (empty for a message built locally).
  std::string_view RawData() const { return raw_ ? std::string_view(*raw_) : std::string_view(); }

  // The datagram of this message; callers keep each value and the body within 65,535 bytes.
  std::string Pack() const;
  // The multi-line rendering for the log.
  std::string String() const;

  bool IsDiscoveryRequest() const;
  bool IsDiscoveryResponse() const;
  bool IsBeacon() const;

  pellix::Result<std::string> GetValue(std::uint8_t type) const;
  pellix::Result<std::string_view> Bytes(std::uint8_t type) const;
  void SetString(std::uint8_t type, std::string_view text);
  void SetBytes(std::uint8_t type, std::string_view bytes) { SetString(type, bytes); }
  void SetInt32(std::uint8_t type, std::int32_t v);
  void SetInt(std::uint8_t type, std::int64_t v) { SetInt32(type, static_cast<std::int32_t>(static_cast<std::uint32_t>(v))); }
  void SetInt64(std::uint8_t type, std::int64_t v);
  // The first 4 (8) bytes big-endian; 0 for a shorter value; kNotExists when absent.
  pellix::Result<std::int32_t> ToInt32(std::uint8_t type) const;
  pellix::Result<std::int64_t> ToInt64(std::uint8_t type) const;
  pellix::Result<std::int64_t> ToInt(std::uint8_t type) const;
  // Entries whose type is not known.
  std::map<std::uint8_t, std::string_view> UnknownField() const;

  pellix::Result<HardwareAddr> Mac() const;
  pellix::Result<IP> IPv4() const;
  void SetMacAndIPv4(const HardwareAddr& mac, const IP& ip);

  pellix::Result<std::string> Firmware() const { return GetValue(kTypeFirmware); }
  pellix::Result<std::string> Hostname() const { return GetValue(kTypeHostname); }
  pellix::Result<std::string> Platform() const { return GetValue(kTypePlatform); }
  pellix::Result<std::string> Model() const { return GetValue(kTypeModel); }
  pellix::Result<std::string> AppVersion() const { return GetValue(kTypeAppVersion); }
  pellix::Result<std::string> ID() const { return GetValue(kTypeID); }
  pellix::Result<std::string> MqttBroker() const { return GetValue(kTypeMqttBroker); }
  pellix::Result<std::string> LocationID() const { return GetValue(kTypeLocationID); }
  pellix::Result<std::string> WuvID() const { return GetValue(kTypeWuvID); }
  pellix::Result<std::string> FirmwareID() const { return GetValue(kTypeFirmwareID); }
  pellix::Result<std::string> Mode() const { return GetValue(kTypeUptime); }
  pellix::Result<std::string> HwType() const { return GetValue(kTypeHwType); }
  void SetFirmware(std::string_view s) { SetString(kTypeFirmware, s); }
  void SetHostName(std::string_view s) { SetString(kTypeHostname, s); }
  void SetPlatform(std::string_view s) { SetString(kTypePlatform, s); }
  void SetModel(std::string_view s) { SetString(kTypeModel, s); }
  void SetAppVersion(std::string_view s) { SetString(kTypeAppVersion, s); }
  void SetID(std::string_view s) { SetString(kTypeID, s); }
  void SetMqttBroker(std::string_view s) { SetString(kTypeMqttBroker, s); }
  void SetWuvID(std::string_view s) { SetString(kTypeWuvID, s); }
  void SetMode(std::string_view s) { SetString(kTypeUptime, s); }
  void SetHwType(std::string_view s) { SetString(kTypeHwType, s); }

  pellix::Result<std::int32_t> UptimeSeconds() const { return ToInt32(kTypeUptime); }
  void SetUptimeSeconds(std::int64_t v) { SetInt(kTypeUptime, v); }
  pellix::Result<std::int64_t> Port() const { return ToInt(kTypePort); }
  void SetPort(std::int32_t v) { SetInt32(kTypePort, v); }
  pellix::Result<std::int64_t> Revision() const { return ToInt64(kTypeRevision); }
  pellix::Result<std::int64_t> UpTimestamp() const { return ToInt64(kTypeUpTimestamp); }
  pellix::Result<std::int64_t> StartTimeSeconds() const { return ToInt64(kTypeStartTimeSeconds); }
  void SetRevision(std::int64_t v) { SetInt64(kTypeRevision, v); }
  void SetUpTimestamp(std::int64_t v) { SetInt64(kTypeUpTimestamp, v); }
  void SetStartTimeSeconds(std::int64_t v) { SetInt64(kTypeStartTimeSeconds, v); }

  // Lower-case hexadecimal of type 16.
  pellix::Result<std::string> SystemID() const;
  // True unless the value's last byte is 1 (an empty value reads as adopted).
  pellix::Result<bool> Adopted() const;
  void SetAdopted(bool adopted);
  // Whether the first byte is 1 (an empty value reads as false).
  pellix::Result<bool> DefaultCredentials() const;
  // The last 16 bytes as a canonical lower-case UUID.
  pellix::Result<std::string> ControllerID() const;

 private:
  friend pellix::Result<Message> ParseMessage(std::string data, Addr addr);
  std::uint8_t version_ = 0;
  std::uint8_t cmd_ = 0;
  std::map<std::uint8_t, std::string_view> data_;
  Addr addr_;
  std::shared_ptr<const std::string> raw_;
  // Values set locally; shared with copies, never changed once stored.
  std::vector<std::shared_ptr<const std::string>> owned_;
};

// Parses one datagram; the message owns `data` and its values are views into it.
pellix::Result<Message> ParseMessage(std::string data, Addr addr);

// A message as the discovery manager keeps it: when it was received, and the message.
struct DiscoveryMessage : Message {
  std::chrono::system_clock::time_point receive_time{};
};

}  // namespace brevane::discovery
