#include "internal/rsyncclient/pieces.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "pellix/strconv/strconv.h"

namespace tavix::rsyncclient {
namespace {

using pellix::strconv::Quote;
using pellix::strconv::TrimSpace;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsWord(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Letters, numbers and other symbols of any script, plus the ASCII characters in extra.
bool MatchesUnicodeSet(std::string_view s, std::string_view extra) {
  if (s.empty()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    if (c < 0) return false;
    if (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    switch (u_charType(c)) {
      case U_UPPERCASE_LETTER:
      case U_LOWERCASE_LETTER:
      case U_TITLECASE_LETTER:
      case U_MODIFIER_LETTER:
      case U_OTHER_LETTER:
      case U_DECIMAL_DIGIT_NUMBER:
      case U_LETTER_NUMBER:
      case U_OTHER_NUMBER:
      case U_OTHER_SYMBOL: continue;
      default: return false;
    }
  }
  return true;
}

bool MatchesAscii(std::string_view s, std::string_view extra) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || extra.find(c) != std::string_view::npos;
  });
}

// A decimal number of digits only; nullopt when empty, not digits or too large.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string WithoutCommas(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ',') out.push_back(c);
  }
  return out;
}

int DefaultPort(std::string_view transport) { return transport == kTransportDaemon ? 873 : 22; }

}  // namespace

bool IsModuleName(std::string_view s) { return MatchesUnicodeSet(s, " _.+-()'$"); }
bool IsPathText(std::string_view s) { return MatchesUnicodeSet(s, "_./ +-()'$"); }
bool IsGroupName(std::string_view s) { return MatchesAscii(s, "_-"); }
bool IsHostName(std::string_view s) { return MatchesAscii(s, ".-"); }
bool IsUserName(std::string_view s) { return MatchesAscii(s, "._@-"); }
bool IsMode(std::string_view s) {
  return (s.size() == 3 || s.size() == 4) && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '7'; });
}

bool HasDotDotSegment(std::string_view s) {
  while (true) {
    const auto slash = s.find('/');
    if (s.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    s.remove_prefix(slash + 1);
  }
}

bool IsIPText(std::string_view s) {
  const std::string text(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

Transport EffectiveTransport(std::string_view transport) {
  return transport.empty() ? Transport(kTransportSSH) : Transport(transport);
}

int EffectivePort(const RemoteConfig& cfg) { return cfg.port != 0 ? cfg.port : DefaultPort(EffectiveTransport(cfg.transport)); }

pellix::Status ValidateRemoteConfig(const RemoteConfig& cfg) {
  if (cfg.host.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "host is required"));
  if (cfg.host.front() == '-' || (!IsIPText(cfg.host) && !IsHostName(cfg.host))) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid host: " + Quote(cfg.host)));
  }
  if ((!cfg.user.empty() && cfg.user.front() == '-') || !IsUserName(cfg.user)) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid user: " + Quote(cfg.user)));
  }
  if (cfg.password.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "password is required"));
  const Transport t = EffectiveTransport(cfg.transport);
  if (t != kTransportSSH && t != kTransportDaemon && t != kTransportSSHPath) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid transport: " + Quote(t)));
  }
  return pellix::Ok();
}

pellix::Status ValidateSyncParams(const SyncParams& p, std::string_view transport) {
  auto invalid = [](std::string_view what, std::string_view value) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{}: {}", what, Quote(value))));
  };
  if (transport == kTransportSSHPath) {
    if (p.remote_path.empty() || p.remote_path.front() != '/') return invalid("invalid remote path", p.remote_path);
    if (HasDotDotSegment(p.remote_path)) return invalid("invalid remote path (contains ..)", p.remote_path);
    if (!IsPathText(std::string_view(p.remote_path).substr(1))) return invalid("invalid remote path characters", p.remote_path);
  } else {
    if (p.module.empty() || HasDotDotSegment(p.module) || !IsModuleName(p.module)) {
      return invalid("invalid rsync module name", p.module);
    }
    if (!p.sub_path.empty() && (HasDotDotSegment(p.sub_path) || !IsPathText(p.sub_path))) {
      return invalid("invalid rsync sub path", p.sub_path);
    }
  }
  if (p.destination.empty() || p.destination.front() != '/') return invalid("invalid destination", p.destination);
  if (!p.chown_group.empty() && !IsGroupName(p.chown_group)) return invalid("invalid chown group", p.chown_group);
  if (!p.chmod_dirs.empty() && !IsMode(p.chmod_dirs)) return invalid("invalid chmod dirs", p.chmod_dirs);
  if (!p.chmod_files.empty() && !IsMode(p.chmod_files)) return invalid("invalid chmod files", p.chmod_files);
  return pellix::Ok();
}

