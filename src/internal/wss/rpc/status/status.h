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
  // Success for code 0, otherwise an error whose text is String().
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
// Any other error: code 2 (Unknown) with the error's text.
Status FromError(const pellix::Error& err);

}  // namespace tavix::wss::rpc::status
