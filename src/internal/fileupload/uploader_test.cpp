/*
 * Tests the uploader by calling its handlers directly, without a router or a server, against a
 * FileStore in a temporary directory. The fixture's Do() builds a request, picks the handler by
 * method and returns the recorded answer; Create() and Patch() are built on it. Most tests then
 * compare three things: the answer, the files on disk and what the completion hook was given. The
 * header parser, FailureStatus and the check of the options are tested without the fixture.
 */
#include "internal/fileupload/uploader.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/fileupload/quiet_testing.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/fileio/beneath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::fileupload {
namespace {

namespace fs = std::filesystem;
namespace http = pellix::http;
using http::httptest::NewRequest;
using http::httptest::ResponseRecorder;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;

// Parses each header, then formats the result and parses it again. The round trip compares the
// maps and not the header texts, because odd spacing, empty pairs and whatever follows a damaged
// digit do not survive the first parse.
TEST(MetadataHeader, ParsesAndFormats) {
  struct Case {
    const char* header;
    MetaData want;
  };
  const Case cases[] = {
      {"", {}},
      {"filename YS50eHQ=,dir ZG9jcy9zdWI=", {{"filename", "a.txt"}, {"dir", "docs/sub"}}},
      {" filename  YS50eHQ= , empty ,, dir ZG9jcw==", {{"filename", "a.txt"}, {"empty", ""}, {"dir", "docs"}}},
      {"broken YWJj*ZGVm", {{"broken", "abc"}}},
      {"signs Pz8/Pj4+", {{"signs", "?" "?" "?>>>"}}},
      {"high YQ\xC3\xA9YQ==", {{"high", "a"}}},  // decoding stops at the first byte past ASCII
      {"name\tYS50eHQ=", {{"name", "a.txt"}}},
      {"l\t YQ==", {{"l", "a"}}},  // a key followed by a tab keeps no blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = ParseMetadataHeader(c.header);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(ParseMetadataHeader(FormatMetadataHeader(*got)).value(), c.want);
  }
  // After the key's own blank is taken off, the value still holds one, "two words", and that
  // refuses the whole header. The next line shows the same for a tab, even though both halves
  // would decode.
  EXPECT_FALSE(ParseMetadataHeader("key two words"));
  EXPECT_FALSE(ParseMetadataHeader("key YQ==\tYg=="));
}

// A write the file system refuses for room answers 507 (insufficient storage), whether the
// drive's quota or the pool ran out; other failures keep their own statuses.
TEST(FailureStatus, RoomRefusalsAnswerInsufficientStorage) {
  // The messages come from strerror, so the test meets the text the platform really gives,
  // capitals included. Wrapf puts more text around it, which works because FailureStatus searches
  // inside the message. EIO matches neither a sentinel nor a text and so falls through to the
  // status of the error's kind.
  const struct {
    pellix::Error err;
    int want;
  } cases[] = {
      {pellix::Wrapf(pellix::Error(std::string("write: ") + std::strerror(EDQUOT)), "write upload {}", "u1"), 507},
      {pellix::Wrapf(pellix::Error(std::string("write: ") + std::strerror(ENOSPC)), "write upload {}", "u1"), 507},
      {pellix::Error(kUploadLocked), 423},
      {pellix::Error(pellix::fileio::kLinkRefused), 400},
      {pellix::Error(std::string("write: ") + std::strerror(EIO)), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureStatus(c.err), c.want) << c.err.message();
}

// Holds one store and one uploader for each test. The completion hook records what it is given and
// answers outcome_, so a test can choose how a completion ends.
class UploaderTest : public ::testing::Test {
 protected:
  // Create() names partial files under .tmp, so the directory is made before the first upload.
  void SetUp() override { fs::create_directories(dir_ / ".tmp"); }

  // Plays the part of the router: the id is whatever follows the last slash of the target. A
  // creation to "/files" yields "files", which PostFile does not take. A method other than these
  // four would leave the recorder untouched.
  ResponseRecorder Do(std::string method, std::string target, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers, bool with_version = true) {
    http::Request r = NewRequest(method, target, body);
    // Always set, so requests made here have a known length, 0 for an empty body. A test that
    // needs a body reader or a context of its own builds its request by hand.
    r.content_length = body.size();
    if (with_version) r.headers.Set("Tus-Resumable", "1.0.0");
    // Set after the version, so a test could also replace that header.
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    ResponseRecorder w;
    std::string id = target.substr(target.rfind('/') + 1);
    if (method == "POST") target_->PostFile(w, r);
    if (method == "HEAD") target_->HeadFile(w, r, id);
    if (method == "PATCH") target_->PatchFile(w, r, id);
    if (method == "DELETE") target_->DelFile(w, r, id);
    return w;
  }
  // The name becomes the upload's id, as the location "/files/u1" shows. Uploads made here share
  // the final path a.txt, so the last one to finish decides its contents. The length is a string
  // because it goes into the header as it is.
  std::string Create(std::string name, std::string length) {
    MetaData meta = {{"upload-name", name},
                     {"upload-bin-path", (dir_ / ".tmp" / (name + ".bin")).string()},
                     {"upload-final-path", (dir_ / "a.txt").string()},
                     {"owner", "root"}};
    auto w = Do("POST", "/files", "", {{"Upload-Length", length}, {"Upload-Metadata", FormatMetadataHeader(meta)}});
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
    // has to return one.
    EXPECT_EQ(w.code(), 201) << w.body();
    return w.sent_headers().Get("Location");
  }
  ResponseRecorder Patch(const std::string& location, std::int64_t offset, std::string body) {
    return Do("PATCH", location, std::move(body),
              {{"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", std::to_string(offset)}});
  }

  // The order of the members matters: the uploader is declared after the store, the statuses,
  // completed_ and outcome_ that it refers to. Members are destroyed in reverse, so it has stopped
  // before any of those goes away.
  TempDir dir_{"uploader"};
  std::unique_ptr<FileStore> store_ = NewFileStore(QuietStore({.root = dir_.path().string()}), NewMemoryInfoRepository());
  std::vector<FileInfo> completed_;
  pellix::Status outcome_ = pellix::Ok();  // what the completion answers
  std::shared_ptr<StatusStore> statuses_ = std::make_shared<StatusStore>();
  // on_failure and after_complete are not set here although the constructor demands them, so
  // QuietUploader has to supply them. The maximum of 100 is what makes the length 101 a refusal in
  // the tests below.
  Uploader uploader_{*store_, QuietUploader({.base_path = "/files",
                                             .max_size = 100,
                                             .on_complete = [this](const pellix::Context&, const FileInfo& info) -> pellix::Status {
                                               completed_.push_back(info);
                                               return outcome_;
                                             },
                                             .statuses = statuses_})};
  Uploader* target_ = &uploader_;  // the uploader Do() asks
};

// Sends 9 bytes as three chunks at the offsets 0, 3 and 6 and asks for the offset in between. Only
// the chunk that ends at 9 may finish the upload.
TEST_F(UploaderTest, AnUploadInThreePiecesCompletesOnce) {
  std::string location = Create("u1", "9");
  EXPECT_EQ(location, "/files/u1");
  for (auto [offset, piece] : {std::pair{0, "abc"}, {3, "def"}, {6, "ghi"}}) {
    auto w = Patch(location, offset, piece);
    EXPECT_EQ(w.code(), 204) << w.body();
    EXPECT_EQ(w.sent_headers().Get("Upload-Offset"), std::to_string(offset + 3));
    // Asking with HEAD after the last chunk would get 404, which is checked once at the end.
    if (offset + 3 == 9) break;  // finished: the upload has landed and is gone
    auto head = Do("HEAD", location, "", {});
    EXPECT_EQ(head.code(), 200);
    EXPECT_EQ(head.sent_headers().Get("Upload-Offset"), std::to_string(offset + 3));
    EXPECT_EQ(head.sent_headers().Get("Upload-Length"), "9");
    EXPECT_EQ(head.sent_headers().Get("Cache-Control"), "no-store");
  }
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "abcdefghi");
  EXPECT_FALSE(fs::exists(dir_ / ".tmp/u1.bin"));
  // One entry means that the first two chunks did not call the hook.
  ASSERT_EQ(completed_.size(), 1u);
  EXPECT_EQ(completed_[0].offset, 9);
  EXPECT_EQ(completed_[0].storage.at("finalPath"), (dir_ / "a.txt").string());
  EXPECT_EQ(Do("HEAD", location, "", {}).code(), 404);
}

// The completion's verdict is the status a client polls; only a completion that failed
// the upload for a reason of its own, not the request's, still takes the last chunk.
TEST_F(UploaderTest, TheCompletionsOutcomeIsTheStatusAndOnlyItsOwnFailureTakesTheLastChunk) {
  // A case pairs the hook's verdict with the two places where it shows: the answer to the last
  // chunk and the stored status. The second case wraps kCompletionFailed, so it also shows that
  // the sentinel is found inside a wrapped error.
  struct Case {
    const char* name;
    pellix::Status outcome;
    int code;
    const char* status;
  };
  const Case cases[] = {
      {"completed", pellix::Ok(), 204, "completed"},
      {"the upload failed",
       pellix::Fail(pellix::Wrap(pellix::Error("not a picture"), kCompletionFailed, "complete thumbnail upload")), 204,
       "failed"},
      {"the request failed", pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "bad metadata")), 400, "failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcome_ = c.outcome;
    // Each case gets an id of its own, c1 to c3, because the statuses are kept by id in one store
    // and an earlier result must not be read for a later case.
    const std::string location = Create("c" + std::to_string(++n), "3");
    auto w = Patch(location, 0, "abc");
    EXPECT_EQ(w.code(), c.code) << w.body();
    if (c.code == 204) {
      EXPECT_EQ(w.sent_headers().Get("Upload-Offset"), "3");
    }
    EXPECT_EQ(statuses_->Get(location.substr(location.rfind('/') + 1)), c.status);
  }
  // The hook ran for the failed cases too: in each of them the file was already in place when the
  // verdict fell.
  EXPECT_EQ(completed_.size(), 3u);
}

