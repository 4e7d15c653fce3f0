#include "internal/acl/interfaces.h"

#include "internal/model/basic.h"
#include "internal/tvpath/servicepath.h"
#include "pkg/osext/accounts.h"

namespace tavix::acl {
namespace {

// The host's account files, read under the host root as it stands at each look-up.
class System final : public LocalAccounts {
 public:
  pellix::Result<std::optional<std::uint32_t>> UIDByName(std::string_view name) override {
    auto a = Files().UserByName(name);
    if (a) return std::optional<std::uint32_t>(a->uid);
    if (pellix::Is(a.error(), pellix::kNotFound)) return std::optional<std::uint32_t>();
    return pellix::Fail(pellix::Wrapf(std::move(a).error(), "lookup user {:?}", name));
  }
  pellix::Result<std::optional<std::string>> NameByUID(std::uint32_t uid) override {
    auto a = Files().UserByID(static_cast<uid_t>(uid));
    if (a) return std::optional<std::string>(std::move(a->name));
    if (pellix::Is(a.error(), pellix::kNotFound)) return std::optional<std::string>();
    return pellix::Fail(pellix::Wrapf(std::move(a).error(), "lookup uid {}", uid));
  }
  pellix::Result<std::optional<std::string>> GroupNameByGID(std::uint32_t gid) override {
    auto g = Files().GroupByID(static_cast<gid_t>(gid));
    if (g) return std::optional<std::string>(std::move(g->name));
    if (pellix::Is(g.error(), pellix::kNotFound)) return std::optional<std::string>();
    return pellix::Fail(pellix::Wrapf(std::move(g).error(), "lookup gid {}", gid));
  }

 private:
  static osext::AccountFiles Files() { return osext::AccountFiles(tvpath::HostRoot()); }
};

class AccountShadowLookup final : public ShadowLookup {
 public:
  AccountShadowLookup(std::shared_ptr<LocalAccounts> accounts, std::shared_ptr<Mapper> mapper)
      : accounts_(std::move(accounts)), mapper_(std::move(mapper)) {}
  std::optional<ntacl::SID> ShadowSID(const pellix::Context& ctx, const Uuid& user_id) override {
    auto uid = accounts_->UIDByName(model::GenShadowUsername(user_id));
    if (!uid || !*uid) return std::nullopt;
    auto sid = mapper_->UIDToSID(ctx, **uid);
    if (!sid) return std::nullopt;
    return *sid;
  }

 private:
  std::shared_ptr<LocalAccounts> accounts_;
  std::shared_ptr<Mapper> mapper_;
};

}  // namespace

SetOptions ResolveSetOptions(const std::vector<SetOption>& opts) {
  SetOptions o;
  for (const auto& f : opts) {
    if (f) f(o);
  }
  return o;
}

std::shared_ptr<LocalAccounts> SystemAccounts() { return std::make_shared<System>(); }

std::shared_ptr<ShadowLookup> NewAccountShadowLookup(std::shared_ptr<LocalAccounts> accounts, std::shared_ptr<Mapper> mapper) {
  return std::make_shared<AccountShadowLookup>(std::move(accounts), std::move(mapper));
}

}  // namespace tavix::acl
