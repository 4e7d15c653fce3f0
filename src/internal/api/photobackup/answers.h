// The answer of the rows of a device's backup folder, as the handlers write it.
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::photobackup {

struct BackupFolderAnswer {
  std::string folder;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"folder", "the device's backup folder in the caller's personal drive"}}};
  }
};
BOOST_DESCRIBE_STRUCT(BackupFolderAnswer, (), (folder))

}  // namespace tavix::api::photobackup
