/*
 * Adds up metrics per UTC day in memory and writes the whole state to a JSON file after each
 * export, so that the totals survive a restart. Export adds points to today's totals; the first
 * call on a later day moves them to the staged day, from which Take removes and hands out one
 * series at a time. Attribute sets are sorted and turned into a text key, so the same set in
 * another order reaches the same entry. Load belongs before the first Export, because the days it
 * reads replace those in memory. Public methods take the mutex, and those ending in Locked rely on
 * it being held.
 */
#include "internal/telemetry/dailyexport/dailyexport.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/fileio/fileio.h"

namespace tavix::telemetry::dailyexport {

namespace {

namespace json = boost::json;
using pellix::metrics::AttributeValue;
using pellix::metrics::Attributes;

constexpr std::size_t kReadLimit = 256u << 20;

// The attribute set's text: sorted by key, one value per key (the last one given).
Attributes Canonical(Attributes attrs) {
  // The sort has to be stable: equal keys keep the order they were given in, so the overwrite
  // below leaves the last value. For example b=1, a=2, b=3 becomes a=2, b=3.
  std::stable_sort(attrs.begin(), attrs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Attributes out;
  for (auto& a : attrs) {
    if (!out.empty() && out.back().first == a.first) out.back() = std::move(a);
    else out.push_back(std::move(a));
  }
  return out;
}

// Expects the output of Canonical, since another order gives another key. Lengths in front of
// names and strings keep separators inside them from making two sets look alike, and the type
// letter keeps equal-looking values apart: path="/a" gives "4:path=s2:/a;", while the integer 1
// ends in "i1", the double 1 in "f1" and the string "1" in "s1:1".
std::string KeyOf(const Attributes& attrs) {
  std::string key;
  for (const auto& [k, v] : attrs) {
    key += fmt::format("{}:{}=", k.size(), k);
    std::visit([&](const auto& x) {
      using T = std::decay_t<decltype(x)>;
      if constexpr (std::is_same_v<T, std::string>) key += fmt::format("s{}:{}", x.size(), x);
      else if constexpr (std::is_same_v<T, bool>) key += x ? "b1" : "b0";
      else if constexpr (std::is_same_v<T, double>) key += fmt::format("f{}", x);
      else key += fmt::format("i{}", x);
    }, v);
    key += ';';
  }
  return key;
}

// Only a boolean true under the overflow key counts; false or a value of another type leaves the
// set an ordinary one.
bool IsOverflow(const Attributes& attrs) {
  for (const auto& [k, v] : attrs) {
    if (k == pellix::metrics::kOverflowAttribute) {
      if (auto b = std::get_if<bool>(&v); b && *b) return true;
    }
  }
  return false;
}

// The type is always written but a zero, false or empty value is left out; DecodeAttr starts from
// the same defaults, so an int64 of 0 survives as just its key and type.
json::object EncodeAttr(const std::string& key, const AttributeValue& v) {
  json::object o{{"key", key}};
  std::visit([&](const auto& x) {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, std::string>) {
      o["type"] = "string";
      if (!x.empty()) o["s"] = x;
    } else if constexpr (std::is_same_v<T, bool>) {
      o["type"] = "bool";
      if (x) o["b"] = true;
    } else if constexpr (std::is_same_v<T, double>) {
      o["type"] = "float64";
      if (x != 0) o["f"] = x;
    } else {
      o["type"] = "int64";
      if (x != 0) o["i"] = x;
    }
  }, v);
  return o;
}

// Null when the key is absent. A JSON null is present, so callers get a pointer to it and it fails
// their type check instead of counting as left out.
const json::value* Field(const json::object& o, std::string_view key) { return o.if_contains(key); }

// Boost.JSON parses 3 as an integer and 3.5 as a double, so a floating-point field has to accept
// the integer forms as well.
pellix::Result<double> Number(const json::value& v, std::string_view what) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return pellix::Failf("{} is not a number", what);
}

// The parser yields int64 for whatever fits it and uint64 only above that, so an ordinary count
// such as 7 arrives signed. Negative numbers and doubles, even 7.0, are refused.
pellix::Result<std::uint64_t> Count(const json::value& v, std::string_view what) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return pellix::Failf("{} is not a count", what);
}

pellix::Result<std::int64_t> Int(const json::value& v, std::string_view what) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.get_uint64());
  return pellix::Failf("{} is not an integer", what);
}

