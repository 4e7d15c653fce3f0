/*
 * Drives pack files through their whole life on a real temporary folder: records are appended,
 * committed, rolled back, sealed and reopened, then read back through the sealed and unsealed
 * readers. Expected results are mostly checked on the file itself, by its bytes or its size, so a
 * change to the on-disk format shows up here. The crash tests share one pattern: note the
 * committed offset, damage or abandon the file, then reopen it at that offset. The later table
 * tests skip the writer and put hand-made bytes at a pack's path, to pin down which error a
 * damaged footer or record gives and at which offset.
 */
#include "pack.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using ::testing::HasSubstr;

// An id made of one repeated byte. It is not the digest of the content stored under it, so tests
// using it hold only while neither writing nor reading a chunk compares the content with its id.
ChunkID IDOf(std::uint8_t b) {
  ChunkID id{};
  id.fill(b);
  return id;
}

std::string FileBytes(const std::filesystem::path& p) { return pellix::testing::ReadFile(p); }

// Puts raw bytes at a pack's path without going through ActivePack, so the content may break the
// format. The group folder is made here because SetUp makes only the base folder. The stream is
// flushed and closed by its destructor on return, so a reader opened afterwards finds the whole
// content.
void WriteFileBytes(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_ / "packs"); }
  // A failed create is recorded as a test failure and gives null, since a fatal ASSERT cannot be
  // used in a function that returns a value.
  std::unique_ptr<ActivePack> NewPack(std::uint64_t id) {
    auto p = ActivePack::Create(paths_, id);
    EXPECT_THAT(p, IsOk());
    return p ? std::move(*p) : nullptr;
  }
  std::shared_ptr<const Compressor> Comp() { return NewLZ4CompressorFactory()->NewCompressor(); }

  // Must stay declared before paths_, whose initialiser reads it; members are built in order of
  // declaration.
  pellix::testing::TempDir dir_{"repopack"};
  PackPath paths_{dir_ / "packs"};
};

