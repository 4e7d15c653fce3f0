#include "pkg/protect/msgraph/mail.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/msgraph/codec.h"
#include "pkg/protect/msgraph/fake_graph_test.h"

namespace tavix::msgraph {
namespace {

using testing::Bg;
using testing::FakeGraph;
using testing::JSONReply;
using testing::PathOf;
using testing::QueryOf;
using testing::RawRequest;

TEST(GraphMailbox, RequestPathsOnBothVersions) {
  FakeGraph g([](const RawRequest&) { return JSONReply(200, R"({"id":"x","value":[]})"); });
  Client client = g.NewBearerClient();
  MailboxClient mb = client.UserMailbox("u1");
  auto page = [&](auto req) { ASSERT_TRUE(req.Next(Bg()).has_value()); };
  auto run = [&](auto req) { ASSERT_TRUE(req.Exec(Bg()).has_value()); };
  page(mb.GetMailFoldersDelta());
  page(mb.GetMessagesDelta("f1"));
  run(mb.GetMessage("m1"));
  run(mb.GetMailFolder("f1"));
  run(mb.GetMailFolderBeta("f1"));
  page(mb.ListMailFolders());
  page(mb.ListMessages("f1"));
  page(mb.GetChildFolders("f1"));
  const char* want[] = {
      "/v1.0/users/u1/mailFolders/delta",       "/v1.0/users/u1/mailFolders/f1/messages/delta",
      "/v1.0/users/u1/messages/m1",             "/v1.0/users/u1/mailFolders/f1",
      "/beta/users/u1/mailFolders/f1",          "/v1.0/users/u1/mailFolders",
      "/v1.0/users/u1/mailFolders/f1/messages", "/v1.0/users/u1/mailFolders/f1/childFolders",
  };
  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), std::size(want));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target, want[i]) << i;
    EXPECT_EQ(reqs[i].headers.Get("Authorization"), "Bearer tok") << i;
  }
}

TEST(GraphMailbox, StoredDeltaLinkReplacesTheFirstAddress) {
  FakeGraph g([](const RawRequest&) { return JSONReply(200, R"({"value":[]})"); });
  MailboxClient mb = g.NewBearerClient().UserMailbox("u1");
  auto req = mb.GetMessagesDelta("f1");
  req.ReplaceURL(g.server.URL() + "/v1.0/users/u1/mailFolders/f1/messages/delta?$deltatoken=zz");
  req.WithSelect("id");
  ASSERT_TRUE(req.Next(Bg()).has_value());
  EXPECT_EQ(g.server.requests()[0].target, "/v1.0/users/u1/mailFolders/f1/messages/delta?$deltatoken=zz&%24select=id");
}

TEST(GraphMailbox, RemovedItemsDecodeAsDeleted) {
  FakeGraph g([](const RawRequest&) {
    return JSONReply(200, R"({"value":[{"id":"m1","@removed":{}},{"id":"m2","subject":"hi","isRead":true,
      "receivedDateTime":"2024-03-01T08:00:00Z","from":{"emailAddress":{"name":"A","address":"a@x"}},
      "toRecipients":[{"emailAddress":{"address":"b@x"}}],"flag":{"flagStatus":"flagged"},"@odata.etag":"W/\"1\""}]})");
  });
  auto page = g.NewBearerClient().UserMailbox("u1").GetMessagesDelta("f").Next(Bg());
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->value.size(), 2u);
  EXPECT_TRUE(page->value[0].data.IsDeleted());
  const Message& m = page->value[1].data;
  EXPECT_FALSE(m.IsDeleted());
  EXPECT_EQ(m.subject, "hi");
  EXPECT_TRUE(m.is_read);
  EXPECT_EQ(m.from->email_address.address, "a@x");
  EXPECT_EQ(m.to_recipients.at(0).email_address.address, "b@x");
  EXPECT_EQ(m.flag->flag_status, "flagged");
  EXPECT_EQ(m.odata_etag, "W/\"1\"");
  EXPECT_EQ(FormatTime(m.received_date_time), "2024-03-01T08:00:00Z");
  MailFolder f;
  ASSERT_TRUE(FromJSON(boost::json::parse(R"({"id":"f","@removed":{"reason":"deleted"}})"), f).has_value());
  EXPECT_TRUE(f.IsDeleted());
}