pellix::Result<std::string> Text(const json::value& v, std::string_view what) {
  if (!v.is_string()) return pellix::Failf("{} is not a text", what);
  return std::string(v.get_string());
}

// Null has two meanings: with `st` untouched the field is absent, which is allowed, and with `st`
// failed it has the wrong type. Callers therefore check `st` after using the result.
const json::array* ArrayOr(const json::object& o, std::string_view key, pellix::Status& st) {
  auto* v = Field(o, key);
  if (!v) return nullptr;
  if (!v->is_array()) st = pellix::Failf("\"{}\" is not an array", key);
  return v->if_array();
}

// One attribute; an unknown type sets `unknown` (the point is dropped, the file is not).
pellix::Result<std::pair<std::string, AttributeValue>> DecodeAttr(const json::value& v, bool& unknown) {
  if (!v.is_object()) return pellix::Failf("attribute is not an object");
  const auto& o = v.get_object();
  auto* k = Field(o, "key");
  auto* t = Field(o, "type");
  if (!k || !t) return pellix::Failf("attribute without key or type");
  PX_ASSIGN_OR_RETURN(auto key, Text(*k, "attribute key"));
  PX_ASSIGN_OR_RETURN(auto type, Text(*t, "attribute type"));
  if (type == "string") {
    std::string s;
    if (auto* x = Field(o, "s")) { PX_ASSIGN_OR_RETURN(s, Text(*x, "\"s\"")); }
    return std::pair<std::string, AttributeValue>{key, s};
  }
  if (type == "bool") {
    bool b = false;
    if (auto* x = Field(o, "b")) {
      if (!x->is_bool()) return pellix::Failf("\"b\" is not a boolean");
      b = x->get_bool();
    }
    return std::pair<std::string, AttributeValue>{key, b};
  }
  if (type == "int64") {
    std::int64_t i = 0;
    if (auto* x = Field(o, "i")) { PX_ASSIGN_OR_RETURN(i, Int(*x, "\"i\"")); }
    return std::pair<std::string, AttributeValue>{key, i};
  }
  if (type == "float64") {
    double f = 0;
    if (auto* x = Field(o, "f")) { PX_ASSIGN_OR_RETURN(f, Number(*x, "\"f\"")); }
    return std::pair<std::string, AttributeValue>{key, f};
  }
  // The flag tells a type this code does not know from a malformed attribute. The caller tests it
  // before the error, so this failure drops one point, while any other fails the whole decode.
  unknown = true;
  return pellix::Failf("unknown attribute type \"{}\" for key \"{}\"", type, key);
}

json::object EncodeDay(const Day& d) {
  json::array series;
  for (const auto& [id, s] : d.series) {  // the map orders by scope, then name
    json::object o{{"scope", id.scope}, {"name", id.name}, {"kind", s.kind}};
    if (!s.bounds.empty()) o["bounds"] = json::value_from(s.bounds);
    json::array points;
    // The entry's text key is not written; SeriesFrom computes it again from the attributes on
    // loading, so a change to KeyOf does not affect the file.
    for (const auto& [key, e] : s.entries) {
      json::array attrs;
      for (const auto& [k, v] : e.attributes) attrs.push_back(EncodeAttr(k, v));
      json::object p{{"attributes", std::move(attrs)}};
      if (e.count != 0) p["count"] = e.count;
      if (e.sum != 0) p["sum"] = e.sum;
      if (!e.bucket_counts.empty()) p["bucket_counts"] = json::value_from(e.bucket_counts);
      points.push_back(std::move(p));
    }
    o["points"] = std::move(points);
    series.push_back(std::move(o));
  }
  return {{"start", d.start}, {"series", std::move(series)}};
}

