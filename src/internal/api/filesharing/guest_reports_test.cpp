/*
 * Checks the guest upload reports against recorders instead of live services: the fixture builds a
 * GuestReporter, the test feeds it a made-up batch or alert, then reads what reached the event
 * center, the mail list and the folder list. The reporter's callbacks read the fixture's fields
 * when they run, so a test steers the creator's role and single-sign-on id by setting those fields
 * first. Several tests also build the recorded events through the event catalogue, which fails if
 * a message cannot be made from the fields it was given. TruncateFileNames and NewCreatorIsAdmin
 * are tested without the fixture.
 */
#include "internal/api/filesharing/guest_reports.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/sysevent/registry.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filesharing {
namespace {

namespace json = boost::json;
namespace fs = tavix::filesharing;

// Also lent to the NewCreatorIsAdmin test as the id of an ordinary member, since any valid UUID
// other than kCreator will do there.
const std::string kLink = "0b7c1f9e-0000-4000-8000-000000000001";
const std::string kCreator = "0b7c1f9e-0000-4000-8000-0000000000c1";

// One call of send_email. The template is kept as a string of its own because the callback only
// gets a view, which need not outlive the call.
struct Mail {
  std::vector<std::string> to;
  std::string mail_template;
  json::object data;
};

// A reporter over a recording event center, a mail recorder and a creator whose role and
// single-sign-on id the test sets.
class GuestReports : public ::testing::Test {
 protected:
  GuestReporter Reporter() {
    // The event center is taken by value here, so a test that replaces center_ must call
    // Reporter() again; role and single-sign-on id are read through this at the time of the call.
    // The reporter must not outlive the fixture.
    return GuestReporter({.log = pellix::logger::Discard(),
                          .events = center_,
                          .creator = [this](const std::string& link) -> pellix::Result<LinkCreator> {
                            if (link != kLink) return pellix::Failf("share link has no creator");
                            return LinkCreator{kCreator, sso_};
                          },
                          .is_admin = [this](const std::string&) -> pellix::Result<bool> { return admin_; },
                          .send_email =
                              [this](const std::vector<std::string>& to, std::string_view t, const json::object& d) {
                                mails_.push_back({to, std::string(t), d});
                                return pellix::Ok();
                              },
                          .folder_created = [this](const std::string& creator, const std::string& guest,
                                                   const std::string& folder) {
                            folders_.push_back(creator + " " + guest + " " + folder);
                          }});
  }
  // Derives the counts from the two lists, so they always agree: one landed and two failed give
  // failed_count 2 and total_count 3.
  static fs::BatchOutcome Outcome(std::vector<std::string> ok, std::vector<std::string> failed, std::string reason) {
    fs::BatchOutcome o;
    o.key = {.share_link_id = kLink, .guest_name = "Ann", .guest_ip = "203.0.113.7"};
    o.drive_id = "drive-1";
    o.drive_name = "Team";
    o.path = "/srv/team/in";
    o.rel_path = "/in";
    o.succeeded = std::move(ok);
    o.failed = std::move(failed);
    o.failed_count = o.failed.size();
    o.total_count = o.succeeded.size() + o.failed.size();
    o.failure_reason = std::move(reason);
    return o;
  }
  // Every recorded event builds as its catalogue message, mail part included.
  void ExpectCatalogueForms() const {
    for (const auto& e : center_->Entries()) {
      auto msg = sysevent::BuildEvent(e.catalogue.message, e.catalogue.data, e.catalogue.panel_data, e.catalogue.mail_data);
      // The error is only read when the check fails, because the streamed part of a gtest
      // assertion is evaluated on failure alone.
      EXPECT_TRUE(msg) << e.catalogue.message << ": " << msg.error().message();
    }
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : center_->Entries()) out.push_back(e.catalogue.message);
    return out;
  }

  std::shared_ptr<userservice::RecordingEventCenter> center_ = std::make_shared<userservice::RecordingEventCenter>();
  // Holds a Result rather than a bool so that a test can also make the role lookup itself fail.
  pellix::Result<bool> admin_ = false;
  std::string sso_ = "sso-ann-creator";
  std::vector<Mail> mails_;
  std::vector<std::string> folders_;
};

