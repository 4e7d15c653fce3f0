/*
 * Plays the storage, disk-test, USB, fan and board-identity tools against the simulator's state
 * document. A call enters at Run, which logs it through Record, lets a handler build a Plan
 * (output lines, exit code, follow-up) and replies with it; the caller later reports the end to
 * Finish, which hands the follow-up to a Later thread. Handlers change the state through control
 * commands or a single Update. What lives outside that document, such as calls, faults, hooks,
 * counters and timers, is guarded by mu_. Start links the tools into their folder, and Stop joins
 * the threads.
 */
#include "sim/tools/module.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/fileio/fileio.h"
#include "pellix/restclient/restclient.h"

namespace tavsim::tools {

namespace fs = std::filesystem;
namespace json = boost::json;
using tavsim::core::GetInt;
using tavsim::core::GetString;

namespace {

// Makes a random version 4 UUID. The engine is shared by all callers, and these run on different
// threads, so each draw happens under the lock.
std::string Uuid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  auto a = rng(), b = rng();
  // The top two bits of b become 10, the UUID variant, so the fourth group starts with 8, 9, a or
  // b.
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  // Bits 12 to 15 of a become 4, the version, which makes the third group read 4xxx.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffULL);
}

// Gives an empty text both for a missing key and for a value that is not a string. Callers lean on
// this: a disk without "pool" and one whose "pool" is "" both count as free.
std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A call the tool cannot parse: exit code 2 with the usage text. Refuse below is for a well-formed
// call that the console's state or the tool's limits rule out, with exit code 1.
Module::Plan Usage(std::string text) {
  return {.exit = 2,
          .stderr_text = text +
                         "\nusage: tavstackctl deploy --disks SLOTS --level LEVEL | extend-pool --disks SLOTS --level "
                         "LEVEL --pool NAME | update-raid --level LEVEL --raid DEVICE | grow-raid --raid DEVICE --disks "
                         "SLOTS | assign-hotspare --disk SLOT | remove-hotspare --disk SLOT | add-cache --volume VOLUME "
                         "--cache-mode writeback|writethrough | repair-cache --cache_disk SLOT | remove-cache --volume "
                         "VOLUME | change-cache-policy --volume VOLUME --policy cleaner|smq | scrub-start|scrub-pause|"
                         "scrub-resume|scrub-stop|scrub-stat --volume DEVICE; tavstorage space clean DEVICE | disk "
                         "clean SLOT | cache_disk clean SLOT\n"};
}
Module::Plan Refuse(std::string text) { return {.exit = 1, .stderr_text = text + "\n"}; }

// Exactly the flags named, each once with a value.
pellix::Result<std::map<std::string, std::string>> Flags(const std::vector<std::string>& args,
                                                         std::initializer_list<std::string_view> allowed) {
  std::map<std::string, std::string> out;
  // args[0] is the sub-command, so pairs start at index 1. The word after a flag is taken as its
  // value whatever it looks like: in {"deploy", "--disks", "--level"} the value of --disks is
  // "--level", and the call then fails with --level missing.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const auto& f = args[i];
    if (std::find(allowed.begin(), allowed.end(), f) == allowed.end()) return pellix::Failf("unknown flag {}", f);
    if (i + 1 >= args.size()) return pellix::Failf("flag {} needs a value", f);
    if (out.contains(f)) return pellix::Failf("flag {} given twice", f);
    out[f] = args[i + 1];
  }
  // Each allowed flag is also a required one. A command with an optional flag must therefore
  // choose between two lists, as DiskInit does.
  for (auto f : allowed)
    if (!out.contains(std::string(f))) return pellix::Failf("missing flag {}", f);
  return out;
}

// The least number of disks for a level. 0 means an unknown level, so callers test for 0 before
// they compare counts; otherwise an unknown level would accept a list of whatever length.
std::size_t MinDisks(const std::string& level) {
  static const std::map<std::string, std::size_t> kMin = {{"raid0", 1}, {"raid1", 2}, {"raid5", 3}, {"raid6", 4}, {"raid10", 4}};
  auto it = kMin.find(level);
  return it == kMin.end() ? 0 : it->second;
}

// The disk of a slot: a cache slot's or a bay's.
json::object SlotDisk(const json::object& doc, const std::string& slot, bool cache) {
  // Returns a copy of the disk's record, or an empty object when the slot has none, which callers
  // test with empty(). Slots are compared as text, so "01" does not find slot 1.
  if (auto* disks = doc.if_contains("disks"); disks && disks->is_array())
    for (const auto& d : disks->as_array()) {
      if (!d.is_object()) continue;
      const auto& o = d.as_object();
      auto* s = o.if_contains("slot");
      // A cache disk is one whose "cache" is the boolean true. A bay and a cache slot can carry
      // the same number, so the kind must match as well as the slot.
      const bool is_cache = o.if_contains("cache") && o.at("cache").is_bool() && o.at("cache").as_bool();
      if (s && s->is_int64() && std::to_string(s->as_int64()) == slot && is_cache == cache && !o.if_contains("enclosure"))
        return o;
    }
  return {};
}

// Keeps empty pieces: "1,2" gives "1" and "2", "1," gives "1" and "", and an empty text gives one
// empty piece. A stray comma is then refused as a slot that no disk has, instead of being dropped
// silently.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto comma = s.find(',', start);
    // Without a further comma the length is npos - start, which substr cuts to what is left of the
    // text.
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The tool and its arguments of a stand-in's request.
// Whether the console's storage is of ZFS pools (the firmware section's "stack").
bool IsZfsStack(const json::object& doc) {
  // A missing section or a value of another type counts as not ZFS. Run asks this to choose
  // between DiskClean, which takes several slots, and Clean, which takes one.
  const auto* fw = doc.if_contains("fwstorage");
  const auto* stack = fw && fw->is_object() ? fw->as_object().if_contains("stack") : nullptr;
  return stack && stack->is_string() && stack->as_string() == "zfs";
}

// Reads the tool's name and its arguments from a request. The argv does not repeat the tool's
// name, so args[0] is the first word after it, and it may be empty.
pellix::Result<std::pair<std::string, std::vector<std::string>>> ToolCall(const json::object& req) {
  PX_ASSIGN_OR_RETURN(std::string tool, GetString(req, "tool"));
  PX_ASSIGN_OR_RETURN(json::value argv_value, tavsim::core::GetValue(req, "argv"));
  if (!argv_value.is_array()) return pellix::Failf("argv must be a list");
  std::vector<std::string> args;
  for (const auto& a : argv_value.as_array()) {
    if (!a.is_string()) return pellix::Failf("argv must be a list of texts");
    args.emplace_back(a.as_string());
  }
  return std::pair{std::move(tool), std::move(args)};
}

}  // namespace

// Runs a control command from inside, by the same table a test's request goes through. Callers do
// not hold mu_ meanwhile, since commands registered by this module lock it themselves. A refusal
// comes back in the reply as "ok" and "error", as Deploy reads them.
json::object Module::Cmd(const json::object& req) { return host_.commands().Run(req); }

// Changes a pool's cache from a follow-up that runs some time after the tool returned. The cache
// may have been removed and replaced by then; each new cache gets a fresh raidId, so an old
// follow-up finds another id and leaves the new cache alone. That outcome is expected, so the
// status is dropped.
void Module::UpdateCurrentCache(const std::string& pool_id, const std::string& raid_id,
                                const std::function<void(json::object&)>& change) {
  // One change under the state's lock: a removal between a look and a write would
  // otherwise be undone by the write.
  (void)host_.state().Update([&](json::object& doc) -> pellix::Status {
    auto* pools = doc.if_contains("pools");
    if (!pools || !pools->is_array()) return pellix::Failf("no pools");
    for (auto& v : pools->as_array()) {
      if (!v.is_object() || Str(v.as_object(), "id") != pool_id) continue;
      auto* c = v.as_object().if_contains("cache");
      if (!c || !c->is_object() || Str(c->as_object(), "raidId") != raid_id) return pellix::Failf("cache gone");
      change(c->as_object());
      return pellix::Ok();
    }
    return pellix::Failf("no pool {}", pool_id);
  });
}

// The factor for simulated durations, from the firmware section of the state; 1 when it is absent
// or not a number. Negative values become 0. Callers set their own lower limits: a scrub of 60000
// ms takes 600 ms at 0.01 and still 200 ms at 0.
double Module::TimeScale() const {
  auto section = host_.state().Section("fwstorage");
  if (!section.is_object()) return 1.0;
  const auto* v = section.as_object().if_contains("timeScale");
  if (!v) return 1.0;
  // JSON 0.5 arrives as a double and 2 as an integer, so both kinds have to be read.
  if (v->is_double()) return std::max(0.0, v->as_double());
  if (v->is_int64()) return static_cast<double>(std::max<std::int64_t>(0, v->as_int64()));
  return 1.0;
}

// Runs fn after delay on a thread of its own, which stays in later_ until Stop joins it. Once Stop
// has begun, new work is dropped without a word.
void Module::Later(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  later_.emplace_back([this, delay, fn = std::move(fn)] {
    {
      std::unique_lock lock(mu_);
      // The wait ends with true when Stop sets stopping_, and the work is then skipped; it ends
      // with false when the delay has passed.
      if (stop_cv_.wait_for(lock, delay, [this] { return stopping_; })) return;
    }
    // Called with mu_ released, because follow-ups lock it themselves, for example through
    // WriteSyncAction or PostHook.
    fn();
  });
}

