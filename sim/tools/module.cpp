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

namespace tavsim::tools {

namespace fs = std::filesystem;
namespace json = boost::json;
using tavsim::core::GetInt;
using tavsim::core::GetString;

namespace {

std::string Uuid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  auto a = rng(), b = rng();
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffULL);
}

std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

Module::Plan Usage(std::string text) {
  return {.exit = 2, .stderr_text = text + "\nusage: tavstackctl deploy --disks SLOTS --level LEVEL | extend-pool "
                                            "--disks SLOTS --level LEVEL --pool NAME | update-raid --level LEVEL --raid "
                                            "DEVICE | grow-raid --raid DEVICE --disks SLOTS; tavstorage space clean DEVICE\n"};
}
Module::Plan Refuse(std::string text) { return {.exit = 1, .stderr_text = text + "\n"}; }

// Exactly the flags named, each once with a value.
pellix::Result<std::map<std::string, std::string>> Flags(const std::vector<std::string>& args,
                                                         std::initializer_list<std::string_view> allowed) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const auto& f = args[i];
    if (std::find(allowed.begin(), allowed.end(), f) == allowed.end()) return pellix::Failf("unknown flag {}", f);
    if (i + 1 >= args.size()) return pellix::Failf("flag {} needs a value", f);
    if (out.contains(f)) return pellix::Failf("flag {} given twice", f);
    out[f] = args[i + 1];
  }
  for (auto f : allowed)
    if (!out.contains(std::string(f))) return pellix::Failf("missing flag {}", f);
  return out;
}

