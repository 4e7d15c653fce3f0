#include "internal/remotebackup/jobreport.h"

#include <set>

#include "internal/remotebackup/errors.h"

namespace tavix::remotebackup {

std::vector<std::string> BackendJobReport::ErrorCodes() const {
  std::set<std::string> codes;
  if (general_err) codes.insert(ToErrCode(*general_err));
  for (const auto& e : rclone_errs) codes.insert(ToErrCode(e));
  for (const auto& e : skip_errs) codes.insert(ToErrCode(e));
  return {codes.begin(), codes.end()};
}

JobReport BackendJobReport::ToJobReport() const {
  return JobReport{.started = started,
                   .has_checks = has_checks,
                   .has_transfers = has_transfers,
                   .success = success,
                   .export_log = export_log,
                   .error_codes = ErrorCodes()};
}

}  // namespace tavix::remotebackup
