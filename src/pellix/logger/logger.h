// Topic loggers: leveled loggers that write one text line per entry into a
// size-rotated file of their own.
//
//   auto log = app.Logger("snapshot");           // a topic logger
//   log->Info("retention skipped for {}", id);   // fmt-style formatting
//
// Line format: "<time> [<level>] <topic> - <message>\n", time in UTC RFC 3339 with
// trailing zeros of the fraction dropped. A message stays on its line: a line feed in it
// is written "\n", a carriage return "\r", any other control byte but a tab "\xNN".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pellix/error.h"

namespace pellix::logger {

enum class Level : std::uint8_t { kPanic = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// The configuration name of a level ("warn"); the printed name differs for warn ("warning").
std::string_view LevelName(Level level);
std::string_view PrintedName(Level level);
// A configured level name; names outside the table (including "warning" and "") give kPanic.
Level ParseLevel(std::string_view name);

// One entry as a sink sees it.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level;
  std::optional<std::string_view> topic;  // absent for a logger used without a topic
  std::string_view message;
};

// Renders an entry as one line, with its trailing line feed.
std::string FormatLine(const Entry& entry);
// A time as the line shows it: UTC, RFC 3339, trailing zeros of the fraction dropped.
std::string FormatTime(std::chrono::system_clock::time_point time);

// Where lines go. Implementations serialise their own writes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view line) = 0;
  // Returns once every line taken so far is written (files queue lines under load).
  virtual Status Flush() { return Ok(); }
};

// Runs for entries of the levels it names (the error-log copy is one).
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Status Fire(const Entry& entry) = 0;
};

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

// A leveled logger. Thread-safe. Copies made with WithTopic share the output,
// level and hooks of the logger they came from.
class Logger {
 public:
  struct Core;
  explicit Logger(std::shared_ptr<Core> core, std::optional<std::string> topic = std::nullopt);

  // The logger's entry that carries `topic`.
  LoggerPtr WithTopic(std::string topic) const;
  const std::optional<std::string>& topic() const { return topic_; }

  Level level() const;
  void SetLevel(Level level);
  bool Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(this->level()); }
  // Whether an entry at `level` goes anywhere: enabled, and not a discarding logger
  // without hooks. Callers check it before building costly arguments.
  bool Writes(Level level) const;
  void AddHook(std::shared_ptr<Hook> hook);

  // Writes the entry when the level is enabled. A fatal entry ends the process after
  // it is written; a panic entry throws PanicError after it is written.
  void Log(Level level, std::string_view message) const;

  template <typename... Args>
  void Trace(fmt::format_string<Args...> f, Args&&... args) const { Logf(Level::kTrace, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const { Logf(Level::kDebug, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const { Logf(Level::kInfo, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) const { Logf(Level::kWarn, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const { Logf(Level::kError, f, std::forward<Args>(args)...); }
  template <typename... Args>
  [[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) const;
  template <typename... Args>
  [[noreturn]] void Panic(fmt::format_string<Args...> f, Args&&... args) const;

 private:
  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (!Writes(level)) return;
    Log(level, fmt::format(f, std::forward<Args>(args)...));
  }
  [[noreturn]] void Die(Level level, std::string_view message) const;

  std::shared_ptr<Core> core_;
  std::optional<std::string> topic_;
};

// Thrown by a panic entry after it is written.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename... Args>
void Logger::Fatal(fmt::format_string<Args...> f, Args&&... args) const {
  Die(Level::kFatal, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Logger::Panic(fmt::format_string<Args...> f, Args&&... args) const {
  Die(Level::kPanic, fmt::format(f, std::forward<Args>(args)...));
}

// Settings of one rotating file.
struct Config {
  std::string filename;
  int max_size_mb = 100;
  int max_backups = 0;  // 0 keeps every rotated file
  int max_age_days = 0;  // 0 keeps rotated files whatever their age
  // Above zero: every line is queued and the file's flusher writes what gathered at
  // most this long after the first of them (a busy log costs its callers no write of
  // their own). Zero: a caller that finds the file idle writes its line at once.
  std::chrono::milliseconds linger{0};
};

// A size-rotating file: opened on the first line; when the next line would pass
// max_size_mb the file is renamed to "<base>-<UTC time to the ms><ext>" and a new one
// begun; rotated files beyond max_backups or older than max_age_days are removed. A line
// larger than the limit is written whole into a file of its own. A line that arrives
// while another write is under way (or any line, with a linger) is queued and written by
// the file's flusher thread, together with the others queued; Flush waits for them.
std::shared_ptr<Writer> GenWriter(const Config& config);
// Flushes every file writer alive (also run at the process's exit).
void FlushAll();

// A logger writing to a rotating file (and first to standard output when level is
// "debug" or "trace"), at the level that `level` names.
LoggerPtr New(std::string_view level, std::string filename, int max_size_mb, int max_backups, int max_age_days);

// Standard output, one whole line per write.
std::shared_ptr<Writer> StdoutWriter();
// Writes every line to each writer in order; a failing writer does not stop the others.
std::shared_ptr<Writer> Tee(std::vector<std::shared_ptr<Writer>> writers);

// Keeps every line in memory; tests read them back.
class MemoryWriter final : public Writer {
 public:
  Status Write(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger on any writer (tests, standard error).
LoggerPtr NewWithWriter(Level level, std::shared_ptr<Writer> writer);

// A logger that discards everything (tests, optional collaborators).
LoggerPtr Discard();

// The clock that stamps entries; tests fix it.
using ClockFunc = std::chrono::system_clock::time_point (*)();
void SetClockForTesting(ClockFunc clock);  // nullptr restores the system clock
std::chrono::system_clock::time_point Now();

}  // namespace pellix::logger
