// The SID mapper of the advanced ACLs: built at start from the configuration service's
// account database and the directory manager's workgroup. A mapper that cannot read the
// machine's SID stops the start.
#include <memory>
#include <string>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/acl/sidmap/sidmap.h"
#include "internal/userservice/ad/ad.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {

namespace {

namespace sidmap = acl::sidmap;

// Lets the SID manager ask the configuration-service client through the manager's own resolver
// interface. The two lookups repack the client's answer: a failed call returns as an error, while
// the found flag travels inside a successful result, so a caller has to check both.
class ConfigServiceAccounts final : public sidmap::Resolver {
 public:
  explicit ConfigServiceAccounts(std::shared_ptr<drive_config::client::Client> c) : c_(std::move(c)) {}
  pellix::Result<std::string> GetLocalSID(const pellix::Context& ctx) override { return c_->GetLocalSID(ctx); }
  pellix::Result<SIDFound> SidResolve(const pellix::Context& ctx, std::uint32_t uid) override {
    PX_ASSIGN_OR_RETURN(auto got, c_->SidResolve(ctx, uid));
    return SIDFound{got.sid, got.found};
  }
  pellix::Result<UIDFound> UidResolve(const pellix::Context& ctx, const std::string& sid) override {
    PX_ASSIGN_OR_RETURN(auto got, c_->UidResolve(ctx, sid));
    return UIDFound{got.uid, got.found};
  }

 private:
  std::shared_ptr<drive_config::client::Client> c_;
};

class SidMapper final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "sidmapper"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewSidMapper(Wiring& w) {
  // Has to come before the adapter is built, since its methods use the client pointer without
  // testing it.
  if (!w.tvdc) return pellix::Failf("sid mapper: the configuration-service client is not built");
  std::function<std::string()> workgroup;
  // Without a directory manager the function stays empty. With one, the workgroup is asked for at
  // the time of the call and not copied here, so a later change of it is seen.
  if (auto d = w.directory) workgroup = [d] { return d->Workgroup(); };
  // The 30 seconds cover the building of the manager; the context is cancelled right after, on
  // success and failure alike.
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(30));
  auto mapper = sidmap::NewSidManager(ctx, {.resolver = std::make_shared<ConfigServiceAccounts>(w.tvdc),
                                            .db = w.app.DBService(),
                                            .domain = std::move(workgroup),
                                            .size = 0});
  cancel();
  if (!mapper) {
    auto err = pellix::Wrapf(mapper.error(), "acl: init sid mapper");
    w.app.Logger("acl")->Error("{}", err.message());
    return pellix::Fail(std::move(err));
  }
  w.sid_mapper = *mapper;
  return std::make_unique<SidMapper>();
}

}  // namespace tavix::cmd::subsystems
