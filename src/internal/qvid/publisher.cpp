/*
 * Announces changes of the console, its drives and its users as message box events through the
 * injected send function. Most announcements start in a hook or an observer callback, build their
 * data and end in SendLogged; a failed send is logged and not retried. Shared drive changes run as
 * tasks and the start-up announcement runs on its own thread, so neither holds up its caller.
 * Callbacks handed out hold weak pointers and do nothing once the publisher is gone. The mutex
 * guards the start-up thread and the drive feed, while an atomic tracks storage readiness.
 */
#include "internal/qvid/publisher.h"

#include <boost/json.hpp>
#include <fmt/ranges.h>

#include <algorithm>

#include "pkg/tvorm/orm.h"

namespace tavix::qvid {

namespace json = boost::json;

std::shared_ptr<Publisher> Publisher::New(Options options) {
  pellix::MustHave(options.Check());
  if (!options.log) options.log = pellix::logger::Discard();
  std::shared_ptr<Publisher> p(new Publisher(std::move(options)));
  if (p->o_.shadow) {
    // The subscription must exist after the shared pointer does, since it needs a weak one. A
    // strong capture would let the subscriber, which the publisher itself holds, keep the
    // publisher alive forever.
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
  pellix::observer::subject::Observable<shareddrive::event::Event>* feed = nullptr;
  {
    // Takes the thread and the feed out under the lock and deals with them after releasing it, so
    // the join does not hold the mutex. A second call finds both empty.
    std::lock_guard lock(mu_);
    starter = std::move(starter_);
    feed = std::exchange(drive_feed_, nullptr);
  }
  // Leaving the feed comes before stopping the tasks, so that changes stop arriving first.
  if (feed != nullptr) feed->Unregister(drive_sub_);
  drive_tasks_.Stop();
  starter.request_stop();
  if (starter.joinable()) starter.join();
}

void Publisher::Send(std::string_view reason, std::string_view name, json::value data, std::string_view failure) {
  SendLogged(fmt::format("{}. publish QVID event: {}", reason, name), name, std::move(data), failure);
}

// The line is logged before the send function is looked up, so it appears even when none is set or
// the send fails.
void Publisher::SendLogged(std::string_view line, std::string_view name, json::value data, std::string_view failure) {
  auto event = brevane::messagebox::NewEvent(std::string(brevane::messagebox::kEventType),
                                             std::string(brevane::messagebox::kEventNamespace), std::string(name));
  event.SetData(std::move(data));
  o_.log->Info("{}", line);
  if (!o_.send) return;
  if (auto st = o_.send(event); !st) o_.log->Error("{}: {}", failure, st.error());
}

namespace {

// The record, or none after logging why. Before the console's first hardware description
// (the console status often comes first at start-up) that is a warning, not an error.
std::optional<KnavInfo> Record(const KnavSources& sources, const pellix::logger::LoggerPtr& log) {
  auto info = GenerateKnavInfo(sources);
  if (info) return std::move(*info);
  if (pellix::Is(info.error(), kMissingHardwareInfo)) {
    log->Warn("generate knav info err: {}", info.error());
  } else {
    log->Error("generate knav info err: {}", info.error());
  }
  return std::nullopt;
}

}  // namespace

// Without a record nothing is sent; Record has already logged the reason.
void Publisher::UpdateKnavInfo(std::string_view reason) {
  auto info = Record(o_.knav, o_.log);
  if (!info) return;
  Send(reason, kKnavUpdated, json::value_from(*info), "send knav info update to qvid err");
}

void Publisher::PublishCriticalEvent(const CriticalEvent& event) {
  auto info = Record(o_.knav, o_.log);
  if (!info) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(event.created_at.time_since_epoch()).count();
  // The record is generated afresh with no events, so it carries exactly this one.
  info->metadata.critical_events = {{.timestamp = secs, .event_type = event.event_type, .event_copy = event.message}};
  SendLogged(fmt::format("critical event {} occurred. publish QVID event: {}", event.event_type, kKnavUpdated), kKnavUpdated,
             json::value_from(*info), "publish critical events to qvid err");
}

// The type comes from the event decoded out of the row, while the time and message are taken from
// the row itself.
void Publisher::PublishCriticalEvent(const model::SysLog& row) {
  auto event = model::GetEvent(row);
  if (!event) {
    o_.log->Error("get sys event err: {}", event.error());
    return;
  }
  PublishCriticalEvent(CriticalEvent{.created_at = row.created_at, .event_type = event->type, .message = row.message});
}

void Publisher::OnNetworkChanged() {
  UpdateKnavInfo("network changed");
  UpdateGlobalCredential("network changed");
}

void Publisher::OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& changes) {
  std::weak_ptr<Publisher> weak = weak_from_this();
  // The callback only queues a task, because handling may wait for a rename and load members. The
  // event is copied into the task, which holds a weak pointer so that queued work does not extend
  // the publisher's life.
  auto sub = pellix::observer::subscriber::New<shareddrive::event::Event>([weak](const shareddrive::event::Event& e) {
    auto self = weak.lock();
    if (!self) return;
    auto st = self->drive_tasks_.Go([weak, e](const pellix::Context& ctx) {
      if (auto p = weak.lock()) p->HandleSharedDriveChange(ctx, e);
    });
    // Refused only once the publisher stops: nothing is announced any more.
    if (!st && !pellix::Is(st.error(), pellix::executor::kStopped)) self->o_.log->Error("on shared drive changed: {}", st.error());
  });
  {
    std::lock_guard lock(mu_);
    // Only one feed is followed at a time; a further call while one is set returns without
    // registering.
    if (drive_feed_ != nullptr) return;
    drive_feed_ = &changes;
    drive_sub_ = sub;
  }
  changes.Register(sub);
}

// Collects the users affected by the change, each once and in order of first appearance, and
// announces them together. With original members A and B, current members B and C, and admins A
// and D, the result is A, B, C, D.
void Publisher::HandleSharedDriveChange(const pellix::Context& ctx, shareddrive::event::Event e) {
  std::vector<model::Uuid> ids;
  auto add = [&ids](const model::Uuid& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  const shareddrive::event::UpdateExtras* extras = e.GetUpdateExtras();
  if (extras != nullptr) {
    if (extras->update_members) {
      // Members just removed are no longer in the drive's current list, so they are reached only
      // through the original one.
      for (const auto& m : extras->update_members->original_members) add(m.user.id);
    }
    // The share of a renamed drive is renamed meanwhile.
    if (extras->update_name && o_.rename_delay.count() > 0 && !ctx.SleepFor(o_.rename_delay)) return;
  }
  // Absent members mean not loaded and are filled in; a list that is present but empty is taken as
  // it is.
  if (!e.shared_drive.members) {
    if (!o_.fill_members) {
      o_.log->Error("on shared drive changed: fill shared drive members: no member source");
      return;
    }
    if (auto st = o_.fill_members(e.shared_drive); !st) {
      o_.log->Error("on shared drive changed: fill shared drive members: {}", st.error());
      return;
    }
  }
  for (const auto& m : e.shared_drive.members.value_or(std::vector<model::Member>{})) add(m.user.id);
  if (o_.admin_ids) {
    auto admins = o_.admin_ids();
    if (!admins) {
      o_.log->Error("on shared drive changed: get admin ids: {}", admins.error());
      // A failed admin lookup drops the whole announcement, members included.
      return;
    }
    for (const auto& id : *admins) add(id);
  }
  std::string word = "updated";
  if (e.action == shareddrive::event::kCreate) word = "created";
  if (e.action == shareddrive::event::kDelete) word = "deleted";
  // A status change takes precedence over the action's word, but a status other than these two
  // leaves it alone. The word goes only into the logged reason, not into the event.
  if (extras != nullptr && extras->update_status) {
    if (e.shared_drive.status == model::kSharedDriveActive) word = "reactivated";
    if (e.shared_drive.status == model::kSharedDriveDeactivated) word = "deactivated";
  }
  UpdateUserCredentials(fmt::format("shared drive {} {}", tvorm::ToString(e.shared_drive.id), word), ids);
}

void Publisher::UpdateGlobalCredential(std::string_view reason) {
  Send(reason, kGlobalCredentialUpdated, nullptr, "publish global credential updated event to qvid err");
}

// The ids are sent as text, and an empty list gives an empty array with all_users still false.
void Publisher::UpdateUserCredentials(std::string_view reason, const std::vector<model::Uuid>& user_ids) {
  json::array ids;
  for (const auto& id : user_ids) ids.emplace_back(tvorm::ToString(id));
  Send(reason, kUserCredentialUpdated, json::object{{"all_users", false}, {"group_ids", nullptr}, {"user_ids", std::move(ids)}},
       "publish user credential updated event to qvid err");
}

void Publisher::OnShadowUserChange(const shadowuser::UpdateUserEvent& event) {
  // Other event types are ignored.
  if (event.type != "update" && event.type != "delete") return;
  std::vector<std::string> ids;
  for (const auto& id : event.user_ids) ids.push_back(tvorm::ToString(id));
  UpdateUserCredentials(fmt::format("shadow user credentials of users [{}] {}", fmt::join(ids, " "),
                                    event.type == "delete" ? "deleted" : "updated"),
                        event.user_ids);
}

// Announces only a real switch between 1, no pool provisioned, and 2, at least one. If the state
// is 1 and a pool appears, it becomes 2 and is announced; a repeated call then expects 1, finds 2
// and stays silent. Any other stored value makes the exchange fail as well.
void Publisher::OnStorageReadinessChanged() {
  const bool any = o_.any_pool_provisioned && o_.any_pool_provisioned();
  int from = any ? 1 : 2;
  if (readiness_.compare_exchange_strong(from, any ? 2 : 1)) {
    UpdateGlobalCredential(any ? "storage ready" : "all storage not ready");
  }
}

// Starts a thread that waits for the drive application to be listed, announces it once and ends.
// The returned function stops that thread early and waits for it.
std::function<void()> Publisher::UpdateGlobalCredentialsOnStart() {
  std::lock_guard lock(mu_);
  starter_ = std::jthread([this](std::stop_token stop) {
    // An exception leaving a thread's function would end the process, so both handlers log it and
    // let the thread finish.
    try {
      auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
      // Turns a stop request into a cancelled context, which cuts short the sleeps below and is
      // passed on to the application query.
      std::stop_callback on_stop(stop, [&cancel] { cancel(); });
      if (!ctx.SleepFor(o_.start_delay)) return;
      while (!ctx.Done()) {
        std::vector<brevane::cloudapi::ConsoleApplication> apps;
        if (o_.console_applications) {
          auto got = o_.console_applications(ctx);
          if (got) {
            apps = std::move(*got);
          } else {
            // A failed query leaves the list empty, so it counts as not listed yet and is tried
            // again after the poll delay.
            o_.log->Warn("trigger QVID global credential update on drive start: failed to get console applications: {}", got.error());
          }
        }
        const bool listed = std::any_of(apps.begin(), apps.end(), [](const auto& a) { return a.name == "drive"; });
        if (listed) {
          UpdateGlobalCredential("drive ready");
          // Records the current storage state after the announcement, giving
          // OnStorageReadinessChanged the value it compares against.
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
        // Moving the thread out under the lock lets the join happen without it. Whichever of this
        // function and Stop comes second gets an empty thread and has nothing to join.
        starter = std::move(self->starter_);
      }
      starter.request_stop();
      if (starter.joinable()) starter.join();
    }
  };
}

// The hook reports success even when the publisher is gone or the send fails, so an announcement
// cannot fail the user update.
userservice::PostUserStatusUpdateFn Publisher::PostUserStatusUpdate() {
  return [weak = weak_from_this()](model::User user) -> pellix::Status {
    if (auto self = weak.lock()) {
      self->UpdateUserCredentials(fmt::format("user {} status updated", tvorm::ToString(user.id)), {user.id});
    }
    return pellix::Ok();
  };
}

std::function<pellix::Status(std::string_view)> Publisher::PostServiceUpdate() {
  return [weak = weak_from_this()](std::string_view service) -> pellix::Status {
    if (auto self = weak.lock()) self->UpdateGlobalCredential(fmt::format("{} service updated", service));
    return pellix::Ok();
  };
}

// The hook receives a username, but events carry ids, so the name is resolved first. A failed
// lookup is logged and still reported as success, and nothing is announced.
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