// The group is the id rounded down to a multiple of 10000 by integer division: 9999 / 10000 = 0
// gives folder 0, 12345 / 10000 = 1 gives folder 10000. The file name keeps the full id.
TEST_F(PackTest, PathsAreGroupedByTenThousands) {
  const auto base = dir_ / "packs";
  EXPECT_EQ(paths_.Get(0), base / "0" / "pack-0.pack");
  EXPECT_EQ(paths_.Get(9999), base / "0" / "pack-9999.pack");
  EXPECT_EQ(paths_.Get(10000), base / "10000" / "pack-10000.pack");
  EXPECT_EQ(paths_.Get(12345), base / "10000" / "pack-12345.pack");
  std::filesystem::create_directories(base);
  // Only the base folder exists here, so this open also has to make the group folder 10000.
  auto fd = paths_.OpenPackFile(12345, O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_THAT(fd, IsOk());
  ::close(*fd);
  EXPECT_TRUE(std::filesystem::exists(paths_.Get(12345)));
  // With O_EXCL a second open of the same path has to fail, and callers must be able to tell this
  // case by the sentinel and not just by the text.
  auto again = paths_.OpenPackFile(12345, O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message(), HasSubstr("open pack file: "));
  EXPECT_TRUE(pellix::Is(again.error(), kErrPackFileExists));
  // Without O_CREAT nothing is made on the way, so a pack that was never written is a plain open
  // error.
  auto missing = paths_.OpenPackFile(7, O_RDONLY, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("open pack file: "));
}

TEST_F(PackTest, RecordBytesAreVarintHeaderAndPayload) {
  const ChunkID id = IDOf(0xab);
  const std::string payload(20000, 'p');
  // Field 1 is the 32-byte id (tag 0a, length 20 hex), field 2 the payload size, field 3 the
  // compressed flag. 20000 as a varint is a0 9c 01: 32 + 28 * 128 + 1 * 16384. That makes 34 + 4 +
  // 2 = 40 bytes, hence the leading length byte 28 hex. The explicit lengths passed to std::string
  // fix how many bytes are taken.
  const std::string want_header = std::string("\x0a\x20", 2) + std::string(32, '\xab') +
                                  std::string("\x10\xa0\x9c\x01\x18\x01", 6);
  ASSERT_EQ(want_header.size(), 40u);
  EXPECT_EQ(EncodeChunkRecord(id, payload, true, false).value(), "\x28" + want_header + payload);
  // A false flag takes no bytes, so setting encrypted adds the two bytes 20 01 and the header
  // length grows from 40 to 42 (2a hex).
  EXPECT_EQ(EncodeChunkRecord(id, payload, true, true).value(),
            "\x2a" + want_header + std::string("\x20\x01", 2) + payload);

  auto pack = NewPack(0);
  ASSERT_THAT(pack->WriteChunk(id, payload, true, false), IsOk());
  EXPECT_EQ(FileBytes(paths_.Get(0)), "\x28" + want_header + payload);
  // One length byte plus the 40-byte header come before the payload.
  EXPECT_EQ(pack->Stats().offset, 41u + payload.size());
}

// A footer without entries serialises to no bytes, leaving just the trailer: a zero length and the
// magic. Such a pack still opens and has a non-null footer, unlike a pack opened unsealed, and a
// lookup in it is an ordinary not-found.
TEST_F(PackTest, EmptySealedPackIsEightBytes) {
  auto pack = NewPack(1);
  ASSERT_THAT(pack->Seal(), IsOk());
  ASSERT_THAT(pack->Close(), IsOk());
  EXPECT_EQ(FileBytes(paths_.Get(1)), std::string("\0\0\0\0PKFT", 8));
  auto ro = OpenSealedReadOnlyPack(paths_, 1, Comp(), nullptr);
  ASSERT_THAT(ro, IsOk());
  ASSERT_NE((*ro)->GetFooter(), nullptr);
  EXPECT_EQ((*ro)->GetFooter()->entries_size(), 0);
  EXPECT_THAT((*ro)->ReadChunk(IDOf(1)), ErrorIs(kErrChunkNotFound));
}

TEST_F(PackTest, SealedPackFooterListsRecordsByOffsetAndReadsBack) {
  auto pack = NewPack(2);
  auto comp = NewLZ4CompressorFactory()->NewCompressor();
  std::vector<std::pair<ChunkID, std::string>> chunks;
  for (int i = 0; i < 20; ++i) {
    // Each chunk differs in letter and length, so a read from a wrong offset cannot pass by
    // returning a neighbour's content.
    std::string plain(1000 + i * 37, static_cast<char>('a' + i));
    const ChunkID id = ComputeChunkID(plain);
    ASSERT_THAT(pack->WriteChunk(id, std::string(comp->Compress(plain).value()), true, false), IsOk());
    chunks.emplace_back(id, plain);
    // The first ten records are committed and the last ten are not; the seal has to list both
    // groups.
    if (i == 9) pack->Commit();
  }
  ASSERT_THAT(pack->Seal(), IsOk());
  EXPECT_TRUE(pack->IsSealed());
  ASSERT_THAT(pack->Close(), IsOk());
  auto ro = OpenSealedReadOnlyPack(paths_, 2, Comp(), nullptr);
  ASSERT_THAT(ro, IsOk());
  const auto& entries = (*ro)->GetFooter()->entries();
  ASSERT_EQ(entries.size(), 20);
  EXPECT_EQ(entries[0].offset(), 0u);
  // The writer keeps its entries in unordered maps, so the footer has offset order only if sealing
  // sorts them.
  for (int i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].offset(), entries[i].offset());
  for (const auto& [id, plain] : chunks) {
    EXPECT_EQ((*ro)->ReadChunk(id).value(), plain);
    auto raw = (*ro)->ReadRawChunk(id);
    ASSERT_THAT(raw, IsOk());
    EXPECT_TRUE(raw->header.compressed());
    EXPECT_FALSE(raw->header.encrypted());
  }
}

