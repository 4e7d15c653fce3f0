/*
 * Drives the firmware hooks through their HTTP handler, with fakes for everything they reach, and
 * compares what the fakes were asked to do with an expected list. A Fixture holds the answers the
 * fakes give and builds the Deps; a shared Record gathers calls, notifications and events under
 * one mutex, because the hooks also work on background tasks. Post runs one request without a
 * socket, while the Listener tests go over a real loopback port. Tests stop the hooks before they
 * compare the call list, and wait first for background results they need, since Stop cancels what
 * is still pending.
 */
#include "internal/api/firmwarehooks/firmwarehooks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"

namespace tavix::api::firmwarehooks {
namespace {

namespace json = boost::json;
using drive_config::client::NFSExportConfig;
using drive_config::client::NFSExportConfigRef;
using drive_config::client::NFSExportDriveType;
using pellix::testing::Eventually;

// Everything the hooks did, in order.
struct Record {
  // Guards the three vectors below. It is not recursive, so a fake that already holds it pushes to
  // `calls` itself; going through Add there would deadlock.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<Notification> notified;
  std::vector<USBEvent> events;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Hands out a copy taken under the lock, so a comparison does not race with a task that still
  // adds to the record.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  bool Called(const std::string& s) {
    auto c = Calls();
    return std::find(c.begin(), c.end(), s) != c.end();
  }
};

// The knobs of the fakes. Several lambdas from Make keep `this`, so a fixture must stay in place
// and outlive the Hooks built from it, which the tests ensure by declaring it first. The knobs are
// read when a fake runs, not when Make does.
struct Fixture {
  // Shared with the lambdas, so the record lives as long as any fake that may still write to it.
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  usb::SyncResult sync;
  // The outcome of the LUN step, and below it that of the wait for open files; a test replaces one
  // to make that step fail.
  pellix::Status luns = pellix::Ok();
  pellix::Status fds = pellix::Ok();
  std::map<std::string, DriveFacts> drives;
  std::set<std::string> users_fail;

