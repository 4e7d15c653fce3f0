/*
 * Speaks SMB2 over one TCP connection to read and write security descriptors. Dial connects and
 * logs in; after that a caller connects a tree and passes its id to QuerySecurity, SetSecurity or
 * Stat. These go through OnHandle, which packs open, action and close into one chain, and
 * Exchange, which numbers, signs and sends requests and matches the answers. Message ids, credits
 * and session state change with every exchange and no lock is taken, so calls must not overlap.
 * Transport and framing errors close the socket, and later exchanges then fail.
 */
#include "internal/acl/nativesmb/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace tavix::acl::nativesmb {

namespace {

// Responses larger than this are refused before they are read.
constexpr std::size_t kMaxFrame = 8u << 20;
// Descriptors larger than this are refused (a DACL is at most 64 KiB; owner and group add little).
constexpr std::uint32_t kMaxDescriptor = 256u << 10;
// Asked for with every request, far above the one credit each request costs, so that longer chains
// find enough in the balance.
constexpr std::uint16_t kCreditsAsked = 64;
constexpr std::uint64_t kNotificationID = 0xFFFFFFFFFFFFFFFFull;
// The longest wait before the context is looked at again, so a cancellation takes effect within
// about 100 ms.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

// An empty answer makes StatusError print the number in hexadecimal instead.
std::string_view StatusName(std::uint32_t s) {
  switch (s) {
    case wire::kStatusLogonFailure: return "STATUS_LOGON_FAILURE";
    case wire::kStatusAccessDenied: return "STATUS_ACCESS_DENIED";
    case wire::kStatusCannotDelete: return "STATUS_CANNOT_DELETE";
    case wire::kStatusObjectNameNotFound: return "STATUS_OBJECT_NAME_NOT_FOUND";
    case wire::kStatusObjectPathNotFound: return "STATUS_OBJECT_PATH_NOT_FOUND";
    case wire::kStatusDeletePending: return "STATUS_DELETE_PENDING";
    case wire::kStatusBadNetworkName: return "STATUS_BAD_NETWORK_NAME";
    case wire::kStatusBadNetworkPath: return "STATUS_BAD_NETWORK_PATH";
    case wire::kStatusDiskFull: return "STATUS_DISK_FULL";
    case wire::kStatusQuotaExceeded: return "STATUS_QUOTA_EXCEEDED";
    case wire::kStatusStoppedOnSymlink: return "STATUS_STOPPED_ON_SYMLINK";
    default: return "";
  }
}

// Codes without a kind of their own give kNone; the number itself is still attached by
// StatusError.
pellix::Kind StatusKind(std::uint32_t s) {
  switch (s) {
    case wire::kStatusLogonFailure: return pellix::Kind::kUnauthenticated;
    case wire::kStatusAccessDenied:
    case wire::kStatusCannotDelete: return pellix::Kind::kPermission;
    case wire::kStatusObjectNameNotFound:
    case wire::kStatusObjectPathNotFound:
    case wire::kStatusBadNetworkName: return pellix::Kind::kNotFound;
    default: return pellix::Kind::kNone;
  }
}

pellix::Error StatusError(std::string_view what, std::uint32_t status) {
  // The step is named once, by the wrap; the inner error is the status alone.
  const auto name = StatusName(status);
  std::string msg = name.empty() ? fmt::format("status 0x{:08X}", status) : std::string(name);
  pellix::Error inner(StatusKind(status), std::move(msg));
  return pellix::WithDetail(pellix::Wrap(std::move(inner), kServerStatus, std::string(what)), NTStatus{status});
}

// For failures of the connection and not of a request. No NTStatus is attached, so StatusOf gives
// nullopt for these.
pellix::Error Broken(std::string msg) { return pellix::Error(pellix::Kind::kUnavailable, "nativesmb: " + std::move(msg)); }

}  // namespace

std::optional<std::uint32_t> StatusOf(const pellix::Error& err) {
  if (const NTStatus* s = pellix::DetailOf<NTStatus>(err)) return s->code;
  return std::nullopt;
}

