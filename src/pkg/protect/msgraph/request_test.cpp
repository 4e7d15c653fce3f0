#include "pkg/protect/msgraph/request.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/msgraph/fake_graph_test.h"

namespace tavix::msgraph {
namespace {

using testing::Bg;
using testing::FakeGraph;
using testing::JSONReply;
using testing::PathOf;
using testing::QueryOf;
using testing::RawRequest;

TEST(GraphCollectionPaging, FollowsNextLinksToTheDeltaLink) {
  std::string base;
  FakeGraph g([&](const RawRequest& r) {
    const std::string path = PathOf(r);
    if (path == "/v1.0/users/delta" && QueryOf(r).starts_with("%24select")) {
      return JSONReply(200, R"({"@odata.context":"ctx","value":[{"id":"u1","displayName":"A"}],"@odata.nextLink":")" +
                                base + R"(/v1.0/users/delta?$skiptoken=p2"})");
    }
    if (QueryOf(r) == "$skiptoken=p2") {
      return JSONReply(200, R"({"value":[],"@odata.nextLink":")" + base + R"(/v1.0/users/delta?$skiptoken=p3"})");
    }
    if (QueryOf(r) == "$skiptoken=p3") {
      return JSONReply(200, R"({"value":[{"id":"u2","@removed":{"reason":"deleted"}}],"@odata.deltaLink":")" + base +
                                R"(/v1.0/users/delta?$deltatoken=d1"})");
    }
    return JSONReply(404, "{}");
  });
  base = g.server.URL();
  Client client = g.NewBearerClient();
  auto req = client.GetUsersDelta("");
  req.WithSelect("id,displayName,userPrincipalName,userType").WithTop(500).WithHeader("prefer", "return=minimal");

  auto p1 = req.Next(Bg());
  ASSERT_TRUE(p1.has_value()) << p1.error().message();
  ASSERT_EQ(p1->value.size(), 1u);
  EXPECT_EQ(p1->value[0].data.id, "u1");
  EXPECT_TRUE(p1->HasNextPage());
  EXPECT_FALSE(p1->HasDeltaLink());
  EXPECT_EQ(p1->odata.context, "ctx");

  auto p2 = req.Next(Bg());
  ASSERT_TRUE(p2.has_value()) << p2.error().message();
  EXPECT_TRUE(p2->value.empty());

  auto p3 = req.Next(Bg());
  ASSERT_TRUE(p3.has_value()) << p3.error().message();
  ASSERT_EQ(p3->value.size(), 1u);
  EXPECT_TRUE(p3->value[0].data.IsRemoved());
  EXPECT_FALSE(p1->value[0].data.IsRemoved());
  EXPECT_FALSE(p3->HasNextPage());
  EXPECT_EQ(p3->odata.delta_link, base + "/v1.0/users/delta?$deltatoken=d1");

  for (int i = 0; i < 2; ++i) {
    auto end = req.Next(Bg());
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(pellix::Is(end.error(), kErrEndOfPagination));
    EXPECT_EQ(end.error().message(), "end of pagination");
  }

  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), 3u);  // nothing was sent after the last page
  EXPECT_EQ(QueryOf(reqs[0]), "%24select=id%2CdisplayName%2CuserPrincipalName%2CuserType&%24top=500");
  EXPECT_EQ(QueryOf(reqs[1]), "$skiptoken=p2");  // next links as received, no options
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.Get("Prefer"), "return=minimal");
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer tok");
  }
}

TEST(GraphCollectionPaging, StoredDeltaLinkIsRequestedAsIsWithOptionsAppended) {
  FakeGraph g([](const RawRequest&) { return JSONReply(200, R"({"value":[]})"); });
  Client client = g.NewBearerClient();
  auto req = client.GetUsersDelta(g.server.URL() + "/v1.0/users/delta?$deltatoken=abc%3D");
  req.WithSelect("id").WithTop(500);
  ASSERT_TRUE(req.Next(Bg()).has_value());
  EXPECT_EQ(g.server.requests()[0].target, "/v1.0/users/delta?$deltatoken=abc%3D&%24select=id&%24top=500");
}

