// The revocation of link tokens at the console's shared-token service, off the caller's
// path: tokens go to the persistent stream in requests of 100, and the stream's handler
// revokes them with four workers. Tokens the console keeps refusing are retried with
// back-off and stay in the stream (also across a restart) until they are revoked.
// Tokens never reach the log.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "brevane/pkg/sharedtoken/sharedtoken.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/logger/logger.h"
#include "pkg/tvstream/tvstream.h"
#include "tvstream/shared_tokens.pb.h"

namespace tavix::filesharing {

inline constexpr std::string_view kTokenRevokerService = "FILESHARING-TOKEN-REVOKER";
inline constexpr int kTokensPerRequest = 100;
inline constexpr int kRevokeWorkers = 4;

// Required: none (tuning values and a test seam, each with its default).
struct RevokerOptions {
  pellix::clock::Clock* clock = &pellix::clock::System();  // the system clock (a test seam)
  // The retries of refused tokens inside one delivery; after them the tokens go back to
  // the stream, which delivers them again after its pause.
  pellix::clock::BackoffPolicy retry{.initial = std::chrono::seconds(1),
                                     .max = std::chrono::seconds(8),
                                     .budget = std::chrono::seconds(20)};
};

// Where tokens that no link uses any more go.
class Revoker {
 public:
  virtual ~Revoker() = default;
  virtual void Revoke(const pellix::Context& ctx, const std::vector<std::string>& tokens) = 0;
};

class TokenRevoker final : public Revoker {
 public:
  // Registers the stream service; the revoker must outlive the stream's delivery (stop
  // the stream before destroying it).
  TokenRevoker(brevane::sharedtoken::Manager& tokens, tvstream::Stream& stream, pellix::logger::LoggerPtr log,
               RevokerOptions opts = {});
  ~TokenRevoker() override;
  TokenRevoker(const TokenRevoker&) = delete;
  TokenRevoker& operator=(const TokenRevoker&) = delete;

  // Publishes the tokens in order, in requests of at most 100; a request that cannot be
  // published is logged and the rest still go.
  void Revoke(const pellix::Context& ctx, const std::vector<std::string>& tokens) override;
  // Ends the waits of a running delivery, for teardown.
  void Stop();

  // The stream's handler: ok once every token is revoked (or handed back to the stream as
  // a smaller request); tvstream::kRedeliver while none of them could be.
  [[nodiscard]] pellix::Status Handle(const ::tvstream::RevokeTokensRequest& req);

 private:
  // The tokens the console refused.
  std::vector<std::string> RevokeAll(const std::vector<std::string>& tokens);

  brevane::sharedtoken::Manager& tokens_;
  pellix::logger::LoggerPtr log_;
  RevokerOptions opts_;
  std::pair<pellix::Context, pellix::CancelFunc> stop_;
  // Set once client_ is; a delivery waits for it.
  std::promise<void> ready_;
  std::shared_future<void> ready_future_ = ready_.get_future().share();
  tvstream::Client<::tvstream::RevokeTokensRequest> client_;
};

}  // namespace tavix::filesharing