std::string RsyncHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos && IsIPText(host)) return fmt::format("[{}]", host);
  return std::string(host);
}

std::string ModuleListSource(const RemoteConfig& cfg) { return fmt::format("{}@{}::", cfg.user, RsyncHost(cfg.host)); }

std::string ModuleDirSource(const RemoteConfig& cfg, std::string_view module, std::string_view path) {
  if (path.empty()) return fmt::format("{}@{}::{}/", cfg.user, RsyncHost(cfg.host), module);
  return fmt::format("{}@{}::{}/{}/", cfg.user, RsyncHost(cfg.host), module, path);
}

std::string AbsoluteDirSource(const RemoteConfig& cfg, std::string_view path) {
  std::string s = fmt::format("{}@{}:{}", cfg.user, RsyncHost(cfg.host), path);
  if (s.back() != '/') s.push_back('/');
  return s;
}

std::string PullSource(const RemoteConfig& cfg, const SyncParams& p) {
  if (EffectiveTransport(cfg.transport) == kTransportSSHPath) {
    return fmt::format("{}@{}:{}/", cfg.user, RsyncHost(cfg.host), p.remote_path);
  }
  return ModuleDirSource(cfg, p.module, p.sub_path);
}

std::vector<std::string> SyncArgs(const RemoteConfig& cfg, const SyncParams& p) {
  // Pulls run as root: a hostile source must not make device nodes, sockets or pipes in
  // a drive.
  std::vector<std::string> args{"rsync", "-aHv", "--no-devices", "--no-specials", "--sparse", "--info=progress2"};
  if (p.bw_limit_kbps > 0) args.push_back(fmt::format("--bwlimit={}", p.bw_limit_kbps));
  if (p.ignore_existing) args.emplace_back("--ignore-existing");
  if (p.partial) args.emplace_back("--partial");
  if (p.checksum) args.emplace_back("--checksum");
  if (!p.chown_group.empty()) args.push_back("--chown=:" + p.chown_group);
  if (!p.chmod_dirs.empty() || !p.chmod_files.empty()) {
    std::string chmod = "--chmod=";
    if (!p.chmod_dirs.empty()) chmod += "D" + p.chmod_dirs;
    if (!p.chmod_dirs.empty() && !p.chmod_files.empty()) chmod += ",";
    if (!p.chmod_files.empty()) chmod += "F" + p.chmod_files;
    args.push_back(std::move(chmod));
  }
  args.emplace_back("--omit-dir-times");
  args.emplace_back("--mkpath");
  args.push_back(PullSource(cfg, p));
  args.push_back(p.destination);
  return args;
}

std::string RshCommand(std::string_view known_hosts_path, int conn_timeout_sec, int port) {
  return fmt::format(
      "sshpass -d 3 ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile={} "
      "-o PreferredAuthentications=password,keyboard-interactive -o PubkeyAuthentication=no "
      "-o ConnectTimeout={} -o ServerAliveInterval=10 -o ServerAliveCountMax=3 -p {}",
      known_hosts_path, conn_timeout_sec, port == 0 ? 22 : port);
}

namespace {

// Calls on_line with every line of out, trimmed, leaving out empty ones.
template <typename F>
void ForEachTrimmedLine(std::string_view out, F&& on_line) {
  while (!out.empty()) {
    const auto nl = out.find('\n');
    const std::string_view line = TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (!line.empty()) on_line(line);
  }
}

}  // namespace

std::vector<RemoteModule> ParseModuleList(std::string_view out) {
  std::vector<RemoteModule> mods;
  ForEachTrimmedLine(out, [&](std::string_view line) {
    const auto tab = line.find('\t');
    RemoteModule m;
    m.name = std::string(TrimSpace(line.substr(0, tab)));
    if (tab != std::string_view::npos) m.comment = std::string(TrimSpace(line.substr(tab + 1)));
    if (!m.name.empty()) mods.push_back(std::move(m));
  });
  return mods;
}

