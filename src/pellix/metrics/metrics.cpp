/*
 * Adds up recorded values per attribute set and gives them out as exposition text, a plain dump or
 * structured series. Record turns the attributes into a text key and adds the value to the lasting
 * series and to one separate store per delta reader, which that reader empties when it collects.
 * The Registry owns the instruments by name and gives new ones its current limit, reader count and
 * stopped state. Locks are taken in one order, the registry's first and then the histogram's.
 */
#include "pellix/metrics/metrics.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "pellix/thread/brief_lock.h"

namespace pellix::metrics {

namespace {

// Strings are quoted and other types are not, so the text "1" and the integer 1 give different
// series keys. Escaping quotes and backslashes keeps a value such as a",b="c from reading as two
// attributes.
void AppendValueText(std::string& out, const AttributeValue& v) {
  if (auto s = std::get_if<std::string>(&v)) {
    out += '"';
    for (char c : *s) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += '"';
  } else if (auto b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (auto d = std::get_if<double>(&v)) {
    out += fmt::format("{}", *d);
  } else {
    out += std::to_string(std::get<std::int64_t>(v));
  }
}

// The attributes' text, "{k=v,...}": the key of their series and the dump's labels.
std::string Labels(const Attributes& attrs, std::string_view extra = {}) {
  std::string out = "{";
  for (const auto& [k, v] : attrs) {
    // The opening brace is one character, so a longer text means that a pair already precedes this
    // one.
    if (out.size() > 1) out += ',';
    out += k;
    out += '=';
    AppendValueText(out, v);
  }
  if (!extra.empty()) {
    if (out.size() > 1) out += ',';
    out += extra;
  }
  out += '}';
  return out;
}

// A metric or label name as the exposition allows it: [a-zA-Z_:][a-zA-Z0-9_:]*.
std::string ExpoName(std::string_view name, bool label) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9') || (!label && c == ':');
    out += ok ? c : '_';
  }
  // Digits pass the loop above at any position, so a leading one is handled here: "2xx.count"
  // becomes "2xx_count" and then "_2xx_count". An empty name becomes "_".
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  return out;
}

// Label values are always quoted texts, escaped as the format asks.
std::string ExpoLabels(const Attributes& attrs, std::string_view extra = {}) {
  std::string out;
  for (const auto& [k, v] : attrs) {
    std::string text;
    if (auto s = std::get_if<std::string>(&v)) {
      for (char c : *s) {
        if (c == '\\') text += "\\\\";
        else if (c == '"') text += "\\\"";
        else if (c == '\n') text += "\\n";
        else text += c;
      }
    } else if (auto b = std::get_if<bool>(&v)) {
      text = *b ? "true" : "false";
    } else if (auto d = std::get_if<double>(&v)) {
      text = fmt::format("{}", *d);
    } else {
      text = std::to_string(std::get<std::int64_t>(v));
    }
    out += (out.empty() ? "" : ",") + ExpoName(k, true) + "=\"" + text + "\"";
  }
  // The extra label must arrive quoted and escaped, as the le labels do; it is added as it is.
  if (!extra.empty()) out += (out.empty() ? "" : ",") + std::string(extra);
  return out.empty() ? "" : "{" + out + "}";
}

// The conventional suffix of a unit ("s" gives "_seconds").
std::string UnitSuffix(std::string_view unit) {
  if (unit == "s") return "_seconds";
  if (unit == "ms") return "_milliseconds";
  if (unit == "By") return "_bytes";
  return "";
}

// The text of an attribute set a thread recorded lately: callers that record often
// (a request's duration) pass the same set, kept by them, again and again. Each slot
// holds the set's address and a copy of its contents, which must both match.
const std::string& KeptLabels(const Attributes& attrs) {
  struct Slot {
    const Attributes* at = nullptr;
    Attributes copy;
    std::string key;
  };
  static constexpr std::size_t kSlots = 16;
  // On the heap: only threads that record pay for it.
  thread_local const auto slots = std::make_unique<std::array<Slot, kSlots>>();
  // The low four address bits are dropped because alignment makes them vary little. Address 0x1230
  // gives 0x123 and slot 3; 0x1330 lands there too, and the two sets then displace each other.
  Slot& slot = (*slots)[(reinterpret_cast<std::uintptr_t>(&attrs) >> 4) % kSlots];
  // An address alone proves nothing: the caller may have changed the set, or another one may now
  // live in the same place.
  if (slot.at != &attrs || slot.copy != attrs) {
    slot.key = Labels(attrs);
    slot.copy = attrs;
    slot.at = &attrs;
  }
  // The reference holds until this thread's next call that refills the slot, so callers must use
  // it before then.
  return slot.key;
}

}  // namespace

