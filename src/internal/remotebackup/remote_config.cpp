/*
 * Finds out what kind of storage a named rclone remote is, and copies, reads, replaces and deletes
 * such remotes through the manager of that kind. The detector fetches the raw record and
 * RemoteTypeOf maps it to a kind; ReadConfig then picks the manager and wraps the record in a
 * KindConfig, whose closures hide the differing configuration types. Operations that change
 * something return an undo step for the caller to keep, and a record must be read before it is
 * deleted because that step writes it back. Credential providers that match a name take precedence
 * over the managers in most operations. Calls made directly to rclone run under their own time
 * limits.
 */
#include "internal/remotebackup/remote_config.h"

#include <functional>
#include <utility>

#include <boost/json/value.hpp>

#include "internal/model/remote_backup.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"

namespace tavix::remotebackup {
namespace {

namespace rclone = pkg::rclone;
using pellix::Context;
using pellix::Error;
using pellix::Status;

// A context with `timeout` (none when zero), cancelled when it goes out of scope.
class Bounded {
 public:
  // Both branches give the same pair of context and cancel function, so the choice can be made in
  // the initializer. A negative timeout also means no deadline of its own; the parent's deadline
  // and cancellation still apply.
  Bounded(const Context& ctx, std::chrono::nanoseconds timeout)
      : pair_(timeout > std::chrono::nanoseconds::zero()
                  ? pellix::WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(timeout))
                  : pellix::WithCancel(ctx)) {}
  ~Bounded() { pair_.second(); }
  // Not copyable, since the first copy to be destroyed would cancel the context the other still
  // uses.
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;
  // The reference points into this object, so it must not be kept longer than the Bounded itself.
  [[nodiscard]] const Context& ctx() const { return pair_.first; }

 private:
  std::pair<Context, pellix::CancelFunc> pair_;
};


// Asks rclone for the raw record of a name and leaves its meaning to RemoteTypeOf, whose errors
// for a missing or unsupported type reach the caller unchanged.
class remoteTypeDetector final : public RemoteTypeDetector {
 public:
  explicit remoteTypeDetector(std::shared_ptr<rclone::RcloneClient> rc) : rc_(std::move(rc)) {}

  pellix::Result<std::string> GetRemoteType(const Context& ctx, std::string_view name) override {
    // A named local, so the limit covers the whole call; a temporary would be destroyed, and its
    // context cancelled, before the request starts.
    const Bounded c(ctx, kRemoteTypeDetectTimeout);
    auto raw = rc_->GetConfig(c.ctx(), name);
    if (!raw) {
      // A missing remote must keep this error: UpdateRemote and DeleteRemote test for it and treat
      // it as "nothing there" instead of a failure. Other errors are translated first.
      if (pellix::Is(raw.error(), rclone::ErrConfigNotFound)) return pellix::Fail(std::move(raw).error());
      return pellix::Fail(ParseRcloneError(std::move(raw).error()));
    }
    return RemoteTypeOf(*raw);
  }

 private:
  std::shared_ptr<rclone::RcloneClient> rc_;
};

class remoteStorageManager final : public RemoteStorageManager {
 public:
  explicit remoteStorageManager(RemoteStorageManagerOptions o) : o_(std::move(o)) {
    // With a discarding logger in place, the methods can log without testing for null.
    if (!o_.log) o_.log = pellix::logger::Discard();
  }

  pellix::Result<RemoteStorageUsage> GetStorageUsage(const Context& ctx, std::string_view name) override {
    // A connection_timeout of zero adds no deadline, so the request then ends just by the caller's
    // context.
    const Bounded c(ctx, o_.connection_timeout);
    // In rclone's syntax a name followed by a colon is the root of that remote: "nas" becomes
    // "nas:".
    auto about = o_.rclone->About(c.ctx(), std::string(name) + ":");
    if (!about) return pellix::Fail(ParseRcloneError(std::move(about).error()));
    RemoteStorageUsage usage{.total = about->total, .used = about->used, .free = about->free};
    o_.log->Debug("get remote storage {}: {{Total:{} Used:{} Free:{}}}", name, usage.total, usage.used, usage.free);
    return usage;
  }

