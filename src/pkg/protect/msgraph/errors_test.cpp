/*
 * Checks the error values from the outside: apart from one plain error, inputs go through the two
 * parse functions, and the tests compare the message text, the kind of value found and the answers
 * of the predicates. Since the texts are matched literally, a change to a Message layout, a size
 * limit or the fallback rules shows up here.
 */
#include "pkg/protect/msgraph/errors.h"

#include <gtest/gtest.h>

namespace tavix::msgraph {
namespace {

TEST(GraphErrorMessages, FollowTheirLayout) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* want;
  };
  // The last two cases pin where an inner chain stops in the text: an empty first code drops the
  // whole ", inner: " part, even though "two" follows it, and an empty second code ends the chain
  // after "one" without a trailing arrow.
  const Case cases[] = {
      {"plain", 404, R"({"error":{"code":"itemNotFound","message":"x"}})", "GraphAPIError(404): [itemNotFound] x"},
      {"target and details", 400,
       R"({"error":{"code":"invalidRequest","message":"bad","target":"id","details":[
           {"code":"a","message":"first"},{"code":"b","message":"second","target":"t2"}]}})",
       "GraphAPIError(400): [invalidRequest] bad (target: id), details: [[a] first; [b] second (target: t2)]"},
      {"inner chain", 500,
       R"({"error":{"code":"generalException","message":"m","innererror":{"code":"one","innererror":{"code":"two","innererror":{"code":"three"}}}}})",
       "GraphAPIError(500): [generalException] m, inner: one -> two -> three"},
      {"inner chain with an empty first code", 500,
       R"({"error":{"code":"c","message":"m","innererror":{"code":"","innererror":{"code":"two"}}}})",
       "GraphAPIError(500): [c] m"},
      {"inner whose next code is empty", 500,
       R"({"error":{"code":"c","message":"m","innererror":{"code":"one","innererror":{"code":""}}}})",
       "GraphAPIError(500): [c] m, inner: one"},
  };
  for (const auto& c : cases) {
    pellix::Error err = ParseGraphAPIErrorResponse(c.status, c.body);
    EXPECT_EQ(err.message(), c.want) << c.name;
    // An assertion, not just an expectation: the message could look right while the typed value
    // behind it is missing.
    ASSERT_NE(AsGraphAPIError(err), nullptr) << c.name;
    EXPECT_TRUE(HasStatusCode(err, {c.status})) << c.name;
  }
}

TEST(GraphErrorMessages, LoginErrors) {
  pellix::Error with = ParseLoginErrorResponse(401, R"({"error":"invalid_client","error_description":"bad secret"})");
  EXPECT_EQ(with.message(), "LoginError(401): invalid_client - bad secret");
  // Without a description the " - " separator has to go too.
  pellix::Error without = ParseLoginErrorResponse(400, R"({"error":"invalid_request"})");
  EXPECT_EQ(without.message(), "LoginError(400): invalid_request");
}

TEST(GraphErrorParsing, BodiesWithoutAnErrorObjectAreUnexpected) {
  // Covers text that is not JSON, JSON that is not an object, an "error" that is missing, null or
  // not an object, fields of the wrong type inside it, and a document that breaks off early.
  const char* graph_bodies[] = {
      "", "<html>Bad gateway</html>", "[]", "{}", R"({"error":null})", R"({"error":"text"})",
      R"({"error":{"code":5}})", R"({"error":{"details":{}}})", "{\"error\":{\"code\":\"x\"", "\xff\xfe",
  };
  for (const char* body : graph_bodies) {
    pellix::Error err = ParseGraphAPIErrorResponse(502, body);
    const auto* u = AsUnexpectedAPIError(err);
    ASSERT_NE(u, nullptr) << body;
    EXPECT_EQ(u->body, body);
    // The body can be expected verbatim because each one is shorter than the shown limit and holds
    // no control characters or secret-named values.
    EXPECT_EQ(err.message(), std::string("UnexpectedAPIError(502): ") + body);
    EXPECT_TRUE(HasStatusCode(err, {502}));
    // One of the bodies does contain the code "x" but breaks off before its closing braces; codes
    // count only when the whole document was read.
    EXPECT_FALSE(HasErrorCode(err, {"x"}));
  }
  // The last JSON body has a usable "error", yet a description of the wrong type still sends it to
  // the fallback.
  const char* login_bodies[] = {"", "{}", R"({"error":""})", R"({"error":7})", R"({"error":"x","error_description":3})",
                                "not json"};
  for (const char* body : login_bodies) {
    pellix::Error err = ParseLoginErrorResponse(400, body);
    EXPECT_NE(AsUnexpectedAPIError(err), nullptr) << body;
    EXPECT_EQ(AsLoginError(err), nullptr) << body;
  }
}