// The first repeat meets a committed id, the second an uncommitted one; both succeed without
// writing. The first content stays, even when the repeat brings other bytes, and the file grows by
// exactly one record, the first one for id 2.
TEST_F(PackTest, DuplicateIdWritesNothing) {
  auto pack = NewPack(3);
  ASSERT_THAT(pack->WriteChunk(IDOf(1), "one", false, false), IsOk());
  pack->Commit();
  const auto before = pack->Stats();
  ASSERT_THAT(pack->WriteChunk(IDOf(1), "other bytes", false, false), IsOk());
  ASSERT_THAT(pack->WriteChunk(IDOf(2), "two", false, false), IsOk());
  ASSERT_THAT(pack->WriteChunk(IDOf(2), "two again", false, false), IsOk());
  EXPECT_EQ(pack->Stats().entries, 2u);
  EXPECT_EQ(pack->Stats().offset, before.offset + EncodeChunkRecord(IDOf(2), "two", false, false)->size());
}

// A second Seal is an error while a second Close is not, so cleanup code may close a pack again.
// The other pack is closed without being sealed, which shows that the two refusals carry different
// sentinels.
TEST_F(PackTest, SealedAndClosedPacksTakeNoRecords) {
  auto pack = NewPack(4);
  ASSERT_THAT(pack->Seal(), IsOk());
  auto second = pack->Seal();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "pack already sealed");
  EXPECT_THAT(pack->WriteChunk(IDOf(1), "x", false, false), ErrorIs(kErrPackSealed));
  ASSERT_THAT(pack->Close(), IsOk());
  EXPECT_THAT(pack->Close(), IsOk());
  auto other = NewPack(5);
  ASSERT_THAT(other->Close(), IsOk());
  EXPECT_THAT(other->WriteChunk(IDOf(1), "x", false, false), ErrorIs(kErrPackClosed));
}

TEST_F(PackTest, RollbackRestoresSizeAndForgetsUncommittedIds) {
  auto pack = NewPack(6);
  ASSERT_THAT(pack->WriteChunk(IDOf(1), "committed", false, false), IsOk());
  pack->Commit();
  const auto size = std::filesystem::file_size(paths_.Get(6));
  for (std::uint8_t b = 2; b <= 4; ++b) ASSERT_THAT(pack->WriteChunk(IDOf(b), "wal", false, false), IsOk());
  ASSERT_THAT(pack->Rollback(), IsOk());
  EXPECT_EQ(std::filesystem::file_size(paths_.Get(6)), size);
  EXPECT_EQ(pack->Stats().offset, size);
  EXPECT_EQ(pack->Stats().entries, 1u);
  // If rollback left id 2 among the known ids, this write would count as a duplicate: it would
  // return success and add nothing. The size check after it catches that.
  ASSERT_THAT(pack->WriteChunk(IDOf(2), "wal", false, false), IsOk());
  EXPECT_GT(std::filesystem::file_size(paths_.Get(6)), size);
  // A seal that was not committed is undone by a rollback too.
  pack->Commit();
  ASSERT_THAT(pack->WriteChunk(IDOf(3), "x", false, false), IsOk());
  ASSERT_THAT(pack->Seal(), IsOk());
  // The footer and trailer lie past the committed offset, so cutting back to it removes them
  // together with record 3. The sealed state has to be cleared as well, or the next write would be
  // refused.
  ASSERT_THAT(pack->Rollback(), IsOk());
  EXPECT_FALSE(pack->IsSealed());
  ASSERT_THAT(pack->WriteChunk(IDOf(3), "x", false, false), IsOk());
}

