#include "internal/acl/gate.h"

namespace tavix::acl {

namespace {

std::string_view Inner(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::vector<std::string> AncestorsOf(std::string_view path) {
  path = Inner(path);
  std::vector<std::string> out;
  if (path.empty()) return out;
  out.emplace_back();
  for (std::size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
    out.emplace_back(path.substr(0, i));
  }
  return out;
}

pellix::Result<GateRequest::Mode> Gate::ModeOf(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id) {
  if (r.mode && r.drive == drive_id) return *r.mode;
  PX_ASSIGN_OR_RETURN(auto st, svc_.State(ctx, Ref{drive_id, "", false}));
  GateRequest::Mode m{.managed = st.state == State::kACL, .migrating = st.status == Status::kMigrating};
  r.drive = drive_id;
  r.mode = m;
  return m;
}

pellix::Status Gate::Require(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id, std::string_view user_id,
                             std::string_view path, std::uint32_t mask) {
  PX_ASSIGN_OR_RETURN(auto mode, ModeOf(ctx, r, drive_id));
  if (mode.migrating && (mask & kGateWriteBits) != 0) {
    return pellix::Fail(NewError(kDriveMigrating, "the drive's permissions are being migrated; try again later"));
  }
  if (!mode.managed) return pellix::Ok();
  if (!r.caller) {
    ++r.caller_resolutions;
    r.caller = svc_.ResolveCaller(ctx, user_id);
  }
  if (!*r.caller) return pellix::Fail(r.caller->error());
  const ResolvedCaller& caller = **r.caller;
  if (caller.principal.is_admin) return pellix::Ok();
  std::vector<std::string> paths = AncestorsOf(path);
  const std::size_t ancestors = paths.size();
  paths.emplace_back(Inner(path));
  auto masks = svc_.EffectivePermissions(ctx, caller, drive_id, paths);
  for (std::size_t i = 0; i < ancestors; ++i) {
    if (!masks[i].Has(kGateTraverse)) {
      return pellix::Fail(pellix::Error(kGateDenied, fmt::format("permission denied: no traverse right on {:?}", "/" + paths[i])));
    }
  }
  if (!masks[ancestors].Has(ntacl::AccessMask(mask))) {
    return pellix::Fail(pellix::Error(kGateDenied, fmt::format("permission denied on {:?}", "/" + paths[ancestors])));
  }
  return pellix::Ok();
}

std::function<bool(std::string_view)> Gate::ReadableChildren(const pellix::Context& ctx, GateRequest& r,
                                                             const Uuid& drive_id, std::string_view user_id,
                                                             std::string_view folder) {
  auto mode = ModeOf(ctx, r, drive_id);
  if (mode && !mode->managed) return nullptr;
  if (mode && !r.caller) {
    ++r.caller_resolutions;
    r.caller = svc_.ResolveCaller(ctx, user_id);
  }
  if (!mode || !*r.caller) return [](std::string_view) { return false; };
  if ((*r.caller)->principal.is_admin) return nullptr;
  auto readable = svc_.ReadableFilter(ctx, **r.caller, drive_id);
  std::string base(Inner(folder));
  return [readable = std::move(readable), base = std::move(base)](std::string_view name) {
    return readable(base.empty() ? std::string(name) : base + "/" + std::string(name));
  };
}

pellix::Result<std::shared_ptr<DriveView>> Gate::ViewOf(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id,
                                                        std::string_view user_id, const pellix::Context* walk) {
  PX_ASSIGN_OR_RETURN(auto mode, ModeOf(ctx, r, drive_id));
  if (!mode.managed) return std::shared_ptr<DriveView>();
  if (!r.caller) {
    ++r.caller_resolutions;
    r.caller = svc_.ResolveCaller(ctx, user_id);
  }
  if (!*r.caller) return pellix::Fail(r.caller->error());
  if ((*r.caller)->principal.is_admin) return std::shared_ptr<DriveView>();
  return std::make_shared<DriveView>(svc_.MaskReader(walk ? *walk : ctx, **r.caller, drive_id));
}

ntacl::AccessMask DriveView::Locked(const std::string& path) {
  if (auto it = folders_.find(path); it != folders_.end()) return it->second;
  return masks_(path);
}

bool DriveView::TraversableAbove(const std::string& path) {
  // A walk over a whole drive (an archive, a search) passes every folder once: the kept
  // verdicts are bounded and start again when full, the descriptors behind them stay in
  // the service's own cache.
  if (folders_.size() >= kMaxFolderVerdicts) folders_.clear();
  for (const auto& folder : AncestorsOf(path)) {
    auto it = folders_.find(folder);
    if (it == folders_.end()) it = folders_.emplace(folder, masks_(folder)).first;
    if (!it->second.Has(kGateTraverse)) return false;
  }
  return true;
}

bool DriveView::Allows(std::string_view path, std::uint32_t mask) {
  const std::string inner(Inner(path));
  std::lock_guard lock(mu_);
  if (!TraversableAbove(inner)) return false;
  return Locked(inner).Has(ntacl::AccessMask(mask));
}

ntacl::AccessMask DriveView::Mask(std::string_view path) {
  const std::string inner(Inner(path));
  std::lock_guard lock(mu_);
  return Locked(inner);
}

ntacl::AccessMask DriveView::Reach(std::string_view path) {
  const std::string inner(Inner(path));
  std::lock_guard lock(mu_);
  if (!TraversableAbove(inner)) return 0;
  return Locked(inner);
}

std::set<std::string> DriveView::Readable(std::string_view folder, const std::vector<std::string>& names) {
  const std::string base(Inner(folder));
  std::set<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& n : names) {
    if (Locked(base.empty() ? n : base + "/" + n).Has(kGateRead)) out.insert(n);
  }
  return out;
}

WalkFilters WalkFiltersOf(std::shared_ptr<DriveView> view, bool deny_all) {
  WalkFilters f;
  if (deny_all) {
    f.filter = [](const std::string&, const std::vector<std::string>&) { return std::optional<std::set<std::string>>(std::set<std::string>{}); };
    f.traversable = [](const std::string&) { return false; };
    f.selectable = [](const std::string&) { return false; };
    return f;
  }
  if (!view) return f;
  f.filter = [view](const std::string& folder, const std::vector<std::string>& names) {
    return std::optional<std::set<std::string>>(view->Readable(folder, names));
  };
  f.traversable = [view](const std::string& folder) { return view->Allows(folder, kGateRead | kGateTraverse); };
  f.selectable = [view](const std::string& path) { return view->Allows(path, kGateRead); };
  return f;
}

}  // namespace tavix::acl