 private:
  RemoteStorageManagerOptions o_;
};

// A configuration record read from one manager, able to store itself again under
// another name through the same manager.
struct KindConfig {
  // Builds the model's record for the given id from the configuration already read; it makes no
  // call to the manager.
  std::function<model::RemoteBackupRemote(std::string id)> remote;
  // Stores the configuration under the given name, which may be the old one (to restore it) or a
  // new one (to copy it).
  std::function<Status(const Context&, std::string name)> create;
  // Takes any name of the same kind, not just the one read, so it can also delete a copy that
  // create has made.
  std::function<Status(const Context&, std::string_view name)> remove;
};

// Takes a configuration it does not use because FromManager calls every conversion through the
// same function signature.
model::RemoteBackupRemote LocalRemote(const model::LocalServerConfig& /*config*/, std::string id) {
  model::RemoteBackupRemote r;
  r.type = std::string(model::kRemoteLocal);
  r.id = std::move(id);
  return r;
}

// The record of one manager, stored again under another name through that manager.
template <typename Manager, typename Config>
KindConfig FromManager(std::shared_ptr<Manager> m, Config c, model::RemoteBackupRemote (*to_remote)(const Config&, std::string)) {
  // The closures hold their own copy of the configuration and share ownership of the manager, so
  // they still work after the call that read the record has returned, as undo steps require.
  return KindConfig{
      .remote = [c, to_remote](std::string id) { return to_remote(c, std::move(id)); },
      .create =
          [m, c](const Context& cx, std::string n) {
            // The captured configuration is const inside the lambda and is copied before the name
            // is changed, so create can be called repeatedly and starts from the record as it was
            // read.
            auto copy = c;
            copy.name = std::move(n);
            return m->CreateConfig(cx, copy);
          },
      .remove = [m](const Context& cx, std::string_view n) { return m->DeleteConfig(cx, n); },
  };
}

// Holds no state between calls besides its options: kinds and configurations are read anew each
// time, and what an undo needs travels inside the returned closure.
class remoteConfigManager final : public RemoteConfigManager {
 public:
  explicit remoteConfigManager(RemoteConfigManagerOptions o) : o_(std::move(o)) {
    if (!o_.log) o_.log = pellix::logger::Discard();
  }

  // Gives a task its own copy of a remote, so that the copy no longer depends on the original's
  // name. The kind is detected, the configuration read and then stored under the task's name; a
  // failure in any of these steps returns before an undo step exists.
  pellix::Result<CreatedRemote> CreateStaticRemote(const Context& ctx, const Uuid& task_id, std::string_view name) override {
    if (auto* p = ProviderFor(name)) return p->CreateStaticRemote(ctx, task_id, name);
    PX_ASSIGN_OR_RETURN(const std::string kind, o_.detector->GetRemoteType(ctx, name));
    PX_ASSIGN_OR_RETURN(KindConfig config, ReadConfig(ctx, kind, name));
    const std::string target = TaskRemoteName(task_id);
    PX_TRY(config.create(ctx, target));
    CreatedRemote out{.remote = config.remote(target), .undo = nullptr};
    // The undo uses a background context because the caller's may be cancelled or expired by the
    // time a rollback runs. It deletes the copy; the original remote is never touched.
    out.undo = [remove = config.remove, target] { return remove(Context::Background(), target); };
    return out;
  }

  // There is no remote to copy from, so neither the detector nor the providers are asked: a new
  // local configuration is created from the task's name and the user's id.
  pellix::Result<CreatedRemote> CreateStaticLocalRemote(const Context& ctx, const Uuid& task_id, const Uuid& user_id) override {
    if (!o_.local) return pellix::Fail(Error(kErrTypeNotSupported, "local destination manager not configured"));
    const std::string target = TaskRemoteName(task_id);
    PX_TRY(o_.local->CreateConfig(ctx, model::LocalServerConfig{.name = target, .user = user_id}));
    CreatedRemote out;
    out.remote.type = std::string(model::kRemoteLocal);
    out.remote.id = target;
    // Captures the manager and the name by value, not this object, so the step stays valid on its
    // own.
    out.undo = [local = o_.local, target] { return local->DeleteConfig(Context::Background(), target); };
    return out;
  }

