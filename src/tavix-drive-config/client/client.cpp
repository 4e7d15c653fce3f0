/*
 * Runs the connection behind the client's calls: Send encodes a request once, tries it on the
 * current connection, and redials and resends when that connection turns out to be closed. Two
 * locks split the state: mu_ covers the connection pointer and dial_mu_ the dial turn and its last
 * outcome. Where both are held, dial_mu_ is taken first. The options at the end are small
 * functions that ApplyOptions runs over a fresh record.
 */
#include "tavix-drive-config/client/client.h"

#include "tavix-drive-config/client/conn.h"
#include "tavix-drive-config/client/wire.h"
#include "tavix-drive-config/internal/codec/codec.h"

namespace tavix::drive_config::client {
namespace {

// Dials are at least this far apart, so a service that accepts and drops connections
// at once does not make callers spin.
constexpr auto kRedialPace = std::chrono::milliseconds(100);

}  // namespace

std::string StatusText(int code) {
  if (v1::StatusCode_IsValid(code)) return v1::StatusCode_Name(static_cast<v1::StatusCode>(code));
  return std::to_string(code);
}

std::pair<std::shared_ptr<Client>, pellix::Status> NewClient(std::string network, std::string address,
                                                             pellix::logger::LoggerPtr log) {
  // The constructor is private and NewClient is a friend, so std::make_shared could not reach it.
  std::shared_ptr<Client> client(new Client(std::move(network), std::move(address), std::move(log)));
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kDialTimeout);
  pellix::Status st = client->Dial(ctx);
  cancel();
  return {std::move(client), std::move(st)};
}

Client::Client(std::string network, std::string address, pellix::logger::LoggerPtr log)
    : network_(std::move(network)), address_(std::move(address)), log_(std::move(log)) {}

Client::~Client() = default;

pellix::Status Client::Dial(const pellix::Context& ctx) {
  {
    std::unique_lock lock(dial_mu_);
    if (!pellix::Wait(ctx, dial_cv_, lock, [&] { return !dialing_; })) return pellix::Fail(ctx.Err());
    dialing_ = true;
  }
  // Runs without dial_mu_, which DialNow locks itself; dialing_ keeps the turn meanwhile.
  pellix::Status st = DialNow(ctx, true);
  {
    std::lock_guard lock(dial_mu_);
    dialing_ = false;
  }
  dial_cv_.notify_all();
  return st;
}

pellix::Status Client::Redial(const pellix::Context& ctx, const Conn* failed) {
  std::unique_lock lock(dial_mu_);
  // Must be read before the wait. If it is 4 here and dials_ is 5 afterwards, another caller's
  // dial ended in between and its outcome is reused.
  const std::uint64_t seen = dials_;
  if (!pellix::Wait(ctx, dial_cv_, lock, [&] { return !dialing_; })) return pellix::Fail(ctx.Err());
  {
    std::lock_guard conn_lock(mu_);
    // Another caller has already replaced the connection this attempt failed on.
    if (conn_ && conn_.get() != failed && !conn_->closed()) return pellix::Ok();
  }
  // A dial finished while this caller waited for its turn: its outcome stands for both.
  if (dials_ != seen) return last_dial_;
  dialing_ = true;
  // A last dial 30 ms ago leaves 70 ms to wait; one 150 ms ago gives a negative value and no wait.
  const auto wait = last_dial_at_ + kRedialPace - std::chrono::steady_clock::now();
  lock.unlock();
  // If the context ends during the pause, DialNow is skipped and dials_ stays as it was, so a
  // waiting caller makes its own dial.
  pellix::Status st = wait > decltype(wait)::zero() && !ctx.SleepFor(wait) ? pellix::Fail(ctx.Err()) : DialNow(ctx, false);
  lock.lock();
  dialing_ = false;
  dial_cv_.notify_all();
  return st;
}

pellix::Status Client::DialNow(const pellix::Context& ctx, bool reopen) {
  auto conn = Conn::Dial(ctx, network_, address_, log_);
  std::shared_ptr<Conn> old;
  if (conn) {
    std::lock_guard lock(mu_);
    if (close_itself_ && !reopen) {
      // Close came in while a call redialled: the client stays closed.
      old = std::move(*conn);
    } else {
      old = std::exchange(conn_, std::move(*conn));
      close_itself_ = false;
    }
  }
  // Closed after mu_ is released, so other callers can fetch the new connection meanwhile.
  if (old) old->Close();
  std::lock_guard lock(dial_mu_);
  last_dial_at_ = std::chrono::steady_clock::now();
  ++dials_;
  last_dial_ = conn ? pellix::Ok() : pellix::Fail(conn.error());
  return last_dial_;
}

