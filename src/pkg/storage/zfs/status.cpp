/*
 * Turns the text that ZFS tools and kernel statistics print into typed records, and derives
 * health, progress and protection figures from them. JSON input goes through a depth-first reader
 * that keeps its first error, so a parse gives either a whole result or a failure. Parsed vdevs
 * are then made into raid groups, and the groups' activity flags are ranked together with the pool
 * state to give one pool status. Line-based input is split into views on the caller's text, with
 * no copy until a value is stored. The only state shared between calls is a constant state table
 * and a random device behind a mutex.
 */
#include "pkg/storage/zfs/status.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/jsonlimit/jsonlimit.h"

namespace tavix::pkg::storage::zfs {

namespace json = boost::json;

namespace {

// The cast to unsigned char matters because std::toupper is undefined for negative values, which
// plain char can hold.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A field of the document; a wrong JSON type is an error naming the key, as the decoder
// of the tool's documents reports it.
class Reader {
 public:
  // Keeps a reference to the caller's string, which must outlive the reader. An empty string means
  // no failure so far; once it is set, further reads do nothing, so callers can issue a run of
  // reads and check Ok() once at the end.
  explicit Reader(std::string& error) : error_(error) {}

  bool Ok() const { return error_.empty(); }

  // An absent or null key leaves out as it was, so the record's default stands.
  void U64(const json::object& o, std::string_view key, std::uint64_t& out) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null() || !Ok()) return;
    // Boost.JSON stores a whole number as int64 when it fits and as uint64 only above that, so
    // both kinds must be accepted: 5 arrives as int64, 2^63 as uint64. A negative number, a
    // fraction or a quoted "5" ends in Fail.
    if (v->is_uint64()) {
      out = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      out = static_cast<std::uint64_t>(v->get_int64());
    } else {
      Fail(key, "a non-negative whole number", *v);
    }
  }