// A next or delta link naming another host than the client's base must not receive the
// bearer token: the request is refused before anything is sent, and not retried.
TEST(GraphCollectionPaging, LinksToAnotherHostAreRefusedWithoutTheToken) {
  testing::TestServer other([](const RawRequest&) { return JSONReply(200, R"({"value":[]})"); });
  const std::string other_host = other.URL().substr(std::string_view("http://").size());
  struct Case {
    std::string name;
    std::function<std::string(const std::string& graph_host)> link;
    std::string refused_host;
  };
  const std::vector<Case> cases = {
      {"another server", [&](const std::string&) { return other.URL() + "/v1.0/users?$skiptoken=s1"; }, other.URL()},
      {"the Graph host as user name",
       [&](const std::string& h) { return "http://" + h + "@" + other_host + "/v1.0/users?$skiptoken=s1"; }, ""},
      {"another scheme", [&](const std::string& h) { return "https://" + h + "/v1.0/users?$skiptoken=s1"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string link;
    FakeGraph g([&](const RawRequest&) {
      return JSONReply(200, R"({"value":[{"id":"u1"}],"@odata.nextLink":")" + link + R"("})");
    });
    const std::string graph_host = g.server.URL().substr(std::string_view("http://").size());
    link = c.link(graph_host);
    Client client = g.NewBearerClient("secret-token");
    client.SetRetryPolicy(std::make_shared<testing::NoWaitRetryPolicy>());
    auto req = client.GetUsers();
    auto first = req.Next(Bg());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = req.Next(Bg());
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(pellix::Is(second.error(), kErrForeignHost)) << second.error().message();
    EXPECT_TRUE(second.error().message().starts_with("request failed: refusing to send the Graph token to another host: "))
        << second.error().message();
    if (!c.refused_host.empty()) {
      EXPECT_NE(second.error().message().find(c.refused_host), std::string::npos);
    }
    EXPECT_EQ(second.error().message().find("s1"), std::string::npos) << "the link's query stays out of the text";
    EXPECT_EQ(g.server.requests().size(), 1u);
    EXPECT_TRUE(other.requests().empty());
  }
}

TEST(GraphCollectionPaging, StoredDeltaLinksToAnotherHostAreRefused) {
  testing::TestServer other([](const RawRequest&) { return JSONReply(200, R"({"value":[]})"); });
  FakeGraph g([](const RawRequest&) { return JSONReply(200, R"({"value":[]})"); });
  Client client = g.NewBearerClient("secret-token");
  const std::string foreign = other.URL() + "/v1.0/users/delta?$deltatoken=d1";
  auto users = client.GetUsersDelta(foreign).Next(Bg());
  ASSERT_FALSE(users.has_value());
  EXPECT_TRUE(pellix::Is(users.error(), kErrForeignHost));
  auto items = client.UserDrive("u1").GetRootDelta(other.URL() + "/v1.0/drives/d/root/delta?token=t").Next(Bg());
  ASSERT_FALSE(items.has_value());
  EXPECT_TRUE(pellix::Is(items.error(), kErrForeignHost));
  auto replaced = client.UserMailbox("u1").GetMailFoldersDelta();
  replaced.ReplaceURL(foreign);
  auto folders = replaced.Next(Bg());
  ASSERT_FALSE(folders.has_value());
  EXPECT_TRUE(pellix::Is(folders.error(), kErrForeignHost));
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(g.server.requests().empty());
  // The same links on the Graph host are followed.
  EXPECT_TRUE(client.GetUsersDelta(g.server.URL() + "/v1.0/users/delta?$deltatoken=d1").Next(Bg()).has_value());
  ASSERT_EQ(g.server.requests().size(), 1u);
  EXPECT_EQ(g.server.requests()[0].headers.Get("Authorization"), "Bearer secret-token");
}

TEST(GraphCollectionPaging, OptionsReplaceEarlierValues) {
  FakeGraph g([](const RawRequest&) { return JSONReply(200, R"({"value":[]})"); });
  Client client = g.NewBearerClient();
  auto req = client.GetUsers();
  req.WithSelect("a").WithSelect("b").WithTop(0).WithFilter("x eq 'y'").WithOrderBy("name").WithQuery("k", "v")
      .WithEventualConsistencyLevel();
  ASSERT_TRUE(req.Next(Bg()).has_value());
  const auto r = g.server.requests()[0];
  EXPECT_EQ(PathOf(r), "/v1.0/users");
  EXPECT_EQ(QueryOf(r), "%24filter=x%20eq%20%27y%27&%24orderby=name&%24select=b&%24top=0&k=v");
  EXPECT_EQ(r.headers.Get("ConsistencyLevel"), "eventual");
}

TEST(GraphCollectionPaging, FailedPageIsAskedForAgain) {
  std::atomic<int> n{0};
  FakeGraph g([&](const RawRequest&) {
    return n++ == 0 ? JSONReply(429, R"({"error":{"code":"TooManyRequests","message":"slow"}})")
                    : JSONReply(200, R"({"value":[{"id":"u1"}]})");
  });
  Client client = g.NewBearerClient();
  auto req = client.GetUsers();
  req.WithTop(5);
  auto first = req.Next(Bg());
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(HasStatusCode(first.error(), {429}));
  EXPECT_TRUE(HasErrorCode(first.error(), {"TooManyRequests"}));
  EXPECT_EQ(first.error().message(), "GraphAPIError(429): [TooManyRequests] slow");
  auto again = req.Next(Bg());
  ASSERT_TRUE(again.has_value());
  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, reqs[1].target);
}

TEST(GraphItemRequests, KeepTheExactBytesOfEachItem) {
  const std::string item1 = R"({ "id" : "a",  "name":"x.txt","size":5, "file":{}, "unknown":{"deep":[1,2,{"q":"]"}]} })";
  const std::string item2 = R"({"id":"b","name":"\"quoted\" \u00e9","folder":{"childCount":2},"deleted":{}})";
  FakeGraph g([&](const RawRequest& r) {
    if (PathOf(r).ends_with("/children")) return JSONReply(200, "{\"value\" : [ " + item1 + " ,\n" + item2 + "] }");
    return JSONReply(200, item1);
  });
  Client client = g.NewBearerClient();
  auto page = client.UserDrive("u1").ListChildren("root").Next(Bg());
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->value.size(), 2u);
  EXPECT_EQ(page->value[0].JSONString(), item1);
  EXPECT_EQ(page->value[1].JSONString(), item2);
  EXPECT_TRUE(page->value[0].data.IsFile());
  EXPECT_EQ(page->value[0].data.size, 5);
  EXPECT_TRUE(page->value[1].data.IsFolder());
  EXPECT_TRUE(page->value[1].data.IsDeleted());
  EXPECT_EQ(page->value[1].data.name, "\"quoted\" \xc3\xa9");

  auto one = client.UserDrive("u1").GetItem("a").WithSelect("id,name").WithPermissions().Exec(Bg());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->JSONString(), item1);
  EXPECT_EQ(QueryOf(g.server.requests().back()), "%24expand=permissions&%24select=id%2Cname");
}

