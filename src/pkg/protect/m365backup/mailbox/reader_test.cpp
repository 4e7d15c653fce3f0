/*
 * Checks the mailbox reader against a real repository and database: a test writes folder and
 * message rows at chosen versions, opens a reader over them, and asks for the state as of some
 * version. The same rows are read at several versions to show which row wins and when a tombstone
 * hides an item. The content tests pass the result of GetMessageContent, or a hand-made one, back
 * to the body and attachment calls, which read the byte ranges recorded in it from the stored MIME
 * object. The file-name test needs no storage and calls its function directly.
 */
#include "pkg/protect/m365backup/mailbox/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/protect/m365backup/mailbox/reader_test_fixture.h"

namespace tavix::protect::m365backup::mailbox {
namespace {

using pellix::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// "hello <img src=cid:img1>" in Base64, a 1x1 "PNG" of four bytes, an attachment whose
// Base64 text holds a tab, a 7bit attachment, a video attachment.
const std::string kRich =
    "Subject: Rich\r\n"
    "From: a@example.com\r\n"
    "To: b@example.com\r\n"
    "Date: Mon, 4 Mar 2024 10:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n"
    "\r\n"
    "--OUT\r\n"
    "Content-Type: multipart/related; boundary=\"REL\"\r\n"
    "\r\n"
    "--REL\r\n"
    "Content-Type: multipart/alternative; boundary=\"ALT\"\r\n"
    "\r\n"
    "--ALT\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=C3=A9 line\r\n"
    "--ALT\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "PHA+PGltZyBzcmM9ImNpZDppbWcxIj4gaW1nMTwvcD4=\r\n"
    "--ALT--\r\n"
    "--REL\r\n"
    "Content-Type: image/png; name=\"dot.png\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-ID: <img1>\r\n"
    "Content-Disposition: inline; filename=\"dot.png\"\r\n"
    "\r\n"
    "iVBORw==\r\n"
    "--REL--\r\n"
    "--OUT\r\n"
    "Content-Type: application/octet-stream; name=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "\r\n"
    "SGVsbG8s\tIHdv\r\n"
    "cmxkIQ==\r\n"
    "--OUT\r\n"
    "Content-Type: text/plain; name=\"notes\"\r\n"
    "Content-Disposition: attachment; filename=\"notes\"\r\n"
    "\r\n"
    "raw =41 bytes\r\n"
    "--OUT\r\n"
    "Content-Type: video/mp4; name=\"clip.MP4\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"clip.MP4\"\r\n"
    "\r\n"
    "AAECAw==\r\n"
    "--OUT--\r\n";

// Drains a reader, taking a read of zero bytes as the end. It returns a value, so it can't use
// ASSERT; a failed read is recorded as a test failure and the bytes gathered so far are returned.
std::string ReadAllOf(ReadCloser& r) {
  std::string out;
  std::byte buf[3];  // small reads cross every internal buffer edge
  while (true) {
    auto n = r.Read(buf);
    EXPECT_THAT(n, IsOk());
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Inside this namespace a plain "testing" finds the mailbox's own testing namespace first, which
// is why the GoogleTest names above are written with a leading "::".
class MailboxReaderTest : public testing::StoredMailbox {};

// Keeps the order of the rows, so callers can check ordering with ElementsAre as well as
// membership.
std::vector<std::string> IDs(const std::vector<FolderVersion>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.FolderID);
  return out;
}

// "b" first exists at version 2, "gone" is added at 1 and becomes a tombstone at 4, and "root" is
// a parent ID without a row of its own.
TEST_F(MailboxReaderTest, FolderTreeAsOfAVersion) {
  AddFolder("inbox", "Inbox", "root", 1);
  AddFolder("a", "A", "inbox", 1);
  AddFolder("b", "B", "a", 2);
  AddFolder("gone", "Gone", "root", 1);
  AddFolder("gone", "", "", 4, ChangeType::kDeleted);
  auto r = Reader();

  auto at3 = r->ListAllFolders(bg_, 3);
  ASSERT_THAT(at3, IsOk());
  ASSERT_EQ(at3->size(), 4u);
  const auto ids3 = IDs(*at3);
  // The two top-level folders may come in either order, so they are compared unordered. What is
  // fixed is that parents come before their children: "a" third, then "b" below it.
  EXPECT_THAT(std::vector<std::string>(ids3.begin(), ids3.begin() + 2), UnorderedElementsAre("inbox", "gone"));
  EXPECT_EQ((*at3)[2].FolderID, "a");
  EXPECT_EQ((*at3)[3].FolderID, "b");
  // At version 4 the tombstone is the newest row of "gone", so the folder leaves the list although
  // its version 1 row is still stored.
  auto at4 = r->ListAllFolders(bg_, 4);
  ASSERT_THAT(at4, IsOk());
  EXPECT_THAT(IDs(*at4), ElementsAre("inbox", "a", "b"));
  auto at1 = r->ListAllFolders(bg_, 1);
  ASSERT_THAT(at1, IsOk());
  EXPECT_THAT(IDs(*at1), UnorderedElementsAre("inbox", "gone", "a"));

  // Asking for one folder by ID hands back the tombstone itself, unlike the listing, so a caller
  // has to look at Change.
  auto tomb = r->GetFolderVersion(bg_, "gone", 4);
  ASSERT_THAT(tomb, IsOk());
  EXPECT_EQ(tomb->Change, ChangeType::kDeleted);
  auto empty = r->GetFolderVersion(bg_, "", 4);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty folder ID");
  // The first row of "b" has version 2, so at version 1 there is nothing at or before the
  // requested version, and that is an error.
  auto missing = r->GetFolderVersion(bg_, "b", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "record not found");

  // The selection repeats "inbox" and also names "a", which already lies below it. The result
  // still holds each ID once, and "b" is reached through "a".
  auto ids = r->ListFolderIDsWithDescendants(bg_, {"inbox", "inbox", "a"}, 3);
  ASSERT_THAT(ids, IsOk());
  EXPECT_THAT(*ids, ElementsAre("inbox", "a", "b"));

  // The path runs from the topmost stored folder down to the one asked for, the order in which a
  // restore has to create them.
  auto path = r->GetFolderPath(bg_, "b", 3);
  ASSERT_THAT(path, IsOk());
  EXPECT_THAT(IDs(*path), ElementsAre("inbox", "a", "b"));
  auto orphan = r->GetFolderPath(bg_, "a", 3);  // the parent of inbox ("root") has no row
  ASSERT_THAT(orphan, IsOk());
  EXPECT_THAT(IDs(*orphan), ElementsAre("inbox", "a"));
  // An empty or unknown ID gives an empty path and no error, whereas GetFolderVersion fails on an
  // empty ID. Callers must therefore test the path for emptiness themselves.
  for (std::string id : {"", "b-never"}) {
    auto none = r->GetFolderPath(bg_, id, 3);
    ASSERT_THAT(none, IsOk());
    EXPECT_THAT(*none, IsEmpty());
  }
  auto before_b = r->GetFolderPath(bg_, "b", 1);
  ASSERT_THAT(before_b, IsOk());
  EXPECT_THAT(*before_b, IsEmpty());
  EXPECT_THAT(r->Close(), IsOk());
}

// "x" and "y" name each other as parent. Walking up from "x" reaches "y" and would then return to
// "x"; the walk must stop there and list both once. The path puts the ancestor "y" first, while
// the descendant list starts with the selected "x".
TEST_F(MailboxReaderTest, FolderLoopInDamagedRowsEnds) {
  AddFolder("x", "X", "y", 1);
  AddFolder("y", "Y", "x", 1);
  auto r = Reader();
  auto path = r->GetFolderPath(bg_, "x", 1);
  ASSERT_THAT(path, IsOk());
  EXPECT_THAT(IDs(*path), ElementsAre("y", "x"));
  auto ids = r->ListFolderIDsWithDescendants(bg_, {"x"}, 1);
  ASSERT_THAT(ids, IsOk());
  EXPECT_THAT(*ids, ElementsAre("x", "y"));
}

TEST_F(MailboxReaderTest, MessagesAndCountsAsOfAVersion) {
  AddFolder("inbox", "Inbox", "root", 1);
  AddFolder("sub", "Sub", "inbox", 1);
  AddMessage(
      "m1", "inbox", 2, PlainMime("One"),
      Meta(
          "One", true,
          R"("hasAttachments":true,"from":{"emailAddress":{"name":"Ann","address":"ann@x"}},)"
          R"("toRecipients":[{"emailAddress":{"name":"Bo","address":"bo@x"}},{"emailAddress":{"name":"Cy","address":"cy@x"}}])"));
  AddMessage("m2", "inbox", 1, PlainMime("Two"), Meta("Two"));
  AddMessage("m3", "sub", 1, PlainMime("a/b:c?"), Meta("a/b:c?"));
  DeleteMessage("m2", 5);
  auto r = Reader();

  // Version 9 has no row of its own; the newest one at or before it, version 2, answers the query.
  auto m = r->GetMessageMetadata(bg_, "m1", 9);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->Version, 2u);
  EXPECT_EQ(m->Subject, "One");
  EXPECT_EQ(m->DownloadFileName, "One.eml");
  EXPECT_EQ(m->ParentFolderID, "inbox");
  EXPECT_EQ(m->ChangeKey, "ck-One");
  EXPECT_TRUE(m->IsRead);
  EXPECT_TRUE(m->HasAttachments);
  ASSERT_TRUE(m->From);
  EXPECT_EQ(m->From->EmailAddress, (EmailAddress{"Ann", "ann@x"}));
  EXPECT_THAT(m->ToRecipients, ElementsAre(Recipient{{"Bo", "bo@x"}}, Recipient{{"Cy", "cy@x"}}));
  // 1709546400 is 2024-03-04T10:00:00Z in Unix seconds, the receive time the fixture writes into
  // the metadata.
  EXPECT_EQ(m->ReceivedDateTime.time_since_epoch(), std::chrono::seconds(1709546400));

  auto sub = r->GetMessageMetadata(bg_, "m3", 1);
  ASSERT_THAT(sub, IsOk());
  EXPECT_EQ(sub->DownloadFileName, "a-b-c-.eml");
  // Metadata without a sender leaves From unset; it doesn't produce a recipient with empty fields.
  auto no_from = r->GetMessageMetadata(bg_, "m2", 1);
  ASSERT_THAT(no_from, IsOk());
  EXPECT_FALSE(no_from->From);

  auto at4 = r->ListMessages(bg_, "inbox", 4, std::nullopt);
  ASSERT_THAT(at4, IsOk());
  EXPECT_EQ(at4->size(), 2u);
  // The deletion of "m2" has version 5, so it is listed at 4 and hidden from 5 on.
  auto at5 = r->ListMessages(bg_, "inbox", 5, std::nullopt);
  ASSERT_THAT(at5, IsOk());
  ASSERT_EQ(at5->size(), 1u);
  EXPECT_EQ((*at5)[0].ID, "m1");

  // The count takes in subfolders of the given folder: "m1" and "m2" in "inbox" plus "m3" in "sub"
  // make 3, and 2 once "m2" is deleted.
  auto count = r->CountTotalMessages(bg_, {"inbox"}, 4);
  ASSERT_THAT(count, IsOk());
  EXPECT_EQ(*count, 3);
  auto count5 = r->CountTotalMessages(bg_, {"inbox"}, 5);
  ASSERT_THAT(count5, IsOk());
  EXPECT_EQ(*count5, 2);

  // The tombstone is returned, but its object does not exist.
  auto tomb = r->GetMessageVersion(bg_, "m2", 5);
  ASSERT_THAT(tomb, IsOk());
  EXPECT_EQ(tomb->Change, ChangeType::kDeleted);
  // The deletion stored no object for version 5, and the reader does not fall back to the version
  // 1 object.
  auto gone = r->GetMessageMetadata(bg_, "m2", 5);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), HasSubstr("get metadata: object not found"));
  auto gone_raw = r->GetMessageRawContent(bg_, "m2", 5);
  ASSERT_FALSE(gone_raw);
  EXPECT_THAT(gone_raw.error().message(), HasSubstr("retrieve item content: "));

