#include "pkg/protect/msgraph/drive.h"

#include <atomic>
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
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

std::string Content(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

pellix::Result<std::string> ReadAll(ReadCloser& r) {
  std::string out;
  std::vector<char> buf(1 << 20);
  for (;;) {
    PX_ASSIGN_OR_RETURN(std::size_t n, r.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

// A drive of one file: item metadata answers carry its eTag and download address, and
// the download address answers ranges of the content.
struct FileServer {
  std::string content;
  std::string etag = "\"e1\"";
  std::string base;
  // The answer to a range, before the normal one: 0 for the normal answer.
  std::function<int(int range_number)> range_status = [](int) { return 0; };
  std::atomic<int> ranges{0};
  std::atomic<int> item_reads{0};
  std::function<std::string()> next_etag;

  std::string Handle(const RawRequest& r) {
    const std::string path = PathOf(r);
    if (path == "/v1.0/users/u1/drive/items/f1") {
      const int n = item_reads++;
      const std::string tag = (n > 0 && next_etag) ? next_etag() : etag;
      return JSONReply(200, fmt::format(R"({{"eTag":{},"size":{},"@microsoft.graph.downloadUrl":"{}/dl/{}?tempauth=secret"}})",
                                        boost::json::serialize(boost::json::value(tag)), content.size(), base, n));
    }
    if (path == "/v1.0/users/u1/drive/items/f1/content") return JSONReply(200, content);
    if (path.starts_with("/dl/")) {
      const int k = ranges++;
      if (int st = range_status(k); st != 0) return JSONReply(st, R"({"error":{"code":"x","message":"m"}})");
      if (r.headers.Get("If-Match") != etag) return JSONReply(412, R"({"error":{"code":"notMatch","message":"m"}})");
      std::size_t first = 0, last = 0;
      if (std::sscanf(r.headers.Get("Range").c_str(), "bytes=%zu-%zu", &first, &last) != 2) return JSONReply(400, "{}");
      return JSONReply(206, content.substr(first, last - first + 1));
    }
    return JSONReply(404, R"({"error":{"code":"itemNotFound","message":"no"}})");
  }
};

std::vector<std::string> RangeHeaders(const std::vector<RawRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) {
    if (PathOf(r).starts_with("/dl/")) out.push_back(r.headers.Get("Range"));
  }
  return out;
}

TEST(GraphContentReader, SmallFilesInOneRequest) {
  FileServer fs;
  fs.content = Content(1000);
  FakeGraph g([&](const RawRequest& r) { return fs.Handle(r); });
  fs.base = g.server.URL();
  auto reader = g.NewBearerClient().UserDrive("u1").GetItemContentReader(Bg(), "f1", kRangeSize - 1);
  auto got = ReadAll(*reader);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, fs.content);
  EXPECT_TRUE(reader->Close().has_value());
  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(PathOf(reqs[0]), "/v1.0/users/u1/drive/items/f1/content");
}

TEST(GraphContentReader, FailedSmallDownloadFailsTheFirstRead) {
  FakeGraph g([](const RawRequest&) { return JSONReply(404, R"({"error":{"code":"itemNotFound","message":"gone"}})"); });
  auto reader = g.NewBearerClient().UserDrive("u1").GetItemContentReader(Bg(), "f1", 10);
  char buf[8];
  auto r = reader->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(HasErrorCode(r.error(), {"itemNotFound"}));
  EXPECT_TRUE(reader->Close().has_value());
}

TEST(GraphContentReader, LargeFilesInRangesPinnedToTheETag) {
  FileServer fs;
  fs.content = Content(40000000);
  FakeGraph g([&](const RawRequest& r) { return fs.Handle(r); });
  fs.base = g.server.URL();
  auto reader = g.NewBearerClient().UserDrive("u1").GetItemContentReader(Bg(), "f1", kRangeSize);
  auto got = ReadAll(*reader);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(*got == fs.content);
  EXPECT_TRUE(reader->Close().has_value());
  auto reqs = g.server.requests();
  EXPECT_EQ(RangeHeaders(reqs), (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-33554431",
                                                          "bytes=33554432-39999999"}));
  EXPECT_EQ(QueryOf(reqs[0]), "%24select=eTag%2Csize%2Ccontent.downloadUrl");
  for (const auto& r : reqs) {
    if (PathOf(r).starts_with("/dl/")) {
      EXPECT_EQ(r.headers.Get("If-Match"), "\"e1\"");
      EXPECT_FALSE(r.headers.Has("Authorization"));  // the address carries its own authorisation
    } else {
      EXPECT_EQ(r.headers.Get("Authorization"), "Bearer tok");
    }
  }
}

TEST(GraphContentReader, ChangedFileEndsTheDownload) {
  FileServer fs;
  fs.content = Content(kRangeSize + 10);
  FakeGraph g([&](const RawRequest& r) { return fs.Handle(r); });
  fs.base = g.server.URL();
  fs.range_status = [](int k) { return k == 1 ? 412 : 0; };
  auto reader = g.NewBearerClient().UserDrive("u1").GetItemContentReader(Bg(), "f1", kRangeSize + 10);
  auto got = ReadAll(*reader);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(pellix::Is(got.error(), kErrFileModifiedDuringDownload));
  EXPECT_TRUE(HasStatusCode(got.error(), {412}));
  EXPECT_EQ(got.error().message(), "file modified during download: GraphAPIError(412): [x] m");
}

TEST(GraphContentReader, ExpiredAddressIsRefreshedForTheSameFileOnly) {
  for (bool same : {true, false}) {
    FileServer fs;
    fs.content = Content(kRangeSize + 5);
    FakeGraph g([&](const RawRequest& r) { return fs.Handle(r); });
    fs.base = g.server.URL();
    fs.range_status = [](int k) { return k == 0 ? 403 : 0; };
    if (!same) fs.next_etag = [] { return std::string("\"e2\""); };
    auto reader = g.NewBearerClient().UserDrive("u1").GetItemContentReader(Bg(), "f1", kRangeSize + 5);
    auto got = ReadAll(*reader);
    if (same) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(*got == fs.content);
      auto reqs = g.server.requests();
      // The retried range went to the new address.
      std::vector<std::string> dl;
      for (const auto& r : reqs) {
        if (PathOf(r).starts_with("/dl/")) dl.push_back(PathOf(r));
      }
      EXPECT_EQ(dl, (std::vector<std::string>{"/dl/0", "/dl/1", "/dl/1"}));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(pellix::Is(got.error(), kErrFileModifiedDuringDownload));
      EXPECT_EQ(got.error().message(), "file modified during download: etag changed from \"e1\" to \"e2\"");
    }
  }
}