TEST_F(GuestReports, EachKindOfBatchGivesItsEventAndMail) {
  const std::string storage(fs::kInsufficientStorage);
  struct Case {
    std::string name;
    fs::BatchOutcome outcome;
    std::vector<std::string> events;
    std::string mail;  // "" for none
  };
  const std::vector<Case> cases = {
      {"all landed", Outcome({"a.txt", "b.txt"}, {}, ""), {"GuestFilesUploadedV1"}, ""},
      {"some lacked room", Outcome({"a.txt"}, {"b.txt"}, storage), {"GuestUploadPartiallySuccessfulV1"},
       std::string(kGuestUploadPartlyMail)},
      {"all lacked room", Outcome({}, {"a.txt", "b.txt"}, storage), {"GuestUploadFailedV1"},
       std::string(kGuestUploadFailedMail)},
      // Failures of another kind have no event of their own: the landed files are reported.
      {"others failed otherwise", Outcome({"a.txt"}, {"b.txt"}, "checksum mismatch"), {"GuestFilesUploadedV1"}, ""},
      {"all failed otherwise", Outcome({}, {"b.txt"}, "checksum mismatch"), {}, ""},
  };
  for (const auto& c : cases) {
    // A fresh center and an empty mail list for each case; otherwise the events of earlier cases
    // would show up in Messages().
    center_ = std::make_shared<userservice::RecordingEventCenter>();
    mails_.clear();
    Reporter().Report(c.outcome);
    EXPECT_EQ(Messages(), c.events) << c.name;
    ExpectCatalogueForms();
    if (c.mail.empty()) {
      EXPECT_TRUE(mails_.empty()) << c.name;
    } else {
      // Must stop the test on a mismatch, since the lines below index the first mail.
      ASSERT_EQ(mails_.size(), 1U) << c.name;
      EXPECT_EQ(mails_[0].mail_template, c.mail) << c.name;
      EXPECT_EQ(mails_[0].to, (std::vector<std::string>{"sso-ann-creator"})) << c.name;
    }
  }
}

TEST_F(GuestReports, TheEventsAndMailsCarryTheBatchsFigures) {
  Reporter().Report(Outcome({"a.txt"}, {"b.txt", "c.txt"}, std::string(fs::kInsufficientStorage)));
  auto entries = center_->Entries();
  ASSERT_EQ(entries.size(), 1U);
  // Counts are compared as text: the reporter sends "1", "2" and "3", not numbers, and a number
  // here would not be equal.
  EXPECT_EQ(entries[0].catalogue.data, (json::object{{"guestName", "Ann"},
                                                     {"ipAddress", "203.0.113.7"},
                                                     {"filesUploaded", "1"},
                                                     {"filesFailed", "2"},
                                                     {"totalFiles", "3"},
                                                     {"driveName", "Team"},
                                                     {"path", "/in"},
                                                     {"reason", "Insufficient Storage"}}));
  EXPECT_EQ(entries[0].catalogue.panel_data,
            (json::object{{"path", json::object{{"driveId", "drive-1"}, {"path", "/in"}}}}));
  ASSERT_EQ(mails_.size(), 1U);
  // The path has lost its leading slash in the mail, "in" against "/in" in the event data above.
  EXPECT_EQ(mails_[0].data, (json::object{{"guest_name", "Ann"},
                                          {"file_count", "1"},
                                          {"total_file_count", "3"},
                                          {"drive_name", "Team"},
                                          {"path", "in"}}));
  // The event and the direct mail are given the same object, so the two ways of mailing cannot
  // drift apart.
  EXPECT_EQ(entries[0].catalogue.mail_data, mails_[0].data);
  ExpectCatalogueForms();
}

TEST_F(GuestReports, OnlyACreatorWhoIsNoAdministratorAndHasAnSSOIDIsMailed) {
  // A full failure for lack of room is one of the two outcomes that lead to a mail at all, so the
  // creator's role and id alone decide the result.
  const auto failed = Outcome({}, {"a.txt"}, std::string(fs::kInsufficientStorage));
  struct Case {
    std::string name;
    pellix::Result<bool> admin;
    std::string sso;
    bool mailed;
  };
  const std::vector<Case> cases = {
      {"a member", false, "sso-1", true},
      {"an administrator", true, "sso-1", false},
      {"role unknown: mailed all the same", pellix::Fail(pellix::Error("identity service away")), "sso-1", true},
      {"no single-sign-on id", false, "", false},
  };
  for (const auto& c : cases) {
    mails_.clear();
    admin_ = c.admin;
    sso_ = c.sso;
    Reporter().Report(failed);
    EXPECT_EQ(mails_.size(), c.mailed ? 1U : 0U) << c.name;
  }
}