std::size_t MinDisks(const std::string& level) {
  static const std::map<std::string, std::size_t> kMin = {{"raid0", 1}, {"raid1", 2}, {"raid5", 3}, {"raid6", 4}, {"raid10", 4}};
  auto it = kMin.find(level);
  return it == kMin.end() ? 0 : it->second;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The tool and its arguments of a stand-in's request.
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

json::object Module::Cmd(const json::object& req) { return host_.commands().Run(req); }

double Module::TimeScale() const {
  auto section = host_.state().Section("fwstorage");
  if (!section.is_object()) return 1.0;
  const auto* v = section.as_object().if_contains("timeScale");
  if (!v) return 1.0;
  if (v->is_double()) return std::max(0.0, v->as_double());
  if (v->is_int64()) return static_cast<double>(std::max<std::int64_t>(0, v->as_int64()));
  return 1.0;
}

void Module::Later(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  later_.emplace_back([this, delay, fn = std::move(fn)] {
    {
      std::unique_lock lock(mu_);
      if (stop_cv_.wait_for(lock, delay, [this] { return stopping_; })) return;
    }
    fn();
  });
}

// Disks by slot: the console's own bays (no cache slots, no enclosures).
Module::Plan Module::Deploy(const std::vector<std::string>& args, std::size_t apply_lines) {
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
    if (!seen.insert(slot).second) return Refuse(fmt::format("disk {} given twice", slot));
    std::string found;
    if (auto* disks = doc.if_contains("disks"); disks && disks->is_array()) {
      for (const auto& d : disks->as_array()) {
        if (!d.is_object()) continue;
        const auto& o = d.as_object();
        auto* s = o.if_contains("slot");
        if (!s || !s->is_int64() || std::to_string(s->as_int64()) != slot) continue;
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
    std::int64_t k = 0;
    for (const auto& p : pools->as_array()) {
      ++k;
      auto* n = p.is_object() ? p.as_object().if_contains("number") : nullptr;
      numbers.insert(n && n->is_int64() ? n->as_int64() : k);
    }
  }
  std::int64_t n = 1;
  while (numbers.contains(n)) ++n;
  const auto vg = fmt::format("vg{}", n), volume = fmt::format("/dev/vg{}/lv{}", n, n), md = fmt::format("md{}", n);
  const auto raid_id = Uuid(), fs_id = Uuid();
  Plan plan{.lines = {"vg-node: " + vg, "raid-uuid: " + raid_id, "raid-node: " + md, "volume-node: " + volume,
                      "volume-uuid: " + fs_id},
            .pause_before = 4};
  // The space exists once its volume does; it is formatting until the tool has returned.
  if (apply_lines >= 4) {
    json::array raid_disks;
    for (const auto& id : disk_ids) raid_disks.push_back(json::value(id));
    json::object pool{{"id", fs_id},  {"fsType", "btrfs"}, {"level", level},   {"name", vg},
                      {"number", n},  {"device", volume},  {"raidId", raid_id}, {"raidDevice", md},
                      {"state", "formatting"}, {"usedBytes", 0}};
    Cmd({{"cmd", "pool.add"}, {"pool", pool}});
    for (const auto& id : disk_ids) Cmd({{"cmd", "disk.update"}, {"id", id}, {"fields", {{"pool", fs_id}}}});
    plan.after = [this, fs_id] { Cmd({{"cmd", "pool.update"}, {"id", fs_id}, {"fields", {{"state", "healthy"}}}}); };
  }
  return plan;
}

Module::Plan Module::ExtendPool(const std::vector<std::string>& args, std::size_t apply_lines) {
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
  if (auto* r = pool.if_contains("raids"); r && r->is_array()) {
    raids = r->as_array();
  } else {
    json::array first;
    for (const auto& d : doc.at("disks").as_array())
      if (Str(d.as_object(), "pool") == pool_id) first.push_back(json::value(Str(d.as_object(), "id")));
    raids.push_back(json::object{{"id", Str(pool, "raidId").empty() ? pool_id + "-md" : Str(pool, "raidId")},
                                 {"device", Str(pool, "raidDevice")},
                                 {"level", Str(pool, "level")},
                                 {"disks", first}});
  }
  std::set<std::string> devices;
  for (const auto& r : raids) devices.insert(Str(r.as_object(), "device"));
  int k = 100;
  while (devices.contains(fmt::format("md{}", k))) ++k;
  const auto md = fmt::format("md{}", k), raid_id = Uuid();
  Plan plan{.lines = {"raid-uuid: " + raid_id, "raid-node: " + md}};
  if (apply_lines >= 2) {
    json::array members;
    for (const auto& id : disk_ids) members.push_back(json::value(id));
    raids.push_back(json::object{{"id", raid_id}, {"device", md}, {"level", level}, {"syncAction", "SYNCING"}, {"disks", members}});
    Cmd({{"cmd", "pool.update"}, {"id", pool_id}, {"fields", {{"raids", raids}}}});
    for (const auto& id : disk_ids) Cmd({{"cmd", "disk.update"}, {"id", id}, {"fields", {{"pool", pool_id}}}});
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
  return host.state().Update([&](json::object& doc) -> pellix::Status {
    for (auto& d : doc["disks"].as_array()) {
      auto& o = d.as_object();
      if (std::find(ids.begin(), ids.end(), Str(o, "id")) == ids.end()) continue;
      if (value)
        o["zfsInit"] = true;
      else
        o.erase("zfsInit");
    }
    return pellix::Ok();
  });
}

// disk-init --type disk --slots 1,2 --feature zfs [--enclosure N]: prepares the disks for a pool.
Module::Plan Module::DiskInit(const std::vector<std::string>& args) {
  const bool encl = std::find(args.begin(), args.end(), "--enclosure") != args.end();
  auto flags = encl ? Flags(args, {"--type", "--slots", "--feature", "--enclosure"})
                    : Flags(args, {"--type", "--slots", "--feature"});
  if (!flags) return Usage(flags.error().message());
  if (flags->at("--type") != "disk") return Refuse(fmt::format("unsupported type {}", flags->at("--type")));
  if (flags->at("--feature") != "zfs") return Refuse(fmt::format("unsupported feature {}", flags->at("--feature")));
  auto ids = DisksInSlots(host_.state().Snapshot(), Split(flags->at("--slots")), encl ? flags->at("--enclosure") : "");
  if (!ids) return Refuse(ids.error().message());
  if (auto st = MarkZfsInit(host_, *ids, true); !st) return Refuse(st.error().message());
  return {.lines = {"initialized: " + flags->at("--slots")}};
}

// disk clean <index>... [--enclosure N]: clears what a pool left on the disks.
Module::Plan Module::DiskClean(const std::vector<std::string>& args) {
  std::vector<std::string> slots;
  std::string enclosure;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--enclosure") {
      if (i + 2 != args.size()) return Usage("--enclosure takes one value, after the slots");
      enclosure = args[++i];
      continue;
    }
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
  if (args.size() != 3 || args[0] != "space" || args[1] != "clean") return Usage("expected: space clean DEVICE");
  const auto& device = args[2];
  auto doc = host_.state().Snapshot();
  std::string pool_id;
  if (auto* pools = doc.if_contains("pools"); pools && pools->is_array())
    for (const auto& p : pools->as_array())
      if (p.is_object() && (Str(p.as_object(), "device") == device || Str(p.as_object(), "name") == device))
        pool_id = Str(p.as_object(), "id");
  if (pool_id.empty()) return Refuse(fmt::format("no space {}", device));
  for (const auto& d : doc.at("disks").as_array())
    if (Str(d.as_object(), "pool") == pool_id)
      Cmd({{"cmd", "disk.update"}, {"id", Str(d.as_object(), "id")}, {"fields", {{"pool", ""}}}});
  Cmd({{"cmd", "pool.remove"}, {"id", pool_id}});
  return {.lines = {"cleaned: " + device}};
}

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

std::pair<std::int64_t, std::optional<Module::Fault>> Module::Record(const std::string& tool,
                                                                    const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "" : args[0];
  std::optional<Fault> fault;
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->tool != tool || (!it->subcommand.empty() && it->subcommand != sub)) continue;
    fault = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    break;
  }
  json::array argv{json::value(tool)};
  for (const auto& a : args) argv.push_back(json::value(a));
  auto id = static_cast<std::int64_t>(calls_.size());
  calls_.push_back(json::object{{"tool", tool}, {"argv", argv}, {"exit", nullptr}, {"durationMs", nullptr}});
  pending_after_.emplace_back();
  return {id, fault};
}

