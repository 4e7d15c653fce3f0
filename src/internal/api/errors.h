// The failure answers of the daemon's router: the body {"err":{"msg":...,"code":...}}
// (with "meta" only when it has entries), codes derived from the status ("ErrNotFound")
// or given by the route family ("E_POOL_READ_ONLY"), the abort operations that log the
// cause and stop the chain, and the not-found handler.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "internal/api/tree/tree.h"
#include "pellix/error.h"
#include "pellix/http/http.h"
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

// The level the failure behind an answer of `status` is written at: a refusal of the
// client's request (4xx) at info, so that anyone who reaches the API cannot fill the
// error log; a failure of the daemon's own (5xx, or no answer at all) at error.
pellix::logger::Level AnswerLevel(int status);

// Writes the line at the level of the answer already written on `w` (see AnswerLevel):
// for a handler that logs why it failed after an answer whose status depends on the error.
template <typename... Args>
void LogAnswered(const pellix::logger::Logger& log, const pellix::http::ResponseWriter& w,
                 fmt::format_string<Args...> f, Args&&... args) {
  const pellix::logger::Level level = AnswerLevel(w.StatusCode());
  if (log.Writes(level)) log.Log(level, fmt::format(f, std::forward<Args>(args)...));
}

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
