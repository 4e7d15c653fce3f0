/*
 * Decides whether a caller may act on a path of a drive or see it in a listing, by testing access
 * masks obtained from the service. A check first asks for the drive's mode, then resolves the
 * caller, and reads masks only when neither has settled the answer. GateRequest carries the mode,
 * the caller, the mask reader and the listed children from one call to the next, so later checks
 * on the same drive reuse them. Trash paths are judged from batches of composed descriptors
 * instead. DriveView wraps a mask reader behind a mutex, and WalkFiltersOf turns it into the
 * callbacks of a walk.
 */
#include "internal/acl/gate.h"

#include <algorithm>
#include <limits>

namespace tavix::acl {

namespace {

// Only slashes at the two ends go: "/a/b/" becomes "a/b", and "/" becomes "", which stands for the
// root throughout. The result is a view into the argument and must not outlive its buffer.
std::string_view Inner(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

// Root first, the path itself left out: "/a/b/c" gives "", "a", "a/b". The root has nothing above
// it and gives an empty list, so traverse loops over it pass at once.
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

// One drive's mode is kept at a time; asking about another drive replaces it. A failed State call
// stores nothing, so the next call asks again.
pellix::Result<GateRequest::Mode> Gate::ModeOf(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id) {
  if (r.mode && r.drive == drive_id) return *r.mode;
  PX_ASSIGN_OR_RETURN(auto st, svc_.State(ctx, Ref{drive_id, "", false}));
  GateRequest::Mode m{.managed = st.state == State::kACL, .migrating = st.status == Status::kMigrating};
  r.drive = drive_id;
  r.mode = m;
  return m;
}

// A null pointer in a successful result means there is nothing to check, so callers must let the
// request through. A non-null one points into r.caller and lives only as long as that value. The
// user id counts only at the first resolve, so one GateRequest must serve one user.
pellix::Result<const ResolvedCaller*> Gate::CallerToCheck(const pellix::Context& ctx, GateRequest& r,
                                                          const Uuid& drive_id, std::string_view user_id,
                                                          std::uint32_t mask) {
  PX_ASSIGN_OR_RETURN(auto mode, ModeOf(ctx, r, drive_id));
  // Tested before the managed flag, so a migrating drive refuses writes whatever its state. One
  // write bit is enough: a mask that mixes read and write bits is refused too.
  if (mode.migrating && (mask & kGateWriteBits) != 0) {
    return pellix::Fail(NewError(kDriveMigrating, "the drive's permissions are being migrated; try again later"));
  }
  // A read during a migration is not checked: the drive's entries are being rewritten.
  if (!mode.managed || mode.migrating) return static_cast<const ResolvedCaller*>(nullptr);
  // The whole result is kept, failure included: a failed resolve is handed to later checks of this
  // request without another try.
  if (!r.caller) {
    ++r.caller_resolutions;
    r.caller = svc_.ResolveCaller(ctx, user_id);
  }
  if (!*r.caller) return pellix::Fail(r.caller->error());
  if ((*r.caller)->principal.is_admin) return static_cast<const ResolvedCaller*>(nullptr);
  return &**r.caller;
}

// Three answers: nullopt means the names must be judged one by one, an empty function means no
// filtering, and a filter that returns false hides everything. A listing has no way to return an
// error here, so failures turn into the last. After nullopt, r.caller is sure to hold a resolved
// caller, which the listing methods dereference without a test.
std::optional<std::function<bool(std::string_view)>> Gate::ListingDecided(const pellix::Context& ctx, GateRequest& r,
                                                                          const Uuid& drive_id,
                                                                          std::string_view user_id) {
  using Filter = std::function<bool(std::string_view)>;
  auto mode = ModeOf(ctx, r, drive_id);
  if (mode && (!mode->managed || mode->migrating)) return Filter();
  if (mode && !r.caller) {
    ++r.caller_resolutions;
    r.caller = svc_.ResolveCaller(ctx, user_id);
  }
  // The mode has to be tested first: when it failed, r.caller may never have been set.
  if (!mode || !*r.caller) return Filter([](std::string_view) { return false; });
  if ((*r.caller)->principal.is_admin) return Filter();
  return std::nullopt;
}

// The returned reference is to r.masks, so a later call for another drive changes what it refers
// to.
const std::function<ntacl::AccessMask(std::string_view)>& Gate::MasksOf(const pellix::Context& ctx, GateRequest& r,
                                                                        const Uuid& drive_id,
                                                                        const ResolvedCaller& caller) {
  if (!r.masks || r.masks_drive != drive_id) {
    r.reads = svc_.DescriptorReader(ctx, caller, drive_id);
    r.masks = [reads = r.reads](std::string_view path) { return reads(path).mask; };
    r.masks_drive = drive_id;
    // Listed children carry paths but no drive, so they must go when the reader moves to another
    // drive.
    r.listed.reset();
  }
  return r.masks;
}

// For "/a/b.txt" the traverse right is tested on "" and "a", then the asked mask on "a/b.txt". The
// walk goes from the root down and stops at the first refusal, so the error names the topmost
// blocking folder.
pellix::Status Gate::Require(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id, std::string_view user_id,
                             std::string_view path, std::uint32_t mask) {
  PX_ASSIGN_OR_RETURN(const ResolvedCaller* checked, CallerToCheck(ctx, r, drive_id, user_id, mask));
  if (checked == nullptr) return pellix::Ok();
  const auto& masks = MasksOf(ctx, r, drive_id, *checked);
  for (const auto& folder : AncestorsOf(path)) {
    if (!masks(folder).Has(kGateTraverse)) {
      return pellix::Fail(pellix::Error(kGateDenied, fmt::format("permission denied: no traverse right on {:?}", "/" + folder)));
    }
  }
  const std::string item(Inner(path));
  if (!masks(item).Has(ntacl::AccessMask(mask))) {
    return pellix::Fail(pellix::Error(kGateDenied, fmt::format("permission denied on {:?}", "/" + item)));
  }
  return pellix::Ok();
}

// Judges each child by its own mask alone; the folder and those above it are not tested here.
// MasksOf is called for what it leaves in r, and must run before r.listed is set, since it may
// reset it.
std::function<bool(std::string_view)> Gate::ReadableChildren(const pellix::Context& ctx, GateRequest& r,
                                                             const Uuid& drive_id, std::string_view user_id,
                                                             std::string_view folder) {
  if (auto decided = ListingDecided(ctx, r, drive_id, user_id)) return *decided;
  (void)MasksOf(ctx, r, drive_id, **r.caller);
  std::string base(Inner(folder));
  auto listed = std::make_shared<GateRequest::Listed>();
  listed->folder = base;
  // Shared with the filter, which fills it while the listing runs; later calls on this request
  // then find the reads there.
  r.listed = listed;
  // The child's path is written into room kept from child to child.
  return [reads = r.reads, base = std::move(base), listed = std::move(listed),
          path = std::string()](std::string_view name) mutable {
    path.assign(base);
    if (!base.empty()) path.push_back('/');
    path.append(name);
    auto read = reads(path);
    const bool readable = read.mask.Has(ntacl::kReadData);
    // Past the limit a name is still judged, just not remembered. Unreadable names are not
    // remembered either, so a later lookup of one falls back to a fresh read.
    if (readable && listed->items.size() < GateRequest::Listed::kMaxItems) listed->Add(name, std::move(read));
    return readable;
  };
}

// A null view in a successful result means no restriction, and WalkFiltersOf relies on that. No
// mask is passed in, so unlike CallerToCheck this never refuses a migrating drive.
pellix::Result<std::shared_ptr<DriveView>> Gate::ViewOf(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id,
                                                        std::string_view user_id, const pellix::Context* walk) {
  PX_ASSIGN_OR_RETURN(auto mode, ModeOf(ctx, r, drive_id));
  if (!mode.managed || mode.migrating) return std::shared_ptr<DriveView>();
  if (!r.caller) {
    ++r.caller_resolutions;
    r.caller = svc_.ResolveCaller(ctx, user_id);
  }
  if (!*r.caller) return pellix::Fail(r.caller->error());
  if ((*r.caller)->principal.is_admin) return std::shared_ptr<DriveView>();
  // A walk that outlives the request reads through a session of its own.
  if (walk != nullptr) return std::make_shared<DriveView>(svc_.MaskReader(*walk, **r.caller, drive_id));
  return std::make_shared<DriveView>(MasksOf(ctx, r, drive_id, **r.caller));
}

// An empty result means nothing is hidden, not that there were no paths; otherwise there is one
// flag per path, in order. Callers must test for empty before indexing.
pellix::Result<std::vector<bool>> Gate::AttributesHidden(const pellix::Context& ctx, GateRequest& r,
                                                         const Uuid& drive_id, std::string_view user_id,
                                                         const std::vector<std::string>& paths) {
  PX_ASSIGN_OR_RETURN(auto view, ViewOf(ctx, r, drive_id, user_id));
  std::vector<bool> hidden;
  if (!view) return hidden;
  hidden.reserve(paths.size());
  // Children the request's listing filter judged already are not read again.
  GateRequest::Listed* listed = r.masks_drive == drive_id ? r.listed.get() : nullptr;
  for (const auto& p : paths) {
    const CoreService::MaskRead* known = listed != nullptr ? listed->Find(p) : nullptr;
    const ntacl::AccessMask mask = known != nullptr ? known->mask : view->Mask(p);
    hidden.push_back(!mask.Has(ntacl::kReadAttributes));
  }
  return hidden;
}

// Names are packed end to end in one string and each item keeps its offset and size. Duplicates
// may go in; Index merges them.
void GateRequest::Listed::Add(std::string_view name, CoreService::MaskRead read) {
  // The index holds views into the names: it is made again when they move.
  if (names_.size() + name.size() > names_.capacity()) {
    index_.clear();
    indexed_ = 0;
  }
  // Must come before the append, because the current size of names_ is the new name's offset.
  items.push_back(Item{static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(name.size()), std::move(read)});
  names_.append(name);
}

// Takes up only the items added since the last run, starting at indexed_.
void GateRequest::Listed::Index() {
  if (indexed_ == 0) index_.reserve(items.size());
  bool again = false;
  for (std::size_t i = indexed_; i < items.size(); ++i) {
    auto [it, made] = index_.try_emplace(NameOf(items[i]), static_cast<std::uint32_t>(i));
    if (made) continue;
    // Met again: the last read stays, in the first item's place.
    items[it->second].read = std::move(items[i].read);
    // The largest size marks the item for removal below; its read has already been moved out.
    items[i].size = std::numeric_limits<std::uint32_t>::max();
    again = true;
  }
  indexed_ = items.size();
  if (!again) return;
  std::erase_if(items, [](const Item& it) { return it.size == std::numeric_limits<std::uint32_t>::max(); });
  // Removal shifts positions: with a, b, a, c the second a goes and c moves from 3 to 2, so stored
  // positions would be wrong.
  index_.clear();
  for (std::size_t i = 0; i < items.size(); ++i) index_.emplace(NameOf(items[i]), static_cast<std::uint32_t>(i));
  indexed_ = items.size();
}

// Answers only for direct children of the listed folder: with folder "docs", "/docs/a.txt" is
// looked up as "a.txt", while "docs/x/a.txt" gives null. The pointer leads into items and holds
// only until the next Add or Index.
const CoreService::MaskRead* GateRequest::Listed::Find(std::string_view path) {
  const std::string_view inner = Inner(path);
  const std::size_t slash = inner.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : inner.substr(0, slash);
  if (parent != folder) return nullptr;
  const std::string_view name = slash == std::string_view::npos ? inner : inner.substr(slash + 1);
  // The counts differ when names were added since the last indexing or Add dropped the index.
  if (indexed_ != items.size()) Index();
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &items[it->second].read;
}

// Offers the descriptors the listing already read. The returned function shares the list, so it
// stays usable after the request is gone; it gives null for a path not listed.
CoreService::KnownDescriptors Gate::Known(const GateRequest& r, const Uuid& drive_id) {
  if (!r.listed || r.masks_drive != drive_id) return nullptr;
  return [listed = r.listed](std::string_view path) -> std::shared_ptr<const ntacl::SecurityDescriptor> {
    const CoreService::MaskRead* known = listed->Find(path);
    return known != nullptr ? known->sd : nullptr;
  };
}

namespace {

// The caller's masks on trash items, in order, from one batch of composed descriptors (0
// where one cannot be composed); an item (never the trash's root) keeps its owner's
// baseline when `baseline` says so.
std::vector<ntacl::AccessMask> TrashMasks(CoreService& svc, const pellix::Context& ctx, const ResolvedCaller& caller,
                                          const Uuid& drive_id, const std::vector<std::string>& paths,
                                          const std::vector<bool>& baseline) {
  // Zero is the starting value, so a failed batch, a failed item or a result shorter than the
  // paths ends in refusal.
  std::vector<ntacl::AccessMask> out(paths.size(), ntacl::AccessMask(0));
  auto composed = svc.BatchComposedTrashACL(ctx, drive_id, paths);
  if (!composed) return out;
  for (std::size_t i = 0; i < paths.size() && i < composed->size(); ++i) {
    const auto& c = (*composed)[i];
    if (c.err) continue;
    auto mask = eval::Evaluate(c.sd, caller.principal);
    const ntacl::AccessMask got = mask ? *mask : ntacl::AccessMask(0);
    out[i] = baseline[i] && !paths[i].empty() ? svc.ApplyTrashBaseline(got, caller, c.owner) : got;
  }
  return out;
}

// No slash is put before a root child, which keeps the form Inner gives.
std::string JoinedChild(const std::string& base, std::string_view name) {
  return base.empty() ? std::string(name) : base + "/" + std::string(name);
}

}  // namespace

pellix::Status Gate::RequireTrash(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id,
                                  std::string_view user_id, std::string_view path, std::uint32_t mask) {
  PX_ASSIGN_OR_RETURN(const ResolvedCaller* checked, CallerToCheck(ctx, r, drive_id, user_id, mask));
  if (checked == nullptr) return pellix::Ok();
  // Every trash folder above the item and the item, in one batch.
  std::vector<std::string> paths = AncestorsOf(path);
  // Also the item's index: "/a/b" gives "", "a", "a/b", with two ancestors and the item at 2.
  const std::size_t ancestors = paths.size();
  paths.emplace_back(Inner(path));
  std::vector<bool> baseline(paths.size(), false);
  // Only the item may gain from the owner's baseline; folders above it must grant traverse by
  // their composed masks.
  baseline.back() = true;
  const auto masks = TrashMasks(svc_, ctx, *checked, drive_id, paths, baseline);
  for (std::size_t i = 0; i < ancestors; ++i) {
    if (!masks[i].Has(kGateTraverse)) {
      return pellix::Fail(pellix::Error(kGateDenied, fmt::format("permission denied: no traverse right on trash {:?}", "/" + paths[i])));
    }
  }
  if (!masks[ancestors].Has(ntacl::AccessMask(mask))) {
    return pellix::Fail(pellix::Error(kGateDenied, fmt::format("permission denied on trash {:?}", "/" + paths[ancestors])));
  }
  return pellix::Ok();
}

// Each name costs a batch of one; ReadableTrashNames judges many in a single batch. The filter
// copies the context and caller, so it does not need r, but the service must outlive it.
std::function<bool(std::string_view)> Gate::ReadableTrashChildren(const pellix::Context& ctx, GateRequest& r,
                                                                  const Uuid& drive_id, std::string_view user_id,
                                                                  std::string_view folder) {
  if (auto decided = ListingDecided(ctx, r, drive_id, user_id)) return *decided;
  std::string base(Inner(folder));
  return [svc = &svc_, ctx, caller = **r.caller, drive_id, base = std::move(base)](std::string_view name) {
    return TrashMasks(*svc, ctx, caller, drive_id, {JoinedChild(base, name)}, {true})[0].Has(kGateRead);
  };
}

std::optional<std::set<std::string>> Gate::ReadableTrashNames(const pellix::Context& ctx, GateRequest& r,
                                                              const Uuid& drive_id, std::string_view user_id,
                                                              std::string_view folder,
                                                              const std::vector<std::string>& names) {
  if (auto decided = ListingDecided(ctx, r, drive_id, user_id)) {
    // An empty function means no filtering, passed on as nullopt. The only other decided filter
    // refuses everything, hence the empty set without calling it.
    if (!*decided) return std::nullopt;
    return std::set<std::string>();
  }
  const std::string base(Inner(folder));
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& n : names) paths.push_back(JoinedChild(base, n));
  const auto masks = TrashMasks(svc_, ctx, **r.caller, drive_id, paths, std::vector<bool>(paths.size(), true));
  std::set<std::string> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (masks[i].Has(kGateRead)) out.insert(names[i]);
  }
  return out;
}

// Reads an empty result as AttributesHidden does: nothing is hidden.
pellix::Result<std::vector<bool>> Gate::TrashAttributesHidden(const pellix::Context& ctx, GateRequest& r,
                                                              const Uuid& drive_id, std::string_view user_id,
                                                              const std::vector<std::string>& paths) {
  std::vector<bool> hidden;
  PX_ASSIGN_OR_RETURN(auto mode, ModeOf(ctx, r, drive_id));
  if (!mode.managed || mode.migrating || paths.empty()) return hidden;
  if (!r.caller) {
    ++r.caller_resolutions;
    r.caller = svc_.ResolveCaller(ctx, user_id);
  }
  if (!*r.caller) return pellix::Fail(r.caller->error());
  if ((*r.caller)->principal.is_admin) return hidden;
  std::vector<std::string> inner;
  inner.reserve(paths.size());
  // The root must arrive as "", the form by which TrashMasks recognises it and withholds the
  // baseline.
  for (const auto& p : paths) inner.emplace_back(Inner(p));
  const auto masks = TrashMasks(svc_, ctx, **r.caller, drive_id, inner, std::vector<bool>(inner.size(), true));
  hidden.reserve(masks.size());
  for (const auto& m : masks) hidden.push_back(!m.Has(ntacl::kReadAttributes));
  return hidden;
}

// The caller must hold mu_. A mask read here is not stored; folders_ is filled only by
// TraversableAbove.
ntacl::AccessMask DriveView::Locked(std::string_view path) {
  if (auto it = folders_.find(path); it != folders_.end()) return it->second;
  return masks_(path);
}

bool DriveView::TraversableAbove(const std::string& path) {
  // A walk over a whole drive (an archive, a search) passes every folder once: the kept
  // verdicts are bounded and start again when full, the descriptors behind them stay in
  // the service's own cache.
  if (folders_.size() >= kMaxFolderVerdicts) folders_.clear();
  // The limit is tested once per path, so the map can pass it by that path's depth.
  for (const auto& folder : AncestorsOf(path)) {
    auto it = folders_.find(folder);
    if (it == folders_.end()) it = folders_.emplace(folder, masks_(folder)).first;
    if (!it->second.Has(kGateTraverse)) return false;
  }
  return true;
}

// Needs traverse on every folder above as well as the mask on the item itself; the root has none
// above and is judged by its own mask.
bool DriveView::Allows(std::string_view path, std::uint32_t mask) {
  const std::string inner(Inner(path));
  std::lock_guard lock(mu_);
  if (!TraversableAbove(inner)) return false;
  return Locked(inner).Has(ntacl::AccessMask(mask));
}

// The item's own mask, whatever the folders above say; Reach gives 0 when one of them blocks the
// way.
ntacl::AccessMask DriveView::Mask(std::string_view path) {
  std::lock_guard lock(mu_);
  return Locked(Inner(path));
}

ntacl::AccessMask DriveView::Reach(std::string_view path) {
  const std::string inner(Inner(path));
  std::lock_guard lock(mu_);
  if (!TraversableAbove(inner)) return 0;
  return Locked(inner);
}

// Folders above are not tested, so the walk has to ask about the folder itself through Allows.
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
  // Must be tested before the view, because a null view alone leaves the filters unset, meaning no
  // restriction.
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
  // Entering a folder takes both read and traverse on it, while selecting an item takes read
  // alone. The three callbacks share one view, and with it the kept folder masks.
  f.traversable = [view](const std::string& folder) { return view->Allows(folder, kGateRead | kGateTraverse); };
  f.selectable = [view](const std::string& path) { return view->Allows(path, kGateRead); };
  return f;
}

}  // namespace tavix::acl