  // Goes from the message to its folder row in one call; "m3" lies in "sub", whose display name is
  // "Sub".
  auto folder = r->GetMessageFolderVersion(bg_, "m3", 1);
  ASSERT_THAT(folder, IsOk());
  EXPECT_EQ(folder->DisplayName, "Sub");
  auto no_id = r->GetMessageFolderVersion(bg_, "", 1);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "empty message ID");
}

// One unreadable metadata record fails the whole listing instead of being left out, and the error
// names the message and version so that it can be found.
TEST_F(MailboxReaderTest, BrokenMetadataFailsTheListNamingTheMessage) {
  AddFolder("inbox", "Inbox", "root", 1);
  AddMessage("m1", "inbox", 1, PlainMime("x"), "{not json");
  auto r = Reader();
  auto list = r->ListMessages(bg_, "inbox", 1, std::nullopt);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), HasSubstr("build message m1 version 1: unmarshal metadata: "));
}

// Path separators and other reserved characters become "-", double quotes become single ones,
// angle brackets become parentheses, and outer spaces go. An empty subject, "." and ".." fall back
// to "untitled". The NUL case passes its length of 8 explicitly, because a plain literal would end
// at the NUL. Text is cut to 200 characters before ".eml" is added: 150 "x" and 60 "y" keep 50 of
// the "y".
TEST(MailboxFileNames, SubjectsBecomeSafeFileNames) {
  struct Case {
    std::string subject, want;
  } cases[] = {
      {"", "untitled.eml"},
      {"..", "untitled.eml"},
      {".", "untitled.eml"},
      {"  Report  ", "Report.eml"},
      {"a/b\\c:d*e?f|g", "a-b-c-d-e-f-g.eml"},
      {"say \"hi\" <now>", "say 'hi' (now).eml"},
      {"../../etc/passwd", "..-..-etc-passwd.eml"},
      {std::string("nul\0here", 8), "nul-here.eml"},
      {std::string(250, 'x'), std::string(200, 'x') + ".eml"},
      {std::string(150, 'x') + std::string(60, 'y') + "\xC3\xA9", std::string(150, 'x') + std::string(50, 'y') + ".eml"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeSubjectToFilename(c.subject), c.want) << c.subject;
  // 200 two-byte code points stay whole.
  std::string e;
  // The limit counts code points and not bytes: 210 of them take 420 bytes, and the 200 that are
  // kept take 400.
  for (int i = 0; i < 210; ++i) e += "\xC3\xA9";
  EXPECT_EQ(sanitizeSubjectToFilename(e), e.substr(0, 400) + ".eml");
}

TEST_F(MailboxReaderTest, ContentBodiesInlineImagesAndAttachments) {
  AddFolder("inbox", "Inbox", "root", 1);
  AddMessage("m1", "inbox", 3, kRich, Meta("Rich"));
  auto r = Reader();

  // The message was stored at version 3 and is read as of 5. The content carries ranges into the
  // MIME object, which the calls below use to fetch the bodies.
  auto c = r->GetMessageContent(bg_, "m1", 5);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->Subject, "Rich");
  EXPECT_EQ(c->From, "a@example.com");
  EXPECT_FALSE(c->IsEncrypted);
  ASSERT_EQ(c->InlineImages.size(), 1u);
  EXPECT_FALSE(c->InlineImages[0].HasThumbnail);

  auto text = r->GetMessageTextBody(bg_, "m1", 5, *c);
  ASSERT_THAT(text, IsOk());
  // "=C3=A9" decodes to the two UTF-8 bytes of one letter. The line break before the next boundary
  // belongs to the boundary and is not part of the body.
  EXPECT_EQ(*text, "caf\xC3\xA9 line");

  auto html = r->GetMessageHTMLBody(bg_, "m1", 5, *c);
  ASSERT_THAT(html, IsOk());
  const std::string uri = "data:image/png;base64,iVBORw==";
  // The data URI is expected twice, as the src value and in the text after the image, so the
  // replacement is not limited to attributes. The image's stored Base64 text goes into the URI
  // unchanged.
  EXPECT_EQ(*html, "<p><img src=\"" + uri + "\"> " + uri + "</p>");

  // The content keys attachments by ID; a second map by file name lets the checks pick them. Its
  // size of 3 also shows that the inline image is not counted as an attachment.
  std::map<std::string, MessageAttachment> by_name;
  for (const auto& [id, a] : c->Attachments) {
    EXPECT_EQ(id, a.ID);
    by_name[a.Filename] = a;
  }
  ASSERT_EQ(by_name.size(), 3u);
  const auto& pdf = by_name["report.pdf"];
  // The part is declared as application/octet-stream, so the preview flags must come from the
  // ".pdf" in its name. "notes" has no extension and gets none of the flags.
  EXPECT_TRUE(pdf.HasThumbnail);
  EXPECT_TRUE(pdf.HasPreview);
  EXPECT_FALSE(pdf.HasStreaming);
  const auto& clip = by_name["clip.MP4"];
  EXPECT_TRUE(clip.HasStreaming);
  const auto& notes = by_name["notes"];
  EXPECT_FALSE(notes.HasThumbnail || notes.HasPreview || notes.HasStreaming);

  struct Want {
    std::string name, bytes;
  } wants[] = {{"report.pdf", "Hello, world!"}, {"notes", "raw =41 bytes"}, {"clip.MP4", std::string("\0\1\2\3", 4)}};
  // The PDF text is Base64 broken by a tab and a line end, yet decodes whole. "notes" declares no
  // transfer encoding, so its "=41" has to come back as written and not as "A".
  for (const auto& w : wants) {
    auto s = r->GetAttachmentContent(bg_, "m1", 5, by_name[w.name]);
    ASSERT_THAT(s, IsOk()) << w.name;
    EXPECT_EQ(ReadAllOf(**s), w.bytes) << w.name;
    EXPECT_THAT((*s)->Close(), IsOk());
  }

  // The same Base64 text with a tab fails as a body: only attachments strip tabs.
  MessageContent as_body = *c;
  // Points the text body at the byte range of the PDF attachment, so both decoding paths see
  // identical input.
  as_body.TextBody = MessageBody{"text/plain", "utf-8", "base64", pdf.EncodedBodyOffset, pdf.EncodedBodyLength};
  auto tabbed = r->GetMessageTextBody(bg_, "m1", 5, as_body);
  ASSERT_FALSE(tabbed);
  EXPECT_THAT(tabbed.error().message(), HasSubstr("decode text body: decode base64: "));

  auto no_range = r->GetAttachmentContent(bg_, "m1", 5, MessageAttachment{.ID = "0/9"});
  ASSERT_FALSE(no_range);
  EXPECT_EQ(no_range.error().message(), "attachment 0/9 has no offset information");
}

