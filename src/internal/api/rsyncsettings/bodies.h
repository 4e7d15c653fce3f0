// The bodies of the rsync settings routes as they bind: the switch {"enable": bool} and
// the account {"rsyncAccount": {"username", "password"}}. Keys match without regard to
// letter case (the last matching key wins), null members count as absent and the body
// null counts as {}; a body that is no object, or a known key holding another kind of
// value, binds nothing. An account binds only with a user name that is not blank and a
// password of kMinPassword to kMaxPassword characters (UTF-8, counted by code points).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::api::rsyncsettings {

// The bodies are a flag or two short texts.
inline constexpr std::size_t kMaxBodyBytes = 64 << 10;
inline constexpr std::size_t kMinPassword = 12;
inline constexpr std::size_t kMaxPassword = 64;

struct AccountRequest {
  std::string username;
  std::string password;
  bool operator==(const AccountRequest&) const = default;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"username", "password"},
            .about = {{"username", "the rsync account's user name, not blank"},
                      {"password", "its password, 12 to 64 characters"}}};
  }
};
BOOST_DESCRIBE_STRUCT(AccountRequest, (), (username, password))

// The PUT body.
struct RsyncSwitchReq {
  bool enable = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"enable", "true: the rsync service runs; false or absent: it stops"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RsyncSwitchReq, (), (enable))

// The PATCH body.
struct RsyncAccountReq {
  std::optional<AccountRequest> rsyncAccount;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"rsyncAccount", "the account rsync clients sign in with, made or changed; absent: nothing changes"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RsyncAccountReq, (), (rsyncAccount))

// The switch of a PUT body (absent: false); nullopt when the body does not bind.
[[nodiscard]] std::optional<bool> BindUpdate(const boost::json::value& body);

// A PATCH body: an outer nullopt when it does not bind or its account breaks a rule, an
// inner nullopt when it names no account.
[[nodiscard]] std::optional<std::optional<AccountRequest>> BindPatch(const boost::json::value& body);

}  // namespace tavix::api::rsyncsettings
