// The console's hardware as the core service describes it: the system id that tells
// console models apart, model names and firmware version.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace brevane::hardware {

// Hardware system ids of the console models the framework treats specially.
inline constexpr std::int64_t kModel1SysID = 0xe110;
inline constexpr std::int64_t kModel2SysID = 0xe210;
inline constexpr std::int64_t kModel3SysID = 0xe230;

struct Hardware {
  std::int64_t SysID = 0;      // "sysid"
  std::string UUID;            // "uuid"
  std::string Name;            // "name"
  std::string ShortName;       // "shortname"
  std::string FWVersion;       // "firmwareVersion"
  bool IsTavsys = false;       // "isTavsys"
  std::string DebianCodename;  // "debianCodename"
  bool operator==(const Hardware&) const = default;
};

// The description in a core-service value; none when the value does not fit.
std::optional<Hardware> Decode(const boost::json::value& v);

using Callback = std::function<void(const Hardware&)>;
struct Hook {
  Callback OnChanged;  // may be empty
};

class Manager {
 public:
  virtual ~Manager() = default;
  // The latest description: empty (system id 0) before the first, none after Unsubscribe.
  virtual std::optional<hardware::Hardware> Hardware() const = 0;
  virtual void SetHook(Hook hook) = 0;
};

}  // namespace brevane::hardware