TEST(GraphContentReader, MissingDownloadAddressFailsTheRead) {
  FakeGraph g([](const RawRequest&) { return JSONReply(200, R"({"eTag":"e","size":20000000})"); });
  auto reader = g.NewBearerClient().UserDrive("u1").GetItemContentReader(Bg(), "f1", 20000000);
  char buf[8];
  auto r = reader->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "fetch download url failed: missing download url");
}

TEST(GraphContentReader, ClosingBeforeReadingStopsTheTask) {
  FileServer fs;
  fs.content = Content(3 * kRangeSize);
  FakeGraph g([&](const RawRequest& r) { return fs.Handle(r); });
  fs.base = g.server.URL();
  auto reader = g.NewBearerClient().UserDrive("u1").GetItemContentReader(Bg(), "f1", 3 * kRangeSize);
  EXPECT_TRUE(reader->Close().has_value());  // returns once the task has ended
  EXPECT_TRUE(reader->Close().has_value());
  reader.reset();
  EXPECT_LE(RangeHeaders(g.server.requests()).size(), 2u);
}

// ---- Uploads ----

struct ChunkReader final : Reader {
  explicit ChunkReader(std::string d) : data(std::move(d)) {}
  pellix::Result<std::size_t> Read(std::span<char> buf) override {
    // Hands out odd-sized runs of bytes, so chunks are filled from several reads.
    const std::size_t n = std::min({buf.size(), data.size() - pos, std::size_t{3000001}});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
  std::string data;
  std::size_t pos = 0;
};

TEST(GraphUploadSession, SendsTenMebibyteChunksUntilTheItemArrives) {
  const std::string content = Content(25 * 1024 * 1024);
  std::string base;
  std::atomic<int> chunk{0};
  bool last_gives_item = true;
  FakeGraph g([&](const RawRequest& r) {
    if (PathOf(r).ends_with(":/createUploadSession")) {
      return JSONReply(200, fmt::format(R"({{"uploadUrl":"{}/up/s1?sig=1","expirationDateTime":"x"}})", base));
    }
    const int k = chunk++;
    if (k < 2 || !last_gives_item) return JSONReply(202, R"({"nextExpectedRanges":["x-"]})");
    return JSONReply(201, R"({"id":"new","name":"big.bin","size":26214400})");
  });
  base = g.server.URL();
  DriveClient drive = g.NewBearerClient().UserDrive("u1");
  ChunkReader reader(content);
  auto item = drive.UploadLargeFile(Bg(), "p1", "big file.bin", reader, static_cast<std::int64_t>(content.size()));
  ASSERT_TRUE(item.has_value()) << item.error().message();
  EXPECT_EQ(item->id, "new");
  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(PathOf(reqs[0]), "/v1.0/users/u1/drive/items/p1:/big%20file.bin:/createUploadSession");
  EXPECT_EQ(boost::json::parse(reqs[0].body),
            boost::json::parse(R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})"));
  const char* ranges[] = {"bytes 0-10485759/26214400", "bytes 10485760-20971519/26214400",
                          "bytes 20971520-26214399/26214400"};
  std::string sent;
  for (int i = 0; i < 3; ++i) {
    const auto& r = reqs[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/up/s1?sig=1");
    EXPECT_EQ(r.headers.Get("Content-Range"), ranges[i]);
    EXPECT_FALSE(r.headers.Has("Authorization"));
    sent += r.body;
  }
  EXPECT_EQ(reqs[3].body.size(), 5u * 1024 * 1024);
  EXPECT_TRUE(sent == content);

  // The last chunk answered with 202 again: no item ever arrived.
  chunk = 0;
  last_gives_item = false;
  ChunkReader again(content);
  auto none = drive.UploadLargeFile(Bg(), "root", "f", again, static_cast<std::int64_t>(content.size()), "fail");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "upload chunks: upload completed but no DriveItem returned");
  EXPECT_EQ(PathOf(g.server.requests()[4]), "/v1.0/users/u1/drive/root:/f:/createUploadSession");
}

TEST(GraphUploadSession, ReaderMustSupplyExactlyTheSize) {
  std::string base;
  FakeGraph g([&](const RawRequest& r) {
    if (PathOf(r).ends_with(":/createUploadSession")) {
      return JSONReply(200, fmt::format(R"({{"uploadUrl":"{}/up/s1"}})", base));
    }
    return JSONReply(202, "{}");
  });
  base = g.server.URL();
  DriveClient drive = g.NewBearerClient().UserDrive("u1");
  // Short: fails instead of sending empty chunks for ever.
  ChunkReader short_reader(Content(100));
  auto r = drive.UploadLargeFile(Bg(), "", "f", short_reader, 300);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "upload chunks: read chunk at offset 100: stream ended 200 bytes short");
  // Long: only `size` bytes go out.
  ChunkReader long_reader(Content(500));
  auto l = drive.UploadLargeFile(Bg(), "", "f", long_reader, 300);
  ASSERT_FALSE(l.has_value());
  const auto reqs = g.server.requests();
  EXPECT_EQ(reqs.back().body.size(), 300u);
  EXPECT_EQ(reqs.back().headers.Get("Content-Range"), "bytes 0-299/300");
}

