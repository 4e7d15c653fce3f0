// Ending the SMB sessions of accounts that lost a share. The server checks a share's lists
// when a client connects to it, not afterwards: a member removed from a drive, a member
// made a viewer, a drive deleted or deactivated would keep what an open session had. The
// revoker follows the change events of shared drives and users and closes the share in
// the server processes of the accounts that lost it (each user's own account and shadow
// account), as the snapshot restore does, so the client must connect again and is then
// judged by the share as it now stands:
//
//   removed from a drive, or moved from a writing role to "viewer"   its sessions on the
//                                                                    drive's shares
//   a drive deactivated, deleted or renamed                          every session on it
//   a user deactivated or deleted                                    every share its
//                                                                    sessions hold
//
// The work runs on one thread of its own, in the order the changes came, so no change
// waits for the server's tools; a failure is logged and the next change goes on.
//
//   samba::Revoker revoker({.tools = tools, .log = log, .usernames = lookup});
//   revoker.Follow(drives->OnChanged());
//   lanes->Register("smbSessions", [&](const auto& e) { revoker.OnUserChanged(e.action, e.user_id, e.user); });
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/model/tavos_user.h"
#include "internal/samba/samba.h"
#include "internal/shareddrive/event/event.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/required.h"

namespace tavix::samba {

// A member who lost a drive's share, or only its write right, with the accounts whose
// sessions lose it.
struct Loss {
  model::Uuid user{};
  bool wrote = false;  // the role the member had could write
  std::vector<std::string> accounts;
  bool operator==(const Loss&) const = default;
};

// One closing: a share and the accounts whose sessions lose it (every session when none).
// A closing of members who lost a drive names the drive and the losses: before it runs,
// each member is asked again, and one who has the share back by then (removed and added
// again at once) keeps the session opened since.
struct Closing {
  std::vector<std::string> shares;
  std::vector<std::string> accounts;
  model::Uuid drive{};
  std::vector<Loss> losses;
  bool operator==(const Closing&) const = default;
};

// The accounts of a user on the server: the user's own and the shadow account.
[[nodiscard]] std::vector<std::string> AccountsOf(const std::string& username, const model::Uuid& id);

// What a shared-drive change takes away, given the names of the users by id.
[[nodiscard]] std::vector<Closing> ClosingsOf(const shareddrive::event::Event& e,
                                              const std::map<model::Uuid, std::string>& usernames);

class Revoker {
 public:
  // Required: usernames and role_of (Check, when the revoker is made).
  struct Options {
    Tools tools;  // the server's tools; the system's own by default
    pellix::logger::LoggerPtr log;  // optional: nothing logged
    // The account names of users by id (those the database still holds): the sessions of
    // members taken off a drive are found by them.
    std::function<pellix::Result<std::map<model::Uuid, std::string>>(const std::vector<model::Uuid>&)> usernames;
    // A user's role on a shared drive now, by ids; none when the user is no member. Asked
    // when a member's closing comes to run; a failure leaves the closing as it was.
    std::function<pellix::Result<std::optional<std::string>>(const model::Uuid& drive, const model::Uuid& user)>
        role_of;
    // How a closing is carried out; null: the server's tools (CloseShare, CloseUserShare,
    // CloseUserShares).
    std::function<pellix::Status(const Closing&)> close;

    [[nodiscard]] pellix::Status Check() const {
      return pellix::RequireMembers("samba::Revoker::Options", {PX_MEMBER(usernames), PX_MEMBER(role_of)});
    }
  };
  explicit Revoker(Options o);
  // Finishes what is queued, then stops.
  ~Revoker();
  Revoker(const Revoker&) = delete;
  Revoker& operator=(const Revoker&) = delete;

  // Registers for the drives' change events.
  void Follow(pellix::observer::subject::Observable<shareddrive::event::Event>& changes);
  void OnSharedDriveChanged(const shareddrive::event::Event& e);
  // A user change: a deletion, or a record whose status is "deactivated", ends the user's
  // sessions on every share.
  void OnUserChanged(std::string_view action, const model::Uuid& id, const boost::json::object& user);
  // Waits until everything queued before the call is done (tests).
  void Flush();

 private:
  void Enqueue(std::vector<Closing> work);
  void Run(std::stop_token st);
  pellix::Status Close(const Closing& c);
  // The closing without the members who have the share back; false when none is left.
  bool StillLacking(Closing& c) const;

  Options o_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Closing> queue_;
  std::uint64_t queued_ = 0, done_ = 0;
  std::jthread worker_;
  pellix::observer::subject::Observable<shareddrive::event::Event>* followed_ = nullptr;
  pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> sub_;
  // What the drive events' subscriber reaches the revoker through: an event delivered
  // while (or after) the revoker is destroyed finds it gone instead of freed memory.
  struct Gate {
    std::mutex mu;
    Revoker* self = nullptr;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace tavix::samba
