// nicewrap: runs the transcoder at the lowest priority, away from CPU 0.
//
//   nicewrap [transcoder arguments...]
//
// The media features start it in place of ffmpeg, with ffmpeg's arguments; it becomes the
// "ffmpeg" beside its own executable (same process, same open files) at nice 19 on CPUs
// 1 to 3, with an empty environment. When it cannot, it says why on standard error and
// exits with status 2 without starting anything.
#include <cstdio>
#include <string>

#include "cmd/nicewrap/launcher/launcher.h"

int main(int argc, char** argv) {
  const std::string failure = nicewrap::Launch(argc, argv);
  std::fprintf(stderr, "%s\n", failure.c_str());
  return 2;
}