TEST_F(MailboxReaderTest, RecordedRangesBeyondTheObjectAreBounded) {
  AddFolder("inbox", "Inbox", "root", 1);
  AddMessage("m1", "inbox", 1, kRich, Meta("Rich"));
  auto r = Reader();
  MessageContent c;
  // A body range of 2^40 bytes starting at offset 10 runs far past the object. A body must be read
  // in full, so this is an error, unlike the attachment below.
  c.TextBody = MessageBody{"text/plain", "utf-8", "", 10, std::int64_t{1} << 40};
  auto body = r->GetMessageTextBody(bg_, "m1", 1, c);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().message(), HasSubstr("read encoded body"));

  // An attachment range past the end yields only the stored bytes up to the end.
  MessageAttachment a{.ID = "1",
                      .EncodedBodyOffset = static_cast<std::int64_t>(kRich.size()) - 8,
                      .EncodedBodyLength = std::numeric_limits<std::int64_t>::max()};
  // Offset plus length would overflow a signed 64-bit value here. The expected result is the last
  // 8 bytes of the message, "-OUT--" and its line end, returned undecoded because no encoding is
  // set.
  auto s = r->GetAttachmentContent(bg_, "m1", 1, a);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(ReadAllOf(**s), kRich.substr(kRich.size() - 8));
  EXPECT_THAT((*s)->Close(), IsOk());
}