wire::Message Conn::Reply::message() const {
  wire::Message m;
  m.header = header;
  m.bytes = bytes;
  return m;
}

Conn::~Conn() { Shut(); }

// May be called repeatedly. The -1 is what SendFrame and ReadFrame test to refuse further use.
void Conn::Shut() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

pellix::Result<std::unique_ptr<Conn>> Conn::Dial(const pellix::Context& ctx, const DialOptions& opts) {
  // Owned from the start, so a failed connect or login closes the socket through the destructor.
  std::unique_ptr<Conn> c(new Conn());
  PX_TRY(c->Connect(ctx, opts));
  PX_TRY(c->Login(ctx, opts.creds));
  return c;
}

// Tries the first address the resolver returns. The socket stays non-blocking afterwards, and IO
// depends on that.
pellix::Status Conn::Connect(const pellix::Context& ctx, const DialOptions& opts) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no lookup of service names is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(opts.port);
  if (const int rc = ::getaddrinfo(opts.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return pellix::Fail(Broken(fmt::format("resolve {}: {}", opts.host, ::gai_strerror(rc))));
  }
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  fd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return pellix::Fail(Broken(fmt::format("socket: {}", std::strerror(errno))));
  const int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return pellix::Fail(Broken(fmt::format("connect: {}", std::strerror(errno))));
    for (;;) {
      PX_TRY(ctx.Check());
      pollfd p{fd_, POLLOUT, 0};
      auto slice = kPollSlice;
      // The slice shrinks to what is left before the deadline: with 30 ms remaining, poll waits 30
      // ms and not 100.
      if (auto rem = ctx.Remaining()) slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(*rem));
      const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
      if (n < 0 && errno != EINTR) return pellix::Fail(Broken(fmt::format("poll: {}", std::strerror(errno))));
      // Ready means that the attempt is over, not that it worked; SO_ERROR below tells which.
      if (n > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    (void)::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return pellix::Fail(Broken(fmt::format("connect: {}", std::strerror(err))));
  }
  return pellix::Ok();
}

// Moves exactly len bytes or fails. It tries the call first and polls only when nothing moved, so
// data already waiting costs no extra system call. After a failure some bytes may have gone
// through, which is why callers close the connection.
pellix::Status Conn::IO(const pellix::Context& ctx, bool write, std::uint8_t* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    PX_TRY(ctx.Check());
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = write ? ::send(fd_, data + done, len - done, MSG_NOSIGNAL) : ::recv(fd_, data + done, len - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 && !write) return pellix::Fail(Broken("connection closed by the server"));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return pellix::Fail(Broken(fmt::format("{}: {}", write ? "send" : "receive", std::strerror(errno))));
    }
    pollfd p{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    auto slice = kPollSlice;
    if (auto rem = ctx.Remaining()) slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(*rem));
    if (::poll(&p, 1, static_cast<int>(slice.count())) < 0 && errno != EINTR) {
      return pellix::Fail(Broken(fmt::format("poll: {}", std::strerror(errno))));
    }
  }
  return pellix::Ok();
}

// Puts a zero byte and the length as three bytes, high byte first, before the frame: 300 bytes
// give 0, 0, 1, 44.
pellix::Status Conn::SendFrame(const pellix::Context& ctx, const wire::Bytes& frame) {
  if (fd_ < 0) return pellix::Fail(Broken("connection closed"));
  wire::Bytes out = {0, static_cast<std::uint8_t>(frame.size() >> 16), static_cast<std::uint8_t>(frame.size() >> 8),
                     static_cast<std::uint8_t>(frame.size())};
  out.insert(out.end(), frame.begin(), frame.end());
  auto st = IO(ctx, true, out.data(), out.size());
  // A frame sent in part cannot be taken up again, so the stream is of no further use.
  if (!st) Shut();
  return st;
}

