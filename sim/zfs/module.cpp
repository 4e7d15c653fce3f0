#include "sim/zfs/module.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tavsim::zfs {

namespace json = boost::json;

namespace {

std::string Str(const json::object& o, std::string_view key, std::string fallback = "") {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : fallback;
}

std::uint64_t U64(const json::object& o, std::string_view key, std::uint64_t fallback = 0) {
  const auto* v = o.if_contains(key);
  if (v && v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  if (v && v->is_uint64()) return v->as_uint64();
  return fallback;
}

const json::array& Array(const json::object& o, std::string_view key) {
  static const json::array kEmpty;
  const auto* v = o.if_contains(key);
  return v && v->is_array() ? v->as_array() : kEmpty;
}

const json::object& Object(const json::object& o, std::string_view key) {
  static const json::object kEmpty;
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? v->as_object() : kEmpty;
}

bool IsZfsStack(const json::object& doc) { return Str(Object(doc, "fwstorage"), "stack") == "zfs"; }

std::vector<json::object> Zpools(const json::object& doc) {
  std::vector<json::object> out;
  for (const auto& p : Array(doc, "pools"))
    if (p.is_object() && Str(p.as_object(), "fsType") == "zfs") out.push_back(p.as_object());
  return out;
}

// A stable GUID for a name that has none.
std::uint64_t GuidOf(std::string_view name) { return std::hash<std::string_view>{}(name) >> 1; }

struct DiskInfo {
  std::string state = "ONLINE";
  std::string aux;
  std::uint64_t size = 0;
};

std::map<std::string, DiskInfo> DisksByID(const json::object& doc) {
  std::map<std::string, DiskInfo> out;
  for (const auto& d : Array(doc, "disks")) {
    if (!d.is_object()) continue;
    auto id = Str(d.as_object(), "byId");
    if (id.empty()) continue;
    out[id] = {Str(d.as_object(), "zfsState", "ONLINE"), Str(d.as_object(), "zfsAux"), U64(d.as_object(), "size")};
  }
  return out;
}

json::object DiskVdev(const std::string& key, const std::string& by_id, const std::map<std::string, DiskInfo>& disks) {
  auto it = disks.find(by_id);
  std::string state = it == disks.end() ? "REMOVED" : it->second.state;
  return {{"name", key},
          {"state", state},
          {"aux", it == disks.end() ? std::string() : it->second.aux},
          {"vdev_type", "disk"},
          {"class", ""},
          {"guid", GuidOf(key)},
          {"rep_dev_size", it == disks.end() ? 0 : it->second.size},
          {"read_errors", 0},
          {"write_errors", 0},
          {"checksum_errors", 0},
          {"path", "/dev/disk/by-id/" + key},
          {"vdevs", json::object{}}};
}

std::size_t Parity(const std::string& type, std::size_t children) {
  if (type == "raidz1") return 1;
  if (type == "raidz2") return 2;
  if (type == "raidz3") return 3;
  if (type == "mirror") return children == 0 ? 0 : children - 1;
  return 0;
}

// The top-level vdevs of one class, keyed by name, and whether any is degraded or lost.
json::object TopVdevs(const json::array& groups, const std::map<std::string, DiskInfo>& disks, std::uint64_t used,
                      std::uint64_t total, bool& degraded, bool& lost) {
  json::object out;
  std::size_t index = 0;
  for (const auto& gv : groups) {
    if (!gv.is_object()) continue;
    const auto& g = gv.as_object();
    const auto type = Str(g, "type", "raidz1");
    const auto name = fmt::format("{}-{}", type, index++);
    json::object children;
    std::size_t bad = 0;
    for (const auto& d : Array(g, "disks")) {
      if (!d.is_string()) continue;
      const std::string by_id(d.as_string());
      const auto key = by_id + "-part5";
      auto child = DiskVdev(key, by_id, disks);
      if (child["state"] != "ONLINE") ++bad;
      children[key] = std::move(child);
    }
    std::string state = "ONLINE";
    if (bad > Parity(type, children.size())) {
      state = "UNAVAIL";
      lost = true;
    } else if (bad > 0) {
      state = "DEGRADED";
      degraded = true;
    }
    out[name] = json::object{{"name", name},
                             {"state", state},
                             {"aux", ""},
                             {"vdev_type", type},
                             {"class", ""},
                             {"guid", U64(g, "guid", GuidOf(name))},
                             {"alloc_space", used},
                             {"def_space", total},
                             {"total_space", total},
                             {"read_errors", 0},
                             {"write_errors", 0},
                             {"checksum_errors", 0},
                             {"vdevs", std::move(children)}};
  }
  return out;
}

std::uint64_t RandomGuid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return rng() >> 1;
}

constexpr std::string_view kPart = "-part5";

// A cache device of a zpool's "l2cache": a partition made by cache-disk init
// ("<byId>-partN"), or a whole SSD seeded as such (shown as "<byId>-part1").
struct CacheDevice {
  std::string key;    // the name in the status
  std::string by_id;  // the SSD's
};
CacheDevice CacheDeviceOf(const std::string& entry) {
  const auto at = entry.rfind("-part");
  if (at != std::string::npos && at > 0) return {entry, entry.substr(0, at)};
  return {entry + "-part1", entry};
}

// "raidz1:a-part5 b-part5" → the type and the members' disk ids.
struct VdevSpec {
  std::string type;
  std::vector<std::string> by_ids;
};
pellix::Result<VdevSpec> ParseVdevSpec(const std::string& spec) {
  auto colon = spec.find(':');
  if (colon == std::string::npos) return pellix::Failf("vdev spec {:?} has no type", spec);
  VdevSpec out{spec.substr(0, colon), {}};
  static const std::map<std::string, std::size_t> kMin = {{"mirror", 2}, {"raidz1", 3}, {"raidz2", 4}, {"raidz3", 5}};
  auto min = kMin.find(out.type);
  if (min == kMin.end()) return pellix::Failf("unknown vdev type {}", out.type);
  std::size_t start = colon + 1;
  while (start <= spec.size()) {
    auto sp = spec.find(' ', start);
    auto m = spec.substr(start, sp - start);
    if (m.size() <= kPart.size() || !m.ends_with(kPart)) return pellix::Failf("not a data partition: {:?}", m);
    out.by_ids.push_back(m.substr(0, m.size() - kPart.size()));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  if (out.by_ids.size() < min->second)
    return pellix::Failf("{} needs at least {} devices, got {}", out.type, min->second, out.by_ids.size());
  return out;
}

json::object* FindZpool(json::object& doc, const std::string& name) {
  auto* pools = doc.if_contains("pools");
  if (!pools || !pools->is_array()) return nullptr;
  for (auto& p : pools->as_array())
    if (p.is_object() && Str(p.as_object(), "fsType") == "zfs" && Str(p.as_object(), "id") == name) return &p.as_object();
  return nullptr;
}

// Every disk id a zpool uses, in any class.
std::set<std::string> UsedDisks(const json::object& doc) {
  std::set<std::string> out;
  for (const auto& p : Zpools(doc)) {
    const auto& v = Object(p, "vdevs");
    for (auto cls : {"data", "special"})
      for (const auto& g : Array(v, cls))
        if (g.is_object())
          for (const auto& d : Array(g.as_object(), "disks"))
            if (d.is_string()) out.insert(std::string(d.as_string()));
    for (const auto& d : Array(v, "spares"))
      if (d.is_string()) out.insert(std::string(d.as_string()));
    for (const auto& d : Array(v, "l2cache"))
      if (d.is_string()) out.insert(CacheDeviceOf(std::string(d.as_string())).by_id);
  }
  return out;
}

// The members must be known disks prepared for ZFS and in no pool.
pellix::Status CheckFreeMembers(const json::object& doc, const std::vector<std::string>& by_ids) {
  auto used = UsedDisks(doc);
  for (const auto& id : by_ids) {
    const json::object* disk = nullptr;
    for (const auto& d : Array(doc, "disks"))
      if (d.is_object() && Str(d.as_object(), "byId") == id) disk = &d.as_object();
    if (!disk) return pellix::Failf("no such device: {}{}", id, kPart);
    const auto* init = disk->if_contains("zfsInit");
    if (!init || !init->is_bool() || !init->as_bool()) return pellix::Failf("device {}{} is not initialised", id, kPart);
    if (used.contains(id)) return pellix::Failf("device {}{} is in use by a pool", id, kPart);
  }
  return pellix::Ok();
}

json::object NewVdev(const VdevSpec& spec) {
  json::array disks;
  for (const auto& d : spec.by_ids) disks.push_back(json::value(d));
  return json::object{{"type", spec.type}, {"guid", RandomGuid()}, {"disks", std::move(disks)}};
}

// Exactly these options after the pool name: flags alone, options with one value each.
pellix::Result<std::map<std::string, std::string>> Options(const std::vector<std::string>& args, std::size_t from,
                                                          std::initializer_list<std::string_view> flags,
                                                          std::initializer_list<std::string_view> valued,
                                                          std::initializer_list<std::string_view> required) {
  std::map<std::string, std::string> out;
  for (std::size_t i = from; i < args.size(); ++i) {
    const auto& a = args[i];
    const bool flag = std::find(flags.begin(), flags.end(), a) != flags.end();
    const bool value = std::find(valued.begin(), valued.end(), a) != valued.end();
    if (!flag && !value) return pellix::Failf("unknown argument {:?}", a);
    if (out.contains(a)) return pellix::Failf("{} given twice", a);
    if (value) {
      if (i + 1 >= args.size()) return pellix::Failf("{} needs a value", a);
      out[a] = args[++i];
    } else {
      out[a] = "";
    }
  }
  for (auto r : required)
    if (!out.contains(std::string(r))) return pellix::Failf("missing {}", r);
  return out;
}

std::vector<std::string> Words(const std::vector<std::string>& args, std::size_t from) {
  return {args.begin() + static_cast<std::ptrdiff_t>(std::min(from, args.size())), args.end()};
}

}  // namespace

json::object PoolStatus(const json::object& doc, const std::string& only) {
  json::object out;
  const auto disks = DisksByID(doc);
  for (const auto& p : Zpools(doc)) {
    const auto name = Str(p, "id");
    if (!only.empty() && name != only) continue;
    const auto& vdevs = Object(p, "vdevs");
    const auto used = U64(p, "usedBytes");
    const auto total = U64(p, "totalBytes");
    bool degraded = false, lost = false;
    auto data = TopVdevs(Array(vdevs, "data"), disks, used, total, degraded, lost);
    auto special = TopVdevs(Array(vdevs, "special"), disks, 0, 0, degraded, lost);
    std::string state = lost ? "UNAVAIL" : degraded ? "DEGRADED" : "ONLINE";
    state = Str(p, "state", state);
    json::object spares;
    for (const auto& s : Array(vdevs, "spares")) {
      if (!s.is_string()) continue;
      const std::string key = std::string(s.as_string()) + "-part5";
      auto v = DiskVdev(key, std::string(s.as_string()), disks);
      if (v["state"] == "ONLINE") v["state"] = "AVAIL";
      v["class"] = "spare";
      spares[key] = std::move(v);
    }
    json::object l2cache;
    for (const auto& c : Array(vdevs, "l2cache")) {
      if (!c.is_string()) continue;
      const auto dev = CacheDeviceOf(std::string(c.as_string()));
      const auto& key = dev.key;
      auto v = DiskVdev(key, dev.by_id, disks);
      if (v["state"] == "REMOVED") v["state"] = "UNAVAIL";
      v["class"] = "l2cache";
      l2cache[key] = std::move(v);
    }
    json::object root{{"name", name},        {"state", state},   {"vdev_type", "root"}, {"guid", U64(p, "guid", GuidOf(name))},
                      {"alloc_space", used}, {"def_space", total}, {"vdevs", std::move(data)}};
    json::object pool{{"name", name},
                      {"state", state},
                      {"pool_guid", U64(p, "guid", GuidOf(name))},
                      {"spa_version", 5000},
                      {"error_count", 0},
                      {"txg", 1000},
                      {"zpl_version", 5},
                      {"vdevs", json::object{{name, std::move(root)}}}};
    if (!special.empty()) pool["special"] = std::move(special);
    if (!spares.empty()) pool["spares"] = std::move(spares);
    if (!l2cache.empty()) pool["l2cache"] = std::move(l2cache);
    if (const auto* scan = p.if_contains("scan"); scan && scan->is_object()) pool["scan_stats"] = *scan;
    if (const auto* expand = p.if_contains("expand"); expand && expand->is_object()) pool["raidz_expand_stats"] = *expand;
    out[name] = std::move(pool);
  }
  return out;
}

namespace {

// A quota as `zpool get -p` prints it: "4G" in bytes, "auto" and "none" as they are.
std::string QuotaBytes(const std::string& quota) {
  if (quota.empty() || quota == "auto" || quota == "none") return quota.empty() ? "auto" : quota;
  std::uint64_t n = 0;
  std::size_t i = 0;
  while (i < quota.size() && quota[i] >= '0' && quota[i] <= '9' && n < (std::uint64_t{1} << 50)) n = n * 10 + (quota[i++] - '0');
  const std::string unit = quota.substr(i);
  const std::map<std::string, int> shifts = {{"", 0}, {"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}};
  auto it = shifts.find(unit);
  if (it == shifts.end()) return quota;
  return std::to_string(n << it->second);
}

}  // namespace

// zdb -S <pool>/.tavix-drive[/<drive>] --progress: the dedup simulation of a drive's
// dataset. The pool record's "dedupEstimate" ({ratio, allocatedBytes, referencedBytes,
// exit}) shapes the report; without one the pool's data reads as not deduplicable. The
// progress goes to standard error as "Progress: N%" segments ended by carriage returns.
Module::Answer Module::Zdb(const json::object& doc, const std::vector<std::string>& args) const {
  if (args.size() != 3 || args[0] != "-S" || args[2] != "--progress") return {"", "usage: zdb -S DATASET --progress\n", 2};
  const std::string& ds = args[1];
  const auto slash = ds.find('/');
  const std::string pool = ds.substr(0, slash);
  const std::optional<json::object> p = [&]() -> std::optional<json::object> {
    for (auto& z : Zpools(doc))
      if (Str(z, "id") == pool) return z;
    return std::nullopt;
  }();
  const std::string rest = slash == std::string::npos ? "" : ds.substr(slash);
  if (!p || (rest != "/.tavix-drive" && rest.rfind("/.tavix-drive/", 0) != 0))
    return {"", fmt::format("zdb: can't open '{}': No such file or directory\n", ds), 1};
  json::object est;
  if (const auto* e = p->if_contains("dedupEstimate"); e && e->is_object()) est = e->as_object();
  if (const auto* e = est.if_contains("exit"); e && e->is_int64() && e->as_int64() != 0)
    return {"", "zdb: simulation failed\n", static_cast<int>(e->as_int64())};
  const double ratio = est.contains("ratio") && est.at("ratio").is_number() ? est.at("ratio").to_number<double>() : 1.0;
  const auto used = U64(*p, "usedBytes");
  const auto allocated = est.contains("allocatedBytes") ? U64(est, "allocatedBytes") : used;
  const auto referenced = est.contains("referencedBytes") ? U64(est, "referencedBytes")
                                                          : static_cast<std::uint64_t>(static_cast<double>(allocated) * ratio);
  auto k = [](std::uint64_t bytes) { return fmt::format("{:.1f}K", static_cast<double>(bytes) / 1024); };
  const auto blocks = std::max<std::uint64_t>(1, allocated / 131072);
  std::string out = "Simulated DDT histogram:\n\n"
                    "bucket              allocated                       referenced\n"
                    "______   ______________________________   ______________________________\n"
                    "refcnt   blocks   LSIZE   PSIZE   DSIZE   blocks   LSIZE   PSIZE   DSIZE\n"
                    "------   ------   -----   -----   -----   ------   -----   -----   -----\n";
  out += fmt::format(" Total   {}   {}   {}   {}   {}   {}   {}   {}\n\n", blocks, k(allocated), k(allocated), k(allocated),
                     blocks, k(referenced), k(referenced), k(referenced));
  out += fmt::format("dedup = {:.2f}, compress = 1.00, copies = 1.00, dedup * compress / copies = {:.2f}\n\n", ratio, ratio);
  std::string err;
  for (int pct : {0, 25, 50, 75, 100}) err += fmt::format("Progress: {}%\r", pct);
  err += "\n";
  return {out, err, 0};
}

Module::Answer Module::Run(const std::string& tool, const std::vector<std::string>& args) const {
  const auto doc = host_.state().Snapshot();
  auto find = [&](const std::string& name) -> std::optional<json::object> {
    for (auto& p : Zpools(doc))
      if (Str(p, "id") == name) return p;
    return std::nullopt;
  };
  if (tool == "tavstgcore") {
    if (args.size() >= 2 && args[0] == "pool" && args[1] == "status" && args.size() <= 3) {
      const std::string only = args.size() == 3 ? args[2] : "";
      if (!only.empty() && !find(only)) return {"", fmt::format("pool {} not found\n", only), 1};
      return {json::serialize(PoolStatus(doc, only)) + "\n", "", 0};
    }
    if (args.size() == 3 && args[0] == "pool" && args[1] == "errors") {
      // The damaged files a scrub met: the record's "errors" (paths), counted by
      // "errorCount" when it gives one.
      auto p = find(args[2]);
      if (!p) return {"", fmt::format("pool {} not found\n", args[2]), 1};
      json::array list;
      if (const auto* e = p->if_contains("errors"); e && e->is_array()) list = e->as_array();
      const auto count = p->contains("errorCount") ? U64(*p, "errorCount") : list.size();
      return {json::serialize(json::object{{"error_count", count}, {"errlist", list}}) + "\n", "", 0};
    }
    if (args.size() == 4 && args[0] == "pool" && args[1] == "detach-disk") {
      if (!find(args[2])) return {"", fmt::format("pool {} not found\n", args[2]), 1};
      return {"", "", 0};
    }
    if (args.size() >= 2 && args[0] == "disk" && args[1] == "super") return DiskSuper(doc, args);
    if (args.size() >= 2 && args[0] == "pool" && args[1] == "iostat") {
      // pool iostat -p <pool> <seconds>: the header and the pool's line; "--line" (added by
      // the stand-in program for every later interval) the line alone.
      const bool line_only = args.size() == 6 && args[5] == "--line";
      if ((args.size() != 5 && !line_only) || args[2] != "-p" || args[4].empty() || args[4].size() > 6 ||
          args[4].find_first_not_of("0123456789") != std::string::npos)
        return {"", "usage: tavstgcore pool iostat -p POOL SECONDS\n", 2};
      auto p = find(args[3]);
      if (!p) return {"", fmt::format("cannot open '{}': no such pool\n", args[3]), 1};
      const auto used = U64(*p, "usedBytes");
      // The rates the record gives, else those of the pool's last statistics sample (the
      // firmware storage module measures them; 0 while its statistics are off).
      json::object measured;
      if (!p->contains("readBytesPerSec") || !p->contains("writeBytesPerSec")) {
        const auto stats = host_.commands().Run(json::object{{"cmd", "fwstorage.stats"}});
        const auto* pools = stats.if_contains("pools");
        const auto* pool = pools && pools->is_object() ? pools->as_object().if_contains(args[3]) : nullptr;
        if (pool && pool->is_object()) measured = pool->as_object();
      }
      auto rate = [&](const char* key) -> std::uint64_t {
        if (p->contains(key)) return U64(*p, key);
        const auto* v = measured.if_contains(key);
        return v && v->is_number() ? static_cast<std::uint64_t>(std::llround(std::max(0.0, v->to_number<double>()))) : 0;
      };
      const auto line = fmt::format("{}  {}  {}  0  0  {}  {}\n", args[3], used, U64(*p, "totalBytes") - std::min(used, U64(*p, "totalBytes")),
                                    rate("readBytesPerSec"), rate("writeBytesPerSec"));
      if (line_only) return {line, "", 0};
      return {"              capacity     operations     bandwidth\n"
              "pool        alloc   free   read  write   read  write\n"
              "----------  -----  -----  -----  -----  -----  -----\n" + line,
              "", 0};
    }
    if (args.size() >= 2 && args[0] == "pool") return ChangePool(args);
    if (args.size() >= 2 && args[0] == "cache-disk") return CacheDisk(args);
    return {"", "usage: tavstgcore pool status [POOL] | pool detach-disk POOL DISK | pool create ...\n", 2};
  }
  if (tool == "zfs" || tool == "zpool") {
    if (args == std::vector<std::string>{"version"}) return {"zfs-2.2.3-1\nzfs-kmod-2.2.3-1\n", "", 0};
    if (tool == "zfs" && args.size() == 6 && Words(args, 0) ==
        std::vector<std::string>{"get", "-Hp", "-o", "property,value", "used,available", args[5]}) {
      auto p = find(args[5]);
      if (!p) return {"", fmt::format("cannot open '{}': dataset does not exist\n", args[5]), 1};
      const auto used = U64(*p, "usedBytes");
      const auto total = std::max(U64(*p, "totalBytes"), used);
      return {fmt::format("used\t{}\navailable\t{}\n", used, total - used), "", 0};
    }
    if (tool == "zpool" && args.size() == 6 &&
        Words(args, 0) == std::vector<std::string>{"get", "-Hp", "-o", "property,value",
                                                   "dedup_table_size,dedup_table_quota", args[5]}) {
      auto p = find(args[5]);
      if (!p) return {"", fmt::format("cannot open '{}': no such pool\n", args[5]), 1};
      return {fmt::format("dedup_table_size\t{}\ndedup_table_quota\t{}\n", U64(*p, "dedupTableSize"),
                          QuotaBytes(Str(*p, "dedupTableQuota", "auto"))),
              "", 0};
    }
    if (tool == "zpool" && args == std::vector<std::string>{"get", "all"}) {
      std::string out = "NAME\tPROPERTY\tVALUE\tSOURCE\n";
      for (const auto& p : Zpools(doc)) {
        const auto name = Str(p, "id");
        for (auto f : {"feature@async_destroy", "feature@lz4_compress", "feature@raidz_expansion"})
          out += fmt::format("{}\t{}\tenabled\tlocal\n", name, f);
      }
      return {out, "", 0};
    }
    return {"", fmt::format("usage: {} version | ...\n", tool), 2};
  }
  if (tool == "zdb") return Zdb(doc, args);
  return {"", fmt::format("unknown tool {}\n", tool), 2};
}

Module::Answer Module::ChangePool(const std::vector<std::string>& args) const {
  static const std::string kUsage =
      "usage: tavstgcore pool create POOL [-f] -p dedup_table_quota=Q --vdev SPEC | pool mount|unmount POOL | "
      "pool expand POOL --vdev SPEC -f | pool add-special-vdev POOL --vdev mirror:SPEC | "
      "pool grow-vdev POOL --vdev VDEV --disk PART | pool replace-disk POOL OLD NEW | "
      "pool set POOL -o dedup_table_quota=Q | pool delete POOL --force | pool add-spare|remove-spare POOL PART | "
      "pool deactivate-disk POOL PART [-f] | pool activate-disk POOL PART | pool scrub POOL [--pause|--stop] | "
      "pool add-cache POOL --dev PART | pool remove-cache POOL --dev PART...\n";
  if (args.size() < 3) return {"", kUsage, 2};
  const auto& sub = args[1];
  const auto& name = args[2];
  auto usage = [&](const pellix::Error& e) { return Answer{"", e.message() + "\n" + kUsage, 2}; };
  std::optional<Answer> answer;
  auto refuse = [&](std::string text) {
    answer = Answer{"", text + "\n", 1};
    return pellix::Failf("{}", text);
  };
  auto update = [&](const std::function<pellix::Status(json::object&)>& fn) -> Answer {
    auto st = host_.state().Update(fn);
    if (answer) return *answer;
    if (!st) return {"", st.error().message() + "\n", 1};
    return {"", "", 0};
  };
  if (sub == "create") {
    auto o = Options(args, 3, {"-f"}, {"-p", "--vdev"}, {"-p", "--vdev"});
    if (!o) return usage(o.error());
    if (!o->at("-p").starts_with("dedup_table_quota=")) return {"", "unknown property " + o->at("-p") + "\n", 2};
    auto spec = ParseVdevSpec(o->at("--vdev"));
    if (!spec) return {"", spec.error().message() + "\n", 1};
    json::object made;
    auto created = update([&](json::object& doc) -> pellix::Status {
      if (FindZpool(doc, name)) return refuse(fmt::format("pool {} already exists", name));
      if (auto st = CheckFreeMembers(doc, spec->by_ids); !st) return refuse(st.error().message());
      std::uint64_t size = 0;
      for (const auto& d : Array(doc, "disks"))
        if (d.is_object() && std::find(spec->by_ids.begin(), spec->by_ids.end(), Str(d.as_object(), "byId")) !=
                                 spec->by_ids.end())
          size += U64(d.as_object(), "size");
      if (!doc["pools"].is_array()) doc["pools"] = json::array();
      doc["pools"].as_array().push_back(json::object{
          {"id", name}, {"fsType", "zfs"}, {"guid", RandomGuid()}, {"totalBytes", size}, {"usedBytes", 0},
          {"dedupTableQuota", o->at("-p").substr(std::string_view("dedup_table_quota=").size())},
          {"mounted", false}, {"vdevs", json::object{{"data", json::array{NewVdev(*spec)}}}}});
      made = doc["pools"].as_array().back().as_object();
      const auto* images = Object(doc, "console").if_contains("poolImages");
      if (!images || !images->is_bool() || !images->as_bool()) made.clear();
      return pellix::Ok();
    });
    // A console whose fact "poolImages" is set backs its new zpools with images too, as
    // the deploy tool's pools: the record is added again as an image pool.
    if (created.exit != 0 || made.empty()) return created;
    made["image"] = true;
    const auto added = host_.commands().Run(json::object{{"cmd", "pool.add"}, {"pool", made}});
    if (const auto* ok = added.if_contains("ok"); ok == nullptr || *ok != true) {
      (void)host_.commands().Run(json::object{{"cmd", "pool.remove"}, {"id", name}});
      return {"", fmt::format("cannot make the pool {}: {}\n", name, Str(added, "error")), 1};
    }
    return created;
  }
  if (sub == "mount" || sub == "unmount") {
    if (args.size() != 3) return {"", kUsage, 2};
    return update([&](json::object& doc) -> pellix::Status {
      auto* p = FindZpool(doc, name);
      if (!p) return refuse(fmt::format("pool {} not found", name));
      (*p)["mounted"] = sub == "mount";
      return pellix::Ok();
    });
  }
  if (sub == "expand" || sub == "add-special-vdev") {
    const bool special = sub == "add-special-vdev";
    auto o = special ? Options(args, 3, {}, {"--vdev"}, {"--vdev"}) : Options(args, 3, {"-f"}, {"--vdev"}, {"--vdev", "-f"});
    if (!o) return usage(o.error());
    auto spec = ParseVdevSpec(o->at("--vdev"));
    if (!spec) return {"", spec.error().message() + "\n", 1};
    if (special && spec->type != "mirror") return {"", "a special vdev is a mirror\n", 1};
    return update([&](json::object& doc) -> pellix::Status {
      auto* p = FindZpool(doc, name);
      if (!p) return refuse(fmt::format("pool {} not found", name));
      if (auto st = CheckFreeMembers(doc, spec->by_ids); !st) return refuse(st.error().message());
      auto& vdevs = (*p)["vdevs"];
      if (!vdevs.is_object()) vdevs = json::object();
      auto& list = vdevs.as_object()[special ? "special" : "data"];
      if (!list.is_array()) list = json::array();
      if (special && !list.as_array().empty()) return refuse(fmt::format("pool {} already has a special vdev", name));
      list.as_array().push_back(NewVdev(*spec));
      return pellix::Ok();
    });
  }
  if (sub == "grow-vdev") {
    auto o = Options(args, 3, {}, {"--vdev", "--disk"}, {"--vdev", "--disk"});
    if (!o) return usage(o.error());
    const auto target = o->at("--vdev"), disk = o->at("--disk");
    if (!disk.ends_with(kPart)) return {"", "not a data partition: " + disk + "\n", 1};
    const auto by_id = disk.substr(0, disk.size() - kPart.size());
    const auto marker = RandomGuid();
    bool raidz = false;
    auto answer = update([&](json::object& doc) -> pellix::Status {
      auto* p = FindZpool(doc, name);
      if (!p) return refuse(fmt::format("pool {} not found", name));
      if (auto st = CheckFreeMembers(doc, {by_id}); !st) return refuse(st.error().message());
      // The vdev by its name ("raidz1-0"), or the one holding the member named.
      for (auto cls : {"data", "special"}) {
        auto* list = (*p)["vdevs"].as_object().if_contains(cls);
        if (!list || !list->is_array()) continue;
        std::size_t index = 0;
        for (auto& g : list->as_array()) {
          auto& go = g.as_object();
          const auto vname = fmt::format("{}-{}", Str(go, "type", "raidz1"), index++);
          bool holds = false;
          for (const auto& d : Array(go, "disks"))
            if (d.is_string() && std::string(d.as_string()) + std::string(kPart) == target) holds = true;
          if (vname != target && !holds) continue;
          if (Str(go, "type", "raidz1") == "mirror" && std::string_view(cls) == "data")
            return refuse(fmt::format("vdev {} is a mirror", target));
          go["disks"].as_array().push_back(json::value(by_id));
          // A RAID-Z vdev reflows its data over the new disk; a mirror just resilvers it.
          if (std::string_view(cls) == "data") {
            raidz = true;
            const auto now = static_cast<std::uint64_t>(std::time(nullptr));
            (*p)["expand"] = json::object{{"name", vname}, {"state", "SCANNING"}, {"start_time", now},
                                          {"to_reflow", U64(*p, "usedBytes")}, {"reflowed", 0}, {"marker", marker}};
          }
          return pellix::Ok();
        }
      }
      return refuse(fmt::format("no such vdev {} in pool {}", target, name));
    });
    if (answer.exit == 0 && raidz) FinishLater(name, "expand", marker, 10);
    return answer;
  }
  if (sub == "replace-disk") {
    if (args.size() != 5) return {"", kUsage, 2};
    const auto old_key = args[3], new_key = args[4];
    if (!old_key.ends_with(kPart) || !new_key.ends_with(kPart)) return {"", "not a data partition\n", 1};
    const auto old_id = old_key.substr(0, old_key.size() - kPart.size());
    const auto new_id = new_key.substr(0, new_key.size() - kPart.size());
    const auto marker = RandomGuid();
    auto answer = update([&](json::object& doc) -> pellix::Status {
      auto* p = FindZpool(doc, name);
      if (!p) return refuse(fmt::format("pool {} not found", name));
      if (auto st = CheckFreeMembers(doc, {new_id}); !st) return refuse(st.error().message());
      for (auto cls : {"data", "special"}) {
        auto* list = (*p)["vdevs"].as_object().if_contains(cls);
        if (!list || !list->is_array()) continue;
        for (auto& g : list->as_array())
          for (auto& d : g.as_object()["disks"].as_array())
            if (d.is_string() && d.as_string() == old_id) {
              d = json::value(new_id);
              const auto now = static_cast<std::uint64_t>(std::time(nullptr));
              (*p)["scan"] = json::object{{"function", "RESILVER"}, {"state", "SCANNING"}, {"start_time", now},
                                          {"pass_start", now}, {"to_examine", U64(*p, "usedBytes")},
                                          {"examined", 0}, {"marker", marker}};
              return pellix::Ok();
            }
      }
      return refuse(fmt::format("no such device in pool {}: {}", name, old_key));
    });
    if (answer.exit == 0) FinishLater(name, "scan", marker, 10);
    return answer;
  }
  if (sub == "add-spare" || sub == "remove-spare") {
    if (args.size() != 4) return {"", kUsage, 2};
    const auto key = args[3];
    if (!key.ends_with(kPart)) return {"", "not a data partition: " + key + "\n", 1};
    const auto by_id = key.substr(0, key.size() - kPart.size());
    const bool add = sub == "add-spare";
    return update([&](json::object& doc) -> pellix::Status {
      auto* p = FindZpool(doc, name);
      if (!p) return refuse(fmt::format("pool {} not found", name));
      auto& vdevs = (*p)["vdevs"];
      if (!vdevs.is_object()) vdevs = json::object();
      auto& spares = vdevs.as_object()["spares"];
      if (!spares.is_array()) spares = json::array();
      auto& list = spares.as_array();
      auto it = std::find(list.begin(), list.end(), json::value(by_id));
      if (add) {
        if (it != list.end()) return refuse(fmt::format("device {} is already a spare of pool {}", key, name));
        // A global spare serves every pool of its location: in use elsewhere only as a spare.
        for (const auto& other : Zpools(doc))
          for (auto cls : {"data", "special"})
            for (const auto& g : Array(Object(other, "vdevs"), cls))
              if (g.is_object())
                for (const auto& d : Array(g.as_object(), "disks"))
                  if (d.is_string() && d.as_string() == by_id)
                    return refuse(fmt::format("device {} is in use by a pool", key));
        bool known = false, init = false;
        for (const auto& d : Array(doc, "disks"))
          if (d.is_object() && Str(d.as_object(), "byId") == by_id) {
            known = true;
            const auto* z = d.as_object().if_contains("zfsInit");
            init = z && z->is_bool() && z->as_bool();
          }
        if (!known) return refuse(fmt::format("no such device: {}", key));
        if (!init) return refuse(fmt::format("device {} is not initialised", key));
        list.push_back(json::value(by_id));
      } else {
        if (it == list.end()) return refuse(fmt::format("device {} is not a spare of pool {}", key, name));
        list.erase(it);
      }
      return pellix::Ok();
    });
  }
  if (sub == "deactivate-disk" || sub == "activate-disk") {
    const bool off = sub == "deactivate-disk";
    const bool force = off && args.size() == 5 && args[4] == "-f";
    if (args.size() != 4 && !force) return {"", kUsage, 2};
    const auto key = args[3];
    if (!key.ends_with(kPart)) return {"", "not a data partition: " + key + "\n", 1};
    const auto by_id = key.substr(0, key.size() - kPart.size());
    return update([&](json::object& doc) -> pellix::Status {
      auto* p = FindZpool(doc, name);
      if (!p) return refuse(fmt::format("pool {} not found", name));
      bool member = false;
      for (auto cls : {"data", "special"})
        for (const auto& g : Array(Object(*p, "vdevs"), cls))
          if (g.is_object())
            for (const auto& d : Array(g.as_object(), "disks"))
              if (d.is_string() && d.as_string() == by_id) member = true;
      if (!member) return refuse(fmt::format("no such device in pool {}: {}", name, key));
      // While the pool resilvers no member can be spared.
      const auto& scan = Object(*p, "scan");
      if (off && Str(scan, "function") == "RESILVER" && Str(scan, "state") == "SCANNING")
        return refuse(fmt::format("cannot offline {}: no valid replicas", key));
      for (auto& d : doc["disks"].as_array())
        if (d.is_object() && Str(d.as_object(), "byId") == by_id) {
          if (off)
            d.as_object()["zfsState"] = "OFFLINE";
          else
            d.as_object().erase("zfsState");
        }
      return pellix::Ok();
    });
  }
  if (sub == "scrub") {
    const std::string flag = args.size() == 4 ? args[3] : "";
    if (args.size() > 4 || (!flag.empty() && flag != "--pause" && flag != "--stop")) return {"", kUsage, 2};
    return update([&](json::object& doc) -> pellix::Status {
      auto* p = FindZpool(doc, name);
      if (!p) return refuse(fmt::format("pool {} not found", name));
      auto& scan = (*p)["scan"];
      if (!scan.is_object()) scan = json::object();
      auto& o = scan.as_object();
      const bool scrubbing = Str(o, "function") == "SCRUB" && Str(o, "state") == "SCANNING";
      const bool paused = scrubbing && U64(o, "scrub_pause") != 0;
      const auto now = static_cast<std::uint64_t>(std::time(nullptr));
      if (flag == "--pause") {
        if (!scrubbing || paused) return refuse(fmt::format("cannot pause scrubbing {}: there is no active scrub", name));
        o["scrub_pause"] = now;
      } else if (flag == "--stop") {
        if (!scrubbing) return refuse(fmt::format("cannot cancel scrubbing {}: there is no active scrub", name));
        o["state"] = "CANCELED";
        o["end_time"] = now;
      } else if (paused) {
        o["scrub_pause"] = 0;
      } else {
        if (scrubbing) return refuse(fmt::format("cannot scrub {}: currently scrubbing", name));
        if (Str(o, "function") == "RESILVER" && Str(o, "state") == "SCANNING")
          return refuse(fmt::format("cannot scrub {}: currently resilvering", name));
        scan = json::object{{"function", "SCRUB"}, {"state", "SCANNING"}, {"start_time", now}, {"pass_start", now},
                            {"to_examine", U64(*p, "usedBytes")}, {"examined", 0}, {"scrub_pause", 0}};
      }
      return pellix::Ok();
    });
  }
  if (sub == "add-cache") {
    auto o = Options(args, 3, {}, {"--dev"}, {"--dev"});
    if (!o) return usage(o.error());
    const auto part = o->at("--dev");
    return update([&](json::object& doc) -> pellix::Status {
      auto* p = FindZpool(doc, name);
      if (!p) return refuse(fmt::format("pool {} not found", name));
      bool made = false;
      for (const auto& [dev, parts] : Object(doc, "cachePartitions"))
        if (parts.is_array())
          for (const auto& c : parts.as_array())
            if (c.is_object() && Str(c.as_object(), "name") == part) made = true;
      if (!made) return refuse(fmt::format("no such cache partition: {}", part));
      for (const auto& other : Zpools(doc))
        for (const auto& c : Array(Object(other, "vdevs"), "l2cache"))
          if (c.is_string() && CacheDeviceOf(std::string(c.as_string())).key == part)
            return refuse(fmt::format("cache partition {} is in use by pool {}", part, Str(other, "id")));
      auto& vdevs = (*p)["vdevs"];
      if (!vdevs.is_object()) vdevs = json::object();
      auto& l2 = vdevs.as_object()["l2cache"];
      if (!l2.is_array()) l2 = json::array();
      l2.as_array().push_back(json::value(part));
      return pellix::Ok();
    });
  }
  if (sub == "remove-cache") {
    std::vector<std::string> parts;
    for (std::size_t i = 3; i < args.size(); i += 2) {
      if (args[i] != "--dev" || i + 1 >= args.size()) return {"", kUsage, 2};
      parts.push_back(args[i + 1]);
    }
    if (parts.empty()) return {"", kUsage, 2};
    return update([&](json::object& doc) -> pellix::Status {
      auto* p = FindZpool(doc, name);
      if (!p) return refuse(fmt::format("pool {} not found", name));
      auto* l2 = (*p)["vdevs"].is_object() ? (*p)["vdevs"].as_object().if_contains("l2cache") : nullptr;
      for (const auto& part : parts) {
        bool found = false;
        if (l2 && l2->is_array())
          for (auto it = l2->as_array().begin(); it != l2->as_array().end(); ++it)
            if (it->is_string() && CacheDeviceOf(std::string(it->as_string())).key == part) {
              l2->as_array().erase(it);
              found = true;
              break;
            }
        if (!found) return refuse(fmt::format("no such cache device in pool {}: {}", name, part));
      }
      return pellix::Ok();
    });
  }
  if (sub == "set") {
    if (args.size() != 5 || args[3] != "-o" || !args[4].starts_with("dedup_table_quota=")) return {"", kUsage, 2};
    return update([&](json::object& doc) -> pellix::Status {
      auto* p = FindZpool(doc, name);
      if (!p) return refuse(fmt::format("pool {} not found", name));
      (*p)["dedupTableQuota"] = args[4].substr(std::string_view("dedup_table_quota=").size());
      return pellix::Ok();
    });
  }
  if (sub == "delete") {
    if (args.size() != 4 || args[3] != "--force") return {"", kUsage, 2};
    // A zpool backed by an image goes with its image, as the pool records' removal does it.
    {
      auto doc = host_.state().Snapshot();
      if (const auto* p = FindZpool(doc, name); p != nullptr) {
        if (const auto* image = p->if_contains("image"); image && image->is_bool() && image->as_bool()) {
          const auto removed = host_.commands().Run(json::object{{"cmd", "pool.remove"}, {"id", name}});
          if (const auto* ok = removed.if_contains("ok"); ok == nullptr || *ok != true) {
            return {"", fmt::format("cannot delete pool {}: {}\n", name, Str(removed, "error")), 1};
          }
          return {"", "", 0};
        }
      }
    }
    return update([&](json::object& doc) -> pellix::Status {
      if (!FindZpool(doc, name)) return refuse(fmt::format("pool {} not found", name));
      auto& pools = doc["pools"].as_array();
      for (auto it = pools.begin(); it != pools.end(); ++it)
        if (it->is_object() && Str(it->as_object(), "fsType") == "zfs" && Str(it->as_object(), "id") == name) {
          pools.erase(it);
          break;
        }
      return pellix::Ok();
    });
  }
  return {"", kUsage, 2};
}

// disk super <slot> --type disk [--enclosure N]: the ZFS label of the disk in the slot: the
// disk's "zfsLabel" when the state gives one, else the zpool it is a member or spare of; a
// disk without one exits 1.
Module::Answer Module::DiskSuper(const json::object& doc, const std::vector<std::string>& args) const {
  static const std::string kUsage = "usage: tavstgcore disk super SLOT --type disk [--enclosure N]\n";
  if (args.size() != 5 && args.size() != 7) return {"", kUsage, 2};
  const auto& slot = args[2];
  if (args[3] != "--type" || args[4] != "disk" || slot.empty() ||
      slot.find_first_not_of("0123456789") != std::string::npos)
    return {"", kUsage, 2};
  std::string enclosure;
  if (args.size() == 7) {
    if (args[5] != "--enclosure" || args[6].empty() || args[6].find_first_not_of("0123456789") != std::string::npos)
      return {"", kUsage, 2};
    enclosure = args[6];
  }
  const json::object* disk = nullptr;
  for (const auto& d : Array(doc, "disks")) {
    if (!d.is_object()) continue;
    const auto& o = d.as_object();
    const auto* s = o.if_contains("slot");
    if (!s || !s->is_int64() || std::to_string(s->as_int64()) != slot || o.if_contains("cache")) continue;
    const auto* e = o.if_contains("enclosure");
    const std::string in = !e ? "" : e->is_int64() ? std::to_string(e->as_int64()) : e->is_string() ? std::string(e->as_string()) : "?";
    if (in == enclosure) disk = &o;
  }
  if (!disk) return {"", fmt::format("no disk in slot {}\n", slot), 1};
  if (const auto* label = disk->if_contains("zfsLabel"); label && label->is_object())
    return {json::serialize(*label) + "\n", "", 0};
  const auto by_id = Str(*disk, "byId");
  for (const auto& p : Zpools(doc)) {
    const auto& v = Object(p, "vdevs");
    bool member = false;
    for (auto cls : {"data", "special"})
      for (const auto& g : Array(v, cls))
        if (g.is_object())
          for (const auto& m : Array(g.as_object(), "disks")) member = member || (m.is_string() && m.as_string() == by_id);
    for (const auto& m : Array(v, "spares")) member = member || (m.is_string() && m.as_string() == by_id);
    if (member && !by_id.empty())
      return {json::serialize(json::object{{"name", Str(p, "id")}, {"hostname", "console"},
                                           {"pool_guid", std::to_string(U64(p, "guid", GuidOf(Str(p, "id"))))}}) + "\n",
              "", 0};
  }
  return {"", fmt::format("failed to read label from disk in slot {}: no ZFS label found\n", slot), 1};
}

namespace {

// The pool that uses one of the SSD's partitions (or the whole SSD), if any.
std::string CacheUser(const json::object& doc, const std::string& dev) {
  for (const auto& p : Zpools(doc))
    for (const auto& c : Array(Object(p, "vdevs"), "l2cache"))
      if (c.is_string() && CacheDeviceOf(std::string(c.as_string())).by_id == dev) return Str(p, "id");
  return "";
}

// A cache slot's SSD of the state, by its identifier.
const json::object* CacheSsd(const json::object& doc, const std::string& dev) {
  for (const auto& d : Array(doc, "disks"))
    if (d.is_object() && Str(d.as_object(), "byId") == dev) {
      const auto* cache = d.as_object().if_contains("cache");
      if (cache && cache->is_bool() && cache->as_bool()) return &d.as_object();
    }
  return nullptr;
}

}  // namespace

// The partitions of cache SSDs: laid out per pool by weight, listed, and cleared; an SSD
// one of whose partitions still serves a pool is neither laid out anew nor cleared.
Module::Answer Module::CacheDisk(const std::vector<std::string>& args) const {
  static const std::string kUsage =
      "usage: tavstgcore cache-disk init DEV --part POOL:WEIGHT... | cache-disk get-partition DEV | "
      "cache-disk clean DEV\n";
  const auto& sub = args[1];
  if (args.size() < 3) return {"", kUsage, 2};
  const auto& dev = args[2];
  if (sub == "get-partition") {
    if (args.size() != 3) return {"", kUsage, 2};
    const auto doc = host_.state().Snapshot();
    if (!CacheSsd(doc, dev)) return {"", fmt::format("no such cache disk: {}\n", dev), 1};
    json::object out;
    if (const auto* parts = Object(doc, "cachePartitions").if_contains(dev); parts && parts->is_array())
      for (const auto& c : parts->as_array())
        if (c.is_object())
          out[Str(c.as_object(), "name")] = json::object{{"part_label", Str(c.as_object(), "label")},
                                                         {"size", U64(c.as_object(), "size")},
                                                         {"dev_name", Str(c.as_object(), "name")}};
    return {json::serialize(out) + "\n", "", 0};
  }
  struct Spec {
    std::string pool;
    std::uint64_t weight = 0;
  };
  std::vector<Spec> specs;
  if (sub == "init") {
    for (std::size_t i = 3; i < args.size(); i += 2) {
      if (args[i] != "--part" || i + 1 >= args.size()) return {"", kUsage, 2};
      const auto& spec = args[i + 1];
      const auto colon = spec.rfind(':');
      std::uint64_t weight = 0;
      const char* first = spec.data() + colon + 1;
      const char* last = spec.data() + spec.size();
      if (colon == std::string::npos || colon == 0 || colon + 1 == spec.size() ||
          spec.find_first_not_of("0123456789", colon + 1) != std::string::npos ||
          std::from_chars(first, last, weight).ec != std::errc())
        return {"", fmt::format("invalid partition spec {:?}\n", spec), 2};
      specs.push_back({spec.substr(0, colon), weight});
    }
    if (specs.empty()) return {"", kUsage, 2};
  } else if (sub != "clean" || args.size() != 3) {
    return {"", kUsage, 2};
  }
  std::optional<Answer> answer;
  auto st = host_.state().Update([&](json::object& doc) -> pellix::Status {
    auto refuse = [&](std::string text) {
      answer = Answer{"", text + "\n", 1};
      return pellix::Failf("{}", text);
    };
    const auto* ssd = CacheSsd(doc, dev);
    if (!ssd) return refuse(fmt::format("no such cache disk: {}", dev));
    if (auto user = CacheUser(doc, dev); !user.empty())
      return refuse(fmt::format("cache disk {} is in use by pool {}", dev, user));
    const auto size = U64(*ssd, "size");
    auto& all = doc["cachePartitions"];
    if (!all.is_object()) all = json::object();
    if (sub == "clean") {
      all.as_object().erase(dev);
      return pellix::Ok();
    }
    // Weights may be as large as pool capacities: the sums and products are taken wide.
    unsigned __int128 total = 0;
    for (const auto& s : specs) total += s.weight;
    if (total == 0) return refuse("no partition has a weight");
    json::array parts;
    int number = 1;
    for (const auto& s : specs) {
      if (s.weight == 0) continue;
      parts.push_back(json::object{{"name", fmt::format("{}-part{}", dev, number++)},
                                   {"label", s.pool},
                                   {"size", static_cast<std::uint64_t>(static_cast<unsigned __int128>(size) * s.weight / total)}});
    }
    all.as_object()[dev] = std::move(parts);
    return pellix::Ok();
  });
  if (answer) return *answer;
  if (!st) return {"", st.error().message() + "\n", 1};
  return {"", "", 0};
}

void Module::Sync(const json::object& doc) {
  if (!IsZfsStack(doc)) return;
  const auto& root = host_.sandbox().root();
  std::string mounts;
  bool cache = false;
  const auto status = PoolStatus(doc);
  for (const auto& p : Zpools(doc)) {
    const auto name = Str(p, "id");
    const auto* mounted = p.if_contains("mounted");
    const auto* st = status.if_contains(name);
    const bool lost = st && st->is_object() && st->as_object().at("state") == "UNAVAIL";
    if ((!mounted || !mounted->is_bool() || mounted->as_bool()) && !lost) {
      mounts += fmt::format("{} /volume/{} zfs rw,xattr,noacl 0 0\n", name, name);
      (void)host_.sandbox().MakeDirs(root + "/volume/" + name);
    }
    if (!Array(Object(p, "vdevs"), "l2cache").empty()) cache = true;
  }
  (void)host_.sandbox().MakeDirs(root + "/proc");
  (void)host_.sandbox().WriteFile(root + "/proc/mounts", mounts);
  if (cache) {
    (void)host_.sandbox().MakeDirs(root + "/proc/spl/kstat/zfs");
    (void)host_.sandbox().WriteFile(root + "/proc/spl/kstat/zfs/arcstats",
                                    "name                            type data\n"
                                    "l2_hits                         4    900\n"
                                    "l2_misses                       4    100\n"
                                    "l2_size                         4    1073741824\n");
  } else {
    (void)host_.sandbox().RemoveTree(root + "/proc/spl/kstat/zfs/arcstats");
  }
}

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("zfs.run", "{tool, argv}: used by the stand-in ZFS tools",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string tool, tavsim::core::GetString(req, "tool"));
                 std::vector<std::string> args;
                 for (const auto& a : Array(req, "argv")) {
                   if (!a.is_string()) return pellix::Failf("argv holds a value that is not a string");
                   args.emplace_back(a.as_string());
                 }
                 auto a = Run(tool, args);
                 json::object reply{{"stdout", a.out}, {"stderr", a.err}, {"exit", a.exit}};
                 // The dedup simulation takes its time: each progress step 200 ms × timeScale,
                 // or the pool record's "dedupEstimate.stepMs".
                 if (tool == "zdb" && a.exit == 0) reply["stepMs"] = ZdbStepMs(args);
                 // A statistics stream repeats its line every interval × the firmware's timeScale.
                 if (tool == "tavstgcore" && args.size() == 5 && args[0] == "pool" && args[1] == "iostat" && a.exit == 0)
                   reply["repeatMs"] = std::max<std::int64_t>(
                       20, static_cast<std::int64_t>(std::stod(args[4]) * 1000 * TimeScale()));
                 return reply;
               });
  commands.Add("zfs.status", "{pool?}: the storage-core tool's pool status document",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string only, tavsim::core::GetString(req, "pool", ""));
                 return json::object{{"status", PoolStatus(host_.state().Snapshot(), only)}};
               });
}

