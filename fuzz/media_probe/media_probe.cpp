// The probe's answers about a media file (its stream list as JSON, its duration as a
// number): any bytes either read or are refused; a list that reads is never empty, and a
// duration that reads is the number truncated toward zero.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/ffmpeg/ffmpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto streams = tavix::ffmpeg::ParseStreams(text); streams && streams->empty()) __builtin_trap();
  (void)tavix::ffmpeg::ParseDuration(text);
  return 0;
}
