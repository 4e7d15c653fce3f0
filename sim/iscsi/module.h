// The console's kernel SCSI target in tavsim: stand-ins of its administration shell
// `targetcli`, of `targetctl` and of the console's helper script `configfs.sh` (one
// program under three names, built into bin/sim-tools and linked into the tools folder),
// answered from a configfs-like tree in the sandbox, <sandbox>/config/target:
//   core/fileio_<n>/<object>/{udev_path, info, attrib/<name>, wwn/vpd_unit_serial}
//   iscsi/<iqn>/tpgt_1/{enable, static_sessions, np/<ip>:<port>/, attrib/<name>, param/<name>,
//                       lun/lun_<n>/<link to the object>,
//                       acls/<initiator>/lun_<m>/<link to lun/lun_<n>>}
// The saved configuration is <sandbox>/etc/target/saveconfig.json; `targetcli saveconfig`
// writes the tree there and `targetctl restore` rebuilds the tree from it.
// Live sessions are set with iscsi.sessions: each one lists its initiator in its target's
// static_sessions file and gives the helper script's get-session-info line.
// On a console with the fact "iscsiTarget": true, the stand-ins `modinfo` and `dpkg-query`
// (the same program under two more names) report the kernel target module and the target
// packages as present, so the daemon finds the console able to serve iSCSI; without the
// fact both answer as on a console that has neither.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "sim/core/host.h"
#include "sim/core/module.h"

namespace tavsim::iscsi {

struct Session {
  std::string target;
  std::string initiator;
  std::string remote;
  std::string local;
};

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host) : host_(host) {}

  std::string_view Name() const override { return "iscsi"; }
  void AddOptions(CLI::App&) override {}
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override {}

  struct Answer {
    std::string out;
    std::string err;
    int exit = 0;
  };
  // One call of a stand-in program.
  [[nodiscard]] Answer Run(const std::string& tool, const std::vector<std::string>& args);

 private:
  [[nodiscard]] std::string Root() const;  // <sandbox>/config/target
  Answer Targetcli(const std::vector<std::string>& args);
  Answer Script(const std::vector<std::string>& args);
  Answer Save();
  // Whether the console fact "iscsiTarget" makes this a console that serves iSCSI: its
  // kernel has the target module and the target packages are installed.
  [[nodiscard]] bool ServesISCSI() const;
  // The installed target packages and their versions (none unless ServesISCSI).
  [[nodiscard]] std::map<std::string, std::string> Packages() const;
  Answer Modinfo(const std::vector<std::string>& args) const;
  Answer DpkgQuery(const std::vector<std::string>& args) const;
  Answer Restore();
  void WriteSessions();

  tavsim::core::Host& host_;
  std::mutex mu_;  // one command at a time, as the kernel target takes them
  std::vector<Session> sessions_;
};

}  // namespace tavsim::iscsi
