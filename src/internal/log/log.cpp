#include "internal/log/log.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <list>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/chrono.h>

namespace tavix::log {

using pellix::logger::Level;

Option WithFieldMap(std::map<std::string, std::string> field_map) {
  return [field_map = std::move(field_map)](Config& c) { c.field_map = field_map; };
}

namespace {

// Appends the fraction of a second as RFC3339Nano shows it (none when zero), and the zone.
void AppendFraction(std::string& out, std::int64_t ns) {
  if (ns > 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i, ns /= 10) digits[i] = static_cast<char>('0' + ns % 10);
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  }
  out += 'Z';
}

// Appends RFC3339Nano(t); the date and time of day are formatted once per second per thread.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  thread_local std::chrono::sys_seconds cached_secs{};
  thread_local std::string cached;
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  if (cached.empty() || secs != cached_secs) {
    cached = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
    cached_secs = secs;
  }
  out += cached;
  AppendFraction(out, std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
}

// Appends `s` as a JSON string, escaped as the JSON serializer escapes it.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendTime(out, t);
  return out;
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
};

// The layout of a line: which value goes where under which key. It depends only on the
// logger, the fields' names and whether a request id and a message are present, so
// each thread keeps the layouts it computed and reuses them.
struct StructuredLogger::Plan {
  enum Source : int { kTopic = -1, kRequestID = -2, kTime = -3, kLevel = -4, kMessage = -5 };
  struct Slot {
    int source;
    std::string key;  // the quoted key and its colon
  };
  std::uint64_t logger = 0;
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
    } else {
      items.push_back(Item{f.key, Item::Kind::kInt, {}, std::get<std::int64_t>(f.value), nullptr});
    }
  }
  Write(level, ctx, message, items);
}

// The line holds the fields and "topic", "requestID", the time, the level and the
// message, keys in byte order, a later value of a key replacing an earlier one; a field
// that clashes with a standard key is kept as "fields.<name>".
const StructuredLogger::Plan& StructuredLogger::PlanFor(const std::vector<Item>& fields, bool has_id,
                                                        bool has_msg) const {
  thread_local std::vector<Plan> cache;
  thread_local std::size_t next_victim = 0;
  for (const auto& plan : cache) {
    if (plan.logger != id_ || plan.has_id != has_id || plan.has_msg != has_msg || plan.names.size() != fields.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < fields.size() && same; ++i) same = plan.names[i] == fields[i].name;
    if (same) return plan;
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

  Plan plan{id_, has_id, has_msg, {}, {}};
  for (const auto& f : fields) plan.names.emplace_back(f.name);
  for (const auto& item : items) {
    std::string key;
    AppendQuoted(key, item.name);
    key += ':';
    plan.slots.push_back({item.source, std::move(key)});
  }
  constexpr std::size_t kPlans = 8;
  if (cache.size() < kPlans) return cache.emplace_back(std::move(plan));
  Plan& slot = cache[next_victim++ % kPlans];
  slot = std::move(plan);
  return slot;
}

void StructuredLogger::Write(Level level, const pellix::Context* ctx, std::string_view message,
                             std::vector<Item>& items) const {
  const std::string* id = ctx ? ctx->Value(kRequestIDKey) : nullptr;
  const Plan& plan = PlanFor(items, id != nullptr, !message.empty());
  const auto now = pellix::logger::Now();

  thread_local std::string line;
  line.clear();
  line += '{';
  for (const auto& slot : plan.slots) {
    if (line.size() > 1) line += ',';
    line += slot.key;
    switch (slot.source) {
      case Plan::kTopic: AppendQuoted(line, topic_); break;
      case Plan::kRequestID: AppendQuoted(line, *id); break;
      case Plan::kTime:
        line += '"';
        AppendTime(line, now);
        line += '"';
        break;
      case Plan::kLevel: AppendQuoted(line, pellix::logger::PrintedName(level)); break;
      case Plan::kMessage: AppendQuoted(line, message); break;
      default: {
        const Item& item = items[static_cast<std::size_t>(slot.source)];
        switch (item.kind) {
          case Item::Kind::kString: AppendQuoted(line, item.str); break;
          case Item::Kind::kInt: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, item.num);
            line.append(buf, r.ptr);
            break;
          }
          case Item::Kind::kJson: line += boost::json::serialize(*item.json); break;
          case Item::Kind::kTime: break;  // only the standard time key carries a time
        }
      }
    }
  }
  line += "}\n";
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
