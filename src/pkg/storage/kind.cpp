/*
 * Decides whether storage uses ZFS or Btrfs and remembers the answer for the process. A decision
 * first asks whether ZFS is expected, from the settings or the hardware information file, and only
 * then probes the installed tools through a ZfsDetector. Where ZFS is not expected the answer is
 * Btrfs; where it is expected but unusable the caller gets an error and nothing is remembered, so
 * a later call probes again. The remembered type is shared between threads and guarded by a mutex.
 */
#include "pkg/storage/kind.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"

namespace tavix::pkg::storage {

namespace {

std::mutex type_mu;
std::string file_system_type;  // written once under type_mu, read under it too

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Empty until DecideFileSystemType has succeeded once. The result is a copy, so callers can keep
// it after the lock is released.
std::string GetFileSystemType() {
  std::lock_guard lock(type_mu);
  return file_system_type;
}

// An empty string means undecided, so the next DecideFileSystemType probes again.
void ResetFileSystemTypeForTest() {
  std::lock_guard lock(type_mu);
  file_system_type.clear();
}

std::string HardwareInfoPath(std::string_view host_root) {
  return pellix::path::HostPath(host_root, "/proc/tsrnhal/system.info");
}

// Splits at the first '=', so "a = b=c" gives key "a" with value "b=c". Blank lines, lines
// starting with '#' and lines without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseHardwareInfo(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(Trim(line.substr(0, eq)))] = std::string(Trim(line.substr(eq + 1)));
  }
  return out;
}

// Takes the numbers from the first "zfs-" directly followed by three dotted numbers: "zfs-2.1.5-1"
// gives 2, 1, 5 and full_version "2.1.5", while "zfs-kmod-2.1.5-1" does not match. Output that
// cannot be parsed is logged, not reported as an error.
ZFSVersionInfo ParseZFSVersion(const pellix::logger::Logger& log, std::string_view output) {
  ZFSVersionInfo v;
  v.raw = std::string(Trim(output));
  static const std::regex kPattern(R"(zfs-(\d+)\.(\d+)\.(\d+))");
  std::smatch m;
  if (std::regex_search(v.raw, m, kPattern)) {
    auto num = [](const std::string& s) {
      // from_chars leaves n untouched when the digits overflow an int, so such a part counts as 0.
      int n = 0;
      std::from_chars(s.data(), s.data() + s.size(), n);
      return n;
    };
    v.major = num(m[1]);
    v.minor = num(m[2]);
    v.patch = num(m[3]);
    v.full_version = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  } else {
    log.Warn("could not parse ZFS version from: {}", v.raw);
    // Only full_version is filled here, with the first line that contains "zfs-" and is longer
    // than that prefix, so messages still have something to show.
    std::string_view rest = v.raw;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.find("zfs-") != std::string_view::npos && line.size() > 4) {
        v.full_version = std::string(Trim(line));
        break;
      }
    }
  }
  // 2.0 is refused, 2.1 and 2.2 are accepted, and 2.3 or later is accepted with a warning. Other
  // major versions are refused whatever their minor number.
  if (v.major != 2) {
    log.Warn("ZFS major version {} not supported by KORV (requires 2.x)", v.major);
  } else if (v.minor <= 0) {
    log.Warn("ZFS version {} too old for KORV (requires 2.1.x or 2.2.x)", v.full_version);
  } else if (v.minor <= 2) {
    log.Debug("ZFS version {} is compatible with KORV hardware", v.full_version);
    v.compatible = true;
  } else {
    log.Warn("ZFS version {} newer than tested versions (tested: 2.1.x, 2.2.x)", v.full_version);
    v.compatible = true;
  }
  return v;
}

namespace {

// Answers by running the command line tools; it stores no results, so each call probes the system
// afresh.
class ToolZfsDetector final : public ZfsDetector {
 public:
  ToolZfsDetector(pellix::logger::LoggerPtr log, Tools tools) : log_(std::move(log)), tools_(std::move(tools)) {}

