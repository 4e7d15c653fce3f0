// Organizing a backup folder into year and month folders by capture date.
#include <boost/json.hpp>

#include "internal/photobackup/internal.h"

namespace tavix::photobackup {

struct OrganizeTask {};

pellix::Result<OrganizeProgress> PhotoBackup::StartOrganize(const pellix::Context&, const model::User&,
                                                            const std::string&) {
  return pellix::Fail(pellix::Error(kNotImplemented, "organize: not implemented"));
}

pellix::Result<OrganizeProgress> PhotoBackup::GetOrganizeProgress(const pellix::Context&, const model::User&,
                                                                  const std::string&) {
  return pellix::Fail(pellix::Error(kNotImplemented, "organize: not implemented"));
}

pellix::Status PhotoBackup::StopOrganize(const pellix::Context&, const model::User&, const std::string&) {
  return pellix::Fail(pellix::Error(kNotImplemented, "organize: not implemented"));
}

bool PhotoBackup::IsOrganizeInProgress(const std::string&) { return false; }

void PhotoBackup::AbortOrganizeByPrefix(const std::string&) {}

}  // namespace tavix::photobackup
