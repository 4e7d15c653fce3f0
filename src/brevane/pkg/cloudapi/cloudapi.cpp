#include "brevane/pkg/cloudapi/cloudapi.h"

#include <boost/json.hpp>

namespace brevane::cloudapi {

std::optional<std::string> ErrorMessage(std::string_view body) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  std::string message, error;
  std::vector<std::string> errors;
  for (const auto& [k, m] : v.as_object()) {
    std::string key(k);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "message" && m.is_string()) {
      message = m.as_string();
    } else if (key == "error" && m.is_string()) {
      error = m.as_string();
    } else if (key == "errors" && m.is_array()) {
      for (const auto& e : m.as_array()) {
        if (!e.is_string()) return std::nullopt;
        errors.emplace_back(e.as_string());
      }
    } else if ((key == "message" || key == "error") && !m.is_null()) {
      return std::nullopt;
    }
  }
  if (!errors.empty()) return errors.front();
  if (!error.empty()) return error;
  return message;
}

}  // namespace brevane::cloudapi
