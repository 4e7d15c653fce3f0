/*
 * Exercises mailbox browsing at two levels: the sorting, search, time range and cursor functions
 * on hand-made rows, and the HTTP routes over a fake backend. The row tests build MailMessageRow
 * values, page them and compare the ids that come out, feeding each next_token back as the cursor
 * of the next page. The route tests share a fixture that fills the fake with one user, three
 * messages and one attachment before each test, then check status, headers, body and what the fake
 * recorded. Since they read that shared data by id, a change to the fixture can alter several
 * results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include <boost/json/parse.hpp>

#include "internal/api/m365backup/browse_fake_test.h"
#include "internal/api/m365backup/browse_params.h"
#include "pellix/strconv/base64.h"

namespace tavix::api::m365backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace mailbox = m3::browse::mailbox;
using Clock = std::chrono::system_clock;

// Midnight UTC of a day in March 2025 plus whole hours, so At(2, 9) is 2025-03-02 09:00. Fixed
// dates keep the results the same on each run.
Clock::time_point At(int day, int hour = 0) {
  return std::chrono::sys_days{std::chrono::year{2025} / 3 / day} + std::chrono::hours(hour);
}

// Rows share the folder id inbox and are whole days apart, so two rows with the same day tie on
// date and another key has to settle them.
MailMessageRow Row(std::string id, std::string subject, std::string sender, int day, std::string email = "") {
  return {.id = std::move(id), .subject = std::move(subject), .folder_id = "inbox", .received = At(day),
          .sender = std::move(sender), .email = std::move(email)};
}

std::vector<std::string> IDs(const std::vector<MailMessageRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Takes the rows by value, so a test can page the same vector again with another cursor. The null
// second argument of the order parser means that unknown order fields go unreported here.
MailPage Page(std::vector<MailMessageRow> rows, const MailListQuery& q, const std::optional<MailMessageRow>& c = {}) {
  return PageMailboxMessages(std::move(rows), q, c, ParseMailboxMessageOrder(q.order_by, nullptr));
}

// The rows are chosen to tie: a and b share day 3, a and d share the subject beta. For
// date:DESC,subject the order is c on day 5, then b before a because Alpha sorts below beta, then
// d on day 1. A direction in capitals is accepted, while the field name Date is not.
TEST(MailboxOrder, KeysDirectionsAndTheSenderTieBreak) {
  const std::vector<MailMessageRow> rows{Row("a", "beta", "zed", 3), Row("b", "Alpha", "amy", 3),
                                         Row("c", "alpha", "bob", 5), Row("d", "beta", "ann", 1)};
  struct Case {
    std::string order;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"subject", {"b", "c", "d", "a"}},           // capitals first; equal subjects by sender
      {"date:DESC,subject", {"c", "b", "a", "d"}},
      {"Date", {"b", "d", "c", "a"}},              // not a field: sender names alone
      {"", {"b", "d", "c", "a"}},
      {"sender:desc", {"a", "c", "d", "b"}},
  };
  for (const auto& c : cases) {
    MailListQuery q;
    q.order_by = c.order;
    EXPECT_EQ(IDs(Page(rows, q).messages), c.want) << c.order;
  }
  std::vector<std::string> unexpected;
  (void)ParseMailboxMessageOrder("Date,subject:desc,size", &unexpected);
  // Unknown names are collected in the order given, without stopping at the first; the valid
  // subject:desc between them is left out.
  EXPECT_THAT(unexpected, ElementsAre("Date", "size"));
}

// Matching ignores case and accepts a part of the text: QUART is found in the subject of a and in
// the address of c, while b holds it nowhere. NINA is found in a sender name.
TEST(MailboxSearch, SenderNameAddressOrSubject) {
  const std::vector<MailMessageRow> rows{Row("a", "Quarterly", "nina", 1, "n@x.com"), Row("b", "hi", "", 1),
                                         Row("c", "lunch", "Bo", 1, "quartermaster@x.com")};
  MailListQuery q;
  q.search = "QUART";
  EXPECT_EQ(IDs(Page(rows, q).messages), (std::vector<std::string>{"a", "c"}));
  q.search = "NINA";
  EXPECT_EQ(IDs(Page(rows, q).messages), (std::vector<std::string>{"a"}));
}

TEST(MailboxTimeRange, SecondsSinceTheEpoch) {
  // The answer has two layers: a failed result for bad input, and a successful one whose optional
  // is empty when there is nothing to filter by. Both have to be checked before the range is read.
  auto none = ParseMailboxTimeRange("", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // A start at year one counts the same as no start, so with no end either it yields no filter.
  auto year_one = ParseMailboxTimeRange("-62135596800", "");
  ASSERT_TRUE(year_one);
  EXPECT_FALSE(year_one->has_value());
  // Equal bounds are valid; the order error needs a start later than the end, as with 2 and 1
  // below.
  auto same = ParseMailboxTimeRange("1700000000", "1700000000");
  ASSERT_TRUE(same && same->has_value());
  EXPECT_EQ((*same)->StartTime, (*same)->EndTime);
  EXPECT_EQ((*same)->StartTime.time_since_epoch(), std::chrono::seconds(1700000000));
  auto open_end = ParseMailboxTimeRange("1700000000", "");
  ASSERT_TRUE(open_end && open_end->has_value());
  // With no end given the range still exists and its end holds the zero time, so code that applies
  // the range must take that value as open and not as a bound.
  EXPECT_EQ((*open_end)->EndTime, mailbox::ZeroTime());
  EXPECT_EQ(ParseMailboxTimeRange("2", "1").error().message(), "startTime must not be after endTime");
  EXPECT_THAT(ParseMailboxTimeRange("yesterday", "").error().message(), HasSubstr("invalid startTime"));
  EXPECT_THAT(ParseMailboxTimeRange("", "1.5").error().message(), HasSubstr("invalid endTime"));
  // Beyond what the stored times can hold (it overflowed the clock once).
  EXPECT_EQ(ParseMailboxTimeRange("44073709551615", "").error().message(), "invalid startTime: 44073709551615 is out of range");
  // One second below the value accepted for year one above, and already refused.
  EXPECT_EQ(ParseMailboxTimeRange("", "-62135596801").error().message(), "invalid endTime: -62135596801 is out of range");
  EXPECT_TRUE(ParseMailboxTimeRange("", "253402300799"));
}

// Rows m0 to m4 fall on days 1 to 5 with subjects s0 and s1 in turn. Sorted by subject and then by
// latest date, s0 gives m4, m2, m0 and s1 gives m3, m1. With limit 2 the pages are m4 m2, then m0
// m3, then m1, so one page crosses from one subject to the next.
TEST(MailboxCursor, PagesAndMismatches) {
  std::vector<MailMessageRow> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(Row(fmt::format("m{}", i), fmt::format("s{}", i % 2), "x", i + 1));
  MailListQuery q;
  q.folder_id = "inbox";
  q.order_by = "subject,date:desc";
  q.limit = 2;
  std::vector<std::string> seen;
  std::optional<MailMessageRow> cursor;
  while (true) {
    auto page = Page(rows, q, cursor);
    for (const auto& m : page.messages) seen.push_back(m.id);
    if (page.next_token.empty()) break;
    // Decoding gets the same query the token was made with and gives back the row from which the
    // next page goes on. The assertion stops the test before a failed result is read.
    auto next = DecodeMailCursor(page.next_token, q);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->limit, 2);
    cursor = next->last;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"m4", "m2", "m0", "m3", "m1"}));

  // One token from the first page is tried against queries that differ from its own in a single
  // field. Each must be refused with the name of that field, since a position in one listing means
  // nothing in another.
  auto token = Page(rows, q).next_token;
  struct Case {
    std::function<void(MailListQuery&)> change;
    std::string want;
  };
  const std::vector<Case> cases{
      {[](MailListQuery& x) { x.order_by = "subject"; }, "invalid next token: orderBy mismatch"},
      {[](MailListQuery& x) { x.folder_id = "sent"; }, "invalid next token: folderId mismatch"},
      {[](MailListQuery& x) { x.search = "s"; }, "invalid next token: search mismatch"},
      {[](MailListQuery& x) { x.start_time = "1"; }, "invalid next token: startTime mismatch"},
      {[](MailListQuery& x) { x.end_time = "1"; }, "invalid next token: endTime mismatch"},
  };
  for (const auto& c : cases) {
    MailListQuery other = q;
    c.change(other);
    EXPECT_EQ(DecodeMailCursor(token, other).error().message(), c.want);
  }
  // The page size may change between pages: a token made with limit 2 is accepted by a query with
  // limit 50.
  MailListQuery bigger = q;
  bigger.limit = 50;
  EXPECT_TRUE(DecodeMailCursor(token, bigger));
  // The plus sign is outside the URL-safe base64 alphabet, so the first token fails before any
  // JSON is read. The second decodes to a JSON object, but its Limit is text, which is a format
  // error.
  EXPECT_THAT(DecodeMailCursor("a+b=", q).error().message(), HasSubstr("invalid next token: invalid token encoding"));
  EXPECT_THAT(DecodeMailCursor(pellix::strconv::EncodeBase64URL("{\"Limit\":\"x\"}"), q).error().message(),
              HasSubstr("invalid next token: invalid token format"));
}

TEST(MailboxCursor, ALargeFolderWalkedPageByPageGivesEveryMessageOnceInOrder) {
  // Distinct sender names settle every tie; subjects, addresses and days repeat.
  std::vector<MailMessageRow> rows;
  for (int i = 0; i < 20000; ++i) {
    // 7919 shares no factor with 20000, so each key from 0 to 19999 comes up exactly once, in
    // scattered order: i = 1, 2, 3 give 7919, 15838, 3757. Padding to five digits makes the text
    // order of the sender names equal the order of the keys.
    const int key = static_cast<int>((static_cast<std::int64_t>(i) * 7919) % 20000);
    MailMessageRow r = Row(fmt::format("m{}", i), fmt::format("subject {}", i % 173), fmt::format("sender {:05d}", key),
                           1 + i % 28, fmt::format("u{}@example.com", i % 61));
    r.received += std::chrono::minutes(i % 31);
    rows.push_back(std::move(r));
  }
  using Less = std::function<bool(const MailMessageRow&, const MailMessageRow&)>;
  struct Case {
    std::string order_by;
    Less less;  // the order as its keys define it, sender names last
  };
  // Each comparison is written out by hand as a second source for the expected order. For a
  // descending key the two sides swap that one field: date:desc puts b.received on the left and
  // a.received on the right, while the sender stays ascending.
  const std::vector<Case> cases{
      {"subject", [](auto& a, auto& b) { return std::tie(a.subject, a.sender) < std::tie(b.subject, b.sender); }},
      {"date:desc", [](auto& a, auto& b) { return std::tie(b.received, a.sender) < std::tie(a.received, b.sender); }},
      {"date", [](auto& a, auto& b) { return std::tie(a.received, a.sender) < std::tie(b.received, b.sender); }},
      {"sender:desc", [](auto& a, auto& b) { return a.sender > b.sender; }},
      {"email,date:desc",
       [](auto& a, auto& b) {
         return std::tie(a.email, b.received, a.sender) < std::tie(b.email, a.received, b.sender);
       }},
  };
  for (const auto& c : cases) {
    std::vector<MailMessageRow> want = rows;
    // Sender names are unique, so no two rows compare equal and the result is fixed, although
    // std::sort does not keep the order of equal elements.
    std::sort(want.begin(), want.end(), c.less);
    MailListQuery q;
    q.folder_id = "inbox";
    q.order_by = c.order_by;
    q.limit = 900;
    std::vector<std::string> seen;
    std::optional<MailMessageRow> cursor;
    // 20000 rows at 900 a page take 23 pages, the last with 200 rows. The bound of 100 makes a
    // cursor that does not advance end in a failed comparison and not in an endless loop.
    for (int pages = 0; pages < 100; ++pages) {
      // Each page gets a fresh pager and is offered the whole unsorted set again; the cursor alone
      // tells it which rows were already sent.
      MailPager pager(q, cursor, ParseMailboxMessageOrder(q.order_by, nullptr));
      for (const auto& r : rows) pager.Offer(r);
      MailPage page = pager.Finish();
      ASSERT_LE(page.messages.size(), 900u);
      for (const auto& m : page.messages) seen.push_back(m.id);
      if (page.next_token.empty()) break;
      auto next = DecodeMailCursor(page.next_token, q);
      ASSERT_TRUE(next) << next.error().message();
      cursor = std::move(next->last);
    }
    EXPECT_EQ(seen, IDs(want)) << c.order_by;
  }
}

TEST(MailboxCursor, ExactlyTheRestEndsWithoutAToken) {
  std::vector<MailMessageRow> rows{Row("a", "1", "x", 1), Row("b", "2", "x", 1)};
  MailListQuery q;
  q.limit = 2;
  // A full page that uses up the rows must not promise another one, or a client would fetch an
  // empty page at the end.
  EXPECT_EQ(Page(rows, q).next_token, "");
  // The cursor row need not be among the rows. Nothing follows it here, which gives an empty page
  // and no token, not an error.
  auto past = Page(rows, q, Row("z", "9", "x", 1));
  EXPECT_THAT(past.messages, IsEmpty());
  EXPECT_EQ(past.next_token, "");
}

mailbox::FolderVersion Folder(std::string id, std::string parent, std::string name, std::string well_known = "") {
  mailbox::FolderVersion f;
  f.FolderID = std::move(id);
  f.ParentFolderID = std::move(parent);
  f.DisplayName = std::move(name);
  f.WellKnownName = std::move(well_known);
  return f;
}

// The root top comes first, then its child inb with p1 and p2 directly below it, before the
// sibling sent. Inbox and SentItems lead by their well-known names, although Gesendet sorts before
// Posteingang as text. The ordinary folders Alpha and zeta follow by display name.
TEST(SortMailboxFolders, WellKnownFirstThenNamesDepthFirst) {
  auto sorted = SortMailboxFolders({Folder("z", "top", "zeta"), Folder("p2", "inb", "projects"),
                                    Folder("sent", "top", "Gesendet", "SentItems"), Folder("a", "top", "Alpha"),
                                    Folder("inb", "top", "Posteingang", "inbox"), Folder("p1", "inb", "Projects"),
                                    Folder("c1", "c2", "loop1"), Folder("c2", "c1", "loop2"),
                                    Folder("top", "", "Top of store")});
  std::vector<std::string> ids;
  for (const auto& f : sorted) ids.push_back(f.FolderID);
  // "Projects" and "projects" are equal ignoring case: ids decide. The two folders of a
  // cycle are reached from no root and come last.
  EXPECT_EQ(ids, (std::vector<std::string>{"top", "inb", "p1", "p2", "sent", "a", "z", "c1", "c2"}));
}

class MailboxRoutes : public testing::RoutesTest {
 protected:
  // The base set-up runs first, since the lines after it write through fake_. Messages are
  // received at 09:00 on days 2, 3 and 4.
  void SetUp() override {
    RoutesTest::SetUp();
    auto& f = *fake_;
    f.infos["u1"] = {.id = "u1", .display_name = "Una", .email = "una@example.com"};
    auto msg = [](std::string id, std::string subject, std::string sender, int day) {
      mailbox::Message m;
      m.ID = std::move(id);
      m.Subject = std::move(subject);
      m.ParentFolderID = "inbox";
      m.ReceivedDateTime = At(day, 9);
      m.DownloadFileName = m.Subject + ".eml";
      // An empty sender leaves From unset, so m2 stands for a message without a sender.
      if (!sender.empty()) m.From = mailbox::Recipient{{sender, sender + "@example.com"}};
      return m;
    };
    f.messages = {msg("m1", "Budget", "carl", 2), msg("m2", "agenda", "", 3), msg("m3", "Budget", "ann", 4)};
    // The detailed view starts as a copy of m1 and is stored for that id alone. Its attachment id
    // holds a slash, so it cannot stand unescaped in a single path segment of a URL.
    m3::browse::MailboxMessage view;
    view.message = f.messages[0];
    view.message.ToRecipients = {mailbox::Recipient{{"Una", "una@example.com"}}};
    view.body = "<p>hi</p>";
    view.body_type = "html";
    view.folder_path = {{"top", "Top"}, {"inbox", "Inbox"}};
    view.attachments = {{.id = "1/2", .filename = "plan.pdf", .content_type = "application/pdf", .size = 10,
                         .has_thumbnail = true, .has_preview = true}};
    f.message_views["m1"] = view;
    // The size has to agree with the ten bytes set below, because ranges are worked out from it.
    // The space in the file name shows up as %20 in the download header.
    f.attachments["a1"] = {.id = "a1", .filename = "q 1.txt", .content_type = "text/plain", .size = 10};
    f.attachment_bytes = "0123456789";
  }
  std::string Base() const { return fmt::format("/api/v2/m365-backup/tasks/{}/users/u1/exchange", testing::kTask); }
};

// The cases of the data file run against the data of SetUp, so both have to be changed together.
TEST_F(MailboxRoutes, CasesOfTheDataFile) { EXPECT_THAT(RunFile("browse_mailbox.txt"), IsEmpty()); }

TEST_F(MailboxRoutes, TheTimeWindowReachesTheListing) {
  auto w = Get(Base() + "/versions/7/messages?folderId=inbox&startTime=1700000000&endTime=1700000000");
  ASSERT_EQ(w.code(), 200) << w.body();
  ASSERT_TRUE(fake_->last_filter);
  EXPECT_EQ(fake_->last_filter->StartTime.time_since_epoch(), std::chrono::seconds(1700000000));
  // The second request names no times and must leave the recorded filter empty, which also shows
  // that the window of the first is not carried over.
  auto none = Get(Base() + "/versions/7/messages?folderId=inbox");
  ASSERT_EQ(none.code(), 200);
  EXPECT_FALSE(fake_->last_filter);
}

TEST_F(MailboxRoutes, AttachmentDownloadReadsThroughFreshStreams) {
  // The ranges are answered in the order asked, 56 before 01. The second one steps back from byte
  // 5 to byte 0, which a forward stream cannot do, so another stream is opened for it.
  auto w = Get(Base() + "/versions/7/messages/m1/attachments/a1/content", {{"Range", "bytes=5-6,0-1"}});
  ASSERT_EQ(w.code(), 206) << w.body();
  EXPECT_EQ(w.sent_headers().Get("Content-Disposition"), "attachment; filename*=utf-8''q%201.txt");
  EXPECT_THAT(w.body(), HasSubstr("\r\n\r\n56\r\n"));
  EXPECT_THAT(w.body(), HasSubstr("\r\n\r\n01\r\n"));
  // Counted before the preview request below, which reads the attachment again. Equal numbers show
  // that the stream given up on the step back is closed too.
  EXPECT_EQ(fake_->streams_opened, 2);
  EXPECT_EQ(fake_->streams_closed, 2);
  auto preview = Get(Base() + "/versions/7/messages/m1/attachments/a1/preview");
  ASSERT_EQ(preview.code(), 200);
  EXPECT_EQ(preview.sent_headers().Get("Content-Type"), "text/plain");
  EXPECT_EQ(preview.sent_headers().Get("Content-Disposition"), "");
  EXPECT_EQ(preview.body(), "0123456789");
}

TEST_F(MailboxRoutes, AttachmentPreviewsNeverRunAsDocumentsOfTheConsole) {
  struct Case {
    std::string filename;
    std::string stored_type;  // as the message held it
    std::string type;         // as sent
    bool sandboxed;
  };
  // The sandbox follows the type that is sent, not the stored text or the name. A quoted charset
  // is dropped while the type before it is kept, and xml types count as documents along with html.
  const std::vector<Case> cases{
      {"x.txt", "text/html", "text/html", true},
      {"x.html", "TEXT/HTML; charset=UTF-8", "text/html; charset=utf-8", true},
      {"x", "text/html; name=\"a.txt\"; charset=utf-8", "text/html; charset=utf-8", true},
      {"x", "text/html;charset=\"utf-8\"", "text/html", true},
      // A stored text that is not one type is not passed on: the name, else the first
      // bytes choose one, and the headers follow what was chosen.
      {"x.txt", "text/plain, text/html", "text/plain; charset=utf-8", false},
      {"x.html", "text/plain, text/html", "text/html; charset=utf-8", true},
      {"x", "text/plain, text/html", "text/plain; charset=utf-8", false},
      {"x.png", "text/plain,text/html", "image/png", false},
      {"x", "text", "text/plain; charset=utf-8", false},
      {"x", "*/*", "text/plain; charset=utf-8", false},
      {"x", "text/ html", "text/plain; charset=utf-8", false},
      {"x", "application/xhtml+xml", "application/xhtml+xml", true},
      {"x", "image/svg+xml", "image/svg+xml", true},
      {"x", "application/xml", "application/xml", true},
      {"x", "application/rss+xml", "application/rss+xml", true},
      {"x.html", "", "text/html; charset=utf-8", true},  // no stored type: by the name
      {"x.pdf", "application/pdf", "application/pdf", false},
      {"x.png", "image/png", "image/png", false},
      {"x", "text/plain", "text/plain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename + " " + c.stored_type);
    // Each case replaces a1 but keeps the ten digits as content, so a case decided by the first
    // bytes comes out as plain text.
    fake_->attachments["a1"] = {.id = "a1", .filename = c.filename, .content_type = c.stored_type, .size = 10};
    testing::ExpectPreview(Get(Base() + "/versions/7/messages/m1/attachments/a1/preview"), "0123456789", c.type,
                           c.sandboxed);
  }
}

TEST_F(MailboxRoutes, MessageDownloadNeedsTheWholeView) {
  auto w = Get(Base() + "/versions/7/messages/m1/content");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "MIME:m1");
  EXPECT_EQ(w.sent_headers().Get("Content-Disposition"), "attachment; filename*=utf-8''Budget.eml");
  // The failure is set on the message view, not on the content, yet the download must answer 500:
  // the route reads the view first and does not send the message without it.
  fake_->fail.insert_or_assign("GetMailboxMessage", pellix::Error("render html: broken"));
  auto broken = Get(Base() + "/versions/7/messages/m1/content");
  EXPECT_EQ(broken.code(), 500);
}

}  // namespace
}  // namespace tavix::api::m365backup
