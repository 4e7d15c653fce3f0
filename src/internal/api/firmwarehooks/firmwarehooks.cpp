/*
 * Answers the firmware's mount and unmount calls on a loopback HTTP listener. The handler checks
 * the caller, the route and the body, then runs one hook method on the request, and the method's
 * Answer becomes an empty 200 or an error envelope. Work the firmware must wait for happens inside
 * the method; client notices, event reports and re-checks go to a task group and cannot change the
 * answer. Before a pool is unmounted, its users are stopped one after the other and the hook waits
 * until the process holds nothing there; if that fails, sweeping is resumed and the removed
 * exports are put back.
 */
#include "internal/api/firmwarehooks/firmwarehooks.h"

#include <charconv>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brevane/internal/service/http/engine.h"
#include "internal/api/firmwarehooks/fdwait.h"
#include "internal/utils/host_facts.h"
#include "pellix/path/path.h"

namespace tavix::api::firmwarehooks {
namespace {

namespace json = boost::json;
using drive_config::client::NFSExportConfig;
using drive_config::client::NFSExportConfigRef;

const pellix::Sentinel kBadArgs{"bind arguments failed", pellix::Kind::kInvalid};

// The error envelope of the daemon's router: {"err": {"msg", "code"}}, the code "Err"
// and the status text without blanks.
void WriteError(pellix::http::ResponseWriter& w, int status, const std::string& message) {
  // For 404 the text "Not Found" gives the code "ErrNotFound".
  std::string code = "Err";
  for (char ch : pellix::http::StatusText(status)) {
    if (ch != ' ') code += ch;
  }
  const std::string body = json::serialize(json::object{{"err", {{"msg", message}, {"code", code}}}});
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);  // a peer that went away is not ours to report
}

// A missing key or null counts as an empty list. Anything else that is not an array, or a single
// element that is not a string, fails the whole call, so a hook does not act on half a list.
pellix::Result<std::vector<std::string>> Strings(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return pellix::Fail(pellix::Error(kBadArgs));
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return pellix::Fail(pellix::Error(kBadArgs));
    out.emplace_back(e.as_string());
  }
  return out;
}

std::string Describe(const MountHookArgs& a) {
  return fmt::format("{{Volumes:[{}] MediaType:{} MountOpts:[{}]}}", fmt::join(a.volumes, " "), a.media_type,
                     fmt::join(a.mount_opts, " "));
}

}  // namespace

