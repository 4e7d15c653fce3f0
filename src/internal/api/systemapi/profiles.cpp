/*
 * Turns the model data file into a map from system id to profile, and a profile into the JSON for
 * its specs and its front-panel layout. ModelTable::Load reads the file and passes the text to
 * Parse, which gives up the whole table at the first entry that does not fit. ModelSpecs takes its
 * facts from SpecTable, while DeviceLayout renders the short strings of LayoutRows through
 * Element. An unknown id travels as an empty optional from ProfileOf into these functions, and
 * each has an answer for it. A new profile needs a row in SpecTable, a case in LayoutRows and a
 * wider letter range in ProfileNamed.
 */
#include "internal/api/systemapi/profiles.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <boost/json.hpp>

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;

// SpecTable fills this by position, so the order of the members matters: two of the adjacent bools
// swapped would still compile and give wrong specs. The views point at string literals and never
// dangle.
struct Specs {
  std::string_view file_system;
  bool multiple_pools, ssd_cache, ssd_disk, global_hot_spare;
  std::vector<std::string_view> prefer, displayable;
  std::vector<std::pair<std::string_view, int>> group_limit;
  int slot_count;
  bool encryption;
};

const std::vector<std::string_view> kWide = {"raid5", "raid6", "raid10"};
const std::vector<std::string_view> kWideShown = {"raid1", "raid5", "raid6", "raid10"};
// A level without an entry has no limit in the answer: here raid5 and raid6 are left open, while
// kEachLimit holds all four levels to one group.
const std::vector<std::pair<std::string_view, int>> kWideLimit = {{"raid1", 1}, {"raid10", 1}};
const std::vector<std::pair<std::string_view, int>> kEachLimit = {{"raid1", 1}, {"raid5", 1}, {"raid6", 1}, {"raid10", 1}};
const std::vector<std::string_view> kZ = {"raidz1", "raidz2", "raidz3", "mirror"};

// Built on the first call, by copying the lists above. Those are globals set up at program start,
// so the first call must not come from another file's static initialiser, which could run before
// them.
const std::map<Profile, Specs>& SpecTable() {
  static const std::map<Profile, Specs> t = {
      {Profile::kA, {"Btrfs", true, false, true, true, kWide, kWideShown, kWideLimit, 7, true}},
      {Profile::kB, {"Btrfs", false, false, false, false, {"raid1"}, {"raid1"}, {{"raid1", 1}}, 2, true}},
      {Profile::kC, {"Btrfs", true, true, true, true, kWide, kWideShown, kWideLimit, 8, true}},
      {Profile::kD, {"ZFS", true, true, true, true, kZ, kZ, {}, 16, true}},
      {Profile::kE, {"Btrfs", true, true, false, false, kWide, kWideShown, kEachLimit, 4, true}},
      {Profile::kF, {"Btrfs", true, true, true, false, kWide, kWideShown, kEachLimit, 4, true}},
  };
  return t;
}

// A layout row as text: "lcd", "slot:N", "cache:N", "net:NAME:KIND", "usb:N"; a row's
// cluster of ports follows "|".
struct Row {
  std::vector<std::string_view> items;
  std::vector<std::string_view> cluster;
};

// Splits a run of slots into rows: Slots(1, 8, 4) gives slots 1 to 4 and 5 to 8, and a last row
// may be shorter. It needs from >= 1, to <= 16 and per_row > 0, since the name table ends at 16
// and the loop steps by per_row.
std::vector<Row> Slots(int from, int to, int per_row) {
  // Row holds string views, so the text they point at has to outlive the rows. The static vector
  // is never changed after it is built, which keeps the views valid.
  static std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int i = 1; i <= 16; ++i) n.push_back("slot:" + std::to_string(i));
    return n;
  }();
  std::vector<Row> rows;
  for (int i = from; i <= to; i += per_row) {
    Row r;
    for (int k = i; k < i + per_row && k <= to; ++k) r.items.push_back(names[static_cast<std::size_t>(k - 1)]);
    rows.push_back(std::move(r));
  }
  return rows;
}

