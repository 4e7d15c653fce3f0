// The object layout: keys and their parsers, hash texts, the exact bytes of every JSON
// object (canonical manifests and trees), hostile input to the parsers, and the reach
// list's binary form.
#include "internal/xqsbackup/layout.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>

namespace tavix::xqsbackup {
namespace {

using namespace std::chrono;

// Dereferences the parse result without looking at it, so the text passed in must be a well-formed
// UUID. The constants below run this while the program starts, before a test could report a
// failure.
Uuid U(std::string_view text) { return *tvorm::ParseUuid(text); }

const Uuid kTask = U("11111111-2222-4333-8444-555555555555");
const Uuid kSnap = U("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
// Its first byte is 0x0a against 0x0b for kDriveB, so this drive comes first in a sorted manifest;
// the manifest test relies on that. The key tests also pass it as the ID of a second task.
const Uuid kDriveA = U("0a000000-0000-4000-8000-000000000001");
const Uuid kDriveB = U("0b000000-0000-4000-8000-000000000002");
// Both hash texts meet the syntax rule of 64 lower-case hex digits, which is what keys and
// references check. No content that hashes to them is needed.
const std::string kShaA(64, 'a');
const std::string kShaB = std::string(63, 'b') + "0";

// Builds a UTC time: sys_days turns the calendar date into days since the epoch and the clock
// parts are added on top. The last argument counts microseconds, so half a second is 500000.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return Time{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// ---- keys ------------------------------------------------------------------------------

TEST(LayoutKeys, EveryKeyOfTheTable) {
  // The expected keys are spelled out as literals instead of being built from kTasksPrefix and its
  // neighbours. A change to one of those constants therefore fails here, where it would otherwise
  // move the keys away from objects already stored.
  const std::string t = "drivebackup/tasks/11111111-2222-4333-8444-555555555555/";
  const std::string s = t + "snapshots/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee/";
  EXPECT_EQ(TaskPrefix(kTask), t);
  EXPECT_EQ(TaskConfigKey(kTask), t + "task.json");
  EXPECT_EQ(SnapshotsPrefix(kTask), t + "snapshots/");
  EXPECT_EQ(SnapshotDirPrefix(kTask, kSnap), s);
  EXPECT_EQ(SnapshotStateKey(kTask, kSnap), s + "_state.json");
  EXPECT_EQ(SnapshotManifestKey(kTask, kSnap), s + "manifest.json");
  EXPECT_EQ(SnapshotDriveKey(kTask, kSnap, kDriveA), s + "drives/0a000000-0000-4000-8000-000000000001.json");
  EXPECT_EQ(SnapshotDriveReachKey(kTask, kSnap, kDriveA), s + "drives/0a000000-0000-4000-8000-000000000001.reach");
  EXPECT_EQ(SnapshotsStalePrefix(kTask), t + "snapshots-stale/");
  EXPECT_EQ(SnapshotStaleKey(kTask, kSnap), t + "snapshots-stale/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.json");
  EXPECT_EQ(TreesPrefix(kTask), t + "trees/");
  EXPECT_EQ(BlobsPrefix(kTask), t + "data/blobs/");
  EXPECT_EQ(*TreeKey(kShaA, kTask), t + "trees/" + kShaA);
  EXPECT_EQ(*BlobKey(kShaA, kTask), t + "data/blobs/" + kShaA);
  EXPECT_EQ(kHealthKey, "drivebackup/_health");
  EXPECT_EQ(SnapshotCacheKey(kTask, kSnap), "11111111-2222-4333-8444-555555555555/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  // The hash is the first argument but the last element of the key, behind the task and the
  // snapshot.
  EXPECT_EQ(ReachCacheKey(kShaA, kTask, kSnap), SnapshotCacheKey(kTask, kSnap) + "/" + kShaA);
}

TEST(LayoutKeys, KeyBuildersRefuseBadHashes) {
  // The reason from the hash check is wrapped under "tree key: ". The text gains a prefix, yet
  // pellix::Is still finds the sentinel beneath it, so callers can test for the kind of error
  // without comparing messages.
  auto tree = TreeKey("abc", kTask);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message(), "tree key: invalid sha256 hex: expected 64 hex chars, got 3");
  EXPECT_TRUE(pellix::Is(tree.error(), kErrInvalidSha256Hex));
  // The length is right this time, so the check gets as far as the digits. Positions count from 0,
  // which makes 63 the last character.
  auto blob = BlobKey(std::string(63, 'a') + "G", kTask);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message(), "blob key: invalid sha256 hex: byte 63 (\"G\") is not lowercase hex");
  // A path trick hidden in the hash never becomes a key.
  EXPECT_FALSE(BlobKey("../" + std::string(61, 'a'), kTask));
}

TEST(LayoutKeys, KeyToShaParsers) {
  EXPECT_EQ(BlobKeyToSha(*BlobKey(kShaA, kTask), kTask), kShaA);
  EXPECT_EQ(TreeKeyToSha(*TreeKey(kShaB, kTask), kTask), kShaB);
  // A tree key is refused by the blob parser although its hash is valid, because the folder in
  // front of the hash must match as well. Mixing the two up would look for a tree's hash among the
  // blobs.
  EXPECT_EQ(BlobKeyToSha(*TreeKey(kShaA, kTask), kTask), std::nullopt);
  EXPECT_EQ(TreeKeyToSha(*TreeKey(kShaA, kDriveA), kTask), std::nullopt);  // another task
  // What follows the folder must be the hash and nothing more: "/x" makes the rest 66 characters
  // long. The next case has the right length but upper-case digits, which the key form does not
  // admit.
  EXPECT_EQ(TreeKeyToSha(TreesPrefix(kTask) + kShaA + "/x", kTask), std::nullopt);
  EXPECT_EQ(TreeKeyToSha(TreesPrefix(kTask) + std::string(64, 'A'), kTask), std::nullopt);
}

TEST(LayoutKeys, StaleKeyToSnapshotID) {
  EXPECT_EQ(StaleKeyToSnapshotID(SnapshotStaleKey(kTask, kSnap), kTask), kSnap);
  const std::string p = SnapshotsStalePrefix(kTask);
  // The bad keys cover an empty name, a name too short for a UUID, text that is no UUID, a missing
  // ".json", characters after ".json", and a marker that belongs to another task. Each must give
  // no value, so that a stray object in the folder is not taken for a snapshot.
  for (const std::string& bad : {p + ".json", p + "x.json", p + "not-a-uuid.json",
                                 p + "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", p + "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.jsonx",
                                 SnapshotStaleKey(kDriveA, kSnap)}) {
    EXPECT_EQ(StaleKeyToSnapshotID(bad, kTask), std::nullopt) << bad;
  }
}

TEST(LayoutKeys, AssertTaskKey) {
  const std::string tree = *TreeKey(kShaA, kTask);
  EXPECT_TRUE(AssertTaskKey(tree, kTask));
  EXPECT_TRUE(AssertTaskKey(SnapshotDriveKey(kTask, kSnap, kDriveA), kTask));
  const std::string t = TaskPrefix(kTask);
  // A prefix comparison alone would not be enough. The key with "trees/../../" does begin with the
  // task prefix, yet following its elements leads to "drivebackup/tasks/" plus the hash, outside
  // the task folder. The bare prefix is refused too, since it ends in "/", and without that slash
  // it no longer begins with the prefix. The guard thus cannot pass the folder itself as an object
  // to delete.
  struct Case {
    std::string key;
    std::string message;
  } cases[] = {
      {t + "trees//" + kShaA, "xqsbackup: key \"" + t + "trees//" + kShaA + "\" is not in canonical form"},
      {t + "trees/./" + kShaA, "xqsbackup: key \"" + t + "trees/./" + kShaA + "\" is not in canonical form"},
      {t + "trees/../../" + kShaA, "xqsbackup: key \"" + t + "trees/../../" + kShaA + "\" is not in canonical form"},
      {tree + "/", "xqsbackup: key \"" + tree + "/\" is not in canonical form"},
      {t, "xqsbackup: key \"" + t + "\" is not in canonical form"},
      {*TreeKey(kShaA, kDriveA),
       "xqsbackup: key \"" + *TreeKey(kShaA, kDriveA) + "\" does not begin with task prefix \"" + t + "\""},
      {"drivebackup/tasks/11111111-2222-4333-8444-555555555555", "xqsbackup: key "
                                                                 "\"drivebackup/tasks/11111111-2222-4333-8444-555555555555\" "
                                                                 "does not begin with task prefix \"" +
                                                                     t + "\""},
  };
  for (const auto& c : cases) {
    auto st = AssertTaskKey(c.key, kTask);
    // ASSERT leaves the test at once, so error() below is not reached on a status that holds no
    // error.
    ASSERT_FALSE(st) << c.key;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

// ---- hashes ----------------------------------------------------------------------------

TEST(LayoutHashes, DecodeShaRef) {
  EXPECT_EQ(*DecodeShaRef("sha256:" + kShaA), kShaA);
  // The prefix is matched case-sensitively and is looked for first, which is why an empty
  // reference reports the missing prefix and not a length of 0. Lengths on both sides of 64 are
  // tried, and the reported count leaves the prefix out.
  struct Case {
    std::string ref;
    std::string message;
  } cases[] = {
      {"sha256:" + std::string(63, 'a') + "A", "invalid sha256 hex: byte 63 (\"A\") is not lowercase hex"},
      {"SHA256:" + kShaA, "invalid sha256 hex: missing \"sha256:\" prefix"},
      {"sha256:" + std::string(63, 'a'), "invalid sha256 hex: expected 64 hex chars, got 63"},
      {"sha256:" + std::string(65, 'a'), "invalid sha256 hex: expected 64 hex chars, got 65"},
      {"", "invalid sha256 hex: missing \"sha256:\" prefix"},
  };
  for (const auto& c : cases) {
    auto r = DecodeShaRef(c.ref);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(pellix::Is(r.error(), kErrInvalidSha256Hex));
  }
  EXPECT_EQ(ShaRef(kShaA), "sha256:" + kShaA);
}

TEST(LayoutHashes, Sha256OfBytesAndRawForm) {
  EXPECT_EQ(Sha256OfBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This is the widely published digest of "abc". Comparing with a fixed value catches a wrong
  // hash that a round trip through the same code would miss.
  EXPECT_EQ(Sha256OfBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto raw = ShaBytes("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(raw);
  // Two hex digits make one byte, in reading order: the leading "ba" becomes byte 0 and the
  // trailing "ad" becomes byte 31.
  EXPECT_EQ((*raw)[0], 0xba);
  EXPECT_EQ((*raw)[31], 0xad);
  EXPECT_EQ(ShaHex(*raw), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LayoutHashes, StandardBase64) {
  // The last raw value contains a NUL, so its length is given explicitly; a plain literal would
  // end before it. Its bytes ff fe 00 split into the six-bit groups 63, 63, 56 and 0, which are
  // "/", "/", "4" and "A". It also shows that the alphabet is the standard one and not the URL
  // form.
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64Std(c.raw), c.text);
    EXPECT_EQ(DecodeBase64Std(c.text), c.raw);
  }
  // These cover missing or short padding, a single digit, the URL alphabet, padding in front and
  // text after the padding. "Zh==" is subtler: "h" is 33, binary 100001, and its low four bits are
  // left over after one byte. They must be zero, or "Zg==" and "Zh==" would both decode to "f" and
  // one value would have two texts.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v-_==", "=Zm9", "Zg==Zg=="}) {
    EXPECT_EQ(DecodeBase64Std(bad), std::nullopt) << bad;
  }
}

// ---- JSON bytes ------------------------------------------------------------------------

TEST(LayoutJson, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok \xff x", R"("ok \ufffd x")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},        // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},        // cut short
      {std::string("\0", 1), R"("\u0000")"},
      {"\x7f/", "\"\x7f/\""},
  };
  for (const auto& c : cases) {
    // The function appends and does not clear its target, so each case needs a fresh string.
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Returns a manifest that is deliberately not canonical: drive B stands before drive A and the
// version is 0. Marshalling it has to repair both, and a second call has nothing left to repair.
Snapshot TwoDriveManifest() {
  Snapshot s;
  s.task_id = kTask;
  s.task_name = "Nightly";
  s.version_id = 7;
  s.snapshot_limit = 5;
  DriveEntry b;
  b.drive_id = kDriveB;
  b.drive_name = "B";
  b.drive_type = "shared";
  b.status = "successful";
  b.item_count = 2;
  b.total_size = 10;
  DriveEntry a;
  a.drive_id = kDriveA;
  a.drive_name = "A";
  a.drive_type = "personal";
  a.owner_user_id = kTask;
  a.drive_root_uid = 1000;
  a.drive_root_gid = 100;
  a.root_tree_id = "sha256:" + kShaA;
  a.status = "partiallySuccessful";
  a.item_count = 1;
  a.total_size = 5;
  a.failed_count = 1;
  a.failed_sample = {{"/x", "permission denied"}};
  a.reach_sha256 = "sha256:" + kShaB;
  s.drives = std::vector<DriveEntry>{b, a};
  s.task_status = "partiallySuccessful";
  // The totals are set by hand to the sums over the drives, 2 + 1 items and 10 + 5 bytes.
  s.item_count = 3;
  s.total_size = 15;
  // The second warning has no drive, path or error. Its empty path and error are left out of the
  // JSON, but the drive ID is not optional and is written as the zero UUID.
  s.warnings = {{"file_dropped", kDriveA, "/x", "permission denied"}, {"warnings_truncated", {}, "", ""}};
  // 250000 microseconds are written as ".25": trailing zeros of the fraction are dropped. The
  // completion time below has no fraction at all, so its text has no decimal point either.
  s.created_at = At(2026, 3, 1, 8, 15, 30, 250000);
  s.completed_at = At(2026, 3, 1, 9, 0, 0);
  s.schema_version = 0;
  return s;
}

TEST(LayoutJson, ManifestCanonicalBytes) {
  Snapshot s = TwoDriveManifest();
  // Drive B shows which members are optional. Its empty root_tree_id, failed_sample and
  // reach_sha256 vanish, whereas its zero owner, uid, gid and failed_count are still written.
  const std::string want =
      R"({"schema_version":1,"task_id":"11111111-2222-4333-8444-555555555555","task_name":"Nightly","version_id":7,)"
      R"("snapshot_limit":5,"drives":[)"
      R"({"drive_id":"0a000000-0000-4000-8000-000000000001","drive_name":"A","drive_type":"personal",)"
      R"("owner_user_id":"11111111-2222-4333-8444-555555555555","drive_root_uid":1000,"drive_root_gid":100,)"
      R"("root_tree_id":"sha256:)" +
      kShaA +
      R"(","status":"partiallySuccessful","item_count":1,"total_size":5,"failed_count":1,)"
      R"("failed_sample":[{"path":"/x","error":"permission denied"}],"reach_sha256":"sha256:)" +
      kShaB +
      R"("},)"
      R"({"drive_id":"0b000000-0000-4000-8000-000000000002","drive_name":"B","drive_type":"shared",)"
      R"("owner_user_id":"00000000-0000-0000-0000-000000000000","drive_root_uid":0,"drive_root_gid":0,)"
      R"("status":"successful","item_count":2,"total_size":10,"failed_count":0}],)"
      R"("task_status":"partiallySuccessful","item_count":3,"total_size":15,"warnings":[)"
      R"({"kind":"file_dropped","drive_id":"0a000000-0000-4000-8000-000000000001","path":"/x","error":"permission denied"},)"
      R"({"kind":"warnings_truncated","drive_id":"00000000-0000-0000-0000-000000000000"}],)"
      R"("created_at":"2026-03-01T08:15:30.25Z","completed_at":"2026-03-01T09:00:00Z"})";
  const std::string got = MarshalCanonical(s);
  EXPECT_EQ(got, want);
  EXPECT_EQ(s.schema_version, 1);
  EXPECT_EQ((*s.drives)[0].drive_id, kDriveA);
  EXPECT_EQ(MarshalCanonical(s), got);  // twice: the same bytes
  // Reading it back gives the same record and the same bytes.
  auto back = ParseSnapshot(got);
  ASSERT_TRUE(back) << back.error().message();
  // The records are equal because the first MarshalCanonical call changed s itself, sorting its
  // drives and setting version 1. A manifest still in its initial order would differ from the one
  // read back.
  EXPECT_EQ(*back, s);
  EXPECT_EQ(MarshalCanonical(*back), got);
  EXPECT_FALSE(back->IsInFlight());
}

