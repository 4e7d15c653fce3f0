/*
 * Opens SMB logins and reads or writes security descriptors over them. A call goes from Client to
 * an SmbSession, which turns the share into a tree id (Mount), the path into a name the server
 * accepts (ResolveRel), sends the request over Conn and classifies a refusal. A session keeps its
 * mounts and data paths without a lock, so one caller at a time may use it; Client ensures this
 * for one-off calls by taking a session off its idle list for as long as the call runs. The lock
 * of that list is not held during network traffic.
 */
#include "internal/acl/nativesmb/nativesmb.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/acl/errors.h"
#include "internal/acl/mangle/mangle.h"
#include "internal/tvpath/drivepath.h"

namespace tavix::acl::nativesmb {

namespace {

constexpr std::string_view kTrashPrefix = ".trash-";
// FILETIME of 1970-01-01 in 100 ns units.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

pellix::Error NotSupported() {
  return NewError(kNotSupported, "operation not supported by this SMB backend");
}

// An error that carries no server status matches none of the codes.
bool HasStatus(const pellix::Error& err, std::initializer_list<std::uint32_t> codes) {
  const auto s = StatusOf(err);
  return s && std::find(codes.begin(), codes.end(), *s) != codes.end();
}

bool IsPermission(const pellix::Error& err) {
  return HasStatus(err, {wire::kStatusAccessDenied, wire::kStatusCannotDelete});
}

// A local errno somewhere in the chain, as the file helpers attach it.
bool HasErrno(const pellix::Error& err, int code) {
  // The match is by message, not number: a link of the chain has to contain the strerror text, as
  // "statx <path>: <message>" of StatLocal does.
  for (const pellix::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->text().find(std::strerror(code)) != std::string::npos) return true;
  }
  return false;
}

// "//dir/f" becomes "dir/f", and "/" becomes the empty path, which stands for the root of the
// share.
std::string StripLeading(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

// Drops what a FILETIME cannot hold, as its unit is 100 ns: 1000000050 becomes 1000000000.
std::int64_t Trunc100(std::int64_t ns) { return ns - ns % 100; }

// One login on one connection. It is also the SDStore handed to PropagateSubtree, so writes made
// through it during a propagation share these mounts and alias checks. A null conn_ marks the
// session as closed.
class SmbSession final : public Session, public SDStore {
 public:
  SmbSession(std::unique_ptr<Conn> conn, const ClientOptions& opts)
      : conn_(std::move(conn)), data_root_(opts.data_root), walk_(opts.walk), log_(opts.log) {
    // walk_ is set from here on, so Set passes it along without a check.
    if (!walk_) walk_ = [](const Target& t) { return WalkSubtree(t); };
  }
  ~SmbSession() override { (void)Close(); }

  // Can be called again: the second call finds no connection and succeeds, which lets the
  // destructor run after an explicit close.
  pellix::Status Close() override {
    if (!conn_) return pellix::Ok();
    // The caller's context may already be over, so closing gets its own: five seconds in total for
    // the disconnects and the logoff together.
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(5));
    // Tree ids belong to the login, so they are given up before the logoff. Their failures are
    // dropped; the logoff's result alone is reported.
    for (const auto& [name, tree] : mounts_) (void)conn_->TreeDisconnect(ctx, tree);
    mounts_.clear();
    auto st = conn_->Logoff(ctx);
    // The connection goes even when the logoff failed; Mount refuses further calls from here on.
    conn_.reset();
    return st;
  }
  pellix::Status DisableInheritance(const pellix::Context&, const Target&) override { return pellix::Fail(NotSupported()); }
  pellix::Status EnableInheritance(const pellix::Context&, const Target&) override { return pellix::Fail(NotSupported()); }

  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context& ctx, const Target& target) override {
    // The tree comes first because checking an alias already needs it.
    PX_ASSIGN_OR_RETURN(auto tree, Mount(ctx, target.share));
    PX_ASSIGN_OR_RETURN(auto path, ResolveRel(ctx, tree, target.share, target.rel_path));
    auto bytes = conn_->QuerySecurity(ctx, tree, path, wire::kOwnerSecurity | wire::kGroupSecurity | wire::kDACLSecurity);
    // The cause stays in the chain, so IsNotFound and SessionSurvives can still find the server's
    // status in the classified error.
    if (!bytes) return pellix::Fail(ClassifyStatus(bytes.error(), fmt::format("nativesmb: get {}", target.rel_path)));
    auto sd = ntacl::DecodeSD(*bytes);
    if (!sd) return pellix::Fail(pellix::Wrapf(sd.error(), "nativesmb: decode SD {}", target.rel_path));
    return std::move(*sd);
  }