TEST(GraphMailbox, ContentCreationAndDeletion) {
  const std::string mime = "Subject: hi\r\n\r\nbody\xff";
  FakeGraph g([&](const RawRequest& r) {
    if (PathOf(r).ends_with("/$value")) return JSONReply(200, mime);
    if (r.method == "DELETE") return JSONReply(404, R"({"error":{"code":"ErrorItemNotFound","message":"gone"}})");
    if (PathOf(r).ends_with("/messages")) return JSONReply(201, R"({"id":"new","parentFolderId":"drafts"})");
    return JSONReply(201, R"({"id":"folder","displayName":"Restored"})");
  });
  MailboxClient mb = g.NewBearerClient().UserMailbox("u1");
  auto content = mb.GetMessageContent(Bg(), "m1");
  ASSERT_TRUE(content.has_value()) << content.error().message();
  std::string got(64, '\0');
  auto n = (*content)->Read(std::span<char>(got.data(), got.size()));
  ASSERT_TRUE(n.has_value());
  got.resize(*n);
  EXPECT_EQ(got, mime);
  EXPECT_TRUE((*content)->Close().has_value());

  auto created = mb.CreateMessage(Bg(), mime);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->id, "new");
  auto deleted = mb.DeleteMessage(Bg(), "m1");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(HasErrorCode(deleted.error(), {"ErrorItemNotFound"}));
  ASSERT_TRUE(mb.CreateMailFolder(Bg(), "Restored", "").has_value());
  ASSERT_TRUE(mb.CreateMailFolder(Bg(), "Restored", "parent").has_value());

  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(PathOf(reqs[0]), "/v1.0/users/u1/messages/m1/$value");
  EXPECT_EQ(reqs[1].target, "/v1.0/users/u1/messages");
  EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(reqs[1].body, codec::Base64Std(mime));  // the Base64 text itself, not a JSON string
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[3].target, "/v1.0/users/u1/mailFolders");
  EXPECT_EQ(reqs[4].target, "/v1.0/users/u1/mailFolders/parent/childFolders");
  EXPECT_EQ(boost::json::parse(reqs[4].body), boost::json::parse(R"({"displayName":"Restored"})"));
  EXPECT_EQ(reqs[4].headers.Get("Content-Type"), "application/json");
}

TEST(GraphMailbox, ContentFailuresKeepTheirKind) {
  FakeGraph g([](const RawRequest& r) {
    if (PathOf(r).ends_with("/$value")) return JSONReply(500, R"({"error":{"code":"ErrorMimeContentConversionFailed","message":"m"}})");
    return JSONReply(201, "not json");
  });
  MailboxClient mb = g.NewBearerClient().UserMailbox("u1");
  auto content = mb.GetMessageContent(Bg(), "m1");
  ASSERT_FALSE(content.has_value());
  EXPECT_TRUE(HasErrorCode(content.error(), {"ErrorMimeContentConversionFailed"}));
  auto created = mb.CreateMessage(Bg(), "x");
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().message().starts_with("unmarshal response body failed: ")) << created.error().message();
}