pellix::Result<json::object> Module::Run(const json::object& req) {
  PX_ASSIGN_OR_RETURN(auto call, ToolCall(req));
  auto& [tool, args] = call;
  const std::string sub = args.empty() ? "" : args[0];
  auto [id, fault] = Record(tool, args);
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
    } else {
      plan = Usage(fmt::format("unknown command {:?}", sub));
    }
  } else if (tool == "tavstorage") {
    plan = fault ? Plan{} : sub == "disk" && args.size() > 1 && args[1] == "clean" ? DiskClean(args) : SpaceClean(args);
  } else {
    return pellix::Failf("unknown tool {}", tool);
  }
  if (fault) {
    plan.lines.resize(std::min(plan.lines.size(), apply));
    for (const auto& l : fault->stdout_lines) plan.lines.push_back(l);
    plan.exit = fault->exit;
    plan.stderr_text = fault->stderr_text;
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
    if (id < 0 || static_cast<std::size_t>(id) >= calls_.size()) return pellix::Failf("no call {}", id);
    auto& c = calls_[static_cast<std::size_t>(id)].as_object();
    c["exit"] = exit;
    c["durationMs"] = ms;
    after = std::move(pending_after_[static_cast<std::size_t>(id)]);
    pending_after_[static_cast<std::size_t>(id)] = nullptr;
  }
  // The console finishes the change (a sync, the first mount) shortly after the tool returns.
  if (after && exit == 0) Later(std::chrono::milliseconds(std::max<std::int64_t>(200, static_cast<std::int64_t>(1000 * TimeScale()))), after);
  return json::object{};
}

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("tools.info", "the folder of the stand-in tools", [this](const json::object&) -> pellix::Result<json::object> {
    return json::object{{"folder", Folder()}};
  });
  commands.Add("tools.run", "{tool, argv}: used by the stand-in storage tools", [this](const json::object& r) { return Run(r); });
  commands.Add("tools.record",
               "{tool, argv}: used by stand-in tools answered elsewhere; the call's id and the fault armed for it",
               [this](const json::object& r) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(auto call, ToolCall(r));
                 auto [id, fault] = Record(call.first, call.second);
                 json::object out{{"id", id}};
                 if (fault) {
                   std::string text;
                   for (const auto& l : fault->stdout_lines) text += l + "\n";
                   out["fault"] = json::object{{"exit", fault->exit}, {"stdout", text}, {"stderr", fault->stderr_text}};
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
  commands.Add("tools.calls.clear", "forgets the calls", [this](const json::object&) -> pellix::Result<json::object> {
    std::lock_guard lock(mu_);
    calls_.clear();
    pending_after_.clear();
    return json::object{};
  });
  commands.Add("tools.fault",
               "{tool, subcommand?, exit?, stdout?, stderr?, afterLines?, delayMs?, times?}: the next matching calls "
               "print afterLines of their output, then stdout, and end with exit",
               [this](const json::object& r) -> pellix::Result<json::object> {
                 Fault f;
                 PX_ASSIGN_OR_RETURN(f.tool, GetString(r, "tool"));
                 PX_ASSIGN_OR_RETURN(f.subcommand, GetString(r, "subcommand", ""));
                 PX_ASSIGN_OR_RETURN(std::int64_t exit, GetInt(r, "exit", 1));
                 f.exit = static_cast<int>(exit);
                 PX_ASSIGN_OR_RETURN(std::string out, GetString(r, "stdout", ""));
                 if (!out.empty()) {
                   std::size_t start = 0;
                   while (start <= out.size()) {
                     auto nl = out.find('\n', start);
                     auto line = out.substr(start, nl - start);
                     if (!line.empty() || nl != std::string::npos) f.stdout_lines.push_back(line);
                     if (nl == std::string::npos) break;
                     start = nl + 1;
                     if (start == out.size()) break;
                   }
                 }
                 PX_ASSIGN_OR_RETURN(f.stderr_text, GetString(r, "stderr", ""));
                 PX_ASSIGN_OR_RETURN(f.after_lines, GetInt(r, "afterLines", 0));
                 PX_ASSIGN_OR_RETURN(f.delay_ms, GetInt(r, "delayMs", 0));
                 PX_ASSIGN_OR_RETURN(f.times, GetInt(r, "times", 1));
                 if (f.times == 0) return pellix::Failf("times must not be 0");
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
    fs::remove(link, ec);
    fs::create_symlink(entry.path(), link, ec);
    if (ec) return pellix::Failf("link {}: {}", link.string(), ec.message());
  }
  if (ec) return pellix::Failf("list {}: {}", programs.string(), ec.message());
  host_.log()->Info("stand-in tools in {}", folder.string());
  return pellix::Ok();
}

void Module::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(later_);
  }
  stop_cv_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace tavsim::tools
