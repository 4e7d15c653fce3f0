/*
 * Runs the MIME parser on small handwritten messages and checks its results as byte ranges: the
 * recorded offsets are cut out of the same message text and compared with the encoded part
 * expected there. CRLF turns readable literals into wire form, Slice cuts a range, and kMixed is
 * the nested message shared by the index, parse, line-feed and stream tests. Failure cases compare
 * whole error texts, so the wrapping prefixes and the stage that reports a fault are part of what
 * is checked. The last tests call the byte search, size, charset and header helpers directly.
 */
#include "pkg/protect/m365backup/mailbox/internal/mime/mime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "pellix/testing/matchers.h"

namespace tavix::protect::m365backup::mailbox::mime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Puts a CR before each LF without looking at what precedes it, so the input must use bare LF: a
// literal that already had "\r\n" would come out as "\r\r\n".
std::string CRLF(std::string_view lf_text) {
  std::string out;
  for (char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The bytes of a range of the message, as the reader would read them back.
std::string Slice(const std::string& msg, std::int64_t off, std::int64_t len) {
  // A negative offset turns into a huge unsigned value and substr throws for a start beyond the
  // end, so a wrong start offset breaks the test loudly. A length that is too long is merely
  // clipped.
  return msg.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
}

// Part keys follow the nesting: "0" is the alternative container, "0/0" its plain text, "0/1" its
// HTML and "1" the PDF. The preamble, the epilogue, the blanks inside the quoted charset and the
// base64 body split over two lines are deliberate inputs for the checks below. Several tests rely
// on this exact text, so a change here shifts their expected ranges.
const std::string kMixed = CRLF(
    "From: Alice <alice@example.com>\n"
    "To: Bob <bob@example.com>\n"
    "Subject: =?utf-8?B?UXVhcnRlcmx5IHJlcG9ydA==?=\n"
    "Date: Mon, 4 Mar 2024 10:00:00 +0000\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"outer-1\"\n"
    "\n"
    "This is a multi-part message in MIME format.\n"
    "--outer-1\n"
    "Content-Type: multipart/alternative; boundary=\"alt-2\"\n"
    "\n"
    "--alt-2\n"
    "Content-Type: text/plain; charset=\" ISO-8859-1 \"\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Caf=E9 at ten.\n"
    "--alt-2\n"
    "Content-Type: text/html; charset=utf-8\n"
    "Content-Transfer-Encoding: 7bit\n"
    "\n"
    "<p>Caf\xC3\xA9 at ten.</p>\n"
    "--alt-2--\n"
    "\n"
    "--outer-1\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "aGVs\n"
    "bG8=\n"
    "--outer-1--\n"
    "epilogue\n");

TEST(BuildOffsetIndex, NestedMultipartKeysInStructuralOrderAndOffsetsSliceBackToParts) {
  auto index = BuildOffsetIndex(kMixed);
  ASSERT_THAT(index, pellix::testing::IsOk());
  std::vector<std::string> keys;
  for (const auto& e : index->Entries) keys.push_back(e.Std.Key.String());
  // A container is listed after its children: "0/0" and "0/1" come before "0". Numbering starts at
  // zero on each level, and the root multipart has no entry of its own.
  EXPECT_THAT(keys, ElementsAre("0/0", "0/1", "0", "1"));
  ASSERT_EQ(index->ByKey.size(), 4u);

  const auto& plain = index->ByKey.at("0/0");
  // The line break before the next delimiter belongs to the delimiter, so the body stops at the
  // full stop and has no trailing CRLF.
  EXPECT_EQ(Slice(kMixed, plain.Offset.BodyStart, plain.Offset.BodyLength), "Caf=E9 at ten.");
  EXPECT_EQ(plain.Offset.HeaderEnd, plain.Offset.BodyStart);
  EXPECT_EQ(plain.Offset.BodyEnd - plain.Offset.BodyStart, plain.Offset.BodyLength);
  // The header range includes the blank line that ends it, which is why the expected text finishes
  // with two breaks and HeaderEnd equals BodyStart.
  EXPECT_EQ(Slice(kMixed, plain.Offset.HeaderStart, plain.Offset.HeaderEnd - plain.Offset.HeaderStart),
            CRLF("Content-Type: text/plain; charset=\" ISO-8859-1 \"\nContent-Transfer-Encoding: quoted-printable\n\n"));
  EXPECT_EQ(plain.Std.TransferEncoding, "quoted-printable");

  const auto& html = index->ByKey.at("0/1");
  EXPECT_EQ(Slice(kMixed, html.Offset.BodyStart, html.Offset.BodyLength), "<p>Caf\xC3\xA9 at ten.</p>");

  // The container's body runs through its closing delimiter line and that line's break.
  const auto& alt = index->ByKey.at("0");
  EXPECT_TRUE(alt.Std.IsMultipart);
  EXPECT_EQ(alt.Std.Boundary, "alt-2");
  // The first delimiter line already counts as body, because the container has no preamble. The
  // empty line between "--alt-2--" and "--outer-1" lies outside the range.
  std::string alt_body = Slice(kMixed, alt.Offset.BodyStart, alt.Offset.BodyLength);
  EXPECT_TRUE(alt_body.starts_with("--alt-2\r\n")) << alt_body;
  EXPECT_TRUE(alt_body.ends_with("--alt-2--\r\n")) << alt_body;

  const auto& pdf = index->ByKey.at("1");
  // A break inside the encoded text is kept, so the range is 4 + 2 + 4 = 10 bytes long.
  EXPECT_EQ(Slice(kMixed, pdf.Offset.BodyStart, pdf.Offset.BodyLength), "aGVs\r\nbG8=");
  EXPECT_EQ(pdf.Std.Filename, "report.pdf");
}

TEST(ParseMIME, ClassifiesBodiesAndAttachmentsOfANestedMessage) {
  auto parsed = ParseMIMEBytes(kMixed);
  ASSERT_THAT(parsed, pellix::testing::IsOk());
  EXPECT_EQ(parsed->Subject, "=?utf-8?B?UXVhcnRlcmx5IHJlcG9ydA==?=");  // as written
  EXPECT_EQ(parsed->From, "Alice <alice@example.com>");
  EXPECT_EQ(parsed->To, "Bob <bob@example.com>");
  EXPECT_EQ(parsed->Date, "Mon, 4 Mar 2024 10:00:00 +0000");
  EXPECT_FALSE(parsed->IsEncrypted);

  // The content type keeps the header value as written, parameters and inner blanks included,
  // while the charset next to it is trimmed and lowercased: " ISO-8859-1 " becomes "iso-8859-1".
  EXPECT_EQ(parsed->TextBody.ContentType, "text/plain; charset=\" ISO-8859-1 \"");
  EXPECT_EQ(parsed->TextBody.Charset, "iso-8859-1");
  EXPECT_EQ(parsed->TextBody.TransferEncoding, "quoted-printable");
  EXPECT_EQ(Slice(kMixed, parsed->TextBody.EncodedBodyOffset, parsed->TextBody.EncodedBodyLength), "Caf=E9 at ten.");
  EXPECT_EQ(parsed->HTMLBody.Charset, "utf-8");
  EXPECT_EQ(Slice(kMixed, parsed->HTMLBody.EncodedBodyOffset, parsed->HTMLBody.EncodedBodyLength),
            "<p>Caf\xC3\xA9 at ten.</p>");

  ASSERT_EQ(parsed->Attachments.size(), 1u);
  const auto& a = parsed->Attachments[0];
  // An attachment is identified by its structural key, the same "1" that the offset index uses.
  EXPECT_EQ(a.ID, "1");
  EXPECT_EQ(a.Filename, "report.pdf");
  EXPECT_EQ(a.ContentType, "application/pdf; name=\"report.pdf\"");
  // Size counts decoded bytes, whereas EncodedBodyLength counts the stored ones: here 5 against
  // 10.
  EXPECT_EQ(a.Size, 5);  // "hello"
  EXPECT_EQ(a.TransferEncoding, "base64");
  EXPECT_EQ(Slice(kMixed, a.EncodedBodyOffset, a.EncodedBodyLength), "aGVs\r\nbG8=");
  EXPECT_TRUE(parsed->InlineImages.empty());
}

// Offsets refer to the bytes actually given, so every slice here must be cut from lf and not from
// kMixed. With one byte less per line break, the encoded PDF body shrinks from 10 to 9 bytes.
TEST(ParseMIME, LineFeedOnlyMessagesIndexTheSameWay) {
  std::string lf;
  for (char c : kMixed) {
    if (c != '\r') lf += c;
  }
  auto parsed = ParseMIMEBytes(lf);
  ASSERT_THAT(parsed, pellix::testing::IsOk());
  EXPECT_EQ(Slice(lf, parsed->TextBody.EncodedBodyOffset, parsed->TextBody.EncodedBodyLength), "Caf=E9 at ten.");
  ASSERT_EQ(parsed->Attachments.size(), 1u);
  EXPECT_EQ(Slice(lf, parsed->Attachments[0].EncodedBodyOffset, parsed->Attachments[0].EncodedBodyLength),
            "aGVs\nbG8=");
}

// Builds a multipart/related message with an HTML part under key "0" and the part under test under
// key "1". The given headers must each end with a line feed, since the single one added after them
// forms the blank line that ends the header block.
std::string Related(std::string_view image_headers) {
  return CRLF(std::string("Content-Type: multipart/related; boundary=rel\n\n--rel\n"
                          "Content-Type: text/html\n\n<img src=\"cid:logo\">\n--rel\n") +
              std::string(image_headers) + "\nR0lGODlh\n--rel--\n");
}

TEST(ParseMIME, PartClassification) {
  struct Case {
    std::string name;
    std::string headers;
    int inline_images;
    int attachments;
    std::string id;
  };
  // A content id makes an image inline unless the disposition says attachment. Inline images take
  // that id without its angle brackets, so "<<a>>" gives "a", while attachments take the
  // structural key "1". A part with neither id nor name appears in no list, and "Multipart/mixed"
  // with a capital M is not descended into, so its missing delimiters cause no error.
  const std::vector<Case> cases = {
      {"content id and file name without disposition: inline",
       "Content-Type: image/gif; name=logo.gif\nContent-ID: <logo@x>\nContent-Transfer-Encoding: base64\n", 1, 0,
       "logo@x"},
      {"the same with disposition attachment: attachment",
       "Content-Type: image/gif; name=logo.gif\nContent-ID: <logo@x>\nContent-Disposition: attachment; "
       "filename=logo.gif\n",
       0, 1, "1"},
      {"inline disposition with a content id", "Content-Type: image/png\nContent-ID: <<a>>\nContent-Disposition: inline\n",
       1, 0, "a"},
      {"file name only: attachment", "Content-Type: application/octet-stream; name=\"data.bin\"\n", 0, 1, "1"},
      {"neither: ignored", "Content-Type: application/octet-stream\n", 0, 0, ""},
      {"capital M multipart is a leaf, ignored without id or name",
       "Content-Type: Multipart/mixed; boundary=zzz\n", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseMIMEBytes(Related(c.headers));
    ASSERT_THAT(parsed, pellix::testing::IsOk());
    EXPECT_EQ(static_cast<int>(parsed->InlineImages.size()), c.inline_images);
    EXPECT_EQ(static_cast<int>(parsed->Attachments.size()), c.attachments);
    // The id is compared just where the case expects an element; index 0 of an empty list would be
    // undefined behaviour.
    if (c.inline_images == 1) {
      EXPECT_EQ(parsed->InlineImages[0].ID, c.id);
    }
    if (c.attachments == 1) {
      EXPECT_EQ(parsed->Attachments[0].ID, c.id);
    }
    // The part under test must not displace the HTML part as body, whatever its headers are.
    EXPECT_EQ(parsed->HTMLBody.ContentType, "text/html");
  }
}

// The first text/plain part becomes the body even with disposition attachment, because it has no
// file name. The second is neither body nor attachment, and the named third one is listed as an
// attachment.
TEST(ParseMIME, FirstTextPartWinsAndANamelessAttachmentCanBeTheBody) {
  std::string msg = CRLF(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\nContent-Disposition: attachment\n\nfirst\n"
      "--b\nContent-Type: text/plain\n\nsecond\n"
      "--b\nContent-Type: text/plain\nContent-Disposition: attachment; filename=notes.txt\n\nthird\n"
      "--b--\n");
  auto parsed = ParseMIMEBytes(msg);
  ASSERT_THAT(parsed, pellix::testing::IsOk());
  EXPECT_EQ(Slice(msg, parsed->TextBody.EncodedBodyOffset, parsed->TextBody.EncodedBodyLength), "first");
  ASSERT_EQ(parsed->Attachments.size(), 1u);
  EXPECT_EQ(parsed->Attachments[0].Filename, "notes.txt");
  // Keys count all the parts and not just the attachments, so the third part is "2" although it is
  // the sole attachment.
  EXPECT_EQ(parsed->Attachments[0].ID, "2");
  // Without a transfer encoding the size is the plain body length, 5 for "third", again without
  // the break before the delimiter.
  EXPECT_EQ(parsed->Attachments[0].Size, 5);
}

TEST(ParseMIME, EncodedWordFileNames) {
  struct Case {
    std::string header;
    std::string want;
  };
  // The same encoded bytes appear under gbk, GB2312 and koi8-r, which shows that the label
  // decides: the first two are decoded, the last leaves D6 D0 CE C4 in place. Labels match in
  // either letter case, and an underscore in a Q word stands for a blank, so "a_b.txt" becomes "a
  // b.txt". Numbered continuations are joined without a separator.
  const std::vector<Case> cases = {
      {"filename=\"=?gbk?B?1tDOxC50eHQ=?=\"", "中文.txt"},
      {"filename=\"=?GB2312?B?1tDOxC50eHQ=?=\"", "中文.txt"},
      {"filename=\"=?shift_jis?B?k/qWey50eHQ=?=\"", "日本.txt"},
      {"filename=\"=?iso-2022-jp?B?GyRCRnxLXBsoQi50eHQ=?=\"", "日本.txt"},
      {"filename=\"=?big5?B?pKSk5S50eHQ=?=\"", "中文.txt"},
      {"filename=\"=?euc-kr?B?x9GxuS50eHQ=?=\"", "한국.txt"},
      {"filename=\"=?euc-jp?B?xvzL3C50eHQ=?=\"", "日本.txt"},
      {"filename=\"=?iso-8859-1?Q?caf=E9.txt?=\"", "café.txt"},
      {"filename=\"=?utf-8?Q?a_b.txt?=\"", "a b.txt"},
      // An unlisted charset keeps the word's bytes.
      {"filename=\"=?koi8-r?B?1tDOxC50eHQ=?=\"", "\xD6\xD0\xCE\xC4.txt"},
      // A malformed word leaves the value as it is.
      {"filename=\"=?utf-8?B?***?=\"", "=?utf-8?B?***?="},
      // RFC 2231 charset and continuations.
      {"filename*=utf-8''na%C3%AFve.txt", "naïve.txt"},
      {"filename*0=\"long\"; filename*1=\"name.txt\"", "longname.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The case text is appended as a parameter of Content-Disposition. The Content-Type carries no
    // name, so the file name can come from nowhere else.
    std::string msg = CRLF("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/octet-stream\n"
                           "Content-Disposition: attachment; " +
                           c.header + "\n\nxyz\n--b--\n");
    auto parsed = ParseMIMEBytes(msg);
    ASSERT_THAT(parsed, pellix::testing::IsOk());
    ASSERT_EQ(parsed->Attachments.size(), 1u);
    EXPECT_EQ(parsed->Attachments[0].Filename, c.want);
  }
}

TEST(ParseMIME, SinglePartMessages) {
  std::string html = CRLF("Subject: hi\nContent-Type: TEXT/HTML; charset=\"UTF-8\"\n\n<b>x</b>\nmore\n");
  auto parsed = ParseMIMEBytes(html);
  ASSERT_THAT(parsed, pellix::testing::IsOk());
  // A message without parts reports the bare media type in lower case, unlike the parts of a
  // multipart, whose value stays as written with its parameters.
  EXPECT_EQ(parsed->HTMLBody.ContentType, "text/html");
  EXPECT_EQ(parsed->HTMLBody.Charset, "utf-8");
  // A missing Content-Transfer-Encoding header is reported as "7bit".
  EXPECT_EQ(parsed->HTMLBody.TransferEncoding, "7bit");
  // No delimiter follows the body, so it runs to the end of the message and keeps its last line
  // break.
  EXPECT_EQ(Slice(html, parsed->HTMLBody.EncodedBodyOffset, parsed->HTMLBody.EncodedBodyLength),
            CRLF("<b>x</b>\nmore\n"));
  // The body that was not found keeps zero length and an empty type; callers can tell from this
  // that it is absent.
  EXPECT_EQ(parsed->TextBody.EncodedBodyLength, 0);
  EXPECT_EQ(parsed->TextBody.ContentType, "");

  std::string pdf = CRLF("Content-Type: application/pdf\nContent-Transfer-Encoding:  Base64 \n\nJVBERi0=\n");
  parsed = ParseMIMEBytes(pdf);
  ASSERT_THAT(parsed, pellix::testing::IsOk());
  // A single part that is not text still lands in TextBody, with its own content type, and is not
  // listed as an attachment. The encoding "  Base64 " is trimmed and lowercased on the way.
  EXPECT_EQ(parsed->TextBody.ContentType, "application/pdf");
  EXPECT_EQ(parsed->TextBody.TransferEncoding, "base64");
  EXPECT_EQ(Slice(pdf, parsed->TextBody.EncodedBodyOffset, parsed->TextBody.EncodedBodyLength), "JVBERi0=\r\n");

  // The top-level header may end with the input, without a blank line: the message parses and both
  // bodies are empty. A part header that stops in the same way is an error, as the failure cases
  // show.
  parsed = ParseMIMEBytes("Subject: none\r\nContent-Type: text/plain");
  ASSERT_THAT(parsed, pellix::testing::IsOk());
  EXPECT_EQ(parsed->TextBody.EncodedBodyLength, 0);
  EXPECT_EQ(parsed->HTMLBody.EncodedBodyLength, 0);
  EXPECT_EQ(parsed->Subject, "none");

  // The enveloped-data S/MIME type marks the message as encrypted; parsing still succeeds.
  parsed = ParseMIMEBytes(CRLF("Content-Type: application/pkcs7-mime; smime-type=enveloped-data\n\nMIAG\n"));
  ASSERT_THAT(parsed, pellix::testing::IsOk());
  EXPECT_TRUE(parsed->IsEncrypted);
}

TEST(ParseMIME, Failures) {
  struct Case {
    std::string name;
    std::string msg;
    std::string want;
  };
  // The prefixes tell which pass gave up: "walk std parts" is the structural walk and "scan
  // offsets" the byte scan that records positions. A missing boundary is reported by the walk for
  // the outer multipart but by the scan for a nested one. In the last case "--bx" counts as a
  // delimiter, so the following "--b" line is read as a header of part [1] and fails for lack of a
  // colon.
  const std::vector<Case> cases = {
      {"no content type", CRLF("Subject: x\n\nbody\n"), "failed to parse content type: mime: no media type"},
      {"nested multipart without boundary",
       CRLF("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nx\n"
            "--b\nContent-Type: multipart/alternative\n\ny\n--b--\n"),
       "build offset index: scan offsets: scan multipart bytes: multipart without boundary for part [1]"},
      {"no first boundary", CRLF("Content-Type: multipart/mixed; boundary=b\n\nno parts here\n"),
       "build offset index: walk std parts: walk multipart: next part: multipart: NextPart: EOF"},
      {"multipart without boundary", CRLF("Content-Type: multipart/mixed\n\n--b\n\nx\n--b--\n"),
       "build offset index: walk std parts: no boundary in multipart message"},
      {"a part header without colon", CRLF("Content-Type: multipart/mixed; boundary=b\n\n--b\nbroken header\n\nx\n--b--\n"),
       "build offset index: walk std parts: walk multipart: next part: malformed MIME header line: broken header"},
      {"header not ending", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\nX-A: 1",
       "build offset index: walk std parts: walk multipart: next part: unexpected EOF"},
      {"empty message", "", "failed to parse email: unexpected EOF"},
      // A body line that begins with the delimiter is a boundary line to the scan.
      {"a body line beginning with the boundary",
       CRLF("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nplain\n--bx\n--b\nContent-Type: text/html\n\nh\n--b--\n"),
       "build offset index: scan offsets: scan multipart bytes: parse headers for part [1]: malformed MIME header line: --b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseMIMEBytes(c.msg);
    // Stops the test before error() is called on a result that holds a value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.want);
  }
}

TEST(ParseMIME, BrokenBoundariesThatStillParse) {
  // No closing delimiter: the last part runs to the end of the message.
  std::string open_end = CRLF("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\ntruncated");
  auto parsed = ParseMIMEBytes(open_end);
  ASSERT_THAT(parsed, pellix::testing::IsOk());
  // The end of the input closes the part here, and no break is cut off because the text has none.
  EXPECT_EQ(Slice(open_end, parsed->TextBody.EncodedBodyOffset, parsed->TextBody.EncodedBodyLength), "truncated");

  // A part with an empty header block, and a boundary-like line inside a body.
  std::string odd = CRLF(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nplain text\nx--b not a boundary\n"
      "--b\nContent-Type: text/html\n\n<i>h</i>\n--b--\n");
  auto index = BuildOffsetIndex(odd);
  ASSERT_THAT(index, pellix::testing::IsOk());
  // "x--b not a boundary" does not start with the delimiter, so it stays inside the first body and
  // the count remains two. A mistaken split there would also move the offsets checked below.
  ASSERT_EQ(index->Entries.size(), 2u);
  // The blank line directly after "--b" makes an empty header block, which is valid; the part
  // still gets its entry.
  EXPECT_TRUE(index->Entries[0].Std.Headers.empty());
  EXPECT_EQ(index->Entries[1].Std.ContentType, "text/html");
  EXPECT_EQ(Slice(odd, index->Entries[1].Offset.BodyStart, index->Entries[1].Offset.BodyLength), "<i>h</i>");
}

// Nests multiparts two levels further than the bound. With a bound of 64 the loop runs for i = 0
// to 65 and declares boundaries b1 to b66 inside b0.
TEST(ParseMIME, NestingDeeperThanTheBoundFails) {
  std::string msg = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  std::string tail;
  for (int i = 0; i < kMaxNestingDepth + 2; ++i) {
    msg += fmt::format("--b{}\r\nContent-Type: multipart/mixed; boundary=b{}\r\n\r\n", i, i + 1);
    // Closing lines are put in front of the earlier ones so that the innermost boundary closes
    // first; b0 is closed after the loop.
    tail = fmt::format("--b{}--\r\n", i + 1) + tail;
  }
  msg += tail + "--b0--\r\n";
  auto parsed = ParseMIMEBytes(msg);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_THAT(parsed.error().message(), HasSubstr("multipart nesting deeper than 64 levels"));
}

// In-memory source that gives out at most 7 bytes per call, so a reader that takes one Read for
// the whole message would see a fragment. With fail set, every Read returns an error.
class FakeStream : public ReadCloser {
 public:
  FakeStream(std::string data, bool fail) : data_(std::move(data)), fail_(fail) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (fail_) return pellix::Failf("disk gone");
    // pos_ never passes the data size, so the subtraction cannot wrap. Once all is read n is 0,
    // which signals the end of the stream.
    std::size_t n = std::min(buf.size(), std::min<std::size_t>(7, data_.size() - pos_));
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  pellix::Status Close() override {
    ++closed;
    return pellix::Ok();
  }
  // A count instead of a flag, so that closing twice would be noticed as well.
  int closed = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool fail_;
};

// The stream must be closed exactly once in three situations: a good message, a message that is
// read but fails to parse, and a failed read.
TEST(ParseMIME, ReadsTheWholeStreamAndClosesItOnEveryPath) {
  FakeStream ok(kMixed, false);
  auto parsed = ParseMIME(ok);
  ASSERT_THAT(parsed, pellix::testing::IsOk());
  EXPECT_EQ(parsed->Attachments.size(), 1u);
  EXPECT_EQ(ok.closed, 1);

  // Readable to the end but without a content type, so the failure comes from parsing and not from
  // the stream.
  FakeStream bad_message("Subject: x\r\n\r\n", false);
  EXPECT_FALSE(ParseMIME(bad_message).has_value());
  EXPECT_EQ(bad_message.closed, 1);

  FakeStream failing("", true);
  auto r = ParseMIME(failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to read MIME content: disk gone");
  EXPECT_EQ(failing.closed, 1);
}

// Results are absolute positions in the whole input, also when the search starts later, and -1
// means not found. Header, line and multipart ends point just past the line break: "ab\ncd" gives
// 3.
TEST(ByteSearch, Functions) {
  EXPECT_EQ(findBodyStartInBytes("a: b\r\n\r\nbody"), 8);
  EXPECT_EQ(findBodyStartInBytes("a: b\n\nbody"), 6);
  EXPECT_EQ(findBodyStartInBytes("a: b\nbody"), -1);
  EXPECT_EQ(findHeaderEnd("x\n\ny\r\n\r\n", 3), 8);
  EXPECT_EQ(findLineEnd("ab\ncd", 0), 3);
  EXPECT_EQ(findLineEnd("ab\ncd", 3), -1);
  // The search from 1 passes the delimiter at 0, skips "x--b" because it is not at a line start,
  // and accepts "--bq" at 9, since a matching prefix is enough.
  EXPECT_EQ(findBoundaryLineStart("--b\nx--b\n--bq\n", 1, "--b"), 9);
  EXPECT_EQ(findBoundaryLineStart("--b\n", 0, "--b"), 0);
  EXPECT_EQ(findBoundaryLineStart("x\n--c\n", 0, "--b"), -1);
  // Takes the boundary without its dashes. The closing line covers bytes 2 to 7 and its CRLF bytes
  // 8 and 9, giving 10; without a break the end is 8, and a plain "--in" closes nothing.
  EXPECT_EQ(findNestedMultipartEnd("a\n--in--\r\nrest", 0, "in"), 10);
  EXPECT_EQ(findNestedMultipartEnd("a\n--in--", 0, "in"), 8);
  EXPECT_EQ(findNestedMultipartEnd("a\n--in\n", 0, "in"), -1);
}

TEST(DecodedSize, ByTransferEncoding) {
  // Eight characters are two groups, hence 6 bytes, less one for the padding sign. Blanks and
  // breaks do not count, as the next line shows.
  EXPECT_EQ(decodedBodyLen("aGVsbG8=", "base64"), 5);
  EXPECT_EQ(decodedBodyLen("aGVs \r\n\tbG8=", "base64"), 5);
  // "Caf", the byte E9 and a blank make 5; the soft line break vanishes and "ok" adds 2.
  EXPECT_EQ(decodedBodyLen("Caf=E9 =\r\nok", "quoted-printable"), 7);
  EXPECT_EQ(decodedBodyLen("bad =ZZ", "quoted-printable"), 7);  // undecodable: its length
  EXPECT_EQ(decodedBodyLen("plain\r\n", "7bit"), 7);
  EXPECT_EQ(decodedBodyLen("", "base64"), 0);
  // More padding than whole groups of four (a cut or broken body) is no negative size.
  EXPECT_EQ(decodedBodyLen("a8=", "base64"), 0);
  EXPECT_EQ(decodedBodyLen("==", "base64"), 0);
}

TEST(DecodeBodyToUTF8, ByDeclaredCharsetAndSniffing) {
  struct Case {
    std::string name;
    std::string charset;
    std::string body;
    std::string want;
  };
  // The cases show the precedence: a byte-order mark wins over the declared charset, which wins
  // over sniffing; sniffing looks for a meta tag, then for valid UTF-8, and ends with
  // windows-1252. In the window case 5 + 1018 = 1023 bytes precede the last two-byte character, so
  // a cut after 1024 bytes splits it, and that must not count as invalid UTF-8.
  const std::vector<Case> cases = {
      {"utf-8 unchanged, even invalid", "utf-8", "a\xFF", "a\xFF"},
      {"iso-8859-1 is windows-1252", "iso-8859-1", "\x80 caf\xE9", "€ café"},
      {"declared gbk", "gb2312", "\xD6\xD0\xCE\xC4", "中文"},
      {"declared shift_jis", "Shift_JIS", "\x93\xFA\x96\x7B", "日本"},
      {"declared koi8-r", "koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
      {"byte-order mark beats the declaration", "iso-8859-1", "\xEF\xBB\xBFok", "\xEF\xBB\xBFok"},
      {"meta prescan", "", "<html><head><meta charset=\"windows-1251\"></head>\xCF", "<html><head><meta charset=\"windows-1251\"></head>П"},
      {"meta http-equiv", "", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=euc-kr\">\xC7\xD1",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=euc-kr\">한"},
      {"undeclared valid utf-8", "", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"utf-8 cut by the sniffing window", "", "caf\xC3\xA9" + std::string(1018, 'a') + "\xC3\xA9",
       "caf\xC3\xA9" + std::string(1018, 'a') + "\xC3\xA9"},
      {"undeclared other bytes: windows-1252", "", "caf\xE9", "café"},
      {"unknown label falls through to sniffing", "x-nonsense", "caf\xE9", "café"},
      {"empty body", "gbk", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeBodyToUTF8(c.charset, c.body), c.want);
  }
}

TEST(Header, ReaderAndMediaTypes) {
  auto block = ReadHeader("content-type: text/plain;\r\n charset=utf-8\r\nX-A: 1\r\nx-a: 2\r\n\r\nbody");
  ASSERT_THAT(block, pellix::testing::IsOk());
  // The folded line is joined with one blank, and the lowercase name is found under its canonical
  // spelling.
  EXPECT_EQ(HeaderGet(block->header, "Content-Type"), "text/plain; charset=utf-8");
  // "X-A" and "x-a" share one key, with the values in message order.
  EXPECT_THAT(block->header.at("X-A"), ElementsAre("1", "2"));
  // The count includes the blank line: 27 + 16 + 8 + 8 + 2 = 61, so the body starts at exactly
  // this offset.
  EXPECT_EQ(block->consumed, 61u);

  // The type and the parameter names are lowercased, the quoted value keeps its blank, and the
  // semicolon at the end is tolerated.
  auto mt = ParseMediaType("Multipart/Mixed; BOUNDARY=\"a b\"; x=y;");
  ASSERT_THAT(mt, pellix::testing::IsOk());
  EXPECT_EQ(mt->type, "multipart/mixed");
  EXPECT_EQ(mt->params.at("boundary"), "a b");
  // An empty subtype, a repeated parameter and an unclosed quote are each rejected.
  EXPECT_FALSE(ParseMediaType("text/").has_value());
  EXPECT_FALSE(ParseMediaType("text/plain; a=1; a=2").has_value());
  EXPECT_FALSE(ParseMediaType("text/plain; name=\"open").has_value());
}

}  // namespace
}  // namespace tavix::protect::m365backup::mailbox::mime
