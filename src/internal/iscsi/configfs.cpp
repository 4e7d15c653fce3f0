/*
 * Reads the kernel target's configfs tree into plain structs and changes it through a helper
 * script run under sudo. GetAllTargets runs find once over the tree, hands its text to
 * ParseFindOutput, then reads each target's enable file. UpdateLUNSize and SetProvisioningType
 * pass a verifier along with the script call, which compares what configfs holds with the value
 * asked for. LUN metadata takes another path: getfattr and setfattr on the file named by the
 * caller, the writes as background tasks in writes_. Those tasks use the manager's own members, so
 * the destructor waits for them.
 */
#include "internal/iscsi/configfs.h"

#include <glob.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "internal/iscsi/helpers.h"
#include "pkg/tvorm/codec.h"

namespace tavix::iscsi {
namespace {

namespace fs = std::filesystem;
using pellix::Fail;
using pellix::Ok;

// Longest line taken from the find output, in bytes; ParseFindOutput stops reading at the first
// line above it.
constexpr std::size_t kMaxLine = 64 * 1024;

// Takes off one trailing newline and no more, so the text "1\n" read from an attribute file
// compares equal to "1" while other white space stays.
std::string DropNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and empty input gives one empty piece. The
// result therefore has at least one element, which lets ParseFindOutput read parts[0] without a
// size check.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Trailing slashes go first, so "a/b/" gives "b" and not an empty string. Text without a slash
// comes back whole.
std::string LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The whole text must be a decimal number that fits an int: "12" gives 12, while "12x", " 12",
// "+12" and the empty string give nothing. A leading minus is accepted.
std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string StripPrefix(std::string_view s, std::string_view p) {
  return std::string(s.starts_with(p) ? s.substr(p.size()) : s);
}

// A target IQN that becomes one element of a configfs path.
pellix::Status CheckPathElement(std::string_view what, std::string_view v) {
  // The value is placed between two slashes of a path. A slash or a dot name would make the path
  // lead to another directory, and a NUL would cut it short once it is passed on as a C string.
  if (v.empty() || v == "." || v == ".." || v.find('/') != std::string_view::npos ||
      v.find('\0') != std::string_view::npos) {
    // The debug format quotes and escapes the value, so control bytes show up readably in the
    // message.
    return Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid {}: {:?}", what, std::string(v))));
  }
  return Ok();
}

}  // namespace

ConfigFSManager::ConfigFSManager(pellix::logger::LoggerPtr logger, std::string root, ConfigFSTools tools,
                                 CommandRunner runner, pellix::executor::Pool& writes)
    : logger_(std::move(logger)),
      root_(std::move(root)),
      tools_(std::move(tools)),
      runner_(std::move(runner)),
      writes_(writes) {}

// Background writes hold `this` and use logger_, tools_ and runner_, so they must end before the
// members are destroyed.
ConfigFSManager::~ConfigFSManager() { Stop(); }

void ConfigFSManager::Stop() { writes_.Wait(); }

void ConfigFSManager::WaitWrites() { writes_.Wait(); }

// Puts the script path ahead of the arguments and makes sudo the program, so {"get-session-info",
// t, i} runs as: sudo <script> get-session-info t i. Callers with nothing to compare pass nullptr
// as the verifier.
CommandResult ConfigFSManager::Script(const pellix::Context& ctx, const Verifier& v, std::vector<std::string> args) {
  args.insert(args.begin(), tools_.script);
  return ExecWithVerify(ctx, logger_, v, tools_.sudo, args, runner_);
}

// The caller gives gigabytes, but both the script and the check work in bytes, because the info
// file reports its size in bytes. Zero and negative sizes are refused before anything runs.
pellix::Status ConfigFSManager::UpdateLUNSize(const pellix::Context& ctx, const std::string& name, std::int64_t size_gb) {
  if (size_gb <= 0) return Fail(pellix::Error(pellix::Kind::kInvalid, "size should be greater than 0"));
  const std::int64_t bytes = size_gb * kBytesPerGB;
  // Answers whether the kernel already shows the wanted size. Root, name and byte count are
  // captured by value, so the check does not depend on this call's locals.
  auto verify = [root = root_, name, bytes]() -> pellix::Result<bool> {
    PX_ASSIGN_OR_RETURN(std::string dir, FindLUNFileioDir(root, name));
    // An object that is not there counts as "not matching" rather than as an error. The same goes
    // for an info file that disappears between the lookup and the read; other read errors are
    // reported.
    if (dir.empty()) return false;
    std::string info;
    std::error_code ec;
    if (!detail::ReadAll(dir + "/info", info, ec)) {
      if (ec == std::errc::no_such_file_or_directory) return false;
      return Fail(pellix::Errorf("read {}/info: {}", dir, ec.message()));
    }
    auto size = ParseInfoSize(info);
    return size && *size == bytes;
  };
  return Script(ctx, verify, {"update-lun-size", name, std::to_string(bytes)}).status;
}

pellix::Status ConfigFSManager::SetProvisioningType(const pellix::Context& ctx, const std::string& name,
                                                    const std::string& provision_type) {
  // The attribute file holds a digit while the script takes the word, so both forms are needed:
  // "thick" is verified as 1 and "thin" as 2. ParseFindOutput maps the digits back and must stay
  // in step.
  std::string digit;
  if (provision_type == "thick") {
    digit = "1";
  } else if (provision_type == "thin") {
    digit = "2";
  } else {
    return Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("unknown provisioning type: {}", provision_type)));
  }
  return Script(ctx, VerifyLUNAttribsMatch(root_, name, {{"provisioning_type", digit}}),
                {"set-provisioning-type", name, provision_type})
      .status;
}

