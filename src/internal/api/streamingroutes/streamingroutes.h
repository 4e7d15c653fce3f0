// The legacy streaming route under "/api": GET "/v1/streaming/{streamingPath:.*}" serves
// the HLS playlist ("<location path of a video>/vod.m3u8") or its segment file
// ("<...>/media.mp4") of a drive's video, after checking the signed-in caller's rights on
// the video's drive: the view permission, an active drive and, on drives whose access
// lists decide, the read right on the video (a shared drive's snapshot only for managers);
// the caller's own personal drive must be active; a USB drive needs its view and download
// permissions; the trash of removed users' drives ("trash/users/<folder>/...") streams
// only to the console's owner and its administrators.
// The playlist request may remux the video first (streaming::Manager); both files are sent
// with byte ranges and conditional requests.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/api/aclreads.h"
#include "internal/drives/drives.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::streaming {
class Manager;
}

namespace tavix::api::streamingroutes {

// Required: log, db, drives, streaming (Check, when the routes are built); the others say what
// their absence means.
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const drives::Drives> drives;
  // True while at least one storage pool is provisioned; absent: always.
  std::function<bool()> storage_ready;
  // The caller's reads of an ACL-managed shared drive; absent: the drive's roles decide.
  ACLReads acl;
  std::shared_ptr<streaming::Manager> streaming;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::streamingroutes::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(drives), PX_MEMBER(streaming)});
  }
};

// The one route ("getStreaming").
[[nodiscard]] std::vector<brevane::restful::API> Routes(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::streamingroutes
