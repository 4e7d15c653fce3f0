// Share refusals in the SMB server's log text: a matched line names a non-empty account
// without quotes and a non-empty share without a closing parenthesis, both taken from the
// line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/smbaudit/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto e = tavix::smbaudit::ParseShareDenied(1, 2, msg);
  if (!e) return 0;
  if (e->user.empty() || e->user.find('\'') != std::string::npos) __builtin_trap();
  if (e->share.empty() || e->share.find(')') != std::string::npos) __builtin_trap();
  if (msg.find("'" + e->user + "'") == std::string_view::npos) __builtin_trap();
  if (msg.find("(" + e->share + ")") == std::string_view::npos) __builtin_trap();
  return 0;
}