  pellix::Status Set(const pellix::Context& ctx, const Target& target, const ntacl::SecurityDescriptor& sd,
                     const std::vector<SetOption>& opts) override {
    const SetOptions o = ResolveSetOptions(opts);
    // A propagation takes only the entries of the DACL from sd; its control bits, owner and group
    // are not passed on.
    if (o.propagate) return PropagateSubtree(ctx, *this, walk_, target, sd.dacl.aces, o, log_);
    return SetSD(ctx, target, sd);
  }

  pellix::Status SetSD(const pellix::Context& ctx, const Target& target, const ntacl::SecurityDescriptor& sd) override {
    // Encoding comes before any request, so a descriptor that cannot be encoded fails without
    // touching the server.
    auto enc = ntacl::EncodeSD(sd);
    if (!enc) return pellix::Fail(pellix::Wrapf(enc.error(), "nativesmb: build SD {}", target.rel_path));
    PX_ASSIGN_OR_RETURN(auto tree, Mount(ctx, target.share));
    PX_ASSIGN_OR_RETURN(auto path, ResolveRel(ctx, tree, target.share, target.rel_path));
    // Only the DACL is named in the request, so an owner or group in the encoded descriptor does
    // not replace the one on the server.
    auto st = conn_->SetSecurity(ctx, tree, path, wire::kDACLSecurity, *enc);
    if (!st) return pellix::Fail(ClassifyStatus(st.error(), fmt::format("nativesmb: set DACL {}", target.rel_path)));
    return pellix::Ok();
  }

  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context&) override;

 private:
  // Connects a share at its first use and returns the same tree id until Close. A failed connect
  // is not remembered, so a drive that was locked can be tried again on the same session.
  pellix::Result<std::uint32_t> Mount(const pellix::Context& ctx, const std::string& share) {
    if (!conn_) return pellix::Fail(NewError(kInternal, "nativesmb: session closed"));
    if (auto it = mounts_.find(share); it != mounts_.end()) return it->second;
    auto tree = conn_->TreeConnect(ctx, share);
    if (!tree) return pellix::Fail(ClassifyMountErr(share, tree.error()));
    mounts_.emplace(share, *tree);
    return *tree;
  }

  // Finds the local folder of a share, needed only for names that go by an alias. Successful
  // lookups are kept for the life of the session, failures are not.
  pellix::Result<std::string> DataPath(const std::string& share) {
    if (auto it = data_paths_.find(share); it != data_paths_.end()) return it->second;
    // Trash shares get no local folder here, so a name in them that needs an alias is refused by
    // ResolveRel, while plain names still pass.
    if (share.starts_with(kTrashPrefix)) return pellix::Fail(pellix::Errorf("trash share {:?}", share));
    pellix::Result<std::string> root = data_root_ ? data_root_(share) : [&]() -> pellix::Result<std::string> {
      auto drive = tvpath::NewSharedDrivePathByName(share);
      if (!drive) return pellix::Fail(drive.error());
      return (*drive)->GetDataPath("/").String();
    }();
    if (!root) return pellix::Fail(pellix::Wrapf(root.error(), "resolve data path for {:?}", share));
    data_paths_.emplace(share, *root);
    return *root;
  }

  // Gives the path to send to the server. A path that MapPath leaves unchanged costs nothing more;
  // a changed one, such as "t3/a:b.txt", costs a server stat and a local statx on every call,
  // because the outcome of the check is not cached.
  pellix::Result<std::string> ResolveRel(const pellix::Context& ctx, std::uint32_t tree, const std::string& share,
                                         const std::string& rel) {
    const std::string stripped = StripLeading(rel);
    auto [mapped, changed] = mangle::MapPath(stripped);
    if (!changed) return stripped;
    auto root = DataPath(share);
    if (!root) {
      // With no local folder there is nothing to compare the alias with, so the call fails instead
      // of using it unchecked.
      return pellix::Fail(NewError(kInternal, fmt::format("nativesmb: alias for {:?} not verifiable", stripped), root.error()));
    }
    // The local side keeps the real name and the server side gets the alias; comparing the two
    // shows whether the alias leads to the intended object.
    const std::string local = *root + "/" + stripped;
    const std::string alias = StripLeading(mapped);
    auto verified = VerifyAlias(ctx, tree, alias, local);
    if (!verified) {
      return pellix::Fail(pellix::Wrapf(verified.error(), "nativesmb: alias {:?} for {:?} rejected", alias, stripped));
    }
    return alias;
  }

  pellix::Status VerifyAlias(const pellix::Context& ctx, std::uint32_t tree, const std::string& alias,
                             const std::string& local) {
    auto smb = conn_->Stat(ctx, tree, alias);
    if (!smb) return pellix::Fail(pellix::Wrap(smb.error(), "stat alias"));
    auto mine = StatLocal(local);
    if (!mine) return pellix::Fail(pellix::Wrap(mine.error(), "stat local"));
    // Two long names can map to the same alias, and the server may then answer for the other one.
    // The separate code tells this from a missing file.
    if (!SameObject(*mine, *smb)) {
      return pellix::Fail(NewError(kNameCollision, "alias resolves to a different object (mangling collision or scheme drift)"));
    }
    return pellix::Ok();
  }

  std::unique_ptr<Conn> conn_;
  DataRoot data_root_;
  WalkFn walk_;
  pellix::logger::LoggerPtr log_;
  std::map<std::string, std::uint32_t> mounts_;
  // Share name to local folder, filled by DataPath.
  std::map<std::string, std::string> data_paths_;
};

