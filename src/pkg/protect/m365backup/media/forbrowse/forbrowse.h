// The media components as the browse operations see them: the thumbnail and message
// caches, the streaming manager and the mounted read-only view behind the narrow
// interfaces of browse/collaborators.h. The streaming manager's refusal keeps its own
// identity and also answers to the browse side's "not supported" sentinel, with its text
// unchanged, so either side's check finds it.
//
//   browse::Collaborators c{.thumbnail_cache = forbrowse::Thumbnails(svc.Thumbnails()),
//                           .streams = forbrowse::Streams(svc.Streaming()), ...};
#pragma once

#include <memory>

#include "pkg/protect/m365backup/onedrive/reader.h"  // collaborators.h names its namespace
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
