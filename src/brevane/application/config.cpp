/*
 * Holds a JSON configuration document and answers typed lookups by dotted, case-insensitive key.
 * Load reads a file and hands its text to Parse, which accepts only an object at the top. The
 * getters take a shared lock, find the value through Lookup and convert it, returning the fallback
 * when it is absent or does not fit; Set takes the exclusive lock and writes through Assign. The
 * document sits behind a shared pointer, so copies of a Config see each other's writes, while
 * Section makes an independent copy.
 */
#include "brevane/application/config.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

namespace brevane::application {

namespace json = boost::json;

// The lock guards `doc`. Pointers from Lookup point into `doc`, so they may be used only while the
// lock is held.
struct Config::Impl {
  mutable std::shared_mutex mu;
  json::object doc;
};

namespace {

// Compares byte by byte; the casts matter because std::tolower is undefined for negative char
// values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The member of `obj` named `key` in any letter case (an exact match first).
const json::value* Member(const json::object& obj, std::string_view key) {
  // The exact match decides between members that differ only in case; without one, the first in
  // document order wins.
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj) {
    if (EqualFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

// Walks one part per round: "http.internal.port" finds "http", then "internal", then returns the
// value of "port". Null means a part is missing or a value in the middle is not an object. A
// member whose own name contains a dot cannot be reached.
const json::value* Lookup(const json::object& root, std::string_view key) {
  const json::object* obj = &root;
  while (true) {
    auto dot = key.find('.');
    const json::value* v = Member(*obj, key.substr(0, dot));
    if (dot == std::string_view::npos || v == nullptr) return v;
    if (!v->is_object()) return nullptr;
    obj = &v->get_object();
    key.remove_prefix(dot + 1);
  }
}

// Sets the value at a dotted key, creating the objects on the way. An existing member keeps its
// spelling, so setting "applicationId" over "ApplicationID" updates that member and adds no second
// one.
void Assign(json::object& root, std::string_view key, json::value value) {
  json::object* obj = &root;
  while (true) {
    auto dot = key.find('.');
    std::string_view part = key.substr(0, dot);
    json::value* slot = nullptr;
    for (auto& kv : *obj) {
      if (EqualFold(kv.key(), part)) {
        slot = &kv.value();
        break;
      }
    }
    if (dot == std::string_view::npos) {
      if (slot) {
        *slot = std::move(value);
      } else {
        (*obj)[part] = std::move(value);
      }
      return;
    }
    // A value in the middle that is not an object gives way to an empty one: setting "a.b" to 1 on
    // {"a":5} leaves {"a":{"b":1}}.
    if (slot == nullptr || !slot->is_object()) {
      if (slot) {
        *slot = json::object();
      } else {
        slot = &((*obj)[part] = json::object());
      }
    }
    obj = &slot->get_object();
    key.remove_prefix(dot + 1);
  }
}

// Accepts JSON numbers and strings that are numbers from first to last character: "80" gives 80,
// "80x" and "" give nothing. Booleans are not numbers here.
std::optional<double> AsNumber(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  if (v.is_string()) {
    std::string_view s = v.get_string();
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return d;
  }
  return std::nullopt;
}

}  // namespace

// Starts with an empty document, never a null one, so every method can use `impl_` at once.
Config::Config() : impl_(std::make_shared<Impl>()) {}

pellix::Result<Config> Config::Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return pellix::Failf("parse configuration: {}", ec.message());
  // Lookups start from an object, so a valid document such as [1] or 5 is refused here.
  if (!v.is_object()) return pellix::Failf("parse configuration: the document is not an object");
  auto impl = std::make_shared<Impl>();
  impl->doc = std::move(v.get_object());
  return Config(std::move(impl));
}

// An open or read failure names the path itself; a parse error does not know it, so it is wrapped
// with the path.
pellix::Result<Config> Config::Load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return pellix::Failf("open {}: {}", path.string(), std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return pellix::Failf("read {}: {}", path.string(), std::strerror(errno));
  auto cfg = Parse(text.str());
  if (!cfg) return pellix::Fail(pellix::Wrap(std::move(cfg).error(), path.string()));
  return cfg;
}

std::optional<Config> Config::Section(std::string_view key) const {
  std::shared_lock lock(impl_->mu);
  const json::value* v = Lookup(impl_->doc, key);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  auto impl = std::make_shared<Impl>();
  // Copies the subtree, so later writes to the section do not reach the parent, nor the parent's
  // the section.
  impl->doc = v->get_object();
  return Config(std::move(impl));
}

bool Config::Has(std::string_view key) const {
  std::shared_lock lock(impl_->mu);
  return Lookup(impl_->doc, key) != nullptr;
}

// Numbers and booleans are given as text, so 16080 reads as "16080". Null, arrays and objects give
// the fallback.
std::string Config::GetString(std::string_view key, std::string_view fallback) const {
  std::shared_lock lock(impl_->mu);
  const json::value* v = Lookup(impl_->doc, key);
  if (v == nullptr) return std::string(fallback);
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  if (v->is_number()) return json::serialize(*v);
  return std::string(fallback);
}

namespace {

bool IsPortKey(std::string_view key) {
  if (EqualFold(key, "port")) return true;
  // A longer key counts only with a capital P, as in "hostPort"; this keeps words such as
  // "support" out.
  return key.size() > 4 && EqualFold(key.substr(key.size() - 4), "port") && key[key.size() - 4] == 'P';
}

// The value as a whole number, or nullopt (not a number, a fraction, or too large).
std::optional<std::int64_t> WholeNumber(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // Checked before the cast, as a larger value would not fit the signed type.
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  auto d = AsNumber(v);
  // The bound lies just under the largest int64 (about 9.22e18), since casting a double outside
  // that range is undefined.
  if (!d || std::trunc(*d) != *d || std::abs(*d) > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(*d);
}

// Both bounds are allowed. A value that is no whole number, such as 1.5 or null, gets the same
// error as one outside them; the string "8080" passes as 8080.
pellix::Status CheckRange(const json::value& v, const std::string& key, std::int64_t lo, std::int64_t hi) {
  auto n = WholeNumber(v);
  if (!n || *n < lo || *n > hi) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("setting \"{}\": {} is out of range ({} to {})", key,
                                                                          json::serialize(v), lo, hi)));
  }
  return pellix::Ok();
}

// Goes down through nested objects and stops at the first bad port. `prefix` builds the full
// dotted name for the message, such as "http.internal.port".
pellix::Status CheckPorts(const json::object& obj, const std::string& prefix) {
  for (const auto& kv : obj) {
    std::string key = prefix.empty() ? std::string(kv.key()) : prefix + "." + std::string(kv.key());
    if (kv.value().is_object()) {
      PX_TRY(CheckPorts(kv.value().get_object(), key));
    } else if (IsPortKey(kv.key())) {
      PX_TRY(CheckRange(kv.value(), key, 0, 65535));
    }
  }
  return pellix::Ok();
}

}  // namespace

