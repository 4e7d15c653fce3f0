/*
 * Names a status code by using its number as an index, so the table must stay in numeric order: 5
 * gives NotFound, while 17, just past the end, gives "Code(17)".
 */
#include "internal/wss/rpc/code/code.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace tavix::wss::rpc::code {

std::string String(Code c) {
  static constexpr std::array<std::string_view, 17> kNames{
      "OK",      "Canceled",   "Unknown",      "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  if (c >= 0 && c < static_cast<Code>(kNames.size())) return std::string(kNames[static_cast<std::size_t>(c)]);
  return fmt::format("Code({})", c);
}

}  // namespace tavix::wss::rpc::code
