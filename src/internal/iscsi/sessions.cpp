// Who is connected right now, read from the kernel target afresh on every call, and the
// console's interfaces behind the portals.
#include <algorithm>
#include <map>
#include <set>

#include "internal/iscsi/helpers.h"
#include "internal/iscsi/iscsi_service.h"
#include "internal/iscsi/sessions.h"

namespace tavix::iscsi {
namespace {

using detail::Trim;

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 127 may be.
std::string Lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An unset lister gives an empty map. Interfaces that are down or have no address are left out,
// and when two share a key the later one wins.
std::map<std::string, utils::NetworkInterface> Select(const InterfaceLister& list, bool by_address) {
  std::map<std::string, utils::NetworkInterface> out;
  if (!list) return out;
  for (auto& n : list()) {
    if (!n.connected || n.address.empty()) continue;
    const std::string key = by_address ? n.address : n.interface_name;
    out[key] = n;
  }
  return out;
}

}  // namespace

std::map<std::string, utils::NetworkInterface> GetIPNetIfaceMap(const InterfaceLister& list) { return Select(list, true); }
std::map<std::string, utils::NetworkInterface> GetNetIfaceIPMap(const InterfaceLister& list) { return Select(list, false); }

pellix::Result<SessionInfo> ParseSessionLine(std::string_view line, const std::string& target_iqn,
                                             const std::string& initiator_iqn) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto at = line.find(',', start);
    parts.push_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 2) {
    return pellix::Fail(pellix::Errorf("invalid session info format: {}", line));
  }
  std::string remote, local;
  for (auto p : parts) {
    if (p.starts_with("Remote=")) {
      remote = std::string(p.substr(7));
    } else if (p.starts_with("Local=")) {
      local = std::string(p.substr(6));
    }
  }
  if (remote.empty() || local.empty()) {
    return pellix::Fail(pellix::Errorf("incomplete session info: remote={}, local={}", remote, local));
  }
  return SessionInfo{target_iqn, initiator_iqn, remote, local};
}

// Only database failures are returned. A target whose sessions cannot be read is logged and
// skipped, so the list may be partial. On success the optional is always set, even for an empty
// list, and GetActiveLUNInitiators relies on that when it dereferences it.
pellix::Result<std::optional<std::vector<SessionInfo>>> Service::GetAllSessions(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
  auto targets = tvorm::Find(conn, ISCSITargetTable(), "WHERE enabled = $1", true);
  if (!targets) return pellix::Fail(pellix::Wrapf(targets.error(), "failed to get enabled targets"));
  std::vector<SessionInfo> all;
  for (const auto& t : *targets) {
    auto s = GetTargetSessions(ctx, t.iqn);
    if (!s) {
      deps_.logger->Warn("failed to get sessions for target {}: {}", t.iqn, s.error());
      continue;
    }
    all.insert(all.end(), s->begin(), s->end());
  }
  deps_.logger->Debug("found {} active sessions", all.size());
  return std::optional<std::vector<SessionInfo>>(std::move(all));
}

pellix::Result<std::vector<SessionInfo>> Service::GetTargetSessions(const pellix::Context& ctx, const std::string& iqn) {
  auto names = configfs_.GetStaticSessions(ctx, iqn);
  if (!names) return pellix::Fail(pellix::Wrapf(names.error(), "failed to get static sessions"));
  std::set<std::string> seen;
  std::vector<SessionInfo> out;
  for (const auto& name : *names) {
    // GetSessionInfo returns all sessions of an initiator at once, so a name listed twice would
    // otherwise add each of them twice.
    if (name.empty() || !seen.insert(name).second) continue;
    auto s = GetSessionInfo(ctx, iqn, name);
    if (!s) {
      deps_.logger->Warn("failed to get session info for target {}, initiator {}: {}", iqn, name, s.error());
      continue;
    }
    out.insert(out.end(), s->begin(), s->end());
  }
  return out;
}

// Success means at least one session: bad lines are logged and dropped, and if nothing is left the
// call fails. GetTargetSessions turns that failure into a warning and goes on with the next
// initiator.
pellix::Result<std::vector<SessionInfo>> Service::GetSessionInfo(const pellix::Context& ctx, const std::string& iqn,
                                                                 const std::string& initiator) {
  auto text = configfs_.GetSessionInfo(ctx, iqn, initiator);
  if (!text) return pellix::Fail(pellix::Wrapf(text.error(), "failed to get session info"));
  std::vector<SessionInfo> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // For a last line without a newline nl is npos, so substr takes all that remains and the next
    // statement empties rest, which ends the loop.
    const std::string line = Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto s = ParseSessionLine(line, iqn, initiator);
    if (!s) {
      deps_.logger->Warn("failed to parse session line '{}': {}", line, s.error());
      continue;
    }
    out.push_back(std::move(*s));
  }
  if (out.empty()) {
    return pellix::Fail(pellix::Errorf("no valid sessions found for target {}, initiator {}", iqn, initiator));
  }
  return out;
}

