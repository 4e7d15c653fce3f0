// nicewrap's work: find the transcoder beside our own executable, drop to the lowest
// scheduling priority, leave CPU 0, and become the transcoder with an empty environment.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace nicewrap {

// The transcoder's path in one folder and why it is not there, if it is not.
struct FFmpegCandidate {
  std::string path;
  std::optional<std::string> stat_error;  // nullopt: the path exists (any kind of file)
};

// Joins `dir` and "ffmpeg" and asks for that file's status, following symbolic links.
FFmpegCandidate CheckFFmpegExecutable(const std::string& dir);

// The transcoder beside our executable as the kernel records it (links resolved), else
// beside the fully resolved path of it; the failure's text otherwise.
std::expected<std::string, std::string> GetFFmpegPath();

// Lowers the priority to nice 19, binds the process to CPUs 1 to 3 and replaces it with
// the transcoder, argv[0] replaced by the transcoder's path and no environment at all.
// Returns only on failure, with its text; the transcoder is then not started.
std::string Launch(int argc, char** argv);

}  // namespace nicewrap
