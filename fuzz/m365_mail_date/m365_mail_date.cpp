// Fuzz target: the Date header of a stored message, read when one attachment is asked for.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/protect/m365backup/browse/maildate/maildate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = tavix::m365backup::browse::ParseMailDate(text);
  if (!t) return 0;
  // A date read back in the plain form names the same instant.
  const auto day = floor<days>(*t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{duration_cast<seconds>(*t - day)};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int y = static_cast<int>(ymd.year());
  if (y < 1000 || y > 9999) return 0;  // four-digit years only in the plain form
  const std::string plain = fmt::format("{} {} {} {:02}:{:02}:{:02} +0000", static_cast<unsigned>(ymd.day()),
                                        kMonths[static_cast<unsigned>(ymd.month()) - 1], y, hms.hours().count(),
                                        hms.minutes().count(), hms.seconds().count());
  auto again = tavix::m365backup::browse::ParseMailDate(plain);
  if (!again || *again != *t) __builtin_trap();
  return 0;
}