// "IMAGE/PNG" with a name parameter must appear in the URI as plain "image/png", and "image/"
// without a subtype must fall back to application/octet-stream.
TEST_F(MailboxReaderTest, InlineImageContentTypes) {
  const std::string mime =
      "Subject: I\r\nContent-Type: multipart/related; boundary=\"R\"\r\n\r\n"
      "--R\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:p1\"><img src=\"cid:p2\">\r\n"
      "--R\r\nContent-Type: IMAGE/PNG; name=\"a.png\"\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <p1>\r\n"
      "Content-Disposition: inline\r\n\r\nAAE=\r\n"
      "--R\r\nContent-Type: image/\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <p2>\r\n"
      "Content-Disposition: inline\r\n\r\nAgM=\r\n"
      "--R--\r\n";
  AddFolder("inbox", "Inbox", "root", 1);
  AddMessage("m1", "inbox", 1, mime, Meta("I"));
  auto r = Reader();
  auto c = r->GetMessageContent(bg_, "m1", 1);
  ASSERT_THAT(c, IsOk());
  ASSERT_EQ(c->InlineImages.size(), 2u);
  auto html = r->GetMessageHTMLBody(bg_, "m1", 1, *c);
  ASSERT_THAT(html, IsOk());
  EXPECT_THAT(*html, HasSubstr("src=\"data:image/png;base64,AAE=\""));
  EXPECT_THAT(*html, HasSubstr("src=\"data:application/octet-stream;base64,AgM=\""));

  // An empty HTML body is returned without touching the images.
  MessageContent empty = *c;
  empty.HTMLBody = {};
  auto none = r->GetMessageHTMLBody(bg_, "m1", 1, empty);
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(*none, "");
}

