/*
 * Watches affected disks for a fast-rising retract counter and keeps the issue row that reports
 * them. The watch thread sleeps in Loop until a disk event, the period or a stop, then calls Tick,
 * which reads each affected disk through ReadRetractCount and Run and compares the value with a
 * baseline held in memory. Serials that pass the threshold go to the backend, first as the row's
 * parameters and then as a mail; Enrich later turns that row into a listing. baselines_ and
 * flagged_ have no lock and belong to the thread that calls Tick, while mu_ covers the event queue
 * and the thread handle.
 */
#include "internal/instantsupport/diskcompat.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/storage/tools.h"

namespace tavix::instantsupport {

namespace json = boost::json;
namespace process = pellix::process;

namespace {

// Matched as substrings and with case. The size must equal the number of entries: with fewer, the
// rest would be empty codes, and an empty code is found in every model text.
constexpr std::array<std::string_view, 22> kAffectedModels = {
    "WD122KFBX",       "WD121KFBX",       "WD103KFBX",       "WD102KFBX",       "WD8005FFBX",      "WD8003FFBX",
    "WD6005FFBX",      "WD6003FFBX",      "WD4005FFBX",      "WD4003FFBX",      "WD120EFGX",       "WD100EFGX",
    "WUS721212BLE604", "WUS721212BLE6L4", "WUS721210BLE604", "WUS721210BLE6L4", "WUS721208BLE604", "WUS721208BLE6L4",
    "WUS721206BLE604", "WUS721206BLE6L4", "WUS721204BLE604", "WUS721204BLE6L4"};

constexpr auto kBoardToolLimit = std::chrono::seconds(5);
constexpr auto kSmartLimit = std::chrono::seconds(10);
// 4 << 20 is 4194304 bytes, or 4 MiB, set by Run on every command.
constexpr std::size_t kMaxToolOutput = 4u << 20;

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

// Takes digits only, so signs and spaces fail. Leading zeros carry no weight: "00412" and "412"
// both give 412.
pellix::Result<std::uint64_t> ParseSegment(std::string_view text) {
  if (text.empty()) return pellix::Fail(pellix::Errorf("empty segment"));
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return pellix::Fail(pellix::Errorf("non-digit '{}'", c));
    // Checked before the multiplication so that v cannot wrap, whatever digit follows. The largest
    // v let through is 1844674407370955160, and with a 9 appended it becomes 18446744073709551609,
    // which still fits.
    if (v > (UINT64_MAX - 9) / 10) return pellix::Fail(pellix::Errorf("segment {:?} too large", text));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Cuts at every dash and keeps empty pieces, so "113--07" has three parts and fails on segment 1
// as empty, while "113-00412" fails on the count. Segment numbers in errors start at 0.
pellix::Result<std::array<std::uint64_t, 3>> SplitBOM(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 3) return pellix::Fail(pellix::Errorf("bom {:?}: expected 3 dash-separated segments", text));
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = ParseSegment(parts[i]);
    if (!v) return pellix::Fail(pellix::Wrapf(v.error(), "bom {:?}: segment {}", text, i));
    out[i] = *v;
  }
  return out;
}

// The serial list of the issue's parameters.
pellix::Result<std::vector<std::string>> Serials(const json::value& parameters) {
  std::vector<std::string> out;
  // Null parameters, an empty object and a missing or null "serials" all mean that nothing is
  // flagged. Any other shape is an error, so a damaged document is not mistaken for an empty one.
  if (parameters.is_null()) return out;
  const auto* obj = parameters.if_object();
  if (obj == nullptr) return pellix::Fail(pellix::Errorf("parameters are no object"));
  if (obj->empty()) return out;
  const auto* serials = obj->if_contains("serials");
  if (serials == nullptr || serials->is_null()) return out;
  const auto* list = serials->if_array();
  if (list == nullptr) return pellix::Fail(pellix::Errorf("serials is no list"));
  for (const auto& s : *list) {
    if (!s.is_string()) return pellix::Fail(pellix::Errorf("a serial is no text"));
    out.emplace_back(s.as_string());
  }
  return out;
}

// Writes the shape that Serials reads back; the two must change together.
json::value SerialsDocument(const std::vector<std::string>& serials) {
  json::array list;
  for (const auto& s : serials) list.emplace_back(s);
  return json::object{{"serials", std::move(list)}};
}

}  // namespace

