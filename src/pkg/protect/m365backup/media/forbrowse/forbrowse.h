// The media components as the browse operations see them: the thumbnail and message
// caches, the streaming manager and the mounted read-only view behind the narrow
// interfaces of browse/collaborators.h. The browse side's "not supported" sentinel is the
// streaming manager's own, so its refusals pass through unchanged.
//
//   browse::Collaborators c{.thumbnail_cache = forbrowse::Thumbnails(svc.Thumbnails()),
//                           .streams = forbrowse::Streams(svc.Streaming()), ...};
#pragma once

#include <memory>

#include "pkg/protect/m365backup/browse/collaborators.h"
#include "pkg/protect/m365backup/fuseview/fuseview.h"
#include "pkg/protect/m365backup/media/caches.h"
#include "pkg/protect/m365backup/media/hls_manager.h"

namespace tavix::m365backup::media::forbrowse {

// Each gives null for a null component.
[[nodiscard]] std::shared_ptr<browse::ThumbnailCache> Thumbnails(std::shared_ptr<ThumbnailCache> cache);
[[nodiscard]] std::shared_ptr<browse::MessageContentCache> Messages(std::shared_ptr<MessageContentCache> cache);
[[nodiscard]] std::shared_ptr<browse::VideoStreams> Streams(std::shared_ptr<StreamingManager> streams);
[[nodiscard]] std::shared_ptr<browse::RepositoryView> View(std::shared_ptr<fuseview::FUSEManager> view);

}  // namespace tavix::m365backup::media::forbrowse