// This session lent to a callee: the same login, closed only by its owner.
class LentSession final : public Session {
 public:
  explicit LentSession(Session& owner) : owner_(owner) {}
  // Does nothing, so a callee may close what it was lent while the owner's login goes on.
  pellix::Status Close() override { return pellix::Ok(); }
  pellix::Status DisableInheritance(const pellix::Context& ctx, const Target& t) override {
    return owner_.DisableInheritance(ctx, t);
  }
  pellix::Status EnableInheritance(const pellix::Context& ctx, const Target& t) override {
    return owner_.EnableInheritance(ctx, t);
  }
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context& ctx, const Target& t) override {
    return owner_.Get(ctx, t);
  }
  pellix::Status Set(const pellix::Context& ctx, const Target& t, const ntacl::SecurityDescriptor& sd,
                     const std::vector<SetOption>& opts) override {
    return owner_.Set(ctx, t, sd, opts);
  }
  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context& ctx) override {
    return owner_.WithSession(ctx);
  }

 private:
  // Not owned: the lending session has to outlive this object.
  Session& owner_;
};

// Defined outside the class because LentSession is only declared after it.
pellix::Result<std::unique_ptr<Session>> SmbSession::WithSession(const pellix::Context&) {
  return std::unique_ptr<Session>(new LentSession(*this));
}

}  // namespace

// A share the server does not know means a locked or absent drive, while a refused one counts as
// trouble of the backend. Other causes are wrapped without a new code.
pellix::Error ClassifyMountErr(std::string_view share, pellix::Error cause) {
  if (HasStatus(cause, {wire::kStatusBadNetworkName, wire::kStatusBadNetworkPath})) {
    return NewError(kDriveUnavailable, "shared drive is locked or unavailable", std::move(cause));
  }
  if (IsPermission(cause)) {
    return NewError(kBackendUnavailable, fmt::format("nativesmb: mount {:?} refused", share), std::move(cause));
  }
  return pellix::Wrapf(std::move(cause), "nativesmb: mount {:?}", share);
}

