// Control commands: named handlers that take one JSON request object and answer one
// JSON object. Modules register theirs by name ("configsvc.fault").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "pellix/error.h"

namespace tavsim::core {

// A handler gets the whole request ({"cmd": ..., ...}) and returns the fields of a
// successful reply; a failure becomes {"ok": false, "error": "<text>"}.
using CommandFunc = std::function<pellix::Result<boost::json::object>(const boost::json::object& request)>;

class Commands {
 public:
  // Registers a command; a name registered twice is a bug.
  void Add(std::string name, std::string help, CommandFunc fn);
  // Runs the request's command and builds the reply object.
  boost::json::object Run(const boost::json::object& request) const;
  // Parses one request line and runs it; a line that is not a JSON object gets an error reply.
  boost::json::object RunLine(std::string_view line) const;
  // Name and help text of every command.
  boost::json::object List() const;

 private:
  struct Entry {
    std::string help;
    CommandFunc fn;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> commands_;
};

// Field readers for requests: a missing field or one of the wrong type is an error that
// names the field.
[[nodiscard]] pellix::Result<std::string> GetString(const boost::json::object& obj, std::string_view key);
[[nodiscard]] pellix::Result<std::int64_t> GetInt(const boost::json::object& obj, std::string_view key);
[[nodiscard]] pellix::Result<boost::json::object> GetObject(const boost::json::object& obj, std::string_view key);
// A field of any type.
[[nodiscard]] pellix::Result<boost::json::value> GetValue(const boost::json::object& obj, std::string_view key);
// Optional fields: the fallback when absent, an error when present with the wrong type.
[[nodiscard]] pellix::Result<std::string> GetString(const boost::json::object& obj, std::string_view key,
                                                    std::string fallback);
[[nodiscard]] pellix::Result<std::int64_t> GetInt(const boost::json::object& obj, std::string_view key,
                                                  std::int64_t fallback);
[[nodiscard]] pellix::Result<bool> GetBool(const boost::json::object& obj, std::string_view key, bool fallback);

}  // namespace tavsim::core
