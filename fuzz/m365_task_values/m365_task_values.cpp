// Backup task schedules and retention policies as stored JSON (the task row, the pool's
// copy and the cloud metadata): any text reads or is refused; a value that was read
// writes JSON that reads back the same; a schedule that keeps its rules always has a
// next trigger, strictly after the reference time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <date/tz.h>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/protect/m365backup/retention.h"
#include "pkg/protect/m365backup/schedule.h"

namespace m = tavix::m365backup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool berlin = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (auto s = brevane::jsonwire::DecodeText<m::Schedule>(text)) {
    const auto again = brevane::jsonwire::DecodeText<m::Schedule>(boost::json::serialize(boost::json::value_from(*s)));
    if (!again || !(*again == *s)) __builtin_trap();
    if (s->Validate()) {
      static const date::time_zone* zones[2] = {date::locate_zone("Etc/UTC"), date::locate_zone("Europe/Berlin")};
      // A reference time around the spring change of 2027, moved by the input's length.
      const m::Time from = std::chrono::time_point_cast<std::chrono::microseconds>(
          std::chrono::sys_days{std::chrono::year{2027} / 3 / 20} + std::chrono::minutes(static_cast<int>(size) * 97));
      auto next = m::CalculateNextTrigger(*s, from, zones[berlin ? 1 : 0]);
      if (!next || *next <= from) __builtin_trap();
    }
  }
  if (auto p = brevane::jsonwire::DecodeText<m::RetentionPolicy>(text)) {
    const auto again =
        brevane::jsonwire::DecodeText<m::RetentionPolicy>(boost::json::serialize(boost::json::value_from(*p)));
    if (!again || !(*again == *p)) __builtin_trap();
    (void)p->Validate();
  }
  return 0;
}
