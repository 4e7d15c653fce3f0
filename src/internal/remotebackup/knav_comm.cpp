#include "internal/remotebackup/knav_comm.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/remotebackup/errors.h"

namespace tavix::remotebackup {

pellix::Error NewSMBCredentialError(std::string msg, std::string code, std::optional<pellix::Error> raw) {
  SMBCredentialError detail{msg, std::move(code)};
  // With a cause the text is the cause's own (the message is made from it), and the
  // cause stays reachable for Is() and DetailOf().
  pellix::Error err = raw ? pellix::Wrap(std::move(*raw), "") : pellix::Error(std::move(msg));
  return pellix::WithDetail(std::move(err), std::move(detail));
}

int SpeedRating(std::string_view speed) {
  static constexpr std::pair<std::string_view, int> kRatings[] = {
      {"MbE", 10},      {"FE", 100},       {"GbE", 1000},      {"2.5 GbE", 2500},
      {"5 GbE", 5000},  {"10 GbE", 10000}, {"25 GbE", 25000},  {"100 GbE", 100000},
  };
  for (const auto& [text, rating] : kRatings) {
    if (text == speed) return rating;
  }
  return 0;
}

namespace {

// What the tests of one reachability run share.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::size_t> reports;
  std::vector<std::optional<pellix::Error>> results;
};

}  // namespace

pellix::Result<ReachedSMBServer> TryConnectKNAVSMBWith(const pellix::Context& ctx, KNAVCommManager& comm,
                                                       const SMBConnectTest& test, std::string_view device_id,
                                                       std::string_view sso_id) {
  if (sso_id.empty()) return pellix::Failf("empty sso id");
  auto cred = comm.GetSMBCredential(ctx, device_id, sso_id);
  if (!cred) return pellix::Fail(pellix::Wrap(std::move(cred).error(), "get smb credential"));

  struct Candidate {
    std::string address;
    int rating;
  };
  std::vector<Candidate> candidates;
  for (const auto& ni : cred->network_interfaces) {
    const int rating = SpeedRating(!ni.link_speed.empty() ? ni.link_speed : ni.max_speed);
    if (rating > 0) candidates.push_back({ni.address, rating});
  }
  if (candidates.empty()) return pellix::Fail(kErrInternal);
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.rating > b.rating; });
  // A console has a handful of ports; the peer's list is outside input, so only the
  // fastest few are tried (one thread each).
  if (candidates.size() > kMaxReachabilityCandidates) candidates.resize(kMaxReachabilityCandidates);

  auto [race_ctx, cancel] = pellix::WithCancel(ctx);
  auto race = std::make_shared<Race>();
  race->results.resize(candidates.size());
  std::vector<std::thread> tests;
  tests.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    tests.emplace_back([race, i, &test, c = race_ctx, address = candidates[i].address, user = cred->user,
                        password = cred->password, port = cred->port] {
      auto st = test(c, address, user, password, port);
      std::lock_guard lock(race->mu);
      if (!st) race->results[i] = std::move(st).error();
      race->reports.push_back(i);
      race->cv.notify_all();
    });
  }
  // The tests still running are cancelled once there is an answer and are waited for,
  // so that none outlives the call.
  std::optional<std::size_t> winner;
  std::optional<pellix::Error> last;
  for (std::size_t seen = 0; seen < candidates.size() && !winner; ++seen) {
    std::unique_lock lock(race->mu);
    race->cv.wait(lock, [&] { return !race->reports.empty(); });
    const std::size_t i = race->reports.front();
    race->reports.pop_front();
    if (!race->results[i]) {
      winner = i;
    } else {
      last = race->results[i];
    }
  }
  cancel();
  for (auto& t : tests) t.join();
  if (!winner) return pellix::Fail(std::move(*last));
  return ReachedSMBServer{.host = candidates[*winner].address,
                          .user = cred->user,
                          .pass = cred->password,
                          .port = cred->port,
                          .tavix_device_id = std::string(device_id),
                          .remote_username = cred->remote_username,
                          .remote_user_id = cred->remote_user_id,
                          .is_shadow_user = cred->is_shadow_user};
}

}  // namespace tavix::remotebackup
