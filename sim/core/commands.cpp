/*
 * Finds the handler named by a request's "cmd" field, runs it and turns its result, failure or
 * standard exception into a reply object. RunLine parses the text and passes the object to Run,
 * which reads the command name through the same GetString that handlers can use. One mutex guards
 * the table of commands. The field readers share one template, which finds the key and leaves the
 * type check to a small pick function.
 */
#include "sim/core/commands.h"

#include <optional>
#include <stdexcept>

#include <boost/json/parse.hpp>

namespace tavsim::core {

void Commands::Add(std::string name, std::string help, CommandFunc fn) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = commands_.try_emplace(std::move(name), Entry{std::move(help), std::move(fn)});
  // The name comes from the map's own key, as the parameter has been passed on by move.
  if (!inserted) throw std::logic_error("control command registered twice: " + it->first);
}

boost::json::object Commands::Run(const boost::json::object& request) const {
  auto fail = [](std::string text) { return boost::json::object{{"ok", false}, {"error", std::move(text)}}; };
  auto name = GetString(request, "cmd");
  if (!name) return fail(name.error().message());
  CommandFunc fn;
  {
    // The lock covers just the lookup and the copy of the handler. The handler then runs unlocked,
    // so it may call List or Run itself, a slow one holds up no other command, and several threads
    // may be inside handlers at once.
    std::lock_guard lock(mu_);
    auto it = commands_.find(*name);
    if (it == commands_.end()) return fail("unknown command " + *name);
    fn = it->second.fn;
  }
  pellix::Result<boost::json::object> result = [&]() -> pellix::Result<boost::json::object> {
    try {
      return fn(request);
    } catch (const std::exception& e) {
      return pellix::Failf("{}: {}", *name, e.what());
    }
  }();
  if (!result) return fail(result.error().message());
  boost::json::object reply{{"ok", true}};
  for (auto& [key, value] : *result) reply[key] = value;
  return reply;
}

boost::json::object Commands::RunLine(std::string_view line) const {
  boost::system::error_code ec;
  boost::json::value request = boost::json::parse(line, ec);
  // Text such as [1] parses without an error but is no object, so both checks are needed before
  // as_object.
  if (ec || !request.is_object()) {
    return boost::json::object{{"ok", false}, {"error", "a request is one JSON object per line"}};
  }
  return Run(request.as_object());
}

boost::json::object Commands::List() const {
  std::lock_guard lock(mu_);
  boost::json::object out;
  for (const auto& [name, entry] : commands_) out[name] = entry.help;
  return out;
}

namespace {

// An empty optional from pick means the wrong type: {"n": "5"} read as an integer gives: field "n"
// must be an integer.
template <typename T, typename Pick>
pellix::Result<T> Field(const boost::json::object& obj, std::string_view key, std::string_view kind, Pick pick) {
  auto it = obj.find(key);
  if (it == obj.end()) return pellix::Failf("missing field {:?}", key);
  if (auto v = pick(it->value())) return *v;
  return pellix::Failf("field {:?} must be {}", key, kind);
}

std::optional<std::string> PickString(const boost::json::value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string(v.as_string());
}
// Accepts an unsigned value only if it fits: 9223372036854775807 passes, one more is refused. A
// number held as a double, such as 5.0, is refused too.
std::optional<std::int64_t> PickInt(const boost::json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.as_uint64());
  }
  return std::nullopt;
}
std::optional<boost::json::object> PickObject(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  return v.as_object();
}
std::optional<bool> PickBool(const boost::json::value& v) {
  if (!v.is_bool()) return std::nullopt;
  return v.as_bool();
}

}  // namespace

pellix::Result<std::string> GetString(const boost::json::object& obj, std::string_view key) {
  return Field<std::string>(obj, key, "a string", PickString);
}
pellix::Result<std::int64_t> GetInt(const boost::json::object& obj, std::string_view key) {
  return Field<std::int64_t>(obj, key, "an integer", PickInt);
}
pellix::Result<boost::json::object> GetObject(const boost::json::object& obj, std::string_view key) {
  return Field<boost::json::object>(obj, key, "an object", PickObject);
}
pellix::Result<boost::json::value> GetValue(const boost::json::object& obj, std::string_view key) {
  return Field<boost::json::value>(obj, key, "a value",
                                   [](const boost::json::value& v) { return std::optional<boost::json::value>(v); });
}
pellix::Result<std::string> GetString(const boost::json::object& obj, std::string_view key, std::string fallback) {
  // Only an absent key gives the fallback; a key present with null goes on to the type check and
  // fails.
  if (!obj.contains(key)) return fallback;
  return GetString(obj, key);
}
pellix::Result<std::int64_t> GetInt(const boost::json::object& obj, std::string_view key, std::int64_t fallback) {
  if (!obj.contains(key)) return fallback;
  return GetInt(obj, key);
}
pellix::Result<bool> GetBool(const boost::json::object& obj, std::string_view key, bool fallback) {
  if (!obj.contains(key)) return fallback;
  return Field<bool>(obj, key, "a boolean", PickBool);
}

}  // namespace tavsim::core
