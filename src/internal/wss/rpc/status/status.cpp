#include "internal/wss/rpc/status/status.h"

#include <fmt/format.h>

namespace tavix::wss::rpc::status {

std::string Status::String() const { return fmt::format("rpc: code = {} message = {}", code::String(code_), message_); }

pellix::Status Status::Err() const {
  if (code_ == code::kOK) return pellix::Ok();
  return pellix::Fail(pellix::Error(String()));
}

Status New(code::Code code, std::string message) { return Status(code, std::move(message)); }

Status NewErrStatus(code::Code code, std::string message, std::string err_code) {
  return Status(code, std::move(message), std::move(err_code));
}

Status FromError(const pellix::Error& err) { return Status(code::kUnknown, err.message()); }

}  // namespace tavix::wss::rpc::status
