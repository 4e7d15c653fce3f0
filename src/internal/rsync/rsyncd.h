// The rsync daemon's configuration as the console writes it: one module per usable drive,
// rendered to the daemon's configuration text and sent whole to the configuration
// service, and the rsync account's system user, created and changed there. Nothing here
// keeps state; the console rsync server (service.h) decides what is written.
//
// Module names come from drive and user names. They are sanitised (SanitizeName) and
// every module is checked (ValidateModuleInfo) before the text is rendered, so no name,
// path or comment can end a line, open a section or add an option of its own.
//
//   auto cfg = rsync::NewTvdcConfigManager(tvdc);
//   PX_TRY(cfg->WriteConfig(ctx, modules, account));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::rsync {

// The module comments. A peer console that lists this console's modules reads them to
// tell the drive kind (the exact text, or the text followed by ":" and more), so both
// texts are part of the interface between consoles.
inline constexpr std::string_view kCommentShared = "tavix:shared";
inline constexpr std::string_view kCommentPersonal = "tavix:personal";

// A module, path or comment that cannot be written into the configuration text.
inline constexpr pellix::Sentinel kErrInvalidModule{"invalid rsyncd module", pellix::Kind::kInvalid};

// One module of the configuration.
struct ModuleInfo {
  std::string name;
  std::string path;  // absolute data folder of the drive
  std::string comment;
  bool read_only = false;
  std::string storage_pool_id;
  // The shared drive's id, or for a personal drive the owning user's id (canonical text).
  std::string drive_id;
  bool operator==(const ModuleInfo&) const = default;
};

// Every character that is not a Unicode letter or number, an "other symbol" (such as an
// emoji), a space or one of "_", ".", "+", "-", "(", ")", "'" becomes U+2610 ("☐"); bytes
// that are not UTF-8 become one "☐" each. A non-empty name never becomes empty.
[[nodiscard]] std::string SanitizeName(std::string_view name);

// The first of name + "_2" … name + "_100" not in used; name itself when all are taken.
template <typename Set>
[[nodiscard]] std::string DeduplicateModuleName(const std::string& name, const Set& used) {
  for (int i = 2; i <= 100; ++i) {
    std::string candidate = name + "_" + std::to_string(i);
    if (!used.contains(candidate)) return candidate;
  }
  return name;
}

// Checks, in this order: the name is not empty, holds none of "[", "]", "#", "/", "\",
// "@", a line feed or a carriage return and is not the daemon's reserved section name
// "global"; the path is not empty, begins with "/", holds no ".." and no line break; the
// comment holds no line break. Failures are kErrInvalidModule.
[[nodiscard]] pellix::Status ValidateModuleInfo(std::string_view name, std::string_view path, std::string_view comment);

// The daemon's configuration text for the modules, in their order (see rsyncd.cpp for
// the layout); modules are not checked here. Every module admits only the rsync account
// ("auth users = <account>"); with no account no module is offered and the text is the
// header alone. The secrets file is the configuration service's line, so a module whose
// secrets are missing is refused by the daemon rather than served open.
[[nodiscard]] std::string RenderConfig(const std::vector<ModuleInfo>& modules, std::string_view account);

// Installs the configuration text.
class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  // Sends the empty text.
  [[nodiscard]] virtual pellix::Status ClearConfig(const pellix::Context& ctx) = 0;
  // Checks every module and the account (the first failure is returned unchanged),
  // renders and sends the whole text.
  [[nodiscard]] virtual pellix::Status WriteConfig(const pellix::Context& ctx, const std::vector<ModuleInfo>& modules,
                                                   std::string_view account) = 0;
};

// The rsync account's system user. Passwords go only to the configuration service.
class ScriptExecutor {
 public:
  virtual ~ScriptExecutor() = default;
  [[nodiscard]] virtual pellix::Status ChangePassword(const pellix::Context& ctx, const std::string& username,
                                                      const std::string& password) = 0;
  [[nodiscard]] virtual pellix::Status CreateUser(const pellix::Context& ctx, const std::string& username,
                                                  const std::string& password) = 0;
  [[nodiscard]] virtual pellix::Status DeleteUser(const pellix::Context& ctx, const std::string& username) = 0;
  // Has the configuration service move the account to a user id the firmware does not claim.
  [[nodiscard]] virtual pellix::Status EnsureUid(const pellix::Context& ctx, const std::string& username) = 0;
};

// Both over the configuration-service client.
[[nodiscard]] std::shared_ptr<ConfigManager> NewTvdcConfigManager(std::shared_ptr<drive_config::client::Client> tvdc);
[[nodiscard]] std::shared_ptr<ScriptExecutor> NewTvdcExecutor(std::shared_ptr<drive_config::client::Client> tvdc);

}  // namespace tavix::rsync
