/*
 * Builds the two instant-support handlers and returns them in a map keyed by group and route name,
 * for the router to mount. Each handler keeps its own shared hold on the manager, so the manager
 * lives as long as they do. A failed manager call becomes a 500 with a fixed text.
 */
#include "internal/api/instantsupport/instantsupport.h"

#include <boost/json.hpp>

#include "internal/api/errors.h"
#include "internal/api/instantsupport/answers.h"

namespace tavix::api::instantsupport {

std::map<std::pair<std::string, std::string>, tree::HandlerFunc> Handlers(
    std::shared_ptr<::tavix::instantsupport::Manager> manager) {
  std::map<std::pair<std::string, std::string>, tree::HandlerFunc> out;
  out[{"instantsupport", "listIssues"}] = [manager](tree::Context& c) {
    auto issues = manager->ListIssues(c.Req.ctx);
    if (!issues) return GinError(c, 500, "failed to list instant support issues");
    IssuesAnswer answer;
    for (const auto& i : *issues) answer.issues.push_back({i.key, i.parameters});
    c.JSON(200, pellix::http::router::ToAnswer(answer));
  };
  out[{"instantsupport", "markSubmitted"}] = [manager](tree::Context& c) {
    const std::string key = c.Param("key");
    // Checked before the manager sees the key: 128 characters pass, 129 answer 400.
    if (key.empty() || key.size() > kMaxKey) return GinError(c, 400, "invalid issue key");
    if (auto st = manager->MarkSubmitted(c.Req.ctx, key); !st) return GinError(c, 500, "failed to mark issue submitted");
    c.Resp.WriteHeader(204);
  };
  return out;
}

}  // namespace tavix::api::instantsupport