Histogram::Histogram(std::string name, std::string unit, std::string description, std::vector<double> bounds, std::string scope,
                     Kind kind)
    : name_(std::move(name)), unit_(std::move(unit)), description_(std::move(description)), scope_(std::move(scope)), kind_(kind),
      bounds_(std::move(bounds)) {
  // The binary search in Record needs ascending bounds. A sum has none, which makes its bucket
  // index 0, and Add leaves that unused.
  std::sort(bounds_.begin(), bounds_.end());
  if (kind_ == Kind::kSum) bounds_.clear();
}

// Must be called with mu_ held. The limit matters only for a key not yet stored, so known sets go
// on counting in a full store. With a limit of 3, two sets get series of their own and the third
// new one goes to the overflow set, which makes three in total. A limit of 0 means no limit.
void Histogram::Add(Store& store, const std::string& key, const Attributes& sorted, std::size_t bucket, double value) {
  auto it = store.find(key);
  if (it == store.end()) {
    // A full store keeps limit - 1 sets; everything new goes to the overflow set.
    const bool full = limit_ > 0 && store.size() + 1 >= limit_;
    static const Attributes overflow = {{std::string(kOverflowAttribute), true}};
    const std::string& k = full ? Labels(overflow) : key;
    it = store.find(k);
    if (it == store.end()) {
      it = store.try_emplace(k).first;
      it->second.attributes = full ? overflow : sorted;
      // One more count than bounds: the last is for values above the highest bound.
      if (kind_ == Kind::kHistogram) it->second.counts.assign(bounds_.size() + 1, 0);
    }
  }
  if (kind_ == Kind::kHistogram) ++it->second.counts[bucket];
  ++it->second.count;
  it->second.sum += value;
}

void Histogram::Record(double value, const Attributes& attributes) {
  // Relaxed order is enough as no other data depends on the flag; a call that races with the stop
  // may still be counted.
  if (stopped_.load(std::memory_order_relaxed)) return;
  // Attributes given sorted by name, each once (as most callers do), are used as they
  // are; others are sorted first, and of a key given twice the last value wins.
  const bool ordered = std::adjacent_find(attributes.begin(), attributes.end(), [](const auto& a, const auto& b) {
                         // Testing for "not less" catches equal neighbours as well as wrong order,
                         // so a repeated key also takes the sorting path.
                         return !(a.first < b.first);
                       }) == attributes.end();
  Attributes unique;
  if (!ordered) {
    Attributes sorted = attributes;
    // Stability keeps equal keys in the order given, which the merge below relies on: b=1, a=2,
    // b=3 sorts to a=2, b=1, b=3 and ends as a=2, b=3.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& a : sorted) {
      if (!unique.empty() && unique.back().first == a.first) unique.back() = std::move(a);
      else unique.push_back(std::move(a));
    }
  }
  const Attributes& use = ordered ? attributes : unique;
  std::string built;
  // Only the caller's own set goes through the slots, since the address of the local one means
  // nothing to later calls. Key and bucket are worked out before the lock is taken to keep it
  // short. With bounds 1 and 5, the value 5 goes to bucket 1 and 5.1 to bucket 2.
  const std::string& key = ordered ? KeptLabels(attributes) : (built = Labels(use));
  // A value on a boundary belongs to that boundary's bucket (upper bounds inclusive).
  std::size_t bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  pellix::thread::LockBriefly(mu_);  // the request path records here on every thread
  // The mutex is already held here; adopt_lock only takes over its release, and locking again
  // would be an error.
  std::lock_guard lock(mu_, std::adopt_lock);
  Add(series_, key, use, bucket, value);
  // Each delta store applies the limit to its own contents, so a set that overflowed in one
  // interval can have its own series in the next.
  for (auto& d : deltas_) Add(d, key, use, bucket, value);
}

