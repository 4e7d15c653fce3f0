#include "internal/wss/rpc/status/status.h"

#include <fmt/format.h>

namespace tavix::wss::rpc::status {

std::string Status::String() const { return fmt::format("rpc: code = {} message = {}", code::String(code_), message_); }

pellix::Status Status::Err() const {
  if (code_ == code::kOK) return pellix::Ok();
  return pellix::Fail(pellix::Error(KindForCode(code_), String()));
}

Status New(code::Code code, std::string message) { return Status(code, std::move(message)); }

Status NewErrStatus(code::Code code, std::string message, std::string err_code) {
  return Status(code, std::move(message), std::move(err_code));
}

Status FromError(const pellix::Error& err) { return Status(CodeForKind(pellix::KindOf(err)), err.message()); }

code::Code CodeForKind(pellix::Kind kind) {
  switch (kind) {
    case pellix::Kind::kInvalid: return code::kInvalidArgument;
    case pellix::Kind::kNotFound: return code::kNotFound;
    case pellix::Kind::kConflict: return code::kAlreadyExists;
    case pellix::Kind::kPermission: return code::kPermissionDenied;
    case pellix::Kind::kUnauthenticated: return code::kUnauthenticated;
    case pellix::Kind::kUnavailable: return code::kUnavailable;
    case pellix::Kind::kCanceled: return code::kCanceled;
    case pellix::Kind::kDeadline: return code::kDeadlineExceeded;
    case pellix::Kind::kTooMany: return code::kResourceExhausted;
    case pellix::Kind::kInternal: return code::kInternal;
    case pellix::Kind::kNone: return code::kUnknown;
  }
  return code::kUnknown;
}

pellix::Kind KindForCode(code::Code c) {
  for (int k = 1; k <= static_cast<int>(pellix::Kind::kInternal); ++k) {
    if (CodeForKind(static_cast<pellix::Kind>(k)) == c) return static_cast<pellix::Kind>(k);
  }
  return pellix::Kind::kNone;
}

}  // namespace tavix::wss::rpc::status
