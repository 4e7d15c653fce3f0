// The thumbnail-ready notice: once the thumbnail manager has made a file's thumbnail, the
// people of the file's drive hear of it ("RESOURCE_ATTACHMENT_CREATED" of type
// "thumbnail", with the thumbnail's modification time). Handed to the manager as a hook
// wherever a thumbnail is asked for (the file routes, completed uploads, restores).
#pragma once

#include <functional>
#include <memory>

#include "internal/thumbnail/thumbnail.h"
#include "internal/tvpath/drivepath.h"

namespace tavix::notification {
class Manager;
}

namespace tavix::cmd::subsystems {

// The notices' maker, made once where the wiring hands it on (and named there, as a
// registration: a thumbnail asked for without its notice leaves the drive's people with
// the old one): it gives the hook for a file, which never fails (a thumbnail it cannot
// read goes out with the zero time). Null notifications: hooks that tell nobody.
using ThumbnailNotices = std::function<thumbnail::Hook(const tvpath::DriveFilePath& file)>;
[[nodiscard]] ThumbnailNotices ThumbnailReadyNotices(std::shared_ptr<notification::Manager> notifications);

}  // namespace tavix::cmd::subsystems
