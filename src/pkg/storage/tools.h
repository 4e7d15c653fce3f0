// The one command builder of the storage tools, on the toolkit's child-process runner.
//
// Programs are taken only from the configured tool folders (never $PATH); the console's
// storage tools and smartctl run under sudo, which is looked up there too, and get the
// tool by its absolute path. A run ends with SIGINT to the tool's process group when its
// context ends (the operation time-out or the service's stop), then SIGKILL after a grace.
// Names that reach a tool from outside (device names, labels, pool ids) are checked first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/process/process.h"

namespace tavix::pkg::storage {

// A name refused before it reached a tool.
inline constexpr pellix::Sentinel ErrInvalidName{"invalid name"};

// Device names, pool ids, RAID group ids: letters, digits and . _ : - only, not "." or
// "..", and not starting with "-".
[[nodiscard]] pellix::Status ValidateDeviceName(std::string_view name);
// Labels: not empty, no control character, not starting with "-".
[[nodiscard]] pellix::Status ValidateLabel(std::string_view label);

class Tools {
 public:
  explicit Tools(std::vector<std::string> folders, std::chrono::milliseconds grace = std::chrono::seconds(30))
      : folders_(std::move(folders)), grace_(grace) {}

  // `sudo <folder>/<tool> args...`.
  [[nodiscard]] pellix::Result<pellix::process::Command> Sudo(std::string_view tool,
                                                              std::vector<std::string> args) const;
  // `<folder>/<tool> args...`, without sudo.
  [[nodiscard]] pellix::Result<pellix::process::Command> Direct(std::string_view tool,
                                                                std::vector<std::string> args) const;
  // Whether the tool is in one of the folders.
  [[nodiscard]] bool Has(std::string_view tool) const;

  // Both streams in one, and the exit error (with that output) when the tool fails.
  struct Output {
    std::string text;
    pellix::Status status;
  };
  [[nodiscard]] Output Combined(const pellix::Context& ctx, const pellix::Result<pellix::process::Command>& cmd) const;

  const std::vector<std::string>& folders() const { return folders_; }

 private:
  std::vector<std::string> folders_;
  std::chrono::milliseconds grace_;
};

// A context that ends with ctx or after `timeout`, whichever is sooner: the limit of one
// subtask's tool runs.
[[nodiscard]] std::pair<pellix::Context, pellix::CancelFunc> WithOperationTimeout(const pellix::Context& ctx,
                                                                                  std::chrono::nanoseconds timeout);

}  // namespace tavix::pkg::storage
