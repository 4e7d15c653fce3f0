// The system's accounts and groups as its files under a root folder list them
// ("<root>/etc/passwd", "<root>/etc/group"; the root is the host-root setting, "/" on a
// console). Each look-up reads the file anew, so accounts made a moment ago are found.
//
//   osext::AccountFiles accounts(tvpath::HostRoot());
//   PX_ASSIGN_OR_RETURN(osext::Account a, accounts.UserByName("qxshd-..."));
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace tavix::osext {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
  bool operator==(const Account&) const = default;
};

struct GroupEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
  bool operator==(const GroupEntry&) const = default;
};

class AccountFiles {
 public:
  explicit AccountFiles(std::string root = "/");

  // pellix::kNotFound when the file lists no such entry; another failure when the file
  // cannot be read. Lines that do not parse are skipped.
  [[nodiscard]] pellix::Result<Account> UserByName(std::string_view name) const;
  [[nodiscard]] pellix::Result<Account> UserByID(uid_t uid) const;
  [[nodiscard]] pellix::Result<GroupEntry> GroupByName(std::string_view name) const;
  [[nodiscard]] pellix::Result<GroupEntry> GroupByID(gid_t gid) const;
  [[nodiscard]] pellix::Result<std::vector<Account>> Users() const;
  [[nodiscard]] pellix::Result<std::vector<GroupEntry>> Groups() const;
  // Whether an account of that name exists; a file that cannot be read is a failure.
  [[nodiscard]] pellix::Result<bool> HasUser(std::string_view name) const;
  // Whether an account holds the name in any case of its ASCII letters, as the file
  // servers take names ("Olive" holds "olive").
  [[nodiscard]] pellix::Result<bool> HasUserInAnyCase(std::string_view name) const;

  // The forms the callers of GetUserID and UserNameOfUID take: the uid as decimal text,
  // and the name of a uid.
  [[nodiscard]] pellix::Result<std::string> UserID(const std::string& name) const;
  [[nodiscard]] pellix::Result<std::string> UserName(uid_t uid) const;

 private:
  std::string passwd_;
  std::string group_;
};

// One line of a passwd file ("name:x:uid:gid:gecos:home:shell") or of a group file
// ("name:x:gid:member,member"); nothing for a line that does not parse.
[[nodiscard]] std::optional<Account> ParsePasswdLine(std::string_view line);
[[nodiscard]] std::optional<GroupEntry> ParseGroupLine(std::string_view line);

}  // namespace tavix::osext