pellix::Status Module::Start() {
  std::lock_guard lock(mu_);
  if (!watching_) {
    host_.state().Watch([this](const json::object&, const json::object& after) {
      std::lock_guard lock(mu_);
      if (running_) Sync(after);
    });
    watching_ = true;
  }
  running_ = true;
  Sync(host_.state().Snapshot());
  return pellix::Ok();
}

void Module::Stop() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  std::vector<std::thread> later;
  {
    std::lock_guard lock(later_mu_);
    stopping_ = true;
    later.swap(later_);
  }
  later_cv_.notify_all();
  // Outside every lock: a phase's end updates the state, whose watcher takes mu_.
  for (auto& t : later) t.join();
  std::lock_guard lock(later_mu_);
  stopping_ = false;
}

std::int64_t Module::ZdbStepMs(const std::vector<std::string>& args) const {
  const auto doc = host_.state().Snapshot();
  const std::string pool = args.size() > 1 ? args[1].substr(0, args[1].find('/')) : "";
  for (auto& z : Zpools(doc)) {
    if (Str(z, "id") != pool) continue;
    if (const auto* e = z.if_contains("dedupEstimate"); e && e->is_object()) {
      if (const auto* st = e->as_object().if_contains("stepMs"); st && st->is_int64()) return std::max<std::int64_t>(0, st->as_int64());
    }
  }
  return static_cast<std::int64_t>(200 * TimeScale());
}