TEST(LayoutJson, ManifestWithoutDrivesAndZeroTimes) {
  Snapshot s;
  s.task_id = kTask;
  const std::string want =
      R"({"schema_version":1,"task_id":"11111111-2222-4333-8444-555555555555","task_name":"","version_id":0,)"
      R"("snapshot_limit":0,"drives":null,"task_status":"","item_count":0,"total_size":0,)"
      R"("created_at":"0001-01-01T00:00:00Z","completed_at":"0001-01-01T00:00:00Z"})";
  // An absent drive list is written as null, while the equally empty warnings are left out. Times
  // are written even when zero, as the first instant of year 1.
  EXPECT_EQ(MarshalCanonical(s), want);
  auto back = ParseSnapshot(want);
  ASSERT_TRUE(back) << back.error().message();
  // The year-1 text must parse back to exactly kZeroTime, since IsInFlight compares completed_at
  // with that value.
  EXPECT_TRUE(back->IsInFlight());
  EXPECT_FALSE(back->drives.has_value());
}

TEST(LayoutJson, TreeCanonicalBytes) {
  Tree t;
  t.schema_version = 0;
  // Modes are written as decimal numbers: 0x80000000 is 2147483648 and 0755 is 493, together
  // 2147484141. The value needs the full unsigned 32 bits; a signed type would turn it negative.
  t.self.mode = kModeDir | 0755;
  t.self.uid = 1000;
  t.self.gid = 100;
  t.self.mtime = 1700000000;
  t.self.ctime = 1700000001;
  t.self.xattrs = {{"user.z", "eg=="}, {"user.a", ""}};
  t.self.size = 3;
  t.self.item_count = 1;
  TreeNode b;
  b.name = "b";
  b.type = "file";
  b.content = "sha256:" + kShaA;
  b.size = 3;
  b.mode = 0644;
  b.mtime = 1;
  // The upper-case name tests the sort order. By bytes, "B" (0x42) comes before "a" (0x61) and "b"
  // (0x62), so the nodes b, B, a become B, a, b. A sort that ignores case or follows a locale
  // would give other bytes, and with them another tree hash.
  TreeNode B;
  B.name = "B";
  B.type = "dir";
  B.subtree = "sha256:" + kShaB;
  B.mode = kModeDir | 0700;
  B.mtime = 2;
  B.btime = 3;
  // The flag is set while its count stays 0, so the flag appears in the JSON and the count does
  // not.
  B.xattrs_truncated = true;
  TreeNode a;
  a.name = "a";
  a.type = "symlink";
  a.target = "../etc/<x>";
  a.mode = kModeSymlink | 0777;
  a.mtime = 4;
  t.nodes = {b, B, a};
  // The two kinds of record place the shared metadata differently. In "self" it comes first, with
  // size and item_count after it; in a node it follows the name, type, references, size and
  // target. Moving a member would give an unchanged directory a new hash, and it would no longer
  // match the tree already stored.
  const std::string want =
      R"({"schema_version":1,"self":{"mode":2147484141,"uid":1000,"gid":100,"mtime":1700000000,"ctime":1700000001,)"
      R"("xattrs":[{"name":"user.a","value_b64":""},{"name":"user.z","value_b64":"eg=="}],"size":3,"item_count":1},)"
      R"("nodes":[)"
      R"({"name":"B","type":"dir","subtree":"sha256:)" +
      kShaB +
      R"(","mode":2147484096,"uid":0,"gid":0,"mtime":2,"btime":3,"xattrs_truncated":true},)"
      R"({"name":"a","type":"symlink","target":"../etc/\u003cx\u003e","mode":134218239,"uid":0,"gid":0,"mtime":4},)"
      R"({"name":"b","type":"file","content":"sha256:)" +
      kShaA + R"(","size":3,"mode":420,"uid":0,"gid":0,"mtime":1}]})";
  const std::string got = MarshalCanonical(t);
  EXPECT_EQ(got, want);
  auto back = ParseTree(got);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);
  EXPECT_EQ(MarshalCanonical(*back), got);

  Tree empty;
  // An empty directory has "nodes":[] and not null, unlike the absent drives of a manifest.
  EXPECT_EQ(MarshalCanonical(empty), R"({"schema_version":1,"self":{"mode":0,"uid":0,"gid":0,"mtime":0},"nodes":[]})");
}

