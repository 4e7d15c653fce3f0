// A user's SMB identity while advanced ACLs are on: the relative identifier pinned in
// the database so that a re-made account keeps the identifier every stored permission
// names, and the full names shown for the user's accounts.
#include <fmt/format.h>

#include <charconv>

#include <boost/algorithm/string/trim.hpp>

#include "internal/userservice/userservice.h"
#include "pkg/osext/owner.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice {

namespace cl = drive_config::client;

// Declared at namespace scope, outside the unnamed namespace below, so that it refers to a
// function with external linkage.
pellix::Result<std::string> RandomSambaPassword();

namespace {

// Accepts a text only if all of it is one decimal number that fits 32 bits: "1104" gives 1104,
// while "", "12x", " 7" and "4294967296" give nullopt.
std::optional<std::uint32_t> ParseU32(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// Takes what follows the last dash, so "S-1-5-21-1-2-3-1104" gives 1104. No dash, or nothing after
// it, gives nullopt; the part before it is not checked.
std::optional<std::uint32_t> UserService::RidFromSID(std::string_view sid) {
  const auto dash = sid.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return ParseU32(sid.substr(dash + 1));
}

// Goes from login to uid to SID to identifier. An empty optional means there is nothing to read
// yet, which EnsureUserSID takes as leave to allocate or create; a failed lookup or an unreadable
// number is an error instead, so it never leads to a new account.
pellix::Result<std::optional<std::uint32_t>> UserService::CurrentSambaRID(const pellix::Context& ctx,
                                                                          const std::string& username) const {
  auto uid_text = d_.account_uid ? d_.account_uid(username) : osext::GetUserID(username);
  if (!uid_text) return std::optional<std::uint32_t>{};  // no such account
  auto uid = ParseU32(*uid_text);
  if (!uid) return pellix::Failf("userservice: cannot parse uid \"{}\" of {}", *uid_text, username);
  auto resolved = d_.tvdc->SidResolve(ctx, *uid);
  if (!resolved) return pellix::Fail(pellix::Wrapf(resolved.error(), "userservice: resolve sid for {}", username));
  if (!resolved->found) return std::optional<std::uint32_t>{};
  auto rid = RidFromSID(resolved->sid);
  if (!rid) return pellix::Failf("userservice: cannot parse rid from sid \"{}\"", resolved->sid);
  return rid;
}

pellix::Status UserService::ProvisionPinnedAccount(const pellix::Context& ctx, const User& user, std::uint32_t rid) {
  PX_ASSIGN_OR_RETURN(std::string password, RandomSambaPassword());
  // A copy, because the policy loaded below is filled in without touching the caller's user.
  User u = user;
  if (!u.applied_policy) {
    auto conn = d_.db->Acquire(ctx);
    auto profile = conn ? tvorm::First(*conn, model::PolicyTable(), "WHERE id = $1", u.applied_policy_id)
                        : pellix::Result<Policy>(pellix::Fail(conn.error()));
    // A missing policy row is no failure: the account is then made without an applied policy. A
    // failed connection arrives here through the same result and stops the work before any account
    // exists.
    if (!profile && !pellix::Is(profile.error(), tvorm::kRecordNotFound)) {
      return pellix::Fail(pellix::Wrapf(profile.error(), "userservice: load applied policy for {}", tvorm::ToString(u.id)));
    }
    if (profile) u.applied_policy = std::move(*profile);
  }
  auto has_drive = u.HasPersonalDrive();
  if (!has_drive) {
    return pellix::Fail(pellix::Wrapf(has_drive.error(), "userservice: check personal drive for {}", tvorm::ToString(u.id)));
  }
  cl::OptionList opts;
  if (std::string root = RootPath(u); !root.empty()) opts.push_back(cl::WithRootPath(root));
  // The last flag is inverted: it is true for a user without Samba access.
  return d_.tvdc->CreateLocalUserWithSID(ctx, u.username, password, rid, *has_drive, !u.HasSambaAccess(), opts);
}

// Brings the stored pin and the live account together. Without an account, a pin is allocated if
// missing, and the account is created only for a system-generated login; for other logins just the
// pin is kept. An account without a pin has its identifier recorded.
pellix::Status UserService::EnsureUserSID(const pellix::Context& ctx, const User& user) {
  if (user.username.empty() || !AdvancedACLEnabled(ctx)) return pellix::Ok();
  const bool generated = model::IsSysGenUsername(user.username);
  const std::string id = tvorm::ToString(user.id);
  PX_ASSIGN_OR_RETURN(auto pinned, PinnedUserRID(ctx, user.id));
  PX_ASSIGN_OR_RETURN(auto current, CurrentSambaRID(ctx, user.username));
  if (!current) {
    if (!pinned) {
      // The pin comes before the account, so if creation fails, a later call finds the pin and
      // retries with the same identifier.
      PX_ASSIGN_OR_RETURN(std::uint32_t rid, AllocateUserRID(ctx, user.id));
      log_->Info("ensure user sid: allocated rid {} for user {}", rid, id);
      if (generated) return ProvisionPinnedAccount(ctx, user, rid);
    } else if (generated) {
      log_->Info("ensure user sid: recreating samba account for user {} with pinned rid {}", id, *pinned);
      return ProvisionPinnedAccount(ctx, user, *pinned);
    }
    return pellix::Ok();
  }
  if (!pinned) {
    log_->Info("ensure user sid: capturing existing rid {} for user {}", *current, id);
    // The account is left as it is: one that already has 1104 gets 1104 pinned.
    return CaptureUserRID(ctx, *current, user.id);
  }
  return pellix::Ok();
}

// A full name of blanks only ends up empty, which makes EnsureUserFullname leave the accounts'
// names alone.
std::string UserService::DisplayName(const TavosUser& t) {
  std::string name = t.Name();
  if (!name.empty()) return name;
  return boost::algorithm::trim_copy(t.full_name);
}

pellix::Status UserService::EnsureUserFullname(const pellix::Context& ctx, const User& user, const TavosUser& tavos_user) {
  if (!AdvancedACLEnabled(ctx)) return pellix::Ok();
  const std::string name = DisplayName(tavos_user);
  if (name.empty()) return pellix::Ok();
  // Collected rather than returned at once, so a failure on the primary account does not keep the
  // shadow account from being named.
  std::vector<pellix::Error> failures;
  if (auto st = d_.tvdc->SetSambaFullname(ctx, user.username, name); !st) {
    failures.push_back(pellix::Wrapf(st.error(), "primary account {}", user.username));
  }
  const std::string shadow = model::GenShadowUsername(user.id);
  if (shadow.empty()) {
    failures.push_back(pellix::Errorf("shadow username: cannot generate a name for {}", tvorm::ToString(user.id)));
    // Joined here too, so an earlier failure on the primary account is still reported.
    return pellix::Fail(pellix::Join(std::move(failures)));
  }
  if (auto st = d_.tvdc->SetSambaFullname(ctx, shadow, name + " (Endpoint)"); !st) {
    failures.push_back(pellix::Wrapf(st.error(), "shadow account {}", shadow));
  }
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(failures)));
}

}  // namespace tavix::userservice
