// Real-Samba mode of the configuration service (see realsamba.h).
#include "sim/configsvc/realsamba.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "pellix/context.h"
#include "pellix/fileio/fileio.h"
#include "pellix/process/process.h"
#include "sim/configsvc/json.h"
#include "sim/configsvc/service.h"

namespace tavsim::configsvc {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

const std::vector<std::string> kToolDirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
constexpr auto kToolTimeout = std::chrono::seconds(30);
// How long a restart waits for the old server to end and for the new one to listen.
constexpr auto kRestartWait = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(50);


// A value the configuration format carries on one line, without starting a section.
pellix::Status Plain(std::string_view what, const std::string& v) {
  // A "\\" at the end would continue the line.
  if (v.empty() || v.find_first_of("\n\r[]\0"sv) != std::string::npos || v.front() == ' ' || v.back() == ' ' ||
      v.back() == '\\') {
    return pellix::Fail(Bad(fmt::format("{} {:?} cannot be written into a share definition", what, v)));
  }
  return pellix::Ok();
}

// Replaced whole (a temporary file renamed over it); readers see the old text or the new.
pellix::Status WriteAtomically(const fs::path& path, const std::string& text) {
  return pellix::fileio::WriteFileAtomic(path.string(), text, 0644);
}

}  // namespace

RealSamba::RealSamba(std::string conf, std::string mount_ns)
    : conf_(std::move(conf)), dir_(fs::path(conf_).parent_path().string()), mount_ns_(std::move(mount_ns)) {
  // The address the server listens on besides any external one: the file "address"
  // beside smb.conf names it (a run's own loopback address), else 127.0.0.1.
  auto text = pellix::fileio::ReadFile((fs::path(dir_) / "address").string());
  if (text) {
    std::string a = *text;
    a.erase(std::remove_if(a.begin(), a.end(), [](unsigned char c) { return std::isspace(c); }), a.end());
    in_addr probe{};
    if (inet_pton(AF_INET, a.c_str(), &probe) == 1) address_ = a;
  }
}

pellix::process::Command RealSamba::Tool(const std::string& tool, std::vector<std::string> args) const {
  if (mount_ns_.empty()) return {.name = tool, .args = std::move(args), .search_dirs = kToolDirs};
  // The server's accounts live in the mount namespace it runs in (its own /etc).
  std::vector<std::string> argv = {"--mount=" + mount_ns_, "--", tool};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return {.name = "nsenter", .args = std::move(argv), .search_dirs = kToolDirs};
}

pellix::Status RealSamba::Run(const std::string& tool, std::vector<std::string> args, std::string input) {
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kToolTimeout);
  pellix::process::Command cmd = Tool(tool, std::move(args));
  cmd.input = std::move(input);
  auto out = pellix::process::RunCombined(ctx, cmd);
  if (!out) return pellix::Fail(pellix::Wrap(out.error(), tool));
  return pellix::Ok();
}

namespace {
std::string ReadSmall(const fs::path& path);
std::string OwnNetworkNamespace();

pellix::Status OneLine(const std::string& password) {
  if (password.find_first_of("\n\r") != std::string::npos) return pellix::Fail(Bad("a password cannot hold a line break"));
  return pellix::Ok();
}
}  // namespace

std::string RandomPassword() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const auto n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", static_cast<unsigned>(b));
  return out;
}

pellix::Status RealSamba::UserAdd(const std::string& name, std::int64_t uid, const std::string& password,
                                  const std::string& smb_sid, bool smb_disabled) {
  PX_TRY(OneLine(password));
  PX_TRY(Run("useradd", {"--no-create-home", "--no-user-group", "--shell", "/usr/sbin/nologin", "--uid",
                         std::to_string(uid), "--", name}));
  auto rest = [&]() -> pellix::Status {
    if (!password.empty()) PX_TRY(Password(name, password));
    if (smb_sid.empty()) return pellix::Ok();
    // An SMB account never has an empty password: one made without a password gets a
    // random one nobody knows, until the account is given its own.
    PX_TRY(SmbUserSet(name, smb_sid, password.empty() ? RandomPassword() : password));
    if (smb_disabled) PX_TRY(SmbEnable(name, false));
    return pellix::Ok();
  }();
  if (!rest) {
    // Nothing of a failed addition stays behind.
    if (!smb_sid.empty()) (void)Run("pdbedit", {"-s", conf_, "-x", "-u", name});
    (void)Run("userdel", {"--", name});
  }
  return rest;
}