pellix::Error ClassifyStatus(pellix::Error cause, std::string msg) {
  if (IsPermission(cause)) return NewError(kBackendUnavailable, std::move(msg), std::move(cause));
  // Lack of space shows up either as a server status or as the text of a local errno, so both are
  // looked for.
  if (HasStatus(cause, {wire::kStatusDiskFull, wire::kStatusQuotaExceeded}) || HasErrno(cause, ENOSPC) ||
      HasErrno(cause, EDQUOT)) {
    return NewError(kNoSpace, std::move(msg), std::move(cause));
  }
  return pellix::Wrap(std::move(cause), std::move(msg));
}

// An object whose deletion is pending counts as gone: it still has a name but can no longer be
// opened.
bool IsNotFound(const pellix::Error& err) {
  if (HasStatus(err, {wire::kStatusObjectNameNotFound, wire::kStatusObjectPathNotFound, wire::kStatusDeletePending})) {
    return true;
  }
  return IsErrCode(err, kNotFound);
}

// A link is described itself, not its target. Times are joined into nanoseconds since 1970.
pellix::Result<LocalStat> StatLocal(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0xFFF, &st) != 0) {
    return pellix::Fail(pellix::Errorf("statx {}: {}", path, std::strerror(errno)));
  }
  LocalStat out;
  out.is_dir = (st.stx_mode & S_IFMT) == S_IFDIR;
  out.size = st.stx_size;
  out.mtime_ns = static_cast<std::int64_t>(st.stx_mtime.tv_sec) * 1000000000 + st.stx_mtime.tv_nsec;
  // Not every filesystem records a birth time; the returned mask tells, and btime_ns means
  // something only when this is true.
  out.has_btime = (st.stx_mask & STATX_BTIME) != 0;
  out.btime_ns = static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec;
  return out;
}

bool SameObject(const LocalStat& local, const wire::CreateResponse& smb) {
  // Ticks to Unix nanoseconds: 10000000 ticks past the 1970 value give 1000000000 ns, one second.
  auto unix_ns = [](std::uint64_t ft) { return (static_cast<std::int64_t>(ft) - kUnixEpochTicks) * 100; };
  if (local.is_dir != smb.IsDirectory()) return false;
  // Sizes are compared for files only, as a folder's local size says nothing about the one the
  // server reports.
  if (!local.is_dir && local.size != smb.end_of_file) return false;
  if (Trunc100(local.mtime_ns) != Trunc100(unix_ns(smb.last_write_time))) return false;
  if (local.has_btime) return Trunc100(local.btime_ns) == Trunc100(unix_ns(smb.creation_time));
  // Without a birth time a file still matched on size and write time. A folder matched on write
  // time alone, which is too little, so it is refused.
  return !local.is_dir;
}

// The comma makes the check run before opts is moved from; unset creds throw here, so no client
// exists without them.
Client::Client(ClientOptions opts) : opts_((pellix::MustHave(opts.Check()), std::move(opts))) {
  const auto colon = opts_.addr.rfind(':');
  host_ = opts_.addr.substr(0, colon);
  if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoul(opts_.addr.substr(colon + 1)));
}

pellix::Status Client::DisableInheritance(const pellix::Context&, const Target&) { return pellix::Fail(NotSupported()); }
pellix::Status Client::EnableInheritance(const pellix::Context&, const Target&) { return pellix::Fail(NotSupported()); }

pellix::Result<std::unique_ptr<Session>> Client::WithSession(const pellix::Context& ctx) {
  // Gathers the steps that can fail, so a missing provider, failed credentials and a failed login
  // all get the same prefix with the address. The timeout starts once the credentials are there.
  auto dial = [&]() -> pellix::Result<std::unique_ptr<Conn>> {
    if (!opts_.creds) return pellix::Fail(pellix::Error("no credentials provider"));
    PX_ASSIGN_OR_RETURN(auto creds, opts_.creds());
    auto [dctx, cancel] = pellix::WithTimeout(ctx, opts_.timeout);
    return Conn::Dial(dctx, {.host = host_, .port = port_, .creds = std::move(creds)});
  };
  auto conn = dial();
  if (!conn) return pellix::Fail(pellix::Wrapf(conn.error(), "nativesmb: dial {}", opts_.addr));
  return std::unique_ptr<Session>(new SmbSession(std::move(*conn), opts_));
}

