#include "internal/api/events/sharelink.h"

#include <boost/json.hpp>

#include "pellix/path/path.h"

namespace tavix::api::events {

ShareLinkEvents::ShareLinkEvents(pellix::logger::LoggerPtr log, std::shared_ptr<FileSharingEvents> broker, MayView may_view,
                                 pellix::executor::Pool* pool) {
  auto describe = [may_view = std::move(may_view)](const Session& session, const FileSharingEvent& event)
      -> pellix::Result<std::optional<boost::json::value>> {
    auto allowed = may_view ? may_view(session.Context(), session.User(), event.drive_id) : pellix::Result<bool>(false);
    // Unknown rights end the stream: the client hears of it and subscribes again, instead
    // of missing the change without a word.
    if (!allowed) return pellix::Fail(pellix::Wrap(std::move(allowed).error(), "check user permission failed"));
    if (!*allowed) return std::optional<boost::json::value>();
    return std::optional<boost::json::value>(boost::json::object{{"path", pellix::path::Join({"/", event.path})}});
  };
  feed_ = std::make_unique<BrokerFeed<FileSharingEvent>>(std::string(kShareLinkChange), std::move(broker),
                                                        std::move(describe), std::move(log), pool);
}

}  // namespace tavix::api::events
