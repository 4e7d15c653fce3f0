// One activity of an SMB session as its event buffer holds it.
#pragma once

#include <cstdint>
#include <string>

#include "pellix/clock/clock.h"

namespace tavix::smbaudit {

enum class BufferedAction : int {
  kCreateFile = 0,   // reported as an upload (once its file is closed: OpenPuts)
  kCreateDir = 1,    // reported as a creation
  kEdit = 2,
  kDelete = 3,       // reported as a permanent deletion
  kTrash = 4,        // never reported itself: held with the pending trash renames
  kMove = 5,
  kChown = 6,
  kSetACL = 7,
  kFinderProbe = 8,  // marker: a client opened a name that did not exist
  kAfpInfo = 9,      // marker: a client opened the AFP information stream of a path
};

struct BufferedEvent {
  pellix::clock::TimePoint added_at{};
  std::string user_id;
  BufferedAction action = BufferedAction::kCreateFile;
  std::string path;       // the object acted on; a move's new path
  std::string src_path;   // a move's old path
  std::string trash_dst;  // where a kTrash event went
  bool is_dir = false;
  bool cancelled = false;
  // kCreateFile: the server refused to write the file's content (no room). It still takes
  // its follow-ups with it, but is no upload.
  bool write_refused = false;
  std::string new_owner_id;  // kChown
  std::uint64_t put = 0;     // kCreateFile: its file's put while open (OpenPuts); 0: none
};

}  // namespace tavix::smbaudit