// Disks by slot: the console's own bays (no cache slots, no enclosures).
Module::Plan Module::Deploy(const std::vector<std::string>& args, std::size_t apply_lines) {
  // Makes a pool from free disks in the console's bays. The slots are checked against one snapshot
  // before the first change, so a refusal for a bad slot leaves the state as it was. apply_lines
  // says after how many output lines an armed fault stops the tool; without a fault it is
  // SIZE_MAX.
  auto flags = Flags(args, {"--disks", "--level"});
  if (!flags) return Usage(flags.error().message());
  const auto level = flags->at("--level");
  if (MinDisks(level) == 0) return Refuse(fmt::format("unsupported level {}", level));
  auto slots = Split(flags->at("--disks"));
  if (slots.size() < MinDisks(level)) return Refuse(fmt::format("{} needs at least {} disks", level, MinDisks(level)));
  auto doc = host_.state().Snapshot();
  std::vector<std::string> disk_ids;
  std::set<std::string> seen;
  for (const auto& slot : slots) {
    // Without this check "1,1" would pass as the two disks that raid1 needs.
    if (!seen.insert(slot).second) return Refuse(fmt::format("disk {} given twice", slot));
    std::string found;
    if (auto* disks = doc.if_contains("disks"); disks && disks->is_array()) {
      for (const auto& d : disks->as_array()) {
        if (!d.is_object()) continue;
        const auto& o = d.as_object();
        auto* s = o.if_contains("slot");
        if (!s || !s->is_int64() || std::to_string(s->as_int64()) != slot) continue;
        // The presence of either key rules the disk out, whatever its value. The search goes on,
        // as a cache slot or an enclosure can use the same slot number as a bay.
        if (o.if_contains("cache") || o.if_contains("enclosure")) continue;
        if (!Str(o, "pool").empty()) return Refuse(fmt::format("disk {} is in use", slot));
        found = Str(o, "id");
      }
    }
    if (found.empty()) return Refuse(fmt::format("no disk in slot {}", slot));
    disk_ids.push_back(found);
  }
  std::set<std::int64_t> numbers;
  if (auto* pools = doc.if_contains("pools"); pools && pools->is_array()) {
    // A pool without a number of its own counts by its position in the list, starting at 1.
    std::int64_t k = 0;
    for (const auto& p : pools->as_array()) {
      ++k;
      auto* n = p.is_object() ? p.as_object().if_contains("number") : nullptr;
      numbers.insert(n && n->is_int64() ? n->as_int64() : k);
    }
  }
  // Takes the lowest free number. With a first pool that has no number and a second one numbered
  // 3, the set is {1, 3}, so n becomes 2 and the names are vg2, /dev/vg2/lv2 and md2.
  std::int64_t n = 1;
  while (numbers.contains(n)) ++n;
  const auto vg = fmt::format("vg{}", n), volume = fmt::format("/dev/vg{}/lv{}", n, n), md = fmt::format("md{}", n);
  // fs_id serves twice: it is printed as the volume's UUID and it is the id of the new pool in the
  // state.
  const auto raid_id = Uuid(), fs_id = Uuid();
  Plan plan{.lines = {"vg-node: " + vg, "raid-uuid: " + raid_id, "raid-node: " + md, "volume-node: " + volume,
                      "volume-uuid: " + fs_id},
            .pause_before = 4};
  // The space exists once its volume does; it is formatting until the tool has returned.
  if (apply_lines >= 4) {
    // volume-node is the fourth line. A fault with afterLines 3 prints three lines and leaves no
    // pool; with 4 the pool is made, and it stays "formatting" because Run drops the follow-up of
    // a faulted call.
    json::array raid_disks;
    for (const auto& id : disk_ids) raid_disks.push_back(json::value(id));
    json::object pool{{"id", fs_id},  {"fsType", "btrfs"}, {"level", level},   {"name", vg},
                      {"number", n},  {"device", volume},  {"raidId", raid_id}, {"raidDevice", md},
                      {"state", "formatting"}, {"usedBytes", 0}};
    // A console whose fact "poolImages" is set gets real Btrfs pools (image files).
    if (auto* facts = doc.if_contains("console"); facts && facts->is_object()) {
      if (auto* images = facts->as_object().if_contains("poolImages"); images && images->is_bool() && images->as_bool()) {
        pool["image"] = true;
      }
    }
    // The pool comes first and the disks are claimed after it. If pool.add is refused, no disk is
    // left pointing at a pool that does not exist.
    if (auto added = Cmd({{"cmd", "pool.add"}, {"pool", pool}}); added["ok"] != true) {
      return Refuse(fmt::format("cannot make the pool: {}", Str(added, "error")));
    }
    for (const auto& id : disk_ids) Cmd({{"cmd", "disk.update"}, {"id", id}, {"fields", {{"pool", fs_id}}}});
    // Finish starts this after the tool has reported exit 0. The id is captured by value because
    // the callback outlives this call.
    plan.after = [this, fs_id] { Cmd({{"cmd", "pool.update"}, {"id", fs_id}, {"fields", {{"state", "healthy"}}}}); };
  }
  return plan;
}

Module::Plan Module::ExtendPool(const std::vector<std::string>& args, std::size_t apply_lines) {
  // Adds a second or further array to a pool that is found by its name, such as vg1, not by its
  // id. As in Deploy, the slots are checked before the state is changed.
  auto flags = Flags(args, {"--disks", "--level", "--pool"});
  if (!flags) return Usage(flags.error().message());
  const auto level = flags->at("--level");
  if (MinDisks(level) == 0) return Refuse(fmt::format("unsupported level {}", level));
  auto slots = Split(flags->at("--disks"));
  if (slots.size() < MinDisks(level)) return Refuse(fmt::format("{} needs at least {} disks", level, MinDisks(level)));
  auto doc = host_.state().Snapshot();
  json::object pool;
  if (auto* pools = doc.if_contains("pools"); pools && pools->is_array())
    for (const auto& p : pools->as_array())
      if (p.is_object() && Str(p.as_object(), "name") == flags->at("--pool")) pool = p.as_object();
  // A pool that was found has at least its name, so an empty object can stand for "not found".
  if (pool.empty()) return Refuse(fmt::format("no pool {}", flags->at("--pool")));
  const auto pool_id = Str(pool, "id");
  std::vector<std::string> disk_ids;
  for (const auto& slot : slots) {
    std::string found;
    for (const auto& d : doc.at("disks").as_array()) {
      const auto& o = d.as_object();
      auto* s = o.if_contains("slot");
      if (!s || !s->is_int64() || std::to_string(s->as_int64()) != slot || o.if_contains("cache")) continue;
      if (!Str(o, "pool").empty()) return Refuse(fmt::format("disk {} is in use", slot));
      found = Str(o, "id");
    }
    if (found.empty()) return Refuse(fmt::format("no disk in slot {}", slot));
    disk_ids.push_back(found);
  }
  // The pool's arrays as a list: the first one (made by deploy) and the new one.
  json::array raids;
  // A pool fresh from Deploy keeps its one array in the fields raidId, raidDevice and level. The
  // first extension turns these into an entry of a "raids" list; later ones find the list and add
  // to it.
  if (auto* r = pool.if_contains("raids"); r && r->is_array()) {
    raids = r->as_array();
  } else {
    json::array first;
    // The members of the first array are the disks that belong to the pool in the snapshot. It was
    // taken before the new disks are claimed below, so these do not end up in both arrays.
    for (const auto& d : doc.at("disks").as_array())
      if (Str(d.as_object(), "pool") == pool_id) first.push_back(json::value(Str(d.as_object(), "id")));
    raids.push_back(json::object{{"id", Str(pool, "raidId").empty() ? pool_id + "-md" : Str(pool, "raidId")},
                                 {"device", Str(pool, "raidDevice")},
                                 {"level", Str(pool, "level")},
                                 {"disks", first}});
  }
  std::set<std::string> devices;
  for (const auto& r : raids) devices.insert(Str(r.as_object(), "device"));
  // Arrays added later are counted from 100, apart from the md1, md2 and so on of Deploy. A pool
  // with md1 gets md100 at its first extension and md101 at the second.
  int k = 100;
  while (devices.contains(fmt::format("md{}", k))) ++k;
  const auto md = fmt::format("md{}", k), raid_id = Uuid();
  Plan plan{.lines = {"raid-uuid: " + raid_id, "raid-node: " + md}};
  // The change needs both output lines: a fault with afterLines 0 or 1 leaves the pool and the
  // disks as they were.
  if (apply_lines >= 2) {
    json::array members;
    for (const auto& id : disk_ids) members.push_back(json::value(id));
    raids.push_back(json::object{{"id", raid_id}, {"device", md}, {"level", level}, {"syncAction", "SYNCING"}, {"disks", members}});
    // The field is sent as the whole list, with the earlier arrays in it, because it takes the
    // place of the old value.
    Cmd({{"cmd", "pool.update"}, {"id", pool_id}, {"fields", {{"raids", raids}}}});
    for (const auto& id : disk_ids) Cmd({{"cmd", "disk.update"}, {"id", id}, {"fields", {{"pool", pool_id}}}});
    // mutable lets the callback edit its own copy of the list. The new array is picked by its id,
    // so the sync of the others keeps its value.
    plan.after = [this, pool_id, raids, raid_id]() mutable {
      for (auto& r : raids)
        if (Str(r.as_object(), "id") == raid_id) r.as_object()["syncAction"] = "NONE";
      Cmd({{"cmd", "pool.update"}, {"id", pool_id}, {"fields", {{"raids", raids}}}});
    };
  }
  return plan;
}

// The disks of the slots, in the console (enclosure empty) or in one expansion enclosure.
static pellix::Result<std::vector<std::string>> DisksInSlots(const json::object& doc, const std::vector<std::string>& slots,
                                                             const std::string& enclosure) {
  // The ids come back in the order of the slots asked for. One missing or repeated slot fails the
  // whole call, so callers do not act on part of a list.
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& slot : slots) {
    if (!seen.insert(slot).second) return pellix::Failf("disk {} given twice", slot);
    std::string found;
    if (auto* disks = doc.if_contains("disks"); disks && disks->is_array()) {
      for (const auto& d : disks->as_array()) {
        if (!d.is_object()) continue;
        const auto& o = d.as_object();
        auto* s = o.if_contains("slot");
        if (!s || !s->is_int64() || std::to_string(s->as_int64()) != slot || o.if_contains("cache")) continue;
        const auto* e = o.if_contains("enclosure");
        // Brings the enclosure to text so that it can be compared with the flag: absent gives "",
        // which is the console itself, and 2 gives "2". A value of another type gives "?", so that
        // its disk is not taken for one of the console's own.
        std::string in = !e ? "" : e->is_int64() ? std::to_string(e->as_int64()) : e->is_string() ? std::string(e->as_string()) : "?";
        if (in != enclosure) continue;
        found = Str(o, "id");
      }
    }
    if (found.empty()) return pellix::Failf("no disk in slot {}", slot);
    ids.push_back(found);
  }
  return ids;
}