TEST(GraphUploadSession, FailedSessionAndChunkAreNamed) {
  std::string base;
  std::atomic<int> n{0};
  FakeGraph g([&](const RawRequest&) {
    switch (n++) {
      case 0:
        return JSONReply(507, R"({"error":{"code":"quotaLimitReached","message":"full"}})");
      case 1:
        return JSONReply(200, fmt::format(R"({{"uploadUrl":"{}/up/s1"}})", base));
      default:
        return JSONReply(416, R"({"error":{"code":"invalidRange","message":"bad"}})");
    }
  });
  base = g.server.URL();
  DriveClient drive = g.NewBearerClient().UserDrive("u1");
  ChunkReader a(Content(10));
  auto first = drive.UploadLargeFile(Bg(), "", "f", a, 10);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "create upload session: GraphAPIError(507): [quotaLimitReached] full");
  ChunkReader b(Content(10));
  auto second = drive.UploadLargeFile(Bg(), "", "f", b, 10);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "upload chunks: upload chunk 0-9: GraphAPIError(416): [invalidRange] bad");
  EXPECT_TRUE(HasErrorCode(second.error(), {"invalidRange"}));
}

// ---- Paths and bodies ----

TEST(GraphDriveRequests, PathsMethodsAndBodies) {
  FakeGraph g([](const RawRequest& r) {
    if (PathOf(r).ends_with("/invite")) return JSONReply(200, R"({"value":[{"id":"perm1","roles":["write"]}]})");
    return JSONReply(200, R"({"id":"x","value":[]})");
  });
  Client client = g.NewBearerClient();
  DriveClient drive = client.UserDrive("u1");
  auto run = [&](auto req) { ASSERT_TRUE(req.Exec(Bg()).has_value()); };
  auto page = [&](auto req) { ASSERT_TRUE(req.Next(Bg()).has_value()); };
  run(drive.GetItemByPath("a/b/"));
  run(drive.GetItemByPath("/Documents/a b.txt"));
  run(drive.GetItemByPath("/x/../secret"));
  page(drive.ListChildren("root"));
  page(drive.ListChildren(""));
  page(drive.ListChildren("i9"));
  page(drive.GetRootDelta(""));
  page(drive.GetPermissions("i9"));
  run(drive.CreateFolder("", "New"));
  run(drive.CreateFolder("i9", "New", "fail"));
  run(drive.UploadFile("root", "r&d.txt", std::make_shared<MemoryReader>("abc")));
  run(drive.UploadFile("i9", "..", std::make_shared<MemoryReader>("abc"), "rename"));
  run(drive.UpdateItemMetadata("i9", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z"));
  run(client.Drive("d!1").GetDrive());
  run(drive.GetRootItem());
  auto perm = drive.InviteUserByID(Bg(), "i9", "user-7", {"write"}, false);
  ASSERT_TRUE(perm.has_value());
  EXPECT_EQ(perm->id, "perm1");
  ASSERT_TRUE(drive.InviteUserByEmail(Bg(), "i9", "a@b.c", {"read"}, true).has_value());
  ASSERT_TRUE(drive.DeletePermission(Bg(), "i9", "perm1").has_value());

  struct Want {
    const char* method;
    const char* target;
    const char* body;
  };
  const Want want[] = {
      {"GET", "/v1.0/users/u1/drive/root:/a/b", ""},
      {"GET", "/v1.0/users/u1/drive/root:/Documents/a%20b.txt", ""},
      {"GET", "/v1.0/users/u1/drive/root:/x/%2E%2E/secret", ""},
      {"GET", "/v1.0/users/u1/drive/root/children", ""},
      {"GET", "/v1.0/users/u1/drive/root/children", ""},
      {"GET", "/v1.0/users/u1/drive/items/i9/children", ""},
      {"GET", "/v1.0/users/u1/drive/root/delta", ""},
      {"GET", "/v1.0/users/u1/drive/items/i9/permissions", ""},
      {"POST", "/v1.0/users/u1/drive/root/children",
       R"({"@microsoft.graph.conflictBehavior":"rename","name":"New","folder":{}})"},
      {"POST", "/v1.0/users/u1/drive/items/i9/children",
       R"({"@microsoft.graph.conflictBehavior":"fail","name":"New","folder":{}})"},
      {"PUT", "/v1.0/users/u1/drive/root:/r%26d.txt:/content?@microsoft.graph.conflictBehavior=replace", "abc"},
      {"PUT", "/v1.0/users/u1/drive/items/i9:/%2E%2E:/content?@microsoft.graph.conflictBehavior=rename", "abc"},
      {"PATCH", "/v1.0/users/u1/drive/items/i9",
       R"({"fileSystemInfo":{"createdDateTime":"2024-01-01T00:00:00Z","lastModifiedDateTime":"2024-02-01T00:00:00Z"}})"},
      {"GET", "/v1.0/drives/d!1", ""},
      {"GET", "/v1.0/users/u1/drive/root", ""},
      {"POST", "/v1.0/users/u1/drive/items/i9/invite",
       R"({"requireSignIn":true,"sendInvitation":false,"roles":["write"],"recipients":[{"objectId":"user-7"}]})"},
      {"POST", "/v1.0/users/u1/drive/items/i9/invite",
       R"({"requireSignIn":true,"sendInvitation":true,"roles":["read"],"recipients":[{"email":"a@b.c"}]})"},
      {"DELETE", "/v1.0/users/u1/drive/items/i9/permissions/perm1", ""},
  };
  auto reqs = g.server.requests();
  ASSERT_EQ(reqs.size(), std::size(want));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, want[i].method) << i;
    EXPECT_EQ(reqs[i].target, want[i].target) << i;
    if (want[i].body[0] == '{') {
      EXPECT_EQ(boost::json::parse(reqs[i].body), boost::json::parse(want[i].body)) << i;
    } else {
      EXPECT_EQ(reqs[i].body, want[i].body) << i;
    }
  }
  EXPECT_EQ(reqs[10].headers.Get("Content-Type"), "application/octet-stream");
}

