#include "internal/log/log.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <list>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/chrono.h>

#include "pellix/clock/utc.h"

namespace tavix::log {

using pellix::logger::Level;

Option WithFieldMap(std::map<std::string, std::string> field_map) {
  return [field_map = std::move(field_map)](Config& c) { c.field_map = field_map; };
}

namespace {

// True when one of the 8 bytes of `w` must be escaped in a JSON string: a control
// character, a quote or a backslash.
constexpr bool NeedsEscape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  const bool control = ((w - 0x20 * kOnes) & ~w & kHigh) != 0;
  return control || has_zero(w ^ ('"' * kOnes)) || has_zero(w ^ ('\\' * kOnes));
}

// The most bytes Cursor::Time writes, and Cursor::Quoted for `size` bytes.
constexpr std::size_t kTimeBytes = 64;
constexpr std::size_t QuotedBytes(std::size_t size) { return 6 * size + 2; }

// Writes a line into a buffer sized beforehand for the worst case.
struct Cursor {
  char* p;

  void Put(char c) { *p++ = c; }
  void Put(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }

  // `s` as a JSON string, escaped as the JSON serializer escapes it. Runs of bytes that
  // need no escape (nearly every value) are looked at 8 bytes at a time and copied whole.
  void Quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    Put('"');
    const std::size_t n = s.size();
    std::size_t run = 0, i = 0;
    while (i < n) {
      if (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (!NeedsEscape(w)) {
          i += 8;
          continue;
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      Put(s.substr(run, i - run));
      run = ++i;
      Put('\\');
      switch (c) {
        case '"': Put('"'); break;
        case '\\': Put('\\'); break;
        case '\b': Put('b'); break;
        case '\f': Put('f'); break;
        case '\n': Put('n'); break;
        case '\r': Put('r'); break;
        case '\t': Put('t'); break;
        default:
          Put("u00");
          Put(kHex[c >> 4]);
          Put(kHex[c & 0xf]);
      }
    }
    Put(s.substr(run, n - run));
    Put('"');
  }

  // RFC3339Nano(t); the date and time of day are formatted once per second per thread.
  void Time(std::chrono::system_clock::time_point t) {
    thread_local std::chrono::sys_seconds cached_secs{};
    thread_local std::string cached;
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    if (cached.empty() || secs != cached_secs) {
      cached = fmt::format("{:%Y-%m-%dT%H:%M:%S}", pellix::clock::UtcTm(secs));
      cached_secs = secs;
    }
    Put(cached);
    // The fraction of a second (none when zero), without trailing zeros, and the zone.
    if (auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count(); ns > 0) {
      char digits[9];
      for (int i = 8; i >= 0; --i, ns /= 10) digits[i] = static_cast<char>('0' + ns % 10);
      int n = 9;
      while (digits[n - 1] == '0') --n;
      Put('.');
      Put(std::string_view(digits, static_cast<std::size_t>(n)));
    }
    Put('Z');
  }
};

}  // namespace

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  char buf[kTimeBytes];
  Cursor out{buf};
  out.Time(t);
  return std::string(buf, out.p);
}

StructuredLogger::StructuredLogger(Config config, std::shared_ptr<pellix::logger::Writer> out, std::string topic)
    : config_(std::move(config)),
      level_(pellix::logger::ParseLevel(config_.level)),
      out_(std::move(out)),
      topic_(std::move(topic)) {
  static std::atomic<std::uint64_t> next_id{0};
  id_ = ++next_id;
  auto key = [&](const std::string& k) {
    auto it = config_.field_map.find(k);
    return it == config_.field_map.end() ? k : it->second;
  };
  time_key_ = key("time");
  msg_key_ = key("msg");
  level_key_ = key("level");
}

bool StructuredLogger::Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(level_); }

// One key and value of a line; the value is a string, an integer or any JSON value.
struct StructuredLogger::Item {
  enum class Kind : std::uint8_t { kString, kInt, kJson, kTime };
  std::string_view name;
  Kind kind = Kind::kString;
  std::string_view str;
  std::int64_t num = 0;
  const boost::json::value* json = nullptr;
  int source = 0;  // in a layout: the field's index, or one of the standard keys below
  std::chrono::system_clock::time_point time{};
};

// The layout of a line: which value goes where under which key. It depends only on the
// logger, the level, the fields' names and whether a request id and a message are
// present, so each thread keeps the layouts it computed and reuses them.
struct StructuredLogger::Plan {
  enum Source : int { kTopic = -1, kRequestID = -2, kTime = -3, kLevel = -4, kMessage = -5, kFixed = -6 };
  struct Slot {
    int source;
    // The comma before the key (but the first), the quoted key and its colon; for a
    // fixed slot (the topic, the level) the value as well, with any fixed slots after it.
    std::string text;
  };
  std::uint64_t logger = 0;
  Level level = Level::kInfo;
  bool has_id = false, has_msg = false;
  std::vector<std::string> names;
  std::vector<Slot> slots;
};

