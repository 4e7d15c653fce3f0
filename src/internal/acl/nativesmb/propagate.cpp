#include "internal/acl/nativesmb/propagate.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/acl/errors.h"
#include "internal/acl/nativesmb/nativesmb.h"
#include "pellix/logger/logger.h"

namespace tavix::acl::nativesmb {

namespace {

constexpr std::uint16_t kControl = 0x8504;
constexpr std::uint16_t kControlProtected = 0x9504;

ntacl::SecurityDescriptor Built(std::vector<ntacl::ACE> aces, bool is_protected) {
  ntacl::SecurityDescriptor sd;
  sd.revision = 1;
  sd.control = is_protected ? kControlProtected : kControl;
  sd.dacl.revision = 2;
  sd.dacl.aces = ntacl::CanonicalDACL(aces);
  return sd;
}

std::string ParentKey(std::string_view path) {
  const std::string key = RelKey(path);
  const auto slash = key.rfind('/');
  return slash == std::string::npos ? "" : key.substr(0, slash);
}

}  // namespace

std::string RelKey(std::string_view path) { return CleanRooted(path).substr(1); }

Target ParentTarget(const Target& target) {
  const std::string parent = ParentKey(target.rel_path);
  return {target.server, target.share, "/" + parent};
}

bool AlreadyFinal(const ntacl::SecurityDescriptor& current, const ntacl::SecurityDescriptor& wanted) {
  if (!current.control.Has(ntacl::kDACLAutoInherited) || current.control.Has(ntacl::kDACLProtected)) return false;
  const auto& a = current.dacl.aces;
  const auto& b = wanted.dacl.aces;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].flags != b[i].flags || a[i].mask != b[i].mask || a[i].sid != b[i].sid) return false;
  }
  return true;
}

pellix::Status PropagateSubtree(const pellix::Context& ctx, SDStore& store, const WalkFn& walk, const Target& target,
                                const std::vector<ntacl::ACE>& aces, const SetOptions& opts,
                                const pellix::logger::LoggerPtr& log) {
  auto tree = walk(target);
  if (!tree) return pellix::Fail(pellix::Wrapf(tree.error(), "nativesmb: enumerate subtree {:?}", target.rel_path));
  PX_ASSIGN_OR_RETURN(auto current, store.Get(ctx, target));
  std::vector<ntacl::ACE> entries;
  for (const auto& ace : aces) {
    if (ace.flags.IsExplicit()) entries.push_back(ace);
  }
  const bool is_protected = current.control.Has(ntacl::kDACLProtected);
  const std::string target_key = RelKey(target.rel_path);
  if (!target_key.empty() && !is_protected) {
    PX_ASSIGN_OR_RETURN(auto parent, store.Get(ctx, ParentTarget(target)));
    for (auto& ace : ntacl::InheritFrom(parent, tree->target_is_dir)) entries.push_back(std::move(ace));
  }
  const auto top = Built(std::move(entries), is_protected);
  PX_TRY(store.SetSD(ctx, target, top));

  std::map<std::string, ntacl::SecurityDescriptor> final_sds;
  std::set<std::string> skipped;
  if (tree->target_is_dir) final_sds.emplace(target_key, top);
  std::int64_t processed = 0, failed = 0;
  std::optional<pellix::Error> first_err;
  std::optional<pellix::Error> stopped;

  tree->each([&](const SubtreeNode& node) {
    if (ctx.Done()) {
      stopped = ctx.Err();
      return false;
    }
    ++processed;
    if (opts.progress) opts.progress(processed);
    const Target child{target.server, target.share, node.rel};
    const std::string key = RelKey(node.rel);
    auto record = [&](const ntacl::SecurityDescriptor& sd) {
      if (node.is_dir) final_sds.insert_or_assign(key, sd);
    };
    auto skip = [&] {
      if (node.is_dir) skipped.insert(key);
    };
    auto fail = [&](pellix::Error err) {
      if (opts.on_fail && !opts.on_fail(node.rel, err)) return;
      ++failed;
      if (!first_err) first_err = std::move(err);
    };
    auto write = [&](const ntacl::SecurityDescriptor& wanted) {
      auto st = store.SetSD(ctx, child, wanted);
      if (!st && IsNotFound(st.error())) return skip();
      if (!st) fail(st.error());
      record(wanted);
    };

    const auto parent = final_sds.find(ParentKey(node.rel));
    if (parent == final_sds.end()) {
      if (skipped.contains(ParentKey(node.rel))) {
        skip();
      } else {
        fail(pellix::Errorf("parent SD of {:?} unavailable", node.rel));
      }
      return true;
    }
    if (opts.replace) {
      write(Built(ntacl::InheritFrom(parent->second, node.is_dir), false));
      return true;
    }
    auto cur = store.Get(ctx, child);
    if (!cur) {
      if (IsNotFound(cur.error())) {
        skip();
      } else {
        fail(cur.error());
      }
      return true;
    }
    if (cur->control.Has(ntacl::kDACLProtected)) {
      skip();
      return true;
    }
    auto wanted = ntacl::Compose(*cur, parent->second, node.is_dir);
    wanted.revision = 1;
    wanted.control = kControl;
    wanted.dacl.revision = 2;
    wanted.owner = {};
    wanted.group = {};
    wanted.sacl = {};
    if (AlreadyFinal(*cur, wanted)) {
      record(wanted);
    } else {
      write(wanted);
    }
    return true;
  });
  if (stopped) return pellix::Fail(*stopped);
  if (failed == 0) return pellix::Ok();
  if (log) {
    log->Warn("acl: propagate share={} rel={} replace={} processed={} failed={} firstErr={}", target.share,
              target.rel_path, opts.replace, processed, failed, first_err ? first_err->message() : "");
  }
  return pellix::Fail(NewError(kInternal,
                               fmt::format("nativesmb: propagate {:?}: {} of {} descendants not updated", target.rel_path,
                                           failed, processed),
                               NewPartialWriteError(failed, processed)));
}

}  // namespace tavix::acl::nativesmb
