// Helpers shared by the browse operations of the two services.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/error.h"
#include "pellix/fileio/fd.h"
#include "pkg/protect/m365backup/mailbox/reader.h"
#include "pkg/protect/repository/v2/reader.h"

namespace tavix::m365backup::browse::internal {

namespace mailbox = ::tavix::protect::m365backup::mailbox;

// A new temporary file from the pattern ("m365-thumbnail-src-*") in $TMPDIR, else /tmp;
// removed when the object goes.
class TempFile {
 public:
  static pellix::Result<std::unique_ptr<TempFile>> Create(std::string_view prefix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  void CloseFd() { fd_ = pellix::fileio::UniqueFd(); }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  pellix::fileio::UniqueFd fd_;
};

// A user id names one file of the task's users folder ("<id>-drive.db") and one bucket
// ("/users/<id>/drive"): one with a "/" or a NUL, which would lead elsewhere, is
// kErrInvalidUserID.
[[nodiscard]] pellix::Status CheckUserID(std::string_view user_id);

// Copies a stream to its end into the descriptor.
[[nodiscard]] pellix::Status CopyToFd(mailbox::ReadCloser& from, int fd);

// The stream face the streaming manager reads, over a repository object; Close closes it.
class ObjectStream final : public mailbox::ReadCloser {
 public:
  explicit ObjectStream(repository::v2::ObjectReadSeeker& r) : r_(r) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override { return r_.Read(buf); }
  pellix::Status Close() override { return r_.Close(); }

 private:
  repository::v2::ObjectReadSeeker& r_;
};

// Keeps a visitor's failure apart from the failures of the walk that calls it: the walk's
// own are wrapped with what it did, the visitor's come back unchanged.
template <typename T>
class VisitorFailure {
 public:
  using Visit = std::function<pellix::Status(T&&)>;
  // The visitor as the walk calls it; `visit` outlives the walk.
  Visit Watch(const Visit& visit) {
    return [this, &visit](T&& item) -> pellix::Status {
      auto st = visit(std::move(item));
      if (!st) failed_ = st.error();
      return st;
    };
  }
  [[nodiscard]] pellix::Status Finish(pellix::Status walk, std::string_view what) {
    if (failed_) return pellix::Fail(std::move(*failed_));
    if (!walk) return pellix::Fail(pellix::Wrap(walk.error(), std::string(what)));
    return pellix::Ok();
  }

 private:
  std::optional<pellix::Error> failed_;
};

// Holds a reader for an archiver factory until an archiver takes it; closes it when none
// does (the factory was dropped without being run).
template <typename R>
struct HeldReader {
  std::unique_ptr<R> reader;
  explicit HeldReader(std::unique_ptr<R> r) : reader(std::move(r)) {}
  ~HeldReader() {
    if (reader) (void)reader->Close();  // a read-only handle: nothing is lost when closing fails
  }
  HeldReader(const HeldReader&) = delete;
  HeldReader& operator=(const HeldReader&) = delete;
};

}  // namespace tavix::m365backup::browse::internal
