// The only place the iSCSI service changes the kernel SCSI target: one administration
// command per change, run under sudo (argv, never a shell) with a 60-second limit. A
// command that runs out of time is asked of configfs through a verifier before it counts
// as failed. Also the configfs checks shared with the configuration reader, and the
// sparse truncate of a LUN's backing file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/process/process.h"

namespace tavix::iscsi {

// Every failed command: "exec failed: <cause>, cmd: <command line>, output: <output>".
inline constexpr pellix::Sentinel kExecFailed{"exec failed"};

// True when the wanted change is visible in configfs; an error when configfs cannot be
// read for another reason than a missing file.
using Verifier = std::function<pellix::Result<bool>()>;

// Runs one program to its end; the seam tests replace.
using CommandRunner =
    std::function<pellix::Result<pellix::process::Finished>(const pellix::Context&, const pellix::process::Command&)>;
// The real runner: both streams in one, the process group killed at once when the context ends.
[[nodiscard]] CommandRunner DefaultCommandRunner();

struct CommandResult {
  std::string output;
  pellix::Status status;
};

// Runs program with args under a 60-second limit from ctx (`timeout` for tests); on a
// time-out asks the verifier once.
[[nodiscard]] CommandResult ExecWithVerify(const pellix::Context& ctx, const pellix::logger::LoggerPtr& logger,
                                           const Verifier& verifier, const std::string& program,
                                           const std::vector<std::string>& args, const CommandRunner& runner,
                                           pellix::Context::Clock::duration timeout = std::chrono::seconds(60));

// The first fileio object directory named `name` under root, or "" when there is none.
[[nodiscard]] pellix::Result<std::string> FindLUNFileioDir(const std::string& configfs_root, const std::string& name);
[[nodiscard]] Verifier VerifyAttribsMatch(std::string dir, std::map<std::string, std::string> want);
[[nodiscard]] Verifier VerifyPathExists(std::string path);
[[nodiscard]] Verifier VerifyPathAbsent(std::string path);
[[nodiscard]] Verifier VerifySymlinkTo(std::string dir, std::string name);
[[nodiscard]] Verifier VerifyFileContent(std::string file, std::string want);
[[nodiscard]] Verifier VerifyLUNAttribsMatch(std::string root, std::string name, std::map<std::string, std::string> want);

// Sets the file's length to gb decimal gigabytes with truncate (sparse; creates it).
[[nodiscard]] pellix::Status TruncateFile(const pellix::Context& ctx, const std::string& path, std::uint64_t gb,
                                          const CommandRunner& runner = DefaultCommandRunner());

using Attributes = std::map<std::string, std::string>;

class TargetCLIManager {
 public:
  TargetCLIManager(pellix::logger::LoggerPtr logger, std::string configfs_root,
                   CommandRunner runner = DefaultCommandRunner(), std::string sudo = "sudo");

  [[nodiscard]] pellix::Status CreateACL(const pellix::Context& ctx, const std::string& iqn, const std::string& initiator);
  [[nodiscard]] pellix::Status CreateLUN(const pellix::Context& ctx, const std::string& name, const std::string& file,
                                         const std::string& wwn);
  [[nodiscard]] pellix::Status CreatePortal(const pellix::Context& ctx, const std::string& iqn, const std::string& ip, int port);
  [[nodiscard]] pellix::Status CreateTarget(const pellix::Context& ctx, const std::string& iqn);
  [[nodiscard]] pellix::Status DeleteACL(const pellix::Context& ctx, const std::string& iqn, const std::string& initiator);
  [[nodiscard]] pellix::Status DeleteLUN(const pellix::Context& ctx, const std::string& name);
  [[nodiscard]] pellix::Status DeletePortal(const pellix::Context& ctx, const std::string& iqn, const std::string& ip, int port);
  [[nodiscard]] pellix::Status DeleteTarget(const pellix::Context& ctx, const std::string& iqn);
  [[nodiscard]] pellix::Status DisableTarget(const pellix::Context& ctx, const std::string& iqn);
  [[nodiscard]] pellix::Status EnableTarget(const pellix::Context& ctx, const std::string& iqn);
  [[nodiscard]] pellix::Status MapLUN(const pellix::Context& ctx, const std::string& iqn, int index, const std::string& name);
  [[nodiscard]] pellix::Status MapLUNToACL(const pellix::Context& ctx, const std::string& iqn, const std::string& initiator,
                                           int index, const std::string& name);
  [[nodiscard]] pellix::Status Restore(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SaveConfig(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SetLUNAttributes(const pellix::Context& ctx, const std::string& name, const Attributes& attrs);
  [[nodiscard]] pellix::Status SetTargetAttributes(const pellix::Context& ctx, const std::string& iqn, const Attributes& attrs);
  [[nodiscard]] pellix::Status SetTargetParameters(const pellix::Context& ctx, const std::string& iqn, const Attributes& params);
  [[nodiscard]] pellix::Status UnmapLUN(const pellix::Context& ctx, const std::string& iqn, int index);
  [[nodiscard]] pellix::Status UnmapLUNFromACL(const pellix::Context& ctx, const std::string& iqn, const std::string& initiator,
                                               int index);

 private:
  CommandResult Run(const pellix::Context& ctx, const Verifier& v, std::vector<std::string> args);
  std::string TargetDir(const std::string& iqn) const;
  pellix::Status SetMap(const pellix::Context& ctx, const std::string& path, const char* kind, const Attributes& m,
                        Verifier v);

  pellix::logger::LoggerPtr logger_;
  std::string root_;
  CommandRunner runner_;
  std::string sudo_;
};

}  // namespace tavix::iscsi