TEST(LayoutJson, StateConfigEntryAndMarkerBytes) {
  SnapshotState st;
  st.schema_version = 0;
  st.task_id = kTask;
  // This is the largest 64-bit unsigned value. It must survive writing and reading exactly, which
  // a detour through a double or a signed integer would not allow.
  st.version_id = 18446744073709551615u;
  st.snapshot_limit = 3;
  st.created_at = At(2026, 1, 2, 3, 4, 5, 1);
  EXPECT_EQ(MarshalCanonical(st),
            R"({"schema_version":1,"task_id":"11111111-2222-4333-8444-555555555555","version_id":18446744073709551615,)"
            R"("snapshot_limit":3,"status":"in_progress","created_at":"2026-01-02T03:04:05.000001Z"})");
  auto st_back = ParseSnapshotState(MarshalCanonical(st));
  ASSERT_TRUE(st_back) << st_back.error().message();
  // Equality again depends on the marshalling above, which raised the version in st from 0 to 1.
  EXPECT_EQ(*st_back, st);

  TaskConfig c;
  c.name = "T&T";
  // The directories are out of order on purpose: plain Marshal keeps the order given, and the
  // expected text has "/b" before "/a".
  c.source_dirs = std::vector<std::string>{"/b", "/a"};
  c.user_id = kTask;
  c.created_by = TaskConfigUser{.sso_id = "s1", .username = "ann", .email = "a@x"};
  // Empty strings are treated differently in the two nested records. The schedule writes its empty
  // monthdays and last_run_time, whereas created_by leaves out the names and status that were not
  // set.
  c.schedule = {.interval = 1, .weekdays = "1,2", .monthdays = "", .first_run_time = "02:00", .last_run_time = "",
                .enable = true};
  const std::string cfg = Marshal(c);
  EXPECT_EQ(cfg, R"({"schema_version":1,"name":"T\u0026T","source_dirs":["/b","/a"],)"
                 R"("user_id":"11111111-2222-4333-8444-555555555555",)"
                 R"("created_by":{"sso_id":"s1","username":"ann","email":"a@x"},)"
                 R"("schedule":{"interval":1,"weekdays":"1,2","monthdays":"","first_run_time":"02:00",)"
                 R"("last_run_time":"","enable":true}})");
  auto c_back = ParseTaskConfig(cfg);
  ASSERT_TRUE(c_back) << c_back.error().message();
  EXPECT_EQ(*c_back, c);
  c.source_dirs.reset();
  c.created_by.reset();
  EXPECT_NE(Marshal(c).find(R"("source_dirs":null,"user_id")"), std::string::npos);

  StaleMarker m{At(2026, 5, 6, 7, 8, 9), "keep-eviction", "sweep"};
  EXPECT_EQ(Marshal(m), R"({"marked_at":"2026-05-06T07:08:09Z","reason":"keep-eviction","source":"sweep"})");
}