pellix::Result<Day> DecodeDay(const json::value& v) {
  if (!v.is_object()) return pellix::Failf("day is not an object");
  const auto& o = v.get_object();
  Day d;
  auto* start = Field(o, "start");
  if (!start) return pellix::Failf("day without \"start\"");
  PX_ASSIGN_OR_RETURN(d.start, Int(*start, "\"start\""));
  pellix::Status st = pellix::Ok();
  auto* series = ArrayOr(o, "series", st);
  PX_TRY(st);
  // A day without series is valid and empty; only "start" is required.
  if (!series) return d;
  for (const auto& sv : *series) {
    if (!sv.is_object()) return pellix::Failf("series is not an object");
    const auto& so = sv.get_object();
    MetricID id;
    Series s;
    if (auto* x = Field(so, "scope")) { PX_ASSIGN_OR_RETURN(id.scope, Text(*x, "\"scope\"")); }
    if (auto* x = Field(so, "name")) { PX_ASSIGN_OR_RETURN(id.name, Text(*x, "\"name\"")); }
    if (auto* x = Field(so, "kind")) { PX_ASSIGN_OR_RETURN(s.kind, Text(*x, "\"kind\"")); }
    if (auto* bounds = ArrayOr(so, "bounds", st)) {
      for (const auto& b : *bounds) {
        PX_ASSIGN_OR_RETURN(auto f, Number(b, "bound"));
        s.bounds.push_back(f);
      }
    }
    PX_TRY(st);
    if (auto* points = ArrayOr(so, "points", st)) {
      for (const auto& pv : *points) {
        if (!pv.is_object()) return pellix::Failf("point is not an object");
        const auto& po = pv.get_object();
        Point p;
        bool unknown = false;
        if (auto* attrs = ArrayOr(po, "attributes", st)) {
          for (const auto& av : *attrs) {
            auto a = DecodeAttr(av, unknown);
            // Has to come before the error check below, because an unknown type also returns an
            // error and would otherwise fail the whole day.
            if (unknown) break;
            if (!a) return pellix::Fail(a.error());
            p.attributes.push_back(std::move(*a));
          }
        }
        PX_TRY(st);
        if (unknown) continue;  // the point is dropped, the rest stays
        if (auto* x = Field(po, "count")) { PX_ASSIGN_OR_RETURN(p.count, Count(*x, "\"count\"")); }
        if (auto* x = Field(po, "sum")) { PX_ASSIGN_OR_RETURN(p.sum, Number(*x, "\"sum\"")); }
        if (auto* buckets = ArrayOr(po, "bucket_counts", st)) {
          for (const auto& b : *buckets) {
            PX_ASSIGN_OR_RETURN(auto c, Count(b, "bucket count"));
            p.bucket_counts.push_back(c);
          }
        }
        PX_TRY(st);
        s.points.push_back(std::move(p));
      }
    }
    PX_TRY(st);
    // A scope and name that occur twice in the file are not merged: the later series replaces the
    // earlier one.
    d.series[id] = SeriesFrom(s);
  }
  return d;
}

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

}  // namespace

// Seconds since the epoch at the UTC midnight that begins the day: 104400 (05:00 on the second
// day) gives 86400. Floor, unlike truncation, also rounds times before 1970 down, so -1 gives
// -86400.
std::int64_t DayStart(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::floor<std::chrono::days>(t).time_since_epoch()).count();
}

// Points whose attributes are equal once sorted share one entry, and the last one wins; their
// values are not added up.
SeriesData SeriesFrom(const Series& s) {
  SeriesData out{s.kind, s.bounds, {}};
  for (const auto& p : s.points) {
    auto attrs = Canonical(p.attributes);
    auto key = KeyOf(attrs);
    out.entries[key] = Entry{std::move(attrs), p.count, p.sum, p.bucket_counts};
  }
  return out;
}

pellix::Result<std::string> Encode(const State& state) {
  json::object o{{"version", state.version}};
  if (state.today) o["today"] = EncodeDay(*state.today);
  if (state.staged) o["staged"] = EncodeDay(*state.staged);
  // JSON has no text for an infinite or undefined number.
  for (const auto* d : {&state.today, &state.staged}) {
    if (!*d) continue;
    for (const auto& [id, s] : (*d)->series) {
      for (const auto& [k, e] : s.entries) {
        // One such value fails the encoding of the whole state, and PersistLocked then returns
        // before it touches the file, so the last one written stays in place.
        if (!std::isfinite(e.sum)) return pellix::Failf("json: unsupported value: {}", e.sum);
        for (const auto& [ak, av] : e.attributes) {
          if (auto f = std::get_if<double>(&av); f && !std::isfinite(*f)) return pellix::Failf("json: unsupported value: {}", *f);
        }
      }
    }
  }
  return json::serialize(o);
}

pellix::Result<State> Decode(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return pellix::Failf("{}", ec.message());
  if (!v.is_object()) return pellix::Failf("the state is not an object");
  const auto& o = v.get_object();
  State st;
  auto* version = Field(o, "version");
  if (!version) return pellix::Failf("the state has no version");
  PX_ASSIGN_OR_RETURN(st.version, Int(*version, "\"version\""));
  // Another version is no error here: the days are left undecoded, as their layout may differ, and
  // the caller decides by the returned version.
  if (st.version != 1) return st;
  if (auto* t = Field(o, "today")) { PX_ASSIGN_OR_RETURN(st.today, DecodeDay(*t)); }
  if (auto* t = Field(o, "staged")) { PX_ASSIGN_OR_RETURN(st.staged, DecodeDay(*t)); }
  return st;
}