  void Text(const json::object& o, std::string_view key, std::string& out) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null() || !Ok()) return;
    if (!v->is_string()) return Fail(key, "a string", *v);
    out = std::string(v->get_string());
  }

  // A null return covers an absent key, a JSON null and a failure alike; Ok() tells the failure
  // apart. The pointer refers into the parsed document and lasts only as long as it does.
  const json::object* Object(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null() || !Ok()) return nullptr;
    if (!v->is_object()) {
      Fail(key, "an object", *v);
      return nullptr;
    }
    return &v->get_object();
  }

  // Calls Vdevs for the children, which calls back here, so the recursion goes as deep as the
  // document nests vdevs.
  void Vdev(const json::object& o, TavstgcoreVdev& v) {
    Text(o, "name", v.name);
    Text(o, "state", v.state);
    Text(o, "aux", v.aux);
    Text(o, "vdev_type", v.vdev_type);
    Text(o, "class", v.vdev_class);
    U64(o, "guid", v.guid);
    U64(o, "alloc_space", v.alloc_space);
    U64(o, "def_space", v.def_space);
    U64(o, "total_space", v.total_space);
    U64(o, "rep_dev_size", v.rep_dev_size);
    U64(o, "phys_space", v.phys_space);
    U64(o, "read_errors", v.read_errors);
    U64(o, "write_errors", v.write_errors);
    U64(o, "checksum_errors", v.checksum_errors);
    U64(o, "slow_ios", v.slow_ios);
    Text(o, "path", v.path);
    Vdevs(o, "vdevs", v.vdevs);
  }

  void Vdevs(const json::object& o, std::string_view key, std::map<std::string, TavstgcoreVdev>& out) {
    const auto* m = Object(o, key);
    if (!m) return;
    for (const auto& [name, child] : *m) {
      if (!Ok()) return;
      if (child.is_null()) {
        // Indexing alone creates the entry, so a null child still appears under its name with
        // default fields.
        out[std::string(name)];
        continue;
      }
      if (!child.is_object()) return Fail(name, "an object", child);
      // The entry is created before it is filled, so a failure leaves a partial one in the map.
      // That is harmless because the parse function then drops the whole result.
      Vdev(child.get_object(), out[std::string(name)]);
    }
  }

  void Pool(const json::object& o, TavstgcorePool& p) {
    Text(o, "name", p.name);
    Text(o, "state", p.state);
    U64(o, "pool_guid", p.pool_guid);
    U64(o, "spa_version", p.spa_version);
    U64(o, "error_count", p.error_count);
    U64(o, "txg", p.txg);
    U64(o, "zpl_version", p.zpl_version);
    // The optional is set only when the object is present, and later code tests it to tell "never
    // reported" from a record full of zeros.
    if (const auto* x = Object(o, "raidz_expand_stats")) {
      RaidzExpandStats s;
      Text(*x, "name", s.name);
      Text(*x, "state", s.state);
      U64(*x, "expanding_vdev", s.expanding_vdev);
      U64(*x, "waiting_for_resilver", s.waiting_for_resilver);
      U64(*x, "end_time", s.end_time);
      U64(*x, "reflowed", s.reflowed);
      U64(*x, "start_time", s.start_time);
      U64(*x, "to_reflow", s.to_reflow);
      p.raidz_expand_stats = std::move(s);
    }
    if (const auto* x = Object(o, "scan_stats")) {
      ScanStats s;
      U64(*x, "bytes_per_scan", s.bytes_per_scan);
      U64(*x, "end_time", s.end_time);
      U64(*x, "errors", s.errors);
      U64(*x, "examined", s.examined);
      Text(*x, "function", s.function);
      U64(*x, "issued", s.issued);
      U64(*x, "issued_bytes_per_scan", s.issued_bytes_per_scan);
      U64(*x, "pass_start", s.pass_start);
      U64(*x, "processed", s.processed);
      U64(*x, "scrub_pause", s.scrub_pause);
      U64(*x, "scrub_spent_paused", s.scrub_spent_paused);
      U64(*x, "skipped", s.skipped);
      U64(*x, "start_time", s.start_time);
      Text(*x, "state", s.state);
      U64(*x, "to_examine", s.to_examine);
      p.scan_stats = std::move(s);
    }
    Vdevs(o, "vdevs", p.vdevs);
    Vdevs(o, "special", p.special);
    Vdevs(o, "spares", p.spares);
    Vdevs(o, "l2cache", p.l2cache);
  }

 private:
  // Keeps the first failure, the one nearest the cause. Null never gets here since the readers
  // treat it as absent, so the last kind, "number", covers all that is left.
  void Fail(std::string_view key, std::string_view want, const json::value& got) {
    if (!Ok()) return;
    std::string_view kind = got.is_string() ? "string" : got.is_bool() ? "bool" : got.is_array() ? "array"
                                                      : got.is_object() ? "object" : "number";
    error_ = fmt::format("cannot read {} {:?}: want {}", kind, key, want);
  }
  std::string& error_;
};

// Syntax errors and a top level that isn't an object both come back as failures, so callers can
// iterate over the result directly.
pellix::Result<json::object> ParseObject(std::string_view output) {
  boost::system::error_code ec;
  auto v = pellix::jsonlimit::Parse(output, ec);
  if (ec) return pellix::Failf("{}", ec.message());
  if (!v.is_object()) return pellix::Failf("the document is not a JSON object");
  return std::move(v.get_object());
}

}  // namespace

// One reader serves all pools, and its error is checked after each, so the first bad pool ends the
// parse and no partial map is returned.
pellix::Result<TavstgcorePoolStatus> ParseTavstgcorePoolStatus(std::string_view output) {
  auto wrap = [](const pellix::Error& e) { return pellix::Wrap(e, "failed to unmarshal tavstgcore pool status"); };
  auto doc = ParseObject(output);
  if (!doc) return pellix::Fail(wrap(doc.error()));
  TavstgcorePoolStatus out;
  std::string error;
  Reader r(error);
  for (const auto& [name, pool] : *doc) {
    if (pool.is_null()) {
      out[std::string(name)];
      continue;
    }
    if (!pool.is_object()) return pellix::Fail(wrap(pellix::Error(fmt::format("pool {:?} is not an object", std::string_view(name)))));
    r.Pool(pool.get_object(), out[std::string(name)]);
    if (!r.Ok()) return pellix::Fail(wrap(pellix::Error(error)));
  }
  return out;
}

