// Error lists read as comma-separated records: any text gives records, none of them
// empty, and records written again with every cell quoted read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/analytics/routine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto records = tavix::analytics::CSVRecords(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string text;
  for (const auto& record : records) {
    if (record.empty()) __builtin_trap();
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i > 0) text += ',';
      text += '"';
      for (char ch : record[i]) {
        if (ch == '"') text += '"';
        text += ch;
      }
      text += '"';
    }
    text += "\r\n";
  }
  if (tavix::analytics::CSVRecords(text) != records) __builtin_trap();
  return 0;
}
