// metaprobe: prints the capture time of one picture as a JSON line.
//
//   metaprobe IMAGE
//
// The photo backup starts it once per picture and tells the outcomes apart by the exit
// status: 0 with {"datetime":"2021-07-04T10:20:30+02:00"} (or nothing, when the picture
// records no capture time), 1 with {"error":"..."} when the file cannot be opened, is not
// a regular file (a FIFO or a device is refused without waiting on it) or its metadata
// cannot be read, 2 without an argument. Further arguments are ignored. The reading
// runs at nice 10 with a 2 MiB stack, both set before the file is opened.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/metaprobe/exif/capture_time.h"

namespace {

void Write(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void EmitDateTime(const metaprobe::CaptureTime& t) { Write(metaprobe::JsonLine("datetime", metaprobe::FormatRFC3339(t))); }

void EmitError(std::string_view text) { Write(metaprobe::JsonLine("error", text)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;

  // Neither limit is needed for a correct answer: a refusal is not an error.
  const rlimit stack{2 * 1024 * 1024, 2 * 1024 * 1024};
  (void)::setrlimit(RLIMIT_STACK, &stack);
  (void)::setpriority(PRIO_PROCESS, 0, 10);

  auto taken = metaprobe::Extract(argv[1]);
  if (!taken) {
    EmitError(taken.error());
    return 1;
  }
  if (!*taken || metaprobe::IsZero(**taken)) return 0;
  EmitDateTime(**taken);
  return 0;
}