  Deps Make() {
    auto r = rec;
    Deps d;
    d.log = pellix::logger::Discard();
    // Deps::Check requires this member, so it has to be set; it records nothing, which is why
    // "unmounted" shows up only in the test that puts its own function here.
    d.volume_unmounted = [](const std::string&) {};
    d.sync_usb = [this, r](const pellix::Context&) {
      r->Add("sync");
      return sync;
    };
    d.query_drives = [this](const pellix::Context&, const std::vector<std::string>& ids)
        -> pellix::Result<std::map<std::string, DriveFacts>> {
      std::map<std::string, DriveFacts> out;
      for (const auto& id : ids) {
        // An id the fixture does not know is left out of the answer rather than failing the query,
        // which is how a drive that vanished after the sync looks.
        if (auto it = drives.find(id); it != drives.end()) out.insert(*it);
      }
      return out;
    };
    d.drive_user_ids = [this](const pellix::Context&, const std::string& id) -> pellix::Result<std::vector<std::string>> {
      if (users_fail.contains(id)) return pellix::Failf("lookup failed");
      // One made-up user per drive, "u-d1" for d1, so that its notification has a recipient.
      return std::vector<std::string>{"u-" + id};
    };
    d.notify_clients = [r](const pellix::Context&, const std::vector<Notification>& n) {
      // Locked here rather than in Add, so that the notifications and their one entry in `calls`
      // land together. The entry carries the batch size: two drives told in one call give "notify
      // 2".
      std::lock_guard lock(r->mu);
      r->notified.insert(r->notified.end(), n.begin(), n.end());
      r->calls.push_back("notify " + std::to_string(n.size()));
    };
    // Events go to their own list and leave no entry in `calls`.
    d.report_event = [r](const pellix::Context&, const USBEvent& e) {
      std::lock_guard lock(r->mu);
      r->events.push_back(e);
    };
    d.on_usb_ejected = [r](const pellix::Context&, const std::vector<std::string>& ids) {
      r->Add("ejected " + std::to_string(ids.size()));
    };
    d.m365_unmount_top = [r](const pellix::Context&, const std::string& pool) { r->Add("m365 " + pool); };
    d.unmount_luns = [this, r](const pellix::Context&, const std::string& pool) {
      r->Add("luns " + pool);
      return luns;
    };
    auto worm = std::make_shared<WormQuiescer>();
    worm->pool_drives = [](const pellix::Context&, const std::string& pool)
        -> pellix::Result<std::vector<std::pair<std::string, std::string>>> {
      // One WORM drive per pool, named after it, so "quiesce w-p1" also proves which pool was
      // asked for.
      return std::vector<std::pair<std::string, std::string>>{{"w-" + pool, "/data"}};
    };
    worm->quiesce = [r](const pellix::Context&, const std::string& id, const std::string&) {
      r->Add("quiesce " + id);
      return pellix::Ok();
    };
    worm->resume = [r](const std::string& id) { r->Add("resume " + id); };
    d.worm = worm;
    // Exports a and c lie in pool p1. The path of b starts with the text "/volume/p1" too, but
    // belongs to p10, so a prefix test without the closing slash would wrongly pick it.
    d.nfs_list = [](const pellix::Context&) -> pellix::Result<std::vector<NFSExportConfig>> {
      return std::vector<NFSExportConfig>{{.type = NFSExportDriveType::kShared, .id = "a", .root_path = "/volume/p1/drives/a"},
                                          {.type = NFSExportDriveType::kShared, .id = "b", .root_path = "/volume/p10/x"},
                                          {.type = NFSExportDriveType::kPersonal, .id = "c", .root_path = "/volume/p1/homes/c"}};
    };
    d.nfs_delete = [r](const pellix::Context&, const std::vector<NFSExportConfigRef>& refs) {
      std::string s = "nfs delete";
      // The ids of one call are joined into one entry: "nfs delete a c" means a single deletion of
      // both, in that order.
      for (const auto& x : refs) s += " " + x.id;
      r->Add(s);
      return pellix::Ok();
    };
    d.nfs_restore = [r](const pellix::Context&, const NFSExportConfig& e) {
      r->Add("nfs restore " + e.id);
      return pellix::Ok();
    };
    d.ensure_services_state = [r](const pellix::Context&) {
      r->Add("ensure services");
      return pellix::Ok();
    };
    d.wait_fds = [this, r](const pellix::Context&, const std::string& path) {
      r->Add("wait " + path);
      return fds;
    };
    // Without this the re-check of unrecognised drives would start after the default ten seconds.
    d.recheck_delay = std::chrono::milliseconds(0);
    return d;
  }
};

struct Answer {
  int status;
  std::string body;
};
// Runs one request straight through a fresh handler and returns what was written. The defaults
// describe a caller the guard lets in, so a test changes just the part it is about. Background
// tasks the hook started may still be running on return.
Answer Post(Hooks& h, std::string path, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string method = "POST", std::string ip = "127.0.0.1") {
  auto req = pellix::http::httptest::NewRequest(method, path, body);
  req.remote_ip = ip;
  for (auto& [k, v] : headers) req.headers.Set(k, v);
  pellix::http::httptest::ResponseRecorder w;
  h.Handler()(w, req);
  return {w.code(), w.body()};
}

// One row per reason to turn a request down. The large body is well-formed, but its single mount
// option already has kMaxBody bytes, so the whole exceeds the limit; the 200 nested brackets are
// balanced, so it is not a missing bracket that gets them refused.
TEST(FirmwareHooks, GuardAndBodyAreCheckedFirst) {
  Fixture f;
  Hooks h(f.Make());
  const std::string usb = R"({"volumes": ["/usbvolume/x"], "media_type": "usb"})";
  struct Case {
    std::string name, method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ip;
    int status;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"not JSON", "POST", "/firmware-hooks/usbvolume/mount-bottom", "{nope", {}, "127.0.0.1", 400, "bind arguments failed"},
      {"volumes of the wrong type", "POST", "/firmware-hooks/volume/umount-top", R"({"volumes": "p1"})", {}, "127.0.0.1", 400,
       "bind arguments failed"},
      {"deeply nested", "POST", "/firmware-hooks/volume/umount-top", std::string(200, '[') + std::string(200, ']'), {},
       "127.0.0.1", 400, "bind arguments failed"},
      {"too large", "POST", "/firmware-hooks/volume/umount-top",
       R"({"volumes": [], "mount_opts": [")" + std::string(kMaxBody, 'o') + R"("]})", {}, "127.0.0.1", 400,
       "bind arguments failed"},
      {"forwarded", "POST", "/firmware-hooks/usbvolume/mount-bottom", usb, {{"X-Forwarded-For", "10.0.0.9"}}, "127.0.0.1", 403,
       "Forbidden"},
      {"on behalf of a user", "POST", "/firmware-hooks/usbvolume/mount-bottom", usb, {{"X-UserId", "u"}}, "127.0.0.1", 403,
       "Forbidden"},
      {"from the network", "POST", "/firmware-hooks/usbvolume/mount-bottom", usb, {}, "192.168.1.5", 403, "Forbidden"},
      {"another method", "GET", "/firmware-hooks/usbvolume/mount-bottom", usb, {}, "127.0.0.1", 404, "route not found"},
      {"another path", "POST", "/firmware-hooks/volume/mount-bottom", usb, {}, "127.0.0.1", 404, "route not found"},
      {"pool id that is no segment", "POST", "/firmware-hooks/volume/umount-top", R"({"volumes": ["/volume/../etc"]})", {},
       "127.0.0.1", 400, "bind arguments failed"},
  };
  for (const auto& c : cases) {
    auto a = Post(h, c.path, c.body, c.headers, c.method, c.ip);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // Refusals of the guard, the router and the body check share one envelope, with the text under
    // err.msg.
    EXPECT_EQ(json::parse(a.body).at("err").at("msg"), c.msg.c_str()) << c.name;
  }
  // Stopped first, so that a task started by mistake would have left its mark before the list is
  // read.
  h.Stop();
  EXPECT_TRUE(f.rec->Calls().empty()) << "a refused hook does nothing";
}

