/*
 * Carries one service account's password from the sealed database row to the system account, the
 * credentials file and memory. Init provisions at once; Get hands out what is held, and provisions
 * or seals first when that is due. Both hold mu_ for the whole of their work, so callers wait for
 * a running attempt. Provision loads or makes the password, sets it on the account, writes the
 * file and only then replaces held_, so a failure part way leaves the former credentials in
 * memory. Two separate back-offs pace provisioning and sealing.
 */
#include "internal/acl/cred/cred.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "pellix/fileio/fileio.h"
#include "pellix/process/process.h"
#include "pellix/random.h"

namespace tavix::acl::cred {

namespace {

namespace db = pellix::database;
using pellix::Context;

db::Bytes ToDB(const secretpassword::Bytes& b) {
  db::Bytes out(b.size());
  std::transform(b.begin(), b.end(), out.begin(), [](std::uint8_t c) { return std::byte(c); });
  return out;
}

secretpassword::Bytes FromDB(const db::Bytes& b) {
  secretpassword::Bytes out(b.size());
  std::transform(b.begin(), b.end(), out.begin(), [](std::byte c) { return std::to_integer<std::uint8_t>(c); });
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

pellix::Result<std::string> SystemHostname() {
  char buf[256] = {};
  // The last byte is kept out of the length and stays zero, so the text ends even when a long name
  // fills the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0) return pellix::Failf("gethostname: {}", std::strerror(errno));
  return std::string(buf);
}

// The codec's answers that mean the stored message can never open: a new password is made.
bool Unusable(const pellix::Error& err) {
  return pellix::Is(err, secretpassword::kEmptySecret) || pellix::Is(err, secretpassword::kInvalidSecret) ||
         pellix::Is(err, secretpassword::kDecryptSecretFailed);
}

}  // namespace

// Cuts at the first dot before applying the 15-byte limit: "nas-box.example.com" becomes
// "nas-box", then "NAS-BOX". Without a dot, find gives npos and the whole name goes on to the
// limit.
std::string NetbiosOfHostname(std::string_view host) {
  host = host.substr(0, host.find('.'));
  return Upper(host.substr(0, 15));
}

std::string CredsFileText(const Credentials& c) {
  return "username=" + c.username + "\npassword=" + c.password + "\ndomain=" + c.domain + "\n";
}

// Check runs before the move, so a missing member throws before anything is built. Members are
// initialised in the order the class declares them, o_ first, which lets clock_ and both back-offs
// read from it.
Manager::Manager(Options options)
    : o_((pellix::MustHave(options.Check()), std::move(options))),
      clock_(o_.clock ? *o_.clock : pellix::clock::System()),
      backoff_(o_.retry, clock_),
      seal_backoff_(o_.retry, clock_) {
  if (!o_.log) o_.log = pellix::logger::Discard();
  if (!o_.hostname) o_.hostname = SystemHostname;
}

// Looks neither at next_attempt_ nor at a password already held, so a call after a configuration
// restore provisions again at once.
void Manager::Init() {
  std::lock_guard lock(mu_);
  if (auto st = Provision(); !st) Report("failed to init acl admin credentials", st.error());
}

Credentials Manager::Get() {
  std::lock_guard lock(mu_);
  if (!held_.password.empty()) {
    // The held password is returned whether or not sealing works; a failed Seal only sets the next
    // try. An unknown MAC is an expected wait and is not logged as an error. With next_seal_
    // unset, the first call tries at once.
    if (unsealed_ && (!next_seal_ || clock_.Now() >= *next_seal_)) {
      if (auto st = Seal(); !st) {
        if (!pellix::Is(st.error(), secretpassword::kConsoleMacUnknown)) o_.log->Error("seal acl admin secret: {}", st.error());
        next_seal_ = clock_.Now() + seal_backoff_.Next().value_or(o_.retry.max);
      }
    }
    return held_;
  }
  // No password is held at this point, so callers within the wait get empty fields without a
  // database or account call.
  if (next_attempt_ && clock_.Now() < *next_attempt_) return held_;
  if (auto st = Provision(); !st) Report("failed to init acl admin credentials on demand", st.error());
  return held_;
}

void Manager::Report(std::string_view what, const pellix::Error& err) { o_.log->Error("{}: {}", what, err); }

pellix::Status Manager::Seal() {
  // Encrypts the password in use instead of making one, so the account and the file need no
  // change.
  auto sealed = o_.secret->Encrypt(held_.password);
  if (!sealed) return pellix::Fail(pellix::Wrapf(sealed.error(), "encrypt"));
  auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto saved = o_.db->Query(ctx,
                            "INSERT INTO drive_secrets (id, created_at, updated_at, message) VALUES ($1::uuid, now(), now(), $2) "
                            "ON CONFLICT (id) DO UPDATE SET message = EXCLUDED.message, updated_at = now()",
                            std::string(kSecretID), ToDB(*sealed));
  if (!saved) return pellix::Fail(pellix::Wrapf(saved.error(), "save acl admin secret"));
  unsealed_ = false;
  seal_backoff_.Reset();
  next_seal_.reset();
  o_.log->Info("acl admin secret sealed for {}", held_.username);
  return pellix::Ok();
}

pellix::Status Manager::Provision() {
  auto attempt = [&]() -> pellix::Status {
    auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), std::chrono::seconds(60));
    bool sealed = true;
    auto loaded = LoadOrCreatePassword(ctx);
    if (!loaded && pellix::Is(loaded.error(), secretpassword::kConsoleMacUnknown)) {
      // No MAC, no seal: the account is given a password all the same (the one in use,
      // else a new one), to be sealed once the MAC is known.
      sealed = false;
      if (unsealed_ && !held_.password.empty()) {
        loaded = held_.password;
      } else {
        // Matches the length of 24 bytes in Base64: 24 / 3 * 4 = 32 characters, with no padding.
        loaded = pellix::RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 32);
        if (!loaded) return pellix::Fail(pellix::Wrapf(loaded.error(), "generate password"));
      }
    }
    if (!loaded) return pellix::Fail(std::move(loaded).error());
    std::string password = std::move(*loaded);
    // A sealed password is committed by now, so after a refusal the next attempt loads that one
    // again instead of making another.
    if (auto st = o_.passwd->UserPasswd(ctx, std::string(kAccount), password); !st) {
      cancel();
      return pellix::Fail(pellix::Wrapf(st.error(), "tvdc user passwd"));
    }
    cancel();
    Credentials made{std::string(kAccount), std::move(password), Domain()};
    const std::filesystem::path file(o_.path);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return pellix::Failf("write creds file: mkdir creds dir: {}", ec.message());
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
    if (auto st = pellix::fileio::WriteFileAtomic(o_.path, CredsFileText(made), 0600); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "write creds file"));
    }
    held_ = std::move(made);
    unsealed_ = !sealed;
    next_seal_.reset();
    o_.log->Info("acl admin credentials provisioned for {}{}", held_.username,
                 sealed ? "" : " (sealed once the console's MAC address is known)");
    return pellix::Ok();
  };
  auto st = attempt();
  if (st) {
    backoff_.Reset();
    next_attempt_.reset();
    return st;
  }
  auto wait = backoff_.Next();
  // After a failure at 12:00:00 with a wait of 1 s, Get starts no attempt before 12:00:01. When
  // the back-off gives no wait, the policy's maximum is used.
  next_attempt_ = clock_.Now() + wait.value_or(o_.retry.max);
  return st;
}

