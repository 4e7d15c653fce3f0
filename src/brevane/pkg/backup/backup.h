// What an application implements to take part in the console's backup: export its data
// into a folder the console chooses, and import such a folder again.
#pragma once

#include <chrono>
#include <string>

#include "pellix/error.h"

namespace brevane::backup {

// A restore that brought back part of the data; recognised anywhere in the chain.
inline constexpr pellix::Sentinel kErrPartialRestore{"partial restore"};

struct BackupOption {
  bool with_full_data = false;
  std::string dir;  // the folder as the console named it, for messages
  std::chrono::system_clock::time_point timestamp;
  // The folder, opened beneath the exchange root. Create everything relative to it with
  // the guarded open (pellix/fileio/beneath.h: CreateBeneath, MkdirAllBeneath): files 0600,
  // folders 0700, never through a link.
  int dir_fd = -1;
};

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  // A percentage from 0 to 100; only rising values are passed on.
  virtual void Update(int percentage) = 0;
};

struct RestoreOption {
  std::string dir;  // the folder as the console named it, for messages
  ProgressReporter* progress = nullptr;
  // The folder, opened beneath the exchange root; read relative to it (OpenBeneath with
  // Links::kNone).
  int dir_fd = -1;
};

class Service {
 public:
  virtual ~Service() = default;
  [[nodiscard]] virtual pellix::Status Backup(const BackupOption& option) = 0;
  virtual void PostRestore(const RestoreOption& option) = 0;
  [[nodiscard]] virtual pellix::Status Restore(const RestoreOption& option) = 0;
};

}  // namespace brevane::backup
