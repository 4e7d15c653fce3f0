// Failed answers of Graph and of the identity platform as typed error values, and the
// predicates every caller classifies them with (by HTTP status and by the service's
// error codes, never by message text).
//
// Each value travels as the detail of a pellix::Error whose text is the value's message,
// so it stays reachable through any number of Wrap levels:
//   if (msgraph::HasErrorCode(err, {"itemNotFound"}) && msgraph::HasStatusCode(err, {404})) ...
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace tavix::msgraph {

// A chain of nested codes under a Graph error ("innererror").
struct GraphInnerError {
  std::string code;
  std::shared_ptr<const GraphInnerError> inner_error;

  // "" when code is empty; the code alone without a (coded) inner error; else
  // "code -> <inner message>".
  std::string Message() const;
  bool HasCode(std::initializer_list<std::string_view> codes) const;
};

// The "error" object of a failed Graph answer.
struct GraphAPIError {
  std::string code;
  std::string message;
  std::string target;
  std::vector<GraphAPIError> details;
  std::shared_ptr<const GraphInnerError> inner_error;

  // "[code] message", then " (target: t)", ", details: [a; b]", ", inner: ...".
  std::string Message() const;
  // The code itself, then the details in order, then the inner chain.
  bool HasCode(std::initializer_list<std::string_view> codes) const;
};

// A failed Graph answer whose body held an "error" object.
struct GraphAPIErrorResponse {
  GraphAPIError error;
  int status_code = 0;
  // "GraphAPIError(%d): %s"
  std::string Message() const;
};

// A failed token request whose body held a non-empty "error".
struct LoginErrorResponse {
  std::string error;
  std::string error_description;
  int status_code = 0;
  // "LoginError(%d): %s - %s", or "LoginError(%d): %s" without a description.
  std::string Message() const;
  bool HasCode(std::initializer_list<std::string_view> codes) const;
};

// A failed answer whose body was not the expected error JSON. The body kept is its first
// kMaxKeptErrorBody bytes; the message shows at most kMaxShownErrorBody of them, with
// control characters replaced and values named like secrets redacted.
inline constexpr std::size_t kMaxKeptErrorBody = 4096;
inline constexpr std::size_t kMaxShownErrorBody = 512;
// What an error text may show of a failed answer's body: its first
// kMaxShownErrorBody bytes, control characters as blanks, secret-named values redacted.
std::string ShownErrorBody(std::string_view body);
struct UnexpectedAPIError {
  int status_code = 0;
  std::string body;
  // "UnexpectedAPIError(%d): %s"
  std::string Message() const;
};

// The errors carrying each value (its message as text, the value as detail).
pellix::Error MakeError(GraphAPIErrorResponse value);
pellix::Error MakeError(LoginErrorResponse value);
pellix::Error MakeError(UnexpectedAPIError value);

// From the status and the read body of a failed Graph answer: a GraphAPIErrorResponse
// when the body is a JSON object with a non-null "error" object, else an
// UnexpectedAPIError. Never fails itself.
pellix::Error ParseGraphAPIErrorResponse(int status, std::string_view body);
// The same for the identity platform: a LoginErrorResponse when "error" is a non-empty
// text, else an UnexpectedAPIError.
pellix::Error ParseLoginErrorResponse(int status, std::string_view body);

// The nearest value of each kind in the chain, or null.
const GraphAPIErrorResponse* AsGraphAPIError(const pellix::Error& err);
const LoginErrorResponse* AsLoginError(const pellix::Error& err);
const UnexpectedAPIError* AsUnexpectedAPIError(const pellix::Error& err);

// True when the chain holds a Graph error that has one of the codes (login and
// unexpected errors never match).
bool HasErrorCode(const pellix::Error& err, std::initializer_list<std::string_view> codes);
// The status of the first kind found (Graph, then login, then unexpected) is one of these.
bool HasStatusCode(const pellix::Error& err, std::initializer_list<int> statuses);
// The chain holds a login error whose code is one of these.
bool HasLoginError(const pellix::Error& err, std::initializer_list<std::string_view> codes);
// HasStatusCode(err, {409}): an item of that name exists at the target.
bool IsConflictError(const pellix::Error& err);

}  // namespace tavix::msgraph