pellix::Result<wire::Bytes> Conn::ReadFrame(const pellix::Context& ctx) {
  if (fd_ < 0) return pellix::Fail(Broken("connection closed"));
  std::uint8_t len4[4];
  auto st = IO(ctx, false, len4, 4);
  if (!st) {
    Shut();
    return pellix::Fail(st.error());
  }
  const std::size_t len = (std::size_t{len4[1]} << 16) | (std::size_t{len4[2]} << 8) | len4[3];
  // Tested before the buffer is allocated, so the length the peer names cannot demand more than 8
  // MiB.
  if (len4[0] != 0 || len > kMaxFrame) {
    Shut();
    return pellix::Fail(pellix::Error(wire::kMalformed, "nativesmb: malformed response: frame too large"));
  }
  wire::Bytes frame(len);
  st = IO(ctx, false, frame.data(), len);
  if (!st) {
    Shut();
    return pellix::Fail(st.error());
  }
  return frame;
}

// Sends the requests as one chain and returns one reply per request, in request order, whatever
// order or number of frames the answers come in. A bad status is left to the caller; only
// transport and protocol faults make the call itself fail.
pellix::Result<std::vector<Conn::Reply>> Conn::Exchange(const pellix::Context& ctx, std::vector<wire::Request> reqs) {
  // Each request costs one credit, so a chain of three needs a balance of three. Nothing has been
  // sent or numbered yet, and the connection stays usable.
  if (credits_ < reqs.size()) return pellix::Fail(Broken("server granted too few credits"));
  const std::uint64_t first = next_id_;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    auto& h = reqs[i].header;
    h.message_id = next_id_++;
    h.credit_charge = 1;
    h.credits = kCreditsAsked;
    h.session_id = session_id_;
  }
  credits_ -= static_cast<std::uint32_t>(reqs.size());
  const bool sign = signing_ && session_id_ != 0 && signing_key_ != std::array<std::uint8_t, 16>{};
  const wire::Bytes frame = wire::EncodeChain(std::move(reqs), [&](std::span<std::uint8_t> msg) {
    if (sign) wire::Sign(algo_, signing_key_, msg);
  });
  PX_TRY(SendFrame(ctx, frame));

  // One slot per id. With first at 5 and three requests, the ids are 5, 6 and 7, and the answer to
  // 7 goes to slot 2.
  std::vector<Reply> replies(next_id_ - first);
  std::size_t got = 0;
  while (got < replies.size()) {
    PX_ASSIGN_OR_RETURN(auto bytes, ReadFrame(ctx));
    auto split = wire::SplitFrame(bytes);
    if (!split) {
      Shut();
      return pellix::Fail(split.error());
    }
    for (const auto& m : *split) {
      if (m.header.message_id == kNotificationID) continue;  // an oplock break we never asked for
      if ((m.header.flags & wire::kFlagResponse) == 0 || m.header.message_id < first ||
          m.header.message_id >= next_id_) {
        Shut();
        return pellix::Fail(pellix::Error(wire::kMalformed, "nativesmb: malformed response: unexpected message id"));
      }
      // Interim answers grant credits too, so this stands before they are skipped. The cap keeps
      // the sum from growing without end.
      credits_ = std::min<std::uint32_t>(credits_ + m.header.credits, 8192);
      // Says only that the request is still being worked on; the real answer follows under the
      // same id, so the slot must stay empty.
      const bool interim = m.header.status == wire::kStatusPending && (m.header.flags & wire::kFlagAsync) != 0;
      if (sign && !interim) {
        // While signing is on, a signature that is present must match, and a success must carry
        // one. An unsigned error status is passed on to the caller.
        const bool signed_msg = (m.header.flags & wire::kFlagSigned) != 0;
        if ((signed_msg && !wire::Verify(algo_, signing_key_, m.bytes)) ||
            (!signed_msg && m.header.status == wire::kStatusSuccess)) {
          Shut();
          return pellix::Fail(Broken("response signature does not match"));
        }
      }
      if (interim) continue;
      Reply& r = replies[m.header.message_id - first];
      // Empty bytes mark a slot as unanswered. Without this test a repeated answer would be
      // counted twice and end the loop with another slot still empty.
      if (!r.bytes.empty()) {
        Shut();
        return pellix::Fail(pellix::Error(wire::kMalformed, "nativesmb: malformed response: answered twice"));
      }
      r.header = m.header;
      // The reply keeps its own copy, so it outlives the frame read in this round.
      r.bytes.assign(m.bytes.begin(), m.bytes.end());
      ++got;
    }
  }
  return replies;
}