// Sets (or clears) the ZFS preparation mark of the disks.
static pellix::Status MarkZfsInit(tavsim::core::Host& host, const std::vector<std::string>& ids, bool value) {
  // Marks the disks in one Update, so a reader of the state does not find half of them prepared.
  return host.state().Update([&](json::object& doc) -> pellix::Status {
    for (auto& d : doc["disks"].as_array()) {
      auto& o = d.as_object();
      if (std::find(ids.begin(), ids.end(), Str(o, "id")) == ids.end()) continue;
      if (value) {
        o["zfsInit"] = true;
      } else {
        // The mark is erased rather than set to false: a cleaned disk has no such key, like one
        // that was not prepared at all.
        o.erase("zfsInit");
        o.erase("zfsLabel");  // a clean clears the ZFS labels too
      }
    }
    return pellix::Ok();
  });
}

// disk-init --type disk --slots 1,2 --feature zfs [--enclosure N]: prepares the disks for a pool.
Module::Plan Module::DiskInit(const std::vector<std::string>& args) {
  // Flags treats each name in its list as required, so the optional --enclosure is looked for
  // first and decides which list applies.
  const bool encl = std::find(args.begin(), args.end(), "--enclosure") != args.end();
  auto flags = encl ? Flags(args, {"--type", "--slots", "--feature", "--enclosure"})
                    : Flags(args, {"--type", "--slots", "--feature"});
  if (!flags) return Usage(flags.error().message());
  if (flags->at("--type") != "disk") return Refuse(fmt::format("unsupported type {}", flags->at("--type")));
  if (flags->at("--feature") != "zfs") return Refuse(fmt::format("unsupported feature {}", flags->at("--feature")));
  // An empty enclosure stands for the console's own bays. Nothing is marked unless each slot has a
  // disk.
  auto ids = DisksInSlots(host_.state().Snapshot(), Split(flags->at("--slots")), encl ? flags->at("--enclosure") : "");
  if (!ids) return Refuse(ids.error().message());
  if (auto st = MarkZfsInit(host_, *ids, true); !st) return Refuse(st.error().message());
  return {.lines = {"initialized: " + flags->at("--slots")}};
}

// disk clean <index>... [--enclosure N]: clears what a pool left on the disks.
Module::Plan Module::DiskClean(const std::vector<std::string>& args) {
  std::vector<std::string> slots;
  std::string enclosure;
  // Slots start at index 2, after the words "disk clean".
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--enclosure") {
      // The flag must be the last but one word. In {"disk", "clean", "1", "2", "--enclosure", "3"}
      // it is at index 4 and 4 + 2 equals the size 6; the value is then read and the loop ends.
      if (i + 2 != args.size()) return Usage("--enclosure takes one value, after the slots");
      enclosure = args[++i];
      continue;
    }
    // all_of is true for an empty text, so that case is tested on its own.
    if (args[i].empty() || !std::all_of(args[i].begin(), args[i].end(), ::isdigit))
      return Usage(fmt::format("not a slot index: {}", args[i]));
    slots.push_back(args[i]);
  }
  if (slots.empty()) return Usage("expected: disk clean INDEX... [--enclosure N]");
  auto ids = DisksInSlots(host_.state().Snapshot(), slots, enclosure);
  if (!ids) return Refuse(ids.error().message());
  if (auto st = MarkZfsInit(host_, *ids, false); !st) return Refuse(st.error().message());
  return {.lines = {"cleaned"}};
}

Module::Plan Module::SpaceClean(const std::vector<std::string>& args) {
  // Run sends tavstorage words here that are neither "disk" nor "cache_disk", so the first word
  // has to be checked as well.
  if (args.size() != 3 || args[0] != "space" || args[1] != "clean") return Usage("expected: space clean DEVICE");
  const auto& device = args[2];
  auto doc = host_.state().Snapshot();
  // The space can be named by its volume or by its group: /dev/vg1/lv1 and vg1 both find the pool
  // that Deploy numbered 1.
  std::string pool_id;
  if (auto* pools = doc.if_contains("pools"); pools && pools->is_array())
    for (const auto& p : pools->as_array())
      if (p.is_object() && (Str(p.as_object(), "device") == device || Str(p.as_object(), "name") == device))
        pool_id = Str(p.as_object(), "id");
  if (pool_id.empty()) return Refuse(fmt::format("no space {}", device));
  // The members are released before the pool goes. An empty "pool" makes them free again, so a
  // later deploy can take them.
  for (const auto& d : doc.at("disks").as_array())
    if (Str(d.as_object(), "pool") == pool_id)
      Cmd({{"cmd", "disk.update"}, {"id", Str(d.as_object(), "id")}, {"fields", {{"pool", ""}}}});
  Cmd({{"cmd", "pool.remove"}, {"id", pool_id}});
  return {.lines = {"cleaned: " + device}};
}

// update-raid and grow-raid: the arguments are checked and a line is printed, but the state stays
// as it is. Run sends just these two here, so what is not update-raid is grow-raid.
Module::Plan Module::Simple(const std::vector<std::string>& args) {
  if (args[0] == "update-raid") {
    auto flags = Flags(args, {"--level", "--raid"});
    if (!flags) return Usage(flags.error().message());
    if (MinDisks(flags->at("--level")) == 0) return Refuse("unsupported level " + flags->at("--level"));
    return {.lines = {"updated: " + flags->at("--raid")}};
  }
  auto flags = Flags(args, {"--raid", "--disks"});
  if (!flags) return Usage(flags.error().message());
  return {.lines = {"grown: " + flags->at("--raid")}};
}

namespace {

// The state section with the attached USB disks: a list of disks, each with its volumes under
// "children".
constexpr std::string_view kUSBSection = "usb";
// The mount folder as the daemon and the tool's output name it. The real folder is this path below
// the sandbox root.
constexpr std::string_view kUSBRoot = "/usbvolume";

// Gives the list of USB disks and first puts an empty one in place when the section is missing or
// not a list. The reference points into doc, so doc must outlive it; on a snapshot the repair
// touches just the copy.
json::array& DisksOf(json::object& doc) {
  auto& v = doc[kUSBSection];
  if (!v.is_array()) v = json::array();
  return v.as_array();
}

// The volume of a device path and its disk; null when none has it.
std::pair<json::object*, json::object*> VolumeAt(json::array& disks, const std::string& dev) {
  // The pointers lead into the list itself, so that a change through them reaches the state. They
  // are valid until a disk or volume is added to or erased from the list.
  for (auto& d : disks) {
    if (!d.is_object()) continue;
    auto* kids = d.as_object().if_contains("children");
    if (kids == nullptr || !kids->is_array()) continue;
    for (auto& k : kids->as_array()) {
      if (k.is_object() && Str(k.as_object(), "path") == dev) return {&d.as_object(), &k.as_object()};
    }
  }
  return {nullptr, nullptr};
}

// The file systems that can be mounted. mkfs accepts fewer: an ntfs volume can be mounted but not
// made.
bool Supported(const std::string& fs) { return fs == "vfat" || fs == "exfat" || fs == "ntfs" || fs == "ext4"; }

}  // namespace

