#include "tavix-drive-config/client/client.h"

#include <thread>

#include "tavix-drive-config/client/conn.h"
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
  std::shared_ptr<Client> client(new Client(std::move(network), std::move(address), std::move(log)));
  pellix::Status st = client->Dial();
  return {std::move(client), std::move(st)};
}

Client::Client(std::string network, std::string address, pellix::logger::LoggerPtr log)
    : network_(std::move(network)), address_(std::move(address)), log_(std::move(log)) {}

Client::~Client() = default;

pellix::Status Client::Dial() {
  std::lock_guard dial_lock(dial_mu_);
  return DialLocked(true);
}

pellix::Status Client::Redial(const Conn* failed) {
  const std::uint64_t seen = dials_.load();
  std::lock_guard dial_lock(dial_mu_);
  {
    std::lock_guard lock(mu_);
    // Another caller has already replaced the connection this attempt failed on.
    if (conn_ && conn_.get() != failed && !conn_->closed()) return pellix::Ok();
  }
  // A dial finished while this caller waited for its turn: its outcome stands for both.
  if (dials_.load() != seen) return last_dial_;
  auto wait = last_dial_at_ + kRedialPace - std::chrono::steady_clock::now();
  if (wait > decltype(wait)::zero()) std::this_thread::sleep_for(wait);
  return DialLocked(false);
}

pellix::Status Client::DialLocked(bool reopen) {
  last_dial_at_ = std::chrono::steady_clock::now();
  auto conn = Conn::Dial(network_, address_, log_);
  ++dials_;
  if (!conn) {
    last_dial_ = pellix::Fail(conn.error());
    return last_dial_;
  }
  std::shared_ptr<Conn> old;
  {
    std::lock_guard lock(mu_);
    if (close_itself_ && !reopen) {
      // Close came in while a call redialled: the client stays closed.
      old = std::move(*conn);
    } else {
      old = std::exchange(conn_, std::move(*conn));
      close_itself_ = false;
    }
  }
  if (old) old->Close();
  last_dial_ = pellix::Ok();
  return last_dial_;
}

pellix::Status Client::Close() {
  if (close_itself_.exchange(true)) return pellix::Fail(kClientClosedRequest);
  std::shared_ptr<Conn> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(conn_);
  }
  if (!old) return pellix::Fail(kServiceUnavailable);
  old->Close();
  return pellix::Ok();
}

Client::Exchange Client::Send(const v1::Request& request) {
  for (;;) {
    std::shared_ptr<Conn> used;
    Exchange ex = Attempt(request, used);
    if (close_itself_) {
      ex.status = pellix::Fail(kClientClosedRequest);
      return ex;
    }
    if (ex.status || !pellix::Is(ex.status.error(), kServiceUnavailable)) return ex;
    if (!Redial(used.get())) return ex;
  }
}

Client::Exchange Client::Attempt(const v1::Request& request, std::shared_ptr<Conn>& used) {
  {
    std::lock_guard lock(mu_);
    used = conn_;
  }
  if (!used || used->closed()) return {std::nullopt, pellix::Fail(kServiceUnavailable)};
  std::string body;
  if (!request.SerializeToString(&body)) return {std::nullopt, pellix::Failf("encode request {}", v1::Op_Name(request.op()))};

  Conn::Waiter waiter;
  const codec::Id id = used->Subscribe(waiter);
  struct Unsubscribe {
    Conn& conn;
    const codec::Id& id;
    ~Unsubscribe() { conn.Unsubscribe(id); }
  } unsubscribe{*used, id};

  auto frame = codec::Frame(id, body);
  if (!frame) return {std::nullopt, pellix::Fail(frame.error())};
  if (auto st = used->Write(*frame); !st) {
    if (pellix::Is(st.error(), kConnClosed)) return {std::nullopt, pellix::Fail(kServiceUnavailable)};
    return {std::nullopt, st};
  }
  std::optional<std::string> answer = used->Wait(waiter);
  if (!answer) return {std::nullopt, pellix::Fail(kClientClosedRequest)};

  Exchange ex{v1::Reply(), pellix::Ok()};
  const bool decoded = ex.reply->ParseFromString(*answer);
  if (log_->Enabled(pellix::logger::Level::kDebug)) log_->Debug("{}", ex.reply->ShortDebugString());
  const int code = ex.reply->status_code();
  if (code != v1::STATUS_CODE_OK && code != v1::STATUS_CODE_NO_CONTENT) {
    ex.status = pellix::Fail(pellix::Error(StatusText(code)));
  } else if (!decoded) {
    ex.status = pellix::Failf("decode reply: malformed message");
  }
  return ex;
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
  return [name = std::move(name)](Options& o) { o.custom_deferred_deletion_name = name; };
}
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
Option WithMountType(v1::EcryptfsMountType type) {
  return [type](Options& o) { o.mount_type = type; };
}
Option WithProperties(const v1::Prop* prop) {
  return [prop](Options& o) { o.properties = prop; };
}
Option WithFieldMask(std::vector<std::string> paths) {
  return [paths = std::move(paths)](Options& o) {
    google::protobuf::FieldMask mask;
    for (const auto& p : paths) mask.add_paths(p);
    o.field_mask = std::move(mask);
  };
}
Option WithEncryptionPassword(std::string password) {
  return [password = std::move(password)](Options& o) { o.encryption_password = password; };
}
Option WithAdditionalUsernamesForSMBSessionKill(std::vector<std::string> names) {
  return [names = std::move(names)](Options& o) { o.additional_usernames_for_smb_session_kill = names; };
}
Option WithEncrypted(bool encrypted) {
  return [encrypted](Options& o) { o.encrypted = encrypted; };
}
Option WithFilesystem(v1::SambaShareFilesystem filesystem) {
  return [filesystem](Options& o) { o.filesystem = filesystem; };
}

}  // namespace tavix::drive_config::client