// Three round trips: negotiate settles dialect and signing, the first session setup fetches the
// NTLM challenge, and the second answers it. The signing key can be derived only after the last
// one.
pellix::Status Conn::Login(const pellix::Context& ctx, const ntlm::Credentials& creds) {
  std::array<std::uint8_t, 16> guid{};
  if (RAND_bytes(guid.data(), static_cast<int>(guid.size())) != 1) return pellix::Fail(Broken("random source failed"));
  static constexpr std::uint16_t kDialects[] = {wire::kDialect210, wire::kDialect302};
  wire::Request neg;
  neg.header.command = wire::kNegotiate;
  neg.body = wire::NegotiateBody(kDialects, guid);
  PX_ASSIGN_OR_RETURN(auto nr, Exchange(ctx, {neg}));
  if (nr[0].header.status != wire::kStatusSuccess) return pellix::Fail(StatusError("negotiate", nr[0].header.status));
  PX_ASSIGN_OR_RETURN(auto n, wire::ParseNegotiate(nr[0].message()));
  if (n.dialect != wire::kDialect210 && n.dialect != wire::kDialect302) {
    return pellix::Fail(Broken(fmt::format("server chose dialect 0x{:04X}", n.dialect)));
  }
  dialect_ = n.dialect;
  // Limits the size of later queries and writes; a smaller offer from the server is raised to
  // 4096.
  max_transact_ = std::max<std::uint32_t>(n.max_transact, 4096);
  // Messages are signed when the server demands it, not when it merely offers it.
  signing_ = (n.security_mode & wire::kSigningRequired) != 0;
  algo_ = dialect_ >= 0x0300 ? wire::SignAlgo::kAesCmac : wire::SignAlgo::kHmacSha256;

  wire::Request s1;
  s1.header.command = wire::kSessionSetup;
  s1.body = wire::SessionSetupBody(ntlm::NegotiateMessage());
  PX_ASSIGN_OR_RETURN(auto r1, Exchange(ctx, {s1}));
  // Anything else, even success, is an error here, because the challenge has yet to be answered.
  if (r1[0].header.status != wire::kStatusMoreProcessing) {
    return pellix::Fail(StatusError("session setup", r1[0].header.status));
  }
  // Must be stored before the second request, since Exchange copies it into the header and the
  // server uses it to find the login in progress.
  session_id_ = r1[0].header.session_id;
  PX_ASSIGN_OR_RETURN(auto ss1, wire::ParseSessionSetup(r1[0].message()));
  // A server that wraps its answer in SPNEGO carries the NTLM message inside it.
  static constexpr std::uint8_t kSig[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  auto at = std::search(ss1.token.begin(), ss1.token.end(), std::begin(kSig), std::end(kSig));
  if (at == ss1.token.end()) return pellix::Fail(pellix::Error(ntlm::kBadChallenge, "ntlm: no challenge in the answer"));
  PX_ASSIGN_OR_RETURN(auto ch, ntlm::ParseChallenge(ntlm::ByteView(&*at, static_cast<std::size_t>(ss1.token.end() - at))));
  PX_ASSIGN_OR_RETURN(auto auth, ntlm::Authenticate(ch, creds));

  wire::Request s2;
  s2.header.command = wire::kSessionSetup;
  s2.body = wire::SessionSetupBody(auth.message);
  const bool was_signing = signing_;
  signing_ = false;  // the request that proves the key is not signed with it
  auto r2 = Exchange(ctx, {s2});
  // Restored before the result is checked, so that an early return does not leave signing off.
  signing_ = was_signing;
  if (!r2) return pellix::Fail(r2.error());
  const auto& fin = (*r2)[0];
  if (fin.header.status != wire::kStatusSuccess) return pellix::Fail(StatusError("session setup", fin.header.status));
  PX_ASSIGN_OR_RETURN(auto ss2, wire::ParseSessionSetup(fin.message()));
  // The server may accept a login it could not match as guest or anonymous. That is reported as a
  // logon failure, so the caller never works with fewer rights than it asked for.
  if ((ss2.session_flags & 0x3) != 0) {
    return pellix::Fail(StatusError("session setup (guest or anonymous login)", wire::kStatusLogonFailure));
  }
  signing_key_ = wire::SigningKey(dialect_, auth.session_key);
  // Exchange could not check this answer, as signing was off and the key did not exist yet, so it
  // is checked here.
  if (signing_ && (fin.header.flags & wire::kFlagSigned) != 0 && !wire::Verify(algo_, signing_key_, fin.bytes)) {
    Shut();
    return pellix::Fail(Broken("response signature does not match"));
  }
  return pellix::Ok();
}

pellix::Result<std::uint32_t> Conn::TreeConnect(const pellix::Context& ctx, const std::string& share) {
  wire::Request r;
  r.header.command = wire::kTreeConnect;
  PX_ASSIGN_OR_RETURN(r.body, wire::TreeConnectBody("\\\\127.0.0.1\\" + share));
  PX_ASSIGN_OR_RETURN(auto rep, Exchange(ctx, {r}));
  if (rep[0].header.status != wire::kStatusSuccess) {
    return pellix::Fail(StatusError(fmt::format("tree connect {}", share), rep[0].header.status));
  }
  PX_TRY(wire::ParseTreeConnect(rep[0].message()));
  return rep[0].header.tree_id;
}

pellix::Status Conn::TreeDisconnect(const pellix::Context& ctx, std::uint32_t tree) {
  wire::Request r;
  r.header.command = wire::kTreeDisconnect;
  r.header.tree_id = tree;
  r.body = wire::TreeDisconnectBody();
  PX_ASSIGN_OR_RETURN(auto rep, Exchange(ctx, {r}));
  if (rep[0].header.status != wire::kStatusSuccess) return pellix::Fail(StatusError("tree disconnect", rep[0].header.status));
  return pellix::Ok();
}

// Opens the path, runs the optional middle request on the handle and closes it, all in one round
// trip. Reply 0 is the open, reply 1 the middle request if there is one, and the last the close.
// The chain uses two or three credits.
pellix::Result<std::vector<Conn::Reply>> Conn::OnHandle(const pellix::Context& ctx, std::uint32_t tree,
                                                      const std::string& path, std::uint32_t access,
                                                      std::optional<wire::Request> middle) {
  std::vector<wire::Request> chain(1);
  chain[0].header.command = wire::kCreate;
  chain[0].header.tree_id = tree;
  // With this option a symbolic link or other reparse point is opened itself instead of being
  // followed.
  PX_ASSIGN_OR_RETURN(chain[0].body, wire::CreateBody(path, access, wire::kOpenReparsePoint));
  if (middle) chain.push_back(std::move(*middle));
  wire::Request close;
  close.header.command = wire::kClose;
  // The handle is not known when the chain is built; this placeholder and the related flag below
  // stand for the one the first request opens.
  close.body = wire::CloseBody(wire::kRelatedFileID);
  chain.push_back(std::move(close));
  for (std::size_t i = 1; i < chain.size(); ++i) {
    chain[i].header.tree_id = tree;
    chain[i].header.flags = wire::kFlagRelated;
  }
  return Exchange(ctx, std::move(chain));
}

// Asks with a buffer of at most 64 KiB and, if the server names a larger size, once more with
// exactly that size.
pellix::Result<wire::Bytes> Conn::QuerySecurity(const pellix::Context& ctx, std::uint32_t tree, const std::string& path,
                                                std::uint32_t info) {
  std::uint32_t out_len = std::min<std::uint32_t>(64u << 10, max_transact_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    wire::Request query;
    query.header.command = wire::kQueryInfo;
    query.body = wire::QuerySecurityBody(wire::kRelatedFileID, info, out_len);
    PX_ASSIGN_OR_RETURN(auto rep, OnHandle(ctx, tree, path, wire::kReadControl, std::move(query)));
    const std::string what = fmt::format("query security {}", path);
    // The open is checked first: when it fails, the requests after it have no handle, and its
    // status is the one that explains why.
    if (rep[0].header.status != wire::kStatusSuccess) return pellix::Fail(StatusError(what, rep[0].header.status));
    PX_TRY(wire::ParseCreate(rep[0].message()));
    const auto qs = rep[1].header.status;
    if (qs != wire::kStatusSuccess && qs != wire::kStatusBufferTooSmall) return pellix::Fail(StatusError(what, qs));
    PX_ASSIGN_OR_RETURN(auto q, wire::ParseQueryInfo(rep[1].message()));
    if (!q.needed) return std::move(q.data);
    // A size no larger than the buffer just offered makes no sense, and one above 256 KiB or the
    // server's limit is refused. With 65536 offered, 100000 leads to a second try if the server
    // allows transfers that large.
    if (*q.needed <= out_len || *q.needed > std::min(kMaxDescriptor, max_transact_)) {
      return pellix::Fail(StatusError(what, qs));
    }
    out_len = *q.needed;
  }
  // Reached when the descriptor grew between the two tries, so that even the size just named was
  // too small.
  return pellix::Fail(Broken("descriptor keeps growing"));
}

pellix::Status Conn::SetSecurity(const pellix::Context& ctx, std::uint32_t tree, const std::string& path,
                                 std::uint32_t info, wire::ByteView sd) {
  // Refused before anything is sent, so the connection stays in order and the descriptor on the
  // server is unchanged.
  if (sd.size() > std::min(kMaxDescriptor, max_transact_)) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "nativesmb: descriptor too large for the server"));
  }
  wire::Request set;
  set.header.command = wire::kSetInfo;
  set.body = wire::SetSecurityBody(wire::kRelatedFileID, info, sd);
  PX_ASSIGN_OR_RETURN(auto rep, OnHandle(ctx, tree, path, wire::kWriteDAC | wire::kReadControl, std::move(set)));
  const std::string what = fmt::format("set security {}", path);
  if (rep[0].header.status != wire::kStatusSuccess) return pellix::Fail(StatusError(what, rep[0].header.status));
  if (rep[1].header.status != wire::kStatusSuccess) return pellix::Fail(StatusError(what, rep[1].header.status));
  return pellix::Ok();
}

