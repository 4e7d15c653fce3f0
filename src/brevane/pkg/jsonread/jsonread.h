// Reading the members of a JSON object into typed fields: a member that is absent or null
// leaves its field alone, one of another kind makes the read fail.
//
//   Fields f(object);
//   if (!f.Text("name", out.name) || !f.Int("size", out.size)) return std::nullopt;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace brevane::jsonread {

class Fields {
 public:
  explicit Fields(const boost::json::object& o) : o_(o) {}

  bool Text(std::string_view key, std::string& out) const {
    return Get(key, [&](const boost::json::value& v) { return v.is_string() && (out = v.get_string(), true); });
  }
  bool Bool(std::string_view key, bool& out) const {
    return Get(key, [&](const boost::json::value& v) { return v.is_bool() && (out = v.get_bool(), true); });
  }
  bool Int(std::string_view key, std::int64_t& out) const {
    return Get(key, [&](const boost::json::value& v) {
      if (v.is_int64()) return out = v.get_int64(), true;
      if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return out = static_cast<std::int64_t>(v.get_uint64()), true;
      }
      return false;
    });
  }
  bool Texts(std::string_view key, std::vector<std::string>& out) const {
    return Get(key, [&](const boost::json::value& v) {
      if (!v.is_array()) return false;
      std::vector<std::string> list;
      for (const auto& item : v.get_array()) {
        if (!item.is_string()) return false;
        list.emplace_back(item.get_string());
      }
      out = std::move(list);
      return true;
    });
  }
  // Each element of a list member through `read`; false when the member is no list or
  // `read` fails.
  template <typename T, typename F>
  bool List(std::string_view key, std::vector<T>& out, F read) const {
    return Get(key, [&](const boost::json::value& v) {
      if (!v.is_array()) return false;
      std::vector<T> list;
      for (const auto& item : v.get_array()) {
        T x;
        if (!read(item, x)) return false;
        list.push_back(std::move(x));
      }
      out = std::move(list);
      return true;
    });
  }

 private:
  template <typename F>
  bool Get(std::string_view key, F read) const {
    const boost::json::value* v = o_.if_contains(key);
    return v == nullptr || v->is_null() || read(*v);
  }
  const boost::json::object& o_;
};

}  // namespace brevane::jsonread
