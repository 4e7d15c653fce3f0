#include "sim/fwstorage/activity.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <boost/json.hpp>

#include "sim/fwstorage/records.h"

namespace tavsim::fwstorage {

namespace json = boost::json;

namespace {

// Idle drift: a pool writes its journal and metadata (up to 16 KiB/s, in 4 KiB blocks)
// and reads a little (up to 4 KiB/s); a disk reads a few sectors on its own (up to
// 1 KiB/s). A block counts as one operation.
constexpr double kPoolDriftWritePerSec = 16384;
constexpr double kPoolDriftReadPerSec = 4096;
constexpr double kDiskDriftReadPerSec = 1024;
constexpr std::uint64_t kPoolBlock = 4096;
constexpr std::uint64_t kSector = 512;

// What a disk can move per second: its temperature rises as its throughput nears it.
constexpr double kHddFullBytesPerSec = 160e6;
constexpr double kSsdFullBytesPerSec = 450e6;
constexpr double kHeatRange = 11;    // °C above the idle level at full throughput
constexpr double kHeatSeconds = 90;  // how fast the temperature follows its level
constexpr double kWander = 0.3;      // °C a sample of 10 s or more wanders at most

std::vector<const json::object*> Records(const json::object& doc, std::string_view section) {
  std::vector<const json::object*> out;
  if (const auto* list = Array(doc, section)) {
    for (const auto& r : *list) {
      if (r.is_object() && !Str(r.as_object(), "id").empty()) out.push_back(&r.as_object());
    }
  }
  return out;
}

// One array of a pool: its RAID level (or ZFS vdev type) and its member disks' ids.
struct Members {
  std::string level;
  std::vector<std::string> disks;
};

// The arrays whose disks carry a pool's data: the vdevs of a zpool ("data" and
// "special", members named by the disks' "byId"); the "raids" of a pool that lists them
// (an array of cache-slot disks only is the pool's SSD cache, not its data); otherwise
// one array of the pool's level over every disk that names the pool.
std::vector<Members> ArraysOf(const json::object& pool, const std::vector<const json::object*>& disks) {
  std::vector<Members> out;
  auto by = [&](std::string_view key, const std::string& value) -> const json::object* {
    for (const auto* d : disks)
      if (!value.empty() && Str(*d, key) == value) return d;
    return nullptr;
  };
  auto add = [&](std::string level, const json::array& ids, std::string_view key) {
    Members m{std::move(level), {}};
    bool data = false;
    for (const auto& v : ids) {
      if (!v.is_string()) continue;
      if (const auto* d = by(key, std::string(v.as_string()))) {
        m.disks.push_back(Str(*d, "id"));
        data = data || !Flag(*d, "cache");
      }
    }
    if (data) out.push_back(std::move(m));
  };
  if (Str(pool, "fsType") == "zfs") {
    if (const auto* vdevs = pool.if_contains("vdevs"); vdevs && vdevs->is_object()) {
      for (const char* group : {"data", "special"}) {
        if (const auto* list = Array(vdevs->as_object(), group)) {
          for (const auto& v : *list) {
            if (!v.is_object()) continue;
            if (const auto* ids = Array(v.as_object(), "disks")) add(Str(v.as_object(), "type"), *ids, "byId");
          }
        }
      }
    }
    return out;
  }
  const std::string level = Str(pool, "level").empty() ? "raid1" : Str(pool, "level");
  if (const auto* raids = Array(pool, "raids")) {
    for (const auto& r : *raids) {
      if (!r.is_object()) continue;
      const std::string own = Str(r.as_object(), "level");
      if (const auto* ids = Array(r.as_object(), "disks")) add(own.empty() ? level : own, *ids, "id");
    }
    return out;
  }
  Members m{level, {}};
  for (const auto* d : disks)
    if (Str(*d, "pool") == Str(pool, "id") && !Flag(*d, "cache")) m.disks.push_back(Str(*d, "id"));
  if (!m.disks.empty()) out.push_back(std::move(m));
  return out;
}

// How many bytes an array of n members writes to its disks for each byte written to it.
double WriteFactor(const std::string& level, std::size_t n) {
  const double members = static_cast<double>(n);
  if (level == "raid1" || level == "mirror") return members;
  if (level == "raid10") return std::min(2.0, members);
  int parity = 0;
  if (level == "raid4" || level == "raid5" || level == "raidz1" || level == "raidz") parity = 1;
  if (level == "raid6" || level == "raidz2") parity = 2;
  if (level == "raidz3") parity = 3;
  if (parity == 0) return 1;  // raid0, linear, a single disk
  return n > static_cast<std::size_t>(parity) ? members / (members - parity) : members;
}

}  // namespace

Io Activity::Drift(double seconds, double read_per_sec, double write_per_sec, std::uint64_t block) {
  auto bytes = [&](double per_sec) {
    const double b = std::floor(Uniform(0, per_sec) * seconds / static_cast<double>(block));
    return static_cast<std::uint64_t>(std::max(0.0, b)) * block;
  };
  Io io;
  io.read_bytes = bytes(read_per_sec);
  io.write_bytes = write_per_sec > 0 ? bytes(write_per_sec) : 0;
  io.read_ops = (io.read_bytes + kPoolBlock - 1) / kPoolBlock;
  io.write_ops = (io.write_bytes + kPoolBlock - 1) / kPoolBlock;
  return io;
}

const Sample& Activity::Take(const json::object& doc, const std::map<std::string, Io>& measured,
                             std::chrono::duration<double> elapsed) {
  const double seconds = std::max(0.0, elapsed.count());
  const auto disks = Records(doc, "disks");
  Sample next;
  next.number = latest_.number + 1;

  auto rates = [seconds](Figures& f, const Io& delta) {
    if (seconds <= 0) return;
    f.read_bytes_per_sec = static_cast<double>(delta.read_bytes) / seconds;
    f.write_bytes_per_sec = static_cast<double>(delta.write_bytes) / seconds;
    f.read_ops_per_sec = static_cast<double>(delta.read_ops) / seconds;
    f.write_ops_per_sec = static_cast<double>(delta.write_ops) / seconds;
  };

  // The pools, and their I/O spread over their disks (read, write, read ops, write ops).
  std::map<std::string, std::array<double, 4>> share;
  for (const auto* p : Records(doc, "pools")) {
    if (Str(*p, "state") == "removed" || Flag(*p, "cacheOnly")) continue;
    const std::string id = Str(*p, "id");
    Io delta;
    if (auto it = measured.find(id); it != measured.end()) delta += it->second;
    if (auto it = added_.find(id); it != added_.end()) delta += it->second;
    if (seconds > 0) delta += Drift(seconds, kPoolDriftReadPerSec, kPoolDriftWritePerSec, kPoolBlock);
    Figures f;
    if (auto it = latest_.pools.find(id); it != latest_.pools.end()) f.total = it->second.total;
    f.total += delta;
    rates(f, delta);
    next.pools[id] = f;

    const auto arrays = ArraysOf(*p, disks);
    std::size_t all = 0;
    for (const auto& a : arrays) all += a.disks.size();
    for (const auto& a : arrays) {
      const double n = static_cast<double>(a.disks.size());
      const double part = n / static_cast<double>(all);  // the array's part of the pool's I/O
      const double write = part * WriteFactor(a.level, a.disks.size()) / n;
      const double read = part / n;
      for (const auto& disk : a.disks) {
        auto& s = share[disk];
        s[0] += static_cast<double>(delta.read_bytes) * read;
        s[1] += static_cast<double>(delta.write_bytes) * write;
        s[2] += static_cast<double>(delta.read_ops) * read;
        s[3] += static_cast<double>(delta.write_ops) * write;
      }
    }
  }
  added_.clear();

  for (const auto* d : disks) {
    const std::string id = Str(*d, "id");
    const bool ssd = Str(*d, "type") == "SSD";
    Io delta;
    if (auto it = share.find(id); it != share.end()) {
      delta.read_bytes = static_cast<std::uint64_t>(std::llround(it->second[0]));
      delta.write_bytes = static_cast<std::uint64_t>(std::llround(it->second[1]));
      delta.read_ops = static_cast<std::uint64_t>(std::llround(it->second[2]));
      delta.write_ops = static_cast<std::uint64_t>(std::llround(it->second[3]));
    }
    if (seconds > 0) delta += Drift(seconds, kDiskDriftReadPerSec, 0, kSector);
    Figures f;
    if (auto it = latest_.disks.find(id); it != latest_.disks.end()) f.total = it->second.total;
    f.total += delta;
    rates(f, delta);

    auto [heat, fresh] = heat_.try_emplace(id);
    if (fresh) {
      heat->second.idle = (ssd ? 33.0 : 31.0) + Uniform(0, 3);
      heat->second.temperature = heat->second.idle + Uniform(0, 1);
    }
    auto& h = heat->second;
    if (seconds > 0) {
      const double full = ssd ? kSsdFullBytesPerSec : kHddFullBytesPerSec;
      const double load = std::min(1.0, (f.read_bytes_per_sec + f.write_bytes_per_sec) / full);
      const double level = h.idle + kHeatRange * load;
      const double follow = 1 - std::exp(-seconds / kHeatSeconds);
      const double wander = Uniform(-kWander, kWander) * std::min(1.0, seconds / 10);
      h.temperature = std::clamp(h.temperature + (level - h.temperature) * follow + wander,
                                 static_cast<double>(kMinTemperature), static_cast<double>(kMaxTemperature));
    }
    f.temperature = std::clamp(static_cast<std::uint32_t>(std::lround(h.temperature)), kMinTemperature, kMaxTemperature);
    // A record that gives its temperature keeps it, whatever it is.
    if (const auto* t = d->if_contains("temperature"); t && t->is_number()) {
      f.temperature = static_cast<std::uint32_t>(std::lround(std::max(0.0, t->to_number<double>())));
    }
    next.disks[id] = f;
  }

  for (auto it = heat_.begin(); it != heat_.end();) {
    it = next.disks.contains(it->first) ? std::next(it) : heat_.erase(it);
  }
  latest_ = std::move(next);
  return latest_;
}

}  // namespace tavsim::fwstorage
