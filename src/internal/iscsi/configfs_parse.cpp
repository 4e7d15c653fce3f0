/*
 * Turns text from the kernel target and from the metadata attribute into values, and the metadata
 * record back into text, without touching files itself. The functions share no state.
 * EncodeLUNMetadata and DecodeLUNMetadata must use the same key names, because the one reads what
 * the other wrote.
 */
#include "internal/iscsi/configfs_parse.h"

#include <charconv>

#include <boost/json.hpp>

namespace tavix::iscsi {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::size_t kMaxSessionLine = 64 * 1024;

}  // namespace

// In "SectorSize: 512 Size: 7" the key is first found inside "SectorSize: ", where the character
// before it is "r", so the search moves on and returns 7.
std::optional<std::int64_t> ParseInfoSize(std::string_view info) {
  constexpr std::string_view kKey = "Size: ";
  for (std::size_t pos = info.find(kKey); pos != std::string_view::npos; pos = info.find(kKey, pos + 1)) {
    if (pos != 0 && !IsSpace(info[pos - 1])) continue;
    std::size_t end = pos + kKey.size();
    while (end < info.size() && IsDigit(info[end])) ++end;
    // A key with no digit right behind it, as in "Size: abc", is passed over and the search goes
    // on. A number too large for 64 bits ends the search instead.
    if (end == pos + kKey.size()) continue;
    std::int64_t v = 0;
    const char* first = info.data() + pos + kKey.size();
    auto [p, ec] = std::from_chars(first, info.data() + end, v);
    if (ec != std::errc() || p != info.data() + end) return std::nullopt;  // the first match decides
    return v;
  }
  return std::nullopt;
}

// Duplicates are kept. One line over the limit fails the whole call, and the names read before it
// are discarded.
pellix::Result<std::vector<std::string>> ParseStaticSessions(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // The length is measured before trimming, so white space counts towards the limit.
    if (line.size() > kMaxSessionLine)
      return pellix::Fail(pellix::Error("failed to read static_sessions file: token too long"));
    while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
    std::string name;
    for (char c : line)
      if (c != '\0') name.push_back(c);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::string EncodeLUNMetadata(const LUNMetadata& m) {
  // boost::json::object keeps insertion order.
  boost::json::object o;
  o["id"] = m.id;
  o["name"] = m.name;
  o["drive_name"] = m.drive_name;
  o["storage_pool_id"] = m.storage_pool_id;
  o["quota_gb"] = m.quota_gb;
  o["provision_type"] = m.provision_type;
  o["data_sync"] = m.data_sync;
  o["record_size"] = m.record_size;
  o["compression_level"] = m.compression_level;
  o["emulate_tpu"] = m.emulate_tpu;
  o["emulate_tpws"] = m.emulate_tpws;
  return boost::json::serialize(o);
}

pellix::Result<LUNMetadata> DecodeLUNMetadata(std::string_view json) {
  auto fail = [](std::string why) {
    return pellix::Fail(pellix::Error("failed to unmarshal LUN metadata: " + why));
  };
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return fail(ec.message());
  // Text such as [] or "x" is valid JSON and passes the parser, so the kind of the top value needs
  // its own check.
  if (!v.is_object()) return fail("not a JSON object");
  LUNMetadata m;
  for (const auto& [key, val] : v.as_object()) {
    std::string* text = nullptr;
    if (key == "id") text = &m.id;
    else if (key == "name") text = &m.name;
    else if (key == "drive_name") text = &m.drive_name;
    else if (key == "storage_pool_id") text = &m.storage_pool_id;
    else if (key == "provision_type") text = &m.provision_type;
    else if (key == "data_sync") text = &m.data_sync;
    else if (key == "record_size") text = &m.record_size;
    else if (key == "compression_level") text = &m.compression_level;
    else if (key == "emulate_tpu") text = &m.emulate_tpu;
    else if (key == "emulate_tpws") text = &m.emulate_tpws;
    // `text` points to the member that the key names and stays null for other keys. A JSON null
    // leaves the member at its default.
    if (text) {
      if (val.is_null()) continue;
      if (!val.is_string()) return fail(std::string("field ") + std::string(key) + " is not a string");
      *text = std::string(val.as_string());
    } else if (key == "quota_gb") {
      if (val.is_null()) continue;
      // Strings, fractions and integers above the signed 64-bit range are refused rather than
      // converted.
      if (val.is_int64()) m.quota_gb = val.as_int64();
      else return fail("field quota_gb is not a 64-bit integer");
    }
  }
  return m;
}

}  // namespace tavix::iscsi