TEST(GraphExchangeMail, ExportAndImport) {
  std::string base;
  FakeGraph g([&](const RawRequest& r) {
    const std::string path = PathOf(r);
    if (path.ends_with("/exportItems")) {
      return JSONReply(200, R"({"value":[{"itemId":"i1","changeKey":"c1","data":"AAEC"}]})");
    }
    if (path.ends_with("/createImportSession")) {
      return JSONReply(200, fmt::format(R"({{"importUrl":"{}/import/s?auth=x","expirationDateTime":"t"}})", base));
    }
    return JSONReply(200, R"({"itemId":"new","changeKey":"ck"})");
  });
  base = g.server.URL();
  MailClient mail = g.NewBearerClient().UserMail("box@x");
  auto exported = mail.ExportItems(Bg(), {"i1", "i2"});
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  EXPECT_EQ(exported->value.at(0).data, "AAEC");
  auto session = mail.CreateImportSession(Bg());
  ASSERT_TRUE(session.has_value());
  auto created = mail.ImportItem(Bg(), session->import_url, "f1", "AAEC", "create", "ignored", "ignored");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->item_id, "new");
  ASSERT_TRUE(mail.ImportItem(Bg(), session->import_url, "f1", "AAEC", "update", "", "").has_value());

  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/beta/admin/exchange/mailboxes/box@x/exportItems");
  EXPECT_EQ(reqs[0].headers.Get("X-AnchorMailbox"), "box@x");
  EXPECT_EQ(boost::json::parse(reqs[0].body), boost::json::parse(R"({"itemIds":["i1","i2"]})"));
  EXPECT_EQ(reqs[1].target, "/beta/admin/exchange/mailboxes/box@x/createImportSession");
  EXPECT_EQ(reqs[1].headers.Get("X-AnchorMailbox"), "box@x");
  EXPECT_EQ(reqs[2].target, "/import/s?auth=x");
  EXPECT_FALSE(reqs[2].headers.Has("Authorization"));
  EXPECT_EQ(boost::json::parse(reqs[2].body), boost::json::parse(R"({"FolderId":"f1","Data":"AAEC","Mode":"create"})"));
  EXPECT_EQ(boost::json::parse(reqs[3].body),
            boost::json::parse(R"({"FolderId":"f1","Data":"AAEC","Mode":"update","ItemId":"","ChangeKey":""})"));
}

// ---- Applications ----