// Parse errors come back through `ec` instead of an exception. Members with other names are
// ignored, and a missing or null "media_type" leaves the field at its default, which the USB hooks
// then treat as not theirs unless it is "usb".
pellix::Result<MountHookArgs> ParseArgs(std::string_view body) {
  boost::system::error_code ec;
  json::parse_options opts;
  // Bounds how deep a body may nest; the arguments themselves need an object holding arrays of
  // strings.
  opts.max_depth = 8;
  json::value v = json::parse(body, ec, {}, opts);
  if (ec || !v.is_object()) return pellix::Fail(pellix::Error(kBadArgs));
  const auto& o = v.as_object();
  MountHookArgs a;
  PX_ASSIGN_OR_RETURN(a.volumes, Strings(o, "volumes"));
  PX_ASSIGN_OR_RETURN(a.mount_opts, Strings(o, "mount_opts"));
  if (const auto* m = o.if_contains("media_type"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return pellix::Fail(pellix::Error(kBadArgs));
    a.media_type = m->as_string();
  }
  return a;
}

// Both "/volume/p1/data" and plain "p1" give "p1". The segment check matters because the id is
// later put between "/volume/" and "/" to select exports and descriptors by their path.
pellix::Result<std::string> PoolIDOf(std::string_view volume) {
  if (volume.starts_with("/volume/")) volume.remove_prefix(std::string_view("/volume/").size());
  const std::string id(volume.substr(0, volume.find('/')));
  if (!pellix::path::IsSafeSegment(id)) return pellix::Fail(pellix::Error(kBadArgs, fmt::format("pool id {:?} is no path segment", id)));
  return id;
}

// MustHave looks at `d` before the move, as the comma operator runs its left side first. The pool
// takes its logger from d_ and the task group takes the pool, so the class has to declare the
// three in this order.
Hooks::Hooks(Deps d)
    : d_((pellix::MustHave(d.Check()), std::move(d))),
      pool_(pellix::executor::PoolOptions{.name = "firmware-hooks", .workers = 8, .max_queued = 256, .logger = d_.log}),
      tasks_(pool_) {}

Hooks::~Hooks() { Stop(); }

// The tasks capture `this`, so they are stopped before the members they use are destroyed.
void Hooks::Stop() { tasks_.Stop(); }

// A task that is not accepted is logged under `what` and dropped; the caller is not told.
void Hooks::Go(std::string_view what, std::function<void(const pellix::Context&)> task) {
  if (auto st = tasks_.Go(std::move(task)); !st) d_.log->Warn("{} dropped: {}", what, st.error());
}

// The returned handler keeps `this`, so the Hooks object must outlive whatever serves it.
pellix::http::Handler Hooks::Handler() {
  using Method = Answer (Hooks::*)(const pellix::Context&, const MountHookArgs&);
  static const std::map<std::string, std::pair<Method, std::string_view>, std::less<>> kRoutes = {
      {"/firmware-hooks/usbvolume/mount-bottom", {&Hooks::USBMountBottom, "usbvolume mount-bottom"}},
      {"/firmware-hooks/usbvolume/umount-top", {&Hooks::USBUmountTop, "usbvolume umount-top"}},
      {"/firmware-hooks/usbvolume/umount-bottom", {&Hooks::USBUmountBottom, "usbvolume umount-bottom"}},
      {"/firmware-hooks/volume/umount-top", {&Hooks::VolUmountTop, "volume umount-top"}},
      {"/firmware-hooks/volume/umount-bottom", {&Hooks::VolUmountBottom, "volume umount-bottom"}},
  };
  return [this](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
    // Only the console's firmware calls: from loopback, neither forwarded nor on behalf
    // of a user.
    if (!utils::IsLoopbackIP(r.remote_ip) || r.headers.Has("X-Forwarded-For") || r.headers.Has("X-UserId")) {
      d_.log->Warn("firmware hook {} refused: caller {} is not the console itself", r.path, r.remote_ip);
      return WriteError(w, 403, "Forbidden");
    }
    auto route = kRoutes.find(r.path);
    // A known path called with another method gets the same 404 as an unknown path.
    if (route == kRoutes.end() || r.method != "POST") return WriteError(w, 404, "route not found");
    // Read after the caller and the route have passed, so a refused call costs no body.
    auto body = r.ReadAll(kMaxBody);
    if (!body) {
      d_.log->Info("bind arguments failed: body unreadable or over {} bytes", kMaxBody);
      return WriteError(w, 400, "bind arguments failed");
    }
    auto args = ParseArgs(*body);
    if (!args) {
      d_.log->Info("bind arguments failed: {}", args.error());
      return WriteError(w, 400, "bind arguments failed");
    }
    d_.log->Info("got {} firmware hook: {}", route->second.second, Describe(*args));
    // Runs within the request, so the firmware gets its answer when the method's own steps are
    // over.
    const Answer a = (this->*route->second.first)(r.ctx, *args);
    if (a.status == 200) {
      w.WriteHeader(200);
      return;
    }
    // A hook refused for its arguments (4xx) is no fault of ours: only a failure of our
    // own reaches the error log.
    const auto level = a.status >= 400 && a.status < 500 ? pellix::logger::Level::kInfo : pellix::logger::Level::kError;
    // The cause, with its detail, goes to the log, while the caller receives the short message.
    d_.log->Log(level, fmt::format("firmware hook {}: {}", route->second.second, a.cause.empty() ? a.message : a.cause));
    WriteError(w, a.status, a.message);
  };
}

// Drives the sync does not recognise are held back and looked at again later, so users are not
// told of one that is recognised a moment afterwards.
Hooks::Answer Hooks::USBMountBottom(const pellix::Context& ctx, const MountHookArgs& a) {
  if (a.media_type != "usb" || !d_.sync_usb) return {};
  usb::SyncResult r = d_.sync_usb(ctx);
  if (!r.not_recognized.empty()) {
    Go("not recognized re-check", [this, ids = std::move(r.not_recognized)](const pellix::Context& c) {
      RecheckNotRecognized(c, ids);
    });
    // The ids were moved into the task; clearing gives the list a definite empty state, so the
    // events below leave them out.
    r.not_recognized.clear();
  }
  // Sent before the error check: what the sync did find is reported even when it failed in part
  // and the answer is 500.
  HandleUSBDriveSyncResultEvents(r);
  if (!r.error) return {500, "sync usb drives failed", fmt::format("sync usb drives failed: {}", r.error.error())};
  return {};
}

void Hooks::RecheckNotRecognized(const pellix::Context& ctx, std::vector<std::string> ids) {
  d_.log->Info("Got NotRecognized usb drives in mount hook: [{}]", fmt::join(ids, " "));
  // The pause occupies one of the pool's workers. A context that ends during it drops the re-check
  // without a report.
  if (!ctx.SleepFor(d_.recheck_delay) || !d_.query_drives) return;
  auto drives = d_.query_drives(ctx, ids);
  if (!drives) {
    d_.log->Error("Query drives for mount-bottom firmware hook not recognized drives failed: {}", drives.error());
    return;
  }
  usb::SyncResult still;
  for (const auto& id : ids) {
    // A drive whose row is gone or whose status has changed is left out. Only this list of `still`
    // is filled, so the other lists yield no events for a drive.
    if (auto it = drives->find(id); it != drives->end() && it->second.status == "not_recognized") still.not_recognized.push_back(id);
  }
  if (!still.not_recognized.empty()) HandleUSBDriveSyncResultEvents(still);
}

Hooks::Answer Hooks::USBUmountTop(const pellix::Context& ctx, const MountHookArgs& a) {
  if (a.media_type != "usb") return {};
  std::vector<std::string> ids;
  for (std::string_view v : a.volumes) {
    // "/usbvolume/u1" passes "u1" on to DriveID; the bare folder and paths elsewhere are skipped.
    if (!v.starts_with("/usbvolume/") || v.size() == std::string_view("/usbvolume/").size()) continue;
    ids.push_back(usb::DriveID(v.substr(std::string_view("/usbvolume/").size())));
  }
  // Called directly and not through Go, so that it has returned before the firmware gets its
  // answer, and with an empty list too when no volume matched. The 30 seconds apply within the
  // request's own context.
  if (d_.on_usb_ejected) {
    auto [c, cancel] = pellix::WithTimeout(ctx, std::chrono::seconds(30));
    d_.on_usb_ejected(c, ids);
    cancel();
  }
  return {};
}

// Unlike after a mount, drives that are not recognised are reported at once, without a second
// look.
Hooks::Answer Hooks::USBUmountBottom(const pellix::Context& ctx, const MountHookArgs& a) {
  if (a.media_type != "usb" || !d_.sync_usb) return {};
  usb::SyncResult r = d_.sync_usb(ctx);
  HandleUSBDriveSyncResultEvents(r);
  if (!r.error) return {500, "sync usb drives failed", fmt::format("sync usb drives failed: {}", r.error.error())};
  return {};
}

// Only the first volume is used, and an empty list means there is nothing to do. The wait for
// descriptors comes last because the steps before it are what let go of the pool; each early
// return after QuiesceWorm has to resume the sweeping it stopped.
Hooks::Answer Hooks::VolUmountTop(const pellix::Context& ctx, const MountHookArgs& a) {
  if (a.volumes.empty()) return {};
  auto pool = PoolIDOf(a.volumes.front());
  if (!pool) return {400, "bind arguments failed", pool.error().message()};
  if (d_.m365_unmount_top) d_.m365_unmount_top(ctx, *pool);
  QuiesceWorm(*pool);
  if (d_.unmount_luns) {
    auto st = d_.unmount_luns(ctx, *pool);
    // A system without iSCSI has no LUNs to unmount, so this error does not stop the hook.
    if (!st && pellix::Is(st.error(), kISCSINotSupported)) {
      d_.log->Debug("skipping iSCSI unmount for pool {}: {}", *pool, st.error());
    } else if (!st) {
      // No export has been touched yet, so sweeping is the one thing to undo here.
      ResumeWorm(*pool);
      return {500, "unmount LUNs failed", fmt::format("unmount LUNs failed: {}", st.error())};
    }
  }
  // The closing slash keeps the exports and descriptors of "/volume/p10/" out when the pool is
  // "p1".
  const std::string prefix = "/volume/" + *pool + "/";
  std::vector<NFSExportConfig> removed;
  if (d_.nfs_list && d_.nfs_delete) {
    auto list = d_.nfs_list(ctx);
    if (!list) {
      d_.log->Warn("list NFS export configs failed for pool {}, skipping NFS export cleanup: {}", *pool, list.error());
    } else {
      std::vector<NFSExportConfigRef> refs;
      for (const auto& e : *list) {
        if (!e.root_path.starts_with(prefix)) continue;
        refs.push_back({.type = e.type, .id = e.id});
        // The whole config is kept, since the reference used for deleting has just the type and id
        // and could not bring the export back.
        removed.push_back(e);
      }
      if (!refs.empty()) {
        if (auto st = d_.nfs_delete(ctx, refs); !st) {
          d_.log->Warn("delete NFS export configs failed for pool {}: {}", *pool, st.error());
          // The hook goes on after a failed delete, and with the list empty a failed wait restores
          // nothing.
          removed.clear();
        }
      }
    }
  }
  // Built on the background context, so a caller that hangs up does not cut the wait short;
  // fd_wait is its limit.
  auto [wait_ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), d_.fd_wait);
  const pellix::Status held = d_.wait_fds ? d_.wait_fds(wait_ctx, prefix) : WaitForFDsReleased(wait_ctx, prefix);
  cancel();
  if (!held) {
    ResumeWorm(*pool);
    // The pool stays mounted: its NFS clients get their exports back.
    for (const auto& e : removed) {
      if (auto st = d_.nfs_restore(ctx, e); !st) d_.log->Error("restore NFS export {} of pool {}: {}", e.id, *pool, st.error());
    }
    return {500, "Internal Server Error", fmt::format("fd waiter failed: {}", held.error())};
  }
  return {};
}