pellix::Status Client::Close() {
  if (close_itself_.exchange(true)) return pellix::Fail(kClientClosedRequest);
  std::shared_ptr<Conn> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(conn_);
  }
  // The closed mark stays set on this path too, so later calls fail instead of dialling.
  if (!old) return pellix::Fail(kServiceUnavailable);
  old->Close();
  return pellix::Ok();
}

pellix::Status Client::Call(const pellix::Context& ctx, const v1::Request& request) { return Send(ctx, request).status; }

Client::Exchange Client::Send(const pellix::Context& ctx, const v1::Request& request) {
  std::string body;
  if (!request.SerializeToString(&body)) {
    return {std::nullopt, pellix::Failf("encode request {}", v1::Op_Name(request.op()))};
  }
  for (;;) {
    // A redial that finds the client closed drops its connection yet reports success, so this test
    // is what ends the loop.
    if (close_itself_) return {std::nullopt, pellix::Fail(kClientClosedRequest)};
    std::shared_ptr<Conn> used;
    {
      std::lock_guard lock(mu_);
      // The copy keeps the connection alive during the round trip even if another thread replaces
      // it. It also keeps its address from being reused while Redial compares pointers.
      used = conn_;
    }
    pellix::Result<std::string> answer = used ? used->RoundTrip(ctx, body) : pellix::Fail(kConnClosed);
    if (!answer) {
      if (close_itself_) return {std::nullopt, pellix::Fail(kClientClosedRequest)};
      // The request was already written, so resending could carry out the operation twice.
      if (pellix::Is(answer.error(), kClosedBeforeReply)) return {std::nullopt, pellix::Fail(kClientClosedRequest)};
      if (!pellix::Is(answer.error(), kConnClosed)) return {std::nullopt, pellix::Fail(answer.error())};
      // Nothing was written: dial again and resend.
      if (auto st = Redial(ctx, used.get()); !st) {
        return {std::nullopt, pellix::Fail(ctx.Done() ? ctx.Err() : pellix::Error(kServiceUnavailable))};
      }
      continue;
    }
    Exchange ex{v1::Reply(), pellix::Ok()};
    const bool decoded = ex.reply->ParseFromString(*answer);
    if (log_->Enabled(pellix::logger::Level::kDebug)) log_->Debug("{}", ex.reply->ShortDebugString());
    const int code = ex.reply->status_code();
    // Tested before decoded, so a malformed reply is named as such only if the part that was
    // parsed held 200 or 204.
    if (code != v1::STATUS_CODE_OK && code != v1::STATUS_CODE_NO_CONTENT) {
      ex.status = pellix::Fail(pellix::Error(StatusText(code)));
    } else if (!decoded) {
      ex.status = pellix::Failf("decode reply: malformed message");
    }
    return ex;
  }
}

Options ApplyOptions(const OptionList& options) {
  Options o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  return o;
}

Option WithDeferredDeletion() {
  return [](Options& o) { o.deferred_deletion = true; };
}
Option WithCustomDeferredDeletionName(std::string name) {
  // Copies name instead of moving it, so one Option can serve several calls.
  return [name = std::move(name)](Options& o) { o.custom_deferred_deletion_name = name; };
}
// The later option wins: WithWritePerm followed by WithReadOnlyPerm leaves write_perm false and
// read_only_perm true.
Option WithWritePerm() {
  return [](Options& o) {
    o.write_perm = true;
    o.read_only_perm = false;
  };
}
Option WithReadOnlyPerm() {
  return [](Options& o) {
    o.read_only_perm = true;
    o.write_perm = false;
  };
}
Option WithCustomDestination(std::string path) {
  return [path = std::move(path)](Options& o) { o.custom_destination = path; };
}
Option WithRootPath(std::string path) {
  return [path = std::move(path)](Options& o) { o.root_path = path; };
}
Option WithMountType(EcryptfsMountType type) {
  return [type](Options& o) { o.mount_type = type; };
}
Option WithProperties(Prop prop) {
  return [prop = std::move(prop)](Options& o) { o.properties = prop; };
}
// An empty list still sets the optional, which differs from giving no mask.
Option WithFieldMask(std::vector<std::string> paths) {
  return [paths = std::move(paths)](Options& o) { o.field_mask = paths; };
}
Option WithEncryptionPassword(std::string password) {
  return [password = std::move(password)](Options& o) { o.encryption_password = password; };
}
// Replaces the list; a second use in the same call drops the first one's names.
Option WithAdditionalUsernamesForSMBSessionKill(std::vector<std::string> names) {
  return [names = std::move(names)](Options& o) { o.additional_usernames_for_smb_session_kill = names; };
}
Option WithEncrypted(bool encrypted) {
  return [encrypted](Options& o) { o.encrypted = encrypted; };
}
Option WithFilesystem(SambaShareFilesystem filesystem) {
  return [filesystem](Options& o) { o.filesystem = filesystem; };
}

}  // namespace tavix::drive_config::client
