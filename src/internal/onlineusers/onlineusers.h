// Who is online right now: the console users with a web client on the internal websocket
// or an SMB session on the console, as one observable list of user ids. A poll on the
// shared timer reads both sources once a second and asks the users table only when what
// it read changed since the last answer it got.
//
//   auto online = onlineusers::New({.log = log, .db = db, .web = notifications, .smb = files});
//   online->Start();
//   online->OnlineUsers();   // canonical user ids
//   online->Stop();
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "brevane/pkg/notification/notification.h"
#include "internal/fileservice/fileservice.h"
#include "pellix/required.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subject/subject.h"

namespace tavix::onlineusers {

using UserIDs = std::vector<std::string>;

class Manager {
 public:
  virtual ~Manager() = default;
  // The subscribers' side of the list of online user ids.
  virtual pellix::observer::subject::Observable<UserIDs>& Observable() = 0;
  // The ids of the users online now (empty before the first poll).
  virtual UserIDs OnlineUsers() const = 0;
  // Starts the polling task; Stop ends and joins it (harmless without Start).
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Required: db, web, smb (Check, when the manager is made).
struct Options {
  pellix::logger::LoggerPtr log = pellix::logger::Discard();
  std::shared_ptr<pellix::database::Service> db;  // the users of the SMB sessions' names
  // The web clients (keys carry their user).
  std::shared_ptr<const brevane::notification::Manager> web;
  // The SMB sessions (by user name).
  std::shared_ptr<const fileservice::SambaSessionService> smb;
  std::chrono::milliseconds interval{std::chrono::seconds(1)};  // tuning

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("onlineusers::Options", {PX_MEMBER(db), PX_MEMBER(web), PX_MEMBER(smb)});
  }
};

std::unique_ptr<Manager> New(Options options);

}  // namespace tavix::onlineusers
