#include "pkg/protect/m365backup/mailbox/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pkg/protect/m365backup/mailbox/reader_test_fixture.h"

namespace tavix::protect::m365backup::mailbox {
namespace {

using pellix::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

struct Calc final : archiveProgressCalculator {
  void CompletePrepareStage() override { calls.push_back("complete"); }
  void UpdateArchiveProgress(std::int64_t done, std::int64_t total) override {
    calls.push_back(fmt::format("archive {}/{}", done, total));
  }
  void UpdatePrepareProgress(std::int64_t total) override { calls.push_back(fmt::format("prepare {}", total)); }
  std::vector<std::string> calls;
};

struct Entry {
  std::string name;
  std::string data;
  int method = -1;  // from the central directory
};

// The zip read back with libarchive, in file order; the compression method of each entry
// from the central directory records.
std::vector<Entry> ReadZip(const std::filesystem::path& path) {
  std::vector<Entry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry en;
    en.name = archive_entry_pathname_utf8(e) ? archive_entry_pathname_utf8(e) : archive_entry_pathname(e);
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) en.data.append(buf, static_cast<std::size_t>(n));
    EXPECT_GE(n, 0) << archive_error_string(a);
    out.push_back(std::move(en));
  }
  archive_read_free(a);
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string bytes = ss.str();
  std::size_t at = 0, i = 0;
  while ((at = bytes.find("PK\x01\x02", at)) != std::string::npos && i < out.size()) {
    out[i++].method = static_cast<unsigned char>(bytes[at + 10]) | (static_cast<unsigned char>(bytes[at + 11]) << 8);
    at += 4;
  }
  return out;
}

std::vector<std::string> Names(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.name);
  return out;
}

class MailboxArchiveTest : public testing::StoredMailbox {
 protected:
  std::unique_ptr<archive::ZipStreamWriter> Zip() {
    fd_ = ::open(zip_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    auto z = OpenArchiveZip(fd_);
    EXPECT_THAT(z, IsOk());
    return z ? std::move(*z) : nullptr;
  }
  std::vector<Entry> Finish() {
    ::close(fd_);
    fd_ = -1;
    return ReadZip(zip_path());
  }
  std::filesystem::path zip_path() const { return dir_ / "out.zip"; }
  int fd_ = -1;
};

TEST(MailboxZipPath, NumbersRepeatsBeforeTheExtension) {
  std::map<std::string, int> used;
  EXPECT_EQ(generateUniqueZipPath("Report.eml", used), "Report.eml");
  EXPECT_EQ(generateUniqueZipPath("Report.eml", used), "Report (2).eml");
  EXPECT_EQ(generateUniqueZipPath("Report.eml", used), "Report (3).eml");
  EXPECT_EQ(generateUniqueZipPath("v1.2/notes", used), "v1.2/notes");
  EXPECT_EQ(generateUniqueZipPath("v1.2/notes", used), "v1.2/notes (2)");
  EXPECT_EQ(generateUniqueZipPath("plain", used), "plain");
  EXPECT_EQ(generateUniqueZipPath("plain", used), "plain (2)");
}

TEST_F(MailboxArchiveTest, SelectedMessagesWithHostileSubjects) {
  AddFolder("inbox", "Inbox", "root", 1);
  AddMessage("m1", "inbox", 1, PlainMime("Report"), Meta("Report"));
  AddMessage("m2", "inbox", 1, PlainMime("Report2"), Meta("Report"));
  AddMessage("m3", "inbox", 1, PlainMime("evil"), Meta("../../etc/passwd"));
  AddMessage("m4", "inbox", 1, PlainMime("abs"), Meta("/abs\\olute"));
  AddMessage("m5", "inbox", 1, PlainMime("dots"), Meta(".."));
  AddMessage("m6", "inbox", 1, PlainMime("nul"), Meta(std::string("a\0b", 3)));
  Calc calc;
  MailsArchiver a(Reader(), {"m1", "m2", "m3", "m4", "m5", "m6"}, 1, Zip(), &calc);
  ASSERT_THAT(a.Prepare(bg_), IsOk());
  ASSERT_THAT(a.Write(bg_), IsOk());
  EXPECT_THAT(a.Close(), IsOk());
  auto es = Finish();
  EXPECT_THAT(Names(es),
              ElementsAre("Report.eml", "Report (2).eml", "..-..-etc-passwd.eml", "-abs-olute.eml", "untitled.eml", "a-b.eml"));
  ASSERT_EQ(es.size(), 6u);
  EXPECT_EQ(es[0].data, PlainMime("Report"));
  EXPECT_EQ(es[1].data, PlainMime("Report2"));
  for (const auto& e : es) EXPECT_EQ(e.method, 8) << e.name;  // deflated
  EXPECT_THAT(calc.calls,
              ElementsAre("complete", "archive 1/6", "archive 2/6", "archive 3/6", "archive 4/6", "archive 5/6", "archive 6/6"));
}

TEST_F(MailboxArchiveTest, MissingMessageEndsTheArchiveNamingIt) {
  AddFolder("inbox", "Inbox", "root", 1);
  AddMessage("m1", "inbox", 1, PlainMime("A"), Meta("A"));
  Calc calc;
  MailsArchiver a(Reader(), {"m1", "ghost"}, 1, Zip(), &calc);
  ASSERT_THAT(a.Prepare(bg_), IsOk());
  auto st = a.Write(bg_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("get metadata for message ghost: "));
  (void)a.Close();
  EXPECT_THAT(Names(Finish()), ElementsAre("A.eml"));
}

TEST_F(MailboxArchiveTest, CancelledContextStopsTheMessagesArchive) {
  AddFolder("inbox", "Inbox", "root", 1);
  AddMessage("m1", "inbox", 1, PlainMime("A"), Meta("A"));
  Calc calc;
  MailsArchiver a(Reader(), {"m1"}, 1, Zip(), &calc);
  auto [ctx, cancel] = pellix::WithCancel(bg_);
  cancel();
  auto st = a.Write(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), pellix::kCanceled));
  (void)a.Close();
  EXPECT_THAT(Finish(), IsEmpty());
}