TEST_F(MailboxReaderTest, RawContentReadsTheStoredVersion) {
  AddFolder("inbox", "Inbox", "root", 1);
  AddMessage("m1", "inbox", 2, PlainMime("old"), Meta("old"));
  AddMessage("m1", "inbox", 4, PlainMime("new"), Meta("new"));
  auto r = Reader();
  // Version 3 resolves to the object stored at 2, and version 9 to the one stored at 4.
  for (auto [v, subject] : {std::pair{3u, "old"}, std::pair{9u, "new"}}) {
    auto s = r->GetMessageRawContent(bg_, "m1", v);
    ASSERT_THAT(s, IsOk());
    std::string out;
    std::byte buf[64];
    while (true) {
      auto n = (*s)->Read(buf);
      ASSERT_THAT(n, IsOk());
      if (*n == 0) break;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(out, PlainMime(subject));
    EXPECT_THAT((*s)->Close(), IsOk());
  }
}

// The context is cancelled before the query starts. The error must keep its cancelled identity,
// since the restore uses that identity to tell a cancelled task from a failed one.
TEST_F(MailboxReaderTest, CancelledContextEndsQueries) {
  AddFolder("inbox", "Inbox", "root", 1);
  auto r = Reader();
  auto [ctx, cancel] = pellix::WithCancel(bg_);
  cancel();
  auto list = r->ListAllFolders(ctx, 1);
  ASSERT_FALSE(list);
  EXPECT_TRUE(pellix::Is(list.error(), pellix::kCanceled)) << list.error().message();
}

}  // namespace
}  // namespace tavix::protect::m365backup::mailbox
