/*
 * Converts protobuf messages to and from Boost.JSON by way of text, and reads members of JSON
 * objects with a default in place of an error. The readers treat a missing key and a value of the
 * wrong type alike, so a caller cannot tell either from a real 0, false or empty string.
 */
#include "sim/configsvc/json.h"

#include <google/protobuf/util/json_util.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavsim::configsvc {

boost::json::value ToJson(const google::protobuf::Message& message) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  // Without this the printer would write user_add as "userAdd".
  options.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok()) return boost::json::object();
  return boost::json::parse(text);
}

pellix::Status FromJson(const boost::json::value& json, google::protobuf::Message* message) {
  auto st = google::protobuf::util::JsonStringToMessage(boost::json::serialize(json), message);
  if (!st.ok()) return pellix::Failf("decode {}: {}", message->GetTypeName(), st.ToString());
  return pellix::Ok();
}

boost::json::object& Child(boost::json::object& parent, std::string_view key) {
  auto& v = parent[key];
  // operator[] inserts null for a missing key, so that case and a value of another type, which is
  // overwritten, both end here.
  if (!v.is_object()) v = boost::json::object();
  return v.as_object();
}

std::int64_t IntField(const boost::json::object& parent, std::string_view key) {
  auto it = parent.find(key);
  if (it == parent.end() || !it->value().is_number()) return 0;
  boost::system::error_code ec;
  // A fraction or a number out of range sets ec: 3.0 gives 3, 2.5 gives 0.
  auto n = it->value().to_number<std::int64_t>(ec);
  return ec ? 0 : n;
}

bool BoolField(const boost::json::object& parent, std::string_view key) {
  auto it = parent.find(key);
  return it != parent.end() && it->value().is_bool() && it->value().as_bool();
}

std::string StrField(const boost::json::object& parent, std::string_view key) {
  auto it = parent.find(key);
  return it != parent.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

boost::json::object ChildOf(const boost::json::object& parent, std::string_view key) {
  auto it = parent.find(key);
  // This is a copy; unlike with Child, changes to it do not reach parent.
  return it != parent.end() && it->value().is_object() ? it->value().as_object() : boost::json::object();
}

}  // namespace tavsim::configsvc
