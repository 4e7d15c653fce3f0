// The configuration service's real-rsync mode: the rsync daemon configuration the daemon
// sends is served by a running rsync daemon. The daemon's text says which modules exist
// and where; what the server itself needs besides is this service's business, so the
// text it serves adds, in its global part:
//   uid = root                 the drives' files belong to the daemon's own account
//   auth users = <accounts>    the rsync accounts, checked against
//   secrets file = <file>      "rsyncd.secrets" beside the served file (0600), or, with
//                              no account, hosts deny = * (nobody is let in)
// and writes the log where the served file lies. The group the text names ("gid = …")
// is made on the server's side when it is missing, so a fresh machine serves it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pellix/error.h"
#include "sim/configsvc/realsamba.h"

namespace tavsim::configsvc {

// The text the server reads, built from the daemon's text (see above); fails on lines
// the format cannot carry.
[[nodiscard]] pellix::Result<std::string> ServedRsyncConfig(std::string_view daemon_text, std::string_view secrets_file,
                                                            std::string_view log_file,
                                                            const std::map<std::string, std::string>& accounts);

class RealRsync {
 public:
  // `served` is the file the running rsync daemon reads; `tools` runs groupadd where the
  // server's accounts are.
  RealRsync(std::string served, RealSamba* tools);

  // The daemon's latest text; the empty text stops serving any module.
  [[nodiscard]] pellix::Status Replace(const std::string& daemon_text);
  [[nodiscard]] pellix::Status SetAccount(const std::string& name, const std::string& password);
  [[nodiscard]] pellix::Status DropAccount(const std::string& name);

 private:
  [[nodiscard]] pellix::Status Write();

  std::string served_;
  std::string secrets_;
  std::string log_;
  RealSamba* tools_;
  std::string text_;
  std::map<std::string, std::string> accounts_;  // name -> password, in memory and in the secrets file
};

}  // namespace tavsim::configsvc
