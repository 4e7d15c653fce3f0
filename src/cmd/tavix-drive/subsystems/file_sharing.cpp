// Share links: the link manager with its password-hash parameters and keep times, and
// the revoker that takes the tokens of removed links to the console through the stream.
#include <climits>

#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/filesharing/manager.h"
#include "internal/filesharing/password.h"
#include "internal/filesharing/repairs.h"
#include "internal/filesharing/revoker.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvstream/tvstream.h"

namespace tavix::cmd::subsystems {

namespace {

// Section "fileSharing".
struct FileSharingSettings {
  filesharing::HashParams hash;
  filesharing::ManagerSettings manager;

  static pellix::Result<FileSharingSettings> From(const brevane::application::Config& root) {
    FileSharingSettings s;
    const filesharing::HashParams builtin;
    // Zero or negative values are refused, not raised: a key of no bytes matches any password.
    const auto read = [&](std::string_view key, std::uint32_t fallback, int ceiling) -> pellix::Result<std::uint32_t> {
      PX_ASSIGN_OR_RETURN(const int v, IntSetting(root, fmt::format("fileSharing.hashParameters.{}", key),
                                                  static_cast<int>(fallback), INT_MIN, ceiling));
      if (v <= 0) return pellix::Failf("fileSharing.hashParameters.{} must be positive, is {}", key, v);
      return static_cast<std::uint32_t>(v);
    };
    PX_ASSIGN_OR_RETURN(s.hash.salt_length, read("saltLength", builtin.salt_length, 1024));
    PX_ASSIGN_OR_RETURN(s.hash.time, read("time", builtin.time, INT_MAX));
    PX_ASSIGN_OR_RETURN(s.hash.memory_kib, read("memory", builtin.memory_kib, INT_MAX));
    PX_ASSIGN_OR_RETURN(const std::uint32_t threads, read("threads", builtin.threads, 255));
    s.hash.threads = static_cast<std::uint8_t>(threads);
    PX_ASSIGN_OR_RETURN(s.hash.key_length, read("keyLength", builtin.key_length, 1024));
    // Unreadable or absent: the built-in week.
    if (auto keep = brevane::application::ParseDuration(root.GetString("fileSharing.clean.permanentDeleteTime"))) {
      s.manager.permanent_delete_time = std::chrono::duration_cast<std::chrono::seconds>(*keep);
    }
    return s;
  }
};

class FileSharing final : public subsystem::Subsystem {
 public:
  FileSharing(brevane::application::Application& app, pellix::logger::LoggerPtr log,
              std::shared_ptr<tvstream::Stream> stream, std::shared_ptr<filesharing::TokenRevoker> revoker)
      : app_(app), log_(std::move(log)), stream_(std::move(stream)), revoker_(std::move(revoker)) {}
  // The stream delivers to the revoker: it stops before the revoker may go.
  ~FileSharing() override { stream_->Shutdown(); }
  std::string_view Name() const override { return "filesharing"; }

  // The two repairs of the link tables, once the console is set up.
  delayinit::Lists DelayedItems() override {
    return {.after_setup = {{"single link per file",
                             [this](const pellix::Context& ctx) {
                               filesharing::SingleLinkPerFileMigration(ctx, log_, *app_.DBService(),
                                                                       app_.SharedTokenManager());
                             }},
                            {"orphaned link creators", [this](const pellix::Context& ctx) {
                               // A nil owner id counts as unknown: the repair is skipped.
                               const auto owner = app_.SystemManager().Owner().id;
                               filesharing::OrphanedCreatorMigration(ctx, log_, *app_.DBService(),
                                                                     owner.is_nil() ? "" : tvorm::ToString(owner));
                             }}}};
  }
  // Ends the waits of a revocation that keeps failing; the stream stops after this.
  void Stop() override { revoker_->Stop(); }

 private:
  brevane::application::Application& app_;
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<tvstream::Stream> stream_;
  std::shared_ptr<filesharing::TokenRevoker> revoker_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFileSharing(Wiring& w) {
  PX_ASSIGN_OR_RETURN(auto settings, FileSharingSettings::From(w.app.GetConfig().value_or(brevane::application::Config())));
  PX_TRY(filesharing::SetHashParams(settings.hash));
  if (!w.stream) return pellix::Failf("file sharing needs the message stream");
  auto log = w.app.Logger("fileSharing");
  auto revoker = std::make_shared<filesharing::TokenRevoker>(w.app.SharedTokenManager(), *w.stream, log);
  // The manager refers to the revoker, which the subsystem keeps as long as the stream runs.
  w.file_sharing = std::shared_ptr<filesharing::Manager>(
      new filesharing::Manager(log, w.app.DBService(), w.app.SharedTokenManager(), *revoker, settings.manager),
      [revoker](filesharing::Manager* m) { delete m; });
  return std::make_unique<FileSharing>(w.app, log, w.stream, std::move(revoker));
}

}  // namespace tavix::cmd::subsystems
