// ACL rebase after a restoration: the worker notes, while walking, the top-level items it
// places; after a successful run the inherited ACLs of each landed drive are re-applied to
// them, drive by drive, for the drives whose outcome was a success. Nothing here changes
// the restoration's outcome.
#include "internal/xqsbackup/restore_state.h"

namespace tavix::xqsbackup {

namespace {
bool IsFirstLevelCanonicalPath(const std::string& p) {
  return p.size() > 1 && p.starts_with('/') && p.find('/', 1) == std::string::npos;
}
}  // namespace

void RestoreWorker::State::RecordTopLevelRebaseTarget(const std::string& local, const Uuid& drive,
                                                      const std::string& path, const TreeNode& node) {
  if (!explicit_base.empty()) return;
  const auto& st = cfg.row.scope_type;
  if (st == "task" || st == "drives") {
    if (!IsFirstLevelCanonicalPath(path)) return;
  } else if (st == "items") {
    if (!payload_paths.empty()) {
      auto it = payload_paths.find(drive);
      if (it == payload_paths.end() || !it->second.contains(path)) return;
    }
  } else {
    return;
  }
  if (!top_level_rebase_seen[drive].insert(path).second) return;
  top_level_rebase_targets[drive].push_back({local, node.type == kNodeTypeDir});
}

void RebaseLandedDrives(const pellix::Context& ctx, AclRebaser* rebaser, const RestorationRow& row,
                        const std::map<Uuid, std::vector<RebaseTarget>>& targets,
                        const std::function<std::string(const Uuid&)>& outcome,
                        const pellix::logger::LoggerPtr& log) {
  if (rebaser == nullptr || targets.empty()) return;
  const auto& lg = log ? log : pellix::logger::Discard();
  for (const auto& [drive, list] : targets) {
    if (outcome) {
      const std::string status = outcome(drive);
      if (status != "successful" && status != "partiallySuccessful") {
        lg->Warn("xqsbackup restore: skipping inherited-ACL rebase for drive {} in restoration {}: restore status {}, "
                 "nothing to rebase",
                 tvorm::ToString(drive), tvorm::ToString(row.id), status);
        continue;
      }
    }
    if (list.empty()) continue;
    if (auto st = rebaser->ApplyRebaseToPaths(ctx, list, drive); !st) {
      lg->Warn("xqsbackup restore: failed to rebase inherited ACL for restoration {} drive {}: {}, continuing",
               tvorm::ToString(row.id), tvorm::ToString(drive), st.error());
    }
  }
}

}  // namespace tavix::xqsbackup
