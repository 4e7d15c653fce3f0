// The answer of the rsync settings read, as the handler writes it.
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::rsyncsettings {

struct RsyncAccountAnswer {
  std::string username;
};
BOOST_DESCRIBE_STRUCT(RsyncAccountAnswer, (), (username))

struct RsyncSettingsAnswer {
  bool enable = false;
  pellix::http::router::Nullable<RsyncAccountAnswer> rsyncAccount;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"enable", "whether the rsync server runs"},
                      {"rsyncAccount", "the account rsync clients sign in with (its password is never shown); null before one is set"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RsyncSettingsAnswer, (), (enable, rsyncAccount))

}  // namespace tavix::api::rsyncsettings
