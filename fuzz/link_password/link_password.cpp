// A link's stored password hash as the database hands it back, checked against a guest's
// password: the first line is the password, the rest the stored text. Any bytes give a
// match, a wrong password or an unreadable hash, nothing else; and a hash made from the
// password always matches it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/filesharing/errors.h"
#include "internal/filesharing/password.h"

namespace fs = tavix::filesharing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Cheap costs: the target is the reader, not the derivation.
  static const bool ready = fs::SetHashParams({.salt_length = 8, .time = 1, .memory_kib = 8, .threads = 1,
                                               .key_length = 16})
                                .has_value();
  if (!ready) __builtin_trap();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view password = in.substr(0, nl);
  const std::string_view stored = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto st = fs::VerifyPassword(password, stored);
  if (!st && !pellix::Is(st.error(), fs::kErrBadHashFormat) && !pellix::Is(st.error(), fs::kErrChallengeFailed)) {
    __builtin_trap();
  }
  if (size <= 64) {
    auto hashed = fs::HashPassword(password);
    if (!hashed || !fs::VerifyPassword(password, *hashed)) __builtin_trap();
  }
  return 0;
}
