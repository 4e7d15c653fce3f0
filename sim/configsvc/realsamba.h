// The configuration service's real-Samba mode: account, password, SMB-user, passdb,
// group and group-map operations run the system's own tools (argv only, no shell) against
// a running smbd, and each shared drive's share becomes one generated include file. It
// serves tests that run in a private namespace with an smbd of their own, where /etc is a
// private copy; the recorded mode stays the default.
//
// Files beside the server's smb.conf:
//   shares.conf            "include = …" lines, one per drive (included by smb.conf)
//   shares.d/<uuid>.conf   the drive's share (acl_xattr, inheritance mapping) and its
//                          trash share, with the service account among the admin users
//   netns, host-netns      the network namespace the suite runs in and the one it was
//                          started from (written by scripts/acl-smbd-suite); the second
//                          address below is only ever made where the first is ours and
//                          differs from the second
//
// Exposure: loopback only listens on 127.0.0.1; external adds kExternalAddress on an
// interface of the suite's own (kExternalInterface). smbd keeps the sockets it has across
// a reload, so a change of addresses restarts the server of this smb.conf.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "pellix/error.h"

namespace tavsim::configsvc {

// The account the ACL service logs in as; it administers every drive share.
inline constexpr std::string_view kServiceAccount = "tavix-drive-admin";

// Where clients outside the console reach the suite's server once SMB is exposed.
inline constexpr std::string_view kExternalInterface = "tavsmb0";
inline constexpr std::string_view kExternalAddress = "192.0.2.10";

// The smb.conf text with the server's addresses set (in its [global] section): loopback
// only, or loopback and kExternalAddress; other lines are kept as they are.
[[nodiscard]] std::string WithExposure(std::string_view conf_text, bool external);

class RealSamba {
 public:
  explicit RealSamba(std::string conf);
  const std::string& conf() const { return conf_; }

  // The system account, its password, and with smb_sid its SMB account (switched off when
  // asked); a failure part-way undoes what was made.
  [[nodiscard]] pellix::Status UserAdd(const std::string& name, std::int64_t uid, const std::string& password,
                                       const std::string& smb_sid = {}, bool smb_disabled = false);
  // Adds (or updates) the SMB account with the given SID.
  [[nodiscard]] pellix::Status SmbUserSet(const std::string& name, const std::string& sid, const std::string& password);
  [[nodiscard]] pellix::Status SmbPassword(const std::string& name, const std::string& password);
  [[nodiscard]] pellix::Status SmbEnable(const std::string& name, bool on);
  [[nodiscard]] pellix::Status UserDel(const std::string& name, bool smb);
  [[nodiscard]] pellix::Status Password(const std::string& name, const std::string& password);
  [[nodiscard]] pellix::Result<std::string> LocalSid();

  [[nodiscard]] pellix::Status GroupAdd(const std::string& name, std::int64_t gid, const std::vector<std::string>& members);
  [[nodiscard]] pellix::Status GroupDel(const std::string& name);
  [[nodiscard]] pellix::Status GroupMap(const std::string& nt_name, const std::string& unix_name, std::int64_t rid);
  [[nodiscard]] pellix::Status GroupUnmap(const std::string& nt_name);

  // Writes the include file of one drive from its share description, or removes it,
  // then rewrites shares.conf and has smbd reload its configuration.
  [[nodiscard]] pellix::Status PutShare(const std::string& uuid, const boost::json::object& description,
                                        const std::vector<std::string>& admins);
  [[nodiscard]] pellix::Status DropShare(const std::string& uuid);

  // Sets the server's addresses (see the header comment) and, when they change while it
  // runs, restarts it and waits until it listens on each of them.
  [[nodiscard]] pellix::Status Expose(bool external);
  // "active" while a server of this smb.conf runs, "inactive" otherwise.
  [[nodiscard]] std::string SmbdState() const;

 private:
  [[nodiscard]] pellix::Status Run(const std::string& tool, std::vector<std::string> args, std::string input = {});
  [[nodiscard]] pellix::Status WriteIndexAndReload();
  [[nodiscard]] pellix::Status MakeExternalAddress();
  [[nodiscard]] pellix::Status Restart(const std::vector<std::string>& addresses);
  // The running smbd processes of this smb.conf.
  std::vector<pid_t> ServerPids() const;

  std::string conf_;
  std::string dir_;  // the folder of smb.conf
  std::string local_sid_;
};

// The include file's text for a drive's share description; fails on names or paths the
// configuration format cannot carry.
[[nodiscard]] pellix::Result<std::string> ShareIncludeText(const boost::json::object& description,
                                                           const std::vector<std::string>& admins);

}  // namespace tavsim::configsvc
