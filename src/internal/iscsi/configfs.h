// What the kernel target holds, read from its configfs tree, and the few changes made
// through the console's helper script (resizing a backstore object, its provisioning
// type, the saved performance parameters) plus the addresses of live sessions. The LUN
// metadata record lives in an extended attribute of each backing file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/iscsi/configfs_parse.h"
#include "internal/iscsi/drive_manager.h"
#include "internal/iscsi/targetcli.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"

namespace tavix::iscsi {

inline constexpr std::string_view kHelperScript = "/usr/share/tavix-drive/assets/configfs.sh";

// One fileio backstore object.
struct ConfigfsLUN {
  std::string name;
  std::string path;  // its configfs directory
  std::int64_t size = 0;
  std::string backstore_file_path;
  std::string provision_type;  // "thick", "thin" or ""
  bool operator==(const ConfigfsLUN&) const = default;
};

struct ConfigfsACLLUNMapping {
  int acl_mapped_lun = 0;
  int target_lun = 0;
  bool operator==(const ConfigfsACLLUNMapping&) const = default;
};

struct ConfigfsACL {
  std::string iqn;
  std::vector<ConfigfsACLLUNMapping> lun_mappings;
  bool operator==(const ConfigfsACL&) const = default;
};

struct ConfigfsPortal {
  std::string ip;  // without brackets
  int port = 0;
  bool operator==(const ConfigfsPortal&) const = default;
};

struct ConfigfsTarget {
  std::string iqn;
  bool enable = false;
  std::map<std::string, ConfigfsACL> acls;        // by initiator name
  std::map<std::string, ConfigfsPortal> portals;  // by "<ip>:<port>" directory name
  std::map<int, std::string> luns;                // LUN index -> backstore object name
  bool operator==(const ConfigfsTarget&) const = default;
};

struct ConfigfsView {
  std::map<std::string, ConfigfsLUN> luns;        // by object name
  std::map<std::string, ConfigfsTarget> targets;  // by IQN
};

// The programs the reader runs; tests and the local run point them at stand-ins.
struct ConfigFSTools {
  std::string sudo = "sudo";
  std::string script = std::string(kHelperScript);
  std::string find = "find";
  std::string getfattr = "getfattr";
  std::string setfattr = "setfattr";
};

class ConfigFSManager {
 public:
  // root: the configfs mount point ("/config" on the console). Metadata writes run on
  // `writes`; Stop() waits for them.
  ConfigFSManager(pellix::logger::LoggerPtr logger, std::string root, ConfigFSTools tools = {},
                  CommandRunner runner = DefaultCommandRunner(),
                  pellix::executor::Pool& writes = pellix::executor::Shared("iscsi"));
  ~ConfigFSManager();

  [[nodiscard]] pellix::Result<std::vector<std::string>> GetAllLUNNames(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<ConfigfsView> GetAllTargets(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<LUNMetadata> GetLUNMetadata(const pellix::Context& ctx, const std::string& path);
  [[nodiscard]] pellix::Result<std::string> GetSessionInfo(const pellix::Context& ctx, const std::string& target_iqn,
                                                           const std::string& initiator_iqn);
  [[nodiscard]] pellix::Result<std::vector<std::string>> GetStaticSessions(const pellix::Context& ctx,
                                                                           const std::string& target_iqn);
  [[nodiscard]] pellix::Status MigrateHostGroupPerformanceParams(const pellix::Context& ctx);
  // Returns at once; the attribute is written on a background task (10-second limit).
  [[nodiscard]] pellix::Status SetLUNMetadata(const pellix::Context& ctx, const std::string& path, const LUNMetadata& m);
  [[nodiscard]] pellix::Status SetProvisioningType(const pellix::Context& ctx, const std::string& name,
                                                   const std::string& provision_type);
  [[nodiscard]] pellix::Status UpdateLUNSize(const pellix::Context& ctx, const std::string& name, std::int64_t size_gb);

  // Waits for the metadata writes still running and refuses new ones.
  void Stop();
  // Waits until the metadata writes started so far have ended (tests and teardown).
  void WaitWrites();

 private:
  CommandResult Script(const pellix::Context& ctx, const Verifier& v, std::vector<std::string> args);

  pellix::logger::LoggerPtr logger_;
  std::string root_;
  ConfigFSTools tools_;
  CommandRunner runner_;
  pellix::executor::TaskGroup writes_;
};

// The backing-file line "Size: <n>" of a fileio object's info text is ParseInfoSize;
// the find output's tree is turned into a view by this (exposed for the fuzz target).
[[nodiscard]] ConfigfsView ParseFindOutput(const pellix::logger::LoggerPtr& logger, const std::string& root,
                                           std::string_view output);

}  // namespace tavix::iscsi