// The whole call list is compared, so both the order of the steps and the undoing after a failure
// are pinned down.
TEST(FirmwareHooks, PoolUnmountTop) {
  struct Case {
    std::string name, body;
    pellix::Status luns, fds;
    int status;
    std::vector<std::string> calls;
  };
  const pellix::Status ok = pellix::Ok();
  // Of several volumes the first one's pool is taken: p1 and p2 in the body lead to steps for p1
  // alone. A failure undoes just what was done before it: "busy" LUNs come before the export
  // deletion, so WORM is resumed and no export restored, while files still open come after it, so
  // a and c are restored too.
  const std::vector<Case> cases = {
      {"no volumes", R"({"volumes": []})", ok, ok, 200, {}},
      {"the first volume's pool, p10 left alone", R"({"volumes": ["/volume/p1/.srv", "/volume/p2"]})", ok, ok, 200,
       {"m365 p1", "quiesce w-p1", "luns p1", "nfs delete a c", "wait /volume/p1/"}},
      {"iSCSI not supported", R"({"volumes": ["/volume/p1"]})", pellix::Fail(pellix::Error(kISCSINotSupported)), ok, 200,
       {"m365 p1", "quiesce w-p1", "luns p1", "nfs delete a c", "wait /volume/p1/"}},
      {"a failed LUN step resumes WORM and keeps the exports", R"({"volumes": ["/volume/p1"]})", pellix::Failf("busy"), ok,
       500, {"m365 p1", "quiesce w-p1", "luns p1", "resume w-p1"}},
      {"files still open: WORM resumed, exports back", R"({"volumes": ["/volume/p1"]})", ok, pellix::Failf("fds still held"),
       500, {"m365 p1", "quiesce w-p1", "luns p1", "nfs delete a c", "wait /volume/p1/", "resume w-p1", "nfs restore a",
             "nfs restore c"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.luns = c.luns;
    f.fds = c.fds;
    Hooks h(f.Make());
    auto a = Post(h, "/firmware-hooks/volume/umount-top", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // The message names the failed step or stays general; the cause, such as "busy", is not
    // accepted in it.
    if (c.status == 500) {
      const auto msg = json::parse(a.body).at("err").at("msg");
      EXPECT_TRUE(msg == "unmount LUNs failed" || msg == "Internal Server Error") << c.name << ": " << a.body;
      EXPECT_EQ(json::parse(a.body).at("err").at("code"), "ErrInternalServerError");
    } else {
      EXPECT_TRUE(a.body.empty()) << c.name;
    }
    h.Stop();
    EXPECT_EQ(f.rec->Calls(), c.calls) << c.name;
  }
}

// Dropping either function has to fail at construction, not at the first pool unmount.
TEST(FirmwareHooks, HooksWithoutTheServiceStatesOrTheUnmountNoticeAreRefused) {
  // The unary plus turns each captureless lambda into a plain function pointer. Two lambdas have
  // two types, and the braced list needs one.
  for (auto drop : {+[](Deps& d) { d.ensure_services_state = nullptr; }, +[](Deps& d) { d.volume_unmounted = nullptr; }}) {
    Fixture f;
    auto d = f.Make();
    drop(d);
    EXPECT_THROW(Hooks h(std::move(d)), pellix::MissingDependency);
  }
}

TEST(FirmwareHooks, PoolUnmountBottomPutsTheServicesBack) {
  Fixture f;
  Hooks h(f.Make());
  EXPECT_EQ(Post(h, "/firmware-hooks/volume/umount-bottom", R"({"volumes": ["/volume/p1"]})").status, 200);
  h.Stop();
  // The fixture's volume_unmounted leaves no entry, so the service step stands alone here.
  EXPECT_EQ(f.rec->Calls(), std::vector<std::string>{"ensure services"});
}

// The volume is down: what was kept off it is told, per pool named, or all at once.
TEST(FirmwareHooks, PoolUnmountBottomTellsTheVolumeDown) {
  // The notice comes before the services are put back. "/volume/p2/.srv" counts as p2. Naming no
  // volume, or one with no usable pool such as "/volume/../x", gives a single notice with an empty
  // pool and still answers 200, whereas umount-top answers 400 to such a path.
  const struct {
    const char* body;
    std::vector<std::string> calls;
  } cases[] = {
      {R"({"volumes": ["/volume/p1"]})", {"unmounted p1", "ensure services"}},
      {R"({"volumes": ["/volume/p1", "/volume/p2/.srv"]})", {"unmounted p1", "unmounted p2", "ensure services"}},
      {R"({"volumes": []})", {"unmounted ", "ensure services"}},
      {R"({"volumes": ["/volume/../x"]})", {"unmounted ", "ensure services"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture f;
    auto d = f.Make();
    // Replaces the silent default. It holds the record, not the fixture.
    d.volume_unmounted = [r = f.rec](const std::string& pool) { r->Add("unmounted " + pool); };
    Hooks h(std::move(d));
    EXPECT_EQ(Post(h, "/firmware-hooks/volume/umount-bottom", c.body).status, 200);
    h.Stop();
    EXPECT_EQ(f.rec->Calls(), c.calls);
  }
}

// The media type is compared exactly: "USB" in capitals is not "usb", so the three hooks answer
// 200 and do nothing.
TEST(FirmwareHooks, USBHooksActOnlyOnUSBMedia) {
  Fixture f;
  Hooks h(f.Make());
  for (auto path : {"/firmware-hooks/usbvolume/mount-bottom", "/firmware-hooks/usbvolume/umount-top",
                    "/firmware-hooks/usbvolume/umount-bottom"}) {
    EXPECT_EQ(Post(h, path, R"({"volumes": ["/usbvolume/x"], "media_type": "USB"})").status, 200);
  }
  h.Stop();
  EXPECT_TRUE(f.rec->Calls().empty());
}

TEST(FirmwareHooks, USBUnmountTopPassesTheDriveIDs) {
  Fixture f;
  Hooks h(f.Make());
  EXPECT_EQ(Post(h, "/firmware-hooks/usbvolume/umount-top", R"({"volumes": ["/usbvolume/"], "media_type": "usb"})").status, 200);
  EXPECT_EQ(Post(h, "/firmware-hooks/usbvolume/umount-top",
                 R"({"volumes": ["/usbvolume/a", "/mnt/b", "/usbvolume/c"], "media_type": "usb"})").status,
            200);
  h.Stop();
  // "/usbvolume/" holds no drive id, yet the backup is still told, with an empty list. In the
  // second request "/mnt/b" is no USB volume and falls out, which leaves a and c.
  EXPECT_EQ(f.rec->Calls(), (std::vector<std::string>{"ejected 0", "ejected 2"}));
}

// Five drives from one sync, each group with its own twist: a failed user lookup, a drive gone
// from the query and one recognised late. What reaches the users and what reaches the event log
// differ, so both are checked.
TEST(FirmwareHooks, USBMountFansOutAndRechecksUnrecognisedDrives) {
  Fixture f;
  f.sync.injected = {"d1", "gone", "d3"};
  f.sync.not_recognized = {"n1", "n2"};
  f.sync.ejected_unsafely = {"d4"};
  f.users_fail = {"d3"};
  // n2 was recognised by the time of the re-check.
  f.drives = {{"d1", {"Stick", "active"}}, {"d3", {"Disk", "active"}}, {"d4", {"Old", "active"}},
              {"n1", {"", "not_recognized"}}, {"n2", {"Fixed", "active"}}};
  Hooks h(f.Make());
  EXPECT_EQ(Post(h, "/firmware-hooks/usbvolume/mount-bottom", R"({"volumes": ["/usbvolume/x"], "media_type": "usb"})").status,
            200);
  auto rec = f.rec;
  // Takes the record's lock itself, so it must not be called while the test holds it.
  auto count = [&](const std::string& event) {
    std::lock_guard lock(rec->mu);
    return std::count_if(rec->notified.begin(), rec->notified.end(), [&](const Notification& n) { return n.event == event; });
  };
  ASSERT_TRUE(Eventually([&] { return count("DRIVE_NOT_RECOGNIZED") == 1; }));
  // Stop would cancel tasks still under way, so the four events are awaited first: mounts of d1
  // and d3, the unsafe removal of d4 and one for the unrecognised drives.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(rec->mu);
    return rec->events.size() == 4;
  }));
  h.Stop();
  std::lock_guard lock(rec->mu);
  // The user lookup of d3 failed: d1 and gone are still told, in the one call.
  std::vector<std::string> injected;
  // The recipients failed for d3 alone, so it gets no notification, though its mount event is
  // still expected below.
  for (const auto& n : rec->notified) {
    if (n.event == "DRIVE_INJECTED") injected.push_back(n.drive_id);
    if (n.event == "DRIVE_NOT_RECOGNIZED") {
      EXPECT_EQ(n.drive_id, "n1");
    }
  }
  EXPECT_EQ(injected, (std::vector<std::string>{"d1", "gone"}));
  // "gone" is no longer returned by the drive query: no event for it; one event for the
  // unrecognised drives, from the re-check.
  std::vector<std::string> events;
  for (const auto& e : rec->events) events.push_back(e.catalogue + ":" + e.drive_name);
  // The events may come from different tasks, so their order is not fixed.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"UsbDriveMountedV1:Disk", "UsbDriveMountedV1:Stick",
                                              "UsbDriveNotRecognizedV1:", "UsbDriveRemovedUnsafelyV1:Old"}));
}

