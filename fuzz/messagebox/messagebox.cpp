// Messages pushed by the console's message box over its event websocket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brevane/pkg/messagebox/messagebox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)brevane::messagebox::ParseMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