Hooks::Answer Hooks::VolUmountBottom(const pellix::Context& ctx, const MountHookArgs& a) {
  if (d_.volume_unmounted) {
    // Volumes ["/volume/p1", "/volume/p2"] give two calls, "p1" and "p2". If no entry yields a
    // pool id, or the list is empty, the callback is still told once, with an empty id.
    bool told = false;
    for (const auto& v : a.volumes) {
      if (auto pool = PoolIDOf(v)) {
        d_.volume_unmounted(*pool);
        told = true;
      }
    }
    if (!told) d_.volume_unmounted("");
  }
  // A failure here is logged and does not turn the answer into an error.
  if (d_.ensure_services_state) {
    if (auto st = d_.ensure_services_state(ctx); !st) d_.log->Error("ensure services state: {}", st.error());
  }
  return {};
}

// Returns when every started quiesce has ended. Failures, even of the listing, are logged and the
// unmount goes on; whatever is still open then shows up in the descriptor wait.
void Hooks::QuiesceWorm(const std::string& pool) {
  if (!d_.worm) return;
  auto drives = d_.worm->pool_drives(pellix::Context::Background(), pool);
  if (!drives) {
    d_.log->Warn("worm teardown: list shared drives for pool {}: {}", pool, drives.error());
    return;
  }
  // At most three at a time, each under 30 seconds of its own.
  pellix::executor::Pool workers({.name = "worm-quiesce", .workers = 3, .max_queued = drives->size() + 1, .logger = d_.log});
  pellix::executor::TaskGroup group(workers);
  for (const auto& [id, path] : *drives) {
    auto st = group.Go([this, id, path](const pellix::Context&) {
      // Not tied to the request, so a caller that goes away does not break off a quiesce halfway.
      auto [c, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(30));
      if (auto q = d_.worm->quiesce(c, id, path); !q) {
        d_.log->Warn("worm teardown: quiesce/reset drive {} failed: {}, continuing", id, q.error());
      }
      cancel();
    });
    if (!st) d_.log->Warn("worm teardown: quiesce drive {} not started: {}", id, st.error());
  }
  // Has to come before the return: the tasks use the group and the pool, which are local.
  group.Wait();
}