// An empty clock function falls back to the system clock. The file is not read here but in Load.
Exporter::Exporter(pellix::logger::LoggerPtr log, Config cfg, Now now)
    : log_(std::move(log)), cfg_(std::move(cfg)), now_(now ? std::move(now) : Now(SystemNow)) {}

// Has to run before today_ is used, as it guarantees that today_ is set and belongs to the day of
// `now`. An earlier today_ replaces whatever was staged, even after a gap of several days; Take
// sorts out a staged day that is too old.
void Exporter::RollLocked(std::chrono::system_clock::time_point now) {
  const auto s = DayStart(now);
  if (today_ && today_->start == s) return;
  if (today_ && today_->start < s) staged_ = std::move(today_);
  // Needed after the move as well: a moved-from optional still holds a value, so today_ would
  // otherwise keep the old day's emptied object.
  today_ = Day{s, {}};
}

// Finds or creates the entry a point is added to; null means the point is dropped, with a warning
// already logged. `n` serves only the log text. today_ is dereferenced unchecked, so RollLocked
// must have run.
Entry* Exporter::EntryLocked(const pellix::metrics::Metric& m, const std::string& kind, const Attributes& attrs, std::uint64_t n) {
  if (IsOverflow(attrs)) {
    log_->Warn("{} over cardinality limit, dropping {} records", m.name, n);
    return nullptr;
  }
  auto [it, fresh] = today_->series.try_emplace(MetricID{m.scope, m.name});
  auto& s = it->second;
  // The first point of a series fixes its kind and bounds for the day. A later point with another
  // layout is dropped, since buckets with different bounds cannot be added together; the next day
  // starts afresh.
  if (fresh) {
    s.kind = kind;
    s.bounds = kind == "histogram" ? m.bounds : std::vector<double>{};
  }
  const auto& bounds = kind == "histogram" ? m.bounds : std::vector<double>{};
  if (s.kind != kind || s.bounds != bounds) {
    log_->Warn("{} changed aggregation layout, dropping {} records", m.name, n);
    return nullptr;
  }
  auto sorted = Canonical(attrs);
  auto key = KeyOf(sorted);
  // Looked up before the limit is checked, so a full series still adds to the sets it knows and
  // refuses only new ones.
  if (auto e = s.entries.find(key); e != s.entries.end()) return &e->second;
  if (s.entries.size() >= kMaxEntries) {
    log_->Warn("{} at capacity of {} entries, dropping record", m.name, kMaxEntries);
    return nullptr;
  }
  return &s.entries.emplace(key, Entry{std::move(sorted), 0, 0, {}}).first->second;
}

// Values are added to what earlier exports left, so the points have to be increments; running
// totals would be counted again on each export.
void Exporter::AddLocked(const pellix::metrics::Metric& m) {
  for (const auto& p : m.series) {
    if (m.kind == pellix::metrics::Kind::kSum) {
      if (auto* e = EntryLocked(m, "sum", p.attributes, 0)) e->sum += p.sum;
      continue;
    }
    // Buckets lie between and around the bounds, so bounds {1, 5} need three counts. Checking this
    // first keeps a malformed point from creating an entry.
    if (p.counts.size() != m.bounds.size() + 1) {
      log_->Warn("unexpected bucket layout for {}, dropping {} records", m.name, p.count);
      continue;
    }
    auto* e = EntryLocked(m, "histogram", p.attributes, p.count);
    if (!e) continue;
    // A new entry comes without buckets, so they are set to zero here before the loop adds to them
    // by index.
    if (e->bucket_counts.size() != p.counts.size()) e->bucket_counts.assign(p.counts.size(), 0);
    for (std::size_t i = 0; i < p.counts.size(); ++i) e->bucket_counts[i] += p.counts[i];
    e->count += p.count;
    e->sum += p.sum;
  }
}

// The status speaks only of saving: dropped points are just logged. After a failed write the
// totals stay in memory and go out with the next successful one, so repeating the call with the
// same collection would count it twice.
pellix::Status Exporter::Export(const pellix::Context&, const telemetry::Collection& c) {
  std::lock_guard lock(mu_);
  RollLocked(now_());
  for (const auto& m : c.metrics) AddLocked(m);
  return PersistLocked();
}

