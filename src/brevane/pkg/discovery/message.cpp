#include "brevane/pkg/discovery/message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include <fmt/format.h>

namespace brevane::discovery {
namespace {

std::uint64_t BigEndian(std::string_view b, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
  return v;
}

std::string Hex(std::string_view b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

const std::set<std::uint8_t>& KnownSet() {
  static const std::set<std::uint8_t> set(KnownTypes().begin(), KnownTypes().end());
  return set;
}

// Seconds as hours, minutes and seconds: "72h3m0s", "5m1s", "0s".
std::string SecondsText(std::int64_t s) {
  if (s == 0) return "0s";
  std::string sign = s < 0 ? "-" : "";
  std::uint64_t u = s < 0 ? static_cast<std::uint64_t>(-(s + 1)) + 1 : static_cast<std::uint64_t>(s);
  const std::uint64_t h = u / 3600, m = (u % 3600) / 60, sec = u % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

pellix::Error Absent() { return pellix::Error(kNotExists); }

}  // namespace

const std::vector<std::uint8_t>& KnownTypes() {
  static const std::vector<std::uint8_t> types{1, 2, 3, 10, 11, 12, 16, 20, 21, 22, 23, 33,
                                               34, 36, 35, 37, 38, 39, 40, 41, 10, 43, 44, 45};
  return types;
}

std::string Addr::String() const {
  if (!valid) return "<nil>";
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

pellix::Result<Addr> ParseAddr(std::string_view text) {
  const auto colon = text.rfind(':');
  auto bad = [&] { return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{:?} is no IPv4 address and port", text))); };
  if (colon == std::string_view::npos) return bad();
  const std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return bad();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return bad();
  Addr out{.port = static_cast<std::uint16_t>(port), .valid = true};
  std::memcpy(out.ip.data(), &a.s_addr, 4);
  return out;
}

std::string MacString(const HardwareAddr& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::string IPString(const IP& ip) { return fmt::format("{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]); }

IP IPv4Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

pellix::Result<Message> ParseMessage(std::string data, Addr addr) {
  const std::size_t n = data.size();
  if (n < 4) return pellix::Fail(pellix::Errorf("invalid format, less than 4: {}", n));
  Message m;
  m.raw_ = std::make_shared<const std::string>(std::move(data));
  const std::string_view b(*m.raw_);
  m.version_ = static_cast<std::uint8_t>(b[0]);
  m.cmd_ = static_cast<std::uint8_t>(b[1]);
  m.addr_ = addr;
  const std::size_t total = BigEndian(b.substr(2, 2), 2) + 4;
  if (total != n) return pellix::Fail(pellix::Errorf("invalid total {} and data length {}", total, n));
  std::size_t pos = 4;
  while (pos < total) {
    const auto type = static_cast<std::uint8_t>(b[pos]);
    if (pos + 3 > total) {
      return pellix::Fail(pellix::Errorf("invalid format, length does not match 1, pos: {}, {}", pos + 1, total));
    }
    const std::size_t len = BigEndian(b.substr(pos + 1, 2), 2);
    const std::size_t end = pos + 3 + len;
    if (end > total) {
      return pellix::Fail(pellix::Errorf("invalid format, length does not match 2, pos: {}, len: {}", pos + 3, len));
    }
    m.data_[type] = b.substr(pos + 3, len);
    pos = end;
  }
  return m;
}

std::string Message::Pack() const {
  std::string body;
  for (const auto& [type, value] : data_) {
    body += static_cast<char>(type);
    body += static_cast<char>((value.size() >> 8) & 0xff);
    body += static_cast<char>(value.size() & 0xff);
    body += value;
  }
  std::string out;
  out.reserve(4 + body.size());
  out += static_cast<char>(version_);
  out += static_cast<char>(cmd_);
  out += static_cast<char>((body.size() >> 8) & 0xff);
  out += static_cast<char>(body.size() & 0xff);
  out += body;
  return out;
}

bool Message::IsDiscoveryRequest() const { return cmd_ == 0 && version_ == 1 && data_.empty(); }
bool Message::IsDiscoveryResponse() const {
  return (cmd_ == 0 || cmd_ == 6) && !data_.empty() && (version_ == 1 || version_ == 2);
}
bool Message::IsBeacon() const { return cmd_ == 6; }

pellix::Result<std::string_view> Message::Bytes(std::uint8_t type) const {
  auto it = data_.find(type);
  if (it == data_.end()) return pellix::Fail(Absent());
  return it->second;
}

pellix::Result<std::string> Message::GetValue(std::uint8_t type) const {
  PX_ASSIGN_OR_RETURN(auto v, Bytes(type));
  return std::string(v);
}

void Message::SetString(std::uint8_t type, std::string_view text) {
  auto copy = std::make_shared<const std::string>(text);
  data_[type] = std::string_view(*copy);
  owned_.push_back(std::move(copy));
}

void Message::SetInt32(std::uint8_t type, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
  SetString(type, std::string_view(b, 4));
}

void Message::SetInt64(std::uint8_t type, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(u >> (56 - 8 * i));
  SetString(type, std::string_view(b, 8));
}

pellix::Result<std::int32_t> Message::ToInt32(std::uint8_t type) const {
  PX_ASSIGN_OR_RETURN(auto v, Bytes(type));
  if (v.size() < 4) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(BigEndian(v, 4)));
}

pellix::Result<std::int64_t> Message::ToInt64(std::uint8_t type) const {
  PX_ASSIGN_OR_RETURN(auto v, Bytes(type));
  if (v.size() < 8) return 0;
  return static_cast<std::int64_t>(BigEndian(v, 8));
}

pellix::Result<std::int64_t> Message::ToInt(std::uint8_t type) const {
  PX_ASSIGN_OR_RETURN(auto v, ToInt32(type));
  return static_cast<std::int64_t>(v);
}

std::map<std::uint8_t, std::string_view> Message::UnknownField() const {
  std::map<std::uint8_t, std::string_view> out;
  for (const auto& [type, value] : data_) {
    if (!KnownSet().contains(type)) out.emplace(type, value);
  }
  return out;
}

pellix::Result<HardwareAddr> Message::Mac() const {
  HardwareAddr mac{};
  if (auto one = data_.find(kTypeMac); one != data_.end()) {
    if (one->second.size() != 6) return pellix::Fail(pellix::Error(kParseFailed));
    std::copy_n(one->second.begin(), 6, mac.begin());
    return mac;
  }
  auto two = data_.find(kTypeMacAndIPv4);
  if (two == data_.end()) return pellix::Fail(Absent());
  if (two->second.size() != 10) return pellix::Fail(pellix::Error(kParseFailed));
  std::copy_n(two->second.begin(), 6, mac.begin());
  return mac;
}

pellix::Result<IP> Message::IPv4() const {
  auto two = data_.find(kTypeMacAndIPv4);
  if (two == data_.end()) return pellix::Fail(Absent());
  if (two->second.size() != 10) return pellix::Fail(pellix::Error(kParseFailed));
  const auto* p = reinterpret_cast<const std::uint8_t*>(two->second.data()) + 6;
  return IPv4Mapped(p[0], p[1], p[2], p[3]);
}

void Message::SetMacAndIPv4(const HardwareAddr& mac, const IP& ip) {
  std::string v(reinterpret_cast<const char*>(mac.data()), mac.size());
  v.append(reinterpret_cast<const char*>(ip.data()) + 12, 4);
  SetString(kTypeMacAndIPv4, v);
}

pellix::Result<std::string> Message::SystemID() const {
  PX_ASSIGN_OR_RETURN(auto v, Bytes(kTypeSystemID));
  return Hex(v);
}

pellix::Result<bool> Message::Adopted() const {
  PX_ASSIGN_OR_RETURN(auto v, Bytes(kTypeAdopted));
  if (v.empty()) return true;
  return static_cast<std::uint8_t>(v.back()) != 1;
}

void Message::SetAdopted(bool adopted) { SetString(kTypeAdopted, std::string(1, adopted ? '\0' : '\1')); }

pellix::Result<bool> Message::DefaultCredentials() const {
  PX_ASSIGN_OR_RETURN(auto v, Bytes(kTypeDefaultCredentials));
  return !v.empty() && static_cast<std::uint8_t>(v.front()) == 1;
}

pellix::Result<std::string> Message::ControllerID() const {
  auto v = Bytes(kTypeControllerID);
  if (!v) return pellix::Fail(pellix::Wrap(std::move(v).error(), "controller ID"));
  if (v->size() < 16) return pellix::Fail(pellix::Wrap(pellix::Error(kLengthIsNotEnough), "controller ID"));
  const std::string h = Hex(v->substr(v->size() - 16));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::string Message::String() const {
  std::string s = "message: from " + addr_.String() + "\n";
  s += fmt::format("Request: {}, Response: {}, Beacon: {}\n", IsDiscoveryRequest(), IsDiscoveryResponse(), IsBeacon());
  auto text = [&](std::string_view label, std::uint8_t type) {
    if (auto v = Bytes(type)) s += fmt::format("\t{}{}\n", label, *v);
  };
  if (auto mac = Mac()) s += "\tmac: " + MacString(*mac) + "\n";
  if (auto ip = IPv4()) s += "\tip: " + IPString(*ip) + "\n";
  text("firmware: ", kTypeFirmware);
  text("hostname: ", kTypeHostname);
  text("platform: ", kTypePlatform);
  if (auto up = ToInt32(kTypeUptime)) s += "\tuptime:" + SecondsText(*up) + "\n";
  if (auto id = SystemID()) s += "\tSystemId: " + *id + "\n";
  text("Model: ", kTypeModel);
  if (auto a = Adopted()) s += fmt::format("\tAdopted: {}\n", *a);
  text("Id: ", kTypeID);
  text("MqttBroker: ", kTypeMqttBroker);
  if (auto r = ToInt64(kTypeRevision)) s += fmt::format("\tRevision: {}\n", *r);
  if (auto p = Port()) s += fmt::format("\tPort: {}\n", *p);
  text("LocationId: ", kTypeLocationID);
  if (auto c = ControllerID()) s += "\tControllerId: " + *c + "\n";
  for (const auto& [type, value] : UnknownField()) {
    std::vector<std::string> bytes;
    for (unsigned char c : value) bytes.push_back(std::to_string(c));
    s += fmt::format("\tUnknown {}([{}])\n", type, fmt::join(bytes, " "));
  }
  return s;
}

}  // namespace brevane::discovery