// Success here says nothing about the write itself: its outcome, and a refusal to start the task,
// appear in the log alone. The caller's context is not used.
pellix::Status ConfigFSManager::SetLUNMetadata(const pellix::Context&, const std::string& path, const LUNMetadata& m) {
  std::string json = EncodeLUNMetadata(m);
  // The task may run after this call has returned, so it owns copies of the path and the encoded
  // record.
  auto st = writes_.Go([this, path, json = std::move(json)](const pellix::Context& group) {
    // Its own limit: the write outlives the change that asked for it.
    auto [ctx, cancel] = pellix::WithTimeout(group, std::chrono::seconds(10));
    pellix::process::Command cmd{.name = tools_.setfattr,
                                 .args = {"-n", std::string(kLUNMetadataXattr), "-v", json, path}};
    auto fin = runner_(ctx, cmd);
    cancel();
    // A command that could not be run, one that ended unsuccessfully and one marked as stopped all
    // count as failures. The result may be empty, so it is tested before its status or output is
    // read.
    if (!fin || !fin->status.Success() || fin->stopped) {
      const std::string cause = !fin ? fin.error().message() : fin->status.String();
      logger_->Error("failed to set file attribute: {}, output: {}", cause, fin ? fin->out : "");
      return;
    }
    logger_->Info("LUN metadata set successfully via file attributes: {}", path);
  });
  if (!st) logger_->Error("failed to set file attribute: {}, output: ", st.error());
  return Ok();
}

pellix::Result<LUNMetadata> ConfigFSManager::GetLUNMetadata(const pellix::Context& ctx, const std::string& path) {
  auto [run_ctx, cancel] = pellix::WithTimeout(ctx, std::chrono::seconds(60));
  pellix::process::Command cmd{.name = tools_.getfattr,
                               .args = {"-n", std::string(kLUNMetadataXattr), "--only-values", path}};
  // Standard output has to hold the attribute value alone, since it is decoded as JSON; error text
  // is kept apart and goes into the failure message.
  auto fin = pellix::process::Run(run_ctx, cmd, pellix::process::Streams::kSeparate);
  cancel();
  if (!fin || !fin->status.Success() || fin->stopped) {
    const std::string cause = !fin ? fin.error().message() : fin->status.String();
    return Fail(pellix::Errorf("failed to get file attribute: {}, stderr: {}", cause, fin ? detail::Trim(fin->err) : ""));
  }
  return DecodeLUNMetadata(fin->out);
}