// The cases share one upload that holds 3 of its 6 bytes. The partial file is read again after
// each case, so a request that changed it is named by its trace.
TEST_F(UploaderTest, RequestsThatBreakTheProtocolAreRefusedAndChangeNothing) {
  std::string location = Create("u2", "6");
  ASSERT_EQ(Patch(location, 0, "abc").code(), 204);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool with_version;
    int status;
  };
  const std::string octets = "application/offset+octet-stream";
  // The numbers sit right at the limits. 9223372036854775808 is one more than a signed 64-bit
  // integer holds. "defg" at offset 3 brings 4 bytes where 3 are open, and 101 is one past the
  // maximum. A creation without metadata parses well, as an empty header, and is refused by the
  // store.
  const Case cases[] = {
      {"no protocol version", "PATCH", location, "def", {{"Content-Type", octets}, {"Upload-Offset", "3"}}, false, 412},
      {"wrong content type", "PATCH", location, "def", {{"Content-Type", "text/plain"}, {"Upload-Offset", "3"}}, true, 415},
      {"no offset", "PATCH", location, "def", {{"Content-Type", octets}}, true, 400},
      {"negative offset", "PATCH", location, "def", {{"Content-Type", octets}, {"Upload-Offset", "-3"}}, true, 400},
      {"signed offset", "PATCH", location, "def", {{"Content-Type", octets}, {"Upload-Offset", "+3"}}, true, 400},
      {"offset with a blank", "PATCH", location, "def", {{"Content-Type", octets}, {"Upload-Offset", " 3"}}, true, 400},
      {"offset past 64 bits", "PATCH", location, "def",
       {{"Content-Type", octets}, {"Upload-Offset", "9223372036854775808"}}, true, 400},
      {"offset behind", "PATCH", location, "XYZ", {{"Content-Type", octets}, {"Upload-Offset", "0"}}, true, 409},
      {"offset ahead", "PATCH", location, "XYZ", {{"Content-Type", octets}, {"Upload-Offset", "5"}}, true, 409},
      {"body past the length", "PATCH", location, "defg", {{"Content-Type", octets}, {"Upload-Offset", "3"}}, true, 413},
      {"unknown upload", "PATCH", "/files/nope", "d", {{"Content-Type", octets}, {"Upload-Offset", "0"}}, true, 404},
      {"head of unknown upload", "HEAD", "/files/nope", "", {}, true, 404},
      {"creation without length", "POST", "/files", "", {}, true, 400},
      {"creation with bad length", "POST", "/files", "", {{"Upload-Length", "12x"}}, true, 400},
      {"creation with minus zero", "POST", "/files", "", {{"Upload-Length", "-0"}}, true, 400},
      {"creation with a blank", "POST", "/files", "", {{"Upload-Length", " 1"}}, true, 400},
      {"creation past the maximum", "POST", "/files", "", {{"Upload-Length", "101"}}, true, 413},
      {"creation without metadata", "POST", "/files", "", {{"Upload-Length", "1"}}, true, 400},
      {"cancel of unknown upload", "DELETE", "/files/nope", "", {}, true, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Do(c.method, c.target, c.body, c.headers, c.with_version);
    EXPECT_EQ(w.code(), c.status) << w.body();
    EXPECT_EQ(ReadFile(dir_ / ".tmp/u2.bin"), "abc");
  }
  // No refused request may count as the last chunk, so the hook has not been called.
  EXPECT_TRUE(completed_.empty());
}

