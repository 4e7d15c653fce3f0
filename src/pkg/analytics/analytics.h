// The process-wide error sender: components report failures here (storage code with the
// category "storage") and go on at once; they never learn or wait for the outcome. Until
// start-up installs the daemon's analytics manager it discards everything.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tavix::pkg::analytics {

class ErrorSender {
 public:
  virtual ~ErrorSender() = default;
  virtual void SendError(std::string_view category, std::string_view message) = 0;
  virtual void SendGeneralError(std::string_view message) = 0;
};

// The installed sender; the one that discards when none is installed. Safe from any thread.
[[nodiscard]] std::shared_ptr<ErrorSender> Errors();
// Installs a sender (null: the discarding one again). Returns the one it replaced.
std::shared_ptr<ErrorSender> InstallErrorSender(std::shared_ptr<ErrorSender> sender);

}  // namespace tavix::pkg::analytics