// Sets already stored stay, even when there are more of them than a lowered limit allows.
void Histogram::SetLimit(std::size_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
}

// The new store starts empty, so its reader sees nothing recorded before this call.
void Histogram::AddDelta() {
  std::lock_guard lock(mu_);
  deltas_.emplace_back();
}

std::vector<Histogram::Series> Histogram::TakeDelta(std::size_t reader) {
  Store taken;
  {
    std::lock_guard lock(mu_);
    if (reader >= deltas_.size()) return {};
    // The swap leaves an empty store for the next interval, so a value reaches this reader once.
    // Recording threads wait only for the swap, as the series are moved out after the lock is
    // released.
    taken.swap(deltas_[reader]);
  }
  std::vector<Series> out;
  out.reserve(taken.size());
  for (auto& [k, s] : taken) out.push_back(std::move(s));
  return out;
}

// Returns copies, so callers can format them without holding up Record.
std::vector<Histogram::Series> Histogram::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Series> out;
  for (const auto& [k, s] : series_) out.push_back(s);
  return out;
}

std::string Histogram::Exposition() const {
  std::string name = ExpoName(name_, false);
  // The unit suffix comes before the counter's "_total": "http.wait" in "s" becomes
  // http_wait_seconds_total. A name that already ends in its suffix does not get it twice.
  if (const auto suffix = UnitSuffix(unit_); !suffix.empty() && !name.ends_with(suffix)) name += suffix;
  std::string help;
  for (char c : description_) {
    if (c == '\\') help += "\\\\";
    else if (c == '\n') help += "\\n";
    else help += c;
  }
  if (kind_ == Kind::kSum) {
    if (!name.ends_with("_total")) name += "_total";
    std::string out = fmt::format("# HELP {} {}\n# TYPE {} counter\n", name, help, name);
    for (const auto& s : Snapshot()) out += fmt::format("{}{} {}\n", name, ExpoLabels(s.attributes), s.sum);
    return out;
  }
  std::string out = fmt::format("# HELP {} {}\n# TYPE {} histogram\n", name, help, name);
  for (const auto& s : Snapshot()) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < s.counts.size(); ++i) {
      // Buckets are stored separately but written as running totals: counts 2, 0, 3 with bounds 1
      // and 5 give 2 for le="1", 2 for le="5" and 5 for le="+Inf", which equals the series' count.
      cumulative += s.counts[i];
      std::string le = i < bounds_.size() ? fmt::format("le=\"{}\"", bounds_[i]) : "le=\"+Inf\"";
      out += fmt::format("{}_bucket{} {}\n", name, ExpoLabels(s.attributes, le), cumulative);
    }
    out += fmt::format("{}_sum{} {}\n", name, ExpoLabels(s.attributes), s.sum);
    out += fmt::format("{}_count{} {}\n", name, ExpoLabels(s.attributes), s.count);
  }
  return out;
}

