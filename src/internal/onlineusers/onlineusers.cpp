#include "internal/onlineusers/onlineusers.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "pellix/executor/timer.h"
#include "pkg/tvorm/orm.h"

namespace tavix::onlineusers {

namespace subject = pellix::observer::subject;

namespace {

// What one source reports: user ids ("id") or user names ("username"), sorted and distinct.
struct Identifiers {
  std::string type;
  std::vector<std::string> ids;
  bool operator==(const Identifiers&) const = default;
};

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(Options o) : opt_(std::move(o)), subject_(subject::New<UserIDs>({})) {}
  ~ManagerImpl() override { Stop(); }

  subject::Observable<UserIDs>& Observable() override { return *subject_; }
  UserIDs OnlineUsers() const override { return subject_->Get(); }

  void Start() override {
    std::lock_guard lock(mu_);
    if (poller_.Armed()) return;
    // A first look at once, then one every interval, on the shared timer.
    poller_.Start({.name = "online users", .period = opt_.interval, .first = std::chrono::milliseconds(0), .logger = opt_.log},
                  [this](const pellix::Context& ctx) { Resolve(ctx, {Web(), Samba()}); });
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    poller_.Stop();
  }

 private:
  Identifiers Web() const {
    std::set<std::string> ids;
    std::vector<std::string> bad;
    if (opt_.web) {
      for (const auto& key : opt_.web->Clients()) {
        auto id = opt_.web->GetUserIDFromKey(key);
        if (!id) {
          bad.push_back(fmt::format("bad ws key ({}): {}", key, id.error()));
          continue;
        }
        auto parsed = tvorm::ParseUuid(*id);
        if (!parsed) {
          bad.push_back(fmt::format("bad uuid ({}): {}", *id, parsed.error()));
          continue;
        }
        ids.insert(tvorm::ToString(*parsed));
      }
    }
    if (!bad.empty()) opt_.log->Debug("web clients skipped: {}", fmt::join(bad, "; "));
    return {"id", {ids.begin(), ids.end()}};
  }

  Identifiers Samba() const {
    std::set<std::string> names;
    if (opt_.smb) {
      for (const auto& s : opt_.smb->SambaSessionList().sessions) names.insert(s.user);
    }
    return {"username", {names.begin(), names.end()}};
  }

  void Resolve(const pellix::Context& ctx, std::vector<Identifiers> idents) {
    std::lock_guard lock(cache_mu_);
    if (cache_ && *cache_ == idents) return;
    std::vector<std::string> ids, names;
    for (const auto& i : idents) {
      if (i.ids.empty()) continue;
      if (i.type == "id") {
        ids.insert(ids.end(), i.ids.begin(), i.ids.end());
      } else if (i.type == "username") {
        names.insert(names.end(), i.ids.begin(), i.ids.end());
      } else {
        opt_.log->Warn("unknown identifier type: {}", i.type);
      }
    }
    opt_.log->Debug("conditions: id in [{}], username in [{}]", fmt::join(ids, ","), fmt::join(names, ","));
    UserIDs found;
    if (!ids.empty() || !names.empty()) {
      auto rows = opt_.db->Query(ctx, "SELECT id::text FROM users WHERE id = ANY($1::uuid[]) OR username = ANY($2)", ids, names);
      if (!rows) {
        opt_.log->Error("failed to resolve user identifiers: {}", rows.error());
        return;
      }
      for (const auto& row : *rows) found.emplace_back(row[0].Text());
    }
    subject_->Update(std::move(found));
    cache_ = std::move(idents);
  }

  Options opt_;
  std::shared_ptr<subject::Subject<UserIDs>> subject_;
  std::mutex cache_mu_;  // guards cache_
  std::optional<std::vector<Identifiers>> cache_;
  std::mutex mu_;                     // guards poller_'s start and stop
  pellix::executor::Ticker poller_;  // last: stopped before the members its runs use go
};

}  // namespace

std::unique_ptr<Manager> New(Options options) {
  pellix::MustHave(options.Check());
  if (!options.log) options.log = pellix::logger::Discard();
  return std::make_unique<ManagerImpl>(std::move(options));
}

}  // namespace tavix::onlineusers
