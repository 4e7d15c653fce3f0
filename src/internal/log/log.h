// Structured loggers of the daemon: one JSON object per line, one rotated file per
// topic, with the request id (and the user, when known) taken from the request context.
// The API request log ("shttp") is written through one of these.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "pellix/context.h"
#include "pellix/logger/logger.h"

namespace tavix::log {

// The request value that carries the request id (a string).
inline const pellix::Key<std::string> kRequestIDKey{"requestID"};

struct Config {
  std::string level;
  std::string file_path;
  int max_size = 0;  // megabytes; 0 means 100
  int max_backups = 0;
  int max_age = 0;  // days
  // Renames the standard keys "time", "msg" and "level".
  std::map<std::string, std::string> field_map;
};
using Option = std::function<void(Config&)>;
Option WithFieldMap(std::map<std::string, std::string> field_map);

// Settings read from the "log" section.
struct Settings {
  std::string level;
  std::string folder;
  int max_size = 0;
  int max_backups = 0;
  int max_age = 0;
};

class StructuredLogger {
 public:
  StructuredLogger(Config config, std::shared_ptr<pellix::logger::Writer> out, std::string topic);

  bool Enabled(pellix::logger::Level level) const;
  // Writes one line with the fields, "time", "level", "topic" and the message; the
  // request id of `ctx` is added when it carries one.
  void Log(pellix::logger::Level level, const pellix::Context* ctx, std::string_view message,
           const boost::json::object& fields) const;
  void Info(const pellix::Context* ctx, std::string_view message, const boost::json::object& fields) const {
    Log(pellix::logger::Level::kInfo, ctx, message, fields);
  }

  // One field of a line written without building a JSON tree: a string, an integer or a
  // time (written as RFC3339Nano writes it, quoted).
  struct Field {
    std::string_view key;
    std::variant<std::string_view, std::int64_t, std::chrono::system_clock::time_point> value;
  };
  // The same line as Log with an object holding these fields, built in a reusable
  // buffer (the request path writes one per request).
  void LogFields(pellix::logger::Level level, const pellix::Context* ctx, std::string_view message,
                 std::initializer_list<Field> fields) const;
  void InfoFields(const pellix::Context* ctx, std::string_view message, std::initializer_list<Field> fields) const {
    LogFields(pellix::logger::Level::kInfo, ctx, message, fields);
  }

  // Returns once every line logged so far is in the file. Files of a factory write
  // their lines within kLinger of logging them, and at the process's exit.
  void Flush() const;
  static constexpr std::chrono::milliseconds kLinger{2};

 private:
  struct Item;
  struct Plan;
  const Plan& PlanFor(const std::vector<Item>& items, pellix::logger::Level level, bool has_id, bool has_msg) const;
  void Write(pellix::logger::Level level, const pellix::Context* ctx, std::string_view message,
             std::vector<Item>& items) const;

  Config config_;
  std::string time_key_, msg_key_, level_key_;
  pellix::logger::Level level_;
  std::shared_ptr<pellix::logger::Writer> out_;
  std::string topic_;
  std::uint64_t id_;  // tells this logger's cached line layouts from another's
};

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  // The topic's logger, made on first use; options of later calls are not applied.
  virtual std::shared_ptr<StructuredLogger> Logger(const std::string& topic, const std::vector<Option>& options = {}) = 0;
};

std::shared_ptr<LoggerFactory> NewStructuredLogger(Settings settings);

// "2026-03-01T08:15:30.25Z": UTC, nanoseconds with trailing zeros dropped.
std::string RFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace tavix::log
