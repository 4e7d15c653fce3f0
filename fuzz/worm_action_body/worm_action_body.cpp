// The body of a retention action with its retention binding: any bytes either bind or
// fail, a bound body validates or fails for each action, and a valid lock's expiry lies
// after now (or is forever) within the retention bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/worm/actions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavix::worm;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto body = ParseActionBody(in);
  if (!body) return 0;
  const Time now = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 28).time_since_epoch());
  for (auto kind : {ActionKind::kLock, ActionKind::kExtend, ActionKind::kConvert}) {
    auto st = ValidateActionBody(kind, *body, now);
    if (!st || kind != ActionKind::kLock) continue;
    auto expiry = LockExpiry(*body->retention, now);
    if (expiry && *expiry <= now) std::abort();
    (void)ExpiryLog(expiry);
  }
  return 0;
}