// The USB tool: list prints the disks, and the other sub-commands change the "usb" section inside
// an Update. A change that succeeds prints nothing; a refusal goes to standard error.
Module::Plan Module::ExtStorage(const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "" : args[0];
  // Options end at "--"; the tool takes its operands after it as they are.
  std::vector<std::string> ops;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Only a "--" before the first operand is dropped. In label -- /dev/sda1 -- the second one is
    // kept and becomes the label.
    if (args[i] == "--" && ops.empty()) continue;
    ops.push_back(args[i]);
  }
  if (sub == "list") {
    json::array out;
    // Not const, because DisksOf may have to add the section; it does so in this copy.
    json::object doc = host_.state().Snapshot();
    for (auto& d : DisksOf(doc)) {
      if (!d.is_object()) continue;
      json::object disk;
      const auto& o = d.as_object();
      disk["disk_info"] = json::object{{"path", Str(o, "path")}, {"model", Str(o, "model")}, {"vendor", Str(o, "vendor")},
                                       {"size", o.contains("size") ? o.at("size") : json::value(0)},
                                       {"serial", Str(o, "serial")}};
      json::array kids;
      if (auto* k = o.if_contains("children"); k && k->is_array()) {
        for (const auto& c : k->as_array()) {
          if (!c.is_object()) continue;
          const auto& v = c.as_object();
          // "mounted" counts as set only when it is the boolean true; a missing key or another
          // type reads as not mounted.
          const bool mounted = v.contains("mounted") && v.at("mounted").is_bool() && v.at("mounted").as_bool();
          // The mount point is built from the uuid and is empty while the volume is not mounted.
          // The file system's size and use are fixed values, and a volume without a rw_status is
          // shown as "rw".
          kids.push_back(json::object{{"path", Str(v, "path")},
                                      {"size", v.contains("size") ? v.at("size") : json::value(0)},
                                      {"partuuid", Str(v, "partuuid")},
                                      {"uuid", Str(v, "uuid")},
                                      {"fstype", Str(v, "fstype")},
                                      {"mountpoint", mounted ? std::string(kUSBRoot) + "/" + Str(v, "uuid") : std::string()},
                                      {"fssize", "1000000000"},
                                      {"fsused", "0"},
                                      {"label", Str(v, "label")},
                                      {"rw_status", Str(v, "rw_status").empty() ? std::string("rw") : Str(v, "rw_status")}});
        }
      }
      disk["children"] = std::move(kids);
      out.push_back(std::move(disk));
    }
    return {.lines = {json::serialize(out)}};
  }
  // Finds the volume (or, with disk_path, the disk) of a device path and applies fn to it within
  // one Update, so look-up and change cannot be separated by another writer. The text of a refusal
  // is carried out in a variable of its own, and the plan returned is made from it.
  auto change = [&](const std::function<pellix::Status(json::object& disk, json::object& vol)>& fn, const std::string& dev,
                    bool disk_path) -> Plan {
    std::string refusal;
    auto st = host_.state().Update([&](json::object& doc) -> pellix::Status {
      auto& disks = DisksOf(doc);
      if (disk_path) {
        for (auto& d : disks) {
          if (d.is_object() && Str(d.as_object(), "path") == dev) {
            // For a change of a whole disk there is no volume, so fn gets an empty one that is
            // thrown away.
            json::object none;
            return fn(d.as_object(), none);
          }
        }
        refusal = "no disk " + dev;
        return pellix::Failf("refused");
      }
      auto [disk, vol] = VolumeAt(disks, dev);
      if (vol == nullptr) {
        refusal = "no volume " + dev;
        return pellix::Failf("refused");
      }
      auto r = fn(*disk, *vol);
      if (!r) refusal = r.error().message();
      return r;
    });
    if (!st) return Refuse(refusal.empty() ? st.error().message() : refusal);
    return {};
  };
  // The mount point as the console names it, and its folder in the sandbox.
  auto folder = [&](const json::object& vol) { return std::string(kUSBRoot) + "/" + Str(vol, "uuid"); };
  // The console's path is appended to the sandbox root, so /usbvolume/UUID becomes a folder inside
  // the sandbox and not one of the machine.
  auto on_disk = [&](const json::object& vol) { return host_.sandbox().root() + folder(vol); };
  if (sub == "mount" && ops.size() == 1) {
    return change([&](json::object&, json::object& v) -> pellix::Status {
      if (!Supported(Str(v, "fstype"))) return pellix::Failf("unknown file system {}", Str(v, "fstype"));
      PX_TRY(host_.sandbox().MakeDirs(on_disk(v)));
      // Set after the folder exists: when the folder cannot be made, fn returns before this line
      // and the volume is not marked as mounted.
      v["mounted"] = true;
      return pellix::Ok();
    }, ops[0], false);
  }
  if (sub == "unmount" && ops.size() == 1) {
    // The operand is the mount point.
    const std::string mp = ops[0];
    // Volumes are looked up by device path in change, so the mount point is first turned back into
    // the path of the volume whose uuid it contains.
    std::string dev;
    json::object doc = host_.state().Snapshot();
    for (auto& d : DisksOf(doc)) {
      auto* k = d.is_object() ? d.as_object().if_contains("children") : nullptr;
      if (k == nullptr || !k->is_array()) continue;
      for (auto& c : k->as_array()) {
        if (c.is_object() && folder(c.as_object()) == mp) dev = Str(c.as_object(), "path");
      }
    }
    if (dev.empty()) return Refuse("not mounted: " + mp);
    return change([&](json::object&, json::object& v) -> pellix::Status {
      v["mounted"] = false;
      return pellix::Ok();
    }, dev, false);
  }
  if (sub == "mkfs" && ops.size() == 2) {
    if (ops[1] != "exfat" && ops[1] != "ext4" && ops[1] != "vfat") return Refuse("unknown file system " + ops[1]);
    return change([&](json::object&, json::object& v) -> pellix::Status {
      // Formatting gives the volume a new uuid and with it a new folder, so it is refused while
      // the old folder is in use as a mount.
      if (v.contains("mounted") && v.at("mounted").is_bool() && v.at("mounted").as_bool()) {
        return pellix::Failf("{} is mounted", Str(v, "path"));
      }
      (void)host_.sandbox().RemoveTree(on_disk(v));
      v["fstype"] = ops[1];
      // The folder's name comes from the uuid. The old folder therefore has to be removed before
      // this line, and the new one can be made only after it.
      v["uuid"] = Uuid();
      v["label"] = "";
      // The console mounts a new file system as soon as it is made.
      PX_TRY(host_.sandbox().MakeDirs(on_disk(v)));
      v["mounted"] = true;
      return pellix::Ok();
    }, ops[0], false);
  }
  if (sub == "label" && ops.size() == 2) {
    return change([&](json::object&, json::object& v) -> pellix::Status {
      // Unlike mkfs, a new label leaves the uuid and the folder alone, but it too needs the volume
      // unmounted first.
      if (v.contains("mounted") && v.at("mounted").is_bool() && v.at("mounted").as_bool()) {
        return pellix::Failf("{} is mounted", Str(v, "path"));
      }
      v["label"] = ops[1];
      return pellix::Ok();
    }, ops[0], false);
  }
  if (sub == "eject" && ops.size() == 1) {
    const std::string dev = ops[0];
    // Erases the disk with its volumes, which change cannot do, as it hands out the disk and not
    // the list. Unlike Pull, an eject posts no hook to the daemon.
    auto st = host_.state().Update([&](json::object& doc) -> pellix::Status {
      auto& disks = DisksOf(doc);
      for (auto it = disks.begin(); it != disks.end(); ++it) {
        if (it->is_object() && Str(it->as_object(), "path") == dev) {
          disks.erase(it);
          return pellix::Ok();
        }
      }
      return pellix::Failf("no disk {}", dev);
    });
    if (!st) return Refuse(st.error().message());
    return {};
  }
  // Reached by an unknown sub-command and also by a known one with the wrong number of operands.
  return {.exit = 2, .stderr_text = "usage: tavextstorage list | mount DEV | unmount MOUNTPOINT | mkfs DEV exfat|ext4|vfat "
                                    "| eject DISK | label DEV LABEL\n"};
}

// Attaches a USB disk. The request's disk is checked and completed first, then stored, and the
// hook for its mounted volumes is posted last, so the daemon hears of them when the state already
// has them.
pellix::Result<json::object> Module::Plug(const json::object& req) {
  PX_ASSIGN_OR_RETURN(json::object disk, tavsim::core::GetObject(req, "disk"));
  if (Str(disk, "path").empty()) return pellix::Failf("disk.path is required");
  if (auto* k = disk.if_contains("children"); k && k->is_array()) {
    for (auto& c : k->as_array()) {
      if (!c.is_object()) return pellix::Failf("children must be objects");
      auto& v = c.as_object();
      // Filled in within the request's own object, which is also the reply, so the caller learns
      // the uuid that was made up.
      if (!v.contains("uuid")) v["uuid"] = Uuid();
      // Without a word from the caller the file system decides: vfat is mounted, while a type that
      // Supported does not list stays unmounted.
      if (!v.contains("mounted")) v["mounted"] = Supported(Str(v, "fstype"));
      if (v.at("mounted").is_bool() && v.at("mounted").as_bool()) {
        PX_TRY(host_.sandbox().MakeDirs(host_.sandbox().root() + std::string(kUSBRoot) + "/" + Str(v, "uuid")));
      }
    }
  }
  PX_TRY(host_.state().Update([&](json::object& doc) -> pellix::Status {
    auto& disks = DisksOf(doc);
    // A disk plugged in at a path that is in use takes the place of the old one, so a path names
    // one disk at most. The iterator is invalid after the erase, hence the break.
    for (auto it = disks.begin(); it != disks.end(); ++it) {
      if (it->is_object() && Str(it->as_object(), "path") == Str(disk, "path")) {
        disks.erase(it);
        break;
      }
    }
    disks.push_back(disk);
    return pellix::Ok();
  }));
  json::array volumes;
  // "mounted" was filled in above for each volume, so at() finds the key here.
  if (auto* k = disk.if_contains("children"); k && k->is_array()) {
    for (const auto& c : k->as_array()) {
      const auto& v = c.as_object();
      if (v.at("mounted").is_bool() && v.at("mounted").as_bool()) volumes.emplace_back(std::string(kUSBRoot) + "/" + Str(v, "uuid"));
    }
  }
  if (!volumes.empty()) PostHookLater("/firmware-hooks/usbvolume/mount-bottom", std::move(volumes));
  return json::object{{"disk", disk}};
}

// Posts one firmware hook to the daemon and waits for the answer. Returns its HTTP status, -1 when
// no answer came, and 0 when the console has no hookAddress; in that last case nothing is sent or
// recorded.
long Module::PostHook(const std::string& path, const json::array& volumes, std::string_view media_type) {
  const auto doc = host_.state().Snapshot();
  const auto* console = doc.if_contains("console");
  const std::string address = console && console->is_object() ? Str(console->as_object(), "hookAddress") : std::string();
  if (address.empty()) return 0;
  pellix::restclient::Client client({.base_url = "http://" + address, .timeout = std::chrono::seconds(60), .proxy = ""});
  pellix::restclient::Request r{.method = "POST", .path = path};
  r.Json(json::object{{"volumes", volumes}, {"media_type", media_type}, {"mount_opts", json::array()}});
  // Sent without holding mu_: an answer may take up to the 60 s timeout, and tool calls that need
  // the lock would have to wait as long.
  auto got = client.Do(pellix::Context::Background(), std::move(r));
  const long status = got ? got->status : -1;
  std::lock_guard lock(mu_);
  // Recorded once the outcome is known, failures included, so hooks_ is in the order of the
  // answers and not of the sending.
  hooks_.push_back(json::object{{"path", path}, {"volumes", volumes}, {"status", status}});
  return status;
}

// Posts from a Later thread, so that the command replies without waiting for the daemon. Path and
// volumes move into the callback because it outlives this call.
void Module::PostHookLater(std::string path, json::array volumes) {
  Later(std::chrono::milliseconds(0), [this, path = std::move(path), volumes = std::move(volumes)] {
    (void)PostHook(path, volumes, "usb");
  });
}

pellix::Result<json::object> Module::UnmountPool(const json::object& req) {
  PX_ASSIGN_OR_RETURN(std::string id, GetString(req, "id"));
  const json::array volumes{json::string("/volume/" + id)};
  // Sent synchronously, since its status decides about the second hook. The reply has no "bottom"
  // unless the top gave 200; a 0 (no address) or -1 (no answer) ends here too.
  const long top = PostHook("/firmware-hooks/volume/umount-top", volumes, "");
  json::object out{{"top", top}};
  // The volume is unmounted, and the bottom hook called, only when the daemon let go.
  if (top == 200) out["bottom"] = PostHook("/firmware-hooks/volume/umount-bottom", volumes, "");
  return out;
}

// Detaches a USB disk as if it were pulled out. The mounted volumes are noted before the disk is
// erased, since their records go with it, and they are reported to the daemon afterwards.
pellix::Result<json::object> Module::Pull(const json::object& req) {
  PX_ASSIGN_OR_RETURN(std::string path, GetString(req, "path"));
  bool found = false;
  json::array volumes;
  PX_TRY(host_.state().Update([&](json::object& doc) -> pellix::Status {
    auto& disks = DisksOf(doc);
    for (auto it = disks.begin(); it != disks.end(); ++it) {
      if (it->is_object() && Str(it->as_object(), "path") == path) {
        if (auto* k = it->as_object().if_contains("children"); k && k->is_array()) {
          for (const auto& c : k->as_array()) {
            const auto* v = c.if_object();
            if (v && v->contains("mounted") && v->at("mounted").is_bool() && v->at("mounted").as_bool()) {
              volumes.emplace_back(std::string(kUSBRoot) + "/" + Str(*v, "uuid"));
            }
          }
        }
        // The erase invalidates the iterator, so the loop must end here.
        disks.erase(it);
        found = true;
        break;
      }
    }
    return pellix::Ok();
  }));
  // A path without a disk becomes an error here, outside the Update, which itself ends normally.
  if (!found) return pellix::Failf("no disk {}", path);
  // Pulled without an eject: the firmware reports the volumes gone after the fact.
  if (!volumes.empty()) PostHookLater("/firmware-hooks/usbvolume/umount-bottom", std::move(volumes));
  return json::object{};
}

