// Real-rsync mode of the configuration service (see realrsync.h).
#include "sim/configsvc/realrsync.h"

#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "pellix/fileio/fileio.h"
#include "sim/configsvc/service.h"

namespace tavsim::configsvc {
namespace {

namespace fs = std::filesystem;

// The value of "gid = …" in the global part of a text, or "".
std::string GlobalGroup(std::string_view text) {
  // Only the lines before the first "[" count, and the first match wins: "GID = media" gives
  // "media", while "# gid = x" has the key "#gid" and is passed over.
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    const std::string t = Trimmed(line);
    if (t.starts_with('[')) break;
    if (ParameterKey(t) == "gid") return Trimmed(t.substr(t.find('=') + 1));
  }
  return {};
}

// The names go into a blank-separated list, into "name:password" lines and into command arguments,
// so blanks, colons and a leading "-" are refused.
bool AccountName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

// Copies the text line by line and puts this service's settings just before the first section, or
// at the end when there is none. With accounts a and b, "gid = g", "[m]" becomes "gid = g", "uid =
// root", "auth users = a b", the secrets line, "[m]".
pellix::Result<std::string> ServedRsyncConfig(std::string_view daemon_text, std::string_view secrets_file,
                                              std::string_view log_file,
                                              const std::map<std::string, std::string>& accounts) {
  std::string users;
  for (const auto& [name, password] : accounts) {
    if (!AccountName(name)) return pellix::Fail(Bad(fmt::format("{:?} is not an rsync account", name)));
    users += (users.empty() ? "" : " ") + name;
  }
  std::string globals = "uid = root\n";
  // Without an auth users line rsync asks for no password, so an empty account map has to deny all
  // hosts instead.
  globals += users.empty() ? std::string("hosts deny = *\n")
                           : fmt::format("auth users = {}\nsecrets file = {}\n", users, secrets_file);
  std::string out;
  bool global = true, put = false;
  std::istringstream in{std::string(daemon_text)};
  for (std::string line; std::getline(in, line);) {
    const std::string t = Trimmed(line);
    if (t.starts_with('[')) {
      if (global && !put) out += globals;
      global = false;
      put = true;
      out += line + "\n";
      continue;
    }
    // The key has no blanks and is lower case, so "Auth Users" matches too. Sections are filtered
    // as well, since a module's own line would override the global one.
    const std::string key = ParameterKey(t);
    // What this service decides itself is not taken from the text.
    if (key == "uid" || key == "authusers" || key == "secretsfile" || key == "hostsdeny" || key == "hostsallow") continue;
    if (global && key == "logfile") {
      out += fmt::format("log file = {}\n", log_file);
      continue;
    }
    out += line + "\n";
  }
  if (!put) out += globals;
  return out;
}

// secrets_ and log_ are derived from served_, which must therefore stay declared before them.
RealRsync::RealRsync(std::string served, RealSamba* tools)
    : served_(std::move(served)),
      secrets_((fs::path(served_).parent_path() / "rsyncd.secrets").string()),
      log_((fs::path(served_).parent_path() / "rsyncd.log").string()),
      tools_(tools) {
  // The accounts of an earlier run stay served: their passwords are only ever in this file.
  if (auto text = pellix::fileio::ReadFile(secrets_)) {
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      // The first colon splits the line, so "bob:a:b" gives bob the password "a:b".
      const auto colon = line.find(':');
      if (colon != std::string::npos && AccountName(line.substr(0, colon))) accounts_[line.substr(0, colon)] = line.substr(colon + 1);
    }
  }
}

// The group is settled first; if that fails, text_ and the served file stay as they were.
pellix::Status RealRsync::Replace(const std::string& daemon_text) {
  if (const std::string group = GlobalGroup(daemon_text); !group.empty() && tools_ != nullptr) {
    if (!AccountName(group)) return pellix::Fail(Bad(fmt::format("{:?} is not a group name", group)));
    // "getent" fails for a group that is not there yet; then it is made.
    if (!tools_->Run("getent", {"group", group})) PX_TRY(tools_->Run("groupadd", {"--system", "--", group}));
  }
  text_ = daemon_text;
  return Write();
}

pellix::Status RealRsync::SetAccount(const std::string& name, const std::string& password) {
  if (!AccountName(name)) return pellix::Fail(Bad(fmt::format("{:?} is not an rsync account", name)));
  // A line break would start another entry in the secrets file.
  if (password.find_first_of("\n\r") != std::string::npos) return pellix::Fail(Bad("a password cannot hold a line break"));
  accounts_[name] = password;
  return Write();
}

// Dropping an unknown name just rewrites the files; dropping the last account leads to "hosts deny
// = *".
pellix::Status RealRsync::DropAccount(const std::string& name) {
  accounts_.erase(name);
  return Write();
}

// Secrets are written first, so a failure there leaves the served file untouched. Each file is
// replaced atomically, but not the two together.
pellix::Status RealRsync::Write() {
  std::string secrets;
  for (const auto& [name, password] : accounts_) secrets += fmt::format("{}:{}\n", name, password);
  // The server refuses a secrets file others can read.
  PX_TRY(pellix::fileio::WriteFileAtomic(secrets_, secrets, 0600));
  // text_ is not restored at construction, so this also applies to account changes made before the
  // first Replace.
  if (text_.empty()) {
    // Nothing to serve: no module, nobody let in.
    return pellix::fileio::WriteFileAtomic(served_, "uid = root\nhosts deny = *\n", 0644);
  }
  PX_ASSIGN_OR_RETURN(std::string served, ServedRsyncConfig(text_, secrets_, log_, accounts_));
  return pellix::fileio::WriteFileAtomic(served_, served, 0644);
}

}  // namespace tavsim::configsvc