  // Unlike a copy made for a task, the record returned here has the remote's own name as its id.
  pellix::Result<model::RemoteBackupRemote> GetRemote(const Context& ctx, std::string_view name) override {
    if (auto* p = ProviderFor(name)) return p->GetRemote(ctx, name);
    PX_ASSIGN_OR_RETURN(const std::string kind, o_.detector->GetRemoteType(ctx, name));
    PX_ASSIGN_OR_RETURN(KindConfig config, ReadConfig(ctx, kind, name));
    return config.remote(std::string(name));
  }

  // Replaces remote `name` with the configuration of `source`. The old record is read, then
  // deleted, then the new one is created under the same name. The returned step reverses this, and
  // a failure after the deletion writes the old record back before it is reported.
  pellix::Result<rollback::Fn> UpdateRemote(const Context& ctx, std::string_view name, std::string_view source) override {
    // It is the source that is matched here, not the target: a provided source has no
    // configuration to be copied under `name`.
    const bool provided = ProviderFor(source) != nullptr;
    // Starts as a step that does nothing, so the code below can call or return it without asking
    // whether there was an old remote.
    rollback::Fn restore = [] { return pellix::Ok(); };

    auto kind = o_.detector->GetRemoteType(ctx, name);
    // A target that does not exist is no error, just nothing to delete or restore; other detection
    // failures end the update while nothing has changed yet.
    if (!kind && !pellix::Is(kind.error(), rclone::ErrConfigNotFound)) {
      return pellix::Fail(pellix::Wrap(std::move(kind).error(), "get original remote type err"));
    }
    // No old remote to remove and nothing to store for a provided source, so the update is done
    // and its undo does nothing.
    if (!kind && provided) return rollback::Fn([] { return pellix::Ok(); });
    if (kind) {
      if (!Known(*kind)) return pellix::Fail(kErrTypeNotSupported);
      auto original = ReadConfig(ctx, *kind, name);
      // An old S3-compatible or OAuth2 remote that cannot be read because it needs a new sign-in
      // may still be replaced. There is then no record to write back, and restore stays the step
      // that does nothing.
      const bool reauth_accepted =
          !original && (IsS3CompatibleRemoteType(*kind) || IsOAuth2RemoteType(*kind)) && pellix::Is(original.error(), kErrNeedReauth);
      if (!original && !reauth_accepted) {
        // For an OAuth2 kind without a manager the error goes out as it is, without the context
        // text that other read failures get.
        if (IsOAuth2RemoteType(*kind) && IsRegistryMiss(original.error())) return pellix::Fail(std::move(original).error());
        return pellix::Fail(pellix::Wrap(std::move(original).error(), "get original config err"));
      }
      if (original) {
        // Keeps just the create closure, which carries the old configuration with it.
        restore = [create = original->create, target = std::string(name)] { return create(Context::Background(), target); };
      }
      // Looked up by kind instead of taken from `original`, which holds an error and no closures
      // in the case of a needed sign-in.
      PX_ASSIGN_OR_RETURN(auto remove, Remover(*kind));
      if (auto st = remove(ctx, name); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "delete original config err"));
    }
    // A provided source ends here: the old remote is gone and nothing takes its place, so undoing
    // the update means restoring the old one.
    if (provided) return restore;

