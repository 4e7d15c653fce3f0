#include "internal/consolebackup/mismatch.h"

namespace tavix::consolebackup {

template class MismatchStore<model::SnapshotMismatchDetails>;

}  // namespace tavix::consolebackup
