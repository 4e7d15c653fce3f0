// Spreads a daily job of many consoles over the first minutes after midnight: each
// console runs it at a time of its own, fixed by its application id.
#pragma once

#include <string>
#include <string_view>

namespace tavix::utils {

// A six-field schedule "S M 0 * * *" at 60 to 600 seconds after midnight, taken from the
// last six bytes of the application id (a UUID); "@daily" when the id is no UUID.
[[nodiscard]] std::string ReplaceScheduleWithDelay(std::string_view application_id);

}  // namespace tavix::utils
