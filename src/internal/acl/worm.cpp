#include "internal/acl/worm.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/acl/errors.h"
#include "internal/tvpath/drivepath.h"

namespace tavix::acl {

namespace {

// The first error of the service in the chain.
const pellix::Error* FirstACLError(const pellix::Error& err) {
  for (const pellix::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() != nullptr && CodeSentinel(e->sentinel()->text()) == e->sentinel()) return e;
  }
  return nullptr;
}

SetOption ClassifyOnFail(const pellix::Context& ctx, const Target& target, std::shared_ptr<const WormClassifier> worm,
                         std::function<bool(std::string_view, const pellix::Error&)> caller) {
  return [ctx, target, worm, caller](SetOptions& o) {
    o.on_fail = [ctx, target, worm, caller](std::string_view path, const pellix::Error& err) {
      Target item = target;
      item.rel_path = std::string(path);
      return caller(path, worm->Classify(ctx, item, err));
    };
  };
}

template <typename Base>
class Guard : public Base {
 public:
  Guard(std::shared_ptr<Cmdable> owned, Cmdable* inner, std::shared_ptr<const WormClassifier> worm)
      : owned_(std::move(owned)), inner_(inner), worm_(std::move(worm)) {}

  pellix::Status DisableInheritance(const pellix::Context& ctx, const Target& t) override {
    return Checked(ctx, t, inner_->DisableInheritance(ctx, t));
  }
  pellix::Status EnableInheritance(const pellix::Context& ctx, const Target& t) override {
    return Checked(ctx, t, inner_->EnableInheritance(ctx, t));
  }
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context& ctx, const Target& t) override {
    return inner_->Get(ctx, t);
  }
  pellix::Status Set(const pellix::Context& ctx, const Target& t, const ntacl::SecurityDescriptor& sd,
                     const std::vector<SetOption>& opts) override {
    std::vector<SetOption> mine = opts;
    const SetOptions resolved = ResolveSetOptions(opts);
    if (resolved.on_fail) mine.push_back(ClassifyOnFail(ctx, t, worm_, resolved.on_fail));
    return Checked(ctx, t, inner_->Set(ctx, t, sd, mine));
  }
  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context& ctx) override;

 protected:
  pellix::Status Checked(const pellix::Context& ctx, const Target& t, pellix::Status st) {
    if (st) return st;
    return pellix::Fail(worm_->Classify(ctx, t, st.error()));
  }
  std::shared_ptr<Cmdable> owned_;
  Cmdable* inner_;
  std::shared_ptr<const WormClassifier> worm_;
};

class GuardedSession final : public Guard<Session> {
 public:
  GuardedSession(std::unique_ptr<Session> session, std::shared_ptr<const WormClassifier> worm)
      : Guard<Session>(nullptr, session.get(), std::move(worm)), session_(std::move(session)) {}
  pellix::Status Close() override { return session_->Close(); }

 private:
  std::unique_ptr<Session> session_;
};

template <typename Base>
pellix::Result<std::unique_ptr<Session>> Guard<Base>::WithSession(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto s, inner_->WithSession(ctx));
  return std::unique_ptr<Session>(new GuardedSession(std::move(s), worm_));
}

}  // namespace

bool WormClassifier::Locked(const pellix::Context& ctx, const Target& target) const {
  if (!ledger || !store) return false;
  auto id = store->SharedDriveIDByName(ctx, target.share);
  if (!id) {
    if (log) log->Warn("acl: worm drive lookup for {:?}: {}", target.share, id.error().message());
    return false;
  }
  if (!*id) return false;
  pellix::Result<std::string> path = local_path ? local_path(target) : [&]() -> pellix::Result<std::string> {
    auto drive = tvpath::NewSharedDrivePathByName(target.share);
    if (!drive) return pellix::Fail(drive.error());
    return (*drive)->GetDataPath(target.rel_path).String();
  }();
  if (!path) return false;
  auto inode = ino ? ino(*path) : [&]() -> pellix::Result<std::uint64_t> {
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return pellix::Fail(pellix::Error(std::strerror(errno)));
    return static_cast<std::uint64_t>(st.st_ino);
  }();
  if (!inode) return false;
  auto rec = ledger->Get(**id, *inode);
  if (!rec) {
    if (log) log->Warn("acl: worm lookup for {}{}: {}", target.share, target.rel_path, rec.error().message());
    return false;
  }
  return rec->has_value();
}

pellix::Error WormClassifier::Classify(const pellix::Context& ctx, const Target& target, pellix::Error err) const {
  const pellix::Error* acl_err = FirstACLError(err);
  if (acl_err == nullptr || acl_err->sentinel() != &kBackendUnavailable) return err;
  if (!Locked(ctx, target)) return err;
  if (const pellix::Error* cause = acl_err->cause()) return NewError(kWormRetention, acl_err->text(), *cause);
  return NewError(kWormRetention, acl_err->text());
}

std::shared_ptr<Cmdable> NewWormGuard(std::shared_ptr<Cmdable> backend, std::shared_ptr<const WormClassifier> worm) {
  Cmdable* inner = backend.get();
  return std::make_shared<Guard<Cmdable>>(std::move(backend), inner, std::move(worm));
}

}  // namespace tavix::acl
