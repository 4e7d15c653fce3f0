#include "internal/api/errors.h"

#include <boost/json/serialize.hpp>

#include "internal/api/outage.h"
#include "pellix/http/http.h"

namespace tavix::api {

namespace json = boost::json;

std::string StatusToErrorCode(int status) {
  std::string code = "Err";
  // 499 is the server's own mark for a client that went away, no standard status.
  if (status == 499) return code;
  for (char ch : pellix::http::StatusText(status)) {
    if (ch != ' ') code += ch;
  }
  return code;
}

json::object ErrorBody(std::string_view msg, std::string_view code, const json::object& meta) {
  json::object err{{"msg", msg}, {"code", code}};
  if (!meta.empty()) err["meta"] = meta;
  return json::object{{"err", std::move(err)}};
}

namespace {

// A failure of ours answered while the service every request needs is away is told as
// unavailable; a message that was only the internal error's status text follows.
std::string_view OutageMessage(int status, int was, std::string_view msg) {
  if (status == was) return msg;
  if (msg == "Internal Server Error" || msg == "internal server error") return pellix::http::StatusText(status);
  return msg;
}

}  // namespace

void GinError(tree::Context& c, int status, std::string_view msg) {
  const int answered = OutageStatus(status, nullptr);
  c.AbortWithStatusJSON(answered, ErrorBody(OutageMessage(answered, status, msg), StatusToErrorCode(answered)));
}

void GinErrorWithErrCode(tree::Context& c, int status, std::string_view msg, std::string_view code,
                         const json::object& meta) {
  const int answered = OutageStatus(status, nullptr);
  c.AbortWithStatusJSON(answered, ErrorBody(OutageMessage(answered, status, msg), code, meta));
}

// A refusal of the client's request is no fault of the daemon: it is written at info
// level (the request log holds its status), and only what failed here reaches the
// error log.
pellix::logger::Level AnswerLevel(int status) {
  return status >= 400 && status < 500 ? pellix::logger::Level::kInfo : pellix::logger::Level::kError;
}

namespace {

std::string RequestURI(const tree::Context& c) {
  std::string uri = c.Req.raw_path.empty() ? c.Req.path : c.Req.raw_path;
  if (!c.Req.raw_query.empty()) uri += "?" + c.Req.raw_query;
  return uri;
}

std::string CauseText(const pellix::Error* cause) { return cause ? cause->message() : "<nil>"; }


}  // namespace

void Aborter::AbortWithErrorCodeMeta(tree::Context& c, int status, std::string_view code, std::string_view msg,
                                     const json::object& meta, const pellix::Error* cause) const {
  status = OutageStatus(status, cause);
  const pellix::logger::Level level = AnswerLevel(status);
  if (log_->Writes(level)) {
    log_->Log(level, fmt::format("API aborted ({})'[{}] {}': [{}] {} meta={}: {}", status, c.Req.method, RequestURI(c), code,
                                 msg, json::serialize(meta), CauseText(cause)));
  }
  GinErrorWithErrCode(c, status, msg, code, meta);
}

void Aborter::AbortWithError(tree::Context& c, int status, std::string_view msg, const pellix::Error* cause) const {
  const int asked = status;
  status = OutageStatus(status, cause);
  msg = OutageMessage(status, asked, msg);
  const pellix::logger::Level level = AnswerLevel(status);
  if (log_->Writes(level)) {
    log_->Log(level, fmt::format("API aborted ({})'[{}] {}': {}: {}", status, c.Req.method, RequestURI(c), msg, CauseText(cause)));
  }
  GinError(c, status, msg);
}

void Aborter::AbortWithInternalError(tree::Context& c, int status, std::string_view msg,
                                     const pellix::Error* cause) const {
  pellix::Error wrapped = cause ? pellix::Wrapf(*cause, "{}", msg) : pellix::Error(std::string(msg));
  status = OutageStatus(status, &wrapped);
  AbortWithError(c, status, pellix::http::StatusText(status), &wrapped);
}

void Aborter::FailWith(tree::Context& c, const pellix::Error& err, std::string_view code) const {
  int status = pellix::http::StatusForError(err);
  if (code.empty()) {
    AbortWithInternalError(c, status, "request failed", &err);
  } else {
    AbortWithErrorCode(c, status, code, pellix::http::StatusText(status), &err);
  }
}

void Aborter::NoRoute(tree::Context& c) const {
  log_->Warn("route not found: {} {}", c.Req.method, c.Req.path);
  GinError(c, 404, "route not found");
}

}  // namespace tavix::api
