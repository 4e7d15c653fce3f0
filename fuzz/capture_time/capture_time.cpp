// Pictures handed to metaprobe: any bytes give exactly one answer, a capture time that
// prints as one "datetime" line, no time at all (no output), or a reason that prints as
// one "error" line; the lines are single JSON objects, and nothing reads past the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "cmd/metaprobe/exif/capture_time.h"

namespace {

// One line holding one object with one string member, no raw control character in it.
void CheckLine(const std::string& line, const std::string& key) {
  const std::string head = "{\"" + key + "\":\"";
  if (line.size() < head.size() + 3 || line.compare(0, head.size(), head) != 0) __builtin_trap();
  if (line.compare(line.size() - 3, 3, "\"}\n") != 0) __builtin_trap();
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (static_cast<unsigned char>(line[i]) < 0x20) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  metaprobe::MemorySource src(std::span(data, size));
  auto got = metaprobe::ReadCaptureTime(src);
  if (!got) {
    if (got.error().empty()) __builtin_trap();
    CheckLine(metaprobe::JsonLine("error", got.error()), "error");
    return 0;
  }
  if (!*got || metaprobe::IsZero(**got)) return 0;
  const auto& t = **got;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59 ||
      t.offset_minutes <= -24 * 60 || t.offset_minutes >= 24 * 60) {
    __builtin_trap();
  }
  const std::string text = metaprobe::FormatRFC3339(t);
  // "YYYY-MM-DDTHH:MM:SS" and "Z" or "+HH:MM".
  if (text.size() != 20 && text.size() != 25) __builtin_trap();
  CheckLine(metaprobe::JsonLine("datetime", text), "datetime");
  return 0;
}
