// The answers of the remote backup sign-in rows, as the handlers write them in the legacy
// envelope's "data" (the API document's schemas are made from these records).
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::rboauth {

// What the user does to let the console in: opens the address and types the code.
struct DeviceAuthAnswer {
  std::string deviceAuthId;
  std::string verificationURI;
  std::string userCode;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"deviceAuthId", "the sign-in's id; its outcome comes as a notification naming it"},
                      {"verificationURI", "the service's page where the user enters the code"},
                      {"userCode", "the code the user enters there"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DeviceAuthAnswer, (), (deviceAuthId, verificationURI, userCode))

// The service's page where the user allows the console, and gets the code to hand back.
struct CodeAuthURLAnswer {
  std::string authURL;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"authURL", "the address to open; the code it shows goes to the code-auth completion row"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CodeAuthURLAnswer, (), (authURL))

// The account the completed sign-in kept.
struct CodeAuthDoneAnswer {
  std::string remoteId;
  std::string oauth2Account;
  std::string accountId;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"remoteId", "the name of the remote kept for the account"},
                      {"oauth2Account", "the account as the service names it"},
                      {"accountId", "the kept account's id"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CodeAuthDoneAnswer, (), (remoteId, oauth2Account, accountId))

}  // namespace tavix::api::rboauth