TEST(GraphItemRequests, LyingOrMalformedAnswersAreErrors) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"not JSON", "<html>ok</html>"},
      {"truncated", R"({"value":[{"id":"a"})"},
      {"not an object", "[1,2]"},
      {"value not a list", R"({"value":{"id":"a"}})"},
      {"value twice", R"({"value":[],"value":[{"id":"a"}]})"},
      {"item not an object", R"({"value":["a"]})"},
      {"size of the wrong kind", R"({"value":[{"id":"a","size":"big"}]})"},
      {"next link of the wrong kind", R"({"value":[],"@odata.nextLink":5})"},
      {"file facet of the wrong kind", R"({"value":[{"id":"a","file":true}]})"},
      {"bad time", R"({"value":[{"id":"a","lastModifiedDateTime":"yesterday"}]})"},
      {"count not a number", R"({"value":[],"@odata.count":"3"})"},
      {"deep nesting", nullptr},
  };
  std::string deep = R"({"value":[)" + std::string(2000, '[') + std::string(2000, ']') + "]}";
  for (const auto& c : cases) {
    const std::string body = c.body != nullptr ? c.body : deep;
    FakeGraph g([&](const RawRequest&) { return JSONReply(200, body); });
    Client client = g.NewBearerClient();
    auto req = client.UserDrive("u").GetRootDelta("");
    auto page = req.Next(Bg());
    ASSERT_FALSE(page.has_value()) << c.name;
    EXPECT_TRUE(page.error().message().starts_with("request failed: unmarshal response body failed: "))
        << c.name << ": " << page.error().message();
    EXPECT_FALSE(req.Exhausted()) << c.name;
  }
}

TEST(GraphItemRequests, ErrorAnswersKeepStatusAndBody) {
  FakeGraph g([](const RawRequest&) { return JSONReply(502, "<html>proxy</html>"); });
  Client client = g.NewBearerClient();
  auto org = client.GetOrganization("t1").Exec(Bg());
  ASSERT_FALSE(org.has_value());
  EXPECT_EQ(org.error().message(), "UnexpectedAPIError(502): <html>proxy</html>");
  EXPECT_TRUE(HasStatusCode(org.error(), {502}));
  EXPECT_EQ(PathOf(g.server.requests()[0]), "/v1.0/organization/t1");

  FakeGraph down([](const RawRequest&) { return std::string(); });  // closes without an answer
  auto lost = down.NewBearerClient().GetUserDrive("u1").Exec(Bg());
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().message().starts_with("request failed: ")) << lost.error().message();
}

TEST(GraphItemRequests, NoContentRequestsSucceedOnAny2xx) {
  std::atomic<int> n{0};
  FakeGraph g([&](const RawRequest&) { return n++ == 0 ? JSONReply(204, "") : JSONReply(404, R"({"error":{"code":"itemNotFound","message":"gone"}})"); });
  DriveClient drive = g.NewBearerClient().UserDrive("u1");
  EXPECT_TRUE(drive.DeleteItem("i1").Exec(Bg()).has_value());
  auto second = drive.DeleteItem("i1").Exec(Bg());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(HasErrorCode(second.error(), {"itemNotFound"}));
  EXPECT_EQ(g.server.requests()[0].method, "DELETE");
  EXPECT_EQ(PathOf(g.server.requests()[0]), "/v1.0/users/u1/drive/items/i1");
}

TEST(GraphArrayElements, SplitsTheListOfAValidObject) {
  auto els = detail::ArrayElements(R"({"a":"value","value":[1, "x,]", {"k":[2]} ,null]})", "value");
  ASSERT_TRUE(els.has_value());
  EXPECT_EQ(*els, (std::vector<std::string_view>{"1", R"("x,]")", R"({"k":[2]})", "null"}));
  auto escaped = detail::ArrayElements(R"({"val\u0075e":[true]})", "value");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->size(), 1u);
  auto absent = detail::ArrayElements(R"({"other":[1]})", "value");
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->empty());
}

}  // namespace
}  // namespace tavix::msgraph
