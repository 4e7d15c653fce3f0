/*
 * Puts two backends behind the one Cmdable interface: descriptor reads and writes go to the first,
 * inheritance switches to the second. Opening a session opens one on the first backend only and
 * pairs it with the same tool object, so the split holds inside a session too. An error from one
 * backend goes back to the caller, with no second try on the other.
 */
#include "internal/acl/client/client.h"

namespace tavix::acl::client {

namespace {

// The four operations, each on its one backend.
template <typename Base, typename Smb>
class Split : public Base {
 public:
  Split(std::shared_ptr<Smb> smb2, std::shared_ptr<Cmdable> tool) : smb2_(std::move(smb2)), tool_(std::move(tool)) {}
  pellix::Status DisableInheritance(const pellix::Context& ctx, const Target& t) override { return tool_->DisableInheritance(ctx, t); }
  pellix::Status EnableInheritance(const pellix::Context& ctx, const Target& t) override { return tool_->EnableInheritance(ctx, t); }
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context& ctx, const Target& t) override { return smb2_->Get(ctx, t); }
  pellix::Status Set(const pellix::Context& ctx, const Target& t, const ntacl::SecurityDescriptor& sd,
                     const std::vector<SetOption>& opts) override {
    return smb2_->Set(ctx, t, sd, opts);
  }

 protected:
  std::shared_ptr<Smb> smb2_;
  std::shared_ptr<Cmdable> tool_;
};

// Copies made by WithSession share the one SMB2 session.
class HybridSession final : public Split<Session, Session> {
 public:
  using Split::Split;
  // Acts on the session that the copies hold as well, so closing one closes it for the others; the
  // tool is left alone.
  pellix::Status Close() override { return smb2_->Close(); }
  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context&) override {
    return std::unique_ptr<Session>(new HybridSession(smb2_, tool_));
  }
};

class Hybrid final : public Split<Cmdable, Cmdable> {
 public:
  using Split::Split;
  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto s, smb2_->WithSession(ctx));
    // The sole owner becomes a shared one because later copies hold the same session, which lives
    // until the last of them is gone.
    return std::unique_ptr<Session>(new HybridSession(std::shared_ptr<Session>(std::move(s)), tool_));
  }
};

}  // namespace

std::shared_ptr<Cmdable> NewHybrid(std::shared_ptr<Cmdable> smb2, std::shared_ptr<Cmdable> tool) {
  return std::make_shared<Hybrid>(std::move(smb2), std::move(tool));
}

}  // namespace tavix::acl::client
