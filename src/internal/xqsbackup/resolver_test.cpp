// Drive resolution for the cloud backup over a scripted drive facade, and the cached
// display names of console users.
#include "internal/xqsbackup/resolver.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/xqsbackup/writer.h"

namespace tavix::xqsbackup {
namespace {

const Uuid kDrive = *tvorm::ParseUuid("0a000000-0000-4000-8000-000000000001");
const Uuid kOwner = *tvorm::ParseUuid("11111111-2222-4333-8444-555555555555");
// Must equal tvorm::ToString(kDrive): the resolver asks for drives by that text, and the fake's
// map is keyed by this one.
const std::string kDriveID = "0a000000-0000-4000-8000-000000000001";

class FakeDrives : public DriveSource {
 public:
  pellix::Result<DriveRecord> GetDrive(const pellix::Context&, const std::string& id, bool with_enc) override {
    asked_encryption = with_enc;
    if (read_error) return pellix::Fail(*read_error);
    auto it = drives.find(id);
    // The sentinel is wrapped, so the resolver has to match it through the added context; the text
    // becomes "get drive: not found".
    if (it == drives.end()) return pellix::Fail(pellix::Wrap(pellix::Error(pellix::kNotFound), "get drive"));
    DriveRecord r = it->second;
    // Follows the DriveSource contract that the status is filled only when asked for. A
    // ResolveDrive that stopped asking would see no encryption here, and the locked cases would
    // fail.
    if (!with_enc) r.encryption_status.clear();
    return r;
  }
  pellix::Result<bool> IsDriveLocked(const pellix::Context&, const DriveRecord&) override {
    ++lock_checks;
    if (lock_error) return pellix::Fail(*lock_error);
    return locked;
  }
  pellix::Result<bool> CanUpload(const pellix::Context&, const std::string& user, const std::string& drive,
                                 bool owner) override {
    last_permission = {user, drive, owner};
    // Only kOwner may upload, so a call that mixed up the user and drive ids would be answered
    // with false.
    return user == tvorm::ToString(kOwner);
  }
  std::map<std::string, DriveRecord> drives;
  std::optional<pellix::Error> read_error, lock_error;
  bool locked = false;
  bool asked_encryption = false;
  // Lets the tests check not just the outcome but whether the lock was queried at all.
  int lock_checks = 0;
  std::tuple<std::string, std::string, bool> last_permission;
};

class FixedNames : public UserDisplayNameLookup {
 public:
  std::optional<std::string> DisplayName(const Uuid& id) override {
    if (id == kOwner) return "Ann Owner";
    return std::nullopt;
  }
};

// The fields left out keep their defaults, not isolated and with no encryption status, so the
// record resolves until a test changes it.
DriveRecord Record(std::string type) {
  return DriveRecord{.id = kDriveID, .type = std::move(type), .name = "Projects", .owner_id = tvorm::ToString(kOwner),
                     .data_root = "/volume/pool/Projects/.data"};
}

class ResolverTest : public ::testing::Test {
 protected:
  pellix::Context ctx = pellix::Context::Background();
  std::shared_ptr<FakeDrives> drives = std::make_shared<FakeDrives>();
  // The resolver shares the fixture's FakeDrives, so a record changed later is seen by the next
  // call.
  std::shared_ptr<DrivesResolver> resolver = *DrivesResolver::New(drives, std::make_shared<FixedNames>());
};

TEST_F(ResolverTest, ResolvesTypesNamesAndOwners) {
  struct Case {
    std::string type, want_type, want_name;
  } cases[] = {{"personal", "personal", "Ann Owner"}, {"shared", "shared", "Projects"}, {"usb", "shared", "Projects"}};
  for (const auto& c : cases) {
    drives->drives[kDriveID] = Record(c.type);
    auto got = resolver->ResolveDrive(ctx, kDrive);
    ASSERT_FALSE(got.err) << got.err->message();
    EXPECT_TRUE(drives->asked_encryption);
    // Comparing the whole struct also checks that owner_uid and owner_gid are still 0.
    EXPECT_EQ(got.resolution, (DriveResolution{.root_path = "/volume/pool/Projects/.data",
                                               .owner_user_id = kOwner,
                                               .display_name = c.want_name,
                                               .type = c.want_type}))
        << c.type;
  }
  // An owner id that is no UUID gives the zero owner, and the drive's own name.
  drives->drives[kDriveID] = Record("personal");
  // The id fails to parse in two places: ResolveDrive leaves the owner zero, and DisplayName skips
  // the lookup, which would have answered "Ann Owner" for kOwner.
  drives->drives[kDriveID].owner_id = "nobody";
  auto odd = resolver->ResolveDrive(ctx, kDrive);
  ASSERT_FALSE(odd.err);
  EXPECT_EQ(odd.resolution.owner_user_id, Uuid{});
  EXPECT_EQ(odd.resolution.display_name, "Projects");
  // Without a name lookup personal drives keep their name too.
  auto plain = *DrivesResolver::New(drives, nullptr);
  drives->drives[kDriveID] = Record("personal");
  EXPECT_EQ(plain->ResolveDrive(ctx, kDrive).resolution.display_name, "Projects");
}

TEST_F(ResolverTest, RefusalsKeepEverythingButTheRoot) {
  struct Case {
    std::string name;
    // The plant functions reach the fixture's drives member when they run, so they change the fake
    // made for their own round and not the one present when the table was built.
    std::function<void()> plant;
    const pellix::Sentinel* sentinel;
    std::string message;
    bool resolution_filled;
  } cases[] = {
      {"missing", [&] { drives->drives.clear(); }, &kDriveNotFound,
       "xqsbackup: drive not found: " + kDriveID + ": get drive: not found", false},
      {"unreadable", [&] { drives->read_error = pellix::Error("connection refused"); }, &kErrDriveNotResolvable,
       "xqsbackup: drive not resolvable: " + kDriveID + ": connection refused", false},
      {"nfs isolated and locked",
       [&] {
         // Both refusals apply to this drive; the expected sentinel pins down that isolation wins
         // over the lock.
         drives->drives[kDriveID].nfs_isolated = true;
         drives->drives[kDriveID].encryption_status = "encrypted";
         drives->locked = true;
       },
       &kDriveNFSIsolated, "xqsbackup: drive is NFS-isolated: " + kDriveID, true},
      {"locked",
       [&] {
         drives->drives[kDriveID].encryption_status = "encrypting";
         drives->locked = true;
       },
       &kDriveLocked, "xqsbackup: drive is locked: " + kDriveID + " status=encrypting", true},
      {"lock check fails",
       [&] {
         drives->drives[kDriveID].encryption_status = "decrypting";
         drives->lock_error = pellix::Error("no key store");
       },
       &kErrDriveNotResolvable, "xqsbackup: drive not resolvable: " + kDriveID + ": check lock: no key store", true},
  };
  for (const auto& c : cases) {
    // A fresh fake per round keeps a planted error or lock from leaking into the next case. The
    // resolver is rebuilt with it because the old one still holds the previous fake.
    drives = std::make_shared<FakeDrives>();
    resolver = *DrivesResolver::New(drives, std::make_shared<FixedNames>());
    drives->drives[kDriveID] = Record("shared");
    c.plant();
    auto got = resolver->ResolveDrive(ctx, kDrive);
    ASSERT_TRUE(got.err) << c.name;
    EXPECT_TRUE(pellix::Is(*got.err, *c.sentinel)) << c.name;
    EXPECT_EQ(got.err->message(), c.message) << c.name;
    EXPECT_EQ(got.resolution.root_path, "") << c.name;
    // A drive that could not be read leaves the name and type empty, while a refused one keeps
    // them so that it can still be recorded.
    EXPECT_EQ(got.resolution.display_name, c.resolution_filled ? "Projects" : "") << c.name;
    EXPECT_EQ(got.resolution.type, c.resolution_filled ? "shared" : "") << c.name;
  }
  // This counter belongs to the last round's fake alone, the one whose lock check fails: the check
  // was made once and not repeated.
  EXPECT_EQ(drives->lock_checks, 1);
}

// Encryption alone does not refuse a drive. The fake's locked flag stays false, so the one lock
// query answers "unlocked" and the root path is filled in.
TEST_F(ResolverTest, UnlockedEncryptedDriveResolves) {
  drives->drives[kDriveID] = Record("shared");
  drives->drives[kDriveID].encryption_status = "encrypted";
  auto got = resolver->ResolveDrive(ctx, kDrive);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.resolution.root_path, "/volume/pool/Projects/.data");
  EXPECT_EQ(drives->lock_checks, 1);
  drives->drives[kDriveID].encryption_status = "none";
  ASSERT_FALSE(resolver->ResolveDrive(ctx, kDrive).err);
  EXPECT_EQ(drives->lock_checks, 1);  // not encrypted: not asked
}

TEST_F(ResolverTest, NamesAndWriteChecks) {
  drives->drives[kDriveID] = Record("personal");
  EXPECT_EQ(resolver->LookupDriveName(ctx, kDrive), "Projects");  // never the owner's name
  // LookupDriveName passes false, so reading a name does not ask for the encryption status.
  EXPECT_FALSE(drives->asked_encryption);
  drives->drives.clear();
  EXPECT_EQ(resolver->LookupDriveName(ctx, kDrive), std::nullopt);
  // The drive map is empty by now and the check still succeeds, because CanWriteDrive goes
  // straight to CanUpload without reading the drive first.
  auto can = resolver->CanWriteDrive(ctx, kOwner, true, kDrive);
  ASSERT_TRUE(can);
  EXPECT_TRUE(*can);
  EXPECT_EQ(drives->last_permission, std::make_tuple(tvorm::ToString(kOwner), kDriveID, true));
  // kDrive serves here as a user id that is not the owner's, which the fake refuses. The result
  // itself is still a success that holds false.
  EXPECT_FALSE(*resolver->CanWriteDrive(ctx, kDrive, false, kDrive));
  auto none = DrivesResolver::New(nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "xqsbackup: drives resolver: drives must not be nil");
}

TEST(DisplayNames, NamesFailuresAndTheirCache) {
  // The cache takes its time from this clock, so the test can pass the five minutes without
  // sleeping.
  pellix::clock::FakeClock clock;
  std::atomic<int> fetches{0};
  std::map<std::string, model::TavosUser> users;
  // The stray blanks sit at the outer ends of the joined name, where the lookup's trimming removes
  // them: "Ann Owner" is left.
  users[tvorm::ToString(kOwner)].first_name = "  Ann";
  users[tvorm::ToString(kOwner)].last_name = "Owner ";
  const Uuid full = *tvorm::ParseUuid("22222222-2222-4333-8444-555555555555");
  // With first and last name unset the lookup falls back to the full name, which it trims as well.
  users[tvorm::ToString(full)].full_name = "  Bob Full  ";
  ZulmgoDisplayNameLookup lookup(
      [&](std::string_view id) -> pellix::Result<model::TavosUser> {
        ++fetches;
        auto it = users.find(std::string(id));
        if (it == users.end()) return pellix::Failf("user not found");
        return it->second;
      },
      clock);
  EXPECT_EQ(lookup.DisplayName(kOwner), "Ann Owner");
  EXPECT_EQ(lookup.DisplayName(full), "Bob Full");
  const Uuid unknown = *tvorm::ParseUuid("33333333-2222-4333-8444-555555555555");
  EXPECT_EQ(lookup.DisplayName(unknown), std::nullopt);
  // Three different users, three fetches; the unknown one counts too, since its fetch ran and
  // failed.
  EXPECT_EQ(fetches.load(), 3);
  // Cached, failures included, for five minutes.
  users[tvorm::ToString(unknown)].first_name = "Late";
  // The source knows the name "Late" by now, but the failure remembered for this user still
  // answers, and the count stays at 3.
  EXPECT_EQ(lookup.DisplayName(unknown), std::nullopt);
  EXPECT_EQ(lookup.DisplayName(kOwner), "Ann Owner");
  EXPECT_EQ(fetches.load(), 3);
  // One second past the lifetime, so the result does not depend on whether an entry expires at
  // exactly five minutes.
  clock.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(lookup.DisplayName(unknown), "Late");
  // Only the unknown user was asked for after the expiry, hence 3 + 1.
  EXPECT_EQ(fetches.load(), 4);

  // A null client leaves the fetch function empty, and DisplayName then returns before it touches
  // the cache.
  ZulmgoDisplayNameLookup without(nullptr);
  EXPECT_EQ(without.DisplayName(kOwner), std::nullopt);
}

TEST(DisplayNames, ConcurrentLookupsOfOneUserAllAnswer) {
  pellix::clock::FakeClock clock;
  std::atomic<int> fetches{0};
  ZulmgoDisplayNameLookup lookup(
      [&](std::string_view) -> pellix::Result<model::TavosUser> {
        ++fetches;
        model::TavosUser u;
        u.first_name = "Ann";
        return u;
      },
      clock);
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (lookup.DisplayName(kOwner) == "Ann") ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 8);
  // Scheduling decides how many of the eight threads share a flight or find the cache filled, so
  // only the bounds are fixed: one fetch at least, one per thread at most.
  EXPECT_LE(fetches.load(), 8);
  EXPECT_GE(fetches.load(), 1);
  // Read after the joins, so no thread can still raise it. The clock has not moved, so the cached
  // entry is still fresh for the look-up that follows.
  const int after_burst = fetches.load();
  EXPECT_EQ(lookup.DisplayName(kOwner), "Ann");
  EXPECT_EQ(fetches.load(), after_burst);  // served from the cache
}

}  // namespace
}  // namespace tavix::xqsbackup
