// The listener's user directory over the daemon's own sources: generated account names
// carry the user id, other names are looked up in the local users table, the user is then
// fetched from the identity service, and numeric owners are read from the host's account
// files.
#pragma once

#include <memory>
#include <string>

#include "internal/smbaudit/sinks.h"
#include "pellix/database/database.h"
#include "pkg/osext/accounts.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::smbaudit {

class DBUserDirectory final : public UserDirectory {
 public:
  DBUserDirectory(std::shared_ptr<pellix::database::Service> db, std::shared_ptr<const zulmgo::Client> identity,
                  osext::AccountFiles accounts);

  pellix::Result<SambaUser> FetchSambaUser(const std::string& name) override;
  pellix::Result<SambaUser> LookupUserByUID(const std::string& uid) override;
  // The id of the local user of that username in any case, the exact spelling first (the
  // name is a bound parameter).
  pellix::Result<std::string> GetDBUserIDByUsername(const std::string& username);

 private:
  std::shared_ptr<pellix::database::Service> db_;
  std::shared_ptr<const zulmgo::Client> identity_;
  osext::AccountFiles accounts_;
};

}  // namespace tavix::smbaudit