bool IsAffectedDiskModel(std::string_view model) {
  // With white space gone, "WD 120EFGX" matches, and the substring search lets a vendor prefix or
  // a suffix stand, as in "WDC WD120EFGX-68". Lower-case letters do not match.
  std::string packed;
  for (char c : model) {
    if (!std::isspace(static_cast<unsigned char>(c))) packed += c;
  }
  return std::any_of(kAffectedModels.begin(), kAffectedModels.end(),
                     [&](std::string_view code) { return packed.find(code) != std::string::npos; });
}

std::string BoardBOM(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    const auto nl = output.find('\n', start);
    const std::string line = Trim(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // The line is trimmed first, so indentation and a carriage return do no harm; 10 is the length
    // of "board.bom=". A first line with nothing after the sign returns empty, which callers
    // cannot tell from no line at all.
    if (line.starts_with("board.bom=")) return Trim(std::string_view(line).substr(10));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

pellix::Result<int> CompareBOM(std::string_view a, std::string_view b) {
  PX_ASSIGN_OR_RETURN(auto x, SplitBOM(a));
  PX_ASSIGN_OR_RETURN(auto y, SplitBOM(b));
  // The first segment that differs decides, so 112-99999-99 is below 113-00000-00.
  for (std::size_t i = 0; i < 3; ++i) {
    if (x[i] < y[i]) return -1;
    if (x[i] > y[i]) return 1;
  }
  return 0;
}

bool ValidDeviceName(std::string_view name) {
  // Compiled once, at the first call. Letters followed by at most two digits leave no room for a
  // slash, a dot or a dash, so the name cannot lead out of /dev; "nvme0n1" is refused as well, for
  // its letter after a digit.
  static const std::regex re("^[a-z]{1,8}[0-9]{0,2}$");
  return std::regex_match(name.begin(), name.end(), re);
}

pellix::Result<std::uint64_t> ParseRetractCount(std::string_view json_text) {
  boost::system::error_code ec;
  auto v = pellix::jsonlimit::Parse(json_text, ec);
  if (ec) return pellix::Fail(pellix::Errorf("smartctl parse: {}", ec.message()));
  const auto* obj = v.if_object();
  if (obj == nullptr) return pellix::Fail(pellix::Errorf("smartctl parse: not an object"));
  // Stays null when either level is missing or has another type, so a disk that reports no ATA
  // table ends in the "not found" error.
  const json::array* table = nullptr;
  if (const auto* attrs = obj->if_contains("ata_smart_attributes"); attrs && attrs->is_object()) {
    if (const auto* t = attrs->as_object().if_contains("table"); t && t->is_array()) table = &t->as_array();
  }
  if (table == nullptr) return pellix::Fail(pellix::Errorf("Power-Off_Retract_Count attribute not found"));
  for (const auto& entry : *table) {
    const auto* e = entry.if_object();
    if (e == nullptr) continue;
    const auto* id = e->if_contains("id");
    const auto* name = e->if_contains("name");
    // Either the id or the name is enough. The first matching entry decides: if its raw value is
    // missing or unusable the result is an error, and later entries are not tried.
    const bool match = (id && id->is_int64() && id->as_int64() == 192) ||
                       (name && name->is_string() && name->as_string() == "Power-Off_Retract_Count");
    if (!match) continue;
    const auto* raw = e->if_contains("raw");
    const json::value* value = raw && raw->is_object() ? raw->as_object().if_contains("value") : nullptr;
    if (value == nullptr) return pellix::Fail(pellix::Errorf("Power-Off_Retract_Count present but raw.value missing"));
    if (value->is_uint64()) return value->as_uint64();
    // Boost.JSON holds an integer that fits in int64 as int64, so an ordinary count such as 106
    // comes this way and the branch above serves larger ones. Negative numbers, fractions and text
    // are refused.
    if (value->is_int64() && value->as_int64() >= 0) return static_cast<std::uint64_t>(value->as_int64());
    return pellix::Fail(pellix::Errorf("Power-Off_Retract_Count raw.value is no unsigned number"));
  }
  return pellix::Fail(pellix::Errorf("Power-Off_Retract_Count attribute not found"));
}

DiskCompatDetector::DiskCompatDetector(DiskCompatOptions options) : opt_(std::move(options)) {
  // Throws when a required member is absent, so the methods below use backend and sys_id without a
  // null check.
  pellix::MustHave(opt_.Check());
  // After this opt_.log is never null, and no log call needs a test.
  if (!opt_.log) opt_.log = pellix::logger::Discard();
}

// Joins the watch thread while the members it uses still exist.
DiskCompatDetector::~DiskCompatDetector() { Stop(); }

pellix::Result<process::Finished> DiskCompatDetector::Run(const pellix::Context& ctx, std::vector<std::string> args,
                                                          std::chrono::milliseconds limit) {
  // sudo and the tool both from the configured folders; the tool by its absolute path.
  const std::string tool = args.front();
  args.erase(args.begin());
  PX_ASSIGN_OR_RETURN(auto cmd, pkg::storage::Tools(opt_.tool_dirs, std::chrono::seconds(2)).Sudo(tool, std::move(args)));
  cmd.output_limit = kMaxToolOutput;
  // The limit is laid over the caller's context, so whichever ends first ends the run. cancel then
  // releases the timer as soon as the command is back.
  auto [run_ctx, cancel] = pellix::WithTimeout(ctx, limit);
  auto r = opt_.run ? opt_.run(run_ctx, cmd, process::Streams::kSeparate) : process::Run(run_ctx, cmd, process::Streams::kSeparate);
  cancel();
  return r;
}

pellix::Result<bool> DiskCompatDetector::IsEligible(const pellix::Context& ctx) {
  const auto id = opt_.sys_id ? opt_.sys_id() : std::nullopt;
  // An error and not false: the manager tries a failed start again later, while a plain false ends
  // the matter.
  if (!id) return pellix::Fail(pellix::Errorf("hardware info not loaded"));
  // Checked before the board so that other models never start a tool.
  if (std::find(opt_.affected_sys_ids.begin(), opt_.affected_sys_ids.end(), *id) == opt_.affected_sys_ids.end()) return false;
  auto r = Run(ctx, {"tsrn-tools", "id"}, kBoardToolLimit);
  std::string bom;
  if (!r) return pellix::Fail(pellix::Wrap(pellix::Wrap(r.error(), "tsrn-tools id"), "read board.bom"));
  if (r->stopped || !r->status.Success()) {
    return pellix::Fail(pellix::Errorf("read board.bom: tsrn-tools id: {}", r->stopped ? "time limit reached" : r->status.String()));
  }
  bom = BoardBOM(r->out);
  if (bom.empty()) return pellix::Fail(pellix::Errorf("board.bom line absent from tsrn-tools id output"));
  auto cmp = CompareBOM(bom, opt_.reference_bom);
  if (!cmp) return pellix::Fail(pellix::Wrapf(cmp.error(), "parse board.bom {:?}", bom));
  // Strictly below: with the reference 113-00412-07, board 113-00412-06 is eligible and
  // 113-00412-07 is not.
  return *cmp < 0;
}

pellix::Result<std::uint64_t> DiskCompatDetector::ReadRetractCount(const pellix::Context& ctx, const std::string& device) {
  if (!ValidDeviceName(device)) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid device name {:?}", device)));
  auto r = Run(ctx, {"smartctl", "-a", "-j", "/dev/" + device}, kSmartLimit);
  if (!r) return pellix::Fail(pellix::Wrap(r.error(), "smartctl exec"));
  // Bits 0 and 1 of smartctl's status: the command line did not parse, the device did not
  // open. The higher bits report the disk's condition over a complete output.
  if (r->stopped || r->status.code < 0 || (r->status.code & 0x3) != 0) {
    return pellix::Fail(pellix::Errorf("smartctl exec: {}", r->stopped ? "time limit reached" : r->status.String()));
  }
  return ParseRetractCount(r->out);
}

// The map is keyed by serial, so the whole of it is searched for the slot. Flagged serials stay
// flagged; the next reading of a disk in this slot seeds a new baseline. Call it only from the
// thread that runs Tick.
void DiskCompatDetector::ForgetSlot(const std::string& slot_id) {
  for (auto it = baselines_.begin(); it != baselines_.end();) {
    it = it->second.slot_id == slot_id ? baselines_.erase(it) : std::next(it);
  }
}

// Loads the row, scans the disks, then saves and mails. A disk that cannot be read is logged and
// skipped, while a failure of the row, the storage or the save ends the check with an error.
pellix::Result<bool> DiskCompatDetector::Tick(const pellix::Context& ctx) {
  const std::string key(kDiskCompatKey);
  auto row = opt_.backend->LoadIssue(ctx, key);
  if (!row) return pellix::Fail(pellix::Wrap(row.error(), "load issue"));
  if (*row && (*row)->submitted) return true;
  std::vector<std::string> serials;
  if (*row) {
    auto got = Serials((*row)->parameters);
    if (got) {
      serials = std::move(*got);
    } else {
      opt_.log->Error("parse parameters (continuing with empty serial set): {}", got.error());
    }
  }
  // Takes over what earlier runs stored, so after a restart a disk already reported is not
  // measured again.
  flagged_.insert(serials.begin(), serials.end());
  if (!opt_.storage) return pellix::Fail(pellix::Errorf("eligible disks: no storage service"));
  auto storage = opt_.storage();
  if (!storage) return pellix::Fail(pellix::Wrap(storage.error(), "eligible disks"));
  opt_.log->Debug("tick: scanning {} disks", storage->disks.size());
  bool changed = false;
  std::set<std::string> seen;
  for (const auto& disk : storage->disks) {
    if (!IsAffectedDiskModel(disk.model)) {
      opt_.log->Debug("serial {} model {:?} not in affected list, skipping", disk.serial, disk.model);
      continue;
    }
    // Noted before the device is read, so a disk whose reading fails keeps its baseline through
    // the clean-up below.
    seen.insert(disk.serial);
    if (flagged_.contains(disk.serial)) continue;
    if (disk.device.empty()) {
      opt_.log->Warn("empty device path for serial {}, skipping", disk.serial);
      continue;
    }
    auto current = ReadRetractCount(ctx, disk.device);
    if (!current) {
      opt_.log->Warn("read retract count for {} ({}) failed: {}", disk.serial, disk.device, current.error());
      continue;
    }
    auto it = baselines_.find(disk.serial);
    // A baseline counts only for the slot it was taken in; a moved disk goes to the else branch
    // and is seeded anew.
    if (it != baselines_.end() && it->second.slot_id == disk.slot_id) {
      // Copied, because the entry is erased before the log line that prints it.
      const std::uint64_t base = it->second.value;
      // A counter below its baseline gives 0, where the unsigned subtraction would wrap to a huge
      // rise. The baseline does not move between checks, so small rises add up: from 100, a
      // reading of 105 is a rise of 5 and passes, 106 is 6 and is flagged.
      const std::uint64_t delta = *current > base ? *current - base : 0;
      if (delta > kRetractThreshold) {
        flagged_.insert(disk.serial);
        baselines_.erase(it);
        if (std::find(serials.begin(), serials.end(), disk.serial) == serials.end()) {
          serials.push_back(disk.serial);
          changed = true;
        }
        opt_.log->Warn("flagging serial {}: baseline={} current={}", disk.serial, base, *current);
      } else {
        opt_.log->Debug("serial {}: baseline={} current={} delta={} below threshold {}", disk.serial, base, *current, delta,
                        kRetractThreshold);
      }
    } else {
      baselines_[disk.serial] = Baseline{disk.slot_id, *current};
      opt_.log->Debug("seeding baseline for serial {} slot {}: value={}", disk.serial, disk.slot_id, *current);
    }
  }
  // Drops the baselines of disks that are gone, so one that comes back after a check without it
  // starts afresh.
  for (auto it = baselines_.begin(); it != baselines_.end();) {
    it = seen.contains(it->first) ? std::next(it) : baselines_.erase(it);
  }
  // Saved before the mail, because the backend refuses to mail for an issue that has no row.
  if (changed) {
    if (auto st = opt_.backend->SaveParameters(ctx, key, SerialsDocument(serials)); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "save parameters"));
    }
  }
  // Depends on stored serials and not on a change in this check, which is how a failed mail gets
  // its retry. The backend's own mark prevents a second mail.
  if (!serials.empty()) {
    if (auto st = opt_.backend->SendAdminEmailOnce(ctx, key, std::string(kDiskCompatMail), {}); !st) {
      opt_.log->Warn("email send failed (will retry next tick): {}", st.error());
    }
  }
  return false;
}

