/*
 * Fetches snapshot space figures for drives, and makes and reads the names used for deferred
 * deletion. The figure calls turn names into folder paths and all go through RequestCoverage,
 * which holds the one retry loop. A single path takes the first record of the answer; many drives
 * are grouped by pool and matched to their records by position. The name functions share no state
 * with this: one joins its parts with underscores, the other splits on them and accepts more
 * spellings of the drive id than the first writes.
 */
#include "internal/tvdc/snapshot/snapshot.h"

#include <fmt/format.h>

#include "internal/tvpath/drivepath.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::tvdc::snapshot {

namespace {

class ClientSource final : public CoverageSource {
 public:
  explicit ClientSource(std::shared_ptr<drive_config::client::Client> client) : client_(std::move(client)) {}
  pellix::Result<std::vector<Coverage>> SnapshotCoverage(const pellix::Context& ctx,
                                                         const std::vector<std::string>& paths) override {
    PX_ASSIGN_OR_RETURN(auto records, client_->DriveSnapshotCoverageGet(ctx, paths));
    std::vector<Coverage> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back({r.protected_space_bytes, r.unprotected_space_bytes});
    return out;
  }

 private:
  std::shared_ptr<drive_config::client::Client> client_;
};

model::SnapshotStorageInfo Info(const Coverage& c) { return {c.protected_bytes, c.unprotected_bytes}; }

pellix::Result<model::SnapshotStorageInfo> Single(const pellix::Context& ctx, CoverageSource& source,
                                                  const std::string& path, const RetryPolicy& policy) {
  PX_ASSIGN_OR_RETURN(auto list, RequestCoverage(ctx, source, {path}, policy));
  // An empty list is a successful answer, so it has not been retried; it becomes an error only
  // here.
  if (list.empty()) return pellix::Fail(pellix::Error(kMissingCoverage));
  return Info(list.front());
}

// One request per pool, in the order the drives were given within each pool.
pellix::Result<std::map<std::string, model::SnapshotStorageInfo>> Many(
    const pellix::Context& ctx, CoverageSource& source, const std::vector<std::string>& names,
    pellix::Result<tvpath::DrivePathPtr> (*resolve)(std::string_view), const RetryPolicy& policy) {
  // The two lists run in parallel: index i is the same drive in both, which is how a record finds
  // its name again.
  struct Pool {
    std::vector<std::string> paths;
    std::vector<std::string> names;
  };
  // Sorted by pool id, so the requests go out in that order whatever the order of the names.
  std::map<std::string, Pool> pools;
  for (const auto& name : names) {
    auto dp = resolve(name);
    // Whatever the reason a name does not resolve, it is skipped. If none resolves, no request is
    // made and the result is an empty map.
    if (!dp) continue;
    auto& pool = pools[(*dp)->GetServicePath().StoragePoolID()];
    pool.paths.push_back((*dp)->String());
    pool.names.push_back((*dp)->DriveName());
  }
  std::map<std::string, model::SnapshotStorageInfo> out;
  for (const auto& [id, pool] : pools) {
    PX_ASSIGN_OR_RETURN(auto list, RequestCoverage(ctx, source, pool.paths, policy));
    // Bounded by both lists: two paths answered by one record give one entry, and surplus records
    // are ignored. If a name occurs twice, the later record wins.
    for (std::size_t i = 0; i < list.size() && i < pool.names.size(); ++i) out[pool.names[i]] = Info(list[i]);
  }
  return out;
}

// The drive-id part in any of the usual textual forms of a UUID: the canonical one,
// upper case, in braces, behind "urn:uuid:", or the 32 digits without dashes.
pellix::Result<tvorm::Uuid> LenientUuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // Strictly longer than the prefix, so text[i] stays in range below and something is left after
  // the cut. Only the text is lowered, as kUrn is already in lower case.
  if (text.size() > kUrn.size()) {
    bool urn = true;
    for (std::size_t i = 0; i < kUrn.size(); ++i) urn = urn && std::tolower(static_cast<unsigned char>(text[i])) == kUrn[i];
    if (urn) text.remove_prefix(kUrn.size());
  }
  // Done after the prefix is cut, so a braced id behind "urn:uuid:" is read too.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  if (text.size() == 32) {
    std::string dashed;
    for (std::size_t i = 0; i < 32; ++i) {
      // Dashes before digits 8, 12, 16 and 20 give the canonical groups of 8, 4, 4, 4 and 12.
      if (i == 8 || i == 12 || i == 16 || i == 20) dashed += '-';
      if (text[i] == '-') return pellix::Failf("invalid UUID format");
      dashed += text[i];
    }
    return tvorm::ParseUuid(dashed);
  }
  return tvorm::ParseUuid(text);
}

}  // namespace

