#include "internal/qvid/publisher.h"

#include <boost/json.hpp>
#include <fmt/ranges.h>

#include "pkg/tvorm/orm.h"

namespace tavix::qvid {

namespace json = boost::json;

std::shared_ptr<Publisher> Publisher::New(Options options) {
  if (!options.log) options.log = pellix::logger::Discard();
  std::shared_ptr<Publisher> p(new Publisher(std::move(options)));
  if (p->o_.shadow) {
    std::weak_ptr<Publisher> weak = p;
    p->shadow_sub_ = pellix::observer::subscriber::New<shadowuser::UpdateUserEvent>([weak](const shadowuser::UpdateUserEvent& e) {
      if (auto self = weak.lock()) self->OnShadowUserChange(e);
    });
    p->o_.shadow->Observable().Register(p->shadow_sub_);
  }
  return p;
}

Publisher::~Publisher() { Stop(); }

void Publisher::Stop() {
  if (o_.shadow && shadow_sub_) o_.shadow->Observable().Unregister(shadow_sub_);
  std::jthread starter;
  {
    std::lock_guard lock(mu_);
    starter = std::move(starter_);
  }
  starter.request_stop();
  if (starter.joinable()) starter.join();
}

void Publisher::Send(std::string_view reason, std::string_view name, json::value data, std::string_view failure) {
  auto event = brevane::messagebox::NewEvent(std::string(brevane::messagebox::kEventType),
                                             std::string(brevane::messagebox::kEventNamespace), std::string(name));
  event.SetData(std::move(data));
  o_.log->Info("{}. publish QVID event: {}", reason, name);
  if (!o_.send) return;
  if (auto st = o_.send(event); !st) o_.log->Error("{}: {}", failure, st.error());
}

void Publisher::UpdateGlobalCredential(std::string_view reason) {
  Send(reason, kGlobalCredentialUpdated, nullptr, "publish global credential updated event to qvid err");
}

void Publisher::UpdateUserCredentials(std::string_view reason, const std::vector<model::Uuid>& user_ids) {
  json::array ids;
  for (const auto& id : user_ids) ids.emplace_back(tvorm::ToString(id));
  Send(reason, kUserCredentialUpdated, json::object{{"all_users", false}, {"group_ids", nullptr}, {"user_ids", std::move(ids)}},
       "publish user credential updated event to qvid err");
}

void Publisher::OnShadowUserChange(const shadowuser::UpdateUserEvent& event) {
  if (event.type != "update" && event.type != "delete") return;
  std::vector<std::string> ids;
  for (const auto& id : event.user_ids) ids.push_back(tvorm::ToString(id));
  UpdateUserCredentials(fmt::format("shadow user credentials of users [{}] {}", fmt::join(ids, " "),
                                    event.type == "delete" ? "deleted" : "updated"),
                        event.user_ids);
}

void Publisher::OnStorageReadinessChanged() {
  const bool any = o_.any_pool_provisioned && o_.any_pool_provisioned();
  int from = any ? 1 : 2;
  if (readiness_.compare_exchange_strong(from, any ? 2 : 1)) {
    UpdateGlobalCredential(any ? "storage ready" : "all storage not ready");
  }
}

std::function<void()> Publisher::UpdateGlobalCredentialsOnStart() {
  std::lock_guard lock(mu_);
  starter_ = std::jthread([this](std::stop_token stop) {
    try {
      auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
      std::stop_callback on_stop(stop, [&cancel] { cancel(); });
      if (!ctx.SleepFor(o_.start_delay)) return;
      while (!ctx.Done()) {
        std::vector<brevane::cloudapi::ConsoleApplication> apps;
        if (o_.console_applications) {
          auto got = o_.console_applications(ctx);
          if (got) {
            apps = std::move(*got);
          } else {
            o_.log->Warn("trigger QVID global credential update on drive start: failed to get console applications: {}", got.error());
          }
        }
        const bool listed = std::any_of(apps.begin(), apps.end(), [](const auto& a) { return a.name == "drive"; });
        if (listed) {
          UpdateGlobalCredential("drive ready");
          readiness_.store(o_.any_pool_provisioned && o_.any_pool_provisioned() ? 2 : 1);
          return;
        }
        if (!ctx.SleepFor(o_.start_poll)) return;
      }
    } catch (const std::exception& e) {
      o_.log->Error("QVID start-up announcement stopped: {}", e.what());
    } catch (...) {
      o_.log->Error("QVID start-up announcement stopped: unknown exception");
    }
  });
  std::weak_ptr<Publisher> weak = shared_from_this();
  return [weak] {
    if (auto self = weak.lock()) {
      std::jthread starter;
      {
        std::lock_guard lock(self->mu_);
        starter = std::move(self->starter_);
      }
      starter.request_stop();
      if (starter.joinable()) starter.join();
    }
  };
}

userservice::PostUserStatusUpdateFn Publisher::PostUserStatusUpdate() {
  return [weak = weak_from_this()](model::User user) -> pellix::Status {
    if (auto self = weak.lock()) {
      self->UpdateUserCredentials(fmt::format("user {} status updated", tvorm::ToString(user.id)), {user.id});
    }
    return pellix::Ok();
  };
}

userservice::PostPersonalDriveUpdateFn Publisher::PostPersonalDriveUpdate() {
  return [weak = weak_from_this()](const std::string& username, const std::string&, model::Policy) -> pellix::Status {
    auto self = weak.lock();
    if (!self || !self->o_.user_id_of) return pellix::Ok();
    auto id = self->o_.user_id_of(username);
    if (!id) {
      self->o_.log->Error("failed to get user id by username {}: {}", username, id.error());
      return pellix::Ok();
    }
    self->UpdateUserCredentials(fmt::format("personal drive of user {} updated", tvorm::ToString(*id)), {*id});
    return pellix::Ok();
  };
}

}  // namespace tavix::qvid