TEST(GraphErrorParsing, UnexpectedBodiesAreBoundedAndKeepSecretsOut) {
  const std::string page = "<html>" + std::string(100000, 'x') + "</html>";
  pellix::Error err = ParseGraphAPIErrorResponse(502, page);
  const auto* u = AsUnexpectedAPIError(err);
  ASSERT_NE(u, nullptr);
  // The limit is written out as a number, so changing kMaxKeptErrorBody fails here instead of
  // passing unnoticed.
  EXPECT_EQ(u->body, page.substr(0, 4096));
  EXPECT_TRUE(err.message().starts_with("UnexpectedAPIError(502): <html>xxx")) << err.message().substr(0, 80);
  // 25 bytes of prefix, 512 of body and 29 of the cut note make 566, so 600 leaves a little room
  // while still failing if the kept 4096 bytes were shown.
  EXPECT_LT(err.message().size(), 600u);
  EXPECT_TRUE(HasStatusCode(err, {502}));

  struct Case {
    const char* body;
    const char* secret;
  };
  // The same kind of value in different shapes: JSON members, form fields, a header line and a URL
  // query. None of the bodies has an "error" member, so all take the fallback that shows the body.
  const Case cases[] = {
      {R"({"access_token":"eyJ0eXAi.secret1"})", "secret1"},
      {"access_token=secret2&expires_in=5", "secret2"},
      {"echo: Authorization: Bearer secret3", "secret3"},
      {"client_assertion=secret4&grant_type=x", "secret4"},
      {"see https://files.example/f?tempauth=secret5 now", "secret5"},
      {R"({"refresh_token":"secret6"})", "secret6"},
  };
  for (const auto& c : cases) {
    const std::string text = ParseLoginErrorResponse(500, c.body).message();
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    // Guards against passing the search above merely because the text came out empty.
    EXPECT_TRUE(text.starts_with("UnexpectedAPIError(500): ")) << text;
  }
  // Control characters turn into blanks, which keeps the message on one line, while the words
  // around them have to survive.
  const std::string lines = ParseGraphAPIErrorResponse(503, "line1\r\nline2\x1b[0m").message();
  EXPECT_EQ(lines.find_first_of("\r\n\x1b"), std::string::npos) << lines;
  EXPECT_NE(lines.find("line1"), std::string::npos);
  EXPECT_NE(lines.find("line2"), std::string::npos);
}

TEST(GraphErrorPredicates, HasErrorCodeLooksIntoDetailsAndInnerErrors) {
  // The match sits in the second detail, so the search must go past both the outer code and the
  // first detail. The details have no "message", which is allowed.
  pellix::Error detail = ParseGraphAPIErrorResponse(
      400, R"({"error":{"code":"outer","message":"m","details":[{"code":"d1"},{"code":"resyncRequired"}]}})");
  EXPECT_TRUE(HasErrorCode(detail, {"resyncRequired"}));
  // One match in the list is enough; "nope" does not spoil it.
  EXPECT_TRUE(HasErrorCode(detail, {"nope", "outer"}));
  pellix::Error inner = ParseGraphAPIErrorResponse(
      500, R"({"error":{"code":"a","message":"m","innererror":{"code":"b","innererror":{"code":"deepest"}}}})");
  EXPECT_TRUE(HasErrorCode(inner, {"deepest"}));
  EXPECT_FALSE(HasErrorCode(inner, {"Deepest"}));  // codes compare exactly
  EXPECT_FALSE(HasErrorCode(inner, {}));
}

TEST(GraphErrorPredicates, LoginErrorsMatchOnlyTheirOwnPredicate) {
  pellix::Error err = ParseLoginErrorResponse(400, R"({"error":"unauthorized_client"})");
  EXPECT_FALSE(HasErrorCode(err, {"unauthorized_client"}));
  EXPECT_TRUE(HasLoginError(err, {"unauthorized_client"}));
  EXPECT_TRUE(HasStatusCode(err, {400}));
  // The same code text in a Graph body must not match either: the kind of error decides which
  // predicate applies.
  EXPECT_FALSE(HasLoginError(ParseGraphAPIErrorResponse(400, R"({"error":{"code":"unauthorized_client"}})"),
                             {"unauthorized_client"}));
}

TEST(GraphErrorPredicates, SeeThroughWrapping) {
  pellix::Error login = ParseLoginErrorResponse(503, R"({"error":"temporarily_unavailable"})");
  // Each Wrap puts its own text in front of the message, while the login value stays reachable
  // below three levels.
  pellix::Error wrapped =
      pellix::Wrap(pellix::Wrap(pellix::Wrap(login, "get access token failed"), "apply auth failed"), "request failed");
  EXPECT_EQ(wrapped.message(),
            "request failed: apply auth failed: get access token failed: LoginError(503): temporarily_unavailable");
  EXPECT_TRUE(HasLoginError(wrapped, {"temporarily_unavailable"}));
  EXPECT_TRUE(HasStatusCode(wrapped, {503}));

  pellix::Error conflict =
      pellix::Wrap(ParseGraphAPIErrorResponse(409, R"({"error":{"code":"nameAlreadyExists","message":"m"}})"), "restore");
  EXPECT_TRUE(IsConflictError(conflict));
  EXPECT_TRUE(HasErrorCode(conflict, {"nameAlreadyExists"}));
  // The empty body gives an unexpected error that still carries 404, so this is a comparison of
  // statuses rather than a lookup that found nothing.
  EXPECT_FALSE(IsConflictError(ParseGraphAPIErrorResponse(404, "")));
  // An error with no typed value in its chain has no status to match.
  EXPECT_FALSE(HasStatusCode(pellix::Error("plain"), {500}));
}

}  // namespace
}  // namespace tavix::msgraph
