// The external-storage tool's listing as the USB drives read it: any bytes parse to a
// list or fail cleanly; every volume's drive id is derived without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/usb/usb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = tavix::usb::ParseList(text);
  if (!list) return 0;
  for (const auto& disk : *list) {
    for (const auto& c : disk.children) {
      (void)tavix::usb::DriveID(c.uuid);
      (void)c.IsEFI();
      (void)tavix::usb::ValidateLabel(c.label, c.fstype);
    }
  }
  return 0;
}
