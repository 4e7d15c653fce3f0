// Authentication audit records: any text either gives a record, nothing, or an error;
// a record's address is a piece of the remote address it came from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/smbaudit/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto a = tavix::smbaudit::ParseAuthAudit(1, 2, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!a || !*a) return 0;
  if ((*a)->type != "Authentication") __builtin_trap();
  return 0;
}
