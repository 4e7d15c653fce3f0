/*
 * Checks the arguments of LUN and host group operations and lower-cases IQNs. Each Validate runs
 * its field checks in a fixed order and hands back the first failure, so a caller sees one message
 * even when several fields are bad. List checks put the entry's index into the message, and the
 * create and update forms share the same helpers. Normalize is a separate step that does no
 * checking of its own and expects values that Validate has already passed.
 */
#include "internal/iscsi/options.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>


namespace tavix::iscsi {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Both bounds are inclusive and count bytes. A letter outside ASCII fails, because none of its
// UTF-8 bytes is in the accepted ranges.
bool IsNameOfLength(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), IsNameChar);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Compares against ASCII ranges instead of calling std::tolower, so the result does not depend on
// the locale and negative char values are harmless.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string s) {
  for (auto& c : s) c = Lower(c);
  return s;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

pellix::Status ValidateInterfaces(const std::vector<NetworkInterface>& interfaces) {
  if (interfaces.empty()) return pellix::Fail(pellix::Error("at least 1 interface is required"));
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const auto& itf = interfaces[i];
    if (Trim(itf.interface_name).empty()) return pellix::Failf("interfaces[{}].interfaceName cannot be empty", i);
    // Looks only at earlier entries, so the later one of a pair is reported: eth0, eth0 gives
    // interfaces[1]. Names are compared untrimmed, which makes "eth0" and " eth0" different.
    for (std::size_t k = 0; k < i; ++k) {
      if (interfaces[k].interface_name == itf.interface_name)
        return pellix::Failf("interfaces[{}].interfaceName duplicated", i);
    }
    if (itf.port != 0 && itf.port != 3260)
      return std::unexpected(pellix::Wrapf(pellix::Error("invalid port number"), "interfaces[{}].port", i));
  }
  return pellix::Ok();
}

// An empty list passes here, unlike an empty interface list: a host group may have no initiators.
pellix::Status ValidateInitiators(const std::vector<HostInitiator>& initiators) {
  for (std::size_t j = 0; j < initiators.size(); ++j) {
    const auto& ini = initiators[j];
    if (auto st = ValidateHostInitiatorIQN(ini.iqn); !st)
      return std::unexpected(pellix::Wrapf(std::move(st.error()), "hostInitiators[{}].iqn", j));
    if (!IsOSType(ini.os_type))
      return std::unexpected(pellix::Wrapf(
          pellix::Error("osType must be one of: vmware_esxi, windows, windows_failover_cluster, linux, macos, "
                        "citrix_hypervisor, others"),
          "hostInitiators[{}].osType", j));
    for (std::size_t k = 0; k < j; ++k) {
      if (initiators[k].iqn == ini.iqn) return pellix::Failf("hostInitiators[{}].iqn duplicated", j);
    }
  }
  return pellix::Ok();
}

}  // namespace

bool MatchesIQNPattern(std::string_view iqn) {
  if (iqn.find('\n') != std::string_view::npos) return false;
  // "iqn." yyyy "-" mm "."
  if (iqn.size() < 12) return false;
  // The size check above makes the fixed indexes 0 to 11 valid: 0-3 hold "iqn.", 4-7 the year, 8
  // the hyphen, 9-10 the month and 11 the dot.
  if (Lower(iqn[0]) != 'i' || Lower(iqn[1]) != 'q' || Lower(iqn[2]) != 'n' || iqn[3] != '.') return false;
  for (std::size_t i = 4; i < 8; ++i)
    if (!IsDigit(iqn[i])) return false;
  if (iqn[8] != '-' || !IsDigit(iqn[9]) || !IsDigit(iqn[10]) || iqn[11] != '.') return false;
  const std::string_view rest = iqn.substr(12);
  // The colon is searched for only after the first dot of the rest. "org.example:disk1" passes,
  // while "example:disk1" has no dot and fails.
  const auto dot = rest.find('.');
  return dot != std::string_view::npos && rest.find(':', dot + 1) != std::string_view::npos;
}

// The match is exact and case-sensitive, so "Linux" is refused.
bool IsOSType(std::string_view os_type) {
  return std::find(std::begin(kOSTypes), std::end(kOSTypes), os_type) != std::end(kOSTypes);
}

pellix::Status ValidateLUNName(std::string_view name) {
  if (!IsNameOfLength(name, 3, 63))
    return pellix::Fail(pellix::Error("LUN name must be 3-63 characters, alphanumeric + hyphens + underscores + dots only"));
  return pellix::Ok();
}

pellix::Status ValidateHostGroupName(std::string_view name) {
  if (!IsNameOfLength(name, 1, 128))
    return pellix::Fail(pellix::Error("host group name must be 1-128 characters, alphanumeric + hyphens + underscores + dots only"));
  return pellix::Ok();
}