double Module::TimeScale() const {
  const auto doc = host_.state().Snapshot();
  const auto& section = Object(doc, "fwstorage");
  const auto* v = section.if_contains("timeScale");
  if (!v) return 1.0;
  if (v->is_double()) return std::max(0.0, v->as_double());
  if (v->is_int64()) return static_cast<double>(std::max<std::int64_t>(0, v->as_int64()));
  return 1.0;
}

void Module::FinishLater(const std::string& pool, const char* key, std::uint64_t marker, double seconds) const {
  const auto delay = std::chrono::milliseconds(std::max<std::int64_t>(200, static_cast<std::int64_t>(seconds * 1000 * TimeScale())));
  std::lock_guard lock(later_mu_);
  if (stopping_) return;
  later_.emplace_back([this, pool, key = std::string(key), marker, delay] {
    {
      std::unique_lock lock(later_mu_);
      if (later_cv_.wait_for(lock, delay, [this] { return stopping_; })) return;
    }
    // One atomic step over the current state: a zpool deleted, or a phase begun anew,
    // meanwhile is left as it is.
    (void)host_.state().Update([&](json::object& doc) -> pellix::Status {
      auto* p = FindZpool(doc, pool);
      if (!p) return pellix::Ok();
      auto* phase = p->if_contains(key);
      if (!phase || !phase->is_object() || U64(phase->as_object(), "marker") != marker) return pellix::Ok();
      auto& o = phase->as_object();
      if (Str(o, "state") != "SCANNING") return pellix::Ok();
      o["state"] = "FINISHED";
      o["end_time"] = static_cast<std::uint64_t>(std::time(nullptr));
      if (key == "scan") o["examined"] = U64(o, "to_examine");
      if (key == "expand") o["reflowed"] = U64(o, "to_reflow");
      return pellix::Ok();
    });
  });
}

}  // namespace tavsim::zfs
