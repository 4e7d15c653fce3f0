/*
 * Answers two capability questions and keeps the answers: iSCSI support from a chain of host
 * checks, and kernel features from a build configuration file. IsSupportISCSI stores its verdict,
 * yes or no, on the first call, while IsSupported stores only a successful read and so repeats a
 * failed one. Both hold the object's mutex for the whole call, host checks and file reading
 * included, so concurrent callers wait for each other.
 */
#include "internal/features/features.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavix::features {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::string_view kRtslibLowest = "2.1.75";

// A '\r' is dropped at the end only, so a file with CRLF line endings still gives the values "y"
// and "m".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

AppFeatures::AppFeatures(pellix::logger::LoggerPtr log, std::string file_system_type, utils::HostTools tools)
    : log_(std::move(log)), fs_type_(std::move(file_system_type)), tools_(std::move(tools)) {}

bool AppFeatures::IsSupportISCSI() {
  std::lock_guard lock(mu_);
  if (iscsi_) return *iscsi_;
  log_->Info("feature: checking iSCSI support");
  const std::string no = "feature: iSCSI functionality is not supported on this system: ";
  // The chain stops at the first check that fails, so the log names one cause even when several
  // apply.
  if (fs_type_ != "ZFS") {
    log_->Warn("{}file system is not ZFS", no);
    iscsi_ = false;
  } else if (!tools_.CheckKernelModule("target_core_mod")) {
    log_->Warn("{}target_core_mod kernel module not available", no);
    iscsi_ = false;
  } else if (!tools_.CheckDebianPackageInstalled("targetcli-fb")) {
    log_->Warn("{}targetcli-fb is not installed", no);
    iscsi_ = false;
  } else if (!tools_.CheckDebianPackageVersion("python3-rtslib-fb", std::string(kRtslibLowest))) {
    log_->Warn("{}python3-rtslib-fb is not installed at least version {}", no, kRtslibLowest);
    iscsi_ = false;
  } else {
    log_->Info("feature: iSCSI is supported");
    iscsi_ = true;
  }
  return *iscsi_;
}

std::map<std::string, bool> ParseKernelConfig(std::string_view text) {
  std::map<std::string, bool> marks;
  for (std::size_t from = 0; from < text.size();) {
    auto at = text.find('\n', from);
    std::string_view line = text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    // Measured before trimming. Marks from earlier lines are still returned, and a line of exactly
    // 65536 bytes is still read.
    if (line.size() > kMaxLine) break;
    from = at == std::string_view::npos ? text.size() : at + 1;
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = Trim(line.substr(0, eq));
    const auto value = Trim(line.substr(eq + 1));
    // No entry is ever stored as false, so presence alone means enabled, and a later "=n" does not
    // undo an earlier "=y".
    if (name == "CONFIG_ECRYPT_FS" && (value == "y" || value == "m")) marks["encryption"] = true;
  }
  return marks;
}

FirmwareFeatureChecker::FirmwareFeatureChecker(std::string path) : path_(std::move(path)) {
  std::lock_guard lock(mu_);
  (void)Read();  // a failure is reported on use, and the file read again then
}

// Call with mu_ held, since it writes marks_ and parsed_. An empty file counts as read and gives
// no marks.
pellix::Status FirmwareFeatureChecker::Read() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return pellix::Failf("open {}: {}", path_, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  marks_ = ParseKernelConfig(text.str());
  parsed_ = true;
  return pellix::Ok();
}

pellix::Result<bool> FirmwareFeatureChecker::IsSupported(std::string_view feature) {
  std::lock_guard lock(mu_);
  if (!parsed_) {
    if (auto st = Read(); !st) return pellix::Fail(st.error());  // read again next time
  }
  // Checked after the read, so an unknown name gets the read failure while the file cannot be
  // read.
  if (feature != "encryption") return pellix::Fail(pellix::Error(kUnknownFeature));
  return marks_.contains("encryption");
}

}  // namespace tavix::features
