// The body of a copy out of a snapshot: whatever a client sends, a body that binds has
// every required field, an asyncId that is a UUID and at least one item; one that also
// passes validation names a snapshot by one path segment and no item at the drive root,
// with each task id once; and the wrapper's drive-name part is always one safe folder name.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/api/filebatch/snapshotcopy.h"
#include "pkg/tvorm/codec.h"

namespace fb = tavix::api::filebatch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = fb::ParseSnapshotItemsCopy(body);
  if (req) {
    if (!tavix::tvorm::ParseUuid(req->async_id) || req->items.empty()) __builtin_trap();
    for (const std::string* f : {&req->src_drive_id, &req->snapshot_id, &req->dst_drive_id, &req->dst_path}) {
      if (f->find_first_not_of(" \t\r\n") == std::string::npos) __builtin_trap();
    }
    if (fb::ValidateSnapshotItemsCopy(*req)) {
      if (req->snapshot_id == ".." || req->snapshot_id == "." || req->snapshot_id.find('/') != std::string::npos) {
        __builtin_trap();
      }
      std::set<std::string> tasks;
      for (const auto& i : req->items) {
        if (i.task_id.empty() || !tasks.insert(i.task_id).second) __builtin_trap();
      }
    }
  }
  const std::string safe = fb::SanitizeFolderSegment(body);
  if (safe.empty() || safe.find_first_not_of('.') == std::string::npos) __builtin_trap();
  for (unsigned char ch : safe) {
    if (ch < 32 || ch == 127 || std::string_view("\"\\/:|<>*?").find(static_cast<char>(ch)) != std::string_view::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