  // Finding the binaries is not enough: both must also run their version command successfully. The
  // first failure ends the check, and its cause goes only to the debug log.
  bool IsZFSAvailable() override {
    if (!tools_.Has("zpool")) {
      log_->Debug("zpool command not found: {}", "not in the tool folders");
      return false;
    }
    if (!tools_.Has("zfs")) {
      log_->Debug("zfs command not found: {}", "not in the tool folders");
      return false;
    }
    if (auto out = Run("zfs", {"version"}); !out.status) {
      log_->Debug("zfs version command failed: {}", out.status.error());
      return false;
    }
    if (auto out = Run("zpool", {"version"}); !out.status) {
      log_->Debug("zpool version command failed: {}", out.status.error());
      return false;
    }
    log_->Debug("ZFS commands are available and functional");
    return true;
  }

  // Collects what it can: a missing or failing tool leaves its part of the result unfilled and the
  // remaining probes still run. Callers must therefore check version before using it.
  ZFSSystemInfo GetSystemInfo() override {
    ZFSSystemInfo info;
    info.zfs_available = tools_.Has("zfs");
    info.zpool_available = tools_.Has("zpool");
    if (info.zfs_available) {
      auto out = Run("zfs", {"version"});
      if (out.status) {
        info.version = ParseZFSVersion(*log_, out.text);
      } else {
        log_->Warn("could not get ZFS version: {}", pellix::Wrap(out.status.error(), "failed to get ZFS version"));
      }
    }
    if (tools_.Has("lsmod")) {
      auto out = Run("lsmod", {});
      if (!out.status) {
        log_->Debug("could not run lsmod: {}", out.status.error());
      } else {
        // The whole line is searched, not just the module name, so a module that lists zfs among
        // its users is collected as well, for example spl.
        ForEachLine(out.text, [&](const std::vector<std::string>& fields, std::string_view line) {
          if (line.find("zfs") != std::string_view::npos && !fields.empty()) info.kernel_modules.push_back(fields[0]);
        });
      }
    }
    if (IsZFSAvailable()) {
      auto out = Run("zpool", {"get", "all"});
      if (!out.status) {
        log_->Debug("could not get zpool properties: {}", out.status.error());
      } else {
        // The second column holds the property name, so "tank feature@lz4_compress active local"
        // adds "feature@lz4_compress". Properties are listed per pool, so a system without pools
        // adds nothing.
        ForEachLine(out.text, [&](const std::vector<std::string>& fields, std::string_view line) {
          if (line.find("feature@") != std::string_view::npos && fields.size() >= 2) {
            info.supported_features.push_back(fields[1]);
          }
        });
      }
    }
    return info;
  }

 private:
  // The 30 seconds apply to each command, not to a whole probe: GetSystemInfo can start five
  // commands, each with a fresh limit.
  Tools::Output Run(std::string_view tool, std::vector<std::string> args) {
    auto [ctx, cancel] = WithOperationTimeout(pellix::Context::Background(), std::chrono::seconds(30));
    auto out = tools_.Combined(ctx, tools_.Direct(tool, std::move(args)));
    cancel();
    return out;
  }

  // Calls f with the whitespace-separated fields and the raw line. A blank line arrives with no
  // fields, so callbacks must check the size before indexing; the line view is valid only as long
  // as text is.
  template <typename F>
  static void ForEachLine(std::string_view text, F&& f) {
    while (!text.empty()) {
      auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      std::vector<std::string> fields;
      std::string_view rest = line;
      while (true) {
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
        if (rest.empty()) break;
        std::size_t end = 0;
        while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
        fields.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
      }
      f(fields, line);
    }
  }

  pellix::logger::LoggerPtr log_;
  Tools tools_;
};

}  // namespace

std::unique_ptr<ZfsDetector> NewZfsDetector(pellix::logger::LoggerPtr log, Tools tools) {
  return std::make_unique<ToolZfsDetector>(std::move(log), std::move(tools));
}

