// Names of enumeration values as the console's peers print them.
#pragma once

#include <string>
#include <type_traits>

#include <google/protobuf/generated_enum_reflection.h>

namespace google::protobuf {
class EnumDescriptor;
}

namespace tavix::protobufs {

// The name of the value with this number, or the number in decimal digits (with a
// minus sign when negative) when the enumeration defines no such value.
std::string EnumName(const google::protobuf::EnumDescriptor* descriptor, int number);

// EnumName for a generated enumeration type: EnumName(status.state()).
template <typename E>
  requires std::is_enum_v<E>
std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace tavix::protobufs
