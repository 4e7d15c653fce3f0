// The thumbnail-ready notice: once the thumbnail manager has made a file's thumbnail, the
// people of the file's drive hear of it ("RESOURCE_ATTACHMENT_CREATED" of type
// "thumbnail", with the thumbnail's modification time). Handed to the manager as a hook
// wherever a thumbnail is asked for (the file routes, completed uploads, restores).
#pragma once

#include <memory>

#include "internal/thumbnail/thumbnail.h"
#include "internal/tvpath/drivepath.h"

namespace tavix::notification {
class Manager;
}

namespace tavix::cmd::subsystems {

// The hook for `file`; it never fails (a thumbnail it cannot read goes out with the zero
// time). Null notifications: a hook that tells nobody.
[[nodiscard]] thumbnail::Hook ThumbnailReadyNotice(std::shared_ptr<notification::Manager> notifications,
                                                   tvpath::DriveFilePath file);

}  // namespace tavix::cmd::subsystems
