// A local HTTP server standing in for the cloud drives' services in tests: fixed answers
// by method and path (a later answer for the same path replaces the earlier one), and the
// requests it received.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brevane/internal/service/http/engine.h"
#include "pellix/logger/logger.h"

namespace tavix::remotebackup::testing {

struct StandinAnswer {
  int status = 200;
  std::string body;
};

struct StandinRequest {
  std::string method, path, authorization, body;
};

class HTTPStandin {
 public:
  HTTPStandin() {
    engine_ = std::make_unique<brevane::service::http::Engine>(
        brevane::service::http::EngineOptions{},
        [this](pellix::http::ResponseWriter& w, pellix::http::Request& r) { Serve(w, r); }, pellix::logger::Discard());
    EXPECT_TRUE(engine_->Listen());
    engine_->Serve();
  }
  ~HTTPStandin() { engine_->StopNow(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }
  HTTPStandin(const HTTPStandin&) = delete;
  HTTPStandin& operator=(const HTTPStandin&) = delete;

  [[nodiscard]] std::string Base() const { return "http://127.0.0.1:" + std::to_string(engine_->port()); }

  void Answer(const std::string& method, const std::string& path, StandinAnswer a) {
    std::lock_guard l(mu_);
    answers_[{method, path}] = std::move(a);
  }
  [[nodiscard]] std::vector<StandinRequest> Requests(const std::string& path) const {
    std::lock_guard l(mu_);
    std::vector<StandinRequest> out;
    for (const auto& s : seen_) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }

 private:
  void Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
    auto body = r.ReadAll(1 << 20);
    StandinAnswer a{404, R"({"error":"not_found"})"};
    {
      std::lock_guard l(mu_);
      seen_.push_back({r.method, r.path, r.headers.Get("Authorization"), body ? *body : ""});
      if (auto it = answers_.find({r.method, r.path}); it != answers_.end()) a = it->second;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, StandinAnswer> answers_;
  std::vector<StandinRequest> seen_;
  std::unique_ptr<brevane::service::http::Engine> engine_;
};

}  // namespace tavix::remotebackup::testing