pellix::Status RealSamba::SmbUserSet(const std::string& name, const std::string& sid, const std::string& password) {
  PX_TRY(OneLine(password));
  // pdbedit reads the new password twice from its standard input.
  return Run("pdbedit", {"-s", conf_, "-a", "-t", "-u", name, "-U", sid}, fmt::format("{0}\n{0}\n", password));
}

pellix::Status RealSamba::SmbPassword(const std::string& name, const std::string& password) {
  PX_TRY(OneLine(password));
  if (password.empty()) return pellix::Fail(Bad("an SMB account cannot have an empty password"));
  return Run("smbpasswd", {"-c", conf_, "-s", name}, fmt::format("{0}\n{0}\n", password));
}

pellix::Status RealSamba::SmbEnable(const std::string& name, bool on) {
  PX_TRY(Run("smbpasswd", {"-c", conf_, on ? "-e" : "-d", name}));
  // A switched-off account keeps no session it opened before.
  return on ? pellix::Ok() : EndSessions({name});
}

pellix::Status RealSamba::UserDel(const std::string& name, bool smb) {
  if (smb) PX_TRY(Run("pdbedit", {"-s", conf_, "-x", "-u", name}));
  PX_TRY(EndSessions({name}));
  return Run("userdel", {"--", name});
}

pellix::Status RealSamba::Password(const std::string& name, const std::string& password) {
  PX_TRY(OneLine(password));
  if (name.find(':') != std::string::npos) return pellix::Fail(Bad("the password cannot be set for this account"));
  return Run("chpasswd", {}, fmt::format("{}:{}\n", name, password));
}

pellix::Result<std::string> RealSamba::LocalSid() {
  if (!local_sid_.empty()) return local_sid_;
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kToolTimeout);
  pellix::process::Command cmd = Tool("net", {"-s", conf_, "getlocalsid"});
  PX_ASSIGN_OR_RETURN(std::string out, pellix::process::RunOutput(ctx, cmd));
  // "SID for domain NAME is: S-1-5-21-…"
  const auto at = out.find("S-1-5-21-");
  if (at == std::string::npos) return pellix::Failf("net getlocalsid: no domain SID in its output");
  std::string sid = out.substr(at);
  sid.erase(std::find_if(sid.begin(), sid.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
            sid.end());
  local_sid_ = sid;
  return sid;
}

pellix::Status RealSamba::GroupAdd(const std::string& name, std::int64_t gid, const std::vector<std::string>& members) {
  std::string list;
  for (const auto& m : members) {
    if (m.find(',') != std::string::npos) return pellix::Fail(Bad(fmt::format("{:?} is not an account name", m)));
    list += (list.empty() ? "" : ",") + m;
  }
  PX_TRY(Run("groupadd", {"--gid", std::to_string(gid), "--", name}));
  if (list.empty()) return pellix::Ok();
  auto set = Run("gpasswd", {"-M", list, name});
  if (!set) (void)Run("groupdel", {"--", name});  // nothing of a failed addition stays behind
  return set;
}

pellix::Status RealSamba::GroupDel(const std::string& name) { return Run("groupdel", {"--", name}); }

pellix::Status RealSamba::GroupMap(const std::string& nt_name, const std::string& unix_name, std::int64_t rid) {
  return Run("net", {"-s", conf_, "groupmap", "add", "ntgroup=" + nt_name, "unixgroup=" + unix_name,
                     "rid=" + std::to_string(rid), "type=domain"});
}

pellix::Status RealSamba::GroupUnmap(const std::string& nt_name) {
  return Run("net", {"-s", conf_, "groupmap", "delete", "ntgroup=" + nt_name});
}