// The slot items of a profile add up to its slot_count in SpecTable, for kA 3 + 4 = 7, and cache
// rows stand exactly where ssd_cache is true. The two tables are kept in step by hand.
std::vector<Row> LayoutRows(Profile p) {
  switch (p) {
    case Profile::kA:
      return {{{"lcd", "slot:1", "slot:2", "slot:3"}, {"net:enp0s1:ethernet", "net:enp0s2:sfp+"}},
              {{"slot:4", "slot:5", "slot:6", "slot:7"}, {}}};
    case Profile::kB: return {{{"slot:1", "slot:2"}, {"net:eth0:ethernet", "usb:1"}}};
    case Profile::kC: {
      auto rows = Slots(1, 8, 4);
      rows.push_back({{"cache:1", "cache:2"}, {"net:enp0s0:ethernet", "net:enp0s1:sfp+", "net:enp0s2:sfp+"}});
      return rows;
    }
    case Profile::kD: {
      auto rows = Slots(1, 16, 4);
      rows.push_back({{"cache:1", "cache:2"}, {"net:eth0:ethernet", "net:eth1:sfp28", "net:eth2:sfp28"}});
      return rows;
    }
    case Profile::kE: {
      auto rows = Slots(1, 4, 4);
      rows.push_back({{"cache:1", "cache:2"}, {"net:eth0:ethernet", "usb:1"}});
      return rows;
    }
    case Profile::kF: {
      auto rows = Slots(1, 4, 4);
      rows.push_back({{"cache:1", "cache:2"}, {"net:enp0s0:ethernet", "net:enp0s1:sfp+", "net:enp0s2:sfp+"}});
      return rows;
    }
  }
  return {};
}

// Splits at colons: "net:eth0:ethernet" becomes "net", "eth0", "ethernet". The push after the loop
// adds the last part, so parts[0] exists even for "lcd". An unrecognised kind is treated as a
// network port and needs three parts. Ids stay strings.
json::object Element(std::string_view item) {
  std::vector<std::string> parts;
  std::string cur;
  for (char ch : item) {
    if (ch == ':') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  parts.push_back(cur);
  const std::string& kind = parts[0];
  if (kind == "lcd") return {{"type", "lcd"}};
  if (kind == "slot") return {{"type", "slot"}, {"slotId", parts[1]}};
  if (kind == "cache") return {{"type", "cacheSlot"}, {"slotId", parts[1]}};
  if (kind == "usb") return {{"type", "usb"}, {"portId", parts[1]}};
  return {{"type", "network"}, {"interfaceName", parts[1]}, {"interface", parts[2]}};
}

// The letter's distance from 'A' is the enum value: 'D' - 'A' = 3 is kD. This holds only while the
// enumerators stay in letter order without gaps. Lower-case letters are refused.
std::optional<Profile> ProfileNamed(std::string_view s) {
  if (s.size() != 1 || s[0] < 'A' || s[0] > 'F') return std::nullopt;
  return static_cast<Profile>(s[0] - 'A');
}

}  // namespace

pellix::Result<ModelTable> ModelTable::Parse(std::string_view text) {
  boost::system::error_code ec;
  // With the error code passed in, malformed text is reported through ec and becomes a failed
  // Result instead of an exception.
  json::value doc = json::parse(text, ec);
  if (ec) return pellix::Failf("model table: {}", ec.message());
  const auto* models = doc.is_object() ? doc.as_object().if_contains("models") : nullptr;
  if (models == nullptr || !models->is_array()) return pellix::Failf("model table: no \"models\" list");
  std::map<std::int64_t, ModelEntry> out;
  for (const auto& m : models->as_array()) {
    const auto* o = m.if_object();
    const auto* id = o ? o->if_contains("sysid") : nullptr;
    const auto* prof = o ? o->if_contains("profile") : nullptr;
    // An entry that is no object leaves o, id and prof null and returns here, so o can be used
    // freely below. The id must be a JSON integer within the int64 range: "1" and 1.0 are both
    // refused.
    if (id == nullptr || !id->is_int64() || prof == nullptr || !prof->is_string()) {
      return pellix::Failf("model table: an entry without an integer \"sysid\" and a \"profile\"");
    }
    auto p = ProfileNamed(prof->as_string());
    if (!p) return pellix::Failf("model table: unknown profile {}", std::string_view(prof->as_string()));
    ModelEntry e{.profile = *p};
    // The optional members are taken only when they are strings; with another type they stay empty
    // and the entry is still accepted.
    if (const auto* v = o->if_contains("model"); v && v->is_string()) e.model = v->as_string();
    if (const auto* v = o->if_contains("assetBundle"); v && v->is_string()) {
      e.asset_bundle = v->as_string();
      // The bundle has to be one path component, because it names a folder under the bundle root.
      // "../etc" fails on the slash; "." and ".." have none and are checked separately, as they
      // would mean the root itself or its parent.
      if (e.asset_bundle.find('/') != std::string::npos || e.asset_bundle == ".." || e.asset_bundle == ".") {
        return pellix::Failf("model table: asset bundle {} is no folder name", e.asset_bundle);
      }
    }
    if (const auto* v = o->if_contains("guid"); v && v->is_string()) e.guid = v->as_string();
    // emplace does not replace an existing entry, so a false second means that the id was already
    // there. The table is refused rather than letting one of the two entries win.
    if (!out.emplace(id->as_int64(), std::move(e)).second) {
      return pellix::Failf("model table: system id {} listed twice", id->as_int64());
    }
  }
  return ModelTable(std::move(out));
}