pellix::Result<std::optional<IssueDTO>> DiskCompatDetector::Enrich(const pellix::Context&, const IssueRecord& record) {
  auto serials = Serials(record.parameters);
  if (!serials) return pellix::Fail(pellix::Wrap(serials.error(), "parse parameters"));
  if (serials->empty()) return std::optional<IssueDTO>();
  if (!opt_.storage) return pellix::Fail(pellix::Errorf("enrich: get storage: no storage service"));
  auto storage = opt_.storage();
  if (!storage) return pellix::Fail(pellix::Wrap(storage.error(), "enrich: get storage"));
  // Holds pointers into storage->disks, valid as long as the local storage result lives.
  std::map<std::string, const pkg::storage::Disk*> by_serial;
  for (const auto& d : storage->disks) by_serial[d.serial] = &d;
  json::array disks;
  // Follows the stored order and leaves out serials with no disk present. If none is left, the
  // issue is not listed, though its row remains.
  for (const auto& s : *serials) {
    auto it = by_serial.find(s);
    if (it == by_serial.end()) continue;
    disks.push_back(json::object{{"slotId", it->second->slot_id}, {"type", it->second->type}, {"serial", s}});
  }
  if (disks.empty()) return std::optional<IssueDTO>();
  return std::optional<IssueDTO>(IssueDTO{std::string(kDiskCompatKey), json::object{{"disks", std::move(disks)}}});
}

