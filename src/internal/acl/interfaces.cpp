#include "internal/acl/interfaces.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/model/basic.h"

namespace tavix::acl {
namespace {

// getpw*_r and getgr*_r report a missing entry as a null result, or, depending on the
// name service, with one of these.
bool MeansNotFound(int rc) { return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM; }

class System final : public LocalAccounts {
 public:
  pellix::Result<std::optional<std::uint32_t>> UIDByName(std::string_view name) override {
    std::string n(name);
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* out = nullptr;
    const int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &out);
    if (out != nullptr) return std::optional<std::uint32_t>(pw.pw_uid);
    if (MeansNotFound(rc)) return std::optional<std::uint32_t>();
    return pellix::Failf("lookup user {:?}: {}", name, std::strerror(rc));
  }
  pellix::Result<std::optional<std::string>> NameByUID(std::uint32_t uid) override {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* out = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out);
    if (out != nullptr) return std::optional<std::string>(pw.pw_name);
    if (MeansNotFound(rc)) return std::optional<std::string>();
    return pellix::Failf("lookup uid {}: {}", uid, std::strerror(rc));
  }
  pellix::Result<std::optional<std::string>> GroupNameByGID(std::uint32_t gid) override {
    std::vector<char> buf(65536);
    struct group gr {};
    struct group* out = nullptr;
    const int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &out);
    if (out != nullptr) return std::optional<std::string>(gr.gr_name);
    if (MeansNotFound(rc)) return std::optional<std::string>();
    return pellix::Failf("lookup gid {}: {}", gid, std::strerror(rc));
  }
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