pellix::Result<ModelTable> ModelTable::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return pellix::Failf("model table {}: cannot open", path);
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file arrives here as empty text, which Parse refuses. Parse knows no file name, so
  // the path is added to its error below.
  auto t = Parse(text.str());
  if (!t) return pellix::Fail(pellix::Wrapf(t.error(), "{}", path));
  return t;
}

std::optional<ModelEntry> ModelTable::Find(std::int64_t sysid) const {
  auto it = models_.find(sysid);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

std::optional<Profile> ModelTable::ProfileOf(std::int64_t sysid) const {
  auto e = Find(sysid);
  if (!e) return std::nullopt;
  return e->profile;
}

utils::ModelIDs ModelTable::ModelIDs() const {
  utils::ModelIDs out;
  for (const auto& [id, e] : models_) {
    // Models without a code are left out, so a lookup in the result finds no entry instead of an
    // empty code. GUIDs does the same with its field.
    if (!e.model.empty()) out[id] = e.model;
  }
  return out;
}

std::map<std::int64_t, std::string> ModelTable::GUIDs() const {
  std::map<std::int64_t, std::string> out;
  for (const auto& [id, e] : models_) {
    if (!e.guid.empty()) out[id] = e.guid;
  }
  return out;
}

json::value ModelSpecs(std::optional<Profile> profile) {
  // The answer for an unknown model has the same keys as a known one, but null lists. A known
  // profile without limits, such as kD, gives an empty object for raidGroupCountLimit instead, so
  // the two can be told apart.
  json::object storage{{"fileSystem", ""},         {"multiplePools", false},        {"ssdCache", false},
                       {"ssdDisk", false},         {"globalHotSpare", false},       {"preferRaidLevels", nullptr},
                       {"displayableRaidLevels", nullptr}, {"raidGroupCountLimit", nullptr}, {"slotCount", 0}};
  bool encryption = false;
  if (profile) {
    const Specs& s = SpecTable().at(*profile);
    auto list = [](const std::vector<std::string_view>& v) {
      json::array a;
      for (auto x : v) a.emplace_back(x);
      return a;
    };
    json::object limit;
    for (auto [level, n] : s.group_limit) limit[level] = n;
    storage = {{"fileSystem", s.file_system},
               {"multiplePools", s.multiple_pools},
               {"ssdCache", s.ssd_cache},
               {"ssdDisk", s.ssd_disk},
               {"globalHotSpare", s.global_hot_spare},
               {"preferRaidLevels", list(s.prefer)},
               {"displayableRaidLevels", list(s.displayable)},
               {"raidGroupCountLimit", std::move(limit)},
               {"slotCount", s.slot_count}};
    encryption = s.encryption;
  }
  return json::object{{"storage", std::move(storage)}, {"encryption", encryption}};
}

json::value DeviceLayout(std::optional<Profile> profile) {
  if (!profile) return nullptr;
  json::array data;
  for (const Row& r : LayoutRows(*profile)) {
    json::array row;
    for (auto item : r.items) row.push_back(Element(item));
    // The ports go in as one nested array after the row's own items. The first row of kA has lcd
    // and three slots at 0 to 3 and its cluster at 4; the second row has no ports and gets no
    // empty array.
    if (!r.cluster.empty()) {
      json::array cluster;
      for (auto item : r.cluster) cluster.push_back(Element(item));
      row.push_back(std::move(cluster));
    }
    data.push_back(std::move(row));
  }
  return json::object{{"version", "v1"}, {"data", std::move(data)}};
}

// Has to agree with the "usb:1" items in LayoutRows, which only kB and kE have. An empty optional
// gives false before it is dereferenced.
bool HasUSBPort(std::optional<Profile> profile) {
  return profile && (*profile == Profile::kB || *profile == Profile::kE);
}

}  // namespace tavix::api::systemapi