void DiskCompatDetector::Start() {
  std::lock_guard lock(mu_);
  // Also true after the loop has ended by itself, so only a Stop makes a new Start possible.
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) {
    // An exception that left the thread function would terminate the whole process.
    try {
      Loop(stop);
    } catch (const std::exception& e) {
      opt_.log->Error("watch loop stopped: {}", e.what());
    } catch (...) {
      opt_.log->Error("watch loop stopped: unknown exception");
    }
  });
}

void DiskCompatDetector::Stop() {
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but joined after it is released: the loop takes mu_ too, and
    // joining with the lock held could wait forever. A second Stop finds an empty handle and
    // returns.
    loop = std::move(loop_);
  }
  if (loop.joinable()) {
    loop.request_stop();
    cv_.notify_all();
    loop.join();
  }
}

void DiskCompatDetector::Loop(std::stop_token stop) {
  std::function<void()> unsubscribe;
  if (opt_.subscribe) {
    unsubscribe = opt_.subscribe([this](const pkg::storage::DiskStateChangedEvent& e) {
      std::lock_guard lock(mu_);
      if (events_.size() >= kEventBuffer) return;  // full: dropped, the publisher never waits
      events_.push_back(e.slot_id);
      cv_.notify_all();
    });
  }
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  // Passes the stop on to a Tick in progress through its context, so that Stop need not sit out a
  // tool's time limit.
  std::stop_callback on_stop(stop, [cancel] { cancel(); });
  bool checked = false;
  auto next = std::chrono::steady_clock::now() + opt_.period;
  while (!stop.stop_requested()) {
    std::vector<std::string> slots;
    bool tick = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, stop, next, [this] { return !events_.empty(); });
      if (stop.stop_requested()) break;
      slots.swap(events_);
      if (std::chrono::steady_clock::now() >= next) {
        tick = true;
        // Counted from now, so periods missed during a long check are not made up.
        next = std::chrono::steady_clock::now() + opt_.period;
      }
    }
    // Before the check, so that it seeds the slot's disks again instead of comparing them with
    // values from before the event.
    for (const auto& s : slots) ForgetSlot(s);
    // Only the first check can be brought forward, and next stays as it was: with a period of 30
    // minutes and an event at minute 3, checks run at about minutes 3 and 30. Later events only
    // clear baselines.
    if (!slots.empty() && !checked) tick = true;
    if (!tick) continue;
    checked = true;
    auto done = Tick(ctx);
    // A failed check leaves the loop running until the next period; only a submitted issue ends
    // it.
    if (!done) {
      opt_.log->Error("tick failed: {}", done.error());
    } else if (*done) {
      break;
    }
  }
  if (unsubscribe) unsubscribe();
}

}  // namespace tavix::instantsupport
