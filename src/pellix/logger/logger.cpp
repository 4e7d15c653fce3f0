#include "pellix/logger/logger.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace pellix::logger {
namespace {

struct LevelRow {
  Level level;
  std::string_view name;
  std::string_view printed;
};

constexpr std::array<LevelRow, 7> kLevels{{
    {Level::kPanic, "panic", "panic"},
    {Level::kFatal, "fatal", "fatal"},
    {Level::kError, "error", "error"},
    {Level::kWarn, "warn", "warning"},
    {Level::kInfo, "info", "info"},
    {Level::kDebug, "debug", "debug"},
    {Level::kTrace, "trace", "trace"},
}};

const LevelRow& Row(Level level) { return kLevels.at(static_cast<std::size_t>(level)); }

std::atomic<ClockFunc> g_clock{&std::chrono::system_clock::now};

class DiscardWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

}  // namespace

std::string_view LevelName(Level level) { return Row(level).name; }
std::string_view PrintedName(Level level) { return Row(level).printed; }

Level ParseLevel(std::string_view name) {
  for (const auto& row : kLevels) {
    if (row.name == name) return row.level;
  }
  return Level::kPanic;
}

namespace {

// Appends the time as FormatTime shows it; the date and time of day are formatted once
// a second per thread.
void AppendTime(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  thread_local sys_seconds cached_secs{};
  thread_local std::string cached;
  const auto secs = floor<seconds>(time);
  if (cached.empty() || secs != cached_secs) {
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    cached = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                         hms.minutes().count(), hms.seconds().count());
    cached_secs = secs;
  }
  out += cached;
  if (auto ns = duration_cast<nanoseconds>(time - secs).count(); ns > 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i, ns /= 10) digits[i] = static_cast<char>('0' + ns % 10);
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  }
  out += 'Z';
}

// Appends a message as one line: a line feed, carriage return or other control byte
// (a tab excepted) is written as an escape, so that text from outside can neither
// end its entry nor begin one that looks like the log's own.
void AppendMessage(std::string& out, std::string_view message) {
  const auto plain = [](unsigned char ch) { return (ch >= 0x20 && ch != 0x7f) || ch == '\t'; };
  std::size_t start = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto ch = static_cast<unsigned char>(message[i]);
    if (plain(ch)) continue;
    out.append(message.substr(start, i - start));
    start = i + 1;
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[ch >> 4];
      out += kHex[ch & 0xf];
    }
  }
  out.append(message.substr(start));
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point time) {
  std::string out;
  AppendTime(out, time);
  return out;
}

std::string FormatLine(const Entry& entry) {
  std::string line;
  line.reserve(48 + (entry.topic ? entry.topic->size() : 0) + entry.message.size());
  AppendTime(line, entry.time);
  line += " [";
  line += PrintedName(entry.level);
  line += ']';
  if (entry.topic) {
    line += ' ';
    line += *entry.topic;
  }
  line += " - ";
  AppendMessage(line, entry.message);
  line += '\n';
  return line;
}

struct Logger::Core {
  Core(Level level, std::shared_ptr<Writer> out) : level(level), writer(std::move(out)) {}

  // Writes the entry to the output, then hands it to the hooks of its level. A failing
  // write or hook is reported on standard error and does not stop the others.
  void Emit(const std::optional<std::string>& topic, Level lvl, std::string_view message) const {
    Entry entry{Now(), lvl, std::nullopt, message};
    if (topic) entry.topic = *topic;
    if (auto st = writer->Write(FormatLine(entry)); !st) {
      fmt::print(stderr, "Failed to write to log, {}\n", st.error());
    }
    std::vector<std::shared_ptr<Hook>> snapshot;
    if (has_hooks.load(std::memory_order_acquire)) {
      std::lock_guard lock(hooks_mu);
      snapshot = hooks;
    }
    for (const auto& hook : snapshot) {
      const auto levels = hook->Levels();
      if (std::find(levels.begin(), levels.end(), lvl) == levels.end()) continue;
      if (auto st = hook->Fire(entry); !st) fmt::print(stderr, "Failed to fire hook: {}\n", st.error());
    }
    // An error is on disk, with everything before it, when its call returns.
    if (lvl <= Level::kError) (void)writer->Flush();
  }

  std::atomic<Level> level;
  std::shared_ptr<Writer> writer;
  bool discards = false;  // the writer drops every line
  std::atomic<bool> has_hooks{false};
  mutable std::mutex hooks_mu;
  std::vector<std::shared_ptr<Hook>> hooks;
};

Logger::Logger(std::shared_ptr<Core> core, std::optional<std::string> topic)
    : core_(std::move(core)), topic_(std::move(topic)) {}

LoggerPtr Logger::WithTopic(std::string topic) const { return std::make_shared<Logger>(core_, std::move(topic)); }

Level Logger::level() const { return core_->level.load(std::memory_order_relaxed); }
void Logger::SetLevel(Level level) { core_->level.store(level, std::memory_order_relaxed); }

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(core_->hooks_mu);
  core_->hooks.push_back(std::move(hook));
  core_->has_hooks.store(true, std::memory_order_release);
}

bool Logger::Writes(Level level) const {
  return Enabled(level) && !(core_->discards && !core_->has_hooks.load(std::memory_order_acquire));
}

void Logger::Log(Level level, std::string_view message) const {
  if (level == Level::kPanic || level == Level::kFatal) Die(level, message);
  if (Writes(level)) core_->Emit(topic_, level, message);
}

void Logger::Die(Level level, std::string_view message) const {
  if (Enabled(level)) core_->Emit(topic_, level, message);
  if (level == Level::kPanic) throw PanicError(std::string(message));
  // The reason the process ends goes to its standard error too, where whoever started
  // it (a terminal, a service manager, a script) reads it without knowing the log files.
  std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(message.size()), message.data());
  // Write out every queued line and stdio, and leave without running static
  // destructors under threads that may still be using them.
  FlushAll();
  std::fflush(nullptr);
  std::_Exit(1);
}

LoggerPtr NewWithWriter(Level level, std::shared_ptr<Writer> writer) {
  return std::make_shared<Logger>(std::make_shared<Logger::Core>(level, std::move(writer)));
}

LoggerPtr New(std::string_view level, std::string filename, int max_size_mb, int max_backups, int max_age_days) {
  std::shared_ptr<Writer> writer = GenWriter(Config{std::move(filename), max_size_mb, max_backups, max_age_days});
  if (level == "debug" || level == "trace") writer = Tee({StdoutWriter(), std::move(writer)});
  return NewWithWriter(ParseLevel(level), std::move(writer));
}

LoggerPtr Discard() {
  auto core = std::make_shared<Logger::Core>(Level::kTrace, std::make_shared<DiscardWriter>());
  core->discards = true;
  return std::make_shared<Logger>(std::move(core));
}

void SetClockForTesting(ClockFunc clock) { g_clock.store(clock ? clock : &std::chrono::system_clock::now); }

std::chrono::system_clock::time_point Now() { return g_clock.load()(); }

}  // namespace pellix::logger