pellix::Result<CachePartitions> ParseCachePartitions(std::string_view output) {
  auto wrap = [](const pellix::Error& e) { return pellix::Wrap(e, "failed to unmarshal cache partitions"); };
  auto doc = ParseObject(output);
  if (!doc) return pellix::Fail(wrap(doc.error()));
  CachePartitions out;
  std::string error;
  Reader r(error);
  for (const auto& [key, v] : *doc) {
    // Creating the entry ahead of the null check keeps a null partition in the result with default
    // fields.
    auto& info = out[std::string(key)];
    if (v.is_null()) continue;
    if (!v.is_object()) return pellix::Fail(wrap(pellix::Error(fmt::format("partition {:?} is not an object", std::string_view(key)))));
    r.Text(v.get_object(), "part_label", info.part_label);
    r.U64(v.get_object(), "size", info.size);
    r.Text(v.get_object(), "dev_name", info.dev_name);
    if (!r.Ok()) return pellix::Fail(wrap(pellix::Error(error)));
  }
  return out;
}

// Group activity outranks the disk's own state: resilvering is tested first, then expanding, and
// state counts only when both are false. A resilvering disk is "repairing" in a pool at risk or
// already repairing, otherwise "syncing". State is matched in any letter case, and an unknown one
// gives an empty string.
std::string MapZFSDiskStateToPoolDiskState(std::string_view state, bool expanding, bool resilvering,
                                           std::string_view pool_health) {
  if (resilvering) return pool_health == "atRisk" || pool_health == "repairing" ? "repairing" : "syncing";
  if (expanding) return "expanding";
  static const std::map<std::string, std::string, std::less<>> kStates = {
      {"ONLINE", "online"},   {"REMOVED", "removed"}, {"UNAVAIL", "unavail"},     {"FAULTED", "faulted"},
      {"OFFLINE", "offline"}, {"DEGRADED", "degraded"}, {"CANT_OPEN", "cannotOpen"}};
  auto it = kStates.find(Upper(state));
  return it == kStates.end() ? std::string() : it->second;
}

// An unrecognised state gives an empty string, which DeterminePoolStatusFromGroups passes on as
// the health.
std::string MapZFSStateToHealth(std::string_view state) {
  auto s = Upper(state);
  if (s == "ONLINE") return "online";
  if (s == "FAULTED" || s == "UNAVAIL") return "failed";
  if (s == "DEGRADED") return "atRisk";
  if (s == "SUSPENDED") return "suspended";
  return {};
}

// Accepts just the four redundant levels and returns the name unchanged, so it also serves as a
// test of whether a vdev type is a raid level.
pellix::Result<std::string> GetVdevTypeFromRaidLevel(std::string_view level) {
  if (level == raid_level::kMirror || level == raid_level::kRaidz1 || level == raid_level::kRaidz2 ||
      level == raid_level::kRaidz3)
    return std::string(level);
  return pellix::Failf("invalid raid level: {}", level);
}

pellix::Result<std::string> GetVdevSpecFromRaidLevel(std::string_view level, std::vector<std::string>& partitions) {
  // Sorts the caller's vector in place, so its order changes even if the level is then rejected.
  // Sorting makes the spec independent of input order: b and a give the level, a colon and "a b".
  std::sort(partitions.begin(), partitions.end());
  PX_ASSIGN_OR_RETURN(auto type, GetVdevTypeFromRaidLevel(level));
  return fmt::format("{}:{}", type, fmt::join(partitions, " "));
}

// An ONLINE vdev gets the full figure without a look at its children. Otherwise each direct child
// of type "disk" that isn't ONLINE takes one off: expected 2 with one bad disk gives 1.
std::uint32_t CalculateCurrentProtection(std::uint32_t expected, const TavstgcoreVdev& vdev) {
  if (Upper(vdev.state) == "ONLINE") return expected;
  std::uint32_t bad = 0;
  for (const auto& [name, child] : vdev.vdevs)
    if (child.vdev_type == "disk" && Upper(child.state) != "ONLINE") ++bad;
  // Comparing first keeps the unsigned subtraction from wrapping when more disks are bad than the
  // level tolerates.
  return bad >= expected ? 0 : expected - bad;
}

