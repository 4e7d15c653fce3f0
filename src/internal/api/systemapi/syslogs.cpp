/*
 * Reads one page of the system log from two stores, the event database and the legacy sys_logs,
 * and merges them newest first. QuerySystemLogs runs a Merger, whose rounds ask both stores from
 * the same time bound and keep the part for which both answers are complete. Rows of either store
 * become the same kind of JSON entry, on which the admin filter works; the disk filter works
 * earlier, on an event's data. The cursor functions turn a time such as a page's next into a token
 * and back.
 */
#include "internal/api/systemapi/syslogs.h"

#include <algorithm>

#include <boost/json.hpp>

#include "internal/api/timeformat.h"
#include "internal/systemevent/legacy.h"
#include "pellix/strconv/base64.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::systemapi {

namespace {

namespace json = boost::json;
namespace pb = sysevent::pb;

// The smallest step of a log time. Adding it to a bound takes in the bound's own microsecond;
// subtracting it leaves that microsecond out.
constexpr std::chrono::microseconds kTick{1};
// Rounds of asking the stores again for one page before it is served as far as it got,
// and how far the rows asked of a store may grow for one microsecond's entries.
constexpr int kMaxRounds = 16;
// Reached from 1 by six doublings of grow_, so growing alone cannot use up kMaxRounds.
constexpr int kMaxGrowth = 64;

json::value CreatedAtJson(Micros t) { return TimeJSON(JSONTime::FromMicros(t), ""); }

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The catalogue's texts of an entry: its title, its description and its detail rows, each
// template filled in with the entry's data.
void AddTexts(json::object& j, const sysevent::LogEntry& e) {
  const auto* def = sysevent::GetEventDefinition(e.Name);
  // An event the catalogue does not know is still listed, just without these texts.
  if (def == nullptr) return;
  j["title"] = def->GetTitle();
  j["description"] = sysevent::RenderDescription(def->GetDescription(), e.Data);
  json::array rows;
  for (const auto& p : def->GetPanels()) {
    const auto label = sysevent::GetDefinition(p.label());
    rows.emplace_back(json::object{{"label", label.name()},
                                   {"labelText", label.description()},
                                   {"text", sysevent::RenderDescription(p.description(), e.Data)}});
  }
  if (!rows.empty()) j["rows"] = std::move(rows);
}

// False for a missing key or a value that is not a string, so an entry lacking the field never
// matches.
bool TextIs(const json::object& o, std::string_view key, const std::string& want) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() && v->as_string() == want;
}

// One round: what a store gave, and the time above which its answer is complete.
struct Fetched {
  std::vector<SystemLogEntry> entries;
  std::optional<Micros> horizon;  // none: the store had nothing more
};

// The upper time limit of one round. The flag matters to Legacy alone, which moves an exclusive
// limit down by one tick; Events passes the limit on as it is.
struct Bounds {
  std::optional<Micros> before;
  bool legacy_inclusive = false;
};

// Serves a single query: it keeps references to the caller's objects, and grow_ is not reset after
// a run.
class Merger {
 public:
  Merger(const pellix::Context& ctx, const SystemLogStores& stores, const SystemLogQuery& q)
      : ctx_(ctx), stores_(stores), q_(q) {
    types_ = q.types;
    names_ = q.filters.general_event_names;
    // Types named in the query replace those of the scope and are not combined with them. The
    // event names below follow the same rule.
    if (types_.empty()) types_ = ScopeTypeKeys(q.filters.scope);
    if (names_.empty()) {
      for (auto n : ScopeGeneralEventNames(q.filters.scope)) names_.emplace_back(n);
    }
    // In any other scope the set stays empty, which switches the admin filter off in Run and in
    // Events.
    if (q.filters.scope == LogScope::kAudit) admins_.insert(q.filters.admins.begin(), q.filters.admins.end());
    disk_filter_ = !q.filters.slot_id.empty() || !q.filters.disk_serial.empty();
  }