// Ports are found by name anywhere in the nested objects, while the other integers must be listed
// by the caller.
pellix::Status Config::CheckRanges(std::span<const std::string_view> ints) const {
  std::shared_lock lock(impl_->mu);
  PX_TRY(CheckPorts(impl_->doc, ""));
  for (std::string_view key : ints) {
    // An absent key is fine, because the getters then use their fallback; one that is present must
    // lie in 0 to INT32_MAX.
    if (const json::value* v = Lookup(impl_->doc, key)) PX_TRY(CheckRange(*v, std::string(key), 0, INT32_MAX));
  }
  return pellix::Ok();
}

// Never rounds: 3.0 and "3" give 3, while 3.5 gives the fallback. true and false count as 1 and 0.
std::int64_t Config::GetInt(std::string_view key, std::int64_t fallback) const {
  std::shared_lock lock(impl_->mu);
  const json::value* v = Lookup(impl_->doc, key);
  if (v == nullptr) return fallback;
  // Taken directly, since a trip through double would lose digits above 2^53.
  if (v->is_int64()) return v->get_int64();
  if (v->is_bool()) return v->get_bool() ? 1 : 0;
  auto d = AsNumber(*v);
  if (!d || std::trunc(*d) != *d || std::abs(*d) > 9.2e18) return fallback;
  return static_cast<std::int64_t>(*d);
}

double Config::GetFloat(std::string_view key, double fallback) const {
  std::shared_lock lock(impl_->mu);
  const json::value* v = Lookup(impl_->doc, key);
  if (v == nullptr) return fallback;
  return AsNumber(*v).value_or(fallback);
}