void StructuredLogger::Log(Level level, const pellix::Context* ctx, std::string_view message,
                           const boost::json::object& fields) const {
  if (!Enabled(level)) return;
  thread_local std::vector<Item> items;
  items.clear();
  for (const auto& [k, v] : fields) {
    Item item{k, Item::Kind::kJson, {}, 0, &v};
    if (v.is_string()) {
      item.kind = Item::Kind::kString;
      item.str = v.get_string();
    } else if (v.is_int64()) {
      item.kind = Item::Kind::kInt;
      item.num = v.get_int64();
    }
    items.push_back(item);
  }
  Write(level, ctx, message, items);
}

void StructuredLogger::LogFields(Level level, const pellix::Context* ctx, std::string_view message,
                                 std::initializer_list<Field> fields) const {
  if (!Enabled(level)) return;
  thread_local std::vector<Item> items;
  items.clear();
  for (const auto& f : fields) {
    if (const auto* s = std::get_if<std::string_view>(&f.value)) {
      items.push_back(Item{f.key, Item::Kind::kString, *s, 0, nullptr});
    } else if (const auto* n = std::get_if<std::int64_t>(&f.value)) {
      items.push_back(Item{f.key, Item::Kind::kInt, {}, *n, nullptr});
    } else {
      Item item{f.key, Item::Kind::kTime, {}, 0, nullptr};
      item.time = std::get<std::chrono::system_clock::time_point>(f.value);
      items.push_back(item);
    }
  }
  Write(level, ctx, message, items);
}

// The line holds the fields and "topic", "requestID", the time, the level and the
// message, keys in byte order, a later value of a key replacing an earlier one; a field
// that clashes with a standard key is kept as "fields.<name>".
const StructuredLogger::Plan& StructuredLogger::PlanFor(const std::vector<Item>& fields, Level level, bool has_id,
                                                        bool has_msg) const {
  thread_local std::vector<Plan> cache;
  thread_local std::size_t next_victim = 0;
  thread_local std::size_t last_hit = 0;
  auto fits = [&](const Plan& plan) {
    if (plan.logger != id_ || plan.level != level || plan.has_id != has_id || plan.has_msg != has_msg ||
        plan.names.size() != fields.size()) {
      return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (plan.names[i] != fields[i].name) return false;
    }
    return true;
  };
  if (last_hit < cache.size() && fits(cache[last_hit])) return cache[last_hit];
  for (std::size_t i = 0; i < cache.size(); ++i) {
    if (fits(cache[i])) {
      last_hit = i;
      return cache[i];
    }
  }

  std::vector<Item> items = fields;
  for (std::size_t i = 0; i < items.size(); ++i) items[i].source = static_cast<int>(i);
  std::list<std::string> renamed;
  auto set = [&](const Item& item, bool only_if_absent) {
    for (auto& have : items) {
      if (&have != &item && have.name == item.name) {
        if (!only_if_absent) have = item;
        return;
      }
    }
    items.push_back(item);
  };
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (items[i].name == time_key_ || items[i].name == msg_key_ || items[i].name == level_key_) {
      items[i].name = renamed.emplace_back("fields." + std::string(items[i].name));
    }
  }
  // A renamed field may now share its name with another: the later one wins.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = 0; j < i; ++j) {
      if (items[j].name == items[i].name) items[j].name = {};
    }
  }
  std::erase_if(items, [](const Item& it) { return it.name.data() == nullptr; });
  auto standard = [](std::string_view name, int source) {
    Item item{name};
    item.source = source;
    return item;
  };
  set(standard("topic", Plan::kTopic), true);
  if (has_id) set(standard("requestID", Plan::kRequestID), true);
  set(standard(time_key_, Plan::kTime), false);
  set(standard(level_key_, Plan::kLevel), false);
  if (has_msg) set(standard(msg_key_, Plan::kMessage), false);
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

  Plan plan{id_, level, has_id, has_msg, {}, {}};
  for (const auto& f : fields) plan.names.emplace_back(f.name);
  const std::string_view level_name = pellix::logger::PrintedName(level);
  for (const auto& item : items) {
    const bool fixed = item.source == Plan::kTopic || item.source == Plan::kLevel;
    const std::string_view value = item.source == Plan::kTopic ? std::string_view(topic_) : level_name;
    std::string text(1 + QuotedBytes(item.name.size()) + 1 + (fixed ? QuotedBytes(value.size()) : 0), '\0');
    Cursor out{text.data()};
    if (!plan.slots.empty()) out.Put(',');
    out.Quoted(item.name);
    out.Put(':');
    if (fixed) out.Quoted(value);
    text.resize(static_cast<std::size_t>(out.p - text.data()));
    // A slot written whole (a fixed one) takes the text of the slot after it.
    const int source = fixed ? Plan::kFixed : item.source;
    if (!plan.slots.empty() && plan.slots.back().source == Plan::kFixed) {
      plan.slots.back().text += text;
      plan.slots.back().source = source;
    } else {
      plan.slots.push_back({source, std::move(text)});
    }
  }
  constexpr std::size_t kPlans = 8;
  if (cache.size() < kPlans) {
    last_hit = cache.size();
    return cache.emplace_back(std::move(plan));
  }
  last_hit = next_victim++ % kPlans;
  cache[last_hit] = std::move(plan);
  return cache[last_hit];
}

