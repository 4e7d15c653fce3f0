#include "brevane/pkg/messagebox/messagebox.h"

#include <boost/json.hpp>

#include "pellix/jsonlimit/jsonlimit.h"

namespace brevane::messagebox {

namespace json = boost::json;

pellix::Result<Message> ParseMessage(std::string_view text) {
  boost::system::error_code ec;
  json::value v = pellix::jsonlimit::Parse(text, ec);
  if (ec) return pellix::Failf("{}", ec.message());
  if (!v.is_object()) return pellix::Failf("a message is a JSON object");
  const json::object& o = v.as_object();
  Message m;
  for (auto [key, field] : {std::pair{"type", &m.Type}, {"namespace", &m.Namespace}, {"name", &m.Name}}) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) continue;
    if (!it->value().is_string()) return pellix::Failf("\"{}\" is not a text", key);
    *field = std::string(it->value().as_string());
  }
  if (auto it = o.find("payload"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return pellix::Failf("\"payload\" is not an object");
    if (const json::value* data = it->value().as_object().if_contains("data")) m.Data = *data;
  }
  return m;
}

json::value MessageBoxEvent::Payload() const {
  return json::object{{"type", type_}, {"namespace", namespace_}, {"name", name_}, {"payload", json::object{{"data", data_}}}};
}

}  // namespace brevane::messagebox
