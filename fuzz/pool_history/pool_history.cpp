// What a pool brings along from another console: its configuration-backup history and the
// names of data set aside for deletion later. Any bytes read as a history of at least one
// entry or fail with the reader's texts; any folder name that reads as a deferred-deletion
// name is made again, with a fresh nonce, into a name that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/backup/metadata.h"
#include "internal/tvdc/snapshot/snapshot.h"

namespace backup = tavix::backup;
namespace snapshot = tavix::tvdc::snapshot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto meta = backup::ParseDiskMetadata(text)) {
    if (meta->backup_history.empty()) std::abort();
  } else if (!pellix::Is(meta.error(), backup::kNoBackupMetadata) &&
             !meta.error().message().starts_with("parse disk metadata: ")) {
    std::abort();
  }
  const auto name = snapshot::ParseDeferredDeletionName(text);
  if (name.valid && !name.drive_id.is_nil()) {
    const auto again = snapshot::ParseDeferredDeletionName(
        snapshot::DeferredDeletionName(name.marked, name.personal, name.drive_id));
    if (again != name) std::abort();
  }
  if (!name.valid && !name.drive_id.is_nil()) std::abort();
  return 0;
}