// Finds the pool of a volume or of one of its arrays. raid_device, which may be null, gets the
// array meant: for a pool with /dev/vg1/lv1, md1 and md100, the volume gives md1 and "md100" gives
// md100. Callers that accept just one of the two kinds compare the result with what they asked
// for. It is a copy, empty when nothing matches.
json::object Module::PoolOf(const json::object& doc, const std::string& device, std::string* raid_device) {
  if (auto* pools = doc.if_contains("pools"); pools && pools->is_array())
    for (const auto& pv : pools->as_array()) {
      if (!pv.is_object()) continue;
      const auto& p = pv.as_object();
      std::vector<std::string> raids;
      // Once a pool has a "raids" list, the list alone counts; the single raidDevice is used for
      // pools without one.
      if (auto* r = p.if_contains("raids"); r && r->is_array()) {
        for (const auto& rv : r->as_array())
          if (rv.is_object()) raids.push_back(Str(rv.as_object(), "device"));
      } else {
        raids.push_back(Str(p, "raidDevice"));
      }
      if (Str(p, "device") == device) {
        if (raid_device) *raid_device = raids.empty() ? std::string() : raids.front();
        return p;
      }
      if (std::find(raids.begin(), raids.end(), device) != raids.end()) {
        if (raid_device) *raid_device = device;
        return p;
      }
    }
  return {};
}

// Keeps the array's kernel state in md_state_, where Scrub reads it, and writes it as the file the
// kernel would show, sys/block/md1/md/sync_action for md1 in the sandbox.
void Module::WriteSyncAction(const std::string& raid_device, const std::string& md_state) {
  {
    std::lock_guard lock(mu_);
    md_state_[raid_device] = md_state;
  }
  // The name becomes part of a path, so an empty one, one with a slash or one with a leading dot
  // gets no file. The state in memory is set all the same.
  if (raid_device.empty() || raid_device.find('/') != std::string::npos || raid_device.starts_with(".")) return;
  fs::path dir = fs::path(host_.paths().sandbox) / "sys/block" / raid_device / "md";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  (void)pellix::fileio::WriteFileAtomic((dir / "sync_action").string(), md_state + "\n", 0644);
}

// Shows one sync state in two vocabularies: action for the pool record ("CHECKING") and md_state
// for the kernel's file ("check"). They do not map one to one: a paused scrub is "NONE" in the
// pool but "frozen" in the file, so pause and idle are told apart by md_state_.
void Module::SetSync(const std::string& pool_id, const std::string& raid_device, const std::string& action,
                     const std::string& md_state) {
  // The kernel's file first: the firmware's next report is read beside it.
  WriteSyncAction(raid_device, md_state);
  auto doc = host_.state().Snapshot();
  if (auto* pools = doc.if_contains("pools"); pools && pools->is_array())
    for (const auto& pv : pools->as_array()) {
      if (!pv.is_object() || Str(pv.as_object(), "id") != pool_id) continue;
      const auto& p = pv.as_object();
      if (auto* r = p.if_contains("raids"); r && r->is_array()) {
        // The list is copied, changed for the one array and sent back whole, so the other arrays
        // keep their syncAction.
        json::array raids = r->as_array();
        for (auto& rv : raids)
          if (rv.is_object() && Str(rv.as_object(), "device") == raid_device) rv.as_object()["syncAction"] = action;
        Cmd({{"cmd", "pool.update"}, {"id", pool_id}, {"fields", {{"raids", raids}}}});
      } else {
        // A pool with a single array has the field on the pool itself.
        Cmd({{"cmd", "pool.update"}, {"id", pool_id}, {"fields", {{"syncAction", action}}}});
      }
    }
}

// Assigns or removes a hot spare; which of the two is read from args[0]. Cache disks are out of
// reach, as the slot is looked up among the bays.
Module::Plan Module::HotSpare(const std::vector<std::string>& args) {
  auto flags = Flags(args, {"--disk"});
  if (!flags) return Usage(flags.error().message());
  const auto slot = flags->at("--disk");
  auto disk = SlotDisk(host_.state().Snapshot(), slot, false);
  if (disk.empty()) return Refuse(fmt::format("no disk in slot {}", slot));
  const bool spare = Str(disk, "raidState") == "GLOBAL_SPARE";
  if (args[0] == "assign-hotspare") {
    // A member of a pool cannot stand by as a spare for it, so the pool is checked before the
    // spare mark.
    if (!Str(disk, "pool").empty()) return Refuse(fmt::format("disk {} is in use", slot));
    if (spare) return Refuse(fmt::format("disk {} is a hot spare already", slot));
    Cmd({{"cmd", "disk.update"}, {"id", Str(disk, "id")}, {"fields", {{"raidState", "GLOBAL_SPARE"}}}});
    return {.lines = {"hotspare assigned: " + slot}};
  }
  if (!spare) return Refuse(fmt::format("disk {} is not a hot spare", slot));
  // The value that Clean writes too: the disk is back to belonging to nothing.
  Cmd({{"cmd", "disk.update"}, {"id", Str(disk, "id")}, {"fields", {{"raidState", "NOT_IN_RAID"}}}});
  return {.lines = {"hotspare removed: " + slot}};
}

// The cache commands of the volume tool. They work on one snapshot and write back whole "cache"
// objects with pool.update, while the follow-ups go through UpdateCurrentCache, as the cache may
// have changed before they run.
Module::Plan Module::Cache(const std::vector<std::string>& args) {
  const auto& sub = args[0];
  auto doc = host_.state().Snapshot();
  // Cache disks without a pool, in the order of the state; add-cache takes its disks from the
  // front of this list.
  std::vector<json::object> free;
  if (auto* disks = doc.if_contains("disks"); disks && disks->is_array())
    for (const auto& d : disks->as_array())
      if (d.is_object() && d.as_object().if_contains("cache") && Str(d.as_object(), "pool").empty())
        free.push_back(d.as_object());
  if (sub == "repair-cache") {
    auto flags = Flags(args, {"--cache_disk"});
    if (!flags) return Usage(flags.error().message());
    auto disk = SlotDisk(doc, flags->at("--cache_disk"), true);
    if (disk.empty()) return Refuse(fmt::format("no cache disk in slot {}", flags->at("--cache_disk")));
    if (!Str(disk, "pool").empty()) return Refuse(fmt::format("cache disk {} is in use", flags->at("--cache_disk")));
    if (auto* pools = doc.if_contains("pools"); pools && pools->is_array())
      for (const auto& pv : pools->as_array()) {
        // repair-cache names a disk and no volume, so the first pool that has a cache receives it.
        const auto& p = pv.as_object();
        auto* c = p.if_contains("cache");
        if (!c || !c->is_object()) continue;
        auto cache = c->as_object();
        cache["disks"].as_array().push_back(json::value(Str(disk, "id")));
        // With the disk added the cache is a mirror: one that add-cache made from a single disk as
        // raid0 becomes raid1 with two.
        cache["level"] = "raid1";
        Cmd({{"cmd", "pool.update"}, {"id", Str(p, "id")}, {"fields", {{"cache", cache}}}});
        Cmd({{"cmd", "disk.update"}, {"id", Str(disk, "id")}, {"fields", {{"pool", Str(p, "id")}}}});
        return {.lines = {"cache repaired: " + Str(disk, "device")}};
      }
    return Refuse("no cache to repair");
  }
  auto flags = sub == "add-cache"             ? Flags(args, {"--volume", "--cache-mode"})
               : sub == "change-cache-policy" ? Flags(args, {"--volume", "--policy"})
                                              : Flags(args, {"--volume"});
  if (!flags) return Usage(flags.error().message());
  // PoolOf also matches the name of an array. These commands take a volume, so the check after it
  // refuses a pool that was found by its array.
  auto pool = PoolOf(doc, flags->at("--volume"), nullptr);
  if (pool.empty() || Str(pool, "device") != flags->at("--volume"))
    return Refuse(fmt::format("no volume {}", flags->at("--volume")));
  const auto pool_id = Str(pool, "id");
  auto* c = pool.if_contains("cache");
  // remove-cache sends null for the field, so a value that is present but not an object means no
  // cache.
  const bool has = c && c->is_object();
  if (sub == "add-cache") {
    const auto& mode = flags->at("--cache-mode");
    if (mode != "writeback" && mode != "writethrough") return Usage("unknown cache mode " + mode);
    if (has) return Refuse("volume has a cache already");
    if (free.empty()) return Refuse("no free cache disk");
    // Two disks at most go into a cache; further free ones stay free for repair-cache.
    if (free.size() > 2) free.resize(2);
    json::array ids;
    Plan plan{.lines = {"Cache creation initiated"}};
    for (const auto& d : free) {
      ids.push_back(json::value(Str(d, "id")));
      plan.lines.push_back("cache-disk-init-node: " + Str(d, "device"));
      Cmd({{"cmd", "disk.update"}, {"id", Str(d, "id")}, {"fields", {{"pool", pool_id}}}});
    }
    // Two disks make a raid1 and a single one a raid0. The fresh raidId marks this very cache, so
    // that its follow-up cannot touch a later one.
    json::object cache{{"mode", mode},       {"configuredMode", mode}, {"policy", "smq"},
                       {"dirtyKB", 0},       {"disks", ids},           {"state", "creating"},
                       {"raidId", Uuid()},   {"raidDevice", "md200"},  {"level", ids.size() >= 2 ? "raid1" : "raid0"}};
    Cmd({{"cmd", "pool.update"}, {"id", pool_id}, {"fields", {{"cache", cache}}}});
    // The cache stays "creating" until Finish has seen exit 0 and the delay has passed. If it is
    // removed before that, UpdateCurrentCache finds no match and does nothing.
    plan.after = [this, pool_id, raid_id = Str(cache, "raidId")] {
      UpdateCurrentCache(pool_id, raid_id, [](json::object& c) { c["state"] = "active"; });
    };
    return plan;
  }
  if (!has) return Refuse("volume has no cache");
  auto cache = c->as_object();
  if (sub == "change-cache-policy") {
    const auto& policy = flags->at("--policy");
    if (policy != "cleaner" && policy != "smq") return Usage("unknown policy " + policy);
    cache["policy"] = policy;
    Cmd({{"cmd", "pool.update"}, {"id", pool_id}, {"fields", {{"cache", cache}}}});
    Plan plan{.lines = {"cache policy: " + policy}};
    // The cleaner policy writes the dirty blocks back to the array.
    if (policy == "cleaner")
      plan.after = [this, pool_id, raid_id = Str(cache, "raidId")] {
        UpdateCurrentCache(pool_id, raid_id, [](json::object& c) { c["dirtyKB"] = 0; });
      };
    return plan;
  }
  // remove-cache: a write-back cache still holding dirty blocks would lose them.
  if (Str(cache, "mode") == "writeback" && cache.if_contains("dirtyKB") && cache.at("dirtyKB").is_int64() &&
      cache.at("dirtyKB").as_int64() > 0)
    return Refuse("cache holds dirty blocks");
  // The cache disks are released before the cache record goes, because that record is where their
  // ids are listed.
  if (auto* ids = cache.if_contains("disks"); ids && ids->is_array())
    for (const auto& id : ids->as_array())
      if (id.is_string()) Cmd({{"cmd", "disk.update"}, {"id", id}, {"fields", {{"pool", ""}}}});
  Cmd({{"cmd", "pool.update"}, {"id", pool_id}, {"fields", {{"cache", nullptr}}}});
  return {.lines = {"cache removed: " + flags->at("--volume")}};
}