TEST(GraphDriveRequests, InvitationWithoutPermissionFails) {
  FakeGraph g([](const RawRequest&) { return JSONReply(200, R"({"value":[]})"); });
  auto r = g.NewBearerClient().UserDrive("u1").InviteUserByID(Bg(), "i", "u", {"read"}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no permission returned");
  FakeGraph bad([](const RawRequest&) { return JSONReply(403, R"({"error":{"code":"accessDenied","message":"no"}})"); });
  auto d = bad.NewBearerClient().UserDrive("u1").InviteUserByEmail(Bg(), "i", "a@b", {"read"}, false);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "invite user: GraphAPIError(403): [accessDenied] no");
}

TEST(GraphDriveItems, FacetsAndTests) {
  const char* json = R"({"id":"1","name":"n","size":3,"createdDateTime":"2024-05-01T10:00:00.5Z",
    "parentReference":{"id":"p","path":"/drive/root:"},"package":{"type":"oneNote"},
    "shared":{"scope":"users","owner":{"user":{"id":"o","displayName":"Owner"}}},
    "createdBy":{"user":{"displayName":"A","email":"a@x"}},
    "permissions":[{"id":"pm","roles":["read"],"grantedToIdentitiesV2":[{"siteUser":{"email":"s@x"}}],"hasPassword":true}]})";
  DriveItem item;
  ASSERT_TRUE(FromJSON(boost::json::parse(json), item).has_value());
  EXPECT_TRUE(item.IsOneNote());
  EXPECT_FALSE(item.IsFile());
  EXPECT_FALSE(item.IsFolder());
  EXPECT_TRUE(item.IsShared());
  EXPECT_FALSE(item.IsNeverShared());
  EXPECT_EQ(item.GetParentID(), "p");
  ASSERT_TRUE(item.shared->owner_user.has_value());
  EXPECT_EQ(item.shared->owner_user->display_name, "Owner");
  EXPECT_EQ(item.created_by->user.email, "a@x");
  ASSERT_EQ(item.permissions.size(), 1u);
  EXPECT_TRUE(item.permissions[0].has_password);
  EXPECT_EQ(item.permissions[0].granted_to_identities_v2[0].site_user->email, "s@x");
  EXPECT_EQ(FormatTime(item.created_date_time), "2024-05-01T10:00:00.5Z");
  DriveItem other;
  ASSERT_TRUE(FromJSON(boost::json::parse(R"({"package":{"type":"onenote"},"file":{}})"), other).has_value());
  EXPECT_FALSE(other.IsOneNote());
  EXPECT_TRUE(other.IsNeverShared());
}

}  // namespace
}  // namespace tavix::msgraph
