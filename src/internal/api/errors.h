// The failure answers of the daemon's router: the body {"err":{"msg":...,"code":...}}
// (with "meta" only when it has entries), codes derived from the status ("ErrNotFound")
// or given by the route family ("E_POOL_READ_ONLY"), the abort operations that log the
// cause and stop the chain, and the not-found handler.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/api/tree/tree.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::api {

// "Err" followed by the status text without blanks: 404 ErrNotFound, 507
// ErrInsufficientStorage; "Err" alone for a status without a text.
std::string StatusToErrorCode(int status);

// The error body.
boost::json::object ErrorBody(std::string_view msg, std::string_view code, const boost::json::object& meta = {});

// Stops the chain and answers the status with the message and the derived code.
void GinError(tree::Context& c, int status, std::string_view msg);
// The same with a code and metadata of the caller's choosing.
void GinErrorWithErrCode(tree::Context& c, int status, std::string_view msg, std::string_view code,
                         const boost::json::object& meta = {});

// The abort operations: each logs the request and the cause on `log`, then answers.
class Aborter {
 public:
  explicit Aborter(pellix::logger::LoggerPtr log) : log_(std::move(log)) {}
  void AbortWithErrorCodeMeta(tree::Context& c, int status, std::string_view code, std::string_view msg,
                              const boost::json::object& meta, const pellix::Error* cause) const;
  void AbortWithErrorCode(tree::Context& c, int status, std::string_view code, std::string_view msg,
                          const pellix::Error* cause) const {
    AbortWithErrorCodeMeta(c, status, code, msg, {}, cause);
  }
  void AbortWithError(tree::Context& c, int status, std::string_view msg, const pellix::Error* cause) const;
  // The client sees only the status text and the derived code; message and cause go to
  // the log.
  void AbortWithInternalError(tree::Context& c, int status, std::string_view msg, const pellix::Error* cause) const;
  // Answers a failure by its kind's status (pellix::http::StatusForError) as an internal
  // error, or with `code` when one is given.
  void FailWith(tree::Context& c, const pellix::Error& err, std::string_view code = "") const;
  // The not-found handler of the daemon's router.
  void NoRoute(tree::Context& c) const;
  const pellix::logger::LoggerPtr& log() const { return log_; }

 private:
  pellix::logger::LoggerPtr log_;
};

}  // namespace tavix::api