std::optional<DirEntry> ParseDirLine(std::string_view line) {
  // perms(10) blanks size blanks yyyy/mm/dd blanks hh:mm:ss blanks name
  constexpr std::string_view kPerm = "dbclpsD-rwxsStT";
  if (line.size() < 10) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    if (kPerm.find(line[i]) == std::string_view::npos) return std::nullopt;
  }
  std::size_t i = 10;
  auto blanks = [&] {
    const std::size_t from = i;
    while (i < line.size() && IsSpace(line[i])) ++i;
    return i > from;
  };
  auto digits = [&](std::size_t n) {
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (i >= line.size() || !IsDigit(line[i])) return false;
    }
    return true;
  };
  auto literal = [&](char c) {
    if (i >= line.size() || line[i] != c) return false;
    ++i;
    return true;
  };
  if (!blanks()) return std::nullopt;
  const std::size_t size_from = i;
  while (i < line.size() && (IsDigit(line[i]) || line[i] == ',')) ++i;
  if (i == size_from) return std::nullopt;
  const std::string_view size_text = line.substr(size_from, i - size_from);
  if (!blanks()) return std::nullopt;
  const std::size_t date_from = i;
  if (!digits(4) || !literal('/') || !digits(2) || !literal('/') || !digits(2)) return std::nullopt;
  if (!blanks()) return std::nullopt;
  const std::size_t time_from = i;
  if (!digits(2) || !literal(':') || !digits(2) || !literal(':') || !digits(2)) return std::nullopt;
  if (!blanks() || i >= line.size()) return std::nullopt;
  std::string_view name = line.substr(i);

  DirEntry e;
  e.is_dir = line[0] == 'd';
  e.size = ParseDecimal(WithoutCommas(size_text)).value_or(0);
  auto num = [&](std::size_t at, std::size_t n) { return static_cast<int>(*ParseDecimal(line.substr(at, n))); };
  using namespace std::chrono;
  const year_month_day ymd{year{num(date_from, 4)}, month{static_cast<unsigned>(num(date_from + 5, 2))},
                           day{static_cast<unsigned>(num(date_from + 8, 2))}};
  const int hh = num(time_from, 2), mm = num(time_from + 3, 2), ss = num(time_from + 6, 2);
  // Times are held in nanoseconds: years outside about 1678 to 2261 do not fit and read as unreadable.
  const int y = static_cast<int>(ymd.year());
  if (ymd.ok() && y >= 1678 && y <= 2261 && hh < 24 && mm < 60 && ss < 60) {
    e.mod_time = sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss};
  }
  if (const auto arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  e.name = std::string(name);
  e.path = e.name;
  return e;
}

std::vector<DirEntry> ParseDirList(std::string_view out) {
  std::vector<DirEntry> entries;
  ForEachTrimmedLine(out, [&](std::string_view line) {
    if (line == ".") return;
    if (auto e = ParseDirLine(line)) entries.push_back(std::move(*e));
  });
  return entries;
}

namespace {

// The progress figures found at one place of a segment, or nothing.
struct ProgressMatch {
  std::string_view bytes, percent, speed, eta;
};

std::optional<ProgressMatch> MatchProgressAt(std::string_view s, std::size_t i, std::size_t& run_end) {
  const std::size_t n = s.size();
  auto run = [&](std::size_t from, auto pred) {
    while (from < n && pred(s[from])) ++from;
    return from;
  };
  ProgressMatch m;
  std::size_t j = run(i, [](char c) { return IsDigit(c) || c == ','; });
  run_end = j;
  if (j == i) return std::nullopt;
  m.bytes = s.substr(i, j - i);
  std::size_t k = run(j, IsSpace);
  if (k == j) return std::nullopt;
  j = run(k, IsDigit);
  if (j == k || j >= n || s[j] != '%') return std::nullopt;
  m.percent = s.substr(k, j - k);
  ++j;
  k = run(j, IsSpace);
  if (k == j) return std::nullopt;
  // [\d.]+\w+/s: the number part may give its last digit to the unit part.
  const std::size_t num_end = run(k, [](char c) { return IsDigit(c) || c == '.'; });
  if (num_end == k) return std::nullopt;
  const std::size_t word_end = run(num_end, IsWord);
  std::size_t speed_end = 0;
  if (word_end > num_end && s.substr(word_end, 2) == "/s") {
    speed_end = word_end + 2;
  } else if (word_end == num_end && num_end - k >= 2 && IsDigit(s[num_end - 1]) && s.substr(num_end, 2) == "/s") {
    speed_end = num_end + 2;
  } else {
    return std::nullopt;
  }
  m.speed = s.substr(k, speed_end - k);
  j = run(speed_end, IsSpace);
  if (j == speed_end) return std::nullopt;
  const std::size_t eta_from = j;
  for (int part = 0; part < 3; ++part) {
    const std::size_t from = j;
    j = run(j, IsDigit);
    if (j == from) return std::nullopt;
    if (part < 2) {
      if (j >= n || s[j] != ':') return std::nullopt;
      ++j;
    }
  }
  m.eta = s.substr(eta_from, j - eta_from);
  return m;
}

}  // namespace