  // Repeats rounds until the page has more than limit entries or neither store has more. Each
  // round keeps what lies above the horizon, the later of the two times down to which the stores
  // answered completely, and the next round continues from there. The surplus entry is what lets
  // the end of the page be placed between two different times.
  SystemLogPage Run() {
    SystemLogPage page;
    if (q_.limit <= 0) return page;
    const std::size_t limit = static_cast<std::size_t>(q_.limit);
    Bounds bounds{q_.before, q_.before_inclusive};
    std::vector<SystemLogEntry> got;
    bool more = false;
    for (int round = 0;; ++round) {
      auto events = Events(bounds);
      auto legacy = Legacy(bounds);
      std::optional<Micros> horizon;
      // The later horizon wins: if the events are complete down to 10:05 and the legacy rows down
      // to 10:02, entries between the two could still lack events.
      for (const auto& h : {events.horizon, legacy.horizon}) {
        if (h && (!horizon || *h > *horizon)) horizon = h;
      }
      // A window that is all one microsecond: ask for more rows at once, so that the
      // microsecond's entries come whole; past the largest window they are taken as
      // they came.
      const bool stalled = horizon && bounds.before && *horizon + kTick >= *bounds.before;
      // This round's entries are discarded and the same bounds are asked again with twice the
      // rows. With before = 101 and a horizon of 100, keeping only what lies above 100 would leave
      // nothing, and the next bound would be 101 again.
      if (stalled && grow_ < kMaxGrowth && round + 1 < kMaxRounds) {
        grow_ *= 2;
        continue;
      }
      if (stalled && stores_.log) {
        stores_.log->Warn("too many log entries were created at one time; some of them are left out");
      }
      std::vector<SystemLogEntry> all = std::move(events.entries);
      for (auto& e : legacy.entries) all.push_back(std::move(e));
      // Entries at the horizon itself may be incomplete, so they are dropped here and fetched
      // again by the next round. When stalled they are kept, because the next bound then excludes
      // that microsecond.
      std::erase_if(all, [&](const SystemLogEntry& e) {
        if (!admins_.empty() && !MatchesAdminFilter(admins_, e.json)) return true;
        return horizon && (stalled ? e.created_at < *horizon : e.created_at <= *horizon);
      });
      // Stable, so at equal times the events stay ahead of the legacy entries, in the order each
      // store gave them.
      std::stable_sort(all.begin(), all.end(),
                       [](const SystemLogEntry& a, const SystemLogEntry& b) { return a.created_at > b.created_at; });
      // Later rounds ask below this round's horizon, so appending keeps the list newest first
      // without sorting it again.
      for (auto& e : all) got.push_back(std::move(e));
      more = horizon.has_value();
      // Exactly limit entries are not enough while a store has more: the entry after the page is
      // needed to see whether its last microsecond goes on.
      if (!more || got.size() > limit) break;
      // Not full, and a store has more below its horizon: ask again from there, the
      // horizon's own microsecond included.
      bounds = Bounds{stalled ? *horizon : *horizon + kTick, false};
      // Bounds the work when filters reject nearly everything. The page may then be short or empty
      // and still carry a cursor.
      if (round + 1 >= kMaxRounds) {
        // Served as far as it got; the cursor continues at the horizon.
        page.logs = std::move(got);
        page.next = bounds.before;
        return page;
      }
    }
    // Entries of one microsecond must not be split over two pages, because the cursor is a time
    // and cannot point between them.
    if (got.size() > limit) {
      // End before the run of the first entry past the page; a run longer than a page
      // is served whole.
      const Micros cut = got[limit].created_at;
      // With limit 3 and times 9, 8, 7, 7 the cut is 7, so end moves back to 2 and both 7s are
      // left for the next page.
      std::size_t end = limit;
      while (end > 0 && got[end - 1].created_at == cut) --end;
      // With limit 2 and times 7, 7, 7, 5 nothing is left before the cut, so the page takes all
      // three 7s and exceeds the limit.
      if (end == 0) {
        end = limit;
        while (end < got.size() && got[end].created_at == cut) ++end;
      }
      // Entries cut off here also count as more, even when both stores are exhausted.
      more = more || end < got.size();
      got.resize(end);
    }
    page.logs = std::move(got);
    if (more && !page.logs.empty()) page.next = page.logs.back().created_at;
    return page;
  }