// Starts, pauses, resumes and stops the check of one array. md_state_ holds where it stands: idle,
// check or frozen. Each command is accepted from certain states only, and a timer brings a running
// check back to idle.
Module::Plan Module::Scrub(const std::vector<std::string>& args) {
  auto flags = Flags(args, {"--volume"});
  if (!flags) return Usage(flags.error().message());
  const auto& device = flags->at("--volume");
  std::string raid;
  auto pool = PoolOf(host_.state().Snapshot(), device, &raid);
  // PoolOf accepts a volume as well and then gives its first array, so raid differs from device;
  // that case is refused, as a scrub needs the array itself.
  if (pool.empty() || raid != device) return Refuse(fmt::format("no array {}", device));
  const auto pool_id = Str(pool, "id");
  std::string md;
  {
    std::lock_guard lock(mu_);
    // An array that had no sync change yet has no entry and counts as idle. Asking contains first
    // avoids adding an entry just by looking.
    md = md_state_.contains(device) ? md_state_[device] : "idle";
  }
  const auto& sub = args[0];
  if (sub == "scrub-stat")
    return {.lines = {R"({"discovered_mismatch_bytes":0,"uncorrectable_mismatch_bytes":0})"}};
  // Each change of the array's scrub ends the timer of the one before.
  auto next = [this, &device] {
    std::lock_guard lock(mu_);
    // Example: start gives 1, pause 2, resume 3. The timer of the start wakes up holding 1, finds
    // 3 and does nothing, while the timer of the resume ends the scrub.
    return ++scrub_generation_[device];
  };
  auto run_to_end = [this, pool_id, device, &next] {
    const auto generation = next();
    // One minute at a time scale of 1, and at least 200 ms, so that a test can still see the scrub
    // running at scale 0.
    Later(std::chrono::milliseconds(std::max<std::int64_t>(200, static_cast<std::int64_t>(60000 * TimeScale()))),
          [this, pool_id, device, generation] {
            {
              // The lock ends before SetSync, because WriteSyncAction takes mu_ again and would
              // otherwise wait for its own thread.
              std::lock_guard lock(mu_);
              if (scrub_generation_[device] != generation) return;
            }
            SetSync(pool_id, device, "NONE", "idle");
          });
  };
  if (sub == "scrub-start") {
    if (md != "idle") return Refuse(fmt::format("array {} is busy: {}", device, md));
    SetSync(pool_id, device, "CHECKING", "check");
    run_to_end();
    return {.lines = {"scrub started: " + device}};
  }
  if (sub == "scrub-pause") {
    if (md != "check") return Refuse(fmt::format("no scrub runs on {}", device));
    // The timer is made stale before the state changes, or it could set a scrub that was just
    // paused back to idle.
    next();
    SetSync(pool_id, device, "NONE", "frozen");
    return {.lines = {"scrub paused: " + device}};
  }
  if (sub == "scrub-resume") {
    if (md != "frozen") return Refuse(fmt::format("no paused scrub on {}", device));
    SetSync(pool_id, device, "CHECKING", "check");
    // A resumed scrub runs for the full time again; how far it had come before the pause is not
    // kept.
    run_to_end();
    return {.lines = {"scrub resumed: " + device}};
  }
  // What is left is scrub-stop, as Run passes no other name. It ends a running scrub as well as a
  // paused one.
  if (md == "idle") return Refuse(fmt::format("no scrub on {}", device));
  next();
  SetSync(pool_id, device, "NONE", "idle");
  return {.lines = {"scrub stopped: " + device}};
}

// Cleans one disk of a bay or of a cache slot; args[0] says which, so the same slot number can
// mean two disks.
Module::Plan Module::Clean(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[1] != "clean") return Usage("expected: disk clean SLOT or cache_disk clean SLOT");
  const bool cache = args[0] == "cache_disk";
  auto disk = SlotDisk(host_.state().Snapshot(), args[2], cache);
  if (disk.empty()) return Refuse(fmt::format("no {} in slot {}", cache ? "cache disk" : "disk", args[2]));
  // An active array member is not wiped from under its array.
  if (!Str(disk, "pool").empty()) return Refuse(fmt::format("disk {} is an active array member", args[2]));
  // This also takes a hot spare mark off the disk, since both are values of raidState.
  Cmd({{"cmd", "disk.update"}, {"id", Str(disk, "id")}, {"fields", {{"raidState", "NOT_IN_RAID"}}}});
  return {.lines = {"cleaned: " + Str(disk, "device")}};
}

// Stands in for smartctl: starts a self-test, aborts it or reports on the disk as JSON. No thread
// runs for a test; its start and length are stored, and each call works out from the clock whether
// it is still going.
Module::Plan Module::Smart(const std::vector<std::string>& args) {
  const std::string path = args.empty() ? std::string() : args.back();
  // "/dev/sda" gives "sda", the form in the disk records. Another kind of path gives an empty
  // name, which the search below must not match with a disk that has no "device".
  const std::string device = path.starts_with("/dev/") ? path.substr(5) : std::string();
  json::object disk;
  auto doc = host_.state().Snapshot();
  if (auto* disks = doc.if_contains("disks"); disks && disks->is_array())
    for (const auto& d : disks->as_array())
      if (d.is_object() && !device.empty() && Str(d.as_object(), "device") == device) disk = d.as_object();
  if (disk.empty()) {
    // An unknown device is answered with a JSON document on standard output as well as exit code
    // 2, so a caller that parses the output finds the message there.
    json::object msg{{"smartctl", json::object{{"messages", json::array{json::object{{"string", path + ": No such device"},
                                                                                     {"severity", "error"}}}},
                                               {"exit_status", 2}}}};
    return {.lines = {json::serialize(msg)}, .exit = 2};
  }
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto it = smart_tests_.find(device);
  // A test ends by time or by the abort mark. Its entry stays in the map afterwards, which is how
  // the report knows that a test was run at all.
  const bool running = it != smart_tests_.end() && !it->second.aborted && now - it->second.started < it->second.length;
  if (args.size() == 3 && args[0] == "-t" && (args[1] == "short" || args[1] == "long")) {
    if (running) return {.lines = {"Can't start self-test without aborting current test."}, .exit = 4};
    const auto scale = TimeScale();
    // At scale 1 a short test takes 120 s and a long one 600 s; at 0.01 that is 1.2 s and 6 s. The
    // floor is 500 ms.
    const auto length = std::chrono::milliseconds(
        std::max<std::int64_t>(500, static_cast<std::int64_t>((args[1] == "short" ? 120000 : 600000) * scale)));
    // Replaces the entry of an earlier test, and with it an abort mark.
    smart_tests_[device] = {.type = args[1], .started = now, .length = length};
    return {.lines = {"=== START OF OFFLINE IMMEDIATE AND SELF-TEST SECTION ===",
                      "Testing has begun."}};
  }
  if (args.size() == 2 && args[0] == "-X") {
    // A finished test is left alone, so a late abort does not change its result; the answer is the
    // same either way.
    if (running) it->second.aborted = true;
    return {.lines = {"Self-testing aborted!"}};
  }
  if (args.size() == 3 && args[0] == "-a" && args[1] == "-j") {
    int value = 0;
    std::string text = "Completed without error";
    bool passed = true;
    int remaining = 0;
    if (running) {
      const double done = std::chrono::duration<double>(now - it->second.started) / it->second.length;
      // The share left, in steps of ten, rounded up except for the last thousandth: at 25 % done,
      // 0.75 * 10 + 0.999 is 8.499, cut to 8, so 80. The clamp keeps a test that has just begun at
      // 90 and one about to end at 10.
      remaining = std::clamp(static_cast<int>((1.0 - done) * 10.0 + 0.999) * 10, 10, 90);
      // The upper four bits say "in progress" and the lower four hold the tenths left: 80 % gives
      // 0xF8. The clamp above keeps the tenths within 1 to 9.
      value = 0xF0 + remaining / 10;
      text = fmt::format("Self-test routine in progress... {}% of test remaining.", remaining);
      passed = false;
    } else if (it != smart_tests_.end() && it->second.aborted) {
      value = 0x10;
      text = "Aborted by host";
      passed = false;
    } else if (it != smart_tests_.end() && Str(disk, "selfTestResult") == "readFailure") {
      value = 0x70;
      text = "Completed: read failure";
      passed = false;
    }
    json::object out{{"device", json::object{{"name", path}}},
                     {"model_name", Str(disk, "model")},
                     {"ata_smart_data",
                      json::object{{"capabilities", json::object{{"self_tests_supported", true}}},
                                   {"self_test", json::object{{"status", json::object{{"value", value},
                                                                                      {"string", text},
                                                                                      {"passed", passed},
                                                                                      {"remaining_percent", remaining}}}}}}}};
    // The ATA attribute table, with the power-off retract count of the disk record.
    if (const auto* retract = disk.if_contains("retractCount"); retract && retract->is_number()) {
      // Added only for a disk whose record has a numeric retractCount, so a test can also have a
      // disk that reports no attribute table.
      out["ata_smart_attributes"] = json::object{
          {"revision", 16},
          {"table", json::array{json::object{{"id", 9}, {"name", "Power_On_Hours"}, {"raw", json::object{{"value", 1000}}}},
                                json::object{{"id", 192},
                                             {"name", "Power-Off_Retract_Count"},
                                             {"raw", json::object{{"value", retract->to_number<std::uint64_t>()}}}}}}};
    }
    Plan plan{.lines = {json::serialize(out)}};
    // smartctl's warnings go to standard error, beside a complete JSON document.
    plan.stderr_text = Str(disk, "smartWarning");
    return plan;
  }
  return Usage("smartctl stand-in: -t short|long, -X or -a -j with /dev/DEVICE");
}