pellix::Status ValidateZFSRequirements(const pellix::logger::Logger& log, ZfsDetector& detector) {
  if (!detector.IsZFSAvailable()) {
    return pellix::Failf("ZFS is not available on this system - ensure ZFS is installed and kernel modules are loaded");
  }
  // Asked only once the tools are known to work, since this runs further commands.
  ZFSSystemInfo info = detector.GetSystemInfo();
  // Tools that answer but whose version cannot be read count as incompatible.
  if (!info.version || !info.version->compatible) {
    return pellix::Failf("ZFS version {} is not compatible with expected version (requires 2.1.x or 2.2.x)",
                         info.version ? info.version->full_version : std::string("unknown"));
  }
  log.Info("ZFS system validation successful:");
  log.Info("  Version: {}", info.version->full_version);
  log.Info("  Compatible: {}", info.version->compatible);
  log.Info("  Kernel modules: [{}]", fmt::join(info.kernel_modules, " "));
  log.Info("  Supported features: {}", info.supported_features.size());
  return pellix::Ok();
}

// Forcing ZFS skips the hardware check entirely. Otherwise only a matching system id counts, and
// an unreadable file means not expected rather than an error.
bool IsExpectedZFS(const pellix::logger::Logger& log, const Settings& settings) {
  log.Info("storage configuration: forceZFS={}", settings.force_zfs);
  if (settings.force_zfs) return true;
  auto text = pellix::fileio::ReadFile(HardwareInfoPath(settings.host_root), 1 << 20);
  if (!text) {
    log.Warn("failed to read system info file: {}", text.error());
    return false;
  }
  auto info = ParseHardwareInfo(*text);
  std::int64_t id = 0;
  if (auto it = info.find("systemid"); it != info.end()) {
    const std::string& raw = it->second;
    auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id, 16);
    // The value must be hexadecimal to its last character, without a prefix: "1f" gives 31, but
    // "0x1f" stops at the x and is refused. The id is reset because from_chars has already stored
    // the part before the bad character.
    if (ec != std::errc() || ptr != raw.data() + raw.size() || raw.empty()) {
      log.Warn("failed to parse systemid {}: {}", raw,
               ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
      id = 0;
    }
  }
  auto shortname = info.contains("shortname") ? info.at("shortname") : std::string();
  log.Info("detected {} hardware (SysID: {}), expected ZFS={}", shortname, id, settings.force_zfs);
  return id == kZfsModelSystemID;
}

// Both conditions matter: ZFS forced on another model has the right storage kind but still gives
// false.
bool WormSupported(std::string_view storage_kind, std::int64_t sysid) {
  return storage_kind == kFileSystemZFS && sysid == kZfsModelSystemID;
}

// False means ZFS is not expected here, and the tools are not run. An error means it is expected
// but cannot be used, so the two must not be treated alike.
pellix::Result<bool> IsSupportZFS(const pellix::logger::Logger& log, const Settings& settings, ZfsDetector& detector) {
  if (!IsExpectedZFS(log, settings)) return false;
  if (auto st = ValidateZFSRequirements(log, detector); !st) {
    auto err = pellix::Wrap(st.error(), "validate ZFS requirements failed");
    log.Error("{}", err);
    return pellix::Fail(std::move(err));
  }
  return true;
}

pellix::Result<std::string> DecideFileSystemType(const pellix::logger::Logger& log, const Settings& settings,
                                                 ZfsDetector& detector) {
  std::string type = GetFileSystemType();
  if (type.empty()) {
    PX_ASSIGN_OR_RETURN(bool zfs, IsSupportZFS(log, settings, detector));
    type = std::string(zfs ? kFileSystemZFS : kFileSystemBtrfs);
    // The probe above runs without the lock, so readers are not held up by slow tools. Two first
    // callers may both probe; the first to get here stores its type and the other returns that
    // stored one, so all callers agree.
    std::lock_guard lock(type_mu);
    if (file_system_type.empty()) file_system_type = type;
    type = file_system_type;
  }
  return type;
}

}  // namespace tavix::pkg::storage