bool HasOnlyIQNChars(std::string_view iqn) {
  return std::all_of(iqn.begin(), iqn.end(), [](char c) { return IsNameChar(c) || c == ':'; });
}

pellix::Status ValidateTargetIQN(std::string_view iqn) {
  // Runs before the pattern check so that an empty IQN gets the length message, not the format
  // one.
  if (iqn.empty() || iqn.size() > 223) return pellix::Fail(pellix::Error("target IQN length must be 1-223 characters"));
  if (!MatchesIQNPattern(iqn) || !HasOnlyIQNChars(iqn))
    return pellix::Fail(pellix::Error("targetIqn must be in format 'iqn.yyyy-mm.naming-authority:unique-name' and max 255 chars"));
  return pellix::Ok();
}

// An empty IQN needs no check of its own, since the pattern demands at least 12 characters.
pellix::Status ValidateHostInitiatorIQN(std::string_view iqn) {
  if (!MatchesIQNPattern(iqn) || !HasOnlyIQNChars(iqn))
    return pellix::Fail(pellix::Error("hostInitiator IQN must be in format 'iqn.yyyy-mm.naming-authority:unique-name'"));
  return pellix::Ok();
}

pellix::Status CreateLunOptions::Validate() const {
  PX_TRY(ValidateLUNName(name));
  if (storage_pool_id.empty()) return pellix::Fail(pellix::Error("empty storagePoolID"));
  if (quota_gb < 1) return pellix::Fail(pellix::Error("quota must be >= 1 GB"));
  // The limit is the signed 64-bit maximum divided by 1000000000, rounded down: 9223372036.
  if (quota_gb > kMaxLunQuotaGB) return pellix::Fail(pellix::Errorf("quota must be <= {} GB", kMaxLunQuotaGB));
  if (provision_type != "thin" && provision_type != "thick")
    return pellix::Fail(pellix::Error("provisionType must be 'thin' or 'thick'"));
  return drive_prop.Validate();
}

pellix::Status UpdateLUNOptions::Validate() const {
  if (name) PX_TRY(ValidateLUNName(*name));
  if (quota_gb && *quota_gb < 1) return pellix::Fail(pellix::Error("quota must be >= 1 GB"));
  if (quota_gb && *quota_gb > kMaxLunQuotaGB) return pellix::Fail(pellix::Errorf("quota must be <= {} GB", kMaxLunQuotaGB));
  // A temporary DriveProp lends its check to the two loose strings. Empty strings pass it, as they
  // stand for unchanged.
  model::DriveProp p;
  p.data_sync = data_sync;
  p.compression_level = compression_level;
  PX_TRY(p.Validate());
  // Presence counts, not content: a host_group_ids that is set but empty is still a change.
  if (!name && !quota_gb && !host_group_ids && data_sync.empty() && compression_level.empty())
    return pellix::Fail(pellix::Error("no changes to update"));
  return pellix::Ok();
}

pellix::Status CreateHostGroupOptions::Validate() const {
  PX_TRY(ValidateHostGroupName(name));
  PX_TRY(ValidateTargetIQN(target_iqn));
  PX_TRY(ValidateInterfaces(interfaces));
  return ValidateInitiators(initiators);
}

void CreateHostGroupOptions::Normalize() {
  target_iqn = ToLower(std::move(target_iqn));
  for (auto& i : initiators) i.iqn = ToLower(std::move(i.iqn));
}

pellix::Status UpdateHostGroupOptions::Validate() const {
  if (name) PX_TRY(ValidateHostGroupName(*name));
  if (target_iqn) PX_TRY(ValidateTargetIQN(*target_iqn));
  if (interfaces) PX_TRY(ValidateInterfaces(*interfaces));
  if (initiators) PX_TRY(ValidateInitiators(*initiators));
  std::vector<std::string_view> groups;
  // These three fields share one entry, so they may be changed together in one update.
  if (name || target_iqn || lun_ids) groups.push_back("name/targetIqn/lunIds");
  if (interfaces) groups.push_back("interfaces");
  if (initiators) groups.push_back("hostInitiators");
  if (enabled) groups.push_back("enabled");
  if (groups.empty()) return pellix::Fail(pellix::Error("no changes to update"));
  // More than one entry is refused, naming the groups in the order pushed above, for example "can
  // not change interfaces, enabled together".
  if (groups.size() > 1) return pellix::Failf("can not change {} together", fmt::join(groups, ", "));
  return pellix::Ok();
}

void UpdateHostGroupOptions::Normalize() {
  // Writes through the optional only when it holds a value, so an absent field stays absent and is
  // not turned into a change.
  if (target_iqn) *target_iqn = ToLower(std::move(*target_iqn));
  if (initiators)
    for (auto& i : *initiators) i.iqn = ToLower(std::move(i.iqn));
}

}  // namespace tavix::iscsi
