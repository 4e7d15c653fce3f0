#include "internal/filesharing/revoker.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace tavix::filesharing {

TokenRevoker::TokenRevoker(brevane::sharedtoken::Manager& tokens, tvstream::Stream& stream,
                           pellix::logger::LoggerPtr log, RevokerOptions opts)
    : tokens_(tokens),
      log_(std::move(log)),
      opts_(opts),
      stop_(pellix::WithCancel(pellix::Context::Background())),
      client_(tvstream::RegisterService<::tvstream::RevokeTokensRequest>(
          stream, log_, std::string(kTokenRevokerService),
          [this](const ::tvstream::RevokeTokensRequest& req) {
            ready_future_.wait();
            return Handle(req);
          })) {
  ready_.set_value();
}

TokenRevoker::~TokenRevoker() { Stop(); }

void TokenRevoker::Stop() { stop_.second(); }

void TokenRevoker::Revoke(const pellix::Context& ctx, const std::vector<std::string>& tokens) {
  for (std::size_t at = 0; at < tokens.size(); at += kTokensPerRequest) {
    ::tvstream::RevokeTokensRequest req;
    const std::size_t end = std::min(tokens.size(), at + kTokensPerRequest);
    for (std::size_t i = at; i < end; ++i) req.add_tokens(tokens[i]);
    if (auto st = client_.Publish(ctx, req); !st) {
      log_->Error("publish event into stream failed: {}: {} tokens", st.error(), req.tokens_size());
    }
  }
}

std::vector<std::string> TokenRevoker::RevokeAll(const std::vector<std::string>& tokens) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<std::string> failed;
  std::vector<std::jthread> workers;
  for (int w = 0; w < kRevokeWorkers; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < tokens.size(); i = next++) {
        if (auto st = tokens_.Revoke(stop_.first, tokens[i]); !st) {
          log_->Error("revoke shared token failed: {}", st.error());
          const std::lock_guard lock(mu);
          failed.push_back(tokens[i]);
        }
      }
    });
  }
  workers.clear();
  // Keep the request's order for what goes back to the stream.
  std::vector<std::string> ordered;
  for (const auto& t : tokens) {
    if (std::find(failed.begin(), failed.end(), t) != failed.end()) ordered.push_back(t);
  }
  return ordered;
}

pellix::Status TokenRevoker::Handle(const ::tvstream::RevokeTokensRequest& req) {
  const std::vector<std::string> all(req.tokens().begin(), req.tokens().end());
  log_->Debug("revoking {} shared tokens", all.size());
  std::vector<std::string> pending = all;
  pellix::clock::Backoff backoff(opts_.retry, *opts_.clock);
  for (;;) {
    pending = RevokeAll(pending);
    if (pending.empty()) return {};
    const auto wait = backoff.Next();
    if (!wait || !opts_.clock->Sleep(stop_.first, *wait)) break;
  }
  if (pending.size() < all.size()) {
    // Only the refused ones go back, so the revoked ones are not asked for again.
    ::tvstream::RevokeTokensRequest rest;
    for (const auto& t : pending) rest.add_tokens(t);
    if (client_.Publish(stop_.first, rest)) {
      log_->Warn("{} of {} shared tokens not revoked yet, queued again", pending.size(), all.size());
      return {};
    }
  }
  log_->Warn("{} shared tokens not revoked yet, left in the stream", pending.size());
  return pellix::Fail(tvstream::kRedeliver);
}

}  // namespace tavix::filesharing