TEST_F(GuestReports, FoldersMadeAreFileActivitiesAndAnUnknownCreatorStopsTheReport) {
  auto o = Outcome({"a.txt"}, {}, "");
  o.new_folders = {"/in/new", "/in/other"};
  Reporter().Report(o);
  // One entry per folder, in the order of new_folders.
  EXPECT_EQ(folders_, (std::vector<std::string>{kCreator + " Ann /in/new", kCreator + " Ann /in/other"}));
  folders_.clear();
  // An id the creator lookup does not know makes it fail, although the batch itself is the one
  // just reported.
  o.key.share_link_id = "0b7c1f9e-0000-4000-8000-00000000dead";
  center_ = std::make_shared<userservice::RecordingEventCenter>();
  Reporter().Report(o);
  EXPECT_TRUE(folders_.empty());
  EXPECT_TRUE(Messages().empty());
}

TEST(TruncateFileNames, KeepsFiftyAndCountsTheRest) {
  // Fifty is the limit itself and must pass untouched; 53 is three above it, giving fifty names
  // and one line for the rest.
  std::vector<std::string> fifty(50, "f"), many(53, "f");
  EXPECT_EQ(TruncateFileNames(fifty), fifty);
  auto cut = TruncateFileNames(many);
  ASSERT_EQ(cut.size(), 51U);
  EXPECT_EQ(cut.back(), "...and 3 more files");
}

TEST_F(GuestReports, AVolumeAlertNamesTheGuestTheDriveAndTheSize) {
  Reporter().Alert({.drive_id = "drive-1", .drive_name = "Team", .folder = "/in", .guest_name = "Ann",
                    .guest_ip = "203.0.113.7", .files = 12, .bytes = 1'500'000'000});
  auto entries = center_->Entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].catalogue.message, "AbnormalGuestUploadDetectedV1");
  // The size is formatted in decimal units: 1,500,000,000 bytes read as 1.50 GB.
  EXPECT_EQ(entries[0].catalogue.data.at("totalUploadSize"), "1.50 GB");
  EXPECT_EQ(entries[0].catalogue.data.at("filesUploaded"), "12");
  EXPECT_EQ(entries[0].catalogue.panel_data.at("drive"), (json::object{{"id", "drive-1"}}));
  EXPECT_EQ(entries[0].catalogue.mail_data, (json::object{{"guest_name", "Ann"}, {"drive_name", "Team"}}));
  ExpectCatalogueForms();
}

TEST(NewCreatorIsAdmin, TheIdentityServicesListDecides) {
  model::TavosUser admin, member;
  admin.id = *tvorm::ParseUuid(kCreator);
  // This scope is what sets the two users apart; the member has none and must come out as no
  // administrator.
  admin.scopes = {"manage:controller:drive"};
  member.id = *tvorm::ParseUuid(kLink);
  auto users = std::make_shared<const std::vector<model::TavosUser>>(std::vector<model::TavosUser>{admin, member});
  auto is_admin = NewCreatorIsAdmin([users] { return pellix::Result<std::shared_ptr<const std::vector<model::TavosUser>>>(users); });
  // The fallback is the opposite of the expected answer here and on the next line, so a failed
  // lookup cannot pass as the right result.
  EXPECT_EQ(is_admin(kCreator).value_or(false), true);
  EXPECT_EQ(is_admin(kLink).value_or(true), false);
  auto missing = is_admin("0b7c1f9e-0000-4000-8000-00000000dead");
  ASSERT_FALSE(missing);
  // An unknown id is an error and not a plain false.
  EXPECT_EQ(missing.error().message(), "user 0b7c1f9e-0000-4000-8000-00000000dead not found");
  auto away = NewCreatorIsAdmin([] {
    return pellix::Result<std::shared_ptr<const std::vector<model::TavosUser>>>(pellix::Fail(pellix::Error("down")));
  })(kCreator);
  ASSERT_FALSE(away);
  // The cause keeps its own text behind the "list users" prefix, which tells a failed list from a
  // missing user.
  EXPECT_EQ(away.error().message(), "list users: down");
}

}  // namespace
}  // namespace tavix::api::filesharing