 private:
  // A missing database or a failed query gives no entries and no horizon, which Run takes as a
  // store with nothing more. The page is then made from the legacy rows alone.
  Fetched Events(const Bounds& b) {
    Fetched out;
    if (!stores_.db) return out;
    // One row more than the page needs, so that a full page can be told from the end of the log.
    int fetch = (q_.limit + 1) * grow_;
    // The disk and admin filters reject rows after the query, so more are fetched to save rounds.
    if (disk_filter_ || !admins_.empty()) fetch *= 3;
    sysevent::LogQuery query(stores_.db, stores_.log);
    query.WithContext(ctx_).WithFetchLimit(fetch);
    if (b.before) query.WithBeforeTime(*b.before);
    if (q_.after) query.WithAfterTime(*q_.after);
    std::vector<pb::Type> types;
    for (const auto& t : types_) types.push_back(sysevent::GetTypeEnum(t));
    if (!types.empty()) query.WithEventTypes(std::move(types));
    if (!q_.severities.empty()) query.WithSeverities(q_.severities);
    if (!names_.empty()) query.WithGeneralEventNames(names_);
    if (!q_.filters.keywords.empty()) query.WithKeywords(q_.filters.keywords);
    auto got = query.Execute();
    if (!got) {
      if (stores_.log) stores_.log->Warn("failed to query system events: {}", got.error());
      return out;
    }
    // As many rows as asked for means there may be more. This looks at the raw result, before the
    // disk filter, since a filtered count says nothing about what the store still holds. The last
    // row is taken as the oldest.
    if (static_cast<int>(got->size()) >= fetch && !got->empty()) {
      out.horizon = std::chrono::floor<std::chrono::microseconds>(got->back().CreatedAt);
    }
    for (const auto& e : *got) {
      if (disk_filter_ &&
          !MatchesDiskFilter(e.Data, q_.filters.slot_id, q_.filters.is_cache_slots, q_.filters.disk_serial)) {
        continue;
      }
      // Rounded down just like the horizon, so that the comparisons in Run treat times within one
      // microsecond as equal.
      const Micros at = std::chrono::floor<std::chrono::microseconds>(e.CreatedAt);
      json::object j;
      j["id"] = e.ID;
      j["category"] = sysevent::GetDefinition(e.Category).Name;
      j["type"] = sysevent::GetDefinition(e.Type).Name;
      j["name"] = e.Name;
      j["severity"] = e.Severity;
      if (!e.Data.empty()) j["data"] = e.Data;
      json::object panels;
      for (const auto& [name, p] : e.PanelData) {
        // MatchesAdminFilter looks for the user in this nesting of data, type and data, so the two
        // must change together.
        panels[name] = json::object{{"data", json::object{{"type", p.Type}, {"data", p.Data}}}};
      }
      if (!panels.empty()) j["panels"] = std::move(panels);
      AddTexts(j, e);
      j["createdAt"] = CreatedAtJson(at);
      out.entries.push_back({std::move(j), at});
    }
    return out;
  }