// Without a configured maximum the largest 64-bit length is still refused (413) at
// creation, and no chunk can be sent for it.
TEST_F(UploaderTest, TheLargestLengthIsRefusedWithoutAMaximum) {
  // Shares the fixture's store but has no max_size, so PostFile skips its own limit and the 413
  // has to come from the store's error through FailureStatus.
  Uploader open{*store_, QuietUploader({.base_path = "/files"})};
  MetaData meta = {{"upload-name", "u9"},
                   {"upload-bin-path", (dir_ / ".tmp/u9.bin").string()},
                   {"upload-final-path", (dir_ / "c.txt").string()},
                   {"owner", "root"}};
  http::Request r = NewRequest("POST", "/files", "");
  r.headers.Set("Tus-Resumable", "1.0.0");
  // The largest value that ParseNonNegative accepts; one more would be answered with 400 before
  // the store is asked.
  r.headers.Set("Upload-Length", "9223372036854775807");
  r.headers.Set("Upload-Metadata", FormatMetadataHeader(meta));
  ResponseRecorder w;
  open.PostFile(w, r);
  EXPECT_EQ(w.code(), 413) << w.body();
  EXPECT_FALSE(fs::exists(dir_ / ".tmp/u9.bin"));
  // Patch() goes to the fixture's uploader, which reads the same store, so 404 shows that the
  // refused creation left no upload behind.
  EXPECT_EQ(Patch("/files/u9", 0, "abc").code(), 404);
}

