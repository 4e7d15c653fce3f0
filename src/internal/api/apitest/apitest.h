// The data-driven route test driver: files of request/answer blocks run against a router,
// with the answers' JSON compared structurally (key order free; null, [] and an absent
// key kept apart).
//
// A file holds blocks separated by a line "===". A block is:
//
//   # what the case shows                  (comment lines start with "#")
//   GET /api/v2/users/me/states            (method and target)
//   X-UserId: {{owner}}                     (headers, one a line, until a blank line)
//
//   {"optional": "request body"}           (body lines, until "---")
//   ---
//   501                                    (the expected status)
//   {"err": {"msg": "not implemented", "code": "ErrNotImplemented"}}   (optional JSON)
//
// "{{name}}" anywhere is replaced by the value the test sets for that name; "{{unresolved}}"
// is always an id the console resolves to no user (kUnresolvedUser).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/error.h"
#include "pellix/http/http.h"

namespace tavix::api::apitest {

struct Case {
  std::string file;
  int line = 0;  // where the block begins
  std::string comment;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;
  std::optional<boost::json::value> json;  // nullopt: the body is not compared
};

// Parses the text of one file, with its variables substituted.
[[nodiscard]] pellix::Result<std::vector<Case>> Parse(const std::string& file, std::string_view text,
                                                      const std::map<std::string, std::string>& vars);
// Every *.txt file under the folder, in name order.
[[nodiscard]] pellix::Result<std::vector<Case>> Load(const std::filesystem::path& folder,
                                                     const std::map<std::string, std::string>& vars);

// An id the console resolves to no user; every file may name it as "{{unresolved}}".
inline constexpr std::string_view kUnresolvedUser = "5e1f0c0e-0000-4000-8000-00000000dead";

// What the server does before a daemon route sees a request: the peer is the loopback
// address and the caller is the console user "X-UserId" names. As in the daemon, the
// request always carries a user record: the empty one without the header or for
// kUnresolvedUser.
void SignInFromHeader(pellix::http::Request& r);
// SignInFromHeader, and the path decoded once as the server decodes it: "%FF" in a case's
// target reaches the route as the byte 0xFF, "%00" as a NUL.
void AsTheServer(pellix::http::Request& r);

// Serves the case through `handler` (with `prepare` applied to the request first) and
// returns what differs from the expectation, or empty when the answer matches.
std::string Run(const Case& c, const pellix::http::Handler& handler,
                const std::function<void(pellix::http::Request&)>& prepare = {});

// Loads the folder's cases and serves those of the one file named `file_name` (with
// `prepare` applied, signed in from the header unless told otherwise); one line per
// mismatch, or one line when the file holds no case.
[[nodiscard]] std::vector<std::string> RunFileOf(
    const std::filesystem::path& folder, const std::string& file_name, const std::map<std::string, std::string>& vars,
    const pellix::http::Handler& handler,
    const std::function<void(pellix::http::Request&)>& prepare = SignInFromHeader);

// Where two JSON values differ ("$.err.code: got "A", want "B""), or empty.
std::string Diff(const boost::json::value& got, const boost::json::value& want, const std::string& at = "$");

}  // namespace tavix::api::apitest