// A sync can fail and still report drives it dealt with; e1 must be announced although the
// firmware gets a 500.
TEST(FirmwareHooks, AFailedSyncAnswers500AndStillFansOut) {
  Fixture f;
  f.sync.ejected = {"e1"};
  f.sync.error = pellix::Fail(pellix::Error("tool failed"));
  Hooks h(f.Make());
  auto a = Post(h, "/firmware-hooks/usbvolume/umount-bottom", R"({"volumes": [], "media_type": "usb"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(json::parse(a.body).at("err").at("msg"), "sync usb drives failed");
  auto rec = f.rec;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(rec->mu);
    return std::any_of(rec->notified.begin(), rec->notified.end(), [](const Notification& n) { return n.event == "DRIVE_EJECTED"; });
  }));
  h.Stop();
}

TEST(PoolID, FirstElementAfterVolume) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"/volume/p1/.srv", "p1"}, {"/volume/p1", "p1"}, {"p2/x", "p2"}}) {
    auto got = PoolIDOf(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want);
  }
  // An empty segment, a parent reference and a leading dash are refused. "/volume//p1" fails
  // because its first segment is empty; the search does not move on to p1.
  for (auto bad : {"/volume/", "/volume/..", "/volume/-x", "/volume//p1"}) EXPECT_FALSE(PoolIDOf(bad)) << bad;
}