// Lists the pool's drives afresh instead of remembering which were stopped, so a drive whose
// quiesce failed is resumed too.
void Hooks::ResumeWorm(const std::string& pool) {
  if (!d_.worm) return;
  auto drives = d_.worm->pool_drives(pellix::Context::Background(), pool);
  if (!drives) {
    d_.log->Warn("worm teardown: list shared drives to resume for pool {}: {}", pool, drives.error());
    return;
  }
  for (const auto& [id, path] : *drives) {
    d_.worm->resume(id);
    d_.log->Info("worm teardown: resumed sweeping drive {} after an aborted umount hook", id);
  }
}

// Queues six tasks per result: four client notices, the system events and the admin sync. They may
// run at the same time and in any order, so none may rely on another.
void Hooks::HandleUSBDriveSyncResultEvents(const usb::SyncResult& r) {
  // The tasks can outlive the caller's result, so they share one copy, which is const because
  // several workers read it at once.
  auto result = std::make_shared<const usb::SyncResult>(r);
  for (auto [event, list] : {std::pair{"DRIVE_INJECTED", &usb::SyncResult::injected},
                             {"DRIVE_NOT_RECOGNIZED", &usb::SyncResult::not_recognized},
                             {"DRIVE_EJECTED", &usb::SyncResult::ejected},
                             {"DRIVE_EJECTED_UNSAFELY", &usb::SyncResult::ejected_unsafely}}) {
    Go(event, [this, result, event = std::string(event), list](const pellix::Context& c) { Notify(c, event, (*result).*list); });
  }
  Go("usb system events", [this, result](const pellix::Context& c) { SystemEvents(c, *result); });
  Go("usb drive admins", [this](const pellix::Context&) {
    if (!d_.sync_drive_admins) return;
    if (auto st = d_.sync_drive_admins(); !st) d_.log->Error("sync usb drive admins assignments failed: {}", st.error());
  });
}

