/*
 * Carries out ACL operations by running Samba's ACL tool and reading what it prints. The public
 * methods of Client choose the tool's options and go through RunOp, which builds the argument
 * list, adds sudo if configured, calls the runner and classifies a failure by the NT status in the
 * output. Get feeds standard output to ParseSDDL; the writing methods pass entries in the form of
 * FormatACE. Sessions open no connection and forward to the Client that made them.
 */
#include "internal/acl/smbcacls/smbcacls.h"

#include <fmt/format.h>

#include "internal/acl/errors.h"
#include "internal/acl/mangle/mangle.h"
#include "internal/acl/smbcacls/parse.h"
#include "pellix/process/process.h"

namespace tavix::acl::smbcacls {

namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Limits what one stream adds to an error message to 512 bytes and an ellipsis.
std::string Cut(std::string_view s) {
  s = Trim(s);
  if (s.size() <= 512) return std::string(s);
  return std::string(s.substr(0, 512)) + "…";
}

// The default runner, used when ClientOptions::run is unset.
pellix::Status ProcessRun(const pellix::Context& ctx, const std::string& name,
                                     const std::vector<std::string>& args, RunResult& output) {
  PX_ASSIGN_OR_RETURN(auto fin, pellix::process::Run(ctx, {.name = name, .args = args}));
  // Copied before the checks below, because ClassifyError needs the text of a failed run to find
  // its status.
  output.out = fin.out;
  output.err = fin.err;
  // Tested before the exit status, so a run stopped early reports the context's error and not an
  // exit failure.
  if (fin.stopped) return pellix::Fail(ctx.Err());
  if (!fin.status.Success()) return pellix::Fail(pellix::Error(pellix::process::kExitFailure, fin.status.String()));
  return pellix::Ok();
}

// Holds a reference to the Client, which must therefore outlive each session made from it. Close
// has nothing to release.
class ToolSession final : public Session {
 public:
  explicit ToolSession(Client& c) : c_(c) {}
  pellix::Status Close() override { return pellix::Ok(); }
  pellix::Status DisableInheritance(const pellix::Context& ctx, const Target& t) override { return c_.DisableInheritance(ctx, t); }
  pellix::Status EnableInheritance(const pellix::Context& ctx, const Target& t) override { return c_.EnableInheritance(ctx, t); }
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context& ctx, const Target& t) override { return c_.Get(ctx, t); }
  pellix::Status Set(const pellix::Context& ctx, const Target& t, const ntacl::SecurityDescriptor& sd,
                     const std::vector<SetOption>& opts) override {
    return c_.Set(ctx, t, sd, opts);
  }
  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context& ctx) override { return c_.WithSession(ctx); }

 private:
  Client& c_;
};

}  // namespace

// Standard error is searched first even though it is the second parameter. Both are string views,
// so swapped arguments would compile and change which status wins. Empty when neither text holds a
// status.
std::string ExtractNTStatus(std::string_view out, std::string_view err) {
  for (std::string_view s : {err, out}) {
    const auto at = s.find("NT_STATUS_");
    if (at == std::string_view::npos) continue;
    // The token runs to the first character that is not an upper-case letter, digit or underscore,
    // so "NT_STATUS_ACCESS_DENIED)" loses its bracket and can be compared as a whole.
    auto end = at;
    while (end < s.size() && ((s[end] >= 'A' && s[end] <= 'Z') || (s[end] >= '0' && s[end] <= '9') || s[end] == '_')) ++end;
    return std::string(s.substr(at, end - at));
  }
  return {};
}

pellix::Error ClassifyError(pellix::Error err, std::string_view out, std::string_view err_text) {
  // Taken from the full texts, so a status beyond the 512 bytes that Cut keeps still decides the
  // class.
  const std::string status = ExtractNTStatus(out, err_text);
  std::vector<std::string> details;
  if (auto e = Cut(err_text); !e.empty()) details.push_back(e);
  if (auto o = Cut(out); !o.empty()) details.push_back(o);
  // "<run error>: <stderr> | <stdout>"
  if (!details.empty()) err = pellix::Errorf("{}: {}", err.message(), fmt::join(details, " | "));
  if (status == "NT_STATUS_NONE_MAPPED" || status == "NT_STATUS_NO_SUCH_USER") {
    return NewError(kNotFound, "principal unknown", std::move(err));
  }
  if (status == "NT_STATUS_NO_SUCH_FILE" || status == "NT_STATUS_OBJECT_NAME_NOT_FOUND" ||
      status == "NT_STATUS_OBJECT_PATH_NOT_FOUND") {
    return NewError(kNotFound, "path not found", std::move(err));
  }
  if (status == "NT_STATUS_ACCESS_DENIED") {
    return NewError(kBackendUnavailable, "the file server refused the operation", std::move(err));
  }
  if (status == "NT_STATUS_BAD_NETWORK_NAME" || status == "NT_STATUS_BAD_NETWORK_PATH") {
    return NewError(kDriveUnavailable, "shared drive is locked or unavailable", std::move(err));
  }
  if (status == "NT_STATUS_OBJECT_NAME_INVALID") return NewError(kNameCollision, "name not addressable over SMB", std::move(err));
  // Also reached when the output holds no status at all, for example when the program could not be
  // started.
  return NewError(kInternal, "ACL backend command failed", std::move(err));
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  // Calling an empty std::function would throw, so RunOp relies on a runner being set here.
  if (!opts_.run) opts_.run = ProcessRun;
}

