// The segmented binary message as it arrives on the core service's websocket: any bytes
// either read as a message or are refused, and a message that was read writes bytes that
// read back to the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brevane/pkg/binme/binme.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace binme = brevane::binme;
  auto m = binme::CreateMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  (void)m->header().Get("id");
  (void)m->body().Get("id");
  const std::string once = m->Build();
  auto again = binme::CreateMessage(once);
  if (!again) __builtin_trap();  // our own bytes must read
  if (again->Build() != once) __builtin_trap();
  return 0;
}
