#include "internal/service/nfs/digest.h"

#include <algorithm>
#include <cctype>

namespace tavix::service::nfs {
namespace {

constexpr std::string_view kFailedToResolve = "failed to resolve ";
constexpr std::size_t kMaxLine = 64 * 1024;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The name after the first "failed to resolve " (any case) of a line, up to the next blank.
std::string_view ResolveFailure(std::string_view line) {
  for (std::size_t at = 0; at + kFailedToResolve.size() <= line.size(); ++at) {
    if (!StartsWithNoCase(line.substr(at), kFailedToResolve)) continue;
    auto rest = line.substr(at + kFailedToResolve.size());
    return rest.substr(0, rest.find(' '));
  }
  return {};
}

}  // namespace

ExportfsDigest DigestExportfsResult(const drive_config::client::NFSExportfsResult& result) {
  ExportfsDigest out;
  out.protocol_switch_failed.insert(result.failed_share_ids.begin(), result.failed_share_ids.end());
  out.config_write_failed = !result.config_write_errors.empty();
  std::string_view rest = result.output;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto name = ResolveFailure(line); !name.empty()) out.resolve_hostname_failed.emplace(name);
  }
  return out;
}

std::vector<std::string> NextClientErrorCodes(const std::vector<std::string>& current, const std::string& name,
                                              const ExportfsDigest* digest, bool replace_failed) {
  if (digest) {
    std::vector<std::string> out;
    if (digest->resolve_hostname_failed.contains(name)) out.emplace_back(kResolveHostnameFailed);
    if (digest->config_write_failed) out.emplace_back(kConfigWriteFailed);
    if (replace_failed) out.emplace_back(kInternal);
    return out;
  }
  auto out = current;
  if (replace_failed && std::find(out.begin(), out.end(), kInternal) == out.end()) out.emplace_back(kInternal);
  return out;
}

}  // namespace tavix::service::nfs
