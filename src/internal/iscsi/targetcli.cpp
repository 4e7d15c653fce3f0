/*
 * Turns requests to change the iSCSI target into single targetcli or targetctl commands and
 * reports whether each took effect. A manager method checks its arguments, builds the argv and a
 * verifier for the expected configfs state, and passes both through Run to ExecWithVerify. There
 * the exit status decides, and the verifier is asked only when the deadline has passed. The map
 * and unmap methods then read the output of a failed command, because some failures mean the
 * wanted state already holds. Verifiers are closures over copied strings, so they read configfs
 * when called, not when built.
 */
#include "internal/iscsi/targetcli.h"

#include <arpa/inet.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/iscsi/helpers.h"

namespace tavix::iscsi {
namespace {

namespace fs = std::filesystem;
using pellix::Fail;
using pellix::Ok;

// Cuts blanks at both ends only: " 1\n" has its first and last kept character at index 1, so the
// length is 1 - 1 + 1 and the result is "1". Blank-only text gives an empty string.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for a negative value, which a
  // plain char above 0x7f can be.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

pellix::Error ReadError(const std::string& path, const std::error_code& ec) {
  return pellix::Errorf("read {}: {}", path, ec.message());
}

// Names and values that reach the root tool as one argument each: no option look-alike,
// no path separator, no blank or control byte.
pellix::Status CheckToken(std::string_view what, std::string_view v) {
  // The empty test comes first, since front() on an empty view is undefined. "." and ".." are
  // refused because the same names become path elements in the configfs checks.
  bool bad = v.empty() || v.front() == '-' || v == "." || v == "..";
  // c <= ' ' covers NUL, tab, newline and space in one comparison. Bytes from 0x80 up pass, so
  // UTF-8 text is accepted.
  for (unsigned char c : v) bad = bad || c <= ' ' || c == 0x7f || c == '/';
  // {:?} prints the value quoted and with control bytes escaped, so a rejected newline can't split
  // the message.
  if (bad) return Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid {}: {:?}", what, std::string(v))));
  return Ok();
}

// Accepts what inet_pton parses as IPv4 or IPv6, so host names fail. The parsed bytes are dropped;
// the 16-byte buffer is sized for the larger IPv6 form.
pellix::Status CheckIP(std::string_view ip) {
  unsigned char buf[16];
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(ip);
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return Ok();
  return Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid IP address: {:?}", s)));
}

pellix::Status CheckPort(int port) {
  if (port < 1 || port > 65535) return Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid port: {}", port)));
  return Ok();
}

pellix::Status CheckIndex(int n) {
  if (n < 0) return Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid LUN index: {}", n)));
  return Ok();
}

// Stops at the first bad entry in key order. Names are held to letters, digits and '_' because
// each is used twice: as the left side of "name=value" in SetMap and as a file name in
// VerifyAttribsMatch. A key "a=b" with value "1" would otherwise become "a=b=1" and be split in
// the wrong place.
pellix::Status CheckMap(const Attributes& m) {
  for (const auto& [k, v] : m) {
    bool bad = k.empty();
    for (unsigned char c : k) bad = bad || !(std::isalnum(c) || c == '_');
    if (bad) return Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid attribute name: {:?}", k)));
    PX_TRY(CheckToken("attribute value", v));
  }
  return Ok();
}

// Gives the part after the last slash once trailing slashes are gone: "../core/fileio_2/x/" gives
// "x". A lone "/" is kept by the loop's size test and then gives an empty string.
std::string LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

CommandRunner DefaultCommandRunner() {
  return [](const pellix::Context& ctx, const pellix::process::Command& cmd) {
    // The command comes in as const, so the grace period is changed on a copy.
    pellix::process::Command c = cmd;
    c.grace = std::chrono::milliseconds(0);
    // The streams are combined because MapLUN and its siblings search the output for known
    // messages, whichever stream the tool wrote them to.
    return pellix::process::Run(ctx, c, pellix::process::Streams::kCombined);
  };
}

// Success has two routes: a clean exit, or a passed deadline with a verifier that answers true.
// Everything else returns kExecFailed, and the output is handed back beside the status so that
// callers can still inspect it.
CommandResult ExecWithVerify(const pellix::Context& ctx, const pellix::logger::LoggerPtr& logger, const Verifier& verifier,
                             const std::string& program, const std::vector<std::string>& args,
                             const CommandRunner& runner, pellix::Context::Clock::duration timeout) {
  auto [run_ctx, cancel] = pellix::WithTimeout(ctx, timeout);
  const auto start = std::chrono::steady_clock::now();
  pellix::process::Command cmd{.name = program, .args = args};
  // The path found here goes only into the text for logs and errors. If the lookup fails, the bare
  // name is shown and the runner is still called, so its own error is the one reported.
  auto path = pellix::process::LookPath(cmd);
  std::string line = path.has_value() ? *path : program;
  // Arguments are joined with plain spaces and no quoting, so this line is for reading and can't
  // be split back into the argv.
  for (const auto& a : args) line += " " + a;

  auto fin = runner(run_ctx, cmd);
  // How the run's own context ended, read before it is released below.
  const bool ended = run_ctx.Done();
  // Separates a passed deadline from a cancellation. A cancelled run also ends the context, but it
  // fails without asking the verifier.
  const bool timed_out = ended && pellix::Is(run_ctx.Err(), pellix::kDeadlineExceeded);
  const std::string ctx_cause = ended ? run_ctx.Err().message() : std::string();
  cancel();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string output;
  std::string cause;
  if (!fin.has_value()) {
    // There is no finished process to describe here, so output stays empty and the runner's error
    // is the cause.
    cause = fin.error().message();
  } else {
    output = fin->out;
    // This test comes before the deadline is looked at, so a command that finished cleanly just as
    // time ran out is a success and needs no verifier.
    if (fin->status.Success() && !fin->stopped) return {std::move(output), Ok()};
    cause = fin->status.String();
  }
  if (timed_out) {
    if (!verifier) {
      // Without a verifier nothing can show that the change went through, so the time-out falls
      // through to the failure below.
      logger->Warn("shell command timed out; possible db/configfs drift: cmd={}, elapsed={}", line, elapsed);
    } else if (auto done = verifier(); !done.has_value()) {
      logger->Error("shell command timed out and verifier errored; treating as failure: cmd={}, verifier_err={}, elapsed={}",
                    line, done.error().message(), elapsed);
    } else if (*done) {
      logger->Warn("shell command timed out but configfs shows wire success; treating as success: cmd={}, elapsed={}", line,
                   elapsed);
      // The output may be only what the command had written before it was stopped.
      return {std::move(output), Ok()};
    } else {
      logger->Warn("shell command timed out and configfs shows no wire success: cmd={}, elapsed={}", line, elapsed);
    }
    // The context's error replaces the exit status, which for a stopped process would describe how
    // it was ended and not why.
    cause = ctx_cause;
  } else if (ended) {
    cause = ctx_cause;
  }
  // The error is built first because it formats output, which the return statement then moves
  // away.
  auto err = pellix::Error(kExecFailed, fmt::format("exec failed: {}, cmd: {}, output: {}", cause, line, output));
  return {std::move(output), Fail(std::move(err))};
}

// The number in fileio_<n> isn't known from the name, so it is matched with a wildcard. No match
// is an empty string and not an error, which lets callers tell "absent" from "could not look".
pellix::Result<std::string> FindLUNFileioDir(const std::string& configfs_root, const std::string& name) {
  const std::string pattern = configfs_root + "/target/core/fileio_*/" + name;
  // Zeroed so that globfree below can be called whatever glob returned.
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  std::string found;
  if (rc == 0 && g.gl_pathc > 0) {
    // The matches are copied out before globfree releases them. Sorting makes the choice
    // repeatable under GLOB_NOSORT; the order is by bytes, so fileio_10 comes before fileio_2.
    std::vector<std::string> all(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    std::ranges::sort(all);
    found = all.front();
  }
  globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) return Fail(pellix::Errorf("bad pattern {}", pattern));
  return found;
}

Verifier VerifyPathExists(std::string path) {
  return [path]() -> pellix::Result<bool> {
    struct stat st{};
    // lstat looks at the entry itself, so a symlink counts as present even when its target is
    // gone.
    if (::lstat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means an earlier part of the path is not a directory, so the entry can't exist
    // either.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(pellix::Errorf("stat {}: {}", path, std::error_code(errno, std::generic_category()).message()));
  };
}

// Flips only a definite answer. A read error is passed on as an error, so an unreadable path is
// never taken for a deleted one.
Verifier VerifyPathAbsent(std::string path) {
  return [exists = VerifyPathExists(std::move(path))]() -> pellix::Result<bool> {
    PX_ASSIGN_OR_RETURN(bool e, exists());
    return !e;
  };
}

// Looks for a link in dir by the last element of its target, since the name of the link itself
// isn't known to the caller. A missing dir is a plain "no".
Verifier VerifySymlinkTo(std::string dir, std::string name) {
  return [dir, name]() -> pellix::Result<bool> {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return false;
      return Fail(ReadError(dir, ec));
    }
    for (const auto& e : it) {
      std::error_code lec;
      const auto target = fs::read_symlink(e.path(), lec);
      // read_symlink fails on entries that are not links, such as the attribute files beside them,
      // so those are passed over.
      if (lec) continue;
      // Only the end of the target is compared: "../../core/fileio_2/x" matches name "x" whatever
      // the number is.
      if (LastElement(target.string()) == name) return true;
    }
    return false;
  };
}

Verifier VerifyFileContent(std::string file, std::string want) {
  return [file, want]() -> pellix::Result<bool> {
    std::string text;
    std::error_code ec;
    if (!detail::ReadAll(file, text, ec)) {
      if (ec == std::errc::no_such_file_or_directory) return false;
      return Fail(ReadError(file, ec));
    }
    // The file's text is trimmed, because configfs values usually end in a newline, but want is
    // compared as given and must carry no outer blanks.
    return Trim(text) == want;
  };
}

// Checks only the names in want; other files in dir are ignored, and an empty want is true. The
// first missing file or differing value ends the loop with false.
Verifier VerifyAttribsMatch(std::string dir, std::map<std::string, std::string> want) {
  return [dir, want]() -> pellix::Result<bool> {
    for (const auto& [k, v] : want) {
      std::string text;
      std::error_code ec;
      const std::string path = dir + "/" + k;
      if (!detail::ReadAll(path, text, ec)) {
        if (ec == std::errc::no_such_file_or_directory) return false;
        return Fail(ReadError(path, ec));
      }
      if (Trim(text) != v) return false;
    }
    return true;
  };
}

Verifier VerifyLUNAttribsMatch(std::string root, std::string name, std::map<std::string, std::string> want) {
  return [root, name, want]() -> pellix::Result<bool> {
    // The lookup runs when the verifier is called, after the command, so it sees the backstore
    // directory as it is then.
    PX_ASSIGN_OR_RETURN(std::string dir, FindLUNFileioDir(root, name));
    if (dir.empty()) return false;
    return VerifyAttribsMatch(dir + "/attrib", want)();
  };
}

// Runs truncate directly, not through sudo, and adds no time limit of its own: only ctx can end it
// early. There is no verifier, so a run that was stopped is a failure.
pellix::Status TruncateFile(const pellix::Context& ctx, const std::string& path, std::uint64_t gb,
                            const CommandRunner& runner) {
  // For gb = 2 the argument is "2000000000". The product fits in 64 bits up to gb = 18446744073.
  const std::string bytes = std::to_string(gb * 1000000000ULL);
  pellix::process::Command cmd{.name = "truncate", .args = {"-s", bytes, path}};
  auto lp = pellix::process::LookPath(cmd);
  const std::string line = (lp.has_value() ? *lp : cmd.name) + " -s " + bytes + " " + path;
  auto fin = runner(ctx, cmd);
  if (fin.has_value() && fin->status.Success() && !fin->stopped) return Ok();
  // Three causes in order: the runner's error if there is no result, the context's error if the
  // run was stopped and the context has ended, and otherwise the exit status.
  const std::string cause = !fin.has_value() ? fin.error().message() : fin->stopped && ctx.Done() ? ctx.Err().message()
                                                                                          : fin->status.String();
  const std::string out = fin.has_value() ? fin->out : "";
  return Fail(pellix::Error(kExecFailed, fmt::format("exec failed: {}, cmd: {}, output: {}", cause, line, out)));
}

TargetCLIManager::TargetCLIManager(pellix::logger::LoggerPtr logger, std::string configfs_root, CommandRunner runner,
                                   std::string sudo)
    : logger_(std::move(logger)), root_(std::move(configfs_root)), runner_(std::move(runner)), sudo_(std::move(sudo)) {}

// The program started is sudo_, so the tool's name is the first element of args: {"targetcli",
// "saveconfig"} runs as "sudo targetcli saveconfig" with the default. The time limit is the
// default of ExecWithVerify.
CommandResult TargetCLIManager::Run(const pellix::Context& ctx, const Verifier& v, std::vector<std::string> args) {
  return ExecWithVerify(ctx, logger_, v, sudo_, args, runner_);
}

// Path of a target in configfs. Callers append "/tpgt_1", which is the kernel's name for the group
// that targetcli calls "tpg1"; the two spellings must not be swapped.
std::string TargetCLIManager::TargetDir(const std::string& iqn) const { return root_ + "/target/iscsi/" + iqn; }

// Both names are checked before they are joined into the targetcli path and the configfs path,
// where a slash would point somewhere else. PX_TRY leaves on the first failure, so the success
// line is logged only after a successful run.
pellix::Status TargetCLIManager::CreateACL(const pellix::Context& ctx, const std::string& iqn, const std::string& initiator) {
  PX_TRY(CheckToken("target IQN", iqn));
  PX_TRY(CheckToken("initiator IQN", initiator));
  logger_->Info("creating ACL {} on target {}", initiator, iqn);
  PX_TRY(Run(ctx, VerifyPathExists(TargetDir(iqn) + "/tpgt_1/acls/" + initiator),
                         {"targetcli", "/iscsi/" + iqn + "/tpg1/acls", "create", initiator})
                         .status);
  logger_->Info("ACL {} on target {} created successfully", initiator, iqn);
  return Ok();
}

// Mirrors CreateACL with the opposite check: after a time-out, the initiator's directory must be
// gone. An ACL that never existed gets no special handling, so the tool's failure is returned.
pellix::Status TargetCLIManager::DeleteACL(const pellix::Context& ctx, const std::string& iqn, const std::string& initiator) {
  PX_TRY(CheckToken("target IQN", iqn));
  PX_TRY(CheckToken("initiator IQN", initiator));
  logger_->Info("deleting ACL {} from target {}", initiator, iqn);
  PX_TRY(Run(ctx, VerifyPathAbsent(TargetDir(iqn) + "/tpgt_1/acls/" + initiator),
                         {"targetcli", "/iscsi/" + iqn + "/tpg1/acls", "delete", initiator})
                         .status);
  logger_->Info("ACL {} deleted from target {} successfully", initiator, iqn);
  return Ok();
}

pellix::Status TargetCLIManager::CreateLUN(const pellix::Context& ctx, const std::string& name, const std::string& file,
                                           const std::string& wwn) {
  PX_TRY(CheckToken("backstore name", name));
  // The path can't go through CheckToken, which refuses slashes. Requiring a leading '/' also
  // rules out an option look-alike and a path relative to the working directory.
  if (file.empty() || file.front() != '/')
    return Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid backing file path: {:?}", file)));
  if (!wwn.empty()) PX_TRY(CheckToken("WWN", wwn));
  std::vector<std::string> args{"targetcli", "/backstores/fileio", "create", name, file};
  // An empty wwn leaves the argument out altogether, so no "wwn=" with nothing behind it is sent.
  if (!wwn.empty()) args.push_back("wwn=" + wwn);
  logger_->Info("creating fileio backstore {} over {}", name, file);
  const std::string root = root_;
  PX_TRY(Run(ctx,
                         [root, name]() -> pellix::Result<bool> {
                           PX_ASSIGN_OR_RETURN(std::string d, FindLUNFileioDir(root, name));
                           return !d.empty();
                         },
                         std::move(args))
                         .status);
  logger_->Info("fileio backstore {} created successfully", name);
  return Ok();
}

pellix::Status TargetCLIManager::DeleteLUN(const pellix::Context& ctx, const std::string& name) {
  PX_TRY(CheckToken("backstore name", name));
  logger_->Info("deleting fileio backstore {}", name);
  const std::string root = root_;
  PX_TRY(Run(ctx,
                         [root, name]() -> pellix::Result<bool> {
                           PX_ASSIGN_OR_RETURN(std::string d, FindLUNFileioDir(root, name));
                           return d.empty();
                         },
                         {"targetcli", "/backstores/fileio", "delete", name})
                         .status);
  logger_->Info("fileio backstore {} deleted successfully", name);
  return Ok();
}

pellix::Status TargetCLIManager::CreatePortal(const pellix::Context& ctx, const std::string& iqn, const std::string& ip,
                                              int port) {
  PX_TRY(CheckToken("target IQN", iqn));
  PX_TRY(CheckIP(ip));
  PX_TRY(CheckPort(port));
  std::vector<std::string> args{"targetcli", "/iscsi/" + iqn + "/tpg1/portals", "create", ip};
  if (port != 3260) args.push_back(std::to_string(port));
  logger_->Info("creating portal {}:{} on target {}", ip, port, iqn);
  PX_TRY(
      Run(ctx, VerifyPathExists(fmt::format("{}/tpgt_1/np/{}:{}", TargetDir(iqn), ip, port)), std::move(args)).status);
  logger_->Info("portal {}:{} on target {} created successfully", ip, port, iqn);
  return Ok();
}

// Unlike CreatePortal, the port is passed even when it is 3260.
pellix::Status TargetCLIManager::DeletePortal(const pellix::Context& ctx, const std::string& iqn, const std::string& ip,
                                              int port) {
  PX_TRY(CheckToken("target IQN", iqn));
  PX_TRY(CheckIP(ip));
  PX_TRY(CheckPort(port));
  logger_->Info("deleting portal {}:{} from target {}", ip, port, iqn);
  PX_TRY(Run(ctx, VerifyPathAbsent(fmt::format("{}/tpgt_1/np/{}:{}", TargetDir(iqn), ip, port)),
                         {"targetcli", "/iscsi/" + iqn + "/tpg1/portals", "delete", ip, std::to_string(port)})
                         .status);
  logger_->Info("portal {}:{} deleted from target {} successfully", ip, port, iqn);
  return Ok();
}

// An existing target is not tolerated: if the tool exits with an error, that error is returned.
// Callers that want "create if missing" have to check first.
pellix::Status TargetCLIManager::CreateTarget(const pellix::Context& ctx, const std::string& iqn) {
  PX_TRY(CheckToken("target IQN", iqn));
  logger_->Info("creating iSCSI target: {}", iqn);
  PX_TRY(Run(ctx, VerifyPathExists(TargetDir(iqn)), {"targetcli", "/iscsi", "create", iqn}).status);
  logger_->Info("iSCSI target {} created successfully", iqn);
  return Ok();
}

pellix::Status TargetCLIManager::DeleteTarget(const pellix::Context& ctx, const std::string& iqn) {
  PX_TRY(CheckToken("target IQN", iqn));
  logger_->Info("deleting iSCSI target: {}", iqn);
  PX_TRY(Run(ctx, VerifyPathAbsent(TargetDir(iqn)), {"targetcli", "/iscsi", "delete", iqn}).status);
  logger_->Info("iSCSI target {} deleted successfully", iqn);
  return Ok();
}

pellix::Status TargetCLIManager::EnableTarget(const pellix::Context& ctx, const std::string& iqn) {
  PX_TRY(CheckToken("target IQN", iqn));
  logger_->Info("enabling iSCSI target: {}", iqn);
  // After a time-out the directory's existence would prove nothing, as the target exists either
  // way, so the content of the enable file is compared.
  PX_TRY(
      Run(ctx, VerifyFileContent(TargetDir(iqn) + "/tpgt_1/enable", "1"), {"targetcli", "/iscsi/" + iqn + "/tpg1", "enable"})
          .status);
  logger_->Info("iSCSI target {} enabled successfully", iqn);
  return Ok();
}

pellix::Status TargetCLIManager::DisableTarget(const pellix::Context& ctx, const std::string& iqn) {
  PX_TRY(CheckToken("target IQN", iqn));
  logger_->Info("disabling iSCSI target: {}", iqn);
  PX_TRY(Run(ctx, VerifyFileContent(TargetDir(iqn) + "/tpgt_1/enable", "0"),
                         {"targetcli", "/iscsi/" + iqn + "/tpg1", "disable"})
                         .status);
  logger_->Info("iSCSI target {} disabled successfully", iqn);
  return Ok();
}

// Can be repeated: a failure saying that the storage object already has a LUN is turned into
// success. After a time-out, lun_<index> must hold a link ending in the backstore's name.
pellix::Status TargetCLIManager::MapLUN(const pellix::Context& ctx, const std::string& iqn, int index,
                                        const std::string& name) {
  PX_TRY(CheckToken("target IQN", iqn));
  PX_TRY(CheckIndex(index));
  PX_TRY(CheckToken("backstore name", name));
  logger_->Info("mapping LUN {} to backstore {} on target {}", index, name, iqn);
  auto r = Run(ctx, VerifySymlinkTo(fmt::format("{}/tpgt_1/lun/lun_{}", TargetDir(iqn), index), name),
               {"targetcli", "/iscsi/" + iqn + "/tpg1/luns", "create", "/backstores/fileio/" + name, std::to_string(index)});
  if (!r.status.has_value()) {
    // Static, so the pattern is compiled once, on the first failed call. The ".*" spans the
    // object's name, as in "LUN for storage object fileio/x already exists".
    static const std::regex kExists("lun for storage object .* already exists", std::regex::icase);
    if (!std::regex_search(r.output, kExists)) return r.status;
    logger_->Info("LUN {} already mapped to backstore {} on target {}", index, name, iqn);
    return Ok();
  }
  logger_->Info("LUN {} mapped to backstore {} on target {} successfully", index, name, iqn);
  return Ok();
}

// Can be repeated: a LUN that is already gone counts as unmapped. The index is the whole identity
// here, so no backstore name is needed.
pellix::Status TargetCLIManager::UnmapLUN(const pellix::Context& ctx, const std::string& iqn, int index) {
  PX_TRY(CheckToken("target IQN", iqn));
  PX_TRY(CheckIndex(index));
  logger_->Info("unmapping LUN {} from target {}", index, iqn);
  auto r = Run(ctx, VerifyPathAbsent(fmt::format("{}/tpgt_1/lun/lun_{}", TargetDir(iqn), index)),
               {"targetcli", "/iscsi/" + iqn + "/tpg1/luns", "delete", std::to_string(index)});
  if (!r.status.has_value()) {
    // Lowercasing the output lets one lowercase phrase match "Invalid LUN index" in whatever case
    // the tool prints it.
    if (Lower(r.output).find("invalid lun") == std::string::npos) return r.status;
    logger_->Info("LUN {} already unmapped from target {}", index, iqn);
    return Ok();
  }
  logger_->Info("LUN {} unmapped from target {} successfully", index, iqn);
  return Ok();
}

// Gives an initiator access to a LUN under its ACL, with the same tolerance for repeats as MapLUN.
pellix::Status TargetCLIManager::MapLUNToACL(const pellix::Context& ctx, const std::string& iqn, const std::string& initiator,
                                             int index, const std::string& name) {
  PX_TRY(CheckToken("target IQN", iqn));
  PX_TRY(CheckToken("initiator IQN", initiator));
  PX_TRY(CheckIndex(index));
  PX_TRY(CheckToken("backstore name", name));
  logger_->Info("mapping LUN {} (backstore {}) to ACL {} on target {}", index, name, initiator, iqn);
  auto r = Run(ctx,
               VerifySymlinkTo(fmt::format("{}/tpgt_1/acls/{}/lun_{}", TargetDir(iqn), initiator, index),
                               fmt::format("lun_{}", index)),
               {"targetcli", "/iscsi/" + iqn + "/tpg1/acls/" + initiator, "create", std::to_string(index),
                "/backstores/fileio/" + name});
  if (!r.status.has_value()) {
    // The phrase must be all lowercase, since it is searched for in lowercased output.
    if (Lower(r.output).find("this mappedlun already exists in configfs") == std::string::npos) return r.status;
    logger_->Info("LUN already mapped to ACL: target={}, initiator={}, logical_index={}, backstore={}", iqn, initiator,
                  index, name);
    return Ok();
  }
  logger_->Info("LUN {} mapped to ACL {} on target {} successfully", index, initiator, iqn);
  return Ok();
}

// Removes only the initiator's mapping; the target's own LUN stays until UnmapLUN. A mapping that
// is already missing is success.
pellix::Status TargetCLIManager::UnmapLUNFromACL(const pellix::Context& ctx, const std::string& iqn,
                                                 const std::string& initiator, int index) {
  PX_TRY(CheckToken("target IQN", iqn));
  PX_TRY(CheckToken("initiator IQN", initiator));
  PX_TRY(CheckIndex(index));
  logger_->Info("unmapping LUN {} from ACL {} on target {}", index, initiator, iqn);
  auto r = Run(ctx, VerifyPathAbsent(fmt::format("{}/tpgt_1/acls/{}/lun_{}", TargetDir(iqn), initiator, index)),
               {"targetcli", "/iscsi/" + iqn + "/tpg1/acls/" + initiator, "delete", std::to_string(index)});
  if (!r.status.has_value()) {
    if (Lower(r.output).find("no such mappedlun in configfs") == std::string::npos) return r.status;
    logger_->Info("LUN does not map to ACL: target={}, initiator={}, logical_index={}", iqn, initiator, index);
    return Ok();
  }
  logger_->Info("LUN {} unmapped from ACL {} on target {} successfully", index, initiator, iqn);
  return Ok();
}

pellix::Status TargetCLIManager::SaveConfig(const pellix::Context& ctx) {
  logger_->Info("saving TargetCLI configuration");
  // No configfs entry shows whether a save finished, so there is no verifier and a time-out is a
  // failure.
  PX_TRY(Run(ctx, nullptr, {"targetcli", "saveconfig"}).status);
  logger_->Info("TargetCLI configuration saved successfully");
  return Ok();
}

pellix::Status TargetCLIManager::Restore(const pellix::Context& ctx) {
  logger_->Info("restoring TargetCLI configuration");
  // This is targetctl, a different program from the targetcli used elsewhere. It too has no
  // verifier, so running out of time is a failure.
  PX_TRY(Run(ctx, nullptr, {"targetctl", "restore"}).status);
  logger_->Info("TargetCLI configuration restored successfully");
  return Ok();
}

// Sets all entries with one command, so the verifier v must cover the whole map. kind is the word
// the tool expects after "set", "attribute" or "parameter", and also serves in the log lines.
pellix::Status TargetCLIManager::SetMap(const pellix::Context& ctx, const std::string& path, const char* kind,
                                        const Attributes& m, Verifier v) {
  if (m.empty()) return Ok();
  PX_TRY(CheckMap(m));
  std::vector<std::string> args{"targetcli", path, "set", kind};
  // std::map iterates in key order, so equal maps give the same argv.
  for (const auto& [k, val] : m) args.push_back(k + "=" + val);
  logger_->Info("setting {}s on {}", kind, path);
  PX_TRY(Run(ctx, v, std::move(args)).status);
  logger_->Info("{}s on {} set successfully", kind, path);
  return Ok();
}

pellix::Status TargetCLIManager::SetLUNAttributes(const pellix::Context& ctx, const std::string& name,
                                                  const Attributes& attrs) {
  // The empty test comes before the name check, so an empty map succeeds even with a bad name and
  // no verifier is built.
  if (attrs.empty()) return Ok();
  PX_TRY(CheckToken("backstore name", name));
  return SetMap(ctx, "/backstores/fileio/" + name, "attribute", attrs, VerifyLUNAttribsMatch(root_, name, attrs));
}

pellix::Status TargetCLIManager::SetTargetAttributes(const pellix::Context& ctx, const std::string& iqn,
                                                     const Attributes& attrs) {
  if (attrs.empty()) return Ok();
  PX_TRY(CheckToken("target IQN", iqn));
  // The command names the group as tpg1, while the verifier reads one file per attribute under
  // tpgt_1/attrib.
  return SetMap(ctx, "/iscsi/" + iqn + "/tpg1", "attribute", attrs, VerifyAttribsMatch(TargetDir(iqn) + "/tpgt_1/attrib", attrs));
}

pellix::Status TargetCLIManager::SetTargetParameters(const pellix::Context& ctx, const std::string& iqn,
                                                     const Attributes& params) {
  if (params.empty()) return Ok();
  PX_TRY(CheckToken("target IQN", iqn));
  // Parameters live in configfs under "param", apart from "attrib", so the verifier's directory
  // must change together with the kind.
  return SetMap(ctx, "/iscsi/" + iqn + "/tpg1", "parameter", params, VerifyAttribsMatch(TargetDir(iqn) + "/tpgt_1/param", params));
}

}  // namespace tavix::iscsi
