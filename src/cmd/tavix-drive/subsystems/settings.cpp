/*
 * Reads integers from the configuration passed in, either as one bounded setting or as a map from
 * hardware id to model name.
 */
#include "cmd/tavix-drive/subsystems/settings.h"

#include <fmt/format.h>

namespace tavix::cmd::subsystems {

pellix::Result<int> IntSetting(const brevane::application::Config& root, std::string_view key, int fallback, int floor,
                               int ceiling) {
  // An absent key skips the ceiling test, yet the floor still applies to the fallback.
  if (!root.Has(key)) return std::max(fallback, floor);
  // A value that is no whole number reads as the sentinel fallbacks, which differ.
  std::int64_t a = root.GetInt(key, INT64_MIN), b = root.GetInt(key, INT64_MAX);
  if (a != b) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("setting \"{}\": not a whole number", key)));
  }
  if (a > ceiling) {
    return pellix::Fail(
        pellix::Error(pellix::Kind::kInvalid, fmt::format("setting \"{}\": {} is above the largest value {}", key, a, ceiling)));
  }
  // Ceiling test and floor keep the value within int before the cast; with floor 0, -5 becomes 0.
  return static_cast<int>(std::max<std::int64_t>(a, floor));
}

utils::ModelIDs ModelIDsFrom(const brevane::application::Config& root) {
  utils::ModelIDs ids;
  for (int m = 1; m <= 9; ++m) {
    const std::string name = "M" + std::to_string(m);
    // When two models share an id, the higher-numbered name wins.
    if (root.Has("console.modelSystemIds." + name)) ids[root.GetInt("console.modelSystemIds." + name)] = name;
  }
  return ids;
}

}  // namespace tavix::cmd::subsystems