// Follows an upload created without a length: bytes come first, and the size is declared with a
// later chunk.
TEST_F(UploaderTest, ADeferredLengthIsDeclaredOnALaterChunk) {
  MetaData meta = {{"upload-name", "u3"},
                   {"upload-bin-path", (dir_ / ".tmp/u3.bin").string()},
                   {"upload-final-path", (dir_ / "b.txt").string()},
                   {"owner", "root"}};
  auto created = Do("POST", "/files", "", {{"Upload-Defer-Length", "1"}, {"Upload-Metadata", FormatMetadataHeader(meta)}});
  ASSERT_EQ(created.code(), 201) << created.body();
  std::string location = created.sent_headers().Get("Location");
  // Four bytes arrive while no size is known, so this chunk cannot finish the upload.
  ASSERT_EQ(Patch(location, 0, "abcd").code(), 204);
  auto head = Do("HEAD", location, "", {});
  EXPECT_EQ(head.sent_headers().Get("Upload-Defer-Length"), "1");
  EXPECT_EQ(head.sent_headers().Get("Upload-Offset"), "4");
  // The metadata comes back through HEAD as it was sent, after one pass of formatting and parsing
  // on each side.
  EXPECT_EQ(ParseMetadataHeader(head.sent_headers().Get("Upload-Metadata")).value(), meta);

  // The length, declared late, may not fall below what arrived, and ends the upload.
  auto octets = std::pair<std::string, std::string>{"Content-Type", "application/offset+octet-stream"};
  // 3 is below the 4 bytes already stored, which the store refuses; 101 on the next line is past
  // the maximum, which PatchFile refuses before it asks the store. Neither may leave a length
  // behind, or the header of the third request would be ignored and the upload would not end at 6.
  EXPECT_EQ(Do("PATCH", location, "", {octets, {"Upload-Offset", "4"}, {"Upload-Length", "3"}}).code(), 413);
  EXPECT_EQ(Do("PATCH", location, "", {octets, {"Upload-Offset", "4"}, {"Upload-Length", "101"}}).code(), 413);
  // 4 stored bytes and 2 new ones make the declared 6, so one request both declares the length and
  // finishes the upload.
  EXPECT_EQ(Do("PATCH", location, "ef", {octets, {"Upload-Offset", "4"}, {"Upload-Length", "6"}}).code(), 204);
  EXPECT_EQ(ReadFile(dir_ / "b.txt"), "abcdef");
  ASSERT_EQ(completed_.size(), 1u);
}

