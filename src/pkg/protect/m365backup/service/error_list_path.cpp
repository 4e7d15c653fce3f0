/*
 * Takes the name of an error list apart and puts one together. A name that does not fit gives the
 * same error whichever part is wrong.
 */
#include "pkg/protect/m365backup/service/error_list_path.h"

#include "pkg/tvorm/codec.h"

namespace tavix::m365backup::service {

pellix::Result<ErrorListRef> ParseErrorListPath(std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return pellix::Fail(kErrInvalidErrorListPath);
  const auto task_part = path.substr(0, slash);
  auto rest = path.substr(slash + 1);
  if (task_part.empty() || rest.empty() || rest.find('/') != std::string_view::npos) {
    return pellix::Fail(kErrInvalidErrorListPath);
  }
  constexpr std::string_view kSuffix = ".log";
  // A bare ".log" passes this check, becomes empty once the suffix is cut, and is refused below
  // for want of a dash.
  if (rest.size() <= 3 || !rest.ends_with(kSuffix)) return pellix::Fail(kErrInvalidErrorListPath);
  rest.remove_suffix(kSuffix.size());
  // Searching from the end keeps dashes inside the user id: "a-b-drive" splits into "a-b" and
  // "drive".
  const auto dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) {
    return pellix::Fail(kErrInvalidErrorListPath);
  }
  const auto name = rest.substr(dash + 1);
  M365Service service;
  if (name == "drive") {
    service = M365Service::kDrive;
  } else if (name == "mailbox") {
    service = M365Service::kMailbox;
  } else {
    return pellix::Fail(kErrInvalidErrorListPath);
  }
  if (!tvorm::ParseUuid(task_part)) return pellix::Fail(kErrInvalidErrorListPath);
  return ErrorListRef{std::string(task_part), std::string(rest.substr(0, dash)), service};
}

// Checks nothing: a task id that is no UUID gives a name ParseErrorListPath refuses.
std::string ErrorListPath(std::string_view task_id, std::string_view entity_id, M365Service service) {
  return fmt::format("{}/{}-{}.log", task_id, entity_id, String(service));
}

}  // namespace tavix::m365backup::service
