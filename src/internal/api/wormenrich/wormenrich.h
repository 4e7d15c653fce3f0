// The write-once states of an item and its children before the resource notifier sends
// it: each file of a write-once shared drive gets its lock entry (its record's state,
// "expired" once its retention has ended, or "editable" with the moment its automatic
// lock falls due), each folder whether a locked file lies beneath it. Items of other
// drives, and items that cannot be examined, get no entry; nothing here fails the
// notification.
//
//   resource_deps.worm = api::wormenrich::Enricher(db, log);
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/model/file_item.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"

namespace tavix::worm {
class Store;
}

namespace tavix::api::wormenrich {

class WormResourceEnricher {
 public:
  WormResourceEnricher(std::shared_ptr<pellix::database::Service> db, pellix::logger::LoggerPtr log);
  // Fills the "worm" entries of the item and its children in place, judged at `now`.
  void EnrichResource(const pellix::Context& ctx, tvpath::DriveFilePath& path, model::Resource& item,
                      model::Time now) const;

 private:
  std::shared_ptr<pellix::database::Service> db_;
  std::shared_ptr<worm::Store> store_;
  pellix::logger::LoggerPtr log_;
};

// The resource notifier's hook over an enricher on `db`, judged at the time of each call.
[[nodiscard]] std::function<void(const tvpath::DriveFilePath&, model::Resource&)> Enricher(
    std::shared_ptr<pellix::database::Service> db, pellix::logger::LoggerPtr log);

}  // namespace tavix::api::wormenrich
