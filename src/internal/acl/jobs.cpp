// Update and replace jobs: a node's explicit entries changed and the change carried down
// its subtree as a background job with progress, per-item failures in an error list and
// one terminal status.
#include <sys/stat.h>

#include <map>
#include <set>

#include "internal/acl/service.h"
#include "internal/acl/subtree.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl {

namespace {

using pellix::Context;

constexpr std::int64_t kFlushEvery = 1000;

std::string WireKey(const ntacl::ACE& ace) { return ntacl::WireACEKey(ace.sid, ace.type, ace.mask, ace.flags); }

}  // namespace

std::string ACEKey(const ntacl::ACE& ace) {
  return fmt::format("{}|{}|{:#x}|{}", static_cast<int>(ace.type), static_cast<int>(ace.flags.bits), ace.mask.bits,
                     ace.sid.String());
}

bool ACEsEqual(const std::vector<ntacl::ACE>& a, const std::vector<ntacl::ACE>& b) {
  if (a.size() != b.size()) return false;
  std::multiset<std::string> ka, kb;
  for (const auto& x : a) ka.insert(ACEKey(x));
  for (const auto& x : b) kb.insert(ACEKey(x));
  return ka == kb;
}

WriteOption OnSucceeded(std::function<void(const Ref&)> fn) {
  return [fn = std::move(fn)](WriteOptions& o) { o.on_succeeded = fn; };
}

WriteOption WithRemovals(std::vector<ntacl::ACE> aces) {
  return [aces = std::move(aces)](WriteOptions& o) { o.removals = aces; };
}

// --- admission ---

pellix::Result<Uuid> CoreService::UpdateChildren(const Context& ctx, const Ref& ref, std::vector<ntacl::ACE> aces,
                                                 const Uuid& created_by, const std::vector<WriteOption>& opts) {
  PX_TRY(CheckAvailable(ref.drive_id));
  return EnqueueUpdateJob(ctx, std::move(aces), "drive", opts, ref, created_by);
}

pellix::Result<Uuid> CoreService::ReplaceChildren(const Context& ctx, const Ref& ref, std::vector<ntacl::ACE> aces,
                                                  const Uuid& created_by, const std::vector<WriteOption>& opts) {
  PX_TRY(CheckAvailable(ref.drive_id));
  return Admit(ctx, JobType(kJobACLReplace), std::move(aces), "drive", opts, ref, created_by);
}

pellix::Result<Uuid> CoreService::EnqueueUpdateJob(const Context& ctx, std::vector<ntacl::ACE> aces, std::string_view source,
                                                   const std::vector<WriteOption>& opts, const Ref& ref,
                                                   const Uuid& created_by) {
  return Admit(ctx, JobType(kJobACLUpdate), std::move(aces), source, opts, ref, created_by);
}

pellix::Result<Uuid> CoreService::Admit(const Context& ctx, JobType type, std::vector<ntacl::ACE> aces, std::string_view source,
                                        const std::vector<WriteOption>& opts, const Ref& ref, const Uuid& created_by) {
  std::lock_guard lock(enqueue_mu_);
  PX_ASSIGN_OR_RETURN(auto busy, InFlightFor(ctx, ref));
  if (busy) return pellix::Fail(NewError(kBusy, "another ACL write is already in progress for this path"));
  WriteOptions wo;
  for (const auto& o : opts) o(wo);
  return QueueWriteJob(ctx, std::move(type), std::move(aces), source, std::move(wo), ref, created_by);
}

pellix::Result<Uuid> CoreService::QueueWriteJob(const Context& ctx, JobType type, std::vector<ntacl::ACE> aces,
                                                std::string_view source, WriteOptions wo, const Ref& ref,
                                                const Uuid& created_by) {
  Job job;
  job.type = type;
  job.drive_id = ref.drive_id;
  job.file_path = ref.file_path;
  job.target_type = JobTargetType(ctx, ref);
  job.created_by = created_by;
  job.source = std::string(source);
  job.status = RunStatus(kStatusInProgress);
  job.started_at = tvorm::Now();
  PX_TRY(d_.store->CreateJob(ctx, job));
  const Uuid id = job.id;
  const bool replace = type == kJobACLReplace;
  auto task = std::make_shared<FuncTask>(
      fmt::format("{}:{}", type, tvorm::ToString(id)),
      [this, id, ref, aces = std::move(aces), wo = std::move(wo), replace](const Context& task_ctx) {
        return RunWriteJob(task_ctx, id, ref, aces, wo, replace);
      });
  if (auto st = tasks_.Add(task); !st) {
    if (auto done = d_.store->FinishJob(ctx, id, kStatusFailed, CodeOf(st.error()), ""); !done) {
      d_.logger->Error("acl: finish job {}: {}", tvorm::ToString(id), done.error());
    }
    return pellix::Fail(std::move(st).error());
  }
  return id;
}

