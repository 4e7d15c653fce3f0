// The answer of the encryption sign-in row, as its handler writes it.
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::encryption {

// The "data" of a pool's encryption sign-in, in the legacy envelope.
struct EncryptionTokenAnswer {
  std::string accessToken;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"accessToken",
                       "proof of the pool's password, for the pool's encryption rows that ask for it; it "
                       "lapses, and with a change of the password"}}};
  }
};
BOOST_DESCRIBE_STRUCT(EncryptionTokenAnswer, (), (accessToken))

}  // namespace tavix::api::encryption
