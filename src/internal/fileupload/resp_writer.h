// A reply held back: an upload operation answers into it, the route looks at the status,
// headers and body, changes what it must (the Location of a direct upload, a header it
// hides), and then sends it on, or answers in its own words instead.
#pragma once

#include <string>

#include "pellix/http/http.h"

namespace tavix::fileupload {

class RespWriter final : public pellix::http::ResponseWriter {
 public:
  RespWriter() { body_.reserve(1024); }
  pellix::http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  [[nodiscard]] pellix::Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return pellix::Ok();
  }
  [[nodiscard]] pellix::Status WriteFile(int, std::uint64_t, std::uint64_t) override {
    return pellix::Failf("a held-back reply takes no file");
  }
  bool HeaderWritten() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }

  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  // Sends "Location: <location>" in place of the recorded one.
  void WithLocation(std::string location) { location_ = std::move(location); }

  // Sends the held reply on `w`: every recorded header with all its values (Location
  // replaced when a replacement is set), the status, then the body. Fails when the body
  // could not be written (the client went away).
  [[nodiscard]] pellix::Status RewriteResponse(pellix::http::ResponseWriter& w) const;

 private:
  pellix::http::Headers headers_;
  int status_ = 0;
  std::string body_;
  std::string location_;
};

}  // namespace tavix::fileupload
