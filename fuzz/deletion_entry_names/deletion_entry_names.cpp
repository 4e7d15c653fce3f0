// The names the deferred-deletion cleaner reads from a pool's `.deleted` folder: any text
// gets a priority only when it is one path segment, and the high priority only when it
// is a deferred-deletion name with the priority marker (a fourth part before the rest);
// the snapshot deletion tracker reads the same names and never counts one for a drive it
// does not name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/subvol/cleaner.h"
#include "internal/tvdc/snapshot/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto priority = tavix::subvol::EntryPriority(name);
  const bool segment = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
                       name.find('\0') == std::string_view::npos;
  if (priority.has_value() != segment) __builtin_trap();
  if (!priority) return 0;
  if (*priority != tavix::subvol::kPriorityHigh && *priority != tavix::subvol::kPriorityNormal) __builtin_trap();
  const auto parsed = tavix::tvdc::snapshot::ParseDeferredDeletionName(name);
  if ((*priority == tavix::subvol::kPriorityHigh) != (parsed.valid && parsed.marked)) __builtin_trap();
  if (parsed.valid && parsed.drive_id.is_nil()) __builtin_trap();
  // The marker is a part of its own before kind, drive and nonce (any first part of four).
  if (parsed.marked && std::count(name.begin(), name.end(), '_') < 3) __builtin_trap();
  return 0;
}
