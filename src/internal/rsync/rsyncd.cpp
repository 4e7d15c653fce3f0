#include "internal/rsync/rsyncd.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>

#include <fmt/format.h>

#include "tavix-drive-config/client/client.h"

namespace tavix::rsync {
namespace {

constexpr std::string_view kReplacement = "\u2610";

bool KeptCodePoint(UChar32 c) {
  switch (c) {
    case ' ': case '_': case '.': case '+': case '-': case '(': case ')': case '\'':
      return true;
    default:
      break;
  }
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The daemon reads a section named "global" (in any case, blanks around it ignored) as
// the defaults of every module, not as a module.
bool IsReservedSection(std::string_view name) {
  const auto first = name.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const auto last = name.find_last_not_of(" \t");
  name = name.substr(first, last - first + 1);
  constexpr std::string_view kGlobal = "global";
  if (name.size() != kGlobal.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kGlobal[i]) return false;
  }
  return true;
}

pellix::Status Invalid(std::string message) { return pellix::Fail(pellix::Error(kErrInvalidModule, std::move(message))); }

class TvdcConfigManager final : public ConfigManager {
 public:
  explicit TvdcConfigManager(std::shared_ptr<drive_config::client::Client> tvdc) : tvdc_(std::move(tvdc)) {}
  pellix::Status ClearConfig(const pellix::Context& ctx) override {
    if (auto st = tvdc_->RsyncConfigReplaceAll(ctx, ""); !st) return pellix::Fail(pellix::Wrap(st.error(), "tvdc clear rsyncd.conf"));
    return pellix::Ok();
  }
  pellix::Status WriteConfig(const pellix::Context& ctx, const std::vector<ModuleInfo>& modules,
                             std::string_view account) override {
    for (const auto& m : modules) PX_TRY(ValidateModuleInfo(m.name, m.path, m.comment));
    // One name of the account's own form: no list separator, no line break.
    if (account.find_first_of(std::string_view(" \t,\r\n\0", 6)) != std::string_view::npos) {
      return pellix::Fail(pellix::Error(kErrInvalidModule, fmt::format("rsyncd auth user contains forbidden characters: {:?}", account)));
    }
    const std::string text = RenderConfig(modules, account);
    if (auto st = tvdc_->RsyncConfigReplaceAll(ctx, text); !st) return pellix::Fail(pellix::Wrap(st.error(), "tvdc write rsyncd.conf"));
    return pellix::Ok();
  }

 private:
  std::shared_ptr<drive_config::client::Client> tvdc_;
};

class TvdcExecutor final : public ScriptExecutor {
 public:
  explicit TvdcExecutor(std::shared_ptr<drive_config::client::Client> tvdc) : tvdc_(std::move(tvdc)) {}
  pellix::Status ChangePassword(const pellix::Context& ctx, const std::string& username, const std::string& password) override {
    if (auto st = tvdc_->RsyncUserPasswd(ctx, username, password); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "tvdc rsync change password {:?}", username));
    }
    return pellix::Ok();
  }
  pellix::Status CreateUser(const pellix::Context& ctx, const std::string& username, const std::string& password) override {
    if (auto st = tvdc_->RsyncUserAdd(ctx, username, password); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "tvdc rsync add user {:?}", username));
    }
    return pellix::Ok();
  }
  pellix::Status DeleteUser(const pellix::Context& ctx, const std::string& username) override {
    if (auto st = tvdc_->RsyncUserDel(ctx, username); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "tvdc rsync delete user {:?}", username));
    }
    return pellix::Ok();
  }
  pellix::Status EnsureUid(const pellix::Context& ctx, const std::string& username) override {
    if (auto got = tvdc_->RsyncUidEnsure(ctx, username); !got) {
      return pellix::Fail(pellix::Wrapf(got.error(), "tvdc rsync uid ensure {:?}", username));
    }
    return pellix::Ok();
  }

 private:
  std::shared_ptr<drive_config::client::Client> tvdc_;
};

}  // namespace

std::string SanitizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && KeptCodePoint(c)) {
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out.append(kReplacement);
    }
  }
  return out;
}

pellix::Status ValidateModuleInfo(std::string_view name, std::string_view path, std::string_view comment) {
  if (name.empty()) return Invalid("rsyncd module name must not be empty");
  if (name.find_first_of("[]#/\\@\r\n") != std::string_view::npos) {
    return Invalid(fmt::format("rsyncd module name contains forbidden characters: {:?}", name));
  }
  if (IsReservedSection(name)) return Invalid(fmt::format("rsyncd module name is reserved: {:?}", name));
  if (HasLineBreak(path) || path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos) {
    return Invalid(fmt::format("invalid rsyncd module path: {:?}", path));
  }
  if (HasLineBreak(comment)) return Invalid(fmt::format("rsyncd module comment contains forbidden characters: {:?}", comment));
  return pellix::Ok();
}

std::string RenderConfig(const std::vector<ModuleInfo>& modules, std::string_view account) {
  std::string out =
      "# Auto-generated by tavix-drive. Do not edit.\n"
      "log file = /data/tavix-drive/logs/rsyncd.log\n"
      "transfer logging = yes\n"
      "gid = tavix-drive\n";
  if (account.empty()) return out + "\n";
  for (const auto& m : modules) {
    out += "\n[" + m.name + "]\n";
    out += "    path = " + m.path + "\n";
    out += "    comment = " + m.comment + "\n";
    out += std::string("    read only = ") + (m.read_only ? "true" : "false") + "\n";
    // The server works inside the module's folder: no link in the drive leads out of it.
    out += "    use chroot = yes\n";
    out += "    munge symlinks = yes\n";
    // Device nodes, pipes and sockets pushed arrive as plain files carrying their facts
    // in an attribute, never as the nodes themselves; owners likewise. The modes and times
    // pushed are kept as they came ("rsync -a" pulls back what it pushed): the server
    // changes no permission bit on the way in.
    out += "    fake super = yes\n";
    // A module list is answered before any login: it names no module.
    out += "    list = no\n";
    out += "    auth users = " + std::string(account) + "\n";
  }
  out += "\n";
  return out;
}

std::shared_ptr<ConfigManager> NewTvdcConfigManager(std::shared_ptr<drive_config::client::Client> tvdc) {
  return std::make_shared<TvdcConfigManager>(std::move(tvdc));
}

std::shared_ptr<ScriptExecutor> NewTvdcExecutor(std::shared_ptr<drive_config::client::Client> tvdc) {
  return std::make_shared<TvdcExecutor>(std::move(tvdc));
}

}  // namespace tavix::rsync