std::optional<SyncProgress> ParseProgress(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (!IsDigit(segment[i]) && segment[i] != ',') continue;
    std::size_t run_end = i;
    if (auto m = MatchProgressAt(segment, i, run_end)) {
      SyncProgress p;
      p.bytes_transferred = ParseDecimal(WithoutCommas(m->bytes)).value_or(0);
      // A percentage above 100 is no fraction done; it counts as done.
      p.progress = static_cast<double>(std::min<std::int64_t>(ParseDecimal(m->percent).value_or(0), 100)) / 100.0;
      p.speed = std::string(m->speed);
      p.speed_bps = ParseSpeedBps(m->speed);
      p.eta = ParseETA(m->eta);
      return p;
    }
    // A later start inside the same run of digits meets the same text after it.
    i = run_end - 1;
  }
  return std::nullopt;
}

double ParseSpeedBps(std::string_view speed) {
  if (speed.ends_with("/s")) speed.remove_suffix(2);
  if (speed.empty()) return 0;
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"TB", 1099511627776.0}, {"GB", 1073741824.0}, {"MB", 1048576.0}, {"kB", 1024.0}, {"B", 1.0}};
  for (const auto& [suffix, unit] : kUnits) {
    if (!speed.ends_with(suffix)) continue;
    const std::string_view num = speed.substr(0, speed.size() - suffix.size());
    double v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (num.empty() || ec != std::errc() || p != num.data() + num.size() || !std::isfinite(v)) return 0;
    return v * unit;
  }
  return 0;
}

std::int64_t ParseETA(std::string_view eta) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto colon = eta.find(':');
    parts.push_back(eta.substr(0, colon));
    if (colon == std::string_view::npos) break;
    eta.remove_prefix(colon + 1);
  }
  if (parts.size() != 3) return 0;
  auto v = [](std::string_view p) { return ParseDecimal(p).value_or(0); };
  const std::int64_t h = v(parts[0]), m = v(parts[1]), s = v(parts[2]);
  // Figures too large for a count of seconds are not a time left.
  if (h > 1'000'000'000 || m > 1'000'000'000 || s > 1'000'000'000) return 0;
  return h * 3600 + m * 60 + s;
}

pellix::Error ClassifyExit(int exit_code, const std::string& text, std::string_view transport) {
  const bool host_key =
      Contains(text, "Host key verification failed") || Contains(text, "REMOTE HOST IDENTIFICATION HAS CHANGED");
  const bool daemon_auth = Contains(text, "@ERROR: permission denied") || Contains(text, "@ERROR: access denied") ||
                           Contains(text, "@ERROR: auth failed");
  const bool auth = Contains(text, "Permission denied") || Contains(text, "password") ||
                    Contains(text, "authentication failure") || daemon_auth;
  const bool src_not_found = Contains(text, "No such file") || Contains(text, "does not exist") ||
                             Contains(text, "failed to stat") || Contains(text, "vanished");
  const bool src_locked =
      Contains(text, "Permission denied") && (Contains(text, "link_stat \".\"") || Contains(text, "change_dir"));
  const bool folder_not_found = Contains(text, "change_dir") && Contains(text, "No such file or directory");
  const bool network = Contains(text, "No route to host") || Contains(text, "Connection refused") ||
                       Contains(text, "Connection timed out") || Contains(text, "Network is unreachable") ||
                       Contains(text, "Name or service not known");
  const bool mismatch = Contains(text, "did not see server greeting") || Contains(text, "rather than greeting");
  const bool conn_failure = network || host_key || mismatch;
  const std::string lower = pellix::strconv::ToLower(text);
  const bool disk_full = !text.empty() && (Contains(lower, "disk quota exceeded") || Contains(lower, "no space left on device"));
  const Transport t = EffectiveTransport(transport);

  switch (exit_code) {
    case 3:
      if (src_not_found) return SrcNotFoundError(text);
      if (auth) return AuthError(text);
      return pellix::Errorf("rsync/sshpass error (exit code 3): {}", text);
    case 5:
    case 6:
      if (exit_code == 6 || host_key) return ConnError("host key verification failed: " + text);
      if (Contains(text, "Unknown module")) return SrcNotFoundError(text);
      if (Contains(text, "@ERROR: chdir failed")) return SrcLockedError(text);
      if (auth || !conn_failure) return AuthError(text);
      if ((t == kTransportSSH || t == kTransportSSHPath) && mismatch && !network) return AuthError(text);
      return ConnError(text);
    case 23:
    case 24:
      if (disk_full) return DiskFullError(text);
      if (src_locked) return SrcLockedError(text);
      if (folder_not_found) return SrcNotFoundError(text);
      return PartialTransferError(exit_code, text);
    case 255:
      if (auth && !conn_failure) return AuthError(text);
      return ConnError(text);
    case 10:
    case 30:
    case 35: return ConnError(text);
    default:
      if (disk_full) return DiskFullError(text);
      return pellix::Errorf("rsync failed (exit code {}): {}", exit_code, text);
  }
}

}  // namespace tavix::rsyncclient
