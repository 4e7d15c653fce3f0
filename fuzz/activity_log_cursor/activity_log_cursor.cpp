// The cursor of the system log's file activities, as a client sends it back: any text
// gives a page or a refusal of the token, and a page's own cursor is taken again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/api/systemapi/activitylog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sys = tavix::api::systemapi;
  namespace fa = tavix::fileactivity;
  sys::ActivityLogDeps d;
  d.log = pellix::logger::Discard();
  d.user = [](const std::string&) -> pellix::Result<sys::ActivityLogUser> {
    return sys::ActivityLogUser{.full_name = "Ann", .manages_drives = true};
  };
  // One upload a page, whatever the bounds.
  d.list = [](const pellix::Context&, const fa::SysLogQueryOptions& o) -> pellix::Result<std::vector<fa::FileActivity>> {
    if (o.Limit < 1 || o.Limit > sys::kMaxActivityLogPage) __builtin_trap();
    fa::FileActivity a;
    a.ID = o.StartID > 1 ? o.StartID - 1 : 1;
    a.CreatedAt = o.Before.value_or(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    a.UserID = "aaaaaaaa-0000-0000-0000-000000000001";
    a.action = fa::ACTION_CREATE;
    a.SubAction = fa::Create_Action_UPLOAD;
    a.Path = "/a";
    return std::vector<fa::FileActivity>{a};
  };
  sys::ActivityLogRequest r{.caller = "x", .limit = 1,
                            .next_token = std::string(reinterpret_cast<const char*>(data), size)};
  auto a = sys::QueryFileActivityLogs(pellix::Context::Background(), d, r);
  if (a.status != 200 && a.status != 400) __builtin_trap();
  if (a.status == 400 && a.message != "invalid next token") __builtin_trap();
  if (a.status == 200 && a.body.contains("nextToken")) {
    r.next_token = std::string(a.body.at("nextToken").as_string());
    if (sys::QueryFileActivityLogs(pellix::Context::Background(), d, r).status != 200) __builtin_trap();
  }
  return 0;
}