// A creation that carries bytes keeps them as the upload's first ones, or is refused
// before anything is made: never 201 with the bytes gone.
TEST_F(UploaderTest, ACreationsBodyIsTheFirstChunkOrRefused) {
  const std::string octets = "application/offset+octet-stream";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the metadata
    int status;
    std::string offset;  // "Upload-Offset" of the answer, "" when none
    std::string landed;  // the final file's bytes once finished by the case alone, "" when not
  };
  // The fourth and fifth cases both send no bytes and differ only in the Content-Type: with the
  // chunk type the answer names offset 0, without it the header is left out. The last case brings
  // 7 bytes for a length of 6.
  const Case cases[] = {
      {"a whole file in one request", "abcdef", {{"Upload-Length", "6"}, {"Content-Type", octets}}, 201, "6", "abcdef"},
      {"the first bytes", "abc", {{"Upload-Length", "6"}, {"Content-Type", octets}}, 201, "3", ""},
      {"the first bytes of a deferred length", "abc", {{"Upload-Defer-Length", "1"}, {"Content-Type", octets}}, 201, "3",
       ""},
      {"no bytes of the chunk type", "", {{"Upload-Length", "6"}, {"Content-Type", octets}}, 201, "0", ""},
      {"no body at all", "", {{"Upload-Length", "6"}}, 201, "", ""},
      {"bytes of another type", "abc", {{"Upload-Length", "6"}, {"Content-Type", "text/plain"}}, 400, "", ""},
      {"bytes without a type", "abc", {{"Upload-Length", "6"}}, 400, "", ""},
      {"bytes past the length", "abcdefg", {{"Upload-Length", "6"}, {"Content-Type", octets}}, 413, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "b" + std::to_string(++n);
    const fs::path bin = dir_ / ".tmp" / (name + ".bin");
    const fs::path final_path = dir_ / (name + ".txt");
    MetaData meta = {{"upload-name", name},
                     {"upload-bin-path", bin.string()},
                     {"upload-final-path", final_path.string()},
                     {"owner", "root"}};
    // A copy, since the case is const. The metadata goes to the end, so the header that gives or
    // defers the length stays at the front, where the check for a deferred length looks for it.
    auto headers = c.headers;
    headers.emplace_back("Upload-Metadata", FormatMetadataHeader(meta));
    auto w = Do("POST", "/files", c.body, headers);
    ASSERT_EQ(w.code(), c.status) << w.body();
    EXPECT_EQ(w.sent_headers().Get("Upload-Offset"), c.offset);
    if (c.status != 201) {
      // The 400 cases here all have a body of the wrong type, so the text must be the constant,
      // followed by the newline that the plain answer ends with.
      if (c.status == 400) {
        EXPECT_EQ(w.body(), std::string(kCreationBodyNotTaken) + "\n");
      }
      // Refused before anything was made: neither a partial file nor an upload that HEAD could
      // find.
      EXPECT_FALSE(fs::exists(bin));
      EXPECT_EQ(Do("HEAD", "/files/" + name, "", {}).code(), 404);
      continue;
    }
    const std::string location = w.sent_headers().Get("Location");
    EXPECT_EQ(location, "/files/" + name);
    if (!c.landed.empty()) {
      EXPECT_EQ(ReadFile(final_path), c.landed);
      EXPECT_EQ(Do("HEAD", location, "", {}).code(), 404);  // finished and forgotten
      continue;
    }
    // The bytes that came with the creation are where HEAD says, and the rest follows.
    auto head = Do("HEAD", location, "", {});
    ASSERT_EQ(head.code(), 200);
    // An answer without Upload-Offset means that nothing was sent, so the upload goes on from 0.
    const std::string offset = c.offset.empty() ? "0" : c.offset;
    EXPECT_EQ(head.sent_headers().Get("Upload-Offset"), offset);
    EXPECT_EQ(ReadFile(bin), c.body);
    std::vector<std::pair<std::string, std::string>> patch = {{"Content-Type", octets}, {"Upload-Offset", offset}};
    // The upload with a deferred length can end only if this chunk also declares the size.
    if (headers.front().first == "Upload-Defer-Length") patch.emplace_back("Upload-Length", "6");
    // Sends what the creation did not bring: "def" after offset 3, or all six bytes after offset
    // 0.
    auto rest = Do("PATCH", location, std::string("abcdef").substr(std::stoul(offset)), patch);
    EXPECT_EQ(rest.code(), 204) << rest.body();
    EXPECT_EQ(ReadFile(final_path), "abcdef");
  }
}