// Builds one notification per drive. A drive without users, or whose users cannot be looked up, is
// left out and the rest still go. The callback is called even when nothing remains.
void Hooks::Notify(const pellix::Context& ctx, const std::string& event, const std::vector<std::string>& ids) {
  std::vector<Notification> out;
  for (const auto& id : ids) {
    if (!d_.drive_user_ids) break;
    auto users = d_.drive_user_ids(ctx, id);
    if (!users) {
      d_.log->Error("list drive user IDs failed: {}", users.error());
      continue;
    }
    if (users->empty()) continue;
    out.push_back({.event = event, .user_ids = std::move(*users), .drive_id = id});
  }
  if (d_.notify_clients) d_.notify_clients(ctx, out);
}

void Hooks::SystemEvents(const pellix::Context& ctx, const usb::SyncResult& r) {
  if (!d_.report_event) return;
  std::vector<std::string> ids = r.injected;
  // One query serves both lists, the two whose events carry a drive name.
  ids.insert(ids.end(), r.ejected_unsafely.begin(), r.ejected_unsafely.end());
  std::map<std::string, DriveFacts> drives;
  if (!ids.empty() && d_.query_drives) {
    auto got = d_.query_drives(ctx, ids);
    if (!got) {
      d_.log->Error("query drives for sending usb drive system logs failed: {}", got.error());
      return;
    }
    drives = std::move(*got);
  }
  // The same drive event is sent under two names, `legacy` and `catalogue`; an id without a row
  // gets a warning instead. Without query_drives the map stays empty and every id ends there.
  auto each = [&](const std::vector<std::string>& list, const char* legacy, const char* catalogue) {
    for (const auto& id : list) {
      auto it = drives.find(id);
      if (it == drives.end()) {
        // Removed meanwhile: an event without the drive's name would say nothing.
        d_.log->Warn("usb drive {} is gone, no {} event for it", id, legacy);
        continue;
      }
      d_.report_event(ctx, {.legacy_type = legacy, .catalogue = catalogue, .drive_id = id, .drive_name = it->second.name});
    }
  };
  each(r.injected, "usbDriveMounted", "UsbDriveMountedV1");
  // One event for the whole list, without id or name: three such drives still give a single event.
  if (!r.not_recognized.empty()) d_.report_event(ctx, {.legacy_type = "usbDriveNotRecognized", .catalogue = "UsbDriveNotRecognizedV1"});
  each(r.ejected_unsafely, "usbDriveRemovedUnsafely", "UsbDriveRemovedUnsafelyV1");
}

