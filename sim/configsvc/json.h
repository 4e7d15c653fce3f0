// JSON helpers of the configuration-service stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <google/protobuf/message.h>

#include "pellix/error.h"

namespace tavsim::configsvc {

// A message as JSON with the schema's field names.
boost::json::value ToJson(const google::protobuf::Message& message);
[[nodiscard]] pellix::Status FromJson(const boost::json::value& json, google::protobuf::Message* message);
// The object under key, made when missing (or not an object).
boost::json::object& Child(boost::json::object& parent, std::string_view key);
// The integer under key (signed or unsigned), or 0.
std::int64_t IntField(const boost::json::object& parent, std::string_view key);
// The boolean under key, or false.
bool BoolField(const boost::json::object& parent, std::string_view key);
// The string under key, or "".
std::string StrField(const boost::json::object& parent, std::string_view key);
// The object under key, or an empty one.
boost::json::object ChildOf(const boost::json::object& parent, std::string_view key);

}  // namespace tavsim::configsvc
