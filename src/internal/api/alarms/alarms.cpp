/*
 * Builds the two alarm handlers as closures that share ownership of the dependencies and of one
 * aborter, so both live as long as the handlers do. A failed manager call answers 500 with a
 * generic message, while the error itself goes to the aborter.
 */
#include "internal/api/alarms/alarms.h"

#include "internal/api/errors.h"
#include "pellix/http/http.h"

namespace tavix::api::alarms {

std::map<std::pair<std::string, std::string>, tree::HandlerFunc> AlarmHandlers(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  auto aborter = std::make_shared<const Aborter>(deps->log);
  std::map<std::pair<std::string, std::string>, tree::HandlerFunc> out;
  out[{"alarms", "resetAlarms"}] = [deps, aborter](tree::Context& c) {
    if (auto st = deps->alarms->ResetAlarms(c.Req.ctx); !st) {
      return aborter->AbortWithError(c, 500, "internal server error", &st.error());
    }
    c.JSON(200, nullptr);
  };
  out[{"alarms", "notify"}] = [deps, aborter](tree::Context& c) {
    auto body = c.Req.ReadAll(kMaxActionBody);
    if (!body) {
      // The size limit alone is answered as the sender's fault; another read failure is a 500.
      if (pellix::Is(body.error(), pellix::http::kBodyTooLarge)) {
        return aborter->AbortWithError(c, 413, "request entity too large", &body.error());
      }
      return aborter->AbortWithError(c, 500, "internal server error", &body.error());
    }
    if (auto st = deps->alarms->HandleAction(c.Req.ctx, *body); !st) {
      return aborter->AbortWithError(c, 500, "internal server error", &st.error());
    }
    c.JSON(200, nullptr);
  };
  return out;
}

}  // namespace tavix::api::alarms