namespace {

// The profiles of a console whose "fan" section lists none.
json::array DefaultFanProfiles() { return json::array{"default", "quiet", "cooling"}; }

}  // namespace

// The fan part of the hardware tool: get, list and set answer with one JSON line from the state's
// "fan" section. Defaults fill in for what the section lacks, so an empty state describes a
// console with working profiles.
Module::Plan Module::Hardware(const std::vector<std::string>& args) {
  const std::vector<std::string> head{"-f", "json", "config", "fan"};
  if (args.size() < 5 || !std::equal(head.begin(), head.end(), args.begin())) {
    return Usage("tavhardware stand-in: -f json config fan get|list|set PROFILE");
  }
  const std::string& sub = args[4];
  json::object fan;
  const json::object doc = host_.state().Snapshot();
  if (const auto* f = doc.if_contains("fan"); f != nullptr && f->is_object()) fan = f->as_object();
  // A missing key means profiles are supported; a value that is not a boolean means they are not.
  const bool supports = !fan.contains("supportsProfiles") || (fan.at("supportsProfiles").is_bool() && fan.at("supportsProfiles").as_bool());
  const std::string current = fan.contains("current") ? Str(fan, "current") : "default";
  const json::array available =
      fan.contains("available") && fan.at("available").is_array() ? fan.at("available").as_array() : DefaultFanProfiles();
  if (sub == "get" && args.size() == 5) {
    return {.lines = {json::serialize(json::object{{"current_profile", current}, {"supports_profiles", supports}})}};
  }
  if (sub == "list" && args.size() == 5) {
    return {.lines = {json::serialize(json::object{{"available_profiles", available}, {"supports_profiles", supports}})}};
  }
  if (sub == "set" && args.size() == 6) {
    const std::string& want = args[5];
    const bool offered = std::any_of(available.begin(), available.end(),
                                     [&](const json::value& v) { return v.is_string() && v.as_string() == want; });
    // A profile that cannot be set is reported in the JSON status, together with the one that
    // stays in force, and not through Refuse and its exit code.
    if (!supports || !offered) {
      return {.lines = {json::serialize(
                  json::object{{"status", "failure"}, {"message", "unsupported profile " + want}, {"profile", current}})}};
    }
    auto st = host_.state().Update([&](json::object& doc) -> pellix::Status {
      auto& f = doc["fan"];
      // The section may be absent until the first set; the values it already holds are kept.
      if (!f.is_object()) f = json::object{};
      f.as_object()["current"] = want;
      return pellix::Ok();
    });
    if (!st) return Refuse(st.error().message());
    return {.lines = {json::serialize(json::object{{"status", "success"}, {"message", ""}, {"profile", want}})}};
  }
  return Usage(fmt::format("unknown fan command {:?}", sub));
}

// Writes the interface counters in the form of the kernel's /proc/net/dev into the sandbox. It
// takes mu_ itself, so callers must have released it.
pellix::Status Module::WriteNetDev() {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, c] : net_) {
      // Sixteen columns: the received bytes are the first and the sent bytes the ninth, the rest
      // are 0. With 1500 received and 300 sent, eth0 gives "eth0: 1500", seven zeros, "300" and
      // seven zeros.
      text += fmt::format("{:>6}: {} 0 0 0 0 0 0 0 {} 0 0 0 0 0 0 0\n", name, c.rx, c.tx);
    }
  }
  const fs::path dir = fs::path(host_.paths().sandbox) / "proc" / "net";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return pellix::Failf("create {}: {}", dir.string(), ec.message());
  return pellix::fileio::WriteFileAtomic((dir / "dev").string(), text, 0444);
}

// Adds to the counters instead of setting them, so they only grow, like those of a real interface:
// two calls with rx 100 make 200.
pellix::Result<json::object> Module::Traffic(const json::object& req) {
  PX_ASSIGN_OR_RETURN(std::string name, GetString(req, "interface", "eth0"));
  PX_ASSIGN_OR_RETURN(std::int64_t rx, GetInt(req, "rx", 0));
  PX_ASSIGN_OR_RETURN(std::int64_t tx, GetInt(req, "tx", 0));
  // The amounts are cast to unsigned below, where a negative one would turn into a huge addition.
  if (rx < 0 || tx < 0) return pellix::Failf("rx and tx are byte counts to add");
  // In the file a colon ends the name and blanks separate the columns, so a name containing them
  // would shift the fields for a reader.
  if (name.empty() || name.find_first_of(": \t\n") != std::string::npos) return pellix::Failf("bad interface name {:?}", name);
  {
    std::lock_guard lock(mu_);
    // An interface named for the first time is created here with both counters at 0.
    auto& c = net_[name];
    c.rx += static_cast<std::uint64_t>(rx);
    c.tx += static_cast<std::uint64_t>(tx);
  }
  PX_TRY(WriteNetDev());
  return json::object{};
}

// The console's board-identity tool: `id` prints key=value lines, the board identifier
// ("board.bom") from the console fact "boardBom" when it has one.
Module::Plan Module::BoardIdentity(const std::vector<std::string>& args) {
  // This tool prints its usage to standard output and ends with 1, unlike Usage with its 2 and
  // standard error.
  if (args.size() != 1 || args[0] != "id") return {.lines = {"usage: tsrn-tools id"}, .exit = 1};
  const auto doc = host_.state().Snapshot();
  json::object console;
  if (const auto* c = doc.if_contains("console"); c && c->is_object()) console = c->as_object();
  Plan plan{.lines = {"model=" + Str(console, "model"), "board.serial=TS0000001"}};
  // The line is left out when the fact is missing or empty, so that a console without a board
  // identifier can be played too.
  if (auto bom = Str(console, "boardBom"); !bom.empty()) plan.lines.push_back("board.bom=" + bom);
  plan.lines.push_back("fw.version=4.1.0");
  return plan;
}

// Logs a call and decides whether an armed fault applies to it. The id it returns is the call's
// index in calls_ and also in pending_after_; both grow together under one lock, so the two lists
// stay in step.
std::pair<std::int64_t, std::optional<Module::Fault>> Module::Record(const std::string& tool,
                                                                    const std::vector<std::string>& args) {
  // The hardware tool's sub-command follows its format and section words.
  const std::size_t at = tool == "tavhardware" ? 4 : 0;
  // For -f json config fan set quiet this is "set", at index 4; for the other tools it is the
  // first word.
  const std::string sub = args.size() > at ? args[at] : "";
  std::optional<Fault> fault;
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->tool != tool || (!it->subcommand.empty() && it->subcommand != sub)) continue;
    // The first fault that matches decides, even while it still skips, and later ones are not
    // asked. With skip 1 and times 1, the first matching call runs untouched, the second gets the
    // fault and the third runs untouched again.
    if (it->skip > 0) {
      --it->skip;
      break;
    }
    // Copied before the line below may erase the entry. A negative times is not counted down, so
    // such a fault stays armed.
    fault = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    break;
  }
  json::array argv{json::value(tool)};
  for (const auto& a : args) argv.push_back(json::value(a));
  auto id = static_cast<std::int64_t>(calls_.size());
  // exit and durationMs stay null until Finish fills them in, which lets a test tell a call still
  // running from one that ended.
  calls_.push_back(json::object{{"tool", tool}, {"argv", argv}, {"exit", nullptr}, {"durationMs", nullptr}});
  pending_after_.emplace_back();
  return {id, fault};
}

pellix::Result<json::object> Module::Run(const json::object& req) {
  PX_ASSIGN_OR_RETURN(auto call, ToolCall(req));
  auto& [tool, args] = call;
  const std::string sub = args.empty() ? "" : args[0];
  // Logged before the arguments are looked at, so calls that end in a refusal or a usage error are
  // in the log as well.
  auto [id, fault] = Record(tool, args);
  // How many output lines a faulted call gets to, with negative values taken as 0. Deploy and
  // ExtendPool use it to decide whether their change still happens.
  const std::size_t apply = fault ? static_cast<std::size_t>(std::max<std::int64_t>(0, fault->after_lines)) : SIZE_MAX;
  Plan plan;
  if (tool == "tavstackctl") {
    if (sub == "deploy") {
      plan = Deploy(args, apply);
    } else if (sub == "extend-pool") {
      plan = ExtendPool(args, apply);
    } else if (sub == "disk-init") {
      plan = DiskInit(args);
    } else if (sub == "update-raid" || sub == "grow-raid") {
      plan = Simple(args);
    } else if (sub == "assign-hotspare" || sub == "remove-hotspare") {
      plan = HotSpare(args);
    } else if (sub == "add-cache" || sub == "repair-cache" || sub == "remove-cache" || sub == "change-cache-policy") {
      plan = Cache(args);
    } else if (sub.starts_with("scrub-") &&
               (sub == "scrub-start" || sub == "scrub-pause" || sub == "scrub-resume" || sub == "scrub-stop" ||
                sub == "scrub-stat")) {
      plan = Scrub(args);
    } else {
      plan = Usage(fmt::format("unknown command {:?}", sub));
    }
  } else if (tool == "tavstorage") {
    // For this tool and those below, a fault replaces the handler altogether: the state stays as
    // it is and the tool has no lines of its own to cut.
    if (fault) {
      plan = Plan{};
    } else if (sub == "disk" && IsZfsStack(host_.state().Snapshot())) {
      // A ZFS console's storage tool clears what a pool left on several disks at once.
      plan = DiskClean(args);
    } else if (sub == "disk" || sub == "cache_disk") {
      plan = Clean(args);
    } else {
      plan = SpaceClean(args);
    }
  } else if (tool == "tavextstorage") {
    plan = fault ? Plan{} : ExtStorage(args);
  } else if (tool == "smartctl") {
    plan = fault ? Plan{} : Smart(args);
  } else if (tool == "tavhardware") {
    plan = fault ? Plan{} : Hardware(args);
  } else if (tool == "tsrn-tools") {
    plan = fault ? Plan{} : BoardIdentity(args);
  } else {
    // An error of the command itself and not a tool's exit code; the call is in the log already.
    return pellix::Failf("unknown tool {}", tool);
  }
  if (fault) {
    // The tool's own lines are cut first and the fault's are added after them: with afterLines 2,
    // five lines shrink to two. The minimum keeps resize from adding blank lines to a shorter
    // output.
    plan.lines.resize(std::min(plan.lines.size(), apply));
    for (const auto& l : fault->stdout_lines) plan.lines.push_back(l);
    plan.exit = fault->exit;
    plan.stderr_text = fault->stderr_text;
    // A faulted call has no follow-up, even when the fault sets exit 0, so a half-made change
    // stays as the tool left it.
    plan.after = nullptr;
    plan.pause_before = 0;
  }
  if (plan.exit == 0 && plan.after) {
    std::lock_guard lock(mu_);
    pending_after_[static_cast<std::size_t>(id)] = plan.after;
  }
  json::array lines;
  for (const auto& l : plan.lines) lines.push_back(json::value(l));
  const auto scale = TimeScale();
  return json::object{{"id", id},
                      {"lines", lines},
                      {"exit", plan.exit},
                      {"stderr", plan.stderr_text},
                      {"pauseBefore", plan.pause_before},
                      {"pauseMs", static_cast<std::int64_t>(500 * scale)},
                      {"delayMs", fault ? fault->delay_ms : 0}};
}

