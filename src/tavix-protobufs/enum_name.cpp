/*
 * Looks an enumeration number up in its descriptor and turns a miss into decimal text, not a
 * failure.
 */
#include "tavix-protobufs/enum_name.h"

#include <google/protobuf/descriptor.h>

namespace tavix::protobufs {

std::string EnumName(const google::protobuf::EnumDescriptor* descriptor, int number) {
  if (const auto* value = descriptor->FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

}  // namespace tavix::protobufs
