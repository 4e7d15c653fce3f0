// Real-Samba mode of the configuration service (see realsamba.h).
#include "sim/configsvc/realsamba.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "pellix/context.h"
#include "pellix/process/process.h"
#include "sim/configsvc/json.h"
#include "sim/configsvc/service.h"

namespace tavsim::configsvc {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

const std::vector<std::string> kToolDirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
constexpr auto kToolTimeout = std::chrono::seconds(30);


// A value the configuration format carries on one line, without starting a section.
pellix::Status Plain(std::string_view what, const std::string& v) {
  // A "\\" at the end would continue the line.
  if (v.empty() || v.find_first_of("\n\r[]\0"sv) != std::string::npos || v.front() == ' ' || v.back() == ' ' ||
      v.back() == '\\') {
    return pellix::Fail(Bad(fmt::format("{} {:?} cannot be written into a share definition", what, v)));
  }
  return pellix::Ok();
}

pellix::Status WriteAtomically(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush()) return pellix::Failf("write {}: failed", tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return pellix::Failf("rename {}: {}", tmp.string(), ec.message());
  return pellix::Ok();
}

}  // namespace

RealSamba::RealSamba(std::string conf) : conf_(std::move(conf)), dir_(fs::path(conf_).parent_path().string()) {}

pellix::Status RealSamba::Run(const std::string& tool, std::vector<std::string> args, std::string input) {
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kToolTimeout);
  pellix::process::Command cmd{.name = tool, .args = std::move(args), .search_dirs = kToolDirs};
  cmd.input = std::move(input);
  auto out = pellix::process::RunCombined(ctx, cmd);
  if (!out) return pellix::Fail(pellix::Wrap(out.error(), tool));
  return pellix::Ok();
}

namespace {
pellix::Status OneLine(const std::string& password) {
  if (password.find_first_of("\n\r") != std::string::npos) return pellix::Fail(Bad("a password cannot hold a line break"));
  return pellix::Ok();
}
}  // namespace

pellix::Status RealSamba::UserAdd(const std::string& name, std::int64_t uid, const std::string& password,
                                  const std::string& smb_sid, bool smb_disabled) {
  PX_TRY(OneLine(password));
  PX_TRY(Run("useradd", {"--no-create-home", "--no-user-group", "--shell", "/usr/sbin/nologin", "--uid",
                         std::to_string(uid), "--", name}));
  auto rest = [&]() -> pellix::Status {
    if (!password.empty()) PX_TRY(Password(name, password));
    if (smb_sid.empty()) return pellix::Ok();
    PX_TRY(SmbUserSet(name, smb_sid, password));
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
  return Run("smbpasswd", {"-c", conf_, "-s", name}, fmt::format("{0}\n{0}\n", password));
}

pellix::Status RealSamba::SmbEnable(const std::string& name, bool on) {
  return Run("smbpasswd", {"-c", conf_, on ? "-e" : "-d", name});
}

pellix::Status RealSamba::UserDel(const std::string& name, bool smb) {
  if (smb) PX_TRY(Run("pdbedit", {"-s", conf_, "-x", "-u", name}));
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
  pellix::process::Command cmd{.name = "net", .args = {"-s", conf_, "getlocalsid"}, .search_dirs = kToolDirs};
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
  std::string admin_users(kServiceAccount);
  for (const auto& a : admins) {
    PX_TRY(Plain("admin user", a));
    if (a != kServiceAccount) admin_users += " " + a;
  }
  const std::string base = (fs::path(root) / dir).lexically_normal().string();
  // With the drive's recycle bin on, what clients delete moves into the drive's trash
  // folder, its folders kept and made with the trash folder's mode.
  const auto recycle = d.find("samba_recycle_enabled");
  const bool recycle_on = recycle != d.end() && recycle->value().is_bool() && recycle->value().as_bool();
  auto share = [&](const std::string& share_name, const std::string& path, bool with_recycle) {
    std::string vfs = "vfs objects = acl_xattr\n";
    if (with_recycle) {
      vfs = fmt::format(
          "vfs objects = acl_xattr recycle\nrecycle:repository = {}/.trashcan\nrecycle:keeptree = yes\n"
          "recycle:versions = yes\nrecycle:touch = yes\nrecycle:directory_mode = 0770\n",
          base);
    }
    return fmt::format("[{}]\npath = {}\nread only = no\nbrowseable = yes\n{}map acl inherit = yes\nadmin users = {}\n",
                       share_name, path, vfs, admin_users);
  };
  return share(name, base + "/.data", recycle_on) + "\n" + share(trash, base + "/.trashcan", false);
}

pellix::Status RealSamba::PutShare(const std::string& uuid, const boost::json::object& description,
                                   const std::vector<std::string>& admins) {
  PX_ASSIGN_OR_RETURN(std::string text, ShareIncludeText(description, admins));
  std::error_code ec;
  fs::create_directories(fs::path(dir_) / "shares.d", ec);
  PX_TRY(WriteAtomically(fs::path(dir_) / "shares.d" / (uuid + ".conf"), text));
  return WriteIndexAndReload();
}

pellix::Status RealSamba::DropShare(const std::string& uuid) {
  std::error_code ec;
  fs::remove(fs::path(dir_) / "shares.d" / (uuid + ".conf"), ec);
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
  PX_TRY(WriteAtomically(fs::path(dir_) / "shares.conf", index));
  return Run("smbcontrol", {"-s", conf_, "smbd", "reload-config"});
}

}  // namespace tavsim::configsvc
