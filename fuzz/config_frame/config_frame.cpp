// Replies of the configuration service: the byte stream cut into frames (delivered in
// pieces of varying size, as the socket hands them over), each frame's id and body, and
// the body decoded as a reply message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "tavix-drive-config/internal/codec/codec.h"
#include "tavix/drive/tvdc/v1/tvdc.pb.h"

namespace codec = tavix::drive_config::codec;

// The protobuf library logs every text field that is not UTF-8; the fuzzer makes many.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest is split into reads.
  std::uint32_t split = data[0] | 1u;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  codec::Stream stream;
  std::size_t frames = 0;
  while (!rest.empty()) {
    split = split * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(rest.size(), 1 + (split >> 16) % 64);
    stream.Append(rest.substr(0, n));
    rest.remove_prefix(n);
    // The client's reading loop: oversize frames are skipped, the others cut and decoded.
    for (;;) {
      if (auto over = stream.SkipOversize()) {
        if (over->second <= codec::kMaxFrameSize) __builtin_trap();
        continue;
      }
      std::string frame = stream.Slice();
      if (frame.empty()) break;
      if (frame.size() < codec::kIdSize) __builtin_trap();
      ++frames;
      codec::Packet packet;
      packet.Set(frame);
      (void)codec::IdText(packet.id());
      tavix::drive::tvdc::v1::Reply reply;
      if (reply.ParseFromString(packet.msg())) (void)reply.ShortDebugString();
      // The frame written again for the same id and body reads back the same.
      auto again = codec::Frame(packet.id(), packet.msg());
      if (!again) __builtin_trap();
      codec::Stream back;
      back.Append(*again);
      if (back.Slice() != frame) __builtin_trap();
    }
    if (stream.Malformed() && !stream.Oversize()) break;
  }
  (void)frames;
  return 0;
}
