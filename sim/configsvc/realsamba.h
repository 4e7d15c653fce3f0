// The configuration service's real-Samba mode: account, password, SMB-user, passdb,
// group and group-map operations run the system's own tools (argv only, no shell) against
// a running smbd, and each shared drive's share becomes one generated include file. It
// serves tests that run in a private namespace with an smbd of their own, where /etc is a
// private copy; the recorded mode stays the default.
//
// Files beside the server's smb.conf:
//   shares.conf            "include = …" lines, one per drive, and one of the personal
//                          share by the session's user name (included by smb.conf)
//   shares.d/<uuid>.conf   the drive's share and its trash share, with the service
//                          account among the admin users once it has a password: under
//                          ACLs the members connect as themselves and the drive's entries
//                          decide (acl_xattr), else members by role (writing roles in the
//                          write list, viewers in the read list); no one else connects
//   users.d/<user>.conf    the user's personal share "Personal-Drive", the user alone
//   address                the address the server listens on (default 127.0.0.1)
//   netns, host-netns      the network namespace the suite runs in and the one it was
//                          started from (written by scripts/acl-smbd-suite); the second
//                          address below is only ever made where the first is ours and
//                          differs from the second
// Every share writes the audit records of what clients do (full_audit) into the
// server's log, for the relay to the daemon's audit socket.
//
// With a mount namespace given (a file such as /proc/<pid>/ns/mnt), the tools run in it
// through nsenter: the server and its accounts live there, with an /etc of their own.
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
#include "pellix/process/process.h"

namespace tavsim::configsvc {

// The account the ACL service logs in as; it administers every drive share.
inline constexpr std::string_view kServiceAccount = "tavix-drive-admin";

// The share of a user's personal drive; each user reaches their own under this name.
inline constexpr std::string_view kPersonalShare = "Personal-Drive";

// Where clients outside the console reach the suite's server once SMB is exposed.
inline constexpr std::string_view kExternalInterface = "tavsmb0";
inline constexpr std::string_view kExternalAddress = "192.0.2.10";

// A line of a configuration file without its surrounding blanks, and the name of its
// parameter as the servers compare them (case and blanks do not count; "" without "=").
[[nodiscard]] std::string Trimmed(std::string_view v);
[[nodiscard]] std::string ParameterKey(std::string_view line);

// The smb.conf text with the server's addresses set (in its [global] section): its own
// address only, or that and kExternalAddress; other lines are kept as they are.
[[nodiscard]] std::string WithExposure(std::string_view conf_text, bool external, std::string_view address = "127.0.0.1");

// The library smbd is started with for the WORM rename rule (sim/wormguard): the file
// TAVSIM_SMBD_PRELOAD names, else kSmbdPreloadName beside this program when it is there;
// "" when neither.
inline constexpr std::string_view kSmbdPreloadName = "tavsim-wormguard.so";
[[nodiscard]] std::string SmbdPreload();

class RealSamba {
 public:
  explicit RealSamba(std::string conf, std::string mount_ns = {});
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
  // then rewrites shares.conf and has smbd reload its configuration. Given the
  // description installed before, the sessions that lost what the new one takes away end
  // on the drive's shares: those of accounts no longer listed, of accounts moved from the
  // write list to the read list, and every session when the share was renamed or changed
  // its mode (so clients connect again under the new rules). A dropped share ends every
  // session on it. The server keeps a tree connect across a reload, so without this a
  // removed member would go on writing through a session opened before.
  [[nodiscard]] pellix::Status PutShare(const std::string& uuid, const boost::json::object& description,
                                        const std::vector<std::string>& admins,
                                        const boost::json::object* before = nullptr);
  [[nodiscard]] pellix::Status DropShare(const std::string& uuid, const boost::json::object* before = nullptr);
  // Ends the tree connects to the shares of the given accounts' sessions (of every
  // session when accounts is empty).
  [[nodiscard]] pellix::Status CloseShares(const std::vector<std::string>& shares, const std::vector<std::string>& accounts);
  // Ends the server processes that serve the accounts' sessions.
  [[nodiscard]] pellix::Status EndSessions(const std::vector<std::string>& accounts);
  // The same for a user's personal share (the drive under root's "homes").
  [[nodiscard]] pellix::Status PutUserShare(const std::string& username, const std::string& root,
                                            const std::vector<std::string>& admins);
  [[nodiscard]] pellix::Status DropUserShare(const std::string& username);
  // Runs one of the system's tools where the server's accounts are; its combined output
  // is dropped, a failure carries it.
  [[nodiscard]] pellix::Status Run(const std::string& tool, std::vector<std::string> args, std::string input = {});

  // Sets the server's addresses (see the header comment) and, when they change while it
  // runs, restarts it and waits until it listens on each of them.
  [[nodiscard]] pellix::Status Expose(bool external);
  // "active" while a server of this smb.conf runs, "inactive" otherwise.
  [[nodiscard]] std::string SmbdState() const;

 private:
  [[nodiscard]] pellix::process::Command Tool(const std::string& tool, std::vector<std::string> args) const;
  [[nodiscard]] pellix::Status WriteIndexAndReload();
  [[nodiscard]] pellix::Status MakeExternalAddress();
  [[nodiscard]] pellix::Status Restart(const std::vector<std::string>& addresses);
  // The running smbd processes of this smb.conf.
  std::vector<pid_t> ServerPids() const;
  // The processes serving sessions of the accounts, from the server's status.
  [[nodiscard]] pellix::Result<std::vector<pid_t>> SessionPids(const std::vector<std::string>& accounts) const;
  // Makes device nodes unopenable under the share's folder for the server (see the .cpp).
  void NoDevices(const std::string& path);

  std::string conf_;
  std::string dir_;  // the folder of smb.conf
  std::string mount_ns_;
  std::string address_ = "127.0.0.1";
  std::string local_sid_;
};

// A random password of 48 hexadecimal digits from the system's random source.
[[nodiscard]] std::string RandomPassword();

// Whether a section of this name (any case, blanks around it aside) is one the server
// keeps for its own settings: "global", "homes", "printers", "print$", "IPC$".
[[nodiscard]] bool ReservedSection(std::string_view name);

// The include file's text for a drive's share description; fails on names or paths the
// configuration format cannot carry, and on reserved section names. The admin users are
// the accounts given (the service account among them once it has a password); none
// writes no admin users line.
[[nodiscard]] pellix::Result<std::string> ShareIncludeText(const boost::json::object& description,
                                                           const std::vector<std::string>& admins);
// The include file's text of a user's personal share on the pool's service folder root.
[[nodiscard]] pellix::Result<std::string> PersonalShareText(const std::string& username, const std::string& root,
                                                            const std::vector<std::string>& admins);

}  // namespace tavsim::configsvc
