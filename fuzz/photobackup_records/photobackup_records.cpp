// The photo backup index's stored values and file attributes, read back from a pool's
// database or a file's attributes that anyone with access to the pool may have changed.
// A value that reads writes bytes that read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/photobackup/attrs.h"
#include "internal/photobackup/index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavix::photobackup;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = DecodeFileMetadata(in)) {
    auto again = DecodeFileMetadata(EncodeFileMetadata(*m));
    if (!again || !(*again == *m)) __builtin_trap();
  }
  if (auto p = DecodeDevicePreferences(in)) {
    auto again = DecodeDevicePreferences(EncodeDevicePreferences(*p));
    if (!again || *again != *p) __builtin_trap();
  }
  if (auto t = DecodeTime(in)) {
    auto again = DecodeTime(EncodeTime(*t));
    if (!again || !(*again == *t)) __builtin_trap();
  }
  if (auto e = DecodePendingIndex(in); e && Validate(*e)) {
    auto again = DecodePendingIndex(EncodePendingIndex(*e));
    if (!again || !(*again == *e)) __builtin_trap();
  }
  (void)DecodeAsset(in);
  if (auto f = ParseFileHashInfo(in)) {
    auto again = ParseFileHashInfo(FormatFileHashInfo(*f));
    if (!again || !(*again == *f)) __builtin_trap();
  }
  (void)ParseCreateTime(in);
  (void)ParseFileHashKey(in);
  return 0;
}