pellix::Result<std::vector<ActiveHostInitiator>> Service::GetActiveLUNInitiators(const pellix::Context& ctx,
                                                                                 const Uuid& lun_id) {
  // An empty cache for this one call; a caller asking about several LUNs passes its own to the
  // overload below.
  std::optional<pellix::Result<std::optional<std::vector<SessionInfo>>>> sessions;
  return GetActiveLUNInitiators(ctx, lun_id, sessions);
}

// The sessions argument is a cache the caller may share between LUNs. The first LUN with a mapping
// fills it, and later calls reuse it instead of reading the kernel target again. A failure is
// cached as well, so later mapped LUNs report the same error without a retry. A LUN without
// mappings returns an empty list and leaves the cache alone.
pellix::Result<std::vector<ActiveHostInitiator>> Service::GetActiveLUNInitiators(
    const pellix::Context& ctx, const Uuid& lun_id, std::optional<pellix::Result<std::optional<std::vector<SessionInfo>>>>& sessions) {
  std::vector<ISCSITarget> targets;
  std::vector<ISCSITargetLun> rows;
  {
    // The connection is confined to this block, so it is given up before GetAllSessions acquires
    // its own and one call does not hold two.
    PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
    auto got = tvorm::Find(conn, ISCSITargetLunTable(), "WHERE lun_id = $1", lun_id);
    if (!got) return pellix::Fail(pellix::Wrapf(got.error(), "failed to get target-LUN mappings"));
    rows = std::move(*got);
    if (!rows.empty()) {
      std::vector<Uuid> ids;
      for (const auto& r : rows) ids.push_back(r.target_id);
      auto ts = tvorm::Find(conn, ISCSITargetTable(), "WHERE id = ANY($1)", ids);
      if (!ts) return pellix::Fail(pellix::Wrapf(ts.error(), "failed to get target-LUN mappings"));
      targets = std::move(*ts);
      if (auto st = LoadTargetRelations(conn, targets); !st) {
        return pellix::Fail(pellix::Wrapf(st.error(), "failed to get target-LUN mappings"));
      }
    }
  }
  std::vector<ActiveHostInitiator> out;
  if (rows.empty()) return out;
  if (!sessions) sessions = GetAllSessions(ctx);
  if (!*sessions) return pellix::Fail(pellix::Wrapf(sessions->error(), "failed to get all sessions"));
  std::map<std::string, std::vector<const SessionInfo*>> by_key;
  // The three dereferences go through the cache, the Result and the optional list. The map keeps
  // pointers into that list, so the cache must not change until the loop below is done.
  for (const auto& s : ***sessions) by_key[s.target_iqn + ":" + s.initiator_iqn].push_back(&s);
  for (const auto& r : rows) {
    auto t = std::ranges::find(targets, r.target_id, &ISCSITarget::id);
    if (t == targets.end()) continue;
    for (const auto& acl : t->acls) {
      auto it = by_key.find(t->iqn + ":" + acl.iqn);
      if (it == by_key.end()) continue;
      for (const auto* s : it->second) out.push_back({acl.iqn, acl.os_type, s->remote_address});
    }
  }
  return out;
}

// Sets in_use on each interface through which one of the given initiators is connected. With no
// interfaces or no initiators, or when the sessions cannot be read, the flags keep the values they
// came with. IQNs are compared in lower case on both sides.
pellix::Status Service::FillNetworkInterfaceInUse(const pellix::Context& ctx, const std::string& iqn,
                                                  std::vector<NetworkInterface>& interfaces,
                                                  const std::vector<HostInitiator>& initiators) {
  if (interfaces.empty() || initiators.empty()) return pellix::Ok();
  std::set<std::string> wanted;
  for (const auto& i : initiators) wanted.insert(Lower(i.iqn));
  auto sessions = GetTargetSessions(ctx, iqn);
  if (!sessions) return pellix::Fail(pellix::Wrapf(sessions.error(), "failed to get sessions for target {}", iqn));
  std::set<std::string> local;
  for (const auto& s : *sessions) {
    if (wanted.contains(Lower(s.initiator_iqn))) local.insert(s.local_address);
  }
  for (auto& n : interfaces) n.in_use = local.contains(n.ip);
  return pellix::Ok();
}

}  // namespace tavix::iscsi