Listener::Listener(std::string address, pellix::http::Handler handler, pellix::logger::LoggerPtr log)
    : address_(std::move(address)), handler_(std::move(handler)), log_(std::move(log)) {}

Listener::~Listener() { Stop(); }

// The address is checked in full before an engine exists, so a bad one leaves nothing to stop.
// Splitting at the last colon lets the host contain colons itself: "::1:8080" gives "::1" and
// 8080.
pellix::Status Listener::Start() {
  const auto colon = address_.rfind(':');
  if (colon == std::string::npos) return pellix::Failf("firmware hook address {}: no port", address_);
  const std::string host = address_.substr(0, colon);
  int port = -1;
  const std::string port_text = address_.substr(colon + 1);
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole text, so "80x" is refused, as is an empty port. Port 0 is
  // accepted; port() then tells which one the engine uses.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return pellix::Failf("firmware hook address {}: bad port", address_);
  }
  if (!utils::IsLoopbackIP(host)) return pellix::Failf("firmware hook address {}: not a loopback address", address_);
  brevane::service::http::EngineOptions o;
  o.host = host;
  o.port = static_cast<std::uint16_t>(port);
  o.header_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(60);
  o.max_connections = 64;
  o.max_header_bytes = 16 * 1024;
  o.max_header_fields = 64;
  o.loops = brevane::service::http::SharedLoops();  // with the other listeners
  // A hook can hold its worker for as long as the descriptor wait lasts, so this also bounds how
  // many hooks make progress at once.
  o.worker_threads = 16;
  o.worker_queue = 64;
  // Every hook call carries a body, and the firmware calls for several volumes at once:
  // no worker is held back for requests without one (the engine's default keeps 64,
  // which left a single worker to all the hooks).
  o.workers_kept_from_bodies = 0;
  engine_ = std::make_unique<brevane::service::http::Engine>(o, handler_, log_);
  if (auto st = engine_->Listen(); !st) {
    log_->Error("firmware hook server on {} run failed: {}", address_, st.error());
    // Without an engine, port() answers 0 and Stop() has nothing to do.
    engine_.reset();
    return st;
  }
  log_->Info("start running firmware hook server on {}:{}", host, engine_->port());
  // Captures copies of the logger and the address and not `this`, so the callback does not depend
  // on the listener being alive. A closed server is the normal end and is not logged as a failure.
  engine_->Serve([log = log_, addr = address_](const pellix::Error& reason) {
    if (!pellix::Is(reason, brevane::service::http::kServerClosed)) log->Error("firmware hook server on {} run failed: {}", addr, reason);
  });
  return pellix::Ok();
}

// Running requests get 10 seconds to finish; after that they are cancelled, their connections are
// dropped and 2 more seconds are allowed. A second call finds no engine and returns, which lets
// the destructor call it again.
void Listener::Stop() {
  if (!engine_) return;
  engine_->BeginShutdown();
  if (!engine_->WaitDrained(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
    engine_->CancelRequests();
    engine_->AbortConnections();
    (void)engine_->WaitDrained(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  engine_.reset();
}

// 0 before a successful Start and after Stop.
std::uint16_t Listener::port() const { return engine_ ? engine_->port() : 0; }

}  // namespace tavix::api::firmwarehooks
