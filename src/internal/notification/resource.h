// "RESOURCE_CREATED" and "RESOURCE_UPDATED" with the item's record, for the people of
// the drive that holds it. On a shared drive under advanced ACLs every recipient is
// judged by what a folder listing would show them: a recipient who would not see the
// item gets no event at all, children they would not see are left out, and each item
// shown carries the recipient's effective permissions ("acl"), with its times and size
// masked when the recipient may not read its attributes. Recipients judged alike share
// one event and one body. Where no judgement can be had (the drive's id or the
// recipient's view cannot be read) the item goes out masked, without "acl".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/file_item.h"
#include "internal/notification/manager.h"
#include "pellix/error.h"
#include "pellix/required.h"

namespace tavix::tvpath {
class DriveFilePath;
}
namespace tavix::acl {
class DriveView;
}

namespace tavix::notification {

// A folder with more entries than this is sent without its child list.
inline constexpr std::size_t kListingCap = 10'000;

using ViewOfUser = std::function<pellix::Result<std::shared_ptr<acl::DriveView>>(const std::string& user_id)>;

// Required: sink, read, read_raw, drive_id, views_of, worm (Check, when the notifier is
// made).
struct ResourceDeps {
  pellix::logger::LoggerPtr log;  // topic "resourceNotifier"; absent: nothing is logged
  std::shared_ptr<Manager> sink;
  // The item with its children, paths in web form.
  std::function<pellix::Result<model::Resource>(const pellix::Context&, const tvpath::DriveFilePath&)> read;
  // An item of the users' trash by its absolute path, paths in web form.
  std::function<pellix::Result<model::Resource>(const pellix::Context&, const std::string& full_path)> read_raw;
  // A shared drive's id by its name.
  std::function<pellix::Result<model::Uuid>(const std::string& name)> drive_id;
  // The judgement of one event on a drive, opened once per event so that the drive's ACL
  // mode is read once for all its recipients; it gives what one user may see of the
  // drive, null where the drive's roles decide (not ACL-managed, migrating, or a
  // manager).
  std::function<ViewOfUser(const pellix::Context&, const model::Uuid& drive_id)> views_of;
  // Adds write-once retention states to the item and its children.
  std::function<void(const tvpath::DriveFilePath&, model::Resource&)> worm;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("notification::ResourceDeps", {PX_MEMBER(sink), PX_MEMBER(read), PX_MEMBER(read_raw),
                                                                 PX_MEMBER(drive_id), PX_MEMBER(views_of), PX_MEMBER(worm)});
  }
};

class ResourceNotifier {
 public:
  explicit ResourceNotifier(ResourceDeps deps);

  void ResourceCreated(const tvpath::DriveFilePath& path);
  // old_path: the item's former web path, or empty.
  void ResourceUpdated(const std::string& old_path, const tvpath::DriveFilePath& path);
  // An item by its absolute path on a pool.
  void ResourceCreatedFromPath(const std::string& full_path);
  void ResourceUpdatedFromPaths(const std::string& old_full_path, const std::string& new_full_path);

  // The events for the recipients (exposed for the tests and the benchmarks).
  [[nodiscard]] std::vector<event::Event> BuildEvents(const std::string& name, const tvpath::DriveFilePath& path,
                                                      const std::vector<std::string>& recipients,
                                                      const model::Resource& resource, const std::string& old_path);

 private:
  void Publish(const std::string& name, const tvpath::DriveFilePath& path, const std::string& old_path);
  void PublishUsersTrash(const std::string& full_path, const std::string& rest);
  [[nodiscard]] std::vector<std::string> Recipients(const tvpath::DriveFilePath& path);

  ResourceDeps d_;
};

// The JSON form of an NT access mask: one key per right held.
[[nodiscard]] boost::json::object ACLMaskBits(std::uint32_t mask);

}  // namespace tavix::notification
