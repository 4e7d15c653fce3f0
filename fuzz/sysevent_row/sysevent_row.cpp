// Stored event rows read back: the first byte picks an event of the catalogue (or a name
// it does not know), the rest splits into the data and panel bytes. Any bytes give an
// entry or a clean error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/sysevent/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavix::sysevent;
  if (size == 0) return 0;
  const auto& all = GetAllEventDefinitions();
  SystemEventRecord row;
  row.id = 7;
  row.event_name = data[0] < all.size() ? all[data[0]].EventName() : "NoSuchEventV1";
  row.severity = data[0] % 6;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) % (rest.size() + 1);
  row.data = rest.substr(0, cut);
  if (cut < rest.size()) row.panel_data = rest.substr(cut);
  auto entry = ProcessRecord(row, {"a"});
  (void)entry;
  auto plain = ProcessRecord(row, {});
  (void)plain;
  return 0;
}
