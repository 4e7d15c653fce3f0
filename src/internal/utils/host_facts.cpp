/*
 * Answers questions about the console in two ways: by working on text alone (addresses, host
 * names, versions) and by asking a source outside, either the network manager passed in or the
 * modinfo and dpkg-query programs. GetNetworkInterfaces goes from system id to model name to a
 * fixed port table, then fills in what the manager reports for each port. IsValidHostname turns
 * each non-ASCII label into code points and then Punycode before one pattern judges the whole
 * name. CheckDebianPackageVersion cuts the version out of the tool's output and leaves the verdict
 * to CompareVersion. Nothing is kept between calls but constant tables built on first use.
 */
#include "internal/utils/host_facts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <regex>

#include <boost/json.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pellix/process/process.h"

namespace tavix::utils {

namespace {

// The pointers refer to string literals, so a row owns nothing and can be copied freely.
struct Port {
  const char* name;
  const char* type;
  const char* max_speed;
};

// Built once, at the first call, and the same object is returned each time. The caller depends on
// that when it compares an iterator from one call with end() from another. The order of a model's
// rows is the order of the records handed out.
const std::map<std::string, std::vector<Port>>& ModelPorts() {
  static const std::map<std::string, std::vector<Port>> ports = {
      {"M1", {{"enp0s2", "ethernet", "10 GbE"}}},
      {"M2", {{"enp0s1", "ethernet", "GbE"}, {"enp0s2", "sfp+", "10 GbE"}}},
      {"M3", {{"eth0", "ethernet", "2.5 GbE"}}},
      {"M4", {{"eth0", "ethernet", "2.5 GbE"}}},
      {"M5", {{"eth0", "ethernet", "2.5 GbE"}}},
      {"M6", {{"eth0", "ethernet", "2.5 GbE"}}},
      {"M7", {{"enp0s0", "ethernet", "10 GbE"}, {"enp0s1", "sfp+", "10 GbE"}, {"enp0s2", "sfp+", "10 GbE"}, {"lag0", "aggregate-sfp+", "10 GbE"}}},
      {"M8", {{"eth0", "ethernet", "10 GbE"}, {"eth1", "sfp28", "25 GbE"}, {"eth2", "sfp28", "25 GbE"}, {"lag0", "aggregate-sfp28", "25 GbE"}}},
      {"M9", {{"enp0s0", "ethernet", "GbE"}, {"enp0s1", "sfp+", "10 GbE"}, {"enp0s2", "sfp+", "10 GbE"}, {"lag0", "aggregate-sfp+", "10 GbE"}}},
  };
  return ports;
}

// Without the early return, a text of blanks alone would reach substr with npos as its start,
// which throws.
std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// RFC 3492 Punycode of one label (code points), without the "xn--" prefix.
bool Punycode(const std::u32string& input, std::string& out) {
  // These values belong to the encoding itself: changing one gives labels that no other decoder
  // reads back.
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  // 0 to 25 become a to z and 26 to 35 become 0 to 9, so 27 gives '1'.
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  // Picks the bias for the next number from the size of the last one, so that the usual sizes take
  // few digits. The first delta is divided by far more because it also covers the jump from 128 up
  // to the script in use.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  std::uint32_t n = 128, delta = 0, bias = 72;
  std::size_t h = 0;
  for (char32_t c : input) {
    if (c < 128) out += static_cast<char>(c);
  }
  // The length of out is taken as the count of ASCII characters copied, so out must come in empty.
  const std::size_t b = out.size();
  h = b;
  if (b > 0) out += '-';
  while (h < input.size()) {
    // Each round handles the smallest code point not yet written. One is left as long as h is
    // below the input size, so m is always found.
    std::uint32_t m = UINT32_MAX;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Tested by division beforehand, since the product on the next line could itself wrap around.
    if ((m - n) > (UINT32_MAX - delta) / (h + 1)) return false;
    delta += (m - n) * static_cast<std::uint32_t>(h + 1);
    n = m;
    for (char32_t c : input) {
      // A smaller code point is already in the output, so it counts as one more place passed
      // before the insertion.
      if (c < n && ++delta == 0) return false;
      if (c == n) {
        // Writes delta as digits of varying base, lowest first; a digit below its threshold t ends
        // the number. For "bücher", delta is (252 - 128) * 6 + 1 = 745, which gives the digits 10,
        // 21 and 0, so the label becomes "bcher-kva".
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit(q);
        bias = adapt(delta, static_cast<std::uint32_t>(h + 1), h == b);
        delta = 0;
        ++h;
      }
    }
    // Carries the places after the last insertion into the next round, which starts at the
    // following code point.
    ++delta;
    ++n;
  }
  return true;
}

// UTF-8 to code points; false for malformed input.
bool Decode(std::string_view s, std::u32string& out) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte in this place gives 0 and is refused.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the payload bits of the first byte. C3 BC gives 3, then (3 << 6) | 0x3C = 0xFC.
    char32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
    for (int k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    out += cp;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

}  // namespace

// boost::json::value_from finds this by argument-dependent lookup, so it has to stay in the
// namespace of NetworkInterface. A port without a connection still carries linkSpeed, as an empty
// text.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const NetworkInterface& n) {
  brevane::jsonwire::Writer(v)
      .Always("interface", n.interface)
      .Always("interfaceName", n.interface_name)
      .Always("connected", n.connected)
      .Always("maxSpeed", n.max_speed)
      .Always("linkSpeed", n.link_speed)
      .OmitEmpty("address", n.address)
      .OmitEmpty("mac", n.mac);
}

// Matches exact values only, with no rounding to the nearest speed. The spelling is that of the
// port table, so a port running at its full rate shows equal maxSpeed and linkSpeed.
std::string SpeedText(std::int64_t mbits) {
  switch (mbits) {
    case 10: return "MbE";
    case 100: return "FE";
    case 1000: return "GbE";
    case 2500: return "2.5 GbE";
    case 5000: return "5 GbE";
    case 10000: return "10 GbE";
    case 25000: return "25 GbE";
    case 100000: return "100 GbE";
    default: return "";
  }
}

std::vector<NetworkInterface> GetNetworkInterfaces(std::int64_t system_id, const ModelIDs& models,
                                                   const brevane::network::Manager* network) {
  std::vector<NetworkInterface> out;
  if (network == nullptr) return out;
  auto model = models.find(system_id);
  if (model == models.end()) return out;
  auto ports = ModelPorts().find(model->second);
  if (ports == ModelPorts().end()) return out;
  // Both are read once before the loop, so all ports are described from the same answers. Without
  // facts the ports are still listed, as not connected.
  const auto facts = network->Network();
  const auto clients = network->ClientNetworks();
  for (const Port& p : ports->second) {
    NetworkInterface n{.interface = p.type, .interface_name = p.name, .max_speed = p.max_speed};
    if (facts) {
      if (auto it = facts->Interfaces.find(p.name); it != facts->Interfaces.end()) {
        for (const auto& a : it->second) {
          // The first IPv4 entry decides, and address and mac come from that same entry. A port
          // with only IPv6 addresses stays unconnected.
          if (a.Family != "IPv4") continue;
          n.connected = true;
          n.address = a.Address;
          n.mac = a.Mac;
          break;
        }
      }
    }
    if (n.connected) {
      for (const auto& c : clients) {
        if (c.Name == p.name) {
          n.link_speed = SpeedText(c.LinkSpeed);
          break;
        }
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

bool IsLoopbackIP(std::string_view text) {
  std::string ip(text);
  // "[]" keeps its brackets and then fails to parse as either kind of address.
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

bool IsValidIP(std::string_view text) {
  // inet_pton reads up to a terminating NUL, which a string_view need not have.
  const std::string s(text);
  in_addr a4{};
  in6_addr a6{};
  return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

bool IsValidHostname(std::string_view text) {
  // Every code point (at most 4 bytes) gives at least one byte of the ASCII form, so a
  // longer text cannot fit in 255; the label encoding costs the square of its length.
  if (text.empty() || text.size() > 4 * 255) return false;
  // Static because compiling the pattern costs much more than using it. It asks for at least one
  // character in each label, which is what refuses "a..b" and a dot at the end.
  static const std::regex kPattern(R"(^(?:(?:[a-z0-9]|[a-z0-9][a-z0-9\-]*[a-z0-9])\.)*(?:[a-z0-9]|[a-z0-9][a-z0-9\-]*[a-z0-9])$)");
  std::string ascii;
  for (std::size_t from = 0;;) {
    const auto dot = text.find('.', from);
    const std::string_view label = text.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      ascii += label;
    } else {
      std::u32string points;
      std::string encoded;
      if (!Decode(label, points) || !Punycode(points, encoded)) return false;
      // "bücher.example" is judged as "xn--bcher-kva.example".
      ascii += "xn--" + encoded;
    }
    if (dot == std::string_view::npos) break;
    ascii += '.';
    from = dot + 1;
  }
  // Has to come before the pattern and the letter test, which both know only a to z.
  std::transform(ascii.begin(), ascii.end(), ascii.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The size is tested first, so the pattern never runs on more than 255 bytes.
  if (ascii.size() > 255 || !std::regex_match(ascii, kPattern)) return false;
  const std::string first = ascii.substr(0, ascii.find('.'));
  return std::any_of(first.begin(), first.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

int CompareVersion(std::string_view a, std::string_view b) {
  // Gives at least one part, even for an empty text, and keeps empty parts between dots.
  auto split = [](std::string_view s) {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
      const auto dot = s.find('.', from);
      parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
      if (dot == std::string_view::npos) return parts;
      from = dot + 1;
    }
  };
  auto number = [](std::string_view p) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The whole part must be digits that fit in 64 bits; "75a" stops before its end and is no
    // number.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    return v;
  };
  const auto pa = split(a), pb = split(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::string_view x = i < pa.size() ? pa[i] : std::string_view(), y = i < pb.size() ? pb[i] : std::string_view();
    auto nx = i < pa.size() ? number(x) : std::optional<std::uint64_t>(0);
    auto ny = i < pb.size() ? number(y) : std::optional<std::uint64_t>(0);
    // When one side has run out, the longer one is greater, so "2.1.x" comes after "2.1".
    // Otherwise the bytes decide: "75a" is greater than "75".
    if (!nx || !ny) {
      if (i >= pa.size()) return -1;
      if (i >= pb.size()) return 1;
      const int c = x.compare(y);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (*nx != *ny) return *nx < *ny ? -1 : 1;
  }
  return 0;
}

// modinfo looks among the modules installed for the kernel, so true does not mean that the module
// is loaded.
bool HostTools::CheckKernelModule(const std::string& module) const {
  auto done = pellix::process::Run(pellix::Context::Background(),
                                   {.name = "modinfo", .args = {module}, .search_dirs = search_dirs, .output_limit = 1 << 20});
  return done && done->status.Success();
}

bool HostTools::CheckDebianPackageInstalled(const std::string& package) const {
  auto out = pellix::process::RunOutput(pellix::Context::Background(), {.name = "dpkg-query",
                                                                         .args = {"-W", "--showformat=${Status}", "--", package},
                                                                         .search_dirs = search_dirs,
                                                                         .output_limit = 1 << 20});
  // The whole status is compared because dpkg-query also succeeds for a removed package whose
  // configuration files are left, with "deinstall ok config-files". The "--" before the name keeps
  // a name starting with a dash from being read as an option.
  return out && Trim(*out) == "install ok installed";
}

bool HostTools::CheckDebianPackageVersion(const std::string& package, const std::string& lowest) const {
  auto out = pellix::process::RunOutput(pellix::Context::Background(), {.name = "dpkg-query",
                                                                         .args = {"-W", "--showformat=${Status} ${Version}", "--", package},
                                                                         .search_dirs = search_dirs,
                                                                         .output_limit = 1 << 20});
  if (!out) return false;
  const std::string text = Trim(*out);
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    const auto sp = text.find(' ', from);
    parts.push_back(text.substr(from, sp == std::string::npos ? std::string::npos : sp - from));
    if (sp == std::string::npos) break;
    from = sp + 1;
  }
  // The count is tested first, since the indexing here and below needs three status words and a
  // version.
  if (parts.size() < 4 || parts[0] != "install" || parts[1] != "ok" || parts[2] != "installed") return false;
  std::string version = parts[3];
  // Drops the epoch and the Debian revision: "2:2.1.75-1" becomes "2.1.75". The revision starts at
  // the last dash, as the upstream version may hold dashes of its own.
  if (auto colon = version.find(':'); colon != std::string::npos) version = version.substr(colon + 1);
  if (auto dash = version.rfind('-'); dash != std::string::npos) version = version.substr(0, dash);
  return CompareVersion(version, lowest) >= 0;
}

}  // namespace tavix::utils
