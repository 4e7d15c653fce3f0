// Transfer-encoding decoders that work while the bytes stream through: the attachment
// and inline-image reads of the mailbox browser decode a recorded byte range of a
// stored message this way, never holding a whole attachment in memory.
//
//   auto decoded = mime::NewDecodingReader(std::move(range), "base64");
//   // decoded->Read(buf) ... decoded->Close() closes range too
#pragma once

#include <memory>
#include <string_view>

#include "pkg/protect/m365backup/mailbox/internal/mime/mime.h"

namespace tavix::protect::m365backup::mailbox::mime {

// "base64": blanks, tabs, CR and LF dropped, then standard Base64 with padding;
// "quoted-printable": decoded line by line (a very long line in bounded steps); any
// other encoding: the source as it is. Closing the result closes the source.
[[nodiscard]] std::unique_ptr<ReadCloser> NewDecodingReader(std::unique_ptr<ReadCloser> source,
                                                            std::string_view transfer_encoding);

}  // namespace tavix::protect::m365backup::mailbox::mime