  // Keeps the contract of Events, with the event filters first translated into legacy event names.
  // A missing store or a failed query again counts as nothing more.
  Fetched Legacy(const Bounds& b) {
    Fetched out;
    if (!stores_.legacy) return out;
    const int fetch = (q_.limit + 1) * grow_;
    std::vector<sysevent::SysLogOption> opts{sysevent::WithPagination(0, fetch), sysevent::WithDetail()};
    if (b.before) {
      // The upper limit handed to this store counts as included, so an exclusive bound is lowered
      // by one tick.
      const Micros upper = b.legacy_inclusive ? *b.before : *b.before - kTick;
      opts.push_back(sysevent::WithCreatedBefore(upper));
    }
    if (q_.after) opts.push_back(sysevent::WithCreatedAfter(*q_.after));
    if (!q_.filters.keywords.empty()) opts.push_back(sysevent::WithKeywords(q_.filters.keywords));
    // One list of legacy names for each filter given. A row has a single name, so it has to be in
    // all of them: {A, B} for the types and {B, C} for the severities leave B.
    std::vector<std::vector<std::string>> lists;
    if (!types_.empty()) lists.push_back(systemevent::GetLegacyEventNameFromTypes(types_));
    if (!names_.empty()) lists.push_back(systemevent::GetLegacyEventNameFromGeneralEventNames(names_));
    if (!q_.severities.empty()) lists.push_back(systemevent::GetLegacyEventNameFromSeverities(q_.severities));
    if (!lists.empty()) {
      std::vector<std::string> names;
      for (const auto& n : lists.front()) {
        if (std::all_of(lists.begin() + 1, lists.end(),
                        [&](const auto& l) { return std::find(l.begin(), l.end(), n) != l.end(); })) {
          names.push_back(n);
        }
      }
      // Filters were given but no legacy name fits them all, so the store is not asked and sets no
      // horizon.
      if (names.empty()) return out;
      opts.push_back(sysevent::WithEventTypes(std::move(names)));
    }
    auto got = stores_.legacy->QuerySysLogs(ctx_, opts);
    if (!got) {
      if (stores_.log) stores_.log->Warn("failed to query sys logs: failed to query sys_logs: {}", got.error());
      return out;
    }
    const auto& rows = got->first;
    // Counted before conversion, so rows that cannot be converted do not make a full answer look
    // like the last one.
    if (static_cast<int>(rows.size()) >= fetch && !rows.empty()) out.horizon = rows.back().created_at;
    for (const auto& row : rows) {
      // The conversion needs a logger by reference, so a discarding one stands in when none is
      // set.
      auto e = stores_.log ? ConvertSysLog(row, *stores_.log) : ConvertSysLog(row, *pellix::logger::Discard());
      // A row that cannot be read costs that one entry and not the page.
      if (!e) {
        if (stores_.log) {
          stores_.log->Warn("failed to convert sys_log {} to log entry: {}", tvorm::ToString(row.id), e.error());
        }
        continue;
      }
      out.entries.push_back(std::move(*e));
    }
    return out;
  }

  // References, not copies: the context, stores and query must outlive the Merger, which
  // QuerySystemLogs ensures by running it as a temporary.
  const pellix::Context& ctx_;
  const SystemLogStores& stores_;
  const SystemLogQuery& q_;
  std::vector<std::string> types_;
  std::vector<std::string> names_;
  std::set<std::string> admins_;
  bool disk_filter_ = false;
  // Multiplies the rows asked of both stores. Once raised it stays raised for the remaining
  // rounds.
  int grow_ = 1;
};

}  // namespace