std::string CoreService::JobTargetType(const Context& ctx, const Ref& ref) {
  if (ref.file_path.empty()) return std::string(kTargetDrive);
  auto where = drives_->Resolve(ctx, ref);
  if (!where) return "";
  struct stat st{};
  if (::lstat(where->fs_path.c_str(), &st) != 0) {
    d_.logger->Warn("acl: stat job target {}: {}", where->fs_path, std::strerror(errno));
    return "";
  }
  return std::string(S_ISDIR(st.st_mode) ? kTargetFolder : kTargetFile);
}

// --- the payload ---

pellix::Result<std::vector<ntacl::ACE>> CoreService::UnmanagedExplicit(const Context& ctx, const std::vector<ntacl::ACE>& aces,
                                                                       const Ref& ref) {
  PX_ASSIGN_OR_RETURN(auto where, drives_->Resolve(ctx, ref));
  auto current = d_.smb->Get(ctx, where.target);
  if (!current) return pellix::Fail(pellix::Wrapf(std::move(current).error(), "read current ACL to preserve unmanaged entries"));
  std::set<std::string> requested;
  for (const auto& a : aces) requested.insert(ACEKey(a));
  std::map<std::string, bool> managed;  // by SID text
  std::vector<ntacl::ACE> out;
  for (const auto& ace : current->dacl.aces) {
    if (!ace.flags.IsExplicit() || requested.contains(ACEKey(ace))) continue;
    const std::string sid = ace.sid.String();
    auto it = managed.find(sid);
    if (it == managed.end()) {
      auto cls = ClassifySIDForWrite(ctx, ace.sid);
      if (!cls) return pellix::Fail(pellix::Wrapf(std::move(cls).error(), "classify on-disk ACE for preserve"));
      it = managed.emplace(sid, cls->cls != SIDWriteClass::kUnmanaged).first;
    }
    if (!it->second) out.push_back(ace);
  }
  return out;
}

