// Layers of the internal listener: the JSON request log, request ids and closing the
// connection after requests that carried a body.
#pragma once

#include <memory>

#include "internal/log/log.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"

namespace tavix::api::middleware {

// Writes one "shttp" line per request: path (and query), method, status, duration,
// start time, forwarded address, connection type, client and platform.
pellix::http::Middleware RequestLoggerMiddleware(pellix::logger::LoggerPtr http_log,
                                                 std::shared_ptr<tavix::log::StructuredLogger> request_log);

// Puts a new 8-digit hexadecimal request id into the request's context.
pellix::http::Handler RequestIDMiddleware(pellix::http::Handler next);

// Asks for the connection to close after requests that carried a body (or may have).
pellix::http::Handler CloseConnAfterBody(pellix::http::Handler next);

}  // namespace tavix::api::middleware