pellix::Result<std::vector<std::string>> ConfigFSManager::GetStaticSessions(const pellix::Context&,
                                                                            const std::string& target_iqn) {
  // The name comes from the caller and becomes a directory name below, so it is checked before the
  // path is built.
  PX_TRY(CheckPathElement("target IQN", target_iqn));
  const std::string path = root_ + "/target/iscsi/" + target_iqn + "/tpgt_1/static_sessions";
  std::string text;
  std::error_code ec;
  if (!detail::ReadAll(path, text, ec)) {
    // A target without this file, or one that does not exist, has no sessions to list: that is an
    // empty result and not an error.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return std::vector<std::string>{};
    }
    return Fail(pellix::Errorf("failed to open static_sessions file: {}", ec.message()));
  }
  return ParseStaticSessions(text);
}

pellix::Result<std::string> ConfigFSManager::GetSessionInfo(const pellix::Context& ctx, const std::string& target_iqn,
                                                            const std::string& initiator_iqn) {
  auto res = Script(ctx, nullptr, {"get-session-info", target_iqn, initiator_iqn});
  PX_TRY(std::move(res.status));
  std::string out = detail::Trim(res.output);
  // A script run that succeeds but prints only white space is turned into an error, so a caller
  // that gets a value has text to work with.
  if (out.empty()) {
    return Fail(pellix::Errorf("empty session info for target: {}, initiator: {}", target_iqn, initiator_iqn));
  }
  return out;
}

pellix::Status ConfigFSManager::MigrateHostGroupPerformanceParams(const pellix::Context& ctx) {
  logger_->Info("migrating host group performance parameters in saveconfig.json");
  auto res = Script(ctx, nullptr, {"migrate-host-group-performance-params"});
  PX_TRY(std::move(res.status));
  logger_->Info("host group performance parameters migrated: {}", detail::Trim(res.output));
  return Ok();
}

// Names are sorted within each fileio directory, not across the whole list, and the directories
// themselves sort as text: fileio_10 comes before fileio_2. A name present in two directories is
// listed twice.
pellix::Result<std::vector<std::string>> ConfigFSManager::GetAllLUNNames(const pellix::Context&) {
  const std::string pattern = root_ + "/target/core/fileio_*";
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> hbas;
  // The paths are copied out before globfree releases the memory they point to.
  if (rc == 0) hbas.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  globfree(&g);
  // No match means that there are no backstore objects, which gives an empty list; other glob
  // errors fail the call.
  if (rc != 0 && rc != GLOB_NOMATCH) return Fail(pellix::Errorf("failed to glob fileio directories: glob error {}", rc));
  std::ranges::sort(hbas);
  std::vector<std::string> names;
  for (const auto& hba : hbas) {
    std::error_code ec;
    fs::directory_iterator it(hba, ec);
    // An unreadable directory is logged and passed over, so the list can be partial even though
    // the call succeeds.
    if (ec) {
      logger_->Warn("failed to read directory {}: {}", hba, ec.message());
      continue;
    }
    std::vector<std::string> here;
    for (const auto& e : it) {
      std::error_code dec;
      if (!e.is_directory(dec)) continue;
      const std::string name = e.path().filename().string();
      // Only directories named by a UUID count as LUNs; others are left out without a log line.
      if (tvorm::ParseUuid(name)) here.push_back(name);
    }
    std::ranges::sort(here);
    names.insert(names.end(), here.begin(), here.end());
  }
  return names;
}

