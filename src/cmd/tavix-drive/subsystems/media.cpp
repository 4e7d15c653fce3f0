// The media work's per-drive gates: the thumbnail and streaming managers, built early so
// that the drive encryption hooks and, later, the generators themselves share the same
// two objects. A drive being encrypted or decrypted has its generation cancelled and
// refused there until the drive is let go.
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/streaming/streaming.h"
#include "internal/thumbnail/thumbnail.h"

namespace tavix::cmd::subsystems {
namespace {

class Media final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "media"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewMedia(Wiring& w) {
  w.thumbnails = std::make_shared<thumbnail::Manager>();
  w.streaming = std::make_shared<streaming::Manager>();
  return std::make_unique<Media>();
}

}  // namespace tavix::cmd::subsystems