// ---- hostile input ---------------------------------------------------------------------

TEST(LayoutParse, VersionsAreChecked) {
  // A body without schema_version reads as version 0, not as the 1 a new record starts with, so it
  // is refused instead of being taken for a current one.
  struct Case {
    std::string body;
    std::string message;
  } snapshots[] = {
      {R"({"schema_version":2})", "xqsbackup: unsupported snapshot schema_version 2 (this build supports 1)"},
      {R"({"task_name":"x"})", "xqsbackup: unsupported snapshot schema_version 0 (this build supports 1)"},
  };
  for (const auto& c : snapshots) {
    auto r = ParseSnapshot(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto st = ParseSnapshotState(R"({"schema_version":3})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "xqsbackup: unsupported snapshot state schema_version 3 (this build supports 1)");
  auto tr = ParseTree(R"({"schema_version":-1,"nodes":[]})");
  ASSERT_FALSE(tr);
  EXPECT_EQ(tr.error().message(), "xqsbackup: unsupported tree schema_version -1 (this build supports 1)");
}

TEST(LayoutParse, DriveEntryWithoutMembersIsEmpty) {
  auto e = ParseDriveEntry("{}");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(*e, DriveEntry{});
  // A null string reads as empty, and an unknown member is skipped together with all that is
  // nested in it. The status behind them still arrives.
  auto n = ParseDriveEntry(R"({"drive_name":null,"unknown":[1,{"x":2}],"status":"failed"})");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->status, "failed");
}

TEST(LayoutParse, HostileBodiesAreRefusedWithTheirPrefix) {
  // Where the expected text stops at the prefix, the wording after it is left open. The numbers
  // sit at the edges: 4294967296 is one more than a 32-bit uid can hold, and 18446744073709551615
  // fits an unsigned 64-bit integer but not the signed item_count. Such values are refused rather
  // than wrapped or cut.
  struct Case {
    std::string body;
    std::string_view starts;
  } cases[] = {
      {"", "xqsbackup: parse drive entry: "},
      {"{", "xqsbackup: parse drive entry: "},
      {"[]", "xqsbackup: parse drive entry: "},
      {R"({"drive_id":"nope"})", "xqsbackup: parse drive entry: member \"drive_id\": not a UUID"},
      {R"({"drive_root_uid":4294967296})", "xqsbackup: parse drive entry: member \"drive_root_uid\": number out of range"},
      {R"({"drive_root_uid":-1})", "xqsbackup: parse drive entry: member \"drive_root_uid\": number out of range"},
      {R"({"item_count":1.5})", "xqsbackup: parse drive entry: member \"item_count\": not an integer"},
      {R"({"item_count":18446744073709551615})", "xqsbackup: parse drive entry: member \"item_count\": number out of range"},
      {R"({"drive_name":7})", "xqsbackup: parse drive entry: member \"drive_name\": not a string"},
      {R"({"failed_sample":{}})", "xqsbackup: parse drive entry: member \"failed_sample\": not a list"},
      {R"({"failed_sample":[3]})", "xqsbackup: parse drive entry: member \"failed_sample\": not an object"},
      {R"({} trailing)", "xqsbackup: parse drive entry: "},
  };
  for (const auto& c : cases) {
    auto r = ParseDriveEntry(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().message().starts_with(c.starts)) << r.error().message();
  }
  // A fraction has one to nine digits, so a bare point and ten digits both fail. A zone is
  // required, either "Z" or an offset, and the date must exist: 30 February is refused, not moved
  // into March.
  struct TimeCase {
    std::string text;
    bool ok;
  } times[] = {{"2026-03-01T08:15:30Z", true},         {"2026-03-01T08:15:30.123456789Z", true},
               {"2026-03-01T08:15:30+01:00", true},    {"2026-03-01T08:15:30", false},
               {"2026-02-30T08:15:30Z", false},        {"2026-03-01T25:15:30Z", false},
               {"2026-03-01T08:15:30.Z", false},       {"2026-03-01T08:15:30.1234567890Z", false},
               {"2026-03-01 08:15:30Z", false},        {"2026-03-01T08:15:30Zjunk", false}};
  for (const auto& c : times) {
    // The valid schema_version matters here: without it each body would be refused for its version
    // and the time would prove nothing.
    auto r = ParseSnapshot(R"({"schema_version":1,"created_at":")" + c.text + R"("})");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
  }
  auto offs = ParseSnapshot(R"({"schema_version":1,"created_at":"2026-03-01T08:15:30.5+01:30"})");
  ASSERT_TRUE(offs);
  // The offset is subtracted to reach UTC: 08:15:30.5 at +01:30 is 06:45:30.5.
  EXPECT_EQ(offs->created_at, At(2026, 3, 1, 6, 45, 30, 500000));
  // Nesting far beyond any real tree is refused, not followed.
  std::string deep = R"({"schema_version":1,"nodes":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets balance, so the text is well-formed JSON and the refusal must come from its depth
  // or its shape. A parser that recursed once per level without a limit could run out of stack
  // here.
  EXPECT_FALSE(ParseTree(deep));
}

// ---- reach list ------------------------------------------------------------------------

std::string Zstd(std::string_view raw) {
  // ZSTD_compressBound gives the worst-case size, so the buffer is large enough for the whole
  // frame and is cut to the real length afterwards. Compressing raw bytes directly lets the tests
  // build bodies that EncodeReach would not produce, such as one ending in a partial record.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  out.resize(n);
  return out;
}

ReachEntry Entry(ReachEntryType type, std::uint8_t first, std::uint8_t last = 0) {
  ReachEntry e;
  e.type = type;
  e.sha.fill(0x11);
  e.sha[0] = first;
  e.sha[31] = last;
  return e;
}

TEST(LayoutReach, EncodeSortsTreesFirstThenByHashBytes) {
  // The blob has the lowest hash of the three and still must end up last, because the type is
  // compared before the hash.
  const ReachEntry x = Entry(ReachEntryType::kBlob, 0x00);
  const ReachEntry y = Entry(ReachEntryType::kTree, 0x80);
  const ReachEntry z = Entry(ReachEntryType::kTree, 0xff);
  std::vector<ReachEntry> entries{x, z, y};
  auto body = EncodeReach(entries);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(entries, (std::vector<ReachEntry>{y, z, x}));
  // The decompressed content is exactly the three 33-byte records.
  std::string raw(200, '\0');
  // Three records take 3 * 33 = 99 bytes, so a buffer of 200 is ample, and an encoder that wrote a
  // little too much would show up as a longer result.
  const std::size_t n = ZSTD_decompress(raw.data(), raw.size(), body->data(), body->size());
  ASSERT_FALSE(ZSTD_isError(n));
  raw.resize(n);
  std::string want;
  for (const auto& e : {y, z, x}) {
    want += static_cast<char>(e.type);
    want.append(reinterpret_cast<const char*>(e.sha.data()), 32);
  }
  EXPECT_EQ(raw, want);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0);
  // Offset 66 is 2 * 33, the type byte of the third record, which is the blob.
  EXPECT_EQ(static_cast<unsigned char>(raw[66]), 1);
  auto back = DecodeReach(*body);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, entries);
  // Duplicates and unknown types pass through untouched.
  std::vector<ReachEntry> dup{x, x, Entry(static_cast<ReachEntryType>(9), 1)};
  auto dup_body = EncodeReach(dup);
  ASSERT_TRUE(dup_body);
  EXPECT_EQ(DecodeReach(*dup_body)->size(), 3u);
}