    // From here on every failure first writes the old remote back.
    auto fail = [&](Error err) -> pellix::Result<rollback::Fn> {
      // A failed restore is logged and not returned, so the caller still sees the error that
      // stopped the update.
      if (auto st = restore(); !st) o_.log->Error("restore remote {} after a failed update: {}", name, st.error());
      return pellix::Fail(std::move(err));
    };
    auto source_kind = o_.detector->GetRemoteType(ctx, source);
    if (!source_kind) return fail(pellix::Wrap(std::move(source_kind).error(), "get temp remote type err"));
    if (!Known(*source_kind)) return fail(kErrTypeNotSupported);
    auto config = ReadConfig(ctx, *source_kind, source);
    if (!config) {
      if (IsOAuth2RemoteType(*source_kind) && IsRegistryMiss(config.error())) {
        return fail(pellix::Wrap(std::move(config).error(), "get oauth2 server from temp config err"));
      }
      return fail(pellix::Wrap(std::move(config).error(), "get temp config err"));
    }
    // Stored under the target's name, which the deletion above has freed. The source remote is
    // left in place.
    if (auto st = config->create(ctx, std::string(name)); !st) {
      return fail(pellix::Wrap(std::move(st).error(), "create remote config err"));
    }
    // The order matters because both records use one name: the new one has to go before the old
    // one is created again. If the removal fails, restore is not attempted.
    return rollback::Fn([ctx, remove = config->remove, restore, target = std::string(name)]() -> Status {
      if (auto st = remove(ctx, target); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "delete remote config err"));
      return restore();
    });
  }

  // Deletes a remote and returns the step that creates it again under the same name.
  pellix::Result<rollback::Fn> DeleteRemote(const Context& ctx, std::string_view name) override {
    if (auto* p = ProviderFor(name)) return p->DeleteRemote(ctx, name);
    auto kind = o_.detector->GetRemoteType(ctx, name);
    if (!kind) {
      // Deleting a remote that does not exist succeeds, but the step returned is empty, not one
      // that does nothing, so a caller has to test it before calling it.
      if (pellix::Is(kind.error(), rclone::ErrConfigNotFound)) return rollback::Fn(nullptr);
      return pellix::Fail(std::move(kind).error());
    }
    // Read before the deletion, as the undo needs the configuration; if it cannot be read, nothing
    // is deleted.
    PX_ASSIGN_OR_RETURN(KindConfig config, ReadConfig(ctx, *kind, name));
    rollback::Fn undo = [create = config.create, target = std::string(name)] { return create(Context::Background(), target); };
    if (auto st = config.remove(ctx, name); !st) {
      // The caller decides by the error; the step is there all the same.
      return pellix::Fail(std::move(st).error());
    }
    return undo;
  }

 private:
  // The first provider that matches wins, so their order in the options counts; null entries are
  // skipped. The pointer is borrowed from the options, and null means the managers handle the
  // name.
  CredentialProvider* ProviderFor(std::string_view name) const {
    for (const auto& p : o_.cred_providers) {
      if (p && p->MatchesConfig(name)) return p.get();
    }
    return nullptr;
  }

  // Accepts the same kinds as the branches of Remover and ReadConfig; a new kind has to be added
  // in all three.
  static bool Known(std::string_view kind) {
    return IsSMBRemoteType(kind) || kind == model::kRemoteLocal || IsS3CompatibleRemoteType(kind) || IsOAuth2RemoteType(kind);
  }
  // The registries fail a missing kind with kErrNotSupported.
  static bool IsRegistryMiss(const Error& err) { return pellix::Is(err, kErrNotSupported); }

  // The deletion of a remote of that kind through its manager.
  pellix::Result<std::function<Status(const Context&, std::string_view)>> Remover(std::string_view kind) const {
    using Fn = std::function<Status(const Context&, std::string_view)>;
    // Turns any manager into a deletion function. The shared pointer is captured by value and
    // keeps the manager alive as long as the function is.
    auto of = [](auto m) -> Fn { return [m](const Context& c, std::string_view n) { return m->DeleteConfig(c, n); }; };
    if (IsSMBRemoteType(kind)) {
      if (!o_.smb) return pellix::Fail(Error(kErrTypeNotSupported, "smb destination manager not configured"));
      return of(o_.smb);
    }
    if (kind == model::kRemoteLocal) {
      if (!o_.local) return pellix::Fail(Error(kErrTypeNotSupported, "local destination manager not configured"));
      return of(o_.local);
    }
    if (IsS3CompatibleRemoteType(kind)) {
      PX_ASSIGN_OR_RETURN(auto m, S3(kind));
      return of(std::move(m));
    }
    if (IsOAuth2RemoteType(kind)) {
      PX_ASSIGN_OR_RETURN(auto m, OAuth2(kind));
      return of(std::move(m));
    }
    return pellix::Fail(kErrTypeNotSupported);
  }

  pellix::Result<std::shared_ptr<S3CompatibleServerManager>> S3(std::string_view kind) const {
    // A missing registry is reported as kErrNotSupported with the kind added, unlike a missing SMB
    // or local manager, which gives kErrTypeNotSupported.
    if (!o_.s3) return pellix::Fail(pellix::Wrapf(Error(kErrNotSupported), "remote type {}", kind));
    return o_.s3->Get(kind);
  }
  pellix::Result<std::shared_ptr<OAuth2ServerManager>> OAuth2(std::string_view kind) const {
    if (!o_.oauth2) return pellix::Fail(pellix::Wrapf(Error(kErrNotSupported), "remote type {}", kind));
    return o_.oauth2->Get(kind);
  }

  // Reads the named remote's configuration from the manager of its kind.
  pellix::Result<KindConfig> ReadConfig(const Context& ctx, std::string_view kind, std::string_view name) const {
    // Each branch does the same: check or look up the manager, read the named record, and pair it
    // with the conversion for that configuration type. An unconfigured manager or a failed read
    // returns before a KindConfig is built.
    if (IsSMBRemoteType(kind)) {
      if (!o_.smb) return pellix::Fail(Error(kErrTypeNotSupported, "smb destination manager not configured"));
      PX_ASSIGN_OR_RETURN(SMBServerConfig c, o_.smb->GetConfig(ctx, name));
      return FromManager(o_.smb, std::move(c), &RemoteFromSMBConfig);
    }
    if (kind == model::kRemoteLocal) {
      if (!o_.local) return pellix::Fail(Error(kErrTypeNotSupported, "local destination manager not configured"));
      PX_ASSIGN_OR_RETURN(model::LocalServerConfig c, o_.local->GetConfig(ctx, name));
      return FromManager(o_.local, std::move(c), &LocalRemote);
    }
    if (IsS3CompatibleRemoteType(kind)) {
      PX_ASSIGN_OR_RETURN(auto m, S3(kind));
      PX_ASSIGN_OR_RETURN(S3CompatibleServerConfig c, m->GetConfig(ctx, name));
      // The manager can be moved from here because the record has already been read through it;
      // the closures become its holders.
      return FromManager(std::move(m), std::move(c), &RemoteFromS3CompatibleConfig);
    }
    if (IsOAuth2RemoteType(kind)) {
      PX_ASSIGN_OR_RETURN(auto m, OAuth2(kind));
      PX_ASSIGN_OR_RETURN(OAuth2ServerConfig c, m->GetConfig(ctx, name));
      return FromManager(std::move(m), std::move(c), &RemoteFromOAuth2Config);
    }
    return pellix::Fail(kErrTypeNotSupported);
  }

  RemoteConfigManagerOptions o_;
};

}  // namespace