namespace {

// What clients do on a share goes into the server's log, where the relay of the run
// (tavsim's smbaudit) reads it for the daemon's audit socket. The session's own name
// (%U) stands in the records: shares that act as another account (force user) would
// otherwise name that one.
constexpr std::string_view kAuditLines =
    "full_audit:prefix = %U|%I|%m\n"
    "full_audit:success = connect disconnect create_file close renameat unlinkat fset_nt_acl fchown\n"
    "full_audit:failure = connect create_file fset_nt_acl pwrite pwrite_recv\n"
    "full_audit:syslog = false\n";

// The account names of a description's list ("write_list", "read_list"); null is none.
pellix::Result<std::vector<std::string>> Accounts(const boost::json::object& d, std::string_view key) {
  std::vector<std::string> out;
  auto it = d.find(key);
  if (it == d.end() || it->value().is_null()) return out;
  if (!it->value().is_array()) return pellix::Fail(Bad(fmt::format("{} is not a list of accounts", key)));
  for (const auto& v : it->value().as_array()) {
    if (!v.is_string()) return pellix::Fail(Bad(fmt::format("{} is not a list of accounts", key)));
    std::string name(v.as_string());
    PX_TRY(Plain("account", name));
    // A blank, comma or "@" would change what the list means to the server.
    if (name.find_first_of(" ,@+&\"\t%") != std::string::npos) {
      return pellix::Fail(Bad(fmt::format("{:?} cannot stand in a share's account list", name)));
    }
    out.push_back(std::move(name));
  }
  return out;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// The "admin users" line of the given accounts, none when there are none.
pellix::Result<std::string> AdminUsers(const std::vector<std::string>& admins) {
  std::vector<std::string> names;
  for (const auto& a : admins) {
    PX_TRY(Plain("admin user", a));
    if (a.find_first_of(" ,@+&\"\t%") != std::string::npos) {
      return pellix::Fail(Bad(fmt::format("{:?} cannot stand in a share's account list", a)));
    }
    if (std::find(names.begin(), names.end(), a) == names.end()) names.push_back(a);
  }
  if (names.empty()) return std::string();
  return fmt::format("admin users = {}\n", Joined(names));
}

// A share no list admits: an empty "valid users" would admit every account.
constexpr std::string_view kNobody = "available = no\n";

}  // namespace

bool ReservedSection(std::string_view name) {
  std::string lower = Trimmed(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view r : {"global", "homes", "printers", "print$", "ipc$"}) {
    if (lower == r) return true;
  }
  return false;
}

namespace {

}  // namespace

pellix::Result<std::string> ShareIncludeText(const boost::json::object& description,
                                             const std::vector<std::string>& admins) {
  auto it = description.find("share_drive");
  if (it == description.end() || !it->value().is_object()) return pellix::Fail(Bad("share description without share_drive"));
  const auto& d = it->value().as_object();
  const std::string name = StrField(d, "name"), uuid = StrField(d, "uuid"), root = StrField(d, "root_path");
  std::string dir = StrField(d, "on_disk_name");
  if (dir.empty()) dir = name;
  PX_TRY(Plain("share name", name));
  PX_TRY(Plain("drive folder", dir));
  PX_TRY(Plain("root path", root));
  // "%" in a path would be a substitution of the server's.
  if (dir.find_first_of("/%") != std::string::npos || dir == "." || dir == ".." || root.front() != '/' ||
      root.find('%') != std::string::npos) {
    return pellix::Fail(Bad(fmt::format("drive folder {:?} under {:?} is not a drive's folder", dir, root)));
  }
  std::string trash = ".trash-" + uuid;
  if (auto t = d.find("trash_share"); t != d.end() && t->value().is_object()) {
    if (std::string n = StrField(t->value().as_object(), "name"); !n.empty()) trash = n;
  }
  PX_TRY(Plain("trash share name", trash));
  // A section of such a name would be the server's own settings, not a share.
  for (const auto& n : {name, trash}) {
    if (ReservedSection(n)) return pellix::Fail(Bad(fmt::format("{:?} is a section the server keeps for itself", n)));
  }
  PX_ASSIGN_OR_RETURN(const std::string admin_users, AdminUsers(admins));
  PX_ASSIGN_OR_RETURN(const auto writers, Accounts(d, "write_list"));
  PX_ASSIGN_OR_RETURN(const auto readers, Accounts(d, "read_list"));
  const bool acl = BoolField(d, "acl_enabled");
  const std::string base = (fs::path(root) / dir).lexically_normal().string();
  // With the drive's recycle bin on, what clients delete moves into the drive's trash
  // folder, its folders kept and made with the trash folder's mode.
  const auto recycle = d.find("samba_recycle_enabled");
  const bool recycle_on = recycle != d.end() && recycle->value().is_bool() && recycle->value().as_bool();
  // Only the lists' accounts and the admin users connect. Role shares act as root on the
  // files (the daemon's own account), so what a member may do is only what the lists
  // allow: writing roles write, viewers read. ACL shares let members in as themselves,
  // so the drive's entries (kept by acl_xattr) decide what each may do; accounts of the
  // read list (viewers while the drive's entries are being written) still only read.
  // Descriptors set over SMB are kept in extended attributes in either mode, so a drive
  // switched to ACLs finds what was set before.
  auto access = [&] {
    std::vector<std::string> members = writers;
    members.insert(members.end(), readers.begin(), readers.end());
    std::string out = "map acl inherit = yes\n";
    if (members.empty() && admin_users.empty()) return out + std::string(kNobody);
    // The admin users are named on their own line; valid users needs them as well.
    std::string valid = Joined(members);
    for (const auto& a : admins) valid += (valid.empty() ? "" : " ") + a;
    out += fmt::format("valid users = {}\n", valid);
    if (!acl) {
      std::string write = Joined(writers);
      for (const auto& a : admins) write += (write.empty() ? "" : " ") + a;
      if (!write.empty()) out += fmt::format("write list = {}\n", write);
    }
    if (!readers.empty()) out += fmt::format("read list = {}\n", Joined(readers));
    if (!acl) out += "force user = root\nforce group = root\n";
    return out;
  };
  auto share = [&](const std::string& share_name, const std::string& path, bool with_recycle) {
    std::string modules = "full_audit";
    std::string extra;
    if (with_recycle) {
      modules = "recycle " + modules;
      extra = fmt::format(
          "recycle:repository = {}/.trashcan\nrecycle:keeptree = yes\nrecycle:versions = yes\nrecycle:touch = yes\n"
          "recycle:directory_mode = 0770\n",
          base);
    }
    modules += " acl_xattr";
    return fmt::format("[{}]\npath = {}\nread only = no\nbrowseable = yes\nvfs objects = {}\n{}{}{}{}", share_name, path,
                       modules, extra, kAuditLines, access(), admin_users);
  };
  return share(name, base + "/.data", recycle_on) + "\n" + share(trash, base + "/.trashcan", false);
}

pellix::Result<std::string> PersonalShareText(const std::string& username, const std::string& root,
                                              const std::vector<std::string>& admins) {
  PX_TRY(Plain("account", username));
  PX_TRY(Plain("root path", root));
  if (username.find_first_of("/ ,@+&\"\t%\\") != std::string::npos || username == "." || username == ".." ||
      username.front() == '-') {
    return pellix::Fail(Bad(fmt::format("{:?} is not an account of a personal share", username)));
  }
  if (root.front() != '/' || root.find('%') != std::string::npos) {
    return pellix::Fail(Bad(fmt::format("{:?} is not a pool's service folder", root)));
  }
  PX_ASSIGN_OR_RETURN(const std::string admin_users, AdminUsers(admins));
  const std::string path = (fs::path(root) / "homes" / username / ".data").lexically_normal().string();
  // The user alone: the admin users are not let into other users' personal drives.
  return fmt::format("[{}]\npath = {}\nread only = no\nbrowseable = yes\nvfs objects = full_audit\n{}valid users = {}\n"
                     "force user = root\nforce group = root\n{}",
                     kPersonalShare, path, kAuditLines, username, admin_users);
}

namespace {

// What a description admits: its share names, the accounts of each list, its mode.
struct Admitted {
  std::vector<std::string> shares;
  std::vector<std::string> writers, readers;
  bool acl = false;
};

Admitted AdmittedBy(const boost::json::object& description) {
  Admitted out;
  auto it = description.find("share_drive");
  if (it == description.end() || !it->value().is_object()) return out;
  const auto& d = it->value().as_object();
  const std::string name = StrField(d, "name"), uuid = StrField(d, "uuid");
  std::string trash = ".trash-" + uuid;
  if (auto t = d.find("trash_share"); t != d.end() && t->value().is_object()) {
    if (std::string n = StrField(t->value().as_object(), "name"); !n.empty()) trash = n;
  }
  if (!name.empty()) out.shares = {name, trash};
  if (auto w = Accounts(d, "write_list")) out.writers = std::move(*w);
  if (auto r = Accounts(d, "read_list")) out.readers = std::move(*r);
  out.acl = BoolField(d, "acl_enabled");
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

pellix::Status RealSamba::PutShare(const std::string& uuid, const boost::json::object& description,
                                   const std::vector<std::string>& admins, const boost::json::object* before) {
  PX_ASSIGN_OR_RETURN(std::string text, ShareIncludeText(description, admins));
  std::error_code ec;
  fs::create_directories(fs::path(dir_) / "shares.d", ec);
  if (auto d = description.find("share_drive"); d != description.end() && d->value().is_object()) {
    const auto& drive = d->value().as_object();
    std::string dir = StrField(drive, "on_disk_name");
    if (dir.empty()) dir = StrField(drive, "name");
    NoDevices((fs::path(StrField(drive, "root_path")) / dir).lexically_normal().string());
  }
  PX_TRY(WriteAtomically(fs::path(dir_) / "shares.d" / (uuid + ".conf"), text));
  PX_TRY(WriteIndexAndReload());
  if (before == nullptr) return pellix::Ok();
  // After the reload: a client that connects again finds the new rules.
  const Admitted was = AdmittedBy(*before), now = AdmittedBy(description);
  if (was.shares.empty()) return pellix::Ok();
  if (was.shares != now.shares || was.acl != now.acl) return CloseShares(was.shares, {});
  std::vector<std::string> lost;
  for (const auto& a : was.writers) {
    if (!Has(now.writers, a)) lost.push_back(a);  // gone, or left to read only
  }
  for (const auto& a : was.readers) {
    if (!Has(now.writers, a) && !Has(now.readers, a)) lost.push_back(a);
  }
  if (lost.empty()) return pellix::Ok();
  return CloseShares(now.shares, lost);
}

pellix::Status RealSamba::DropShare(const std::string& uuid, const boost::json::object* before) {
  std::error_code ec;
  fs::remove(fs::path(dir_) / "shares.d" / (uuid + ".conf"), ec);
  PX_TRY(WriteIndexAndReload());
  if (before == nullptr) return pellix::Ok();
  if (const Admitted was = AdmittedBy(*before); !was.shares.empty()) return CloseShares(was.shares, {});
  return pellix::Ok();
}

pellix::Result<std::vector<pid_t>> RealSamba::SessionPids(const std::vector<std::string>& accounts) const {
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kToolTimeout);
  PX_ASSIGN_OR_RETURN(std::string out, pellix::process::RunOutput(ctx, Tool("smbstatus", {"-s", conf_, "--json"})));
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec || !v.is_object()) return pellix::Failf("smbstatus --json: not a JSON object");
  std::vector<pid_t> pids;
  const auto* sessions = v.as_object().if_contains("sessions");
  if (sessions == nullptr || !sessions->is_object()) return pids;
  for (const auto& [key, session] : sessions->as_object()) {
    if (!session.is_object()) continue;
    const auto* user = session.as_object().if_contains("username");
    const auto* server = session.as_object().if_contains("server_id");
    if (user == nullptr || !user->is_string() || !Has(accounts, std::string(user->as_string()))) continue;
    if (server == nullptr || !server->is_object()) continue;
    const auto* pid = server->as_object().if_contains("pid");
    if (pid == nullptr || !pid->is_string()) continue;
    const std::string p(pid->as_string());
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto n = static_cast<pid_t>(std::stol(p));
    if (std::find(pids.begin(), pids.end(), n) == pids.end()) pids.push_back(n);
  }
  return pids;
}

pellix::Status RealSamba::CloseShares(const std::vector<std::string>& shares, const std::vector<std::string>& accounts) {
  // A stopped server holds no sessions.
  if (ServerPids().empty()) return pellix::Ok();
  std::vector<std::string> targets = {"smbd"};
  if (!accounts.empty()) {
    PX_ASSIGN_OR_RETURN(auto pids, SessionPids(accounts));
    targets.clear();
    for (pid_t p : pids) targets.push_back(std::to_string(p));
  }
  for (const auto& target : targets) {
    for (const auto& share : shares) {
      if (share.empty() || share.front() == '-') continue;
      // A process that ended meanwhile has nothing left to close.
      if (auto st = Run("smbcontrol", {"-s", conf_, target, "close-share", share}); !st && target == "smbd") return st;
    }
  }
  return pellix::Ok();
}

pellix::Status RealSamba::EndSessions(const std::vector<std::string>& accounts) {
  if (accounts.empty() || ServerPids().empty()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto pids, SessionPids(accounts));
  const auto servers = ServerPids();
  for (pid_t p : pids) {
    // Only the server's own processes, never another one a stale status might name.
    if (std::find(servers.begin(), servers.end(), p) != servers.end()) ::kill(p, SIGTERM);
  }
  return pellix::Ok();
}

void RealSamba::NoDevices(const std::string& path) {
  // smbd opens whatever a client names, device nodes too; a mount without devices makes
  // the kernel refuse them (also to root). Only ever done where the server's mounts are
  // its own: its own mount namespace, or the suite's private one, never the host's.
  if (mount_ns_.empty()) {
    const std::string own = OwnNetworkNamespace();
    const std::string suite = Trimmed(ReadSmall(fs::path(dir_) / "netns"));
    const std::string host = Trimmed(ReadSmall(fs::path(dir_) / "host-netns"));
    if (own.empty() || suite != own || host.empty() || host == own) return;
  }
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kToolTimeout);
  auto found = pellix::process::RunOutput(ctx, Tool("findmnt", {"-n", "-o", "TARGET,OPTIONS", "-T", path}));
  if (!found) return;
  std::istringstream in(*found);
  std::string target, options;
  in >> target >> options;
  if (target.empty() || ("," + options + ",").find(",nodev,") != std::string::npos) return;
  (void)Run("mount", {"-o", "remount,bind,nodev", "--", target});
}