// What follows a completion and may take its time (after_complete) holds up neither the
// last chunk's answer nor the upload's status, and Stop waits for it.
TEST_F(UploaderTest, WhatFollowsACompletionRunsAfterTheAnswerAndTheStatus) {
  // Lets the hook wait for a release that the test gives only after it has the answer. If the hook
  // ran before the answer, its wait would time out, `finished` would stay false and the last check
  // would fail.
  auto statuses = std::make_shared<StatusStore>();
  // These are declared before the uploader whose hook refers to them. When an assertion ends the
  // test early, the uploader is destroyed first and waits for its running task.
  std::mutex mu;
  std::condition_variable_any cv;
  bool started = false, release = false, finished = false;
  std::string seen_status;
  Uploader later{*store_, QuietUploader({.base_path = "/files",
                                         .statuses = statuses,
                                         .after_complete = [&](const pellix::Context&, const FileInfo& info) {
                                           std::unique_lock l(mu);
                                           started = true;
                                           seen_status = statuses->Get(info.id).value_or("");
                                           cv.notify_all();
                                           // Bounded, so that an uploader calling this before its
                                           // answer fails the test below instead of hanging it.
                                           finished = cv.wait_for(l, std::chrono::seconds(10), [&] { return release; });
                                         }})};
  // From here on Do() asks the local uploader. The fixture is made anew for each test, so the
  // others keep their own.
  target_ = &later;
  std::string location = Create("a1", "3");
  auto w = Patch(location, 0, "abc");
  // Answered while after_complete may still be waiting.
  EXPECT_EQ(w.code(), 204) << w.body();
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "abc");
  EXPECT_EQ(statuses->Get("a1").value_or(""), kStatusCompleted);
  {
    std::unique_lock l(mu);
    // The hook runs on another thread and may not have begun yet, so its start is waited for
    // before anything it wrote is read.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return started; }));
    EXPECT_EQ(seen_status, kStatusCompleted);
    // The hook gave up the mutex by waiting, and `release` is still false, so it is held in the
    // middle of its work.
    EXPECT_FALSE(finished);
    release = true;
    cv.notify_all();
  }
  // Called after the lock's scope has ended: the hook needs the mutex to wake up, so stopping
  // while holding it would stall until the wait's limit and beyond.
  later.Stop();
  std::lock_guard l(mu);
  EXPECT_TRUE(finished);
}

// Cancels an upload with 3 of 9 bytes stored, so there is a partial file to remove as well as an
// entry to forget.
TEST_F(UploaderTest, CancellingRemovesTheUpload) {
  std::string location = Create("u5", "9");
  ASSERT_EQ(Patch(location, 0, "abc").code(), 204);
  EXPECT_EQ(Do("DELETE", location, "", {}).code(), 204);
  EXPECT_FALSE(fs::exists(dir_ / ".tmp/u5.bin"));
  EXPECT_EQ(Do("HEAD", location, "", {}).code(), 404);
}