TEST(LayoutReach, DecodeRecordBoundaries) {
  // With 66 equal bytes the second record begins at offset 33. Its type byte is 1, a blob, and
  // sha[31] is the very last byte of the body.
  auto two = DecodeReach(Zstd(std::string(66, '\x01')));
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].type, ReachEntryType::kBlob);
  EXPECT_EQ((*two)[1].sha[31], 1);

  // 70 bytes are two full records and 4 bytes more, hence "4/33". The two complete entries are not
  // returned: a list cut short would hide objects that the snapshot needs.
  auto cut = DecodeReach(Zstd(std::string(70, '\x00')));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "xqsbackup: reach: truncated final entry (4/33 bytes)");

  auto none = DecodeReach(Zstd(""));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  std::vector<ReachEntry> nothing;
  EXPECT_TRUE(DecodeReach(*EncodeReach(nothing))->empty());
}

TEST(LayoutReach, DecodeRefusesDamagedStreams) {
  std::vector<ReachEntry> entries;
  // The cast wraps at 256, so the entries for 256 to 499 repeat those for 0 to 243. Nothing
  // removes the duplicates, and the counts further down depend on that.
  for (int i = 0; i < 500; ++i) entries.push_back(Entry(ReachEntryType::kBlob, static_cast<std::uint8_t>(i), 7));
  const std::string body = *EncodeReach(entries);
  // A stream cut short inside its frame.
  auto cut = DecodeReach(std::string_view(body).substr(0, body.size() - 3));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("xqsbackup: reach: read entry: ")) << cut.error().message();
  // Not zstd at all, and good bytes followed by garbage.
  EXPECT_FALSE(DecodeReach(std::string(66, '\x01')));
  EXPECT_FALSE(DecodeReach(body + "garbage!"));
  // Two frames back to back are one valid stream.
  auto twice = DecodeReach(body + body);
  ASSERT_TRUE(twice) << twice.error().message();
  // Decoding goes on into the next frame after the first one ends, giving 500 + 500 entries.
  // Stopping at the first frame's end would silently lose half the list.
  EXPECT_EQ(twice->size(), 1000u);
  // A tiny body that would expand into a huge list stops at the limit.
  const std::string bomb = Zstd(std::string(33 * 100000, '\0'));
  EXPECT_LT(bomb.size(), 1000u);
  auto limited = DecodeReach(bomb, 1000);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "xqsbackup: reach: more than 1000 entries");
  // The same body is accepted under the default limit of 2^25, or 33554432 entries, so the refusal
  // above came from the limit and not from the data.
  EXPECT_EQ(DecodeReach(bomb)->size(), 100000u);
}

}  // namespace
}  // namespace tavix::xqsbackup