std::optional<std::pair<std::int64_t, Series>> Exporter::Take(const std::string& scope, const std::string& name) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // Lets the first Take after midnight find the finished day even if nothing has been exported
  // since.
  RollLocked(now);
  const auto yesterday = DayStart(now - std::chrono::days(1));
  // Only yesterday is handed out. If today is the 5th and the staged day is the 3rd, for instance
  // after a long pause, it is discarded.
  if (staged_ && staged_->start != yesterday) staged_.reset();
  if (!staged_) {
    (void)PersistLocked();  // logged there
    return std::nullopt;
  }
  // The series leaves the staged day and the state is saved without it, so a second call, or one
  // after a restart, finds nothing. If saving fails, the error is only logged and the caller still
  // gets the series.
  auto node = staged_->series.extract(MetricID{scope, name});
  (void)PersistLocked();
  if (node.empty() || node.mapped().entries.empty()) return std::nullopt;
  Series out{node.mapped().kind, node.mapped().bounds, {}};
  for (auto& [k, e] : node.mapped().entries) out.points.push_back(std::move(e));
  return std::pair{staged_->start, std::move(out)};
}

void Exporter::Load() {
  std::lock_guard lock(mu_);
  LoadLocked();
  // The file may date from an earlier day, so this comes after loading: yesterday's "today"
  // becomes the staged day.
  RollLocked(now_());
}

void Exporter::LoadLocked() {
  const auto path = std::filesystem::path(cfg_.path).lexically_normal().string();
  auto text = pellix::fileio::ReadFile(path, kReadLimit);
  if (!text) {
    // Only a missing file leads to the migration; any other read error leaves the days in memory
    // as they are.
    if (pellix::KindOf(text.error()) == pellix::Kind::kNotFound) {
      MigrateLocked();
      return;
    }
    log_->Error("failed to read persisted daily metrics: {}", text.error());
    return;
  }
  auto st = Decode(*text);
  if (!st) {
    log_->Error("failed to unmarshal persisted daily metrics: {}", st.error());
    return;
  }
  if (st->version != 1) {
    log_->Warn("unknown persisted daily metrics version {}, ignoring", st->version);
    return;
  }
  today_ = std::move(st->today);
  staged_ = std::move(st->staged);
  log_->Info("loaded persisted daily metrics");
}

void Exporter::MigrateLocked() {
  if (!cfg_.migration || !*cfg_.migration) return;
  const auto now = now_();
  auto [imports, done] = (*cfg_.migration)(now);
  // With nothing to import, no file is written and `done` is not called.
  if (imports.empty()) return;
  today_ = Day{DayStart(now), {}};
  staged_ = Day{DayStart(now - std::chrono::days(1)), {}};
  for (const auto& im : imports) {
    // Imports for any day other than today and yesterday are dropped, as the state has no place
    // for them.
    Day* d = im.day == today_->start ? &*today_ : im.day == staged_->start ? &*staged_ : nullptr;
    if (d) d->series[im.metric] = SeriesFrom(im.series);
  }
  // The order matters: `done` is called only once the imported days have been written, and not at
  // all when that fails.
  if (PersistLocked() && done) done();
}

pellix::Status Exporter::PersistLocked() {
  auto text = Encode(State{1, today_, staged_});
  if (!text) {
    log_->Error("failed to marshal daily metrics: {}", text.error());
    return pellix::Fail(text.error());
  }
  const auto path = std::filesystem::path(cfg_.path).lexically_normal();
  std::error_code ec;
  // A bare file name has no parent and skips this step. A missing folder is no error for exists,
  // so `ec` is set below only when the folder could not be created.
  if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ec)) {
    // A folder made here gets 0750 whatever the umask; an existing one keeps its mode.
    if (std::filesystem::create_directories(path.parent_path(), ec) && !ec) (void)::chmod(path.parent_path().c_str(), 0750);
  }
  if (ec) {
    auto err = pellix::Failf("mkdir {}: {}", path.parent_path().string(), ec.message());
    log_->Error("failed to create persist directory: {}", err.error());
    return err;
  }
  if (auto st = pellix::fileio::WriteFileAtomic(path.string(), *text, 0600); !st) {
    log_->Error("failed to write daily metrics to disk: {}", st.error());
    return st;
  }
  return pellix::Ok();
}

}  // namespace tavix::telemetry::dailyexport