// Hands out its data, then cancels the request as a client that hangs up right after
// its last byte does.
class HangUpBody final : public http::BodyReader {
 public:
  HangUpBody(std::string data, pellix::CancelFunc cancel) : data_(std::move(data)), cancel_(std::move(cancel)) {}
  // Cancels on the read after the data ran out and not together with the last bytes, so the reader
  // has been given everything by then. That read fails and does not report a normal end.
  pellix::Result<std::size_t> Read(char* buf, std::size_t size) override {
    if (data_.empty()) {
      cancel_();
      return pellix::Fail(pellix::kCanceled);
    }
    // A small buffer is filled over several reads, with the part handed out erased each time.
    std::size_t n = std::min(size, data_.size());
    std::memcpy(buf, data_.data(), n);
    data_.erase(0, n);
    return n;
  }

 private:
  std::string data_;
  pellix::CancelFunc cancel_;
};

// Built by hand, because Do() gives no way to set the context or the body reader. The file lands
// because Complete gives the store a context of its own in place of the request's cancelled one.
TEST_F(UploaderTest, AnUploadWhoseClientHangsUpAfterTheLastByteStillLands) {
  std::string location = Create("u4", "3");
  http::Request r = NewRequest("PATCH", location, "");
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  r.ctx = ctx;
  // Matches the 3 bytes of the body and of the declared length, so the chunk passes the early size
  // check and is the last one.
  r.content_length = 3;
  r.headers.Set("Tus-Resumable", "1.0.0");
  r.headers.Set("Content-Type", "application/offset+octet-stream");
  r.headers.Set("Upload-Offset", "0");
  r.SetBody(std::make_unique<HangUpBody>("abc", cancel));
  ResponseRecorder w;
  uploader_.PatchFile(w, r, "u4");
  // Shows that the hang-up did happen; without it the landed file would prove nothing.
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "abc");
  EXPECT_EQ(completed_.size(), 1u);
}

// A hook left out would drop a step of every upload's finish (the completion, the guest's
// failure, the status, the announcement), and a store without the checksum would land a
// damaged upload: each is refused when made, naming the member.
TEST(UploaderOptionsCheck, EachHookLeftOutIsRefused) {
  TempDir dir{"uploader-check"};
  // Two checks in one: the inner catch looks at the message and throws the exception on, so that
  // EXPECT_THROW can check its type.
  EXPECT_THROW(
      {
        try {
          (void)NewFileStore({.root = dir.path().string()}, NewMemoryInfoRepository());
        } catch (const pellix::MissingDependency& e) {
          EXPECT_THAT(e.what(), ::testing::HasSubstr("fileupload::StoreOptions.checksum is required"));
          throw;
        }
      },
      pellix::MissingDependency);
  // The store is complete this time, so an exception below can only come from the uploader's
  // options.
  auto store = NewFileStore(QuietStore({.root = dir.path().string()}), NewMemoryInfoRepository());
  struct Case {
    std::string member;
    std::function<void(UploaderOptions&)> drop;
  };
  const std::vector<Case> cases = {
      {"on_complete", [](UploaderOptions& o) { o.on_complete = nullptr; }},
      {"on_failure", [](UploaderOptions& o) { o.on_failure = nullptr; }},
      {"statuses", [](UploaderOptions& o) { o.statuses = nullptr; }},
      {"after_complete", [](UploaderOptions& o) { o.after_complete = nullptr; }},
  };
  for (const auto& c : cases) {
    // Fresh options for each case, so that exactly one member is empty and the message must name
    // that one.
    UploaderOptions o = QuietUploader({.base_path = "/files"});
    c.drop(o);
    try {
      // The constructor checks the options before it moves them in, so it throws here and no
      // uploader is made; the next line is reached only when the check let the options through.
      Uploader u(*store, std::move(o));
      ADD_FAILURE() << "made without " << c.member;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("fileupload::UploaderOptions." + c.member + " is required"));
    }
  }
}

}  // namespace
}  // namespace tavix::fileupload