// Maps a raw rclone record to the model's kind. One rclone type may stand for several kinds, so
// "s3" and "smb" need a second look at the record. A record with no type, one that is not a string
// and one that is not supported give three different errors.
pellix::Result<std::string> RemoteTypeOf(const rclone::RawConfig& raw) {
  auto it = raw.find("type");
  if (it == raw.end()) return pellix::Fail(kErrTypeNotFound);
  if (!it->second.is_string()) return pellix::Fail(kErrInvalidType);
  const std::string_view type = it->second.get_string();
  if (type == rclone::kRemoteTypeB2) return std::string(model::kRemoteB2);
  if (type == rclone::kRemoteTypeS3) {
    // The provider decides, compared exactly: "Wasabi" gives kRemoteWasabi, while "wasabi",
    // another provider or none gives kErrProviderNotSupported.
    const auto provider = raw.Text(rclone::kS3Provider);
    if (provider == "AWS") return std::string(model::kRemoteS3);
    if (provider == "Wasabi") return std::string(model::kRemoteWasabi);
    return pellix::Fail(kErrProviderNotSupported);
  }
  if (type == rclone::kRemoteTypeSMB) {
    // The presence of the key is what counts; its value is not looked at.
    return std::string(raw.contains(rclone::kParamDeviceID) ? model::kRemoteKnav : model::kRemoteSMB);
  }
  if (type == rclone::kRemoteTypeGoogleDrive) return std::string(model::kRemoteGoogleDrive);
  if (type == rclone::kRemoteTypeLocal) return std::string(model::kRemoteLocal);
  if (type == rclone::kRemoteTypeDropbox) return std::string(model::kRemoteDropbox);
  if (type == rclone::kRemoteTypeOneDrive) return std::string(model::kRemoteOneDrive);
  return pellix::Fail(kErrTypeNotSupported);
}

