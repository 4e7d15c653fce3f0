// The share-link routes of signed-in users on the daemon's router: the feature switch
// and its settings (read by anyone, changed by the console owner; switching off removes
// every link and tells the "fileSharing.feature.change" subscribers), and the link
// management of rows behind the feature guard: create, list, list shared with me, read,
// change and delete links, and the links of one item. Every failure is answered through
// SendFileSharingError, one ordered table from the failure's identity to its answer.
//
//   api::Handlers h = api::filesharing::Handlers(std::make_shared<const Deps>(deps));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/api/events/feature.h"
#include "internal/api/events/sharelink.h"
#include "internal/api/register.h"
#include "internal/filesharing/manager.h"
#include "internal/filesharing/settings.h"
#include "internal/model/file_item.h"
#include "internal/userservice/events.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::acl {
class DriveView;
}

namespace tavix::api::filesharing {

// The detail of a file activity on a shared item.
enum class Activity { kCreateShareLink = 2, kUpdateShareLink = 3, kRemoveShareLink = 4 };

// The gate of drives whose rights are kept in access-control lists: whether the caller
// holds every bit of `mask` on an item of the shared drive (id), and whether the caller
// may change a link (the read mask, and for another creator's link also a write bit).
// A refusal is an ACL error (its code picks the answer).
class ACLGate {
 public:
  virtual ~ACLGate() = default;
  [[nodiscard]] virtual pellix::Status RequireAll(const pellix::Context& ctx, const model::Uuid& user,
                                                  const model::Uuid& shared_drive, std::string_view path,
                                                  std::uint32_t mask) const = 0;
  [[nodiscard]] virtual pellix::Status RequireShareLinkMutate(const pellix::Context& ctx, const model::Uuid& user,
                                                              const model::FileSharing& link) const = 0;
  // The user's view of the shared drive for one listing, search or archive walk (masks
  // only); null where the drive's rights are not kept in ACLs for that user (no service,
  // a drive under roles, a manager). `walk` is the context of a walk that outlives the
  // request (a background archive); null: `ctx`.
  // The user's effective rights on an item of the shared drive: nullopt where the drive's
  // rights are not kept in ACLs (no service, a drive under roles), every right for a
  // manager; an item whose rights cannot be read holds none.
  [[nodiscard]] virtual pellix::Result<std::optional<std::uint32_t>> EffectiveMask(const pellix::Context& ctx,
                                                                                  const model::Uuid& user,
                                                                                  const model::Uuid& shared_drive,
                                                                                  std::string_view path) const = 0;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<acl::DriveView>> ViewOf(const pellix::Context& ctx,
                                                                              const model::Uuid& user,
                                                                              const model::Uuid& shared_drive,
                                                                              const pellix::Context* walk) const = 0;
};

// The read mask every link operation needs on an ACL-managed drive.
inline constexpr std::uint32_t kShareLinkReadMask = 0x20001;
// The mails to a link's creator: its link made, and its link removed by someone else;
// both carry the item's path on disk as "resource_path".
inline constexpr std::string_view kShareLinkCreatedMail = "share-link-created";
inline constexpr std::string_view kShareLinkRemovedMail = "share-link-removed-by-admin";
// Every right: what a manager holds on an ACL-managed drive.
inline constexpr std::uint32_t kFullControlMask = 0x1F01FF;

// Required: log, db, links, switches, feature_events, link_events, events, gate, user_details,
// group_ids, full_names, file_owner, archive_notify, file_activity, send_email (Check, when the
// routes are built).
struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<tavix::filesharing::Manager> links;
  std::shared_ptr<const tavix::filesharing::Switches> switches;
  // Where switch and link changes are published for the event channel (the daemon's brokers,
  // made at start). The routes publish what they create and update; removals are published by
  // the share-link manager's delete hook, which the daemon registers for every removal.
  std::shared_ptr<events::FileSharingFeatureEvents> feature_events;
  std::shared_ptr<events::FileSharingEvents> link_events;
  std::shared_ptr<userservice::EventCenter> events;
  std::shared_ptr<const ACLGate> gate;
  // The caller's details: the users row merged with the identity service's record.
  std::function<pellix::Result<model::User>(const pellix::Context&, const model::Uuid&)> user_details;
  // The caller's groups; a failed lookup gives none.
  std::function<std::vector<model::Uuid>(const pellix::Context&, const model::Uuid&)> group_ids;
  // The users' names by account, fetched once per answer.
  std::function<pellix::Result<model::NameMap>()> full_names;
  // Reads an item's owner account from its path on disk.
  std::function<pellix::Result<std::string>(const std::string& path)> file_owner;
  // Tells a user how an archive built through a link goes ("ARCHIVE_CREATE_PROGRESS",
  // "ARCHIVE_CREATED", "ARCHIVE_CREATE_FAILED").
  std::function<void(const std::string& event, const std::string& user_id, boost::json::object data)> archive_notify;
  // Reports a file activity on the item's path on disk.
  std::function<void(const model::Uuid& user, const std::string& full_path, Activity detail)> file_activity;
  // Mails single-sign-on ids a template with its variables.
  std::function<pellix::Status(const pellix::Context&, const std::vector<std::string>& sso_ids,
                               std::string_view mail_template, const std::map<std::string, std::string>& vars)>
      send_email;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers(
        "api::filesharing::Deps",
        {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(links), PX_MEMBER(switches), PX_MEMBER(feature_events), PX_MEMBER(link_events),
         PX_MEMBER(events), PX_MEMBER(gate), PX_MEMBER(user_details), PX_MEMBER(group_ids), PX_MEMBER(full_names),
         PX_MEMBER(file_owner), PX_MEMBER(archive_notify), PX_MEMBER(file_activity), PX_MEMBER(send_email)});
  }
};

// ("filesharing", "fileSharingInfo"), "getFileSharingSettings", "enableFileSharing",
// "disableFileSharing", "patchFileSharingSettings", "getAllLinks", "createLink",
// "getLinksSharedWithUser", "getLink", "updateLink", "deleteLink", "getLinksByURLPath".
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

// An item's in-drive path as seen through a link on `base` (in-drive too): the shared
// item's own name, then the rest of the path below it ("/Projects/2024" shows
// "/Projects/2024/a/b.txt" as "2024/a/b.txt" and itself as "2024").
[[nodiscard]] std::string LinkRelativePath(std::string_view base, std::string_view path);

// The paths of a link's listing (read through `l`) as the link shows them.
void MapToLink(model::Resource& r, const tavix::filesharing::LinkWithPaths& l);

// The answer of a share-link failure, by the first rule of the table its identity
// matches; anything else is 500 with the failure's own text.
void SendFileSharingError(tree::Context& c, const pellix::Error& err);

}  // namespace tavix::api::filesharing
