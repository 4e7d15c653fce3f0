// The names of the folders items are being finished into, compared without letter case,
// kept while a folder is in use so that picking a free name does not read the whole
// folder each time. A folder is listed once; from then on the kernel's reports of its
// changes (inotify) keep its names true, whoever makes them: this process, the file
// servers, rsync or a shell. A report is queued before the call that changed the folder
// returns, so what is read before a decision holds every change that ended before it, as
// a listing would. A lost report (the kernel's queue overflowed) drops every folder kept,
// and a folder is listed again at its next use.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavix::utils {

// Required: none (tuning values, each with its default).
struct FolderNamesOptions {
  std::size_t max_folders = 256;     // kept at once; the longest unused goes first
  std::size_t max_names = 1 << 20;   // in all the folders kept; a larger folder is not kept
  // A folder unused this long is let go (at the next use, or by LetGoIdle): a burst of
  // uploads into a folder reads it once, and its names do not outlive the burst by much.
  std::chrono::seconds idle{3};
};

class FolderNames {
 public:
  // Whether a name (one path element) is taken in the folder, without regard to case.
  using Taken = std::function<bool(std::string_view name)>;

  explicit FolderNames(FolderNamesOptions options = {});
  ~FolderNames();
  FolderNames(const FolderNames&) = delete;
  FolderNames& operator=(const FolderNames&) = delete;

  // Calls `use` with the test of the folder at `dir` as it stands now, and returns true;
  // returns false without calling it when the folder cannot be kept (it cannot be
  // watched or listed, another thread lists it right now, it lies on a network or
  // user-space file system whose changes the kernel does not see, or it holds more
  // names than allowed): the caller then reads the folder itself. `use` runs under the
  // keeper's lock and must not call back into it.
  bool With(const std::string& dir, const std::function<void(const Taken&)>& use);

  // Lets go of the folders unused for the idle time, for a timer to call.
  void LetGoIdle();

  // Folders kept and names in them, for tests and diagnostics.
  std::size_t Folders() const;
  std::size_t Names() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The process's keeper, made on first use.
FolderNames& ProcessFolderNames();

}  // namespace tavix::utils