pellix::Result<ConfigfsView> ConfigFSManager::GetAllTargets(const pellix::Context& ctx) {
  const std::string top = root_ + "/target";
  // Selects two kinds of links (ACL to target LUN, target LUN to backstore object) and four kinds
  // of plain paths (portals, ACLs, targets, backstore objects). Each is printed as path, tab, link
  // target; the last part is empty for anything that is not a link. ParseFindOutput relies on this
  // layout.
  std::vector<std::string> args = {top,
                                   "(", "(", "-path", "*/tpgt_1/acls/*/lun_*", "-lname", "*/iscsi/*/tpgt_1/lun/lun_*", ")",
                                   "-o", "(", "-path", "*/tpgt_1/lun/lun_*", "-lname", "*/core/fileio_*", ")",
                                   "-o", "-regex", ".*/iscsi/.*/np/[^/]+$",
                                   "-o", "-regex", ".*/iscsi/.*/acls/[^/]+$",
                                   "-o", "-regex", ".*/iscsi/iqn\\.[^/]+$",
                                   "-o", "(", "-regex", ".*/core/fileio_[0-9]+/[^/]+$", "-type", "d", ")",
                                   ")", "-printf", "%p\\t%l\\n"};
  auto res = ExecWithVerify(ctx, logger_, nullptr, tools_.find, args, runner_);
  PX_TRY(std::move(res.status));
  PX_TRY(ctx.Check());
  ConfigfsView view = ParseFindOutput(logger_, root_, res.output);
  for (auto& [iqn, t] : view.targets) {
    PX_TRY(ctx.Check());
    std::string enable;
    std::error_code ec;
    const std::string file = top + "/iscsi/" + iqn + "/tpgt_1/enable";
    // A target whose enable file cannot be read stays in the view as disabled; the other targets
    // are still filled in.
    if (!detail::ReadAll(file, enable, ec)) {
      logger_->Error("failed to get target enable state from {}: {}", file, ec.message());
      continue;
    }
    t.enable = DropNewline(enable) == "1";
  }
  return view;
}