// A crash after two commits and in the middle of a third record: reopening at the
// committed offset keeps the two records and cuts the torn one off.
TEST_F(PackTest, ReopenCutsTornTailAndKeepsCommittedRecords) {
  std::uint64_t committed = 0;
  {
    auto pack = NewPack(7);
    ASSERT_THAT(pack->WriteChunk(IDOf(1), "first", false, false), IsOk());
    ASSERT_THAT(pack->WriteChunk(IDOf(2), "second", false, false), IsOk());
    ASSERT_THAT(pack->Sync(), IsOk());
    pack->Commit();
    committed = pack->CommittedOffset();
    // Written but not committed, so it lies wholly beyond the offset kept in committed.
    ASSERT_THAT(pack->WriteChunk(IDOf(3), std::string(5000, 't'), false, false), IsOk());
  }
  // Cut the last record in half, as a crash during its write would.
  const auto path = paths_.Get(7);
  // The third record is over 5000 bytes long, so 2000 bytes past the committed offset falls inside
  // its payload.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(committed + 2000)), 0);
  auto pack = OpenActivePack(paths_, 7, committed);
  ASSERT_THAT(pack, IsOk());
  EXPECT_EQ(std::filesystem::file_size(path), committed);
  EXPECT_EQ((*pack)->Stats().entries, 2u);
  EXPECT_TRUE((*pack)->CommittedEntries().contains(IDOf(1)));
  EXPECT_TRUE((*pack)->CommittedEntries().contains(IDOf(2)));
  // Id 3 was only in the torn tail, so it must be unknown after reopening; otherwise this write
  // would be skipped and the read of "third" below would fail.
  ASSERT_THAT((*pack)->WriteChunk(IDOf(3), "third", false, false), IsOk());
  (*pack)->Commit();
  ASSERT_THAT((*pack)->Seal(), IsOk());
  ASSERT_THAT((*pack)->Close(), IsOk());
  auto ro = OpenSealedReadOnlyPack(paths_, 7, Comp(), nullptr);
  ASSERT_THAT(ro, IsOk());
  EXPECT_EQ((*ro)->ReadChunk(IDOf(1)).value(), "first");
  EXPECT_EQ((*ro)->ReadChunk(IDOf(3)).value(), "third");
}

// Sealing does not commit. The offset noted before record 2 is what counts on reopening, so the
// footer goes and so does record 2, although the footer listed it.
TEST_F(PackTest, ReopenRemovesAnUncommittedSeal) {
  std::uint64_t committed = 0;
  {
    auto pack = NewPack(8);
    ASSERT_THAT(pack->WriteChunk(IDOf(1), "kept", false, false), IsOk());
    pack->Commit();
    committed = pack->CommittedOffset();
    ASSERT_THAT(pack->WriteChunk(IDOf(2), "lost", false, false), IsOk());
    ASSERT_THAT(pack->Seal(), IsOk());
  }
  auto pack = OpenActivePack(paths_, 8, committed);
  ASSERT_THAT(pack, IsOk());
  EXPECT_EQ(std::filesystem::file_size(paths_.Get(8)), committed);
  EXPECT_FALSE((*pack)->IsSealed());
  EXPECT_EQ((*pack)->Stats().entries, 1u);
}

// The disk lost bytes below the committed offset: reopen at the last whole record rather
// than growing the file with zeros.
TEST_F(PackTest, ReopenOfAFileShorterThanItsCommittedOffset) {
  std::uint64_t first_end = 0;
  std::uint64_t committed = 0;
  {
    auto pack = NewPack(9);
    ASSERT_THAT(pack->WriteChunk(IDOf(1), "whole", false, false), IsOk());
    first_end = pack->Stats().offset;
    ASSERT_THAT(pack->WriteChunk(IDOf(2), std::string(3000, 'c'), false, false), IsOk());
    pack->Commit();
    committed = pack->CommittedOffset();
  }
  // Leaves 100 bytes of a second record that is over 3000 bytes long, so the file now ends well
  // before the offset that was committed.
  ASSERT_EQ(::truncate(paths_.Get(9).c_str(), static_cast<off_t>(first_end + 100)), 0);
  auto pack = OpenActivePack(paths_, 9, committed);
  ASSERT_THAT(pack, IsOk());
  // The reopened pack may report a lower committed offset than the one passed in; a caller that
  // stores offsets has to read it back.
  EXPECT_EQ((*pack)->CommittedOffset(), first_end);
  EXPECT_EQ(std::filesystem::file_size(paths_.Get(9)), first_end);
  EXPECT_EQ((*pack)->Stats().entries, 1u);
}

// Reopening never makes the file: an empty pack in its place would hide the loss of committed
// records.
TEST_F(PackTest, ReopenOfAMissingFileFails) {
  EXPECT_FALSE(OpenActivePack(paths_, 77, 100).has_value());
}