TEST(GraphApplications, RegistrationCalls) {
  FakeGraph g([](const RawRequest& r) {
    const std::string path = PathOf(r);
    if (path == "/v1.0/servicePrincipals" && r.method == "GET") {
      return JSONReply(200, R"({"value":[{"id":"graph-sp","appId":"00000003-0000-0000-c000-000000000000","appRoles":[
        {"id":"r0","value":"User.Read.All","isEnabled":false},{"id":"r1","value":"User.Read.All","isEnabled":true}]}]})");
    }
    if (path == "/v1.0/applications" && r.method == "POST") {
      return JSONReply(201, R"({"id":"app-obj","appId":"app-1","displayName":"D","keyCredentials":[{"keyId":"k1","key":"AQI="}]})");
    }
    if (path.ends_with("/addPassword")) return JSONReply(200, R"({"keyId":"k2","secretText":"shh"})");
    if (path.ends_with("/appRoleAssignments")) return JSONReply(200, R"({"value":[{"id":"a1","appRoleId":"r1"}],"@odata.nextLink":"http://unused.example/x"})");
    if (path.ends_with("/appRoleAssignedTo")) return JSONReply(201, R"({"id":"grant","appRoleId":"r1"})");
    if (r.method == "DELETE" || path.ends_with("/removePassword")) return JSONReply(204, "");
    return JSONReply(201, R"({"id":"sp-new","appId":"app-1"})");
  });
  Client client = g.NewBearerClient();
  auto sp = client.GetMicrosoftGraphServicePrincipal(Bg());
  ASSERT_TRUE(sp.has_value()) << sp.error().message();
  auto role = FindAppRoleByValue(*sp, "User.Read.All");
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(role->id, "r1");  // the enabled one
  EXPECT_FALSE(FindAppRoleByValue(*sp, "Mail.ReadWrite").has_value());

  Application app;
  app.display_name = "Tavix Drive M365 Backup";
  app.sign_in_audience = "AzureADMyOrg";
  app.required_resource_access.push_back({std::string(kGraphAppID), {{"r1", "Role"}}});
  KeyCredential key;
  key.type = "AsymmetricX509Cert";
  key.usage = "Verify";
  key.key = std::string("\x01\x02\x03", 3);
  key.custom_key_identifier = std::string("\xff\x00", 2);
  key.end_date_time = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + std::chrono::hours(3);
  app.key_credentials.push_back(key);
  auto created = client.CreateApplication(Bg(), app);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->app_id, "app-1");
  EXPECT_EQ(created->key_credentials.at(0).key, std::string("\x01\x02", 2));
  ASSERT_TRUE(client.CreateServicePrincipal(Bg(), "app-1").has_value());
  ASSERT_TRUE(client.GrantAppRole(Bg(), "graph-sp", "sp-new", "r1").has_value());
  auto grants = client.ListAppRoleAssignments(Bg(), "sp-new");
  ASSERT_TRUE(grants.has_value());
  EXPECT_EQ(grants->size(), 1u);
  PasswordCredential cred;
  cred.display_name = "Tavix Drive Backup Secret (Ann)";
  auto secret = client.AddPassword(Bg(), "app-obj", cred);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->secret_text, "shh");
  ASSERT_TRUE(client.RemovePassword(Bg(), "app-obj", "k2").has_value());
  ASSERT_TRUE(client.DeleteApplication(Bg(), "app-obj").has_value());

  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), 8u);  // no further page of the grants was read
  EXPECT_EQ(reqs[0].target, "/v1.0/servicePrincipals?%24filter=appId%20eq%20%2700000003-0000-0000-c000-000000000000%27");
  const std::string want_app = R"({"displayName":"Tavix Drive M365 Backup",
    "signInAudience":"AzureADMyOrg",
    "requiredResourceAccess":[{"resourceAppId":"00000003-0000-0000-c000-000000000000","resourceAccess":[{"id":"r1","type":"Role"}]}],
    "keyCredentials":[{"customKeyIdentifier":"/wA=","endDateTime":"2030-01-02T03:00:00Z","key":"AQID","type":"AsymmetricX509Cert","usage":"Verify"}]})";
  EXPECT_EQ(boost::json::parse(reqs[1].body), boost::json::parse(want_app));
  EXPECT_EQ(boost::json::parse(reqs[2].body), boost::json::parse(R"({"appId":"app-1"})"));
  EXPECT_EQ(reqs[3].target, "/v1.0/servicePrincipals/graph-sp/appRoleAssignedTo");
  EXPECT_EQ(boost::json::parse(reqs[3].body),
            boost::json::parse(R"({"principalId":"sp-new","resourceId":"graph-sp","appRoleId":"r1"})"));
  EXPECT_EQ(reqs[4].target, "/v1.0/servicePrincipals/sp-new/appRoleAssignments");
  EXPECT_EQ(boost::json::parse(reqs[5].body),
            boost::json::parse(R"J({"passwordCredential":{"displayName":"Tavix Drive Backup Secret (Ann)"}})J"));
  EXPECT_EQ(boost::json::parse(reqs[6].body), boost::json::parse(R"({"keyId":"k2"})"));
  EXPECT_EQ(reqs[7].method, "DELETE");
  EXPECT_EQ(reqs[7].target, "/v1.0/applications/app-obj");
}

TEST(GraphApplications, FailuresKeepTheGraphErrorAndNameMissingPrincipal) {
  FakeGraph g([](const RawRequest& r) {
    if (r.method == "GET") return JSONReply(200, R"({"value":[]})");
    return JSONReply(400, R"({"error":{"code":"CredentialInvalidLifetimeAsPerAppPolicy","message":"too long"}})");
  });
  Client client = g.NewBearerClient();
  auto sp = client.GetMicrosoftGraphServicePrincipal(Bg());
  ASSERT_FALSE(sp.has_value());
  EXPECT_EQ(sp.error().message(), "microsoft Graph service principal not found");
  auto app = client.CreateApplication(Bg(), Application{.display_name = "x"});
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(HasErrorCode(app.error(), {"CredentialInvalidLifetimeAsPerAppPolicy"}));
  EXPECT_EQ(app.error().message(), "GraphAPIError(400): [CredentialInvalidLifetimeAsPerAppPolicy] too long");
}

}  // namespace
}  // namespace tavix::msgraph