// Strings must be true or false in any case, or "1" or "0"; others, even "2", give the fallback. A
// JSON number is true unless it is zero.
bool Config::GetBool(std::string_view key, bool fallback) const {
  std::shared_lock lock(impl_->mu);
  const json::value* v = Lookup(impl_->doc, key);
  if (v == nullptr) return fallback;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) {
    std::string_view s = v->get_string();
    if (EqualFold(s, "true") || s == "1") return true;
    if (EqualFold(s, "false") || s == "0") return false;
    return fallback;
  }
  if (auto d = AsNumber(*v)) return *d != 0;
  return fallback;
}

// A string needs a unit, as in "5s", while a bare number counts nanoseconds: 5 is 5ns. A string
// that does not parse gives the fallback.
std::chrono::nanoseconds Config::GetDuration(std::string_view key, std::chrono::nanoseconds fallback) const {
  std::shared_lock lock(impl_->mu);
  const json::value* v = Lookup(impl_->doc, key);
  if (v == nullptr) return fallback;
  if (v->is_string()) return ParseDuration(v->get_string()).value_or(fallback);
  if (v->is_int64()) return std::chrono::nanoseconds(v->get_int64());
  if (v->is_uint64() || v->is_double()) {
    // A number beyond the range of a duration has no value as one.
    auto d = AsNumber(*v);
    if (!d || !(std::abs(*d) <= 9.2e18)) return fallback;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(*d));
  }
  return fallback;
}

// A lone string becomes a list of one. In an array, numbers and booleans are turned into text, and
// nulls, arrays and objects are dropped.
std::vector<std::string> Config::GetStringList(std::string_view key) const {
  std::shared_lock lock(impl_->mu);
  const json::value* v = Lookup(impl_->doc, key);
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->is_string()) {
    out.emplace_back(v->get_string());
  } else if (v->is_array()) {
    for (const auto& e : v->get_array()) {
      if (e.is_string()) {
        out.emplace_back(e.get_string());
      } else if (e.is_number() || e.is_bool()) {
        out.push_back(json::serialize(e));
      }
    }
  }
  return out;
}

// The exclusive lock is needed because Assign can add members and move the storage that readers
// point into.
void Config::Set(std::string_view key, std::string_view value) {
  std::unique_lock lock(impl_->mu);
  Assign(impl_->doc, key, json::string(value));
}

void Config::Set(std::string_view key, std::int64_t value) {
  std::unique_lock lock(impl_->mu);
  Assign(impl_->doc, key, value);
}

void Config::Set(std::string_view key, bool value) {
  std::unique_lock lock(impl_->mu);
  Assign(impl_->doc, key, value);
}

std::string Config::ToJson() const {
  std::shared_lock lock(impl_->mu);
  return json::serialize(impl_->doc);
}

// Reads an optional sign and then number and unit pairs, which are added up: "1m30s" is 60e9 +
// 30e9, so 90 seconds. Units may come in any order and may repeat.
pellix::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value allowed without a unit, also as "-0" or "+0".
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return pellix::Failf("invalid duration \"{}\"", text);
  // Factors are nanoseconds per unit. Microseconds appear with both the micro sign and the Greek
  // mu, which look alike but differ in bytes.
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"μs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    // A sign only leads the whole text: each part is digits with an optional fraction
    // (which also keeps "inf" and "nan" out).
    if (!(s[0] >= '0' && s[0] <= '9') && s[0] != '.') return pellix::Failf("invalid duration \"{}\"", text);
    double number = 0;
    // The fixed format takes no exponent: "1e3s" reads 1 and then fails, because no unit starts
    // with "e".
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), number, std::chars_format::fixed);
    if (ec != std::errc() || p == s.data()) return pellix::Failf("invalid duration \"{}\"", text);
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    double scale = 0;
    // Longest unit first, so "ms" is not read as "m" followed by "s".
    size_t best = 0;
    for (const auto& [name, factor] : kUnits) {
      if (s.starts_with(name) && name.size() > best) {
        best = name.size();
        scale = factor;
      }
    }
    if (best == 0) return pellix::Failf("missing unit in duration \"{}\"", text);
    s.remove_prefix(best);
    total += number * scale;
  }
  // Tested on the sum before the sign is applied, so it limits both directions and keeps the
  // rounding below within int64.
  if (total > 9.2e18) return pellix::Failf("invalid duration \"{}\": too large", text);
  // Rounds to the nearest nanosecond, halves away from zero, so a product a hair below a whole
  // number is not cut down: "1.5ns" gives 2ns.
  auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(total)));
  return negative ? -ns : ns;
}

}  // namespace brevane::application
