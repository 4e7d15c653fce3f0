/*
 * Runs a Browser against a small backup fixture and checks what it returns for mailboxes: folders,
 * messages, attachments, thumbnails, video streams, archives and version lists. SetUp builds a
 * picture and a browser; a test that needs mail then calls Fill, which stores three folders and
 * four messages and takes snapshot 1. Nearly all queries name a task, a user and a version, so a
 * test can add data under a higher version and still ask for the older state. Attachment ids are
 * not fixed in advance: tests look them up by file name through the message view and pass them to
 * the later calls. Several checks rest on counters and maps held by the fixture, so the order of
 * calls within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <regex>
#include <set>

#include "pkg/protect/m365backup/browse/browse_fixture_test.h"

namespace tavix::m365backup::browse::testing {
namespace {

// Encodes bytes as padded base64 in lines of at most 76 characters, as MIME bodies expect. Empty
// input gives an empty string with no line break. For the single byte "M" (0x4D), v is 0x4D0000,
// the top two groups are 19 and 16, and the result is "TQ==" plus CRLF.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, since size() - 2 would wrap around for inputs shorter than two bytes.
  // The loop leaves i on a multiple of three with zero, one or two bytes to go, which the branches
  // below finish.
  for (; i + 2 < in.size(); i += 3) {
    // The unsigned char casts matter for picture data: where char is signed, a byte of 0x80 or
    // more would sign-extend and spoil the higher bits of v.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  std::string wrapped;
  // The last line gets its CRLF too, however short it is. RichMime relies on this, because it
  // appends the next boundary directly and a boundary must start on a new line.
  for (std::size_t p = 0; p < out.size(); p += 76) wrapped += out.substr(p, 76) + "\r\n";
  return wrapped;
}

// An HTML message with a picture and a text file attached.
std::string RichMime(const std::string& png, bool with_date = true) {
  // The leading std::string makes the whole chain string concatenation. Passing with_date as false
  // drops just the Date header; both attachments and the HTML body stay the same.
  return std::string("Subject: Report\r\nFrom: a@example.com\r\nTo: b@example.com\r\n") +
         (with_date ? "Date: Tue, 5 Mar 2024 08:30:00 +0100\r\n" : "") +
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n"
         "--OUT\r\n"
         "Content-Type: text/html; charset=utf-8\r\n\r\n"
         "<p>hello</p>\r\n"
         "--OUT\r\n"
         "Content-Type: image/png; name=\"pic.png\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"pic.png\"\r\n\r\n" +
         Base64(png) +
         "--OUT\r\n"
         "Content-Type: text/plain; name=\"notes.txt\"\r\n"
         "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n"
         "just words\r\n"
         "--OUT--\r\n";
}

// Builds a text message with no Date header and no attachments. The subject goes into the header
// as it is, so it must not contain a line break. One test compares the stored message with this
// result byte for byte.
std::string PlainMime(const std::string& subject) {
  return "Subject: " + subject + "\r\nContent-Type: text/plain\r\n\r\nbody of " + subject + "\r\n";
}

// Fill is left to each test instead of SetUp, so that a test can also look at a user who has no
// mailbox data yet.
class MailboxBrowseTest : public BrowseFixture {
 protected:
  void SetUp() override {
    BrowseFixture::SetUp();
    png_ = Png();
    browser_ = std::make_unique<Browser>(Options());
  }
  // The folder "sub" lies inside "top", while "inbox" stands alone. Three messages go to the inbox
  // and m3 goes to "sub" without a Date header; m4 has headers but an empty body. The snapshot
  // comes last, after all the rows it is meant to cover.
  void Fill() {
    AddFolder("top", "Archive", "", 1);
    AddFolder("sub", "2024", "top", 1);
    AddFolder("inbox", "Inbox", "", 1);
    AddMessage("m1", "inbox", 1, RichMime(png_), "Report");
    AddMessage("m2", "inbox", 1, PlainMime("Plain"), "Plain");
    AddMessage("m3", "sub", 1, RichMime(png_, false), "Undated");
    AddMessage("m4", "inbox", 1, "Subject: Empty\r\nContent-Type: text/plain\r\n\r\n", "Empty");
    Snapshot(M365Service::kMailbox, 1);
  }
  // The attachment ids of a message by file name.
  std::map<std::string, std::string> AttachmentIDs(const std::string& message) {
    std::map<std::string, std::string> out;
    auto m = browser_->GetMailboxMessage(Ctx(), task_id_, "u1", message, 1);
    // An ASSERT cannot be used in a function that returns a value. A failed lookup is therefore
    // recorded here and the caller gets an empty map, in which ids["pic.png"] would quietly yield
    // an empty id.
    EXPECT_THAT(m, IsOk());
    if (m) {
      // Keyed by file name, so two attachments with the same name would leave just the later one.
      for (const auto& a : m->attachments) out[a.filename] = a.id;
    }
    return out;
  }

  std::string png_;
  std::unique_ptr<Browser> browser_;
};

// The folder list has to be asked for first: the message list creates the database file, after
// which the check that nothing exists on disk could no longer hold.
TEST_F(MailboxBrowseTest, NoMailboxYet) {
  const auto db = open_->GetUserBackupDatabasePath("u1", M365Service::kMailbox);
  auto folders = browser_->ListMailboxFoldersAtVersion(Ctx(), task_id_, "u1", 1);
  ASSERT_THAT(folders, IsOk());
  EXPECT_TRUE(folders->empty());
  EXPECT_FALSE(fs::exists(db));  // nothing created on disk
  // The message list opens the reader anyway: an empty catalogue comes into being.
  auto messages = browser_->ListMailboxMessagesAtVersion(Ctx(), task_id_, "u1", "inbox", 1, std::nullopt);
  ASSERT_THAT(messages, IsOk());
  EXPECT_TRUE(messages->empty());
  EXPECT_TRUE(fs::exists(db));
}

// A user id names one file in the task's users folder: one that would lead out of it is
// refused before anything is opened or created.
TEST_F(MailboxBrowseTest, UserIDsThatLeaveTheUsersFolderAreRefused) {
  const auto users = open_->GetUserBackupDatabasePath("u1", M365Service::kMailbox).parent_path();
  // Created before the first listing, so the folder itself does not show up as a difference at the
  // end.
  fs::create_directories(users);
  // Directories are listed as well as files, so even an empty folder left behind would be noticed.
  // Sorting is needed because directory iteration has no specified order.
  auto files = [&] {
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) all.push_back(e.path().string());
    std::sort(all.begin(), all.end());
    return all;
  };
  const auto before = files();
  // The explicit length of 4 keeps the NUL and the "x" after it. Built from the bare literal, the
  // string would stop at "u1", which is a valid id.
  for (const std::string& bad : std::vector<std::string>{"../../../escape", "../escape", "a/b", std::string("u1\0x", 4)}) {
    EXPECT_THAT(browser_->ListMailboxMessagesAtVersion(Ctx(), task_id_, bad, "inbox", 1, std::nullopt),
                ErrorIs(kErrInvalidUserID))
        << bad;
    EXPECT_THAT(browser_->ListMailboxFoldersAtVersion(Ctx(), task_id_, bad, 1), ErrorIs(kErrInvalidUserID))
        << bad;
    EXPECT_THAT(browser_->GetMailboxMessageContent(Ctx(), task_id_, bad, "m1", 1),
                ErrorIs(kErrInvalidUserID))
        << bad;
    EXPECT_THAT(browser_->GetOneDriveReader(task_id_, bad), ErrorIs(kErrInvalidUserID)) << bad;
    EXPECT_THAT(browser_->CreateOneDriveArchiverGenerator(Ctx(), task_id_, bad, 1, {"a"}, false),
                ErrorIs(kErrInvalidUserID))
        << bad;
  }
  EXPECT_EQ(files(), before);
}

TEST_F(MailboxBrowseTest, FoldersAndMessages) {
  Fill();
  auto folders = browser_->ListMailboxFoldersAtVersion(Ctx(), task_id_, "u1", 1);
  ASSERT_THAT(folders, IsOk());
  std::vector<std::string> names;
  for (const auto& f : *folders) names.push_back(f.DisplayName);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Archive", "2024", "Inbox"));
  auto messages = browser_->ListMailboxMessagesAtVersion(Ctx(), task_id_, "u1", "inbox", 1, std::nullopt);
  ASSERT_THAT(messages, IsOk());
  std::vector<std::string> ids;
  for (const auto& m : *messages) ids.push_back(m.ID);
  // m3 is absent because it belongs to "sub": a listing covers the named folder alone.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("m1", "m2", "m4"));
}

// An error of the test's own, so that finding it in the result proves it came from the callback.
inline constexpr pellix::Sentinel kStopWalk{"stop the walk", pellix::Kind::kCanceled};

// The 500 extra messages exist from version 2 on. Version 1 must still show the 3 inbox messages,
// and version 2 shows those 3 plus the 500, which makes 503.
TEST_F(MailboxBrowseTest, StreamedMessagesAreTheListedOnesAndAFailureEndsTheWalk) {
  Fill();
  for (int i = 0; i < 500; ++i) AddMessage(fmt::format("bulk{}", i), "inbox", 2, PlainMime("Bulk"), "Bulk");
  Snapshot(M365Service::kMailbox, 2);
  for (std::uint64_t v : {1u, 2u}) {
    auto listed = browser_->ListMailboxMessagesAtVersion(Ctx(), task_id_, "u1", "inbox", v, std::nullopt);
    ASSERT_THAT(listed, IsOk());
    // Multisets keep repeats, so a message delivered twice by the walk would make the two sides
    // differ; plain sets would hide it.
    std::multiset<std::string> want, got;
    for (const auto& m : *listed) want.insert(m.ID);
    ASSERT_THAT(browser_->ForEachMailboxMessageAtVersion(Ctx(), task_id_, "u1", "inbox", v, std::nullopt,
                                                         [&](mailbox::Message&& m) {
                                                           got.insert(m.ID);
                                                           return pellix::Ok();
                                                         }),
                IsOk());
    EXPECT_EQ(got, want) << v;
    EXPECT_EQ(got.size(), v == 1 ? 3u : 503u);
  }
  int visits = 0;
  auto st = browser_->ForEachMailboxMessageAtVersion(Ctx(), task_id_, "u1", "inbox", 2, std::nullopt,
                                                     [&](mailbox::Message&&) {
                                                       // The fourth call fails, and the count must then
                                                       // stay at 4 although 503 messages are available.
                                                       return ++visits == 4 ? pellix::Fail(kStopWalk) : pellix::Ok();
                                                     });
  EXPECT_THAT(st, ErrorIs(kStopWalk));
  // Compares the full text, so the callback's error has to come back without any added prefix.
  EXPECT_EQ(st.error().message(), "stop the walk");
  EXPECT_EQ(visits, 4);
}

TEST_F(MailboxBrowseTest, MessageBodies) {
  Fill();
  struct Case {
    std::string id, body_type;
    std::string body_has;
  };
  // m4 declares text/plain, yet with nothing in its body both the body and the body type are
  // expected to be empty.
  for (const auto& c : std::vector<Case>{{"m1", "html", "<p>hello</p>"}, {"m2", "text", "body of Plain"}, {"m4", "", ""}}) {
    auto m = browser_->GetMailboxMessage(Ctx(), task_id_, "u1", c.id, 1);
    ASSERT_THAT(m, IsOk()) << c.id;
    EXPECT_EQ(m->body_type, c.body_type) << c.id;
    // Searching for an empty string always succeeds at position 0, so the empty case needs an
    // exact comparison to prove anything.
    if (c.body_has.empty()) {
      EXPECT_EQ(m->body, "") << c.id;
    } else {
      EXPECT_NE(m->body.find(c.body_has), std::string::npos) << c.id << ": " << m->body;
    }
    EXPECT_FALSE(m->is_encrypted);
    EXPECT_EQ(m->message.ID, c.id);
  }
}

TEST_F(MailboxBrowseTest, MessageViewCarriesPathAndAttachments) {
  Fill();
  auto m = browser_->GetMailboxMessage(Ctx(), task_id_, "u1", "m3", 1);
  ASSERT_THAT(m, IsOk());
  // The path runs from the outermost folder down to the one holding the message.
  ASSERT_EQ(m->folder_path.size(), 2u);
  EXPECT_EQ(m->folder_path[0], (MailboxFolder{"top", "Archive"}));
  EXPECT_EQ(m->folder_path[1], (MailboxFolder{"sub", "2024"}));
  ASSERT_EQ(m->attachments.size(), 2u);
  for (const auto& a : m->attachments) {
    EXPECT_EQ(tvorm::FormatTimestamp(a.modify_time), "2024-03-04 10:00:00.000000+00") << a.filename;  // the received time
  }
  auto ids = AttachmentIDs("m3");
  // Checked before the lookup below, since operator[] on a missing name would insert an empty id
  // and the test would go on with it.
  ASSERT_TRUE(ids.contains("pic.png"));
  // Without a Date header the single attachment cannot be dated.
  auto one = browser_->GetMailboxAttachment(Ctx(), task_id_, "u1", "m3", ids["pic.png"], 1);
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().message().starts_with("parse modify time: ")) << one.error().message();
}

TEST_F(MailboxBrowseTest, AttachmentDetailsAndBytes) {
  Fill();
  auto ids = AttachmentIDs("m1");
  ASSERT_EQ(ids.size(), 2u);
  auto a = browser_->GetMailboxAttachment(Ctx(), task_id_, "u1", "m1", ids["pic.png"], 1);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->filename, "pic.png");
  // Compares just the nine characters of "image/png", so parameters such as the name may follow
  // the type.
  EXPECT_EQ(a->content_type.substr(0, 9), "image/png");
  // The size is that of the decoded picture, not of the longer base64 text in the message.
  EXPECT_EQ(a->size, static_cast<std::int64_t>(png_.size()));
  // The header says 08:30 at +0100, which is 07:30 in UTC.
  EXPECT_EQ(tvorm::FormatTimestamp(a->modify_time), "2024-03-05 07:30:00.000000+00");  // the Date header
  auto bytes = browser_->GetMailboxAttachmentContent(Ctx(), task_id_, "u1", "m1", ids["pic.png"], 1);
  ASSERT_THAT(bytes, IsOk());
  EXPECT_EQ(ReadAll(**bytes), png_);
  EXPECT_THAT((*bytes)->Close(), IsOk());

  auto raw = browser_->GetMailboxMessageContent(Ctx(), task_id_, "u1", "m2", 1);
  ASSERT_THAT(raw, IsOk());
  EXPECT_EQ(ReadAll(**raw), PlainMime("Plain"));
  EXPECT_THAT((*raw)->Close(), IsOk());
  // One parse served the message view, the details and the bytes.
  EXPECT_EQ(messages_->loads, 1);
}

TEST_F(MailboxBrowseTest, MissingAttachment) {
  Fill();
  const std::string want = "attachment 9.9 not found in message m1";
  auto details = browser_->GetMailboxAttachment(Ctx(), task_id_, "u1", "m1", "9.9", 1);
  auto bytes = browser_->GetMailboxAttachmentContent(Ctx(), task_id_, "u1", "m1", "9.9", 1);
  auto thumb = browser_->GetMailboxAttachmentThumbnail(Ctx(), task_id_, "u1", "m1", "9.9", 1);
  auto manifest = browser_->GetMailboxAttachmentHLSManifest(Ctx(), task_id_, "u1", "m1", "9.9", 1);
  // The four results hold different value types, so the loop gathers pointers to their errors. The
  // results are locals that outlive the loop.
  for (const pellix::Error* e : {&details.error(), &bytes.error(), &thumb.error(), &manifest.error()}) {
    EXPECT_TRUE(pellix::Is(*e, kErrAttachmentNotFound)) << e->message();
    // A substring search leaves room for context that a call may put around the message.
    EXPECT_NE(e->message().find(want), std::string::npos) << e->message();
  }
}

// Follows the generator's run counter: 1 after the first request, still 1 after the repeat, which
// is served from the stored entry, then 3 after two failed requests for the text file. Failures
// are not stored, so each one reaches the generator again and the store keeps its single entry.
TEST_F(MailboxBrowseTest, Thumbnails) {
  Fill();
  auto ids = AttachmentIDs("m1");
  auto first = browser_->GetMailboxAttachmentThumbnail(Ctx(), task_id_, "u1", "m1", ids["pic.png"], 1);
  ASSERT_THAT(first, IsOk());
  // Without the cast, a signed char holding 0xFF would compare as -1 and never equal 255.
  EXPECT_EQ(static_cast<unsigned char>((**first)[0]), 0xFF);
  EXPECT_EQ(generator_->runs.load(), 1);
  EXPECT_TRUE(thumbs_->entries.contains(task_id_ + ":u1:m1:" + ids["pic.png"] + ":1"));
  // The source file handed to the generator must be gone once the thumbnail has been returned.
  EXPECT_FALSE(fs::exists(generator_->last_source));
  auto again = browser_->GetMailboxAttachmentThumbnail(Ctx(), task_id_, "u1", "m1", ids["pic.png"], 1);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(**again, **first);
  EXPECT_EQ(generator_->runs.load(), 1);

  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(browser_->GetMailboxAttachmentThumbnail(Ctx(), task_id_, "u1", "m1", ids["notes.txt"], 1),
                ErrorIs(kErrThumbnailNotApplicable));
  }
  EXPECT_EQ(generator_->runs.load(), 3);
  EXPECT_EQ(thumbs_->entries.size(), 1u);
}

TEST_F(MailboxBrowseTest, VideoStreams) {
  Fill();
  auto ids = AttachmentIDs("m1");
  const std::string att = ids["notes.txt"];
  // Media is refused until the manifest has been requested; that request hands the attachment's
  // bytes to the streaming side, and the same media call succeeds at the end of this block.
  EXPECT_THAT(browser_->GetMailboxAttachmentHLSMedia(Ctx(), task_id_, "u1", "m1", att, 1), ErrorIs(kFakeNotReady));
  auto manifest = browser_->GetMailboxAttachmentHLSManifest(Ctx(), task_id_, "u1", "m1", att, 1);
  ASSERT_THAT(manifest, IsOk());
  EXPECT_EQ(manifest->key, task_id_ + "-u1-m1-" + att + "-1");
  EXPECT_EQ(streams_->sources[manifest->key], "just words");
  EXPECT_THAT(browser_->GetMailboxAttachmentHLSMedia(Ctx(), task_id_, "u1", "m1", att, 1), IsOk());

  auto o = Options();
  o.streams = nullptr;
  Browser without(o);
  // The made-up id gets the same answer as the real one, so the lack of a streaming manager takes
  // precedence over a missing attachment.
  for (const std::string& id : {att, std::string("no-such")}) {
    EXPECT_THAT(without.GetMailboxAttachmentHLSManifest(Ctx(), task_id_, "u1", "m1", id, 1), ErrorIs(kErrHLSNotSupported));
    EXPECT_THAT(without.GetMailboxAttachmentHLSMedia(Ctx(), task_id_, "u1", "m1", id, 1), ErrorIs(kErrHLSNotSupported));
    // One identity with the streaming manager's refusal, so callers test one sentinel.
    EXPECT_THAT(without.GetMailboxAttachmentHLSManifest(Ctx(), task_id_, "u1", "m1", id, 1),
                ErrorIs(media::kErrHLSNotSupported));
  }
}

TEST_F(MailboxBrowseTest, DefaultArchiveNames) {
  Fill();
  struct Case {
    std::vector<std::string> messages;
    std::string attachment_of, folder;
    std::string want;  // a pattern
  };
  // Each row sets one of the three selections: a folder, a list of messages, or the message whose
  // attachments are wanted. In the second row m1 and m2 are in the inbox and m3 is in "sub", so
  // the name takes "Inbox" from m1 and counts 3 mails.
  const std::vector<Case> cases{
      {{}, "", "inbox", R"(Alice-full Inbox-\d{8}_\d{6})"},
      {{"m1", "m2", "m3"}, "", "", R"(Alice-Inbox-3mails-\d{8}_\d{6})"},  // the first message's folder
      {{}, "m1", "", R"(Report\.eml-Attachments)"},
  };
  for (const auto& c : cases) {
    auto gen = browser_->CreateMailboxArchiverGenerator(Ctx(), task_id_, "u1", 1, c.messages, c.attachment_of, c.folder);
    ASSERT_THAT(gen, IsOk()) << c.want;
    // regex_match must cover the entire name, so nothing may follow the eight-digit and six-digit
    // stamp, and the suggested name carries no ".zip".
    EXPECT_TRUE(std::regex_match(gen->name, std::regex(c.want))) << gen->name;
  }
  // With all three selections empty there is nothing to archive, and the call fails instead of
  // producing an empty archive.
  EXPECT_THAT(browser_->CreateMailboxArchiverGenerator(Ctx(), task_id_, "u1", 1, {}, "", ""), ErrorIs(kErrNoArchiveOption));
}

TEST_F(MailboxBrowseTest, ArchiveOfMessagesRuns) {
  Fill();
  auto gen = browser_->CreateMailboxArchiverGenerator(Ctx(), task_id_, "u1", 1, {"m1", "m2"}, "", "");
  ASSERT_THAT(gen, IsOk());
  auto [zip, name] = RunArchive(gen->name, gen->generator);
  EXPECT_EQ(name, gen->name + ".zip");
  // Entry names are stored uncompressed in a zip file, so a plain search finds them without
  // unpacking.
  EXPECT_NE(zip.find("Report.eml"), std::string::npos);
  EXPECT_NE(zip.find("Plain.eml"), std::string::npos);
}

TEST_F(MailboxBrowseTest, MailboxInfo) {
  Fill();
  Snapshot(M365Service::kMailbox, 4);
  // A drive snapshot for the same user, which must not appear among the mailbox versions.
  Snapshot(M365Service::kDrive, 9);
  auto info = browser_->GetMailboxInfo(Ctx(), task_id_, "u1");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->display_name, "Alice");
  EXPECT_EQ(info->email, "alice@contoso.com");
  ASSERT_EQ(info->versions.size(), 2u);
  // Newest first: 4 comes before 1, though 1 was taken earlier. The gap between the numbers is
  // left as it is.
  EXPECT_EQ(info->versions[0].version, 4u);
  EXPECT_EQ(info->versions[1].version, 1u);
  auto nobody = browser_->GetMailboxInfo(Ctx(), task_id_, "nobody");
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().message().starts_with("get user from task db: ")) << nobody.error().message();
}

}  // namespace
}  // namespace tavix::m365backup::browse::testing
