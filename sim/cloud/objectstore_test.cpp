// The object store's check of what a client sends, with signatures checked: a request
// signed with the accepted key's secret over what was sent is served; another secret,
// another key id, a body that is not the one signed, a date outside the signature's scope
// and a signature that leaves the host out are refused. A delimited native listing gives
// one folder entry for what lies deeper.
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/xqs/b2/s3wire.h"
#include "sim/cloud/objectstore.h"

namespace tavsim::cloud {
namespace {

namespace b2 = tavix::xqs::b2;

// The first eight characters are the day, which Put() below cuts out with substr(0, 8) to find the
// scope in the signed header.
constexpr const char* kDate = "20270101T120000Z";

// The defaults match the key the signature test gives to Accept(), so a case that overrides one
// field differs from a good request in that field alone.
struct Signing {
  std::string key_id = "kid-1";
  std::string secret = "s3cret";
  std::string date = kDate;
  std::string scope_date = "20270101";
  bool sign_host = true;
};

// A PUT of `body` to "/bkt/dir/a%20b.txt?x=1", signed as `s` says over `signed_body`.
RawRequest Put(const Signing& s, const std::string& body, const std::string& signed_body) {
  RawRequest r;
  r.method = "PUT";
  r.target = "/bkt/dir/a%20b.txt?x=1";
  r.body = body;
  b2::SigV4Input in;
  in.method = "PUT";
  // The path stays percent-encoded here, as in r.target, and the query is given apart from it; a
  // change to the target has to be repeated in both fields.
  in.canonical_uri = "/bkt/dir/a%20b.txt";
  in.query = {{"x", "1"}};
  // The hash is of signed_body, while r.body carries body. With "hello" signed and "hellO" sent,
  // the signature fits the headers and just the hash disagrees with the content.
  in.payload_hash = b2::SHA256Hex(signed_body);
  in.access_key = s.key_id;
  in.secret_key = s.secret;
  in.region = "us-east-1";
  in.amz_date = s.date;
  if (s.sign_host) in.headers["host"] = "127.0.0.1:9";
  in.headers["x-amz-date"] = s.date;
  in.headers["x-amz-content-sha256"] = in.payload_hash;
  std::string auth = b2::SignV4(in);
  // The scope is swapped after signing, so the signature still belongs to the old day. For
  // scope_date "20261231" the first "20270101" in the header is overwritten in place, both being
  // eight characters long, while x-amz-date keeps its value.
  if (s.scope_date != s.date.substr(0, 8)) {
    const auto at = auth.find(s.date.substr(0, 8));
    auth.replace(at, 8, s.scope_date);
  }
  // Host is sent even when sign_host is false, so that case tests a header left out of the
  // signature rather than one missing from the request.
  r.headers.Add("Host", "127.0.0.1:9");
  r.headers.Add("x-amz-date", s.date);
  r.headers.Add("x-amz-content-sha256", in.payload_hash);
  r.headers.Add("Content-Length", std::to_string(body.size()));
  r.headers.Add("Authorization", auth);
  return r;
}

int Status(const std::string& reply) { return std::atoi(reply.c_str() + reply.find(' ') + 1); }

TEST(ObjectStoreSignatures, OnlyWhatTheAcceptedSecretSignedIsServed) {
  struct Case {
    std::string name;
    Signing signing;
    std::string body, signed_body;
    int want;
    std::string code;
  };
  const std::vector<Case> cases{
      {"signed as sent", {}, "hello", "hello", 200, ""},
      {"another secret", {.secret = "guess"}, "hello", "hello", 403, "SignatureDoesNotMatch"},
      {"another key id", {.key_id = "kid-2"}, "hello", "hello", 401, "Unauthorized"},
      {"body changed on the way", {}, "hellO", "hello", 400, "XAmzContentSHA256Mismatch"},
      {"date outside the scope", {.scope_date = "20261231"}, "hello", "hello", 403, "SignatureDoesNotMatch"},
      {"host not signed", {.sign_host = false}, "hello", "hello", 403, "AccessDenied"},
  };
  for (const auto& c : cases) {
    // Each case gets its own store, so the object written by the accepted request cannot show up
    // in the check of a refused one.
    ObjectStore store;
    store.bucket = "bkt";
    store.check_signatures = true;
    store.Accept("kid-1", "s3cret");
    const std::string reply = store.Handle(Put(c.signing, c.body, c.signed_body));
    EXPECT_EQ(Status(reply), c.want) << c.name << ": " << reply;
    if (!c.code.empty()) {
      EXPECT_NE(reply.find("<Code>" + c.code + "</Code>"), std::string::npos) << c.name << ": " << reply;
    }
    // The map is guarded by the store's mutex. The key is looked up in decoded form, "a%20b.txt"
    // having become "a b.txt", and a refused request must have left no object behind.
    std::lock_guard lock(store.mu);
    EXPECT_EQ(store.objects.contains("dir/a b.txt"), c.want == 200) << c.name;
  }
}

// Of the six names, "p/sub/x" and "p/sub/y" fold into "p/sub/", "p/u/v" becomes "p/u/", and "q/z"
// falls outside the prefix. Two entries per page make the four results span pages, so folding is
// tested across a page boundary too.
TEST(ObjectStoreNativeListing, DeeperNamesAreOneFolderEntry) {
  ObjectStore store;
  for (const char* k : {"p/a", "p/sub/x", "p/sub/y", "p/t", "p/u/v", "q/z"}) store.Put(k, "1");
  RawRequest auth;
  auth.method = "GET";
  auth.target = "/b2api/v2/b2_authorize_account";
  auth.headers.Add("Authorization", "Basic " + b2::Base64("kid:secret"));
  const std::string authorized = store.Handle(auth);
  ASSERT_EQ(Status(authorized), 200) << authorized;
  const auto token = boost::json::parse(authorized.substr(authorized.find("\r\n\r\n") + 4)).at("authorizationToken");

  std::vector<std::string> names;
  std::optional<std::string> start;
  // The bound of ten ends the loop even if the listing kept handing out a next name; the final
  // comparison would then fail instead of the test hanging.
  for (int page = 0; page < 10; ++page) {
    boost::json::object q{{"prefix", "p/"}, {"delimiter", "/"}, {"maxFileCount", 2}};
    if (start) q["startFileName"] = *start;
    RawRequest list;
    list.method = "POST";
    list.target = "/b2api/v2/b2_list_file_names";
    list.headers.Add("Authorization", std::string(token.as_string()));
    list.body = boost::json::serialize(q);
    const std::string reply = store.Handle(list);
    ASSERT_EQ(Status(reply), 200) << reply;
    const auto v = boost::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    for (const auto& f : v.at("files").as_array()) names.emplace_back(f.at("fileName").as_string());
    if (v.at("nextFileName").is_null()) break;
    start = std::string(v.at("nextFileName").as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"p/a", "p/sub/", "p/t", "p/u/"}));
}

}  // namespace
}  // namespace tavsim::cloud