void StructuredLogger::Write(Level level, const pellix::Context* ctx, std::string_view message,
                             std::vector<Item>& items) const {
  const std::string* id = ctx ? ctx->Value(kRequestIDKey) : nullptr;
  const Plan& plan = PlanFor(items, level, id != nullptr, !message.empty());
  const auto now = pellix::logger::Now();

  // The most bytes the line can take (every value escaped at its longest), so that it is
  // written in place; JSON values are serialized first.
  thread_local std::vector<std::string> json_texts;
  json_texts.clear();
  std::size_t bound = 3;
  for (const auto& slot : plan.slots) {
    bound += slot.text.size();
    switch (slot.source) {
      case Plan::kFixed: break;
      case Plan::kRequestID: bound += QuotedBytes(id->size()); break;
      case Plan::kTime: bound += kTimeBytes + 2; break;
      case Plan::kMessage: bound += QuotedBytes(message.size()); break;
      default: {
        const Item& item = items[static_cast<std::size_t>(slot.source)];
        switch (item.kind) {
          case Item::Kind::kString: bound += QuotedBytes(item.str.size()); break;
          case Item::Kind::kInt: bound += 24; break;
          case Item::Kind::kTime: bound += kTimeBytes + 2; break;
          case Item::Kind::kJson: bound += json_texts.emplace_back(boost::json::serialize(*item.json)).size(); break;
        }
      }
    }
  }

  thread_local std::string line;
  line.resize_and_overwrite(bound, [&](char* buf, std::size_t) {
    Cursor out{buf};
    out.Put('{');
    std::size_t next_json = 0;
    for (const auto& slot : plan.slots) {
      out.Put(slot.text);
      switch (slot.source) {
        case Plan::kFixed: break;
        case Plan::kRequestID: out.Quoted(*id); break;
        case Plan::kTime:
          out.Put('"');
          out.Time(now);
          out.Put('"');
          break;
        case Plan::kMessage: out.Quoted(message); break;
        default: {
          const Item& item = items[static_cast<std::size_t>(slot.source)];
          switch (item.kind) {
            case Item::Kind::kString: out.Quoted(item.str); break;
            case Item::Kind::kInt: out.p = std::to_chars(out.p, out.p + 24, item.num).ptr; break;
            case Item::Kind::kJson: out.Put(json_texts[next_json++]); break;
            case Item::Kind::kTime:
              out.Put('"');
              out.Time(item.time);
              out.Put('"');
              break;
          }
        }
      }
    }
    out.Put("}\n");
    return static_cast<std::size_t>(out.p - buf);
  });
  (void)out_->Write(line);
}

void StructuredLogger::Flush() const { (void)out_->Flush(); }

namespace {

class Factory final : public LoggerFactory {
 public:
  explicit Factory(Settings s) : s_(std::move(s)) {}

  std::shared_ptr<StructuredLogger> Logger(const std::string& topic, const std::vector<Option>& options) override {
    std::lock_guard lock(mu_);
    if (auto it = loggers_.find(topic); it != loggers_.end()) return it->second;
    Config c{s_.level, (std::filesystem::path(s_.folder) / (topic + ".log")).string(), s_.max_size, s_.max_backups,
             s_.max_age, {}};
    for (const auto& o : options) o(c);
    // Request logs take a line per request: callers only queue theirs, and the file's
    // flusher writes them in batches.
    auto file = pellix::logger::GenWriter(
        {c.file_path, c.max_size > 0 ? c.max_size : 100, c.max_backups, c.max_age, StructuredLogger::kLinger});
    std::shared_ptr<pellix::logger::Writer> out = file;
    if (c.level == "debug" || c.level == "trace") out = pellix::logger::Tee({pellix::logger::StdoutWriter(), file});
    auto logger = std::make_shared<StructuredLogger>(std::move(c), std::move(out), topic);
    loggers_[topic] = logger;
    return logger;
  }

 private:
  Settings s_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<StructuredLogger>> loggers_;
};

}  // namespace

std::shared_ptr<LoggerFactory> NewStructuredLogger(Settings settings) { return std::make_shared<Factory>(std::move(settings)); }

}  // namespace tavix::log
