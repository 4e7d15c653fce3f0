// Media creation times: the capture date of a photo or video, read from the file.
#include "internal/photobackup/internal.h"

namespace tavix::photobackup {

CreateTime PhotoBackup::MediaCreationTime(const pellix::Context& /*ctx*/, const std::string& /*path*/,
                                          ScanStats* /*stats*/) {
  return CreateTime{};
}

}  // namespace tavix::photobackup
