/*
 * Turns an id into a cron schedule, with no state or randomness, so equal ids give equal times.
 */
#include "internal/utils/schedule_delay.h"

#include <cstdint>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>

namespace tavix::utils {

std::string ReplaceScheduleWithDelay(std::string_view application_id) {
  boost::uuids::uuid id{};
  try {
    id = boost::uuids::string_generator()(std::string(application_id));
  } catch (const std::exception&) {
    return "@daily";
  }
  std::uint64_t n = 0;
  for (std::size_t i = 10; i < 16; ++i) n = (n << 8) | id.data[i];
  // The remainder is 0 to 540: n = 100 gives a delay of 160, hence "40 2 0 * * *".
  const std::uint64_t delay = n % 541 + 60;
  return fmt::format("{} {} 0 * * *", delay % 60, delay / 60);
}

}  // namespace tavix::utils
