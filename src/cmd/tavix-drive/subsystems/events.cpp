// The event channel of web clients (/api/v2/events): its routes on the daemon's router
// the "file.change" type on the process's file-system watcher, and the
// "file.shareLink.change" type and the share-link switch's "fileSharing.feature.change"
// on the brokers the "filesharing" entry made, one subscription per session. Stopping it ends every
// session before the watcher and the broker stop.
#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/events/events.h"
#include "internal/api/events/feature.h"
#include "internal/api/events/filechange.h"
#include "internal/api/events/sharelink.h"
#include "internal/api/files/files.h"
#include "internal/api/filters.h"
#include "internal/filesharing/manager.h"
#include "internal/group/service.h"
#include "internal/model/basic.h"
#include "internal/shareddrive/event/event.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/tvpath/servicepath.h"
#include "pkg/osext/accounts.h"
#include "pellix/path/path.h"
#include "pkg/osext/owner.h"
#include "pellix/observer/subscriber/subscriber.h"

namespace tavix::cmd::subsystems {

namespace {

// Puts three kinds of live events behind one channel that web sessions subscribe through, and
// takes them down in order. NewEvents reads the limits, builds the file-system watcher and the
// three sources, hands each source's factory to the channel under its type name, and adds the
// channel's routes to the wiring. The subsystem it returns does no work at start; it holds shared
// references so that Stop can reach the parts. File changes and share-link changes use the same
// view check. The share-link brokers must already be in the wiring, otherwise construction fails.
class Events final : public subsystem::Subsystem {
 public:
  Events(pellix::logger::LoggerPtr app_log, std::shared_ptr<::tavix::events::fsevents::Watcher> watcher,
         std::shared_ptr<api::events::FileChanges> changes, std::shared_ptr<api::events::ShareLinkEvents> links,
         std::shared_ptr<api::events::FeatureEvents> feature, std::shared_ptr<api::events::Channel> channel)
      : app_log_(std::move(app_log)),
        watcher_(std::move(watcher)),
        changes_(std::move(changes)),
        links_(std::move(links)),
        feature_(std::move(feature)),
        channel_(std::move(channel)) {}
  std::string_view Name() const override { return "events"; }
  // The channel goes first because its sessions were made by the factories of the three sources.
  // The watcher is closed last, since the file-change source was built on it; closing it earlier
  // would pull it from under a source that still runs.
  void Stop() override {
    channel_->Stop();
    changes_->Stop();
    links_->Stop();
    feature_->Stop();
    app_log_->Info("closing fsevents watcher...");
    watcher_->Close();
  }