// Uses the names as registered, without cleaning or suffixes, and labels that show the type of
// each value.
std::string Histogram::Dump() const {
  std::string out = fmt::format("# {} ({}) {}\n", name_, unit_, description_);
  if (kind_ == Kind::kSum) {
    for (const auto& s : Snapshot()) out += fmt::format("{}{} {}\n", name_, Labels(s.attributes), s.sum);
    return out;
  }
  for (const auto& s : Snapshot()) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < s.counts.size(); ++i) {
      cumulative += s.counts[i];
      std::string le = i < bounds_.size() ? fmt::format("le=\"{}\"", bounds_[i]) : "le=\"+Inf\"";
      out += fmt::format("{}_bucket{} {}\n", name_, Labels(s.attributes, le), cumulative);
    }
    out += fmt::format("{}_sum{} {}\n", name_, Labels(s.attributes), s.sum);
    out += fmt::format("{}_count{} {}\n", name_, Labels(s.attributes), s.count);
  }
  return out;
}

// Called with the registry's lock held, before the instrument is handed out. It needs as many
// delta stores as there are readers, because a reader's id is the index of its store in each
// instrument.
void Registry::Prepare(Histogram& h) const {
  h.SetLimit(limit_);
  for (std::size_t i = 0; i < readers_; ++i) h.AddDelta();
  if (stopped_) h.Stop();
}

Histogram& Registry::NewHistogram(const std::string& name, const std::string& unit, const std::string& description,
                                  std::vector<double> bounds, const std::string& scope) {
  std::lock_guard lock(mu_);
  // The first registration of a name wins: a later call gets the existing instrument, and its
  // unit, description, bounds and scope are ignored.
  auto& h = histograms_[name];
  if (!h) {
    h = std::make_unique<Histogram>(name, unit, description, std::move(bounds), scope);
    Prepare(*h);
  }
  return *h;
}

Counter Registry::NewCounter(const std::string& name, const std::string& unit, const std::string& description,
                             const std::string& scope) {
  std::lock_guard lock(mu_);
  auto& h = histograms_[name];
  if (!h) {
    // A counter is a histogram without buckets kept in the same map, so limits, readers and
    // shutdown reach it through the same loops.
    h = std::make_unique<Histogram>(name, unit, description, std::vector<double>{}, scope, Kind::kSum);
    Prepare(*h);
  }
  return Counter(*h);
}

void Registry::SetCardinalityLimit(std::size_t limit) {
  std::lock_guard lock(mu_);
  // Remembered for instruments created later, which get it in Prepare.
  limit_ = limit;
  for (auto& [name, h] : histograms_) h->SetLimit(limit);
}

Registry::ReaderID Registry::AddDeltaReader() {
  std::lock_guard lock(mu_);
  for (auto& [name, h] : histograms_) h->AddDelta();
  // Returns the count before the increment, so the first reader is 0, the index of the store just
  // added to each instrument.
  return readers_++;
}

std::vector<Metric> Registry::Collect(std::optional<ReaderID> reader) {
  std::vector<Metric> out;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, h] : histograms_) {
      // Without a reader the totals are copied and can be read again; with one, its values since
      // the last collection are taken away.
      auto series = reader ? h->TakeDelta(*reader) : h->Snapshot();
      if (series.empty()) continue;
      out.push_back({h->scope(), h->name(), h->unit(), h->description(), h->kind(), h->bounds(), std::move(series)});
    }
  }
  // Sorted by scope first, so that metrics of one scope stand together.
  std::sort(out.begin(), out.end(), [](const Metric& a, const Metric& b) { return std::tie(a.scope, a.name) < std::tie(b.scope, b.name); });
  return out;
}

void Registry::Shutdown() {
  std::lock_guard lock(mu_);
  // Keeps instruments created after the shutdown from recording, too. Values already stored can
  // still be collected.
  stopped_ = true;
  for (auto& [name, h] : histograms_) h->Stop();
}

std::string Registry::Dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, h] : histograms_) out += h->Dump();
  return out;
}

Registry& Default() {
  static Registry* r = new Registry();  // never destroyed: instruments may be used at exit
  return *r;
}

std::string Registry::Exposition(bool openmetrics) const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& [name, h] : histograms_) out += h->Exposition();
  // The end mark closes the whole text, so it is added once, after the last instrument.
  if (openmetrics) out += "# EOF\n";
  return out;
}

}  // namespace pellix::metrics
