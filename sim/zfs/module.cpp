#include "sim/zfs/module.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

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
      const std::string key = std::string(c.as_string()) + "-part1";
      auto v = DiskVdev(key, std::string(c.as_string()), disks);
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
    if (args.size() == 4 && args[0] == "pool" && args[1] == "detach-disk") {
      if (!find(args[2])) return {"", fmt::format("pool {} not found\n", args[2]), 1};
      return {"", "", 0};
    }
    return {"", "usage: tavstgcore pool status [POOL] | pool detach-disk POOL DISK\n", 2};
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
  return {"", fmt::format("unknown tool {}\n", tool), 2};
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
                 return json::object{{"stdout", a.out}, {"stderr", a.err}, {"exit", a.exit}};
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
  std::lock_guard lock(mu_);
  running_ = false;
}

}  // namespace tavsim::zfs
