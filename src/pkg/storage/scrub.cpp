/*
 * Decides which RAID groups of a pool can be scrubbed and reads scrub results from the JSON that
 * two command-line tools print. Each Run function builds an argument list, has Output run it, and
 * passes the text to the matching Parse function, which can also be used alone on captured text.
 * Failures travel back as pellix results whose message starts with the command or the parse step.
 * No state is kept between calls.
 */
#include "pkg/storage/scrub.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tavix::pkg::storage {

namespace {

namespace json = boost::json;

// Exact, case-sensitive comparison, so "RAID5" does not match "raid5".
bool In(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

// Accepts exactly one JSON object. Empty text, or extra text after the closing brace, is a parse
// error, and a valid array or number is refused as well, so callers can look up keys at once.
pellix::Result<json::object> ParseObject(std::string_view output) {
  boost::system::error_code ec;
  auto v = json::parse(output, ec);
  if (ec) return pellix::Fail(pellix::Error(ec.message()));
  if (!v.is_object()) return pellix::Fail(pellix::Error("not a JSON object"));
  return std::move(v.as_object());
}

// A 64-bit integer member; absent reads 0, another type is an error.
pellix::Result<std::int64_t> Int(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // An explicit null counts as absent.
  if (!v || v->is_null()) return std::int64_t{0};
  if (v->is_int64()) return v->as_int64();
  // The parser uses the unsigned form for integers too large for the signed one, so
  // 9223372036854775808 falls through to the error instead of wrapping negative. Numbers written
  // as 5.0 or 1e3 are doubles and fail too.
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_uint64());
  return pellix::Failf("{} is not a 64-bit integer", key);
}

// Runs a tool through Tools::Sudo and returns its text. The argument list must not be empty, and
// the name that needs validating must be its last element, because that is the only one checked.
// The what string prefixes each error.
pellix::Result<std::string> Output(const pellix::Context& ctx, const Tools& tools, std::string_view tool,
                                   std::vector<std::string> args, bool combined, const std::string& what) {
  // Has to come before the next statement, which moves args away.
  if (auto st = ValidateDeviceName(args.back()); !st) return pellix::Fail(pellix::Wrapf(st.error(), "{}", what));
  auto cmd = tools.Sudo(tool, std::move(args));
  if (!cmd) return pellix::Fail(pellix::Wrapf(cmd.error(), "{}", what));
  if (combined) {
    auto out = tools.Combined(ctx, cmd);
    if (!out.status) return pellix::Failf("{}: {}, {}", what, out.status.error().message(), out.text);
    return out.text;
  }
  auto finished = pellix::process::Run(ctx, *cmd, pellix::process::Streams::kSeparate);
  if (!finished) return pellix::Failf("{}: {}, ", what, finished.error().message());
  // Starting the command is not enough: one that was stopped or ended unsuccessfully is an error
  // as well, with its output added to the message.
  if (finished->stopped || !finished->status.Success())
    return pellix::Failf("{}: {}: {}, {}", what, cmd->name, finished->status.String(), finished->out);
  return finished->out;
}

}  // namespace

// raid5 and raid6 qualify regardless of the flag; raid1 and raid10 only while bad_blocks_warning
// is set, so ("raid1", false) is false.
bool ScrubbableLevel(std::string_view level, bool bad_blocks_warning) {
  return In(level, {"raid5", "raid6"}) || (bad_blocks_warning && In(level, {"raid1", "raid10"}));
}

bool RedundantLevel(std::string_view level) { return In(level, {"raid1", "raid5", "raid6", "raid10"}); }

// One suitable group is enough, and a pool without groups gives false. Cache groups and groups
// with fewer than two members are passed over whatever their level.
bool HasScrubStartableRaidGroup(const Pool& pool) {
  const bool warning = pool.bad_blocks_severity == bad_blocks_severity::kWarning;
  for (const auto& g : pool.raid_groups)
    if (!g.is_ssd_cache && g.member_count >= 2 && ScrubbableLevel(g.current_level, warning)) return true;
  return false;
}

// Returns device names in the order of the pool's groups. The conditions short-circuit, so read is
// called only for redundant, non-cache groups that have a device. Its result must equal "frozen"
// exactly; a trailing newline would make the device drop out of the list.
std::vector<std::string> FrozenDevicesForPool(const Pool& pool,
                                              const std::function<std::string(const std::string&)>& read) {
  std::vector<std::string> out;
  for (const auto& g : pool.raid_groups)
    if (!g.is_ssd_cache && RedundantLevel(g.current_level) && !g.device.empty() && read(g.device) == "frozen")
      out.push_back(g.device);
  return out;
}