 private:
  pellix::logger::LoggerPtr app_log_;
  std::shared_ptr<::tavix::events::fsevents::Watcher> watcher_;
  std::shared_ptr<api::events::FileChanges> changes_;
  std::shared_ptr<api::events::ShareLinkEvents> links_;
  std::shared_ptr<api::events::FeatureEvents> feature_;
  std::shared_ptr<api::events::Channel> channel_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewEvents(Wiring& w) {
  // A missing configuration is read as an empty one, so both limits below fall back to the
  // defaults that Options carries.
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  api::events::Options options;
  // Both limits are read with the bounds 1 and 1 << 20 (1048576), so the casts to size_t below
  // never meet a negative number.
  PX_ASSIGN_OR_RETURN(const int per_session, IntSetting(root, "events.maxSubscriptionsPerSession",
                                                        static_cast<int>(options.max_subscriptions), 1, 1 << 20));
  PX_ASSIGN_OR_RETURN(const int per_user, IntSetting(root, "events.maxSessionsPerUser",
                                                     static_cast<int>(options.max_sessions_per_user), 1, 1 << 20));
  options.max_subscriptions = static_cast<std::size_t>(per_session);
  options.max_sessions_per_user = static_cast<std::size_t>(per_user);
  auto log = w.app.Logger("events");
  std::shared_ptr<::tavix::events::fsevents::Watcher> watcher = ::tavix::events::fsevents::NewWatcher(w.app.Logger("fsevents"));
  // The shared drive facade is preferred; without one in the wiring, a facade of this entry's own
  // is built over the same database and the groups.
  auto drives = w.drives ? w.drives : std::make_shared<const drives::Drives>(w.app.DBService(), GroupsOf(w));

  // The entries of changed items show owners as the file routes do.
  auto files = std::make_shared<api::files::Deps>();
  files->log = log;
  files->full_names = SharedOwnerNamesOf(w);
  auto accounts = std::make_shared<const osext::AccountFiles>(tvpath::HostRoot());
  // The name cache sits behind a shared pointer, so copies of this function share one cache
  // instead of each starting an empty one.
  files->name_of_uid = [names = std::make_shared<osext::CachedUserNames>(
                            pellix::path::Join({tvpath::HostRoot(), "etc/passwd"}),
                            [accounts](uid_t uid) { return accounts->UserName(uid); })](uid_t uid) { return names->Of(uid); };

  api::events::FileChangeDeps d{.log = log, .watcher = watcher};
  // Decides whether a user may see a drive's events: first whether the user is the console owner,
  // then the view-files permission. A drive that is not found answers false, an ordinary refusal,
  // while a failed owner lookup or another permission error is passed on as an error, so callers
  // can tell "no" from "unknown".
  d.may_view = [drives, owner = w.identity_owner ? w.identity_owner : api::IdentityOwner(w.identity)](const pellix::Context& ctx, const brevane::auth::User& user,
                                                                 const std::string& drive_id) -> pellix::Result<bool> {
    auto is_owner = owner(user.UniqueID);
    if (!is_owner) return pellix::Fail(pellix::Wrap(std::move(is_owner).error(), "get zulm user failed"));
    model::Permission perms[] = {model::kPermissionViewFiles};
    auto allowed = drives->CheckUserPermission(ctx, user.UniqueID, drive_id, *is_owner, perms);
    if (!allowed && pellix::Is(allowed.error(), drives::kDriveNotFound)) return false;
    return allowed;
  };
  d.get_drive = [drives](const pellix::Context& ctx, const std::string& id) {
    return drives->GetDrive(ctx, id, {.active_only = true});
  };
  d.entry = [files](const drives::Drive& drive, const drives::FileInfo& fi, const std::string& time_format) {
    return api::files::ItemEntry(*files, drive.id, fi, time_format);
  };
  // Checked before the sources are built, because the share-link and feature sources below are
  // handed these two brokers.
  if (!w.share_link_events || !w.sharing_feature_events) {
    return pellix::Failf("events need the share-link event brokers (the \"filesharing\" entry)");
  }
  // The view check is copied out of d here, before the next statement moves d away. With the two
  // lines swapped, the share-link source would receive a moved-from function.
  auto links = std::make_shared<api::events::ShareLinkEvents>(log, w.share_link_events, d.may_view);
  auto changes = std::make_shared<api::events::FileChanges>(std::move(d));
  // A change of who may view a drive (its members and their roles, its groups' roles, its
  // status) asks every subscription's right again at once; the periodic recheck covers
  // what is told nowhere (a deactivated user, a membership changed in the identity service).
  std::weak_ptr<api::events::FileChanges> weak_changes = changes;
  if (w.shared_drives) {
    // The callback stays registered with the drive manager, so it holds the source weakly: a
    // change heard after the source is gone does nothing, and the registration does not keep the
    // source alive.
    w.shared_drives->OnChanged().Register(pellix::observer::subscriber::New<shareddrive::event::Event>(
        [weak_changes](const shareddrive::event::Event&) {
          if (auto c = weak_changes.lock()) c->AccessChanged();
        }));
  }
  if (w.group_service) {
    w.group_service->OnDriveGroupRolesChanged().Register(pellix::observer::subscriber::New<group::DriveGroupRoleChangedEvent>(
        [weak_changes](const group::DriveGroupRoleChangedEvent&) {
          if (auto c = weak_changes.lock()) c->AccessChanged();
        }));
  }
  auto feature = std::make_shared<api::events::FeatureEvents>(log, w.sharing_feature_events);
  auto channel = std::make_shared<api::events::Channel>(
      log,
      std::map<std::string, api::events::NewManager>{{std::string(api::events::kFileChange), changes->Factory()},
                                                     {std::string(api::events::kShareLinkChange), links->Factory()},
                                                     {std::string(api::events::kFileSharingFeatureChange), feature->Factory()}},
      options);
  // Each handler captures the channel, so a route left in the map keeps the channel alive even
  // after the subsystem is destroyed. A handler already stored under the same key is replaced.
  for (auto& [key, h] : channel->Routes()) {
    w.api_handlers[key] = [channel, h = std::move(h)](api::tree::Context& c) { h(c); };
  }
  return std::make_unique<Events>(w.app.Logger("app"), std::move(watcher), std::move(changes), std::move(links),
                                  std::move(feature), std::move(channel));
}

}  // namespace tavix::cmd::subsystems
