/*
 * Pins the rules, column choice, stored values and log forms of the share link options. The two
 * Validate tests are tables whose rows go through ExpectRefused, which checks both the specific
 * error and its message. Many rows break two rules at once, so they fix the order of the checks as
 * well as the checks themselves. The remaining tests call ToUpdateQuery and FormatForLog directly,
 * and one checks a hash through VerifyPassword.
 */
#include "internal/filesharing/options.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/filesharing/errors.h"
#include "internal/filesharing/password.h"
#include "pkg/tvorm/codec.h"

namespace tavix::filesharing {
namespace {

// One id shared by the tables and the log test, which needs the same value again to build its
// expected text.
const Uuid kUserA = tvorm::NewUuid();

// The smallest public link that passes Validate: a type and an applied policy id are enough for
// it. The path is there for the log test.
CreateOptions Public() {
  CreateOptions o;
  o.type = "public";
  o.user.id = tvorm::NewUuid();
  o.user.applied_policy_id = tvorm::NewUuid();
  o.path = "/mydrive/docs";
  return o;
}
// Builds on Public and adds the one user that this type requires; rows clear the list to break
// that rule.
CreateOptions UsersOnly() {
  CreateOptions o = Public();
  o.type = "users-only";
  o.shared_with = {kUserA};
  return o;
}

// nullptr: valid.
void ExpectRefused(const pellix::Status& st, const pellix::Sentinel* want, const std::string& name) {
  // The message is streamed only when the expectation fails, so error() is not read on a valid
  // status.
  if (want == nullptr) {
    EXPECT_TRUE(st) << name << ": " << st.error().message();
    return;
  }
  // A fatal failure leaves only this helper, so the remaining rows of the table still run. It also
  // keeps error() below from being read on success.
  ASSERT_FALSE(st) << name;
  EXPECT_TRUE(pellix::Is(st.error(), *want)) << name << ": " << st.error().message();
  // The error has to match the general sentinel as well as the specific one, so callers can test
  // for either.
  EXPECT_TRUE(pellix::Is(st.error(), kErrInvalidRequest)) << name;
  EXPECT_EQ(st.error().message(), "invalid request: " + std::string(want->text())) << name;
}

// A row that breaks two rules expects the earlier one. With mode "big" and size -1 the mode error
// wins, and a users-only link without users but with a limit of 2 reports the missing users.
TEST(CreateOptionsTest, RulesInOrder) {
  const struct {
    const char* name;
    // A function rather than a value, so each row can start from a helper and change only the
    // fields it is about.
    std::function<CreateOptions()> make;
    const pellix::Sentinel* want;
  } cases[] = {
      {"public", Public, nullptr},
      {"public with password, limit, expiry, upload", [] { auto o = Public(); o.password = "pw"; o.access_limit = 3;
         // The size here is the largest one allowed; the row "size 10^12" is one byte more and is
         // refused.
         o.expires_at = tvorm::Now(); o.upload_enabled = true; o.max_upload_file_size = 999'999'999'999; o.size_limit_mode = "custom"; return o; }, nullptr},
      {"no applied profile beats an unknown type", [] { auto o = Public(); o.user.applied_policy_id = Uuid{}; o.type = "x"; return o; },
       &kErrMissingAppliedPolicyID},
      {"mode Custom", [] { auto o = Public(); o.size_limit_mode = "Custom"; return o; }, &kErrInvalidSizeLimitMode},
      {"mode unlimited", [] { auto o = Public(); o.size_limit_mode = "unlimited"; return o; }, nullptr},
      {"mode preset", [] { auto o = Public(); o.size_limit_mode = "preset"; return o; }, nullptr},
      {"mode before size", [] { auto o = Public(); o.size_limit_mode = "big"; o.max_upload_file_size = -1; return o; }, &kErrInvalidSizeLimitMode},
      {"size 10^12", [] { auto o = Public(); o.max_upload_file_size = 1'000'000'000'000; return o; }, &kErrFileSizeExceedsLimit},
      {"size -1", [] { auto o = Public(); o.max_upload_file_size = -1; return o; }, &kErrFileSizeExceedsLimit},
      {"size before type", [] { auto o = UsersOnly(); o.shared_with.clear(); o.max_upload_file_size = -5; return o; }, &kErrFileSizeExceedsLimit},
      {"public with users", [] { auto o = Public(); o.shared_with = {kUserA}; return o; }, &kErrSharedWithShouldBeEmpty},
      {"users-only", UsersOnly, nullptr},
      {"users-only with an access limit of 0", [] { auto o = UsersOnly(); o.access_limit = 0; return o; }, nullptr},
      {"users-only without users", [] { auto o = UsersOnly(); o.shared_with.clear(); o.access_limit = 2; return o; }, &kErrSharedWithShouldNotBeEmpty},
      {"users-only with a limit", [] { auto o = UsersOnly(); o.access_limit = 1; o.password = "pw"; return o; }, &kErrAccessLimitUnavailable},
      {"users-only with a password", [] { auto o = UsersOnly(); o.password = "pw"; o.upload_enabled = true; return o; }, &kErrPasswordUnavailable},
      {"users-only with uploads", [] { auto o = UsersOnly(); o.upload_enabled = true; return o; }, &kErrGuestUploadPublicOnly},
      {"users-only with a size", [] { auto o = UsersOnly(); o.max_upload_file_size = 10; return o; }, &kErrGuestUploadPublicOnly},
      {"users-only with a mode", [] { auto o = UsersOnly(); o.size_limit_mode = "preset"; return o; }, &kErrGuestUploadPublicOnly},
      {"unknown type", [] { auto o = Public(); o.type = "Public"; return o; }, &kErrUnknownType},
  };
  for (const auto& c : cases) ExpectRefused(c.make().Validate(), c.want, c.name);
}

// Presence is what counts for most of these rows. On a users-only link a limit of 0, an empty
// password, uploads set to false and an empty mode are all refused, though the same zero values
// pass when a link is created.
TEST(UpdateOptionsTest, RulesForTheStoredType) {
  const struct {
    const char* name;
    const char* type;
    UpdateOptions opts;
    const pellix::Sentinel* want;
  } cases[] = {
      {"public, nothing", "public", {}, nullptr},
      {"public, all upload fields", "public", {.upload_enabled = true, .max_upload_file_size = 5, .size_limit_mode = ""}, nullptr},
      {"public, empty users", "public", {.shared_with = std::vector<Uuid>{}}, &kErrSharedWithShouldBeEmpty},
      {"mode Custom", "public", {.size_limit_mode = "Custom"}, &kErrInvalidSizeLimitMode},
      {"size 10^12", "public", {.max_upload_file_size = 1'000'000'000'000}, &kErrFileSizeExceedsLimit},
      {"size 0", "public", {.max_upload_file_size = 0}, nullptr},
      {"users-only, one user", "users-only", {.shared_with = std::vector<Uuid>{kUserA}}, nullptr},
      {"users-only, nothing", "users-only", {}, nullptr},
      {"users-only, empty users", "users-only", {.shared_with = std::vector<Uuid>{}}, &kErrSharedWithShouldNotBeEmpty},
      {"users-only, limit 0", "users-only", {.access_limit = 0}, &kErrAccessLimitUnavailable},
      {"users-only, empty password", "users-only", {.password = ""}, &kErrPasswordUnavailable},
      {"users-only, uploads off", "users-only", {.upload_enabled = false}, &kErrGuestUploadPublicOnly},
      {"users-only, empty mode", "users-only", {.size_limit_mode = ""}, &kErrGuestUploadPublicOnly},
      {"other type", "group", {}, &kErrUnknownType},
  };
  for (const auto& c : cases) ExpectRefused(c.opts.Validate(c.type), c.want, c.name);
}

// Zero, false and empty values still select their columns, because an option counts as soon as it
// is present. A limit brings three columns with it, and created_by is there even when nothing else
// changes.
TEST(UpdateOptionsTest, PresentFieldsPickTheColumns) {
  const Uuid updater = tvorm::NewUuid();
  const struct {
    const char* name;
    UpdateOptions opts;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", {}, {"created_by"}},
      {"limit", {.access_limit = 5}, {"created_by", "access_limit", "accessed_times", "revoked_at"}},
      {"password", {.password = ""}, {"created_by", "password"}},
      {"uploads", {.upload_enabled = false, .max_upload_file_size = 0, .size_limit_mode = ""},
       {"created_by", "upload_enabled", "max_upload_file_size", "size_limit_mode"}},
      {"all", {.access_limit = 0, .password = "x", .upload_enabled = true, .max_upload_file_size = 7, .size_limit_mode = "custom"},
       {"created_by", "access_limit", "accessed_times", "revoked_at", "password", "upload_enabled", "max_upload_file_size",
        "size_limit_mode"}},
  };
  for (const auto& c : cases) {
    auto q = c.opts.ToUpdateQuery(updater);
    // Fatal, because the lines below read through q; it ends the whole test, not just this row.
    ASSERT_TRUE(q) << c.name;
    // Vectors compare element by element, so the order in which ToUpdateQuery adds the columns is
    // fixed here too.
    EXPECT_EQ(q->selected_fields, c.want) << c.name;
    EXPECT_EQ(q->update_values.created_by, updater) << c.name;
  }
}

TEST(UpdateOptionsTest, ValuesOfAChange) {
  const Uuid updater = tvorm::NewUuid();
  // Size 0 and an empty mode are present yet mean the default, and uploads are left out to show
  // the value an absent option gets.
  auto q = UpdateOptions{.access_limit = 5, .password = "new pw", .max_upload_file_size = 0, .size_limit_mode = ""}
               .ToUpdateQuery(updater);
  ASSERT_TRUE(q);
  const auto& v = q->update_values;
  EXPECT_EQ(v.access_limit, 5);
  EXPECT_EQ(v.accessed_times, 0);
  EXPECT_TRUE(tvorm::IsZero(v.revoked_at));
  EXPECT_EQ(v.max_upload_file_size, 1'000'000'000);
  EXPECT_EQ(v.size_limit_mode, "preset");
  EXPECT_FALSE(v.upload_enabled);
  // The salt is random, so the hash differs on each run and cannot be compared with a fixed text.
  // Verifying works because both calls use the same parameters in force.
  EXPECT_TRUE(VerifyPassword("new pw", v.password));

  // Present but empty: the value stays an empty string instead of becoming the hash of one.
  auto cleared = UpdateOptions{.password = ""}.ToUpdateQuery(updater);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->update_values.password, "");
}

TEST(LogFormsTest, PasswordsNeverShow) {
  auto o = Public();
  o.password = "topsecret";
  const std::string with = o.FormatForLog();
  // Searches the whole text, so the password may not turn up under another key either.
  EXPECT_EQ(with.find("topsecret"), std::string::npos);
  EXPECT_NE(with.find(R"("Password":"<erased>")"), std::string::npos) << with;
  // Keys in lexical order.
  EXPECT_TRUE(with.starts_with(R"({"AccessLimit":0,"ExpiresAt":)")) << with;
  // One search text spans four neighbouring keys, which proves their order along with their
  // values. SharedWith is null because Public names no users.
  EXPECT_NE(with.find(R"("Path":"/mydrive/docs","SharedWith":null,"Type":"public","User":")"), std::string::npos) << with;
  // Without a password the creation log shows an empty string, so a reader can tell whether one
  // was set.
  o.password.clear();
  EXPECT_NE(o.FormatForLog().find(R"("Password":"")"), std::string::npos);

  EXPECT_EQ(UpdateOptions{}.FormatForLog(), "{}");
  // An update logs the mark even for an empty password, since the option is present. The upload
  // flag is set here to show that it stays out of the log.
  EXPECT_EQ((UpdateOptions{.access_limit = 2, .password = "", .upload_enabled = true}.FormatForLog()),
            R"({"AccessLimit":2,"Password":"<erased>"})");
  EXPECT_EQ((UpdateOptions{.shared_with = std::vector<Uuid>{kUserA}}.FormatForLog()),
            R"({"SharedWith":[")" + tvorm::ToString(kUserA) + R"("]})");
}

}  // namespace
}  // namespace tavix::filesharing
