// A response writer that passes everything to the one it wraps; the layers of this
// package override what they watch (the status) and keep the rest, hijacking included.
#pragma once

#include "pellix/http/http.h"

namespace tavix::api::middleware {

class WrappedWriter : public pellix::http::ResponseWriter {
 public:
  explicit WrappedWriter(pellix::http::ResponseWriter& inner) : inner_(inner) {}
  pellix::http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  pellix::Status Write(std::string_view data) override { return inner_.Write(data); }
  // A layer that watches the body's bytes overrides this as well as Write.
  pellix::Status WriteParts(std::span<const std::string_view> parts) override { return inner_.WriteParts(parts); }
  pellix::Status WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    return inner_.WriteFile(fd, offset, length);
  }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }
  pellix::Result<pellix::http::HijackedConn> HijackFor(std::string_view owner) override { return inner_.HijackFor(owner); }
  int StatusCode() const override { return inner_.StatusCode(); }

 private:
  pellix::http::ResponseWriter& inner_;
};

}  // namespace tavix::api::middleware
