// Process capabilities, changed for every thread of the process at once.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "pellix/error.h"

namespace tavix::cmd::capability {

inline constexpr pellix::Sentinel kCapNotSupported{"cap not supported"};
// Reading the process's own capability set failed: the process cannot go on.
inline constexpr pellix::Sentinel kReadFailed{"read process capabilities"};

struct CapabilityConfig {
  std::optional<bool> ambient;    // raise (true) or lower (false) in the ambient set
  std::optional<bool> effective;  // set or clear in the effective set
};
struct Opt {
  void (*apply)(CapabilityConfig&, bool);
  bool value;
};
inline Opt WithAmbient(bool value) { return {[](CapabilityConfig& c, bool v) { c.ambient = v; }, value}; }
inline Opt WithEffective(bool value) { return {[](CapabilityConfig& c, bool v) { c.effective = v; }, value}; }

// Changes one capability; only "CAP_SYS_RESOURCE" is known. When the ambient step
// fails, the set the process had before is put back.
[[nodiscard]] pellix::Status SetCapability(std::string_view name, std::initializer_list<Opt> options = {});

// The change itself, for a capability number (SetCapability maps its one known name
// onto it).
[[nodiscard]] pellix::Status Apply(int capability, const CapabilityConfig& config);

}  // namespace tavix::cmd::capability
