// The tracker wired to the realtime notification layer.
#include "internal/notification/manager.h"
#include "internal/snapshot/deletion/deletion.h"

namespace tavix::snapshot::deletion {

std::shared_ptr<DeletionManager> NewDeletionManager(std::shared_ptr<Source> source,
                                                    std::shared_ptr<notification::Manager> notifications,
                                                    pellix::logger::LoggerPtr logger) {
  // Left empty without a manager; DeletionManager tests notify_ before calling it.
  Notify notify;
  if (notifications) {
    // The callback holds its own reference to the notification manager, keeping it alive as long
    // as the DeletionManager that stores the callback.
    notify = [n = std::move(notifications)](const model::SnapshotDeletionNotif& notice) {
      n->Publish(n->NewSnapshotDeletionNotification(notice));
    };
  }
  return std::make_shared<DeletionManager>(std::move(source), std::move(notify), std::move(logger));
}

}  // namespace tavix::snapshot::deletion
