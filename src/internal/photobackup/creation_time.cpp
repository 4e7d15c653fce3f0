// Media creation times: the capture date of a photo or video, read from the file.
#include "internal/photobackup/internal.h"
#include "internal/photobackup/mediafiles/mediatime.h"

namespace tavix::photobackup {

CreateTime PhotoBackup::MediaCreationTime(const pellix::Context& ctx, const std::string& path, ScanStats* stats) {
  const MediaTools tools{.metaprobe = o_.metaprobe_path,
                         .exiftool = o_.exiftool_path,
                         .ffprobe = o_.ffprobe_path,
                         .deadline = o_.media_tool_deadline,
                         .log = log_,
                         .report_general_error = o_.report_general_error};
  return photobackup::MediaCreationTime(ctx, path, tools, stats);
}

}  // namespace tavix::photobackup
