// Fakes for the adapters' tests: accounts kept in memory, a token refresher that counts
// its calls, and a cryptor over a temporary key file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <boost/uuid/uuid_io.hpp>

#include "internal/remotebackup/account/account.h"
#include "internal/remotebackup/account/testing/quiet_options.h"
#include "internal/remotebackup/rcloneadapter/adapter.h"
#include "internal/remotebackup/rcloneadapter/cryptor.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::remotebackup::rcloneadapter {

class FakeProviderRefresher final : public account::TokenRefresher {
 public:
  pellix::Result<oauth2::Token> RefreshToken(const pellix::Context&, std::string_view type, const oauth2::Token& old) override {
    ++calls;
    types.push_back(std::string(type));
    if (fail) return pellix::Failf("provider refused");
    return oauth2::Token{.access_token = "fresh-" + std::to_string(calls.load()),
                         .token_type = "Bearer",
                         .refresh_token = old.refresh_token,
                         .expiry = std::chrono::system_clock::now() + (hand_out_expired ? -std::chrono::hours(1)
                                                                                          : std::chrono::hours(1))};
  }
  std::atomic<int> calls{0};
  std::vector<std::string> types;
  std::atomic<bool> fail{false};
  // Hands out tokens that have expired already.
  std::atomic<bool> hand_out_expired{false};
};

// A key file and a cryptor bound to one MAC address.
struct TestCryptor {
  pellix::testing::TempDir dir{"adapter-key"};
  std::shared_ptr<model::AccountCredentialCryptor> cryptor = NewCredentialCryptor(
      {.key_fn = [] { return std::string("00:11:22:33:44:55"); },
       .secret_key_path = dir.Write("token.key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n").string()});
};

}  // namespace tavix::remotebackup::rcloneadapter