pellix::Status RealSamba::PutUserShare(const std::string& username, const std::string& root,
                                       const std::vector<std::string>& admins) {
  PX_ASSIGN_OR_RETURN(std::string text, PersonalShareText(username, root, admins));
  std::error_code ec;
  fs::create_directories(fs::path(dir_) / "users.d", ec);
  PX_TRY(WriteAtomically(fs::path(dir_) / "users.d" / (username + ".conf"), text));
  return WriteIndexAndReload();
}

pellix::Status RealSamba::DropUserShare(const std::string& username) {
  if (username.empty() || username.find('/') != std::string::npos || username == "." || username == "..") {
    return pellix::Fail(Bad(fmt::format("{:?} is not an account of a personal share", username)));
  }
  std::error_code ec;
  fs::remove(fs::path(dir_) / "users.d" / (username + ".conf"), ec);
  return WriteIndexAndReload();
}

pellix::Status RealSamba::WriteIndexAndReload() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(dir_) / "shares.d", ec)) {
    if (e.path().extension() == ".conf") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  std::string index;
  for (const auto& f : files) index += fmt::format("include = {}\n", f);
  // Each user's personal share, by the name the session logged in with: a session of a
  // user without one finds no file and no share.
  index += fmt::format("include = {}/users.d/%U.conf\n", dir_);
  PX_TRY(WriteAtomically(fs::path(dir_) / "shares.conf", index));
  return Run("smbcontrol", {"-s", conf_, "smbd", "reload-config"});
}