// Reads the row and writes any replacement in one transaction. The password is returned only after
// Commit, so Provision does not set one on the account that the table failed to keep.
pellix::Result<std::string> Manager::LoadOrCreatePassword(const Context& ctx) {
  auto tx = o_.db->Begin(ctx);
  if (!tx) return pellix::Fail(pellix::Wrapf(tx.error(), "begin"));
  auto create = [&]() -> pellix::Result<std::string> {
    auto made = o_.secret->Generate();
    if (!made) return pellix::Fail(pellix::Wrapf(made.error(), "generate password"));
    auto saved = tx->Query(
        "INSERT INTO drive_secrets (id, created_at, updated_at, message) VALUES ($1::uuid, now(), now(), $2) "
        "ON CONFLICT (id) DO UPDATE SET message = EXCLUDED.message, updated_at = now()",
        std::string(kSecretID), ToDB(made->encrypted));
    if (!saved) return pellix::Fail(pellix::Wrapf(saved.error(), "save acl admin secret"));
    return std::move(made->password);
  };
  auto row = tx->QueryRow("SELECT message FROM drive_secrets WHERE id = $1::uuid", std::string(kSecretID));
  if (!row) return pellix::Fail(pellix::Wrapf(row.error(), "get acl admin secret"));
  std::string password;
  if (!*row) {
    PX_ASSIGN_OR_RETURN(password, create());
  } else {
    PX_ASSIGN_OR_RETURN(auto message, (**row)[0].Blob());
    auto opened = o_.secret->Decrypt(FromDB(message));
    if (opened) {
      password = std::move(*opened);
    } else if (Unusable(opened.error())) {
      o_.log->Info("acl admin secret unusable ({}), re-creating", opened.error());
      PX_ASSIGN_OR_RETURN(password, create());
    } else {
      // Other failures, an unknown MAC among them, leave the stored row alone, since it may open
      // later. Provision recognises the MAC case through this wrapping, so the cause must stay in
      // the error.
      return pellix::Fail(pellix::Wrapf(opened.error(), "decrypt acl admin secret"));
    }
  }
  if (auto st = tx->Commit(); !st) return pellix::Fail(pellix::Wrapf(st.error(), "commit"));
  return password;
}

// Has no failure result: it gives the command's name, else the host's, else empty text, so a
// naming problem does not stop provisioning. Output " tavnas " gives "TAVNAS"; blank output moves
// on to the host name without a warning.
std::string Manager::Domain() {
  if (!o_.netbios_command.empty()) {
    pellix::process::Command cmd{.name = o_.netbios_command.front(),
                                 .args = std::vector<std::string>(o_.netbios_command.begin() + 1, o_.netbios_command.end())};
    auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), o_.netbios_timeout);
    auto out = pellix::process::RunOutput(ctx, cmd);
    cancel();
    if (!out) {
      o_.log->Warn("cannot resolve netbios name via testparm: {}, falling back to hostname", out.error());
    } else if (std::string name = Upper(Trim(*out)); !name.empty()) {
      return name;
    }
  }
  auto host = o_.hostname();
  if (!host) {
    o_.log->Warn("cannot resolve hostname for creds domain field: {}, using empty domain", host.error());
    return "";
  }
  return NetbiosOfHostname(*host);
}

}  // namespace tavix::acl::cred
