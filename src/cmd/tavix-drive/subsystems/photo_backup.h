// The settings photo backup reads from the configuration: the capture-date tools, from
// the sections "imagemeta" ("path"), "exiftool" ("path") and "ffmpeg" ("ffprobePath").
#pragma once

#include <chrono>
#include <string>

#include "brevane/application/config.h"

namespace tavix::cmd::subsystems {

struct PhotoBackupSettings {
  std::string metaprobe_path = "/usr/bin/metaprobe";
  std::string exiftool_path = "/usr/bin/exiftool";
  std::string ffprobe_path = "/usr/bin/ffprobe";
  std::chrono::milliseconds media_tool_deadline{std::chrono::seconds(30)};  // "photoBackup.mediaToolTimeout"

  static PhotoBackupSettings From(const brevane::application::Config& root);
};

}  // namespace tavix::cmd::subsystems