// The kind comes from the configuration itself, which lets one conversion serve each kind the SMB
// manager handles.
model::RemoteBackupRemote RemoteFromSMBConfig(const SMBServerConfig& config, std::string id) {
  model::RemoteBackupRemote r;
  r.type = config.ServerType();
  r.id = std::move(id);
  r.ip = config.host;
  r.port = config.port;
  r.username = config.user;
  // Set just when there is an id, so a record without one keeps the field's default.
  if (!config.tavix_device_id.empty()) r.tavix_device_id = config.tavix_device_id;
  r.root_path = config.root_path;
  // Cleared here as in the two conversions below; LocalRemote is the one that leaves the model's
  // default.
  r.transport.clear();
  return r;
}

// Carries over what identifies the account; no host, port or root path is set for this kind.
model::RemoteBackupRemote RemoteFromOAuth2Config(const OAuth2ServerConfig& config, std::string id) {
  model::RemoteBackupRemote r;
  r.type = config.ServerType();
  r.id = std::move(id);
  r.oauth2_account = config.account;
  r.account_id = config.account_id;
  r.transport.clear();
  return r;
}

// One conversion for every S3-compatible kind: ServerType tells them apart, and the access key and
// root path are copied along with the account id.
model::RemoteBackupRemote RemoteFromS3CompatibleConfig(const S3CompatibleServerConfig& config, std::string id) {
  model::RemoteBackupRemote r;
  r.type = config.ServerType();
  r.id = std::move(id);
  r.access_key = config.access_key;
  r.root_path = config.root_path;
  r.account_id = config.account_id;
  r.transport.clear();
  return r;
}

std::shared_ptr<RemoteTypeDetector> NewRemoteTypeDetector(std::shared_ptr<rclone::RcloneClient> rclone) {
  return std::make_shared<remoteTypeDetector>(std::move(rclone));
}

std::shared_ptr<RemoteStorageManager> NewRemoteStorageManager(RemoteStorageManagerOptions options) {
  // The options are checked before they are moved into the object, so its methods can use what
  // Check requires without testing again.
  pellix::MustHave(options.Check());
  return std::make_shared<remoteStorageManager>(std::move(options));
}

std::chrono::nanoseconds ReadStorageConnectionTimeout(const brevane::application::Config& section) {
  return section.GetDuration("connectionTimeout");
}

std::shared_ptr<RemoteConfigManager> NewRemoteConfigManager(RemoteConfigManagerOptions options) {
  // Checked up front as above; the managers for single kinds are still tested at each use, where a
  // missing one becomes an error instead of a stop.
  pellix::MustHave(options.Check());
  return std::make_shared<remoteConfigManager>(std::move(options));
}

}  // namespace tavix::remotebackup