pellix::Result<json::object> Module::Finish(const json::object& req) {
  PX_ASSIGN_OR_RETURN(std::int64_t id, GetInt(req, "id"));
  PX_ASSIGN_OR_RETURN(std::int64_t exit, GetInt(req, "exit"));
  PX_ASSIGN_OR_RETURN(std::int64_t ms, GetInt(req, "durationMs", 0));
  std::function<void()> after;
  {
    std::lock_guard lock(mu_);
    // An id from before tools.calls.clear can lie past the end of the emptied list and is refused
    // here.
    if (id < 0 || static_cast<std::size_t>(id) >= calls_.size()) return pellix::Failf("no call {}", id);
    auto& c = calls_[static_cast<std::size_t>(id)].as_object();
    c["exit"] = exit;
    c["durationMs"] = ms;
    // Moved out and set to null, so a second report of the same call cannot start the follow-up
    // twice.
    after = std::move(pending_after_[static_cast<std::size_t>(id)]);
    pending_after_[static_cast<std::size_t>(id)] = nullptr;
  }
  // The console finishes the change (a sync, the first mount) shortly after the tool returns.
  if (after && exit == 0) Later(std::chrono::milliseconds(std::max<std::int64_t>(200, static_cast<std::int64_t>(1000 * TimeScale()))), after);
  return json::object{};
}

// Adds this module's commands to the control table. The callbacks hold this, so the module has to
// outlive the table's use of them. Those that return a list copy it under mu_, because tool calls
// and hooks append to it from other threads.
void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("tools.info", "the folder of the stand-in tools", [this](const json::object&) -> pellix::Result<json::object> {
    return json::object{{"folder", Folder()}};
  });
  commands.Add("tools.run", "{tool, argv}: used by the stand-in storage tools", [this](const json::object& r) { return Run(r); });
  // For tools whose answer is made elsewhere: the call gets into the same log and uses up faults
  // in the same way, but no Plan is made, so the caller has to apply the fault itself.
  commands.Add("tools.record",
               "{tool, argv}: used by stand-in tools answered elsewhere; the call's id and the fault armed for it",
               [this](const json::object& r) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(auto call, ToolCall(r));
                 auto [id, fault] = Record(call.first, call.second);
                 json::object out{{"id", id}};
                 if (fault) {
                   // The lines were split when the fault was armed; here they are joined again,
                   // each with its newline.
                   std::string text;
                   for (const auto& l : fault->stdout_lines) text += l + "\n";
                   out["fault"] = json::object{{"exit", fault->exit}, {"stdout", text}, {"stderr", fault->stderr_text},
                                               {"delayMs", fault->delay_ms}};
                 }
                 return out;
               });
  commands.Add("tools.finish", "{id, exit, durationMs}: used by the stand-in storage tools",
               [this](const json::object& r) { return Finish(r); });
  commands.Add("tools.calls", "calls: every storage tool call with its argv, exit and durationMs",
               [this](const json::object&) -> pellix::Result<json::object> {
                 std::lock_guard lock(mu_);
                 return json::object{{"calls", calls_}};
               });
  commands.Add("usb.plug",
               "{disk: {path, model, vendor, serial, size, children: [{path, uuid?, fstype, label, size, mounted?}]}}: "
               "attaches a USB disk; its volumes of a known file system are mounted unless told otherwise",
               [this](const json::object& r) { return Plug(r); });
  commands.Add("usb.pull", "{path}: detaches the USB disk without an eject", [this](const json::object& r) { return Pull(r); });
  commands.Add("pool.unmount",
               "{id}: the firmware's pool volume unmount: posts the umount-top hook to the console fact hookAddress, "
               "and umount-bottom only when the top answered 200; {top, bottom} are the statuses (0: no address)",
               [this](const json::object& r) { return UnmountPool(r); });
  commands.Add("hooks.calls", "calls: the firmware hooks posted to the daemon with their status",
               [this](const json::object&) -> pellix::Result<json::object> {
                 std::lock_guard lock(mu_);
                 return json::object{{"calls", hooks_}};
               });
  // Both lists are emptied together, as an id is an index into both. Ids start again at 0, and
  // follow-ups that were still waiting for Finish are dropped.
  commands.Add("tools.calls.clear", "forgets the calls", [this](const json::object&) -> pellix::Result<json::object> {
    std::lock_guard lock(mu_);
    calls_.clear();
    pending_after_.clear();
    return json::object{};
  });
  commands.Add("net.traffic",
               "{interface? (\"eth0\"), rx?, tx?}: adds bytes to the interface's counters in <sandbox>/proc/net/dev",
               [this](const json::object& r) { return Traffic(r); });
  commands.Add("tools.fault",
               "{tool, subcommand?, exit?, stdout?, stderr?, afterLines?, delayMs?, times?, skip?}: the next matching "
               "calls, after skip of them ran untouched, print afterLines of their output, then stdout, and end with exit",
               [this](const json::object& r) -> pellix::Result<json::object> {
                 Fault f;
                 PX_ASSIGN_OR_RETURN(f.tool, GetString(r, "tool"));
                 PX_ASSIGN_OR_RETURN(f.subcommand, GetString(r, "subcommand", ""));
                 PX_ASSIGN_OR_RETURN(std::int64_t exit, GetInt(r, "exit", 1));
                 f.exit = static_cast<int>(exit);
                 PX_ASSIGN_OR_RETURN(std::string out, GetString(r, "stdout", ""));
                 // Splits stdout into lines, where a newline at the end adds no empty one:
                 // "a\n\nb\n" gives "a", "" and "b". The empty line in the middle is kept because
                 // a newline ends it.
                 if (!out.empty()) {
                   std::size_t start = 0;
                   while (start <= out.size()) {
                     auto nl = out.find('\n', start);
                     auto line = out.substr(start, nl - start);
                     if (!line.empty() || nl != std::string::npos) f.stdout_lines.push_back(line);
                     if (nl == std::string::npos) break;
                     start = nl + 1;
                     // After a final newline start equals the size; without this check one more
                     // pass would follow with nothing left to read.
                     if (start == out.size()) break;
                   }
                 }
                 PX_ASSIGN_OR_RETURN(f.stderr_text, GetString(r, "stderr", ""));
                 PX_ASSIGN_OR_RETURN(f.after_lines, GetInt(r, "afterLines", 0));
                 PX_ASSIGN_OR_RETURN(f.delay_ms, GetInt(r, "delayMs", 0));
                 PX_ASSIGN_OR_RETURN(f.times, GetInt(r, "times", 1));
                 // Record counts down positive values only, so a 0 would stay armed like a
                 // negative one instead of meaning no calls.
                 if (f.times == 0) return pellix::Failf("times must not be 0");
                 PX_ASSIGN_OR_RETURN(f.skip, GetInt(r, "skip", 0));
                 if (f.skip < 0) return pellix::Failf("skip must not be negative");
                 // The lock is taken after the fields are read, so a request with a bad field has
                 // armed nothing when it returns.
                 std::lock_guard lock(mu_);
                 faults_.push_back(std::move(f));
                 return json::object{};
               });
}

pellix::Status Module::Start() {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return pellix::Failf("cannot find the simulator's program: {}", ec.message());
  fs::path programs = self.parent_path() / "sim-tools";
  fs::path folder = Folder();
  fs::create_directories(folder, ec);
  if (ec) return pellix::Failf("create {}: {}", folder.string(), ec.message());
  for (const auto& entry : fs::directory_iterator(programs, ec)) {
    if (!entry.is_regular_file()) continue;
    fs::path link = folder / entry.path().filename();
    // create_symlink fails on a name that exists, so a link left from an earlier start is removed
    // first.
    fs::remove(link, ec);
    fs::create_symlink(entry.path(), link, ec);
    if (ec) return pellix::Failf("link {}: {}", link.string(), ec.message());
  }
  // A folder that cannot be listed gives an end iterator: the loop is passed over and the error
  // shows up here.
  if (ec) return pellix::Failf("list {}: {}", programs.string(), ec.message());
  host_.log()->Info("stand-in tools in {}", folder.string());
  {
    std::lock_guard lock(mu_);
    // The counters start from zero with these three interfaces; tools.net traffic on another name
    // adds to the list.
    net_ = {{"lo", {}}, {"eth0", {}}, {"docker0", {}}};
  }
  return WriteNetDev();
}

// Ends the work in Later threads: those still waiting are woken and skip their function, while one
// that is already running is waited for, which for a hook can last until its timeout.
void Module::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The threads are taken out of later_ so that they can be joined without mu_. They need the
    // lock to wake up, so joining while holding it would hang. stopping_ is set under the same
    // lock, so no thread is added after the swap.
    threads.swap(later_);
  }
  stop_cv_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace tavsim::tools
