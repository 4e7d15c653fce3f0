// A forward-only content stream made seekable for servers that answer range requests:
// a seek forward reads and drops the bytes in between, a seek backward opens the stream
// again from its start through a factory and skips up to the target. Asking for the
// size (a seek to the end) and then for the start costs no read and no reopening.
//
//   auto open = [&] { return store.OpenContent(id); };
//   PX_ASSIGN_OR_RETURN(auto first, open());
//   ReadSeekerWrapper body(std::move(first), size, open);
//
// Used by one request at a time; not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "pellix/error.h"
#include "pkg/eta/eta.h"

namespace tavix::filestore {

// A stream read from its start once, then closed.
class Stream {
 public:
  virtual ~Stream() = default;
  // Fills up to buf.size() bytes; 0 means the end.
  [[nodiscard]] virtual pellix::Result<std::size_t> Read(std::span<std::byte> buf) = 0;
  [[nodiscard]] virtual pellix::Status Close() = 0;
};

// Opens the content again from its start.
using StreamFactory = std::function<pellix::Result<std::unique_ptr<Stream>>()>;

class ReadSeekerWrapper final : public eta::ReadSeeker {
 public:
  // `size` is the content's whole length; without a factory only forward seeks work.
  ReadSeekerWrapper(std::unique_ptr<Stream> first, std::int64_t size, StreamFactory factory = nullptr);

  // One read of the current stream.
  [[nodiscard]] pellix::Result<std::size_t> Read(std::span<std::byte> buf) override;
  // The position reached. Past the end of the stream the position stops at the end,
  // without a failure; a negative target from the start or the current position gives 0.
  [[nodiscard]] pellix::Result<std::int64_t> Seek(std::int64_t offset, eta::Whence whence) override;
  // Closes the current stream.
  [[nodiscard]] pellix::Status Close();

  std::int64_t Position() const { return pos_; }

 private:
  [[nodiscard]] pellix::Result<std::int64_t> SkipTo(std::int64_t target);

  std::unique_ptr<Stream> reader_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
  StreamFactory factory_;
};

}  // namespace tavix::filestore