// Works in two passes, directories first and links second, because find promises no useful order
// and an ACL mapping can only be attached to an ACL already in the view. Entries that cannot be
// parsed are logged and skipped, so the view may be partial. Besides the text it is given, it
// reads files below each backstore object.
ConfigfsView ParseFindOutput(const pellix::logger::LoggerPtr& logger, const std::string& root, std::string_view output) {
  const std::string top = root + "/target";
  const std::string prefix = top + "/";
  struct Entry {
    std::string path;
    std::string link;  // last element of the link target
  };
  std::vector<Entry> plain, links;
  for (const auto& raw : Split(output, '\n')) {
    // Stops at the long line but still builds the view from the lines before it.
    if (raw.size() > kMaxLine) {
      logger->Error("read line from find output: line too long");
      break;
    }
    // Trimming also decides the kind of entry: a directory's line ends in a tab with nothing
    // behind it, the trim removes that tab, and the line is then sorted into `plain`.
    const std::string line = detail::Trim(raw);
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      plain.push_back({StripPrefix(line, prefix), ""});
    } else {
      links.push_back({StripPrefix(line.substr(0, tab), prefix), LastElement(line.substr(tab + 1))});
    }
  }
  ConfigfsView view;
  // Finds or creates the target, so the order in which its paths turn up does not matter.
  // References into a std::map stay valid when other targets are added.
  auto target = [&](const std::string& iqn) -> ConfigfsTarget& {
    auto [it, added] = view.targets.try_emplace(iqn);
    if (added) it->second.iqn = iqn;
    return it->second;
  };
  for (const auto& e : plain) {
    const auto parts = Split(e.path, '/');
    // For "core/fileio_0/<name>" the third part is the object name. If its path or provisioning
    // type cannot be read, the object is left out of the view.
    if (parts[0] == "core" && parts.size() >= 3) {
      ConfigfsLUN lun;
      lun.name = parts[2];
      lun.path = top + "/" + e.path;
      std::string text;
      std::error_code ec;
      if (!detail::ReadAll(lun.path + "/udev_path", text, ec)) {
        logger->Error("failed to get backstore file path from {}: {}", lun.path, ec.message());
        continue;
      }
      lun.backstore_file_path = DropNewline(text);
      if (!detail::ReadAll(lun.path + "/attrib/provisioning_type", text, ec)) {
        logger->Error("failed to get provisioning type from {}: {}", lun.path, ec.message());
        continue;
      }
      text = DropNewline(text);
      lun.provision_type = text == "1" ? "thick" : text == "2" ? "thin" : "";
      if (!detail::ReadAll(lun.path + "/info", text, ec)) {
        logger->Error("failed to get LUN info from {}: {}", lun.path, ec.message());
        continue;
      }
      // Unlike the reads above, a missing size does not drop the object; it is kept with size 0.
      if (auto size = ParseInfoSize(text)) {
        lun.size = *size;
      } else {
        logger->Error("failed to parse size from LUN info from {}: can not find Size, content: {}", lun.path, text);
      }
      // The key is read before the move assignment empties `lun`. An object of the same name found
      // later replaces the earlier one.
      view.luns[lun.name] = std::move(lun);
    } else if (parts[0] == "iscsi" && parts.size() >= 2) {
      auto& t = target(parts[1]);
      // "iscsi/<iqn>" has two parts and only registers the target; portals and ACLs have five, as
      // in "iscsi/<iqn>/tpgt_1/np/<ip>:<port>".
      if (parts.size() < 5) continue;
      if (parts[3] == "np") {
        const std::string& hp = parts[4];
        // The last colon is the separator, since an IPv6 address holds colons itself:
        // "[fe80::1]:3260" gives host "fe80::1" and port 3260. The map key keeps the directory
        // name with its brackets.
        const auto colon = hp.rfind(':');
        if (colon == std::string::npos) {
          logger->Error("failed to parse IP:port {}: missing port in address", hp);
          continue;
        }
        std::string host = hp.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        auto port = ParseInt(std::string_view(hp).substr(colon + 1));
        if (!port) {
          logger->Error("failed to parse port {}: invalid syntax", hp.substr(colon + 1));
          continue;
        }
        t.portals[hp] = ConfigfsPortal{host, *port};
      } else if (parts[3] == "acls") {
        t.acls[parts[4]] = ConfigfsACL{parts[4], {}};
      }
    }
  }
  for (const auto& e : links) {
    const auto parts = Split(e.path, '/');
    // A link lies below its lun_ directory, so "iscsi/<iqn>/tpgt_1/lun/lun_0/<link>" has six parts
    // and an ACL link has seven.
    if (parts[0] != "iscsi" || parts.size() <= 5) continue;
    auto& t = target(parts[1]);
    if (parts[3] == "lun") {
      const std::string idx = StripPrefix(parts[4], "lun_");
      auto n = ParseInt(idx);
      if (!n) {
        logger->Error("failed to parse target-LUN index {}: invalid syntax", idx);
        continue;
      }
      t.luns[*n] = e.link;
    } else if (parts[3] == "acls") {
      auto acl = t.acls.find(parts[4]);
      // A mapping whose ACL directory was not seen in the first pass is dropped silently.
      if (acl == t.acls.end()) continue;
      const std::string mapped = StripPrefix(parts[5], "lun_");
      auto m = ParseInt(mapped);
      if (!m) {
        logger->Error("failed to parse ACL-LUN mapped LUN index, acl {}, index {}: invalid syntax", parts[4], mapped);
        continue;
      }
      // For ".../acls/<initiator>/lun_3/<link>" pointing at ".../lun/lun_0", the directory gives
      // mapped LUN 3 and the link target gives target LUN 0, stored as {3, 0}.
      const std::string tl = StripPrefix(e.link, "lun_");
      auto n = ParseInt(tl);
      if (!n) {
        logger->Error("failed to parse ACL-LUN target LUN index, acl {}, index {}: invalid syntax", parts[4], tl);
        continue;
      }
      acl->second.lun_mappings.push_back({*m, *n});
    }
  }
  return view;
}

}  // namespace tavix::iscsi
