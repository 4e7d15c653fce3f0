// The console's system facts as the application sees them: MAC address, name, device
// id, remote and internet access, set-up state, uptime, memory, processor, time zone,
// features, owner and SSH, and hooks for changes of the time zone, the name and remote
// access.
#pragma once

#include <functional>
#include <string>

#include "brevane/internal/tavcore/system/info.h"

namespace brevane::system {

using System = tavcore::system::System;
using CPU = tavcore::system::CPU;
using Memory = tavcore::system::Memory;
using Owner = tavcore::system::Owner;
using Features = tavcore::system::Features;

using Callback = std::function<void()>;
using StringChangedCallback = std::function<void(const std::string& old_value, const std::string& new_value)>;

// Each callback may be empty.
struct Hook {
  Callback OnTimezoneChanged;
  StringChangedCallback OnConsoleNameChanged;
  Callback OnRemoteAccessChanged;
};

// Every query reads the latest system information of the core-service client: empty or
// zero values before the first reply, never a failure.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual tavcore::system::CPU CPU() const = 0;
  virtual std::string ConsoleMac() const = 0;
  // "name"; when empty, the display name of a few console models by hardware id.
  virtual std::string ConsoleName() const = 0;
  virtual std::string DeviceID() const = 0;
  virtual bool HasInternet() const = 0;
  // True exactly while the device id is not empty.
  virtual bool IsRemoteAccessEnabled() const = 0;
  virtual bool IsSSHEnabled() const = 0;
  virtual bool IsSetup() const = 0;
  virtual tavcore::system::Memory Memory() const = 0;
  virtual tavcore::system::Owner Owner() const = 0;
  // Replaces the hook; hooks run on the core-service client's polling thread.
  virtual void SetHook(Hook hook) = 0;
  virtual tavcore::system::Features SupportedFeatures() const = 0;
  virtual std::string Timezone() const = 0;
  virtual double Uptime() const = 0;
};

}  // namespace brevane::system