// A missing counter reads as 0, so "{}" yields zero for both values instead of an error. If both
// counters are malformed, the first one is reported.
pellix::Result<ScrubStats> ParseScrubStat(std::string_view output) {
  auto o = ParseObject(output);
  if (!o) return pellix::Fail(pellix::Wrap(o.error(), "parse scrub-stat output"));
  auto repaired = Int(*o, "discovered_mismatch_bytes");
  auto bad = Int(*o, "uncorrectable_mismatch_bytes");
  if (!repaired) return pellix::Fail(pellix::Wrap(repaired.error(), "parse scrub-stat output"));
  if (!bad) return pellix::Fail(pellix::Wrap(bad.error(), "parse scrub-stat output"));
  return ScrubStats{.repaired = *repaired, .uncorrectable = *bad};
}

// The output is keyed by pool name: for pool "tank",
// {"tank":{"scan_stats":{"processed":4096,"errors":2}}} gives repaired 4096 and errors 2. A
// missing pool or scan_stats is an error, unlike a missing counter inside it, which reads as 0.
pellix::Result<ScrubStats> ParseZFSScrubStat(std::string_view output, const std::string& pool_name) {
  auto o = ParseObject(output);
  if (!o) return pellix::Fail(pellix::Wrap(o.error(), "parse tavstgcore pool status"));
  const auto* pool = o->if_contains(pool_name);
  // The type is tested first because as_object throws on a value of another kind.
  const auto* scan = pool && pool->is_object() ? pool->as_object().if_contains("scan_stats") : nullptr;
  if (!scan || !scan->is_object())
    return pellix::Failf("pool {} or scan stats not found in tavstgcore output for scrub recovery", pool_name);
  auto processed = Int(scan->as_object(), "processed");
  auto errors = Int(scan->as_object(), "errors");
  if (!processed) return pellix::Fail(pellix::Wrap(processed.error(), "parse tavstgcore pool status"));
  if (!errors) return pellix::Fail(pellix::Wrap(errors.error(), "parse tavstgcore pool status"));
  return ScrubStats{.repaired = *processed, .errors = *errors};
}

// The count and the path list are read independently and not compared, so a nonzero count with no
// paths is a valid result.
pellix::Result<ZFSPoolErrors> ParseZFSPoolErrors(std::string_view output) {
  auto o = ParseObject(output);
  if (!o) return pellix::Fail(pellix::Wrap(o.error(), "parse tavstgcore pool errors output"));
  auto count = Int(*o, "error_count");
  if (!count) return pellix::Fail(pellix::Wrap(count.error(), "parse tavstgcore pool errors output"));
  ZFSPoolErrors out{.error_count = *count};
  // An absent or null errlist leaves the paths empty; a single entry that is not a string rejects
  // the whole output.
  if (const auto* list = o->if_contains("errlist"); list && !list->is_null()) {
    if (!list->is_array()) return pellix::Failf("parse tavstgcore pool errors output: errlist is not a list");
    for (const auto& p : list->as_array()) {
      if (!p.is_string()) return pellix::Failf("parse tavstgcore pool errors output: errlist holds a non-text");
      out.paths.emplace_back(p.as_string());
    }
  }
  return out;
}

pellix::Result<ScrubStats> RunScrubStat(const pellix::Context& ctx, const Tools& tools, const std::string& volume) {
  auto out = Output(ctx, tools, "tavstackctl", {"scrub-stat", "--volume", volume}, false, "scrub-stat " + volume);
  // The error goes on without another wrap, since Output has already put the command in front of
  // it.
  if (!out) return pellix::Fail(out.error());
  return ParseScrubStat(*out);
}

pellix::Result<ScrubStats> RunZFSScrubStat(const pellix::Context& ctx, const Tools& tools, const std::string& pool_name) {
  // Asks for the combined output, so all of that text has to form one JSON object for the parse to
  // succeed. The pool name goes last, where Output validates it, and is used again below as the
  // key to look up.
  auto out = Output(ctx, tools, "tavstgcore", {"pool", "status", pool_name}, true,
                    "tavstgcore pool status " + pool_name);
  if (!out) return pellix::Fail(out.error());
  return ParseZFSScrubStat(*out, pool_name);
}

pellix::Result<ZFSPoolErrors> RunZFSPoolErrors(const pellix::Context& ctx, const Tools& tools,
                                               const std::string& pool_name) {
  auto out = Output(ctx, tools, "tavstgcore", {"pool", "errors", pool_name}, true,
                    "tavstgcore pool errors " + pool_name);
  if (!out) return pellix::Fail(out.error());
  return ParseZFSPoolErrors(*out);
}

}  // namespace tavix::pkg::storage
