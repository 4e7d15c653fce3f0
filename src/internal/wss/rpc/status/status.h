// Outcomes of RPC handlers: a code, a message and an optional service error code.
//
//   status::Result Search(...) {
//     if (!user) return std::unexpected(status::New(code::kUnauthenticated, "no user"));
//     if (auto r = Walk(ctx, root); !r) return std::unexpected(status::FromError(r.error()));
//     return {};
//   }
#pragma once

#include <expected>
#include <string>

#include "internal/wss/rpc/code/code.h"
#include "pellix/error.h"

namespace tavix::wss::rpc::status {

class Status {
 public:
  Status() = default;
  Status(code::Code code, std::string message, std::string err_code = {})
      : code_(code), message_(std::move(message)), err_code_(std::move(err_code)) {}

  code::Code Code() const { return code_; }
  const std::string& Message() const { return message_; }
  // The service error code sent as "serviceErrCode"; usually empty.
  const std::string& ErrCode() const { return err_code_; }
  // "rpc: code = <name> message = <message>"
  std::string String() const;
  // Success for code 0, otherwise an error whose text is String(), of the code's kind.
  [[nodiscard]] pellix::Status Err() const;

 private:
  code::Code code_ = code::kUnknown;
  std::string message_;
  std::string err_code_;
};

// What an RPC handler returns: nothing, or the status to answer with.
using Result = std::expected<void, Status>;

Status New(code::Code code, std::string message);
Status NewErrStatus(code::Code code, std::string message, std::string err_code);
// Any other error, with the error's text: the code of its kind (CodeForKind), or code 2
// (Unknown) when it has none.
Status FromError(const pellix::Error& err);

// The one map between error kinds and codes: invalid 3, not found 5, conflict 6,
// permission 7, too many 8, internal 13, unavailable 14, unauthenticated 16, canceled 1,
// deadline 4; no kind 2 (Unknown).
code::Code CodeForKind(pellix::Kind kind);
// The kind of a code (the reverse of CodeForKind; codes outside it have no kind).
pellix::Kind KindForCode(code::Code code);

}  // namespace tavix::wss::rpc::status