// The common arguments come first and the operation last. For server "localhost" and share "share"
// the list starts with "//localhost/share", then the mapped path, "-A" and the credentials file,
// then for example "--numeric".
std::vector<std::string> Client::BaseArgs(const Target& target, std::vector<std::string> extra) const {
  std::vector<std::string> args = {"//" + target.server + "/" + target.share, mangle::MapPath(target.rel_path).first, "-A",
                                   opts_.creds_path};
  args.insert(args.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return args;
}

pellix::Status Client::RunOp(const pellix::Context& ctx, const Target& target, std::vector<std::string> extra,
                             RunResult& output) {
  std::vector<std::string> args = BaseArgs(target, std::move(extra));
  std::string name = opts_.binary;
  if (opts_.sudo) {
    // The tool's path becomes an argument of sudo: sudo -n <binary> //server/share and so on. With
    // "-n" sudo fails instead of waiting for a password.
    args.insert(args.begin(), {"-n", opts_.binary});
    name = "sudo";
  }
  auto r = opts_.run(ctx, name, args, output);
  if (!r) return pellix::Fail(ClassifyError(r.error(), output.out, output.err));
  return pellix::Ok();
}

// Makes the switch repeatable: a failed run counts as success if standard output holds the
// sentence the tool prints when the object is already in the wanted state. The match is on the
// exact wording.
pellix::Status Client::RunInheritOp(const pellix::Context& ctx, const Target& target, const std::string& mode,
                                    std::string_view tolerated) {
  RunResult out;
  auto st = RunOp(ctx, target, {"--inherit", mode}, out);
  if (!st && out.out.find(tolerated) == std::string::npos) return st;
  return pellix::Ok();
}

pellix::Status Client::DisableInheritance(const pellix::Context& ctx, const Target& target) {
  // "copy" keeps the entries inherited so far as explicit ones, where the tool's "remove" mode
  // would drop them.
  return RunInheritOp(ctx, target, "copy", "Already set to no inheritable permissions.");
}

pellix::Status Client::EnableInheritance(const pellix::Context& ctx, const Target& target) {
  return RunInheritOp(ctx, target, "allow", "Already set to inheritable permissions.");
}

// A failed run returns its classified error unchanged; only a parse failure gets the extra prefix.
pellix::Result<ntacl::SecurityDescriptor> Client::Get(const pellix::Context& ctx, const Target& target) {
  RunResult out;
  PX_TRY(RunOp(ctx, target, {"--numeric"}, out));
  auto sd = ParseSDDL(out.out);
  if (!sd) return pellix::Fail(pellix::Wrap(sd.error(), "smbcacls: parse output"));
  return std::move(*sd);
}

// Writes the DACL only; owner, group and control of the descriptor are not used.
pellix::Status Client::Set(const pellix::Context& ctx, const Target& target, const ntacl::SecurityDescriptor& sd,
                           const std::vector<SetOption>& opts) {
  // Decided before the check for an empty list, because with propagation an empty list is allowed
  // and means clearing the explicit entries.
  if (ResolveSetOptions(opts).propagate) return SetDACLWithPropagate(ctx, target, sd.dacl.aces);
  if (sd.dacl.aces.empty()) {
    return pellix::Fail(NewError(
        kBadRequest, "an empty ACL is not allowed; to revoke all access set a single Deny-Everyone (S-1-1-0) ACE"));
  }
  RunResult out;
  auto st = RunOp(ctx, target, {"--set", JoinACEs(sd.dacl.aces)}, out);
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "smbcacls: set DACL"));
  return pellix::Ok();
}

// One run sets the whole list on the target, then one run per entry carries it down the tree, so
// three entries take four runs. The first failure ends the work, and the runs before it stay
// applied.
pellix::Status Client::SetDACLWithPropagate(const pellix::Context& ctx, const Target& target,
                                            const std::vector<ntacl::ACE>& aces) {
  RunResult out;
  if (!aces.empty()) {
    auto st = RunOp(ctx, target, {"--set", JoinACEs(aces)}, out);
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "smbcacls: set root DACL"));
    for (const auto& ace : aces) {
      // "--modify" expects the entry to be present on the object already, which the "--set" run
      // above has ensured.
      st = RunOp(ctx, target, {"--modify", FormatACE(ace), "--propagate-inheritance"}, out);
      if (!st) return pellix::Fail(pellix::Wrapf(st.error(), "smbcacls: propagate ACE {}", ace.sid.String()));
    }
    return pellix::Ok();
  }
  // "--delete" has to name each entry in full, so clearing starts by reading the current list.
  auto cur = Get(ctx, target);
  if (!cur) return pellix::Fail(pellix::Wrap(cur.error(), "smbcacls: read DACL before clear"));
  for (const auto& ace : cur->dacl.aces) {
    // Inherited entries belong to a parent. FormatACE would also write them without their
    // inherited bit, as entries that are not in the list.
    if (!ace.flags.IsExplicit()) continue;
    auto st = RunOp(ctx, target, {"--delete", FormatACE(ace), "--propagate-inheritance"}, out);
    if (!st) return pellix::Fail(pellix::Wrapf(st.error(), "smbcacls: delete ACE {}", ace.sid.String()));
  }
  return pellix::Ok();
}

pellix::Result<std::unique_ptr<Session>> Client::WithSession(const pellix::Context&) {
  return std::unique_ptr<Session>(new ToolSession(*this));
}

}  // namespace tavix::acl::smbcacls