// A write that fails part-way (here: the file size limit) leaves a partial record after
// the pack's end; the next append must cut it off, or its record would lie at another
// offset than the one recorded for it.
TEST_F(PackTest, FailedAppendLeavesNoBytesBeforeTheNextRecord) {
  // The file size limit applies to the whole process, so it is lowered in a child to keep it from
  // the other tests. Assertions made in the child would not reach the parent; each step has its
  // own exit code instead, and _exit skips the parent's inherited cleanup, such as removal of the
  // temporary folder.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto made = ActivePack::Create(paths_, 400);
    if (!made) ::_exit(2);
    auto& pack = **made;
    if (!pack.WriteChunk(IDOf(1), "first", false, false)) ::_exit(3);
    pack.Commit();
    const std::uint64_t end = pack.Stats().offset;
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit low = old;
    // Only the soft limit is lowered, so it can be raised again afterwards. With SIGXFSZ ignored,
    // a write at the limit returns an error instead of killing the process. Room for 100 more
    // bytes lets the 5000-byte record start but not finish.
    low.rlim_cur = end + 100;
    ::setrlimit(RLIMIT_FSIZE, &low);
    if (pack.WriteChunk(IDOf(2), std::string(5000, 'x'), false, false)) ::_exit(4);  // must fail
    // Checks the setup: without leftover bytes past the end, the next append would have nothing to
    // cut off.
    if (std::filesystem::file_size(paths_.Get(400)) <= end) ::_exit(5);            // partial bytes left
    ::setrlimit(RLIMIT_FSIZE, &old);
    if (pack.Stats().offset != end) ::_exit(6);
    if (!pack.WriteChunk(IDOf(3), "third", false, false)) ::_exit(7);
    pack.Commit();
    if (!pack.Seal() || !pack.Close()) ::_exit(8);
    auto ro = OpenSealedReadOnlyPack(paths_, 400, nullptr, nullptr);
    if (!ro) ::_exit(9);
    auto third = (*ro)->ReadChunk(IDOf(3));
    if (!third || *third != "third") ::_exit(10);
    // Reading by footer offset tests one record; the scan walks from record to record and would
    // stumble over any stray bytes between them. It ends at the committed offset, before the
    // footer, and finds ids 1 and 3.
    auto scan = RebuildEntries(paths_.Get(400), pack.CommittedOffset());
    if (!scan || scan->size() != 2) ::_exit(11);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Both records are already in the file; the reader leaves out the second solely because its scan
// stops at the committed offset it was given.
TEST_F(PackTest, UnsealedReaderSeesOnlyCommittedRecords) {
  auto pack = NewPack(10);
  ASSERT_THAT(pack->WriteChunk(IDOf(1), "visible", false, false), IsOk());
  pack->Commit();
  ASSERT_THAT(pack->WriteChunk(IDOf(2), "not yet", false, false), IsOk());
  auto ro = OpenUnsealedReadOnlyPack(paths_, 10, pack->CommittedOffset(), Comp(), nullptr);
  ASSERT_THAT(ro, IsOk());
  EXPECT_EQ((*ro)->GetFooter(), nullptr);
  EXPECT_EQ((*ro)->ReadChunk(IDOf(1)).value(), "visible");
  EXPECT_THAT((*ro)->ReadChunk(IDOf(2)), ErrorIs(kErrChunkNotFound));
}

// When both flags are set the content is compressed first and encrypted second, so reading has to
// decrypt before it decompresses. The flags passed to WriteChunk only describe the payload; the
// caller has already transformed it.
TEST_F(PackTest, AllFourPayloadFormsReadBackAndLockedWithoutKey) {
  auto enc = std::shared_ptr<const Encryptor>(NewEncryptorWithKey(std::vector<std::uint8_t>(32, 9)).value());
  auto comp = NewLZ4CompressorFactory()->NewCompressor();
  const std::string plain = "chunk content chunk content chunk content";
  const std::string frame(comp->Compress(plain).value());
  auto pack = NewPack(11);
  ASSERT_THAT(pack->WriteChunk(IDOf(1), frame, true, false), IsOk());
  ASSERT_THAT(pack->WriteChunk(IDOf(2), enc->Encrypt(frame).value(), true, true), IsOk());
  ASSERT_THAT(pack->WriteChunk(IDOf(3), plain, false, false), IsOk());
  ASSERT_THAT(pack->WriteChunk(IDOf(4), enc->Encrypt(plain).value(), false, true), IsOk());
  pack->Commit();
  ASSERT_THAT(pack->Seal(), IsOk());
  auto keyed = OpenSealedReadOnlyPack(paths_, 11, Comp(), enc);
  ASSERT_THAT(keyed, IsOk());
  for (std::uint8_t b = 1; b <= 4; ++b) EXPECT_EQ((*keyed)->ReadChunk(IDOf(b)).value(), plain) << int(b);
  // A missing key does not keep the pack from opening. It matters per record, so the unencrypted
  // one stays readable.
  auto locked = OpenSealedReadOnlyPack(paths_, 11, Comp(), nullptr);
  ASSERT_THAT(locked, IsOk());
  EXPECT_EQ((*locked)->ReadChunk(IDOf(1)).value(), plain);
  EXPECT_THAT((*locked)->ReadChunk(IDOf(2)), ErrorIs(kErrStoragePoolLocked));
  EXPECT_THAT((*locked)->ReadChunk(IDOf(4)), ErrorIs(kErrStoragePoolLocked));
  // A wrong key has to give an error, not garbage, and one distinct from the locked pool.
  auto wrong = OpenSealedReadOnlyPack(
      paths_, 11, Comp(), std::shared_ptr<const Encryptor>(NewEncryptorWithKey(std::vector<std::uint8_t>(32, 8)).value()));
  auto bad = (*wrong)->ReadChunk(IDOf(2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("decrypt chunk: decrypt: "));
}

// One damaged file and the beginning of the error it must give; name only labels a failed check.
struct FooterCase {
  std::string name;
  std::string bytes;
  std::string message;
};

TEST_F(PackTest, HostileFootersAreRefused) {
  // The byte strings carry explicit lengths because they contain zero bytes, at which a plain
  // literal would end. In "huge length", adding the 8 trailer bytes to 4294967295 in 32 bits would
  // wrap to 7 and seem to fit the 10-byte file, so the size check must be made in a wider type. In
  // "garbage footer" the length fits, but the three bytes are an unfinished varint.
  const std::vector<FooterCase> cases = {
      {"seven bytes", std::string(7, '\0'), "load footer failed: pack file too small to have footer"},
      {"other magic", std::string("\0\0\0\0ABCD", 8), "load footer failed: invalid pack magic: expected 504b4654, got 41424344"},
      {"length past the start", std::string("\0\0\0\x64PKFT", 8), "load footer failed: invalid footer size: 100 exceeds file size 8"},
      {"huge length", std::string("xx") + std::string("\xff\xff\xff\xffPKFT", 8),
       "load footer failed: invalid footer size: 4294967295 exceeds file size 10"},
      {"garbage footer", std::string("\xff\xff\xff", 3) + std::string("\0\0\0\x03PKFT", 8), "load footer failed: unmarshal pack footer"},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    WriteFileBytes(paths_.Get(id), c.bytes);
    auto ro = OpenSealedReadOnlyPack(paths_, id, Comp(), nullptr);
    ASSERT_FALSE(ro.has_value()) << c.name;
    EXPECT_THAT(ro.error().message(), ::testing::StartsWith(c.message)) << c.name;
    ++id;
  }
}

// A footer that points into the middle of a record, or past the records, fails the read
// instead of returning other bytes.
TEST_F(PackTest, LyingFooterOffsetsFailTheRead) {
  const std::string rec = EncodeChunkRecord(IDOf(1), "payload", false, false).value();
  pb::PackFooter footer;
  auto* e = footer.add_entries();
  e->set_chunk_id(std::string(32, '\x02'));
  // Lands among the id bytes of the record, all 01: the reader takes a header length of 1 and then
  // the header byte 01, which is no valid message.
  e->set_offset(5);
  auto* far = footer.add_entries();
  far->set_chunk_id(std::string(32, '\x03'));
  // Far past the end of the file.
  far->set_offset(1u << 30);
  auto* wrong = footer.add_entries();
  wrong->set_chunk_id(std::string(32, '\x04'));
  // Points at a whole, valid record that belongs to id 01, so only comparing the id in the header
  // with the one asked for exposes it.
  wrong->set_offset(0);
  WriteFileBytes(paths_.Get(200), rec + EncodePackFooter(footer).value());
  auto ro = OpenSealedReadOnlyPack(paths_, 200, Comp(), nullptr);
  // Opening succeeds, as the entries' offsets are not checked against the records until a chunk is
  // read.
  ASSERT_THAT(ro, IsOk());
  for (std::uint8_t b : {2, 3, 4}) EXPECT_FALSE((*ro)->ReadChunk(IDOf(b)).has_value()) << int(b);
}

// Bytes of a pack without a footer, and the beginning of the scan error they must give.
struct ScanCase {
  std::string name;
  std::string bytes;
  std::string message;
};

TEST_F(PackTest, HostileRecordsFailTheScanAtTheirOffset) {
  const std::string good = EncodeChunkRecord(IDOf(1), "abc", false, false).value();
  // Every case starts with one good record, so the expected offsets also show that the scan counts
  // from the start of the file and not from the bad record.
  const auto off = good.size();
  pb::ChunkHeader short_id;
  short_id.set_chunk_id(std::string(20, 'i'));
  short_id.set_chunk_size(1);
  std::string sid = short_id.SerializeAsString();
  pb::ChunkHeader liar;
  liar.set_chunk_id(std::string(32, 'l'));
  liar.set_chunk_size(1u << 30);
  const std::string lb = liar.SerializeAsString();
  // The offset in a message is where the failing step stood: the record's start for a bad length
  // or id size, just after the length for a header that cannot be read, after the header for a
  // failed parse or a short payload. For "not a header" that is 1 length byte + 3 header bytes =
  // 4. The length prefixes cast to char work because both headers are shorter than 128 bytes, a
  // one-byte varint. Eleven 80 bytes exceed the ten that a 64-bit varint may take.
  const std::vector<ScanCase> cases = {
      {"20-byte id", good + static_cast<char>(sid.size()) + sid + "x",
       fmt::format("invalid chunk id size at offset {}: got 20 bytes, expected 32", off)},
      {"lying payload length", good + static_cast<char>(lb.size()) + lb + "tiny",
       fmt::format("skip chunk data at offset {}: unexpected EOF", off + 1 + lb.size())},
      {"huge header length", good + std::string("\xff\xff\xff\xff\x0f", 5) + "rest",
       fmt::format("read header at offset {}: header length 4294967295 exceeds 1024", off + 5)},
      {"header cut short", good + "\x28" + std::string(10, 'h'), fmt::format("read header at offset {}: unexpected EOF", off + 1)},
      {"varint cut short", good + "\x80", fmt::format("read header size at offset {}: unexpected EOF", off)},
      {"varint too long", good + std::string(11, '\x80'), fmt::format("read header size at offset {}", off)},
      {"not a header", good + "\x03" + std::string("\xff\xff\xff", 3) + "x", fmt::format("unmarshal header at offset {}", off + 4)},
  };
  std::uint64_t id = 300;
  for (const auto& c : cases) {
    WriteFileBytes(paths_.Get(id), c.bytes);
    // The limit covers the whole file, so the scan reaches the bad record; both entry points must
    // report the same error, the reader with its own prefix.
    auto ro = OpenUnsealedReadOnlyPack(paths_, id, c.bytes.size(), Comp(), nullptr);
    ASSERT_FALSE(ro.has_value()) << c.name;
    EXPECT_THAT(ro.error().message(), ::testing::StartsWith("rebuild index failed: " + c.message)) << c.name;
    auto re = RebuildEntries(paths_.Get(id), c.bytes.size());
    ASSERT_FALSE(re.has_value()) << c.name;
    EXPECT_THAT(re.error().message(), ::testing::StartsWith(c.message)) << c.name;
    // The committed part before the bad record is still readable.
    auto prefix = OpenUnsealedReadOnlyPack(paths_, id, good.size(), Comp(), nullptr);
    // The same file opens once the limit ends at the good record, so damage past the committed
    // offset does not affect what was committed.
    ASSERT_THAT(prefix, IsOk()) << c.name;
    EXPECT_EQ((*prefix)->ReadChunk(IDOf(1)).value(), "abc");
    ++id;
  }
}

}  // namespace
}  // namespace tavix::repository::v2