// Divides by the greatest common divisor of the nonzero values, and zeros stay zero: {0, 4, 6} has
// divisor 2 and becomes {0, 2, 3}.
std::vector<std::uint64_t> SimplifyRatios(const std::vector<std::uint64_t>& values) {
  if (values.empty()) return {};
  std::uint64_t g = 0;
  for (auto v : values) {
    if (v == 0) continue;
    g = g == 0 ? v : std::gcd(g, v);
    if (g == 1) break;
  }
  // A divisor of zero means every value was zero. Equal shares of 1 are returned, which also
  // avoids dividing by zero.
  if (g == 0) return std::vector<std::uint64_t>(values.size(), 1);
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (auto v : values) out.push_back(v / g);
  return out;
}

namespace {

// The random device is shared by all threads, so the lock covers every draw. Four draws fill the
// 16 bytes, low byte first.
std::array<unsigned char, 16> RandomUUIDBytes() {
  static std::mutex mu;
  static std::random_device device;
  std::array<unsigned char, 16> b{};
  {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < b.size(); i += 4) {
      auto r = device();
      for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, as a version 4 UUID
  // requires: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return b;
}

std::string UUIDText(const std::array<unsigned char, 16>& b) {
  std::string hex;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

}  // namespace

std::string NewUUIDv4() { return UUIDText(RandomUUIDBytes()); }

std::string NewZFSPoolID() {
  auto b = RandomUUIDBytes();
  // A pool name must begin with a letter: a first digit d becomes the letter a + d mod 6.
  unsigned hi = b[0] >> 4;
  // Only the high nibble of the first byte changes, so the version and variant bits stay valid.
  // For 0x7c, hi is 7, 10 + 7 % 6 is 11, and the byte becomes 0xbc, printed "bc".
  if (hi <= 9) b[0] = static_cast<unsigned char>(((10 + hi % 6) << 4) | (b[0] & 0x0f));
  return UUIDText(b);
}

// ---- pool assembly ----

std::vector<RaidGroupMember> ExtractMembersFromVdev(bool expanding, bool resilvering, const std::string& pool_health,
                                                    const TavstgcoreVdev& vdev) {
  // Collects disks directly under the vdev and those one level down inside a "replacing" child, so
  // both sides of a replacement are listed. Disks under other child types are left out;
  // CreateRaidGroupFromVdev reads "spare" children separately.
  std::vector<RaidGroupMember> out;
  auto add = [&](const std::string& key, const TavstgcoreVdev& d) {
    out.push_back({key, d.path, MapZFSDiskStateToPoolDiskState(d.state, expanding, resilvering, pool_health), d.aux});
  };
  for (const auto& [key, child] : vdev.vdevs) {
    if (child.vdev_type == "disk") {
      add(key, child);
    } else if (child.vdev_type == "replacing") {
      for (const auto& [k, d] : child.vdevs)
        if (d.vdev_type == "disk") add(k, d);
    }
  }
  return out;
}

ZfsRaidGroup CreateRaidGroupFromVdev(const std::string& name, int number, const std::optional<RaidzExpandStats>& x,
                                     const std::optional<ScanStats>& s, const std::string& h0,
                                     const TavstgcoreVdev& v, std::int64_t now,
                                     const std::map<std::string, std::uint64_t>& disk_sizes) {
  ZfsRaidGroup g;
  // The expansion record names one vdev, so only the group with that name counts as expanding.
  g.is_expanding = x && x->name == name && x->state == "SCANNING";
  // The scan record is matched by function and state, not by vdev name, so groups built from the
  // same record get the same resilver and scrub flags.
  g.is_resilver = s && s->function == "RESILVER" && s->state == "SCANNING";
  g.is_scrubbing_active = s && s->function == "SCRUB" && s->state == "SCANNING" && s->scrub_pause == 0;
  g.is_scrubbing_paused = s && s->function == "SCRUB" && s->state == "SCANNING" && s->scrub_pause != 0;

  auto clamp = [](double p) { return static_cast<std::int64_t>(std::clamp(p, 0.0, 100.0)); };
  // Seconds as the tool's figures give them; absurd figures stay within range.
  auto seconds = [](double v) {
    // Stays below the int64 maximum of about 9.22e18, because converting a larger double to int64
    // is undefined.
    constexpr double kMax = 9.0e18;
    return static_cast<std::int64_t>(std::clamp(v, 0.0, kMax));
  };
  if (g.is_resilver || g.is_scrubbing_active || g.is_scrubbing_paused) {
    // Subtracting as doubles lets skipped exceed to_examine and give a negative divisor, caught
    // below, where unsigned arithmetic would wrap. With to_examine 1000, skipped 200 and issued
    // 200, progress is 100 * 200 / 800 = 25.
    const double divisor = static_cast<double>(s->to_examine) - static_cast<double>(s->skipped);
    g.progress = divisor > 0 ? clamp(100.0 * static_cast<double>(s->issued) / divisor) : 0;
    // A paused scrub gets progress but no estimate. The test on issued also guards the division
    // below.
    if ((g.is_resilver || g.is_scrubbing_active) && s->issued != 0 && s->pass_start != 0) {
      const double remaining = static_cast<double>(s->to_examine) - static_cast<double>(s->issued) -
                               static_cast<double>(s->skipped);
      // Time spent paused is taken out so that it doesn't lower the rate. With 600 left, 200
      // issued and 100 seconds elapsed, the estimate is 600 * 100 / 200 = 300 seconds. now must
      // use the same clock and unit as pass_start.
      const double elapsed = static_cast<double>(now) - static_cast<double>(s->pass_start) -
                             static_cast<double>(s->scrub_spent_paused);
      g.estimate = remaining > 0 && elapsed > 0 ? seconds(remaining * elapsed / static_cast<double>(s->issued)) : 0;
    }
  } else if (g.is_expanding) {
    // Reached only without a resilver or scrub, whose progress takes precedence. With 30 of 120
    // reflowed in 60 seconds, progress is 25 and the estimate is 60 * 90 / 30 = 180 seconds.
    g.progress = x->to_reflow == 0 ? 0 : clamp(100.0 * static_cast<double>(x->reflowed) / static_cast<double>(x->to_reflow));
    if (x->reflowed != 0 && x->start_time != 0) {
      const double remaining = static_cast<double>(x->to_reflow) - static_cast<double>(x->reflowed);
      const double elapsed = static_cast<double>(now) - static_cast<double>(x->start_time);
      g.estimate = remaining > 0 && elapsed > 0 ? seconds(elapsed * remaining / static_cast<double>(x->reflowed)) : 0;
    }
  }

  // Other vdev types, such as a single disk, leave both levels at their defaults.
  if (GetVdevTypeFromRaidLevel(v.vdev_type)) g.current_level = g.config_level = v.vdev_type;
  if (v.vdev_type == raid_level::kMirror) {
    // A mirror survives the loss of all but one child, so three children give 2. The size test
    // keeps zero children from wrapping.
    g.expected_protection = v.vdevs.size() <= 1 ? 0 : static_cast<std::uint32_t>(v.vdevs.size() - 1);
  } else if (v.vdev_type == raid_level::kRaidz1) {
    g.expected_protection = 1;
  } else if (v.vdev_type == raid_level::kRaidz2) {
    g.expected_protection = 2;
  } else if (v.vdev_type == raid_level::kRaidz3) {
    g.expected_protection = 3;
  }
  // A failed or suspended pool offers no protection, whatever the vdev's own state says.
  g.current_protection = h0 == "failed" || h0 == "suspended" ? 0 : CalculateCurrentProtection(g.expected_protection, v);
  g.members = ExtractMembersFromVdev(g.is_expanding, g.is_resilver, h0, v);
  for (const auto& [key, child] : v.vdevs) {
    if (child.vdev_type != "spare") continue;
    std::string detach, replacement;
    // The child's class, not its type, decides which key is the replacement and which the disk to
    // detach. A pair is recorded only when both sides are found.
    for (const auto& [k, d] : child.vdevs) (d.vdev_class == "spare" ? replacement : detach) = k;
    if (!detach.empty() && !replacement.empty()) g.spares.push_back({detach, replacement});
  }
  g.id = std::to_string(v.guid);
  g.name = name;
  g.state = v.state;
  g.alloc_space = v.alloc_space;
  g.capacity = v.def_space;
  g.number = number;
  // An optional keeps "no size known" apart from a real size. Members missing from disk_sizes are
  // skipped, and the result is 0 if none is found.
  std::optional<std::uint64_t> smallest;
  for (const auto& m : g.members) {
    auto it = disk_sizes.find(m.name);
    if (it != disk_sizes.end() && (!smallest || it->second < *smallest)) smallest = it->second;
  }
  g.recommended_disk_size = smallest.value_or(0);
  return g;
}

// Activity is ranked 4 resilver, 3 expansion, 2 active scrub, 1 paused scrub, 0 idle, and the
// highest rank among the groups wins. The group pointers are dereferenced unchecked, so they must
// not be null.
HealthAndGroup DeterminePoolStatusFromGroups(const std::vector<const ZfsRaidGroup*>& data_groups,
                                             const std::vector<const ZfsRaidGroup*>& metadata_groups,
                                             std::string_view state, bool investigation_needed) {
  int rank = 0;
  const ZfsRaidGroup* active = nullptr;
  auto visit = [&](const ZfsRaidGroup& g, bool with_scrub) {
    if (g.is_resilver) {
      // The strict comparison keeps the first group found at the winning rank. Scrubs never set
      // active, so their statuses carry an empty id.
      if (rank < 4) active = &g;
      rank = std::max(rank, 4);
    } else if (g.is_expanding) {
      if (rank < 3) active = &g;
      rank = std::max(rank, 3);
    } else if (with_scrub && g.is_scrubbing_active) {
      rank = std::max(rank, 2);
    } else if (with_scrub && g.is_scrubbing_paused) {
      if (rank == 0) rank = 1;
    }
  };
  for (const auto* g : data_groups) visit(*g, true);
  // Metadata groups are consulted only when the data groups are idle, and then only for a resilver
  // or expansion.
  if (rank == 0)
    for (const auto* g : metadata_groups) visit(*g, false);
  auto h = MapZFSStateToHealth(state);
  // A pending investigation lowers an online pool to "atRisk" and leaves worse states alone. It
  // also turns what would be "syncing" into "repairing".
  if (investigation_needed && h == "online") h = "atRisk";
  const std::string id = active ? active->id : std::string();
  // For a pool at risk only a resilver shows through, as "repairing"; an expansion or scrub is
  // reported as plain "atRisk".
  if (h == "atRisk") return rank == 4 ? HealthAndGroup{id, "repairing"} : HealthAndGroup{{}, "atRisk"};
  if (h == "online") {
    switch (rank) {
      case 4: return {id, "syncing"};
      case 3: return {id, "expanding"};
      case 2: return {{}, "scrubbing"};
      case 1: return {{}, "scrubbingPaused"};
      default: return {{}, "online"};
    }
  }
  return {{}, h};
}

// With no cache devices the result is a default record, and the early return also ensures n below
// isn't zero.
ZfsCache CreateZfsCacheFromL2Cache(const std::map<std::string, TavstgcoreVdev>& l2cache, const L2ArcStats& stats) {
  if (l2cache.empty()) return {};
  std::size_t online = 0, cannot_open = 0, failed = 0;
  std::uint64_t size = 0;
  for (const auto& [name, d] : l2cache) {
    auto s = MapZFSDiskStateToPoolDiskState(d.state, false, false, "");
    if (s == "online") {
      ++online;
    } else if (s == "cannotOpen") {
      ++cannot_open;
    } else {
      // Everything other than online and cannotOpen lands here, including offline, removed,
      // degraded and unknown states.
      ++failed;
    }
    size += d.rep_dev_size;
  }
  ZfsCache c;
  const auto n = l2cache.size();
  // A definite state needs all devices to agree; two online and one failed give "atRisk".
  c.state_from_pool = cannot_open == n ? "cannotOpen" : failed == n ? "failed" : online == n ? "online" : "atRisk";
  c.type = std::string(cache_type::kL2arc);
  c.size = size;
  c.used_size = stats.size;
  // Adding as doubles avoids unsigned wrap. With 300 hits and 100 misses the rate is 75; with no
  // lookups it is 0.
  const auto all = static_cast<double>(stats.hits) + static_cast<double>(stats.misses);
  c.read_hit_rate = all == 0 ? 0 : 100.0 * static_cast<double>(stats.hits) / all;
  return c;
}

namespace {

// Splits on runs of whitespace. The returned views point into line, so they are valid only while
// the underlying text lives.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename F>
void Lines(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    // This must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the
    // loop would never end. A last line without a newline has already been delivered by then.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The whole string must be digits that fit in 64 bits, so "12k", "-1", an empty string and an
// overflowing number all give nullopt.
std::optional<std::uint64_t> Decimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

L2ArcStats ParseArcstats(std::string_view text) {
  L2ArcStats out;
  Lines(text, [&](std::string_view line) {
    auto f = Fields(line);
    // The value is read from the third column, so shorter lines can't hold one. An unreadable
    // value counts as 0.
    if (f.size() < 3) return;
    auto value = Decimal(f[2]).value_or(0);
    if (f[0] == "l2_hits") out.hits = value;
    if (f[0] == "l2_misses") out.misses = value;
    if (f[0] == "l2_size") out.size = value;
  });
  return out;
}

// The first line whose first field equals the pool name wins. The match is exact, so a child
// dataset "tank/data" doesn't stand in for "tank". Without a match the status is unmounted and the
// path empty.
MountInfo MountPointFromProcMounts(std::string_view text, std::string_view pool_name) {
  MountInfo out{{}, std::string(mount_status::kUnmounted)};
  bool found = false;
  Lines(text, [&](std::string_view line) {
    if (found) return;
    auto f = Fields(line);
    if (f.size() >= 2 && f[0] == pool_name) {
      out = {std::string(f[1]), std::string(mount_status::kMounted)};
      found = true;
    }
  });
  return out;
}

// Both figures must be present as plain whole numbers; lines of any other shape are skipped.
// Capacity is derived: 300 used and 700 available give 1000.
pellix::Result<PoolSpace> ParseRootSpace(std::string_view output) {
  std::optional<std::uint64_t> used, available;
  Lines(output, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() != 2) return;
    auto v = Decimal(f[1]);
    if (!v) return;
    if (f[0] == "used") used = v;
    if (f[0] == "available") available = v;
  });
  if (!used || !available) return pellix::Failf("pool root dataset reported no usable used and available figures");
  // Testing against the maximum less used detects overflow without performing the addition that
  // would wrap.
  if (*available > std::numeric_limits<std::uint64_t>::max() - *used)
    return pellix::Failf("pool root dataset reported no usable used and available figures");
  return PoolSpace{.usage = *used, .capacity = *used + *available};
}

// A repair or format in progress outranks the device state. The states compared below are the ones
// CreateZfsCacheFromL2Cache assigns; any other gives an empty status.
CacheStatus CacheStatusOf(const ZfsCache& c) {
  if (c.operation_status == cache_status::kRepairing || c.operation_status == cache_status::kFormatting)
    return c.operation_status;
  if (c.state_from_pool == "online") return std::string(cache_status::kFullyOperational);
  if (c.state_from_pool == "atRisk") return std::string(cache_status::kAtRisk);
  if (c.state_from_pool == "failed") return std::string(cache_status::kFailed);
  if (c.state_from_pool == "cannotOpen") return std::string(cache_status::kStorageNotFound);
  return {};
}

// Reads "name value" lines, ignoring names it doesn't know and lines with fewer than two fields. A
// figure that isn't reported keeps its initial value.
pellix::Result<DedupInfo> ParseDedupFigures(std::string_view output, bool has_metadata_group) {
  DedupInfo info{.dedup_table_threshold_ratio = 0.9};
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, value;
    if (!(fields >> name >> value)) continue;
    // Succeeds only if the whole value is consumed, so "12x" is rejected. It is generic so that
    // each field parses with its own number type.
    auto number = [&](auto& out) {
      const auto* end = value.data() + value.size();
      auto [ptr, ec] = std::from_chars(value.data(), end, out);
      return ec == std::errc() && ptr == end;
    };
    if (name == "dedup_table_size") {
      if (!number(info.dedup_table_size))
        return pellix::Failf("failed to parse dedup table size: invalid number, value: {}", value);
    } else if (name == "dedup_table_quota") {
      std::string lower = value;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // With a metadata group the quota is -1 whatever the tool printed, and the value isn't even
      // parsed. Without one, a number is taken as it is, "auto" in any letter case gives -1, and
      // anything else is an error.
      if (has_metadata_group) {
        info.dedup_table_quota = -1;
      } else if (!number(info.dedup_table_quota)) {
        if (lower != "auto") return pellix::Failf("failed to parse dedup table quota: invalid number, value: {}", value);
        info.dedup_table_quota = -1;
      }
    }
  }
  return info;
}

}  // namespace tavix::pkg::storage::zfs