TEST(Listener, ServesOnLoopbackAndStops) {
  Fixture f;
  Hooks h(f.Make());
  // Port 0 lets the system pick a free port, which port() then tells; a fixed number could clash
  // with another process.
  Listener l("127.0.0.1:0", h.Handler(), pellix::logger::Discard());
  ASSERT_TRUE(l.Start());
  ASSERT_NE(l.port(), 0);
  // A body without "volumes" is accepted and counts as naming none.
  auto got = pellix::http::httptest::Do("POST", "http://127.0.0.1:" + std::to_string(l.port()) + "/firmware-hooks/volume/umount-bottom",
                                        {.body = "{}"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  // A second listener on the same address fails to start, and says so.
  Listener taken("127.0.0.1:" + std::to_string(l.port()), h.Handler(), pellix::logger::Discard());
  // The first listener still holds the port here, so the bind has to fail.
  EXPECT_FALSE(taken.Start());
  EXPECT_FALSE(Listener("0.0.0.0:0", h.Handler(), pellix::logger::Discard()).Start()) << "only loopback";
  // The listener goes first, so no request can reach the hooks once they are stopped.
  l.Stop();
  h.Stop();
}

// The firmware calls its hooks for several volumes at once, each with a body: all of
// them are served side by side, none is turned away as "unavailable".
TEST(Listener, ServesHooksWithBodiesSideBySide) {
  constexpr int kCalls = 8;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  // A rendezvous: a request is answered once all eight are inside. Were they served one after
  // another, the first would wait out its 20 seconds and answer 500.
  pellix::http::Handler wait_for_all = [&](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
    (void)r.ReadAll(1024);
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    const bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= kCalls; });
    w.WriteHeader(all ? 200 : 500);
  };
  Listener l("127.0.0.1:0", wait_for_all, pellix::logger::Discard());
  ASSERT_TRUE(l.Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(l.port()) + "/firmware-hooks/volume/umount-top";
  std::vector<std::thread> callers;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // moves under it.
  std::vector<int> status(kCalls, 0);
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      // The raw string ends inside the path and the index closes it: call 3 sends {"volumes":
      // ["/volume/p3"]}.
      auto got = pellix::http::httptest::Do("POST", url, {.body = R"({"volumes": ["/volume/p)" + std::to_string(i) + "\"]}"});
      // A call that got no response at all shows as -1, apart from the handler's own 500.
      status[i] = got ? got->status : -1;
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(status[i], 200) << "call " << i;
  l.Stop();
}

}  // namespace
}  // namespace tavix::api::firmwarehooks