// Needs no middle request, because the answer to the open already carries the file's attributes.
// It asks for the right to read attributes and no more.
pellix::Result<wire::CreateResponse> Conn::Stat(const pellix::Context& ctx, std::uint32_t tree,
                                               const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto rep, OnHandle(ctx, tree, path, wire::kReadAttributes, std::nullopt));
  if (rep[0].header.status != wire::kStatusSuccess) {
    return pellix::Fail(StatusError(fmt::format("stat {}", path), rep[0].header.status));
  }
  return wire::ParseCreate(rep[0].message());
}

pellix::Status Conn::Logoff(const pellix::Context& ctx) {
  // A connection that is already closed has no session left to end, so this counts as done.
  if (fd_ < 0) return pellix::Ok();
  wire::Request r;
  r.header.command = wire::kLogoff;
  r.body = wire::LogoffBody();
  auto rep = Exchange(ctx, {r});
  // Closed whatever the answer was, so the object cannot be used again even when the logoff is
  // reported as failed.
  Shut();
  if (!rep) return pellix::Fail(rep.error());
  if ((*rep)[0].header.status != wire::kStatusSuccess) return pellix::Fail(StatusError("logoff", (*rep)[0].header.status));
  return pellix::Ok();
}

}  // namespace tavix::acl::nativesmb