Client::~Client() { Stop(); }

void Client::Stop() {
  std::vector<std::unique_ptr<Session>> idle;
  {
    // The list is emptied under the lock and the sessions are closed after it, so slow logoffs do
    // not hold up other callers.
    std::lock_guard lock(idle_mu_);
    idle.swap(idle_);
  }
  for (auto& s : idle) (void)s->Close();
}

// Counts sessions at rest; one that is running a call is not in the list.
std::size_t Client::Idle() const {
  std::lock_guard lock(idle_mu_);
  return idle_.size();
}

void Client::Keep(std::unique_ptr<Session> s) {
  {
    std::lock_guard lock(idle_mu_);
    // With max_idle at 8 a ninth session is closed instead of kept, and with 0 every session is.
    if (idle_.size() < opts_.max_idle) {
      idle_.push_back(std::move(s));
      return;
    }
  }
  (void)s->Close();
}

namespace {

// Whether a failure leaves the session usable: the server answered it, and not with the
// end of the login.
bool SessionSurvives(const pellix::Error& err) {
  // No status means the server did not answer the request, or the failure arose on this side; the
  // session is then given up.
  auto status = StatusOf(err);
  // A share mounted on the session and removed since (NETWORK_NAME_DELETED) would stay
  // mounted on it; the login ended (USER_SESSION_DELETED, NETWORK_SESSION_EXPIRED).
  return status && *status != 0xC00000C9 && *status != 0xC0000203 && *status != 0xC000035C;
}

// The pointer leads into r and is good only as long as r is.
template <typename T>
const pellix::Error* ErrorOf(const pellix::Result<T>& r) {
  return r ? nullptr : &r.error();
}

}  // namespace

// Makes at most two attempts, the second on a new login. An ordinary refusal by the server, such
// as access denied, is a final answer: it is returned at once and the session is kept.
template <typename Call>
auto Client::OnKept(const pellix::Context& ctx, bool retry, Call call) -> decltype(call(std::declval<Session&>())) {
  std::unique_ptr<Session> kept;
  {
    std::lock_guard lock(idle_mu_);
    if (!idle_.empty()) {
      // Taken out of the list, newest first, so no other thread can use it during the call.
      kept = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (kept) {
    auto r = call(*kept);
    const pellix::Error* err = ErrorOf(r);
    if (err == nullptr || SessionSurvives(*err)) {
      Keep(std::move(kept));
      return r;
    }
    (void)kept->Close();
    // No second attempt when the caller's time is up, or for a call that may have done
    // part of its work (a propagation reports its progress as it goes).
    if (ctx.Done() || !retry) return r;
  }
  // If this login fails, its error is returned in place of the one from the kept session.
  PX_ASSIGN_OR_RETURN(auto fresh, WithSession(ctx));
  auto r = call(*fresh);
  const pellix::Error* err = ErrorOf(r);
  if (err == nullptr || SessionSurvives(*err)) {
    Keep(std::move(fresh));
  } else {
    (void)fresh->Close();
  }
  return r;
}

pellix::Result<ntacl::SecurityDescriptor> Client::Get(const pellix::Context& ctx, const Target& target) {
  // Reading changes nothing, so it can be repeated.
  return OnKept(ctx, true, [&](Session& s) { return s.Get(ctx, target); });
}

pellix::Status Client::Set(const pellix::Context& ctx, const Target& target, const ntacl::SecurityDescriptor& sd,
                           const std::vector<SetOption>& opts) {
  // A plain write may be repeated, as it puts the same DACL in place again; a propagation may not.
  return OnKept(ctx, !ResolveSetOptions(opts).propagate, [&](Session& s) { return s.Set(ctx, target, sd, opts); });
}

}  // namespace tavix::acl::nativesmb