pellix::Result<std::vector<ntacl::ACE>> CoreService::WithUnmanagedPreserved(const Context& ctx,
                                                                            const std::vector<ntacl::ACE>& aces,
                                                                            const std::vector<ntacl::ACE>& removals,
                                                                            const Ref& ref) {
  PX_ASSIGN_OR_RETURN(auto preserved, UnmanagedExplicit(ctx, aces, ref));
  std::map<std::string, int> drop;
  for (const auto& r : removals) ++drop[WireKey(r)];
  std::vector<ntacl::ACE> out = aces;
  for (auto& p : preserved) {
    if (auto it = drop.find(WireKey(p)); it != drop.end() && it->second > 0) {
      --it->second;
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

pellix::Status CoreService::SetTargetDACL(const Context& ctx, const std::vector<ntacl::ACE>& payload, const Ref& ref) {
  PX_ASSIGN_OR_RETURN(auto where, drives_->Resolve(ctx, ref));
  PX_ASSIGN_OR_RETURN(auto current, d_.smb->Get(ctx, where.target));
  std::vector<ntacl::ACE> entries = payload;
  for (const auto& ace : current.dacl.aces) {
    if (!ace.flags.IsExplicit()) entries.push_back(ace);
  }
  auto sd = DACLOnly(ntacl::CanonicalDACL(entries));
  if (current.control.Has(ntacl::SDControl(ntacl::kDACLProtected))) {
    sd.control = ntacl::SDControl(static_cast<std::uint16_t>(sd.control.bits | ntacl::kDACLProtected));
  }
  PX_TRY(d_.smb->Set(ctx, where.target, sd, {}));
  sd_cache_.Invalidate(where.fs_path);
  return pellix::Ok();
}

// --- running ---

void CoreService::FinishWriteJob(const Context& ctx, const Uuid& id, std::string_view type, std::string_view status,
                                 std::string_view code, std::string_view list) {
  if (auto st = d_.store->FinishJob(ctx, id, status, code, list); !st) {
    d_.logger->Error("acl: finish {} job {}: {}", type, tvorm::ToString(id), st.error());
  }
  PublishJob(JobEvent::Kind::kTerminal, id);
}

pellix::Status CoreService::RunWriteJob(const Context& ctx, const Uuid& job_id, const Ref& ref,
                                        const std::vector<ntacl::ACE>& aces, const WriteOptions& opts, bool replace) {
  const std::string_view type = replace ? kJobACLReplace : kJobACLUpdate;
  const std::string id = tvorm::ToString(job_id);
  auto fatal = [&](pellix::Error err) -> pellix::Status {
    auto [status, code] = TerminalStatus(0, &err);
    FinishWriteJob(ctx, job_id, type, status, code, "");
    return pellix::Fail(std::move(err));
  };

  auto preserved = WithUnmanagedPreserved(ctx, aces, opts.removals, ref);
  if (!preserved) return fatal(std::move(preserved).error());
  auto payload = ApplyAdminFloor(ctx, std::move(*preserved), ref);
  if (!payload) return fatal(std::move(payload).error());
  if (!replace) {
    if (!payload->empty()) {
      if (auto st = SetTargetDACL(ctx, *payload, ref); !st) return fatal(std::move(st).error());
    }
    PublishJob(JobEvent::Kind::kProgress, job_id);
  }

  auto errors = NewJobErrorRecorder(ctx, *d_.store, job_id, ref.drive_id, d_.logger);
  std::atomic<std::int64_t> failed{0};
  std::int64_t flushed = 0;
  std::int64_t total = 0;
  auto walk = [&]() -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto where, drives_->Resolve(ctx, ref));
    PX_ASSIGN_OR_RETURN(auto root, drives_->Resolve(ctx, Ref{ref.drive_id, "", ref.is_trash}));
    // The subtree is counted below the drive's own folder, never through a link.
    PX_ASSIGN_OR_RETURN(auto tree, WalkSubtreeAt(root.fs_path, where.target.rel_path));
    tree.each([&](const SubtreeNode&) {
      ++total;
      return true;
    });
    PX_TRY(EnsureSpaceForNodes(where.fs_path, total));
    // The total is known before the first write: it is stored once, and each flush then
    // writes the progress alone.
    if (auto st = d_.store->SetJobTotal(ctx, job_id, total); !st) {
      d_.logger->Warn("acl: job {} flush total: {}", id, st.error());
    }
    std::vector<SetOption> set = {
        [](SetOptions& o) { o.propagate = true; },
        [replace](SetOptions& o) { o.replace = replace; },
        [&](SetOptions& o) {
          o.progress = [&](std::int64_t processed) {
            if (processed - flushed < kFlushEvery && processed != total) return;
            flushed = processed;
            if (auto st = d_.store->SetJobProgress(ctx, job_id, processed); !st) {
              d_.logger->Warn("acl: job {} flush progress: {}", id, st.error());
            }
            PublishJob(JobEvent::Kind::kProgress, job_id);
          };
        },
        [&](SetOptions& o) {
          o.on_fail = [&](std::string_view path, const pellix::Error& err) {
            errors->Record(path, err);
            ++failed;
            return true;
          };
        }};
    auto st = d_.smb->Set(ctx, where.target, DACLOnly(*payload), set);
    sd_cache_.InvalidateSubtree(where.fs_path);
    // Failures of single items are in the error list already; only the rest is fatal.
    if (!st && pellix::DetailOf<PartialWriteError>(st.error()) == nullptr) return st;
    return pellix::Ok();
  };
  auto st = walk();
  const pellix::Error* err = st ? nullptr : &st.error();
  auto [status, code] = TerminalStatus(failed.load(), err);
  const std::string list = CloseErrorRecorder(*errors, job_id, status, d_.logger);
  if (ref.file_path.empty() && err == nullptr) {
    ProjectRootToRBAC(ctx, *payload, ref.drive_id);
    PurgeComposedTrash(ctx, ref.drive_id);
  }
  FinishWriteJob(ctx, job_id, type, status, code, list);
  if (opts.on_succeeded && status != kStatusFailed) opts.on_succeeded(ref);
  return st;
}

}  // namespace tavix::acl
