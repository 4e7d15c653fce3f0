// The SMB2 backend of the ACL service: descriptors read and written through the console's
// SMB server, logged in as the service account, over the client of conn.h. `Client` is
// the one per process. Its one-off calls run on a kept `Session` (one login, shares
// mounted on first use): each concurrent caller takes an idle one or logs in anew, and
// gives it back afterwards, so a busy worker does not pay a login (and a server process)
// per call; a session whose connection failed is dropped, and the kept ones are closed
// at Stop. `WithSession` hands a fresh session to a caller that keeps it for a batch.
//
//   nativesmb::Client smb({.addr = "127.0.0.1:445", .creds = [&] { return svc.Credentials(); }});
//   PX_ASSIGN_OR_RETURN(auto session, smb.WithSession(ctx));
//   PX_ASSIGN_OR_RETURN(auto sd, session->Get(ctx, {"localhost", "share", "/dir/file"}));
//   (void)session->Close();
//
// Names SMB cannot carry are reached by their 8.3 aliases, each checked against the drive's
// own folder first (same kind, size, times) so a colliding alias is never written through.
// Server refusals are classified into the service's codes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/acl/interfaces.h"
#include "internal/acl/nativesmb/conn.h"
#include "internal/acl/nativesmb/propagate.h"
#include "pellix/required.h"

namespace tavix::acl::nativesmb {

using CredsProvider = std::function<pellix::Result<ntlm::Credentials>()>;
// The local folder of a share's data (for the alias checks).
using DataRoot = std::function<pellix::Result<std::string>(std::string_view share)>;

// Required: creds (Check, when the client is made).
struct ClientOptions {
  std::string addr = "127.0.0.1:445";
  CredsProvider creds;  // the service account's, asked for at every connection
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  DataRoot data_root;  // unset: the shared drive of that name
  std::size_t max_idle = 8;  // sessions kept between one-off calls
  WalkFn walk;          // unset: the walk of the shared drive of that name
  pellix::logger::LoggerPtr log;  // null: nothing is logged

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("acl::nativesmb::ClientOptions", {PX_MEMBER(creds)});
  }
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
  ~Client() override;
  // Logs the kept sessions off; later calls log in again.
  void Stop();
  std::size_t Idle() const;

 private:
  // Runs one call on a kept session (or a new one), once more on a new one (when `retry`)
  // if a kept session's connection turned out to be gone.
  template <typename Call>
  auto OnKept(const pellix::Context& ctx, bool retry, Call call) -> decltype(call(std::declval<Session&>()));
  void Keep(std::unique_ptr<Session> s);

  ClientOptions opts_;
  mutable std::mutex idle_mu_;
  std::vector<std::unique_ptr<Session>> idle_;
  std::string host_;
  std::uint16_t port_ = 445;
};

// Classification of server refusals.
[[nodiscard]] pellix::Error ClassifyMountErr(std::string_view share, pellix::Error cause);
[[nodiscard]] pellix::Error ClassifyStatus(pellix::Error cause, std::string msg);
bool IsNotFound(const pellix::Error& err);

// Whether a local file (statx without following links) and what the server told of a
// path are the same object.
struct LocalStat {
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t btime_ns = 0;
  bool has_btime = false;
};
[[nodiscard]] pellix::Result<LocalStat> StatLocal(const std::string& path);
bool SameObject(const LocalStat& local, const wire::CreateResponse& smb);

}  // namespace tavix::acl::nativesmb