std::shared_ptr<CoverageSource> NewClientSource(std::shared_ptr<drive_config::client::Client> client) {
  return std::make_shared<ClientSource>(std::move(client));
}

pellix::Result<std::vector<Coverage>> RequestCoverage(const pellix::Context& ctx, CoverageSource& source,
                                                      const std::vector<std::string>& paths, const RetryPolicy& policy) {
  auto& clock = policy.clock ? *policy.clock : pellix::clock::System();
  // Made anew for each call, so the waits of one request do not lengthen those of the next.
  pellix::clock::Backoff backoff(policy.backoff, clock);
  for (int attempt = 1;; ++attempt) {
    auto got = source.SnapshotCoverage(ctx, paths);
    // Tested after the request: even a policy of zero attempts asks once, and no wait follows the
    // last try.
    if (got || attempt >= policy.attempts) return got;
    const auto wait = backoff.Next();
    // When the waits run out or the context ends during one, the caller gets the source's last
    // failure, not an error about the wait.
    if (!wait || !clock.Sleep(ctx, *wait)) return got;
  }
}

pellix::Result<model::SnapshotStorageInfo> GetDriveSingleSnapshotStorageInfo(const pellix::Context& ctx,
                                                                             CoverageSource& source,
                                                                             const std::string& path,
                                                                             const RetryPolicy& policy) {
  return Single(ctx, source, path, policy);
}

pellix::Result<model::SnapshotStorageInfo> GetPersonalDriveStorageInfo(const pellix::Context& ctx,
                                                                       CoverageSource& source,
                                                                       const std::string& username,
                                                                       const RetryPolicy& policy) {
  PX_ASSIGN_OR_RETURN(auto dp, tvpath::NewPersonalDrivePathByName(username));
  return Single(ctx, source, dp->String(), policy);
}

pellix::Result<std::map<std::string, model::SnapshotStorageInfo>> GetPersonalDrivesStorageInfo(
    const pellix::Context& ctx, CoverageSource& source, const std::vector<std::string>& usernames,
    const RetryPolicy& policy) {
  return Many(ctx, source, usernames, &tvpath::NewPersonalDrivePathByName, policy);
}

pellix::Result<std::map<std::string, model::SnapshotStorageInfo>> GetSharedDrivesStorageInfo(
    const pellix::Context& ctx, CoverageSource& source, const std::vector<std::string>& drive_names,
    const RetryPolicy& policy) {
  return Many(ctx, source, drive_names, &tvpath::NewSharedDrivePathByName, policy);
}

std::string DeferredDeletionName(bool marked, bool personal, const tvorm::Uuid& drive_id) {
  if (drive_id.is_nil()) return {};
  std::string kind = personal ? "user" : "sd";
  // The extra underscore makes a fourth part, and the parser tells a marked name by that count.
  if (marked) kind = "p_" + kind;
  return fmt::format("{}_{}_{}", kind, tvorm::ToString(drive_id), tvorm::ToString(tvorm::NewUuid()));
}

DeferredDeletion ParseDeferredDeletionName(std::string_view name) {
  // At most four parts; the last keeps the rest, underscores included.
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    const auto at = name.find('_');
    if (at == std::string_view::npos) break;
    parts.push_back(name.substr(0, at));
    name.remove_prefix(at + 1);
  }
  parts.push_back(name);
  DeferredDeletion out;
  std::string_view kind, id;
  if (parts.size() == 3) {
    kind = parts[0];
    id = parts[1];
  } else if (parts.size() == 4) {
    // Four parts alone set the mark; the text of parts[0] is not compared.
    out.marked = true;
    kind = parts[1];
    id = parts[2];
  } else {
    return {};
  }
  auto uuid = LenientUuid(id);
  // The mark found above is kept here, while the other fields stay at their defaults.
  if (!uuid || *uuid == tvorm::kNilUuid) return out;  // no drive has the nil id
  out.personal = kind == "user";
  out.drive_id = *uuid;
  out.valid = true;
  return out;
}

}  // namespace tavix::tvdc::snapshot