// Blank text gives an empty list, but empty items between commas are kept: "a,,b" gives "a", ""
// and "b", and "a," gives "a" and "".
std::vector<std::string> SplitCommaList(std::string_view value) {
  std::vector<std::string> out;
  if (Trim(value).empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = value.find(',', start);
    out.push_back(Trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The microsecond count as eight bytes, highest first, in URL-safe base64. A count of 1 is seven
// zero bytes and then 1; a negative count travels as its unsigned bit pattern and is restored by
// the signed cast in DecodeLogCursor.
std::string EncodeLogCursor(Micros t) {
  const auto v = static_cast<std::uint64_t>(t.time_since_epoch().count());
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (56 - 8 * i)) & 0xff);
  return pellix::strconv::EncodeBase64URL(bytes);
}

// Text that is not base64 is an error, whereas fewer than eight bytes mean no cursor at all. Bytes
// after the eighth are ignored.
pellix::Result<std::optional<Micros>> DecodeLogCursor(std::string_view token) {
  auto bytes = pellix::strconv::DecodeBase64URL(token);
  if (!bytes) return pellix::Failf("invalid next token");
  if (bytes->size() < 8) return std::optional<Micros>();
  std::uint64_t v = 0;
  // The cast to unsigned char matters where char is signed: a byte such as 0xff would otherwise
  // extend to all ones and overwrite the bytes already read.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>((*bytes)[i]);
  // A token can hold any 64-bit number, so the time is brought into the log's range before it is
  // used as a bound.
  return std::optional<Micros>(ClampLogTime(Micros(std::chrono::microseconds(static_cast<std::int64_t>(v)))));
}

Micros ClampLogTime(Micros t) {
  constexpr std::int64_t kMax = kMaxLogSeconds * 1000000;
  return Micros(std::chrono::microseconds(std::clamp<std::int64_t>(t.time_since_epoch().count(), -kMax, kMax)));
}

SystemLogPage QuerySystemLogs(const pellix::Context& ctx, const SystemLogStores& stores, const SystemLogQuery& q) {
  return Merger(ctx, stores, q).Run();
}

// Gives a legacy row the same keys as an event, plus "legacy". Fails when the event is not an
// object or when its type or data has the wrong JSON type; absent or null counts as empty.
pellix::Result<SystemLogEntry> ConvertSysLog(const model::SysLog& row, const pellix::logger::Logger& log) {
  const json::value& ev = row.event.value;
  if (!ev.is_object()) return pellix::Failf("failed to unmarshal event data: not a JSON object");
  const auto& o = ev.as_object();
  const json::value* type = o.if_contains("type");
  const json::value* data = o.if_contains("data");
  if ((type != nullptr && !type->is_string() && !type->is_null()) ||
      (data != nullptr && !data->is_object() && !data->is_null())) {
    return pellix::Failf("failed to unmarshal event data: wrong field types");
  }
  const std::string legacy_type = type != nullptr && type->is_string() ? std::string(type->as_string()) : "";
  const auto def = systemevent::GetEventDefinitionForLegacyEvent(legacy_type, log);
  json::object j;
  j["id"] = tvorm::ToString(row.id);
  j["category"] = sysevent::GetDefinition(def.category()).Name;
  j["type"] = sysevent::GetDefinition(def.type()).Name;
  // The template revision becomes part of the name: type "X" at revision 2 is named "XV2".
  j["name"] = legacy_type + "V" + std::to_string(row.template_revision);
  j["severity"] = sysevent::SeverityToString(def.severity());
  if (data != nullptr && data->is_object() && !data->as_object().empty()) j["data"] = data->as_object();
  const Micros at = row.created_at;
  j["createdAt"] = CreatedAtJson(at);
  // The description is the row's template text, not filled in here. The presence of this key is
  // also how MatchesAdminFilter recognises a legacy entry.
  j["legacy"] = json::object{{"title", def.title()}, {"description", row.template_text}};
  return SystemLogEntry{std::move(j), at};
}

// Each criterion given has to match; an empty string or an unset flag is not tested.
bool MatchesDiskFilter(const json::object& data, const std::string& slot_id, std::optional<bool> is_cache_slots,
                       const std::string& disk_serial) {
  if (!slot_id.empty() && !TextIs(data, "_slotId", slot_id)) return false;
  if (is_cache_slots) {
    const json::value* v = data.if_contains("_isCacheSlots");
    // An entry without the flag is refused even when false is wanted, so a missing flag does not
    // count as a disk slot.
    if (v == nullptr || !v->is_bool() || v->as_bool() != *is_cache_slots) return false;
  }
  if (!disk_serial.empty() && !TextIs(data, "_serial", disk_serial)) return false;
  return true;
}

// True when one of the admins is the target or the performer of the entry. Events name these users
// in panels and legacy rows in their data; each step checks the JSON type first, so an entry of
// another shape is simply no match.
bool MatchesAdminFilter(const std::set<std::string>& admins, const json::object& entry) {
  auto id_in = [&](const json::value* v) {
    if (v == nullptr || !v->is_object()) return false;
    const json::value* id = v->as_object().if_contains("id");
    return id != nullptr && id->is_string() && admins.contains(std::string(id->as_string()));
  };
  if (const json::value* panels = entry.if_contains("panels"); panels != nullptr && panels->is_object()) {
    for (std::string_view name : {"targetUser", "performedBy"}) {
      const json::value* p = panels->as_object().if_contains(name);
      if (p == nullptr || !p->is_object()) continue;
      const json::value* d = p->as_object().if_contains("data");
      if (d == nullptr || !d->is_object()) continue;
      const json::value* type = d->as_object().if_contains("type");
      // The panel must be of type "user", so an id from another kind of panel cannot match an
      // admin by chance.
      if (type != nullptr && type->is_string() && type->as_string() == "user" && id_in(d->as_object().if_contains("data"))) {
        return true;
      }
    }
  }
  // The "admin" and "user" keys are consulted for legacy entries alone; an event with the same
  // keys in its data is not matched by them.
  if (!entry.contains("legacy")) return false;
  const json::value* data = entry.if_contains("data");
  if (data == nullptr || !data->is_object()) return false;
  return id_in(data->as_object().if_contains("admin")) || id_in(data->as_object().if_contains("user"));
}

}  // namespace tavix::api::systemapi