namespace {

// The whole of a small file; empty when it cannot be read (a process gone, a file not
// written yet).
std::string ReadSmall(const fs::path& path) {
  auto text = pellix::fileio::ReadFile(path.string());
  return text ? std::move(*text) : std::string();
}

// Whether something accepts TCP connections on addr:445.
bool Listens(const std::string& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(445);
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A process's state letter and parent, from /proc/<pid>/stat ('\0' when unreadable).
struct ProcStat {
  char state = 0;
  pid_t parent = 0;
};
ProcStat ReadProcStat(const fs::path& proc_dir) {
  const std::string stat = ReadSmall(proc_dir / "stat");
  // The command name in parentheses may hold blanks and parentheses itself.
  const auto paren = stat.rfind(')');
  ProcStat out;
  if (paren == std::string::npos) return out;
  std::istringstream rest(stat.substr(paren + 1));
  rest >> out.state >> out.parent;
  return out;
}

std::string OwnNetworkNamespace() {
  std::error_code ec;
  auto link = fs::read_symlink("/proc/self/ns/net", ec);
  return ec ? std::string() : link.string();
}

}  // namespace

std::string Trimmed(std::string_view v) {
  const auto first = v.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1));
}

std::string ParameterKey(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string key;
  for (char c : line.substr(0, eq)) {
    if (c != ' ' && c != '\t') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

std::string WithExposure(std::string_view conf_text, bool external, std::string_view address) {
  const std::string interfaces =
      external ? fmt::format("interfaces = {} {}", address, kExternalAddress) : fmt::format("interfaces = {}", address);
  const std::string bind_only = "bind interfaces only = yes";
  std::vector<std::string> lines;
  std::istringstream in{std::string(conf_text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::vector<std::string> out;
  bool global = true;  // parameters before any section are global ones
  bool seen_global_header = false, put_interfaces = false, put_bind = false;
  // Where missing parameters go: after the [global] line, else before any section.
  std::size_t global_at = 0;
  for (const auto& line : lines) {
    const std::string t = Trimmed(line);
    if (t.starts_with('[')) {
      std::string name = Trimmed(t.substr(1, t.find(']') == std::string::npos ? std::string::npos : t.find(']') - 1));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      global = name == "global";
      out.push_back(line);
      if (global && !seen_global_header) {
        seen_global_header = true;
        global_at = out.size();
      }
      continue;
    }
    if (global && !t.starts_with('#') && !t.starts_with(';')) {
      const std::string key = ParameterKey(t);
      if (key == "interfaces") {
        if (!put_interfaces) out.push_back(interfaces);
        put_interfaces = true;
        continue;
      }
      if (key == "bindinterfacesonly") {
        if (!put_bind) out.push_back(bind_only);
        put_bind = true;
        continue;
      }
    }
    out.push_back(line);
  }
  std::vector<std::string> missing;
  if (!put_interfaces) missing.push_back(interfaces);
  if (!put_bind) missing.push_back(bind_only);
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(global_at), missing.begin(), missing.end());
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

std::vector<pid_t> RealSamba::ServerPids() const {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    if (!ReadSmall(e.path() / "comm").starts_with("smbd")) continue;
    // A server that has ended but is not yet reaped runs no more.
    if (const char state = ReadProcStat(e.path()).state; state == 0 || state == 'Z') continue;
    const std::string cmdline = ReadSmall(e.path() / "cmdline");
    std::vector<std::string> args;
    std::istringstream parts(cmdline);
    for (std::string a; std::getline(parts, a, '\0');) args.push_back(a);
    if (std::find(args.begin(), args.end(), conf_) != args.end() ||
        std::find(args.begin(), args.end(), "--configfile=" + conf_) != args.end()) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

std::string RealSamba::SmbdState() const { return ServerPids().empty() ? "inactive" : "active"; }

pellix::Status RealSamba::MakeExternalAddress() {
  // Interfaces are only ever made in the suite's own network namespace, never the host's.
  const std::string own = OwnNetworkNamespace();
  const std::string suite = Trimmed(ReadSmall(fs::path(dir_) / "netns"));
  const std::string host = Trimmed(ReadSmall(fs::path(dir_) / "host-netns"));
  if (own.empty() || suite != own || host.empty() || host == own) {
    return pellix::Fail(pellix::Error(pellix::Kind::kPermission,
                                      "the external address is only made inside the suite's own network namespace"));
  }
  const std::string iface(kExternalInterface);
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kToolTimeout);
  auto shown = pellix::process::RunOutput(ctx, Tool("ip", {"-o", "addr", "show", "dev", iface}));
  if (shown && shown->find(fmt::format("inet {}/", kExternalAddress)) != std::string::npos) return pellix::Ok();
  if (!shown) {
    // No such interface yet. Kernels without the dummy type get a pair of virtual
    // Ethernet ends instead, both in this namespace.
    if (!Run("ip", {"link", "add", iface, "type", "dummy"})) {
      PX_TRY(Run("ip", {"link", "add", iface, "type", "veth", "peer", "name", iface + "p"}));
      PX_TRY(Run("ip", {"link", "set", iface + "p", "up"}));
    }
  }
  PX_TRY(Run("ip", {"addr", "add", fmt::format("{}/24", kExternalAddress), "dev", iface}));
  return Run("ip", {"link", "set", iface, "up"});
}

pellix::Status RealSamba::Expose(bool external) {
  if (external) PX_TRY(MakeExternalAddress());
  const std::string before = ReadSmall(conf_);
  if (before.empty()) return pellix::Failf("read {}: empty or missing", conf_);
  const std::string after = WithExposure(before, external, address_);
  if (after == before) return pellix::Ok();
  PX_TRY(WriteAtomically(conf_, after));
  // A stopped server takes the addresses when it starts.
  if (ServerPids().empty()) return pellix::Ok();
  std::vector<std::string> addresses = {address_};
  if (external) addresses.emplace_back(kExternalAddress);
  return Restart(addresses);
}

std::string SmbdPreload() {
  if (const char* named = std::getenv("TAVSIM_SMBD_PRELOAD"); named != nullptr && *named != 0) return named;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path beside = self.parent_path() / kSmbdPreloadName;
  return fs::is_regular_file(beside, ec) ? beside.string() : std::string();
}

pellix::Status RealSamba::Restart(const std::vector<std::string>& addresses) {
  const auto pids = ServerPids();
  for (pid_t pid : pids) {
    // The main process: its parent is no server of ours. Its helpers end with it.
    const pid_t parent = ReadProcStat(fmt::format("/proc/{}", pid)).parent;
    if (std::find(pids.begin(), pids.end(), parent) == pids.end()) ::kill(pid, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + kRestartWait;
  while (!ServerPids().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return pellix::Failf("smbd of {} did not stop", conf_);
    std::this_thread::sleep_for(kPoll);
  }
  // The server detaches from us; the suite stops it with the rest of its processes. It
  // renames under the WORM rule as its first start did (the preloaded library, given to
  // smbd alone).
  std::vector<std::string> argv = {"-D", "-s", conf_};
  const std::string preload = SmbdPreload();
  if (!preload.empty()) argv.insert(argv.begin(), {"LD_PRELOAD=" + preload, "smbd"});
  PX_ASSIGN_OR_RETURN(auto child, pellix::process::Child::Start(Tool(preload.empty() ? "smbd" : "env", std::move(argv))));
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kToolTimeout);
  if (auto st = child.Wait(ctx); !st.Success()) return pellix::Failf("smbd -D -s {}: {}", conf_, st.String());
  for (const auto& addr : addresses) {
    while (!Listens(addr)) {
      if (std::chrono::steady_clock::now() > deadline + kRestartWait) {
        return pellix::Failf("smbd of {} does not listen on {}:445 after its restart", conf_, addr);
      }
      std::this_thread::sleep_for(kPoll);
    }
  }
  return pellix::Ok();
}

}  // namespace tavsim::configsvc
