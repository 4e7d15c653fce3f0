// Stored mailbox messages (MIME text from the mail service) read into the browse model.
// Whatever parses must describe byte ranges inside the message, with bodies never ending
// before they start; body decoding to UTF-8 never fails.
//
// Input: the message bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/protect/m365backup/mailbox/internal/mime/mime.h"

namespace mime = tavix::protect::m365backup::mailbox::mime;

namespace {

void CheckRange(std::int64_t off, std::int64_t len, std::size_t size) {
  if (len == 0) return;
  if (off < 0 || len < 0 || static_cast<std::uint64_t>(off) + static_cast<std::uint64_t>(len) > size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  if (auto index = mime::BuildOffsetIndex(msg)) {
    for (const auto& e : index->Entries) {
      const auto& o = e.Offset;
      if (o.BodyStart != o.HeaderEnd || o.BodyEnd < o.BodyStart || o.BodyLength != o.BodyEnd - o.BodyStart) {
        __builtin_trap();
      }
      CheckRange(o.BodyStart, o.BodyLength, size);
      if (o.HeaderStart > o.HeaderEnd) __builtin_trap();
    }
  }
  if (auto parsed = mime::ParseMIMEBytes(msg)) {
    CheckRange(parsed->TextBody.EncodedBodyOffset, parsed->TextBody.EncodedBodyLength, size);
    CheckRange(parsed->HTMLBody.EncodedBodyOffset, parsed->HTMLBody.EncodedBodyLength, size);
    for (const auto* list : {&parsed->Attachments, &parsed->InlineImages}) {
      for (const auto& a : *list) {
        CheckRange(a.EncodedBodyOffset, a.EncodedBodyLength, size);
        if (a.Size < 0) __builtin_trap();
      }
    }
    const auto& t = parsed->TextBody;
    if (t.EncodedBodyLength > 0) {
      auto body = msg.substr(static_cast<std::size_t>(t.EncodedBodyOffset), static_cast<std::size_t>(t.EncodedBodyLength));
      (void)mime::DecodeBodyToUTF8(t.Charset, body);
    }
  }
  return 0;
}
