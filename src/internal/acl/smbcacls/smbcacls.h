// The backend that drives Samba's ACL tool against the console's own SMB server: the only
// one that switches inheritance of an object on or off. Credentials go to the tool only
// through the credentials file ("-A"), never on its command line; the tool runs from its
// configured path, through "sudo -n" when asked, with an argv and no shell.
//
//   smbcacls::Client tool({.creds_path = creds, .binary = "/usr/bin/smbcacls", .sudo = true});
//   PX_TRY(tool.DisableInheritance(ctx, {"localhost", "share", "/dir"}));
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/acl/interfaces.h"

namespace tavix::acl::smbcacls {

struct RunResult {
  std::string out, err;
};
// Runs a program with its arguments (no shell, no standard input), collecting its output
// into `output`; fails when it cannot start or ends with a non-zero status.
using Runner = std::function<pellix::Status(const pellix::Context& ctx, const std::string& name,
                                            const std::vector<std::string>& args, RunResult& output)>;

// Required: none (each member says what its absence means).
struct ClientOptions {
  std::string creds_path;  // the tool's credentials file; empty: the tool runs without one
  std::string binary = "smbcacls";
  bool sudo = false;
  Runner run;  // unset: the program run directly (pellix::process)
};

class Client final : public Cmdable {
 public:
  explicit Client(ClientOptions opts);
  pellix::Status DisableInheritance(const pellix::Context& ctx, const Target& target) override;
  pellix::Status EnableInheritance(const pellix::Context& ctx, const Target& target) override;
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context& ctx, const Target& target) override;
  pellix::Status Set(const pellix::Context& ctx, const Target& target, const ntacl::SecurityDescriptor& sd,
                     const std::vector<SetOption>& opts) override;
  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context& ctx) override;

  pellix::Status SetDACLWithPropagate(const pellix::Context& ctx, const Target& target, const std::vector<ntacl::ACE>& aces);

 private:
  std::vector<std::string> BaseArgs(const Target& target, std::vector<std::string> extra) const;
  // The run's error classified, or success; `output` gets what the tool wrote.
  pellix::Status RunOp(const pellix::Context& ctx, const Target& target, std::vector<std::string> extra,
                       RunResult& output);
  pellix::Status RunInheritOp(const pellix::Context& ctx, const Target& target, const std::string& mode,
                              std::string_view tolerated);
  ClientOptions opts_;
};

// The first "NT_STATUS_…" token of the tool's standard error, else of its output.
std::string ExtractNTStatus(std::string_view out, std::string_view err);
[[nodiscard]] pellix::Error ClassifyError(pellix::Error err, std::string_view out, std::string_view err_text);

}  // namespace tavix::acl::smbcacls