TEST_F(MailboxArchiveTest, FolderTreeWithRepeatedAndHostileNames) {
  AddFolder("top", "Top", "root", 1);
  AddFolder("a1", "A", "top", 1);
  AddFolder("a2", "A", "top", 1);
  AddFolder("b", "B", "a2", 1);
  AddFolder("dots", "..", "top", 1);
  AddFolder("empty", "", "top", 1);
  AddFolder("slash", "x/../y", "top", 1);
  AddMessage("m0", "top", 1, PlainMime("root msg"), Meta("Hello"));
  AddMessage("m1", "a1", 1, PlainMime("a1 first"), Meta("Hello"));
  AddMessage("m2", "a1", 1, PlainMime("a1 second"), Meta("Hello"));
  AddMessage("m3", "b", 1, PlainMime("in b"), Meta("Deep"));
  AddMessage("m4", "slash", 1, PlainMime("slash"), Meta("S"));
  Calc calc;
  MailboxArchiver a(Reader(), Zip(), "top", 1, &calc);
  ASSERT_THAT(a.Prepare(bg_), IsOk());
  ASSERT_THAT(a.Write(bg_), IsOk());
  EXPECT_THAT(a.Close(), IsOk());
  auto es = Finish();
  std::map<std::string, std::string> by_name;
  for (const auto& e : es) by_name[e.name] = e.data;
  // The two A folders in database order; B lies below the second.
  EXPECT_THAT(a.dirs(), UnorderedElementsAre("A", "A (2)", "A (2)/B", "untitled", "untitled (2)", "x-..-y"));
  const auto& dirs = a.dirs();
  EXPECT_LT(std::find(dirs.begin(), dirs.end(), "A (2)"), std::find(dirs.begin(), dirs.end(), "A (2)/B"));
  for (const char* d : {"A/", "A (2)/", "A (2)/B/", "untitled/", "untitled (2)/", "x-..-y/"}) {
    EXPECT_TRUE(by_name.contains(d)) << d;
  }
  EXPECT_EQ(by_name["Hello.eml"], PlainMime("root msg"));
  const std::string a1 = by_name.contains("A/Hello.eml") ? "A" : "A (2)";
  EXPECT_THAT((std::vector<std::string>{by_name[a1 + "/Hello.eml"], by_name[a1 + "/Hello (2).eml"]}),
              UnorderedElementsAre(PlainMime("a1 first"), PlainMime("a1 second")));
  EXPECT_EQ(by_name["A (2)/B/Deep.eml"], PlainMime("in b"));
  EXPECT_EQ(by_name["x-..-y/S.eml"], PlainMime("slash"));
  EXPECT_EQ(es.size(), 6u + 5u);
  for (const auto& e : es) {
    EXPECT_FALSE(e.name.starts_with("/")) << e.name;
    EXPECT_EQ(e.name.find("../"), std::string::npos) << e.name;
  }
  ASSERT_GE(calc.calls.size(), 2u);
  EXPECT_EQ(calc.calls[0], "prepare 5");
  EXPECT_EQ(calc.calls[1], "complete");
  EXPECT_EQ(calc.calls.back(), "archive 5/5");
}

TEST_F(MailboxArchiveTest, EmptyFolderGivesAnEmptyZip) {
  AddFolder("top", "Top", "root", 1);
  Calc calc;
  MailboxArchiver a(Reader(), Zip(), "top", 1, &calc);
  ASSERT_THAT(a.Prepare(bg_), IsOk());
  ASSERT_THAT(a.Write(bg_), IsOk());
  EXPECT_THAT(a.Close(), IsOk());
  EXPECT_THAT(Finish(), IsEmpty());
  EXPECT_THAT(calc.calls, ElementsAre("prepare 0", "complete"));
}

std::string Attachment(const std::string& filename, const std::string& base64) {
  return "--B\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" +
         filename + "\"\r\n\r\n" + base64 + "\r\n";
}

TEST_F(MailboxArchiveTest, AttachmentsDecodedWithHostileNames) {
  const std::string long_name = std::string(300, 'n') + ".pdf";
  const std::string mime =
      "Subject: With files\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n" +
      Attachment("a/b.txt", "b25l") + Attachment("same.txt", "dHdvMQ==") + Attachment("same.txt", "dHdvMg==") +
      Attachment("../../escape.sh", "ZXZpbA==") + Attachment(long_name, "bG9uZw==") + "--B--\r\n";
  AddFolder("inbox", "Inbox", "root", 1);
  AddMessage("m1", "inbox", 1, mime, Meta("With files"));
  Calc calc;
  AttachmentArchiver a(Reader(), Zip(), "m1", 1, &calc);
  ASSERT_THAT(a.Prepare(bg_), IsOk());
  ASSERT_THAT(a.Write(bg_), IsOk());
  EXPECT_THAT(a.Close(), IsOk());
  auto es = Finish();
  std::map<std::string, std::string> by_name;
  for (const auto& e : es) by_name[e.name] = e.data;
  const std::string cut = std::string(251, 'n') + ".pdf";
  EXPECT_THAT(by_name,
              UnorderedElementsAre(Pair("a-b.txt", "one"), Pair("same.txt", ::testing::_), Pair("same (2).txt", ::testing::_),
                                   Pair("..-..-escape.sh", "evil"), Pair(cut, "long")));
  EXPECT_THAT((std::vector<std::string>{by_name["same.txt"], by_name["same (2).txt"]}), UnorderedElementsAre("two1", "two2"));
  EXPECT_EQ(calc.calls.front(), "complete");
  EXPECT_EQ(calc.calls.back(), "archive 5/5");
}

}  // namespace
}  // namespace tavix::protect::m365backup::mailbox
