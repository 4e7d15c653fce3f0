/*
 * Runs the index against a real store in a temporary directory, opened anew for each test. InTxn
 * puts every change through a store update, and Entry and HasKey read the store directly, so the
 * tests see what was written and not just what the index reports. The tests go from counting
 * through hints to compaction, and end with an entry that does not decode and a count at its
 * maximum.
 */
#include "index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fills the whole id with one byte, so ids sort by that byte and are easy to spot in messages:
// IDOf(5) starts with 05050505 in hex.
ChunkID IDOf(std::uint8_t b) {
  ChunkID id{};
  id.fill(b);
  return id;
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore(dir_ / "index");
    ASSERT_THAT(s, IsOk());
    store_ = std::move(*s);
    index_ = NewIndex(store_.get());
  }
  pellix::Status InTxn(const std::function<pellix::Status(Txn&)>& fn) { return store_->Update(fn); }
  // A failed read is reported by EXPECT and yields a default entry, since ASSERT cannot be used in
  // a function that returns a value.
  pb::ChunkIndexValue Entry(const ChunkID& id) {
    pb::ChunkIndexValue v;
    EXPECT_THAT(store_->View([&](ReadTxn& t) -> pellix::Status {
      auto b = t.Get(ChunkIndexKey(id));
      if (!b) return pellix::Fail(b.error());
      return DecodeValue(*b, v);
    }),
                IsOk());
    return v;
  }
  // Returns false for a missing key and for a failed read alike.
  bool HasKey(const std::string& key) {
    bool found = false;
    (void)store_->View([&](ReadTxn& t) {
      found = t.Get(key).has_value();
      return pellix::Ok();
    });
    return found;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // index goes before the store it points to, and the store before its directory.
  pellix::testing::TempDir dir_{"repoindex"};
  std::unique_ptr<Store> store_;
  std::unique_ptr<Index> index_;
};

TEST_F(IndexTest, NewChunkThenReferenceCounts) {
  ASSERT_THAT(InTxn([&](Txn& t) { return index_->CommitNewChunks(t, IDOf(1), 7); }), IsOk());
  EXPECT_THAT(index_->Read(IDOf(1)), IsOkAndHolds(7u));
  EXPECT_EQ(Entry(IDOf(1)).refcount(), 1u);
  ASSERT_THAT(InTxn([&](Txn& t) { return index_->CommitChunkReference(t, IDOf(1)); }), IsOk());
  EXPECT_EQ(Entry(IDOf(1)).refcount(), 2u);
  EXPECT_THAT(index_->ListDeletions(7), IsOkAndHolds(IsEmpty()));
  // The stored value is the plain message: pack 7, count 2.
  std::string raw;
  ASSERT_THAT(store_->View([&](ReadTxn& t) -> pellix::Status {
    raw = t.Get(ChunkIndexKey(IDOf(1))).value();
    return pellix::Ok();
  }),
              IsOk());
  // Comparing raw bytes pins the stored format. A renumbered field would still pass through Entry
  // unharmed but fail here.
  EXPECT_EQ(raw, std::string("\x08\x07\x10\x02", 4));
}

// Read reports the index's own error, while the two transaction methods pass the store's error on
// under a prefix. Both the error and the prefix are checked.
TEST_F(IndexTest, MissingChunks) {
  EXPECT_THAT(index_->Read(IDOf(9)), ErrorIs(kErrChunkNotFound));
  auto ref = InTxn([&](Txn& t) { return index_->CommitChunkReference(t, IDOf(9)); });
  EXPECT_THAT(ref, ErrorIs(kErrKeyNotFound));
  EXPECT_THAT(ref.error().message(), ::testing::StartsWith("get entry failed: "));
  auto del = InTxn([&](Txn& t) { return index_->DeleteTx(t, IDOf(9)); });
  EXPECT_THAT(del, ErrorIs(kErrKeyNotFound));
  EXPECT_THAT(del.error().message(), ::testing::StartsWith("get index entry failed: "));
}

// The second call sees the uncommitted entry of the first and raises it to 2. Its hint names pack
// 3, which is also the pack readers use, so acting on the hint without looking at the count would
// lose a live chunk.
TEST_F(IndexTest, SameNewChunkTwiceInOneTransaction) {
  ASSERT_THAT(InTxn([&](Txn& t) -> pellix::Status {
    PX_TRY(index_->CommitNewChunks(t, IDOf(1), 3));
    return index_->CommitNewChunks(t, IDOf(1), 3);
  }),
              IsOk());
  EXPECT_EQ(Entry(IDOf(1)).refcount(), 2u);
  EXPECT_EQ(Entry(IDOf(1)).pack_id(), 3u);
  EXPECT_THAT(index_->ListDeletions(3), IsOkAndHolds(ElementsAre(IDOf(1))));
  // The count is above 0: compaction drops the hint as a false positive.
  EXPECT_THAT(index_->PrepareCompaction(3), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(index_->ListDeletions(3), IsOkAndHolds(IsEmpty()));
  EXPECT_EQ(Entry(IDOf(1)).refcount(), 2u);
}

// Pack 3 came first and stays the one to read from; the spare copy is in pack 4, so only pack 4
// gets a hint.
TEST_F(IndexTest, SecondWriterLeavesHintForItsOwnPack) {
  ASSERT_THAT(InTxn([&](Txn& t) { return index_->CommitNewChunks(t, IDOf(1), 3); }), IsOk());
  ASSERT_THAT(InTxn([&](Txn& t) { return index_->CommitNewChunks(t, IDOf(1), 4); }), IsOk());
  EXPECT_THAT(index_->Read(IDOf(1)), IsOkAndHolds(3u));
  EXPECT_EQ(Entry(IDOf(1)).refcount(), 2u);
  EXPECT_THAT(index_->ListDeletions(4), IsOkAndHolds(ElementsAre(IDOf(1))));
  EXPECT_THAT(index_->ListDeletions(3), IsOkAndHolds(IsEmpty()));
}

// Follows one count through 1, 0 and back to 1. The hint from the drop to 0 is still there at the
// end, and compaction must not take the chunk because of it.
TEST_F(IndexTest, LastReferenceLeavesEntryAndHint) {
  ASSERT_THAT(InTxn([&](Txn& t) { return index_->CommitNewChunks(t, IDOf(1), 5); }), IsOk());
  ASSERT_THAT(InTxn([&](Txn& t) { return index_->DeleteTx(t, IDOf(1)); }), IsOk());
  EXPECT_THAT(index_->Read(IDOf(1)), IsOkAndHolds(5u));
  EXPECT_EQ(Entry(IDOf(1)).refcount(), 0u);
  EXPECT_THAT(index_->ListDeletions(5), IsOkAndHolds(ElementsAre(IDOf(1))));
  // Once more: refused, nothing changes.
  EXPECT_THAT(InTxn([&](Txn& t) { return index_->DeleteTx(t, IDOf(1)); }), ErrorIs(kErrChunkRefcountAlreadyZero));
  EXPECT_EQ(Entry(IDOf(1)).refcount(), 0u);
  // A later store references it again without a new copy.
  ASSERT_THAT(InTxn([&](Txn& t) { return index_->CommitChunkReference(t, IDOf(1)); }), IsOk());
  EXPECT_EQ(Entry(IDOf(1)).refcount(), 1u);
  EXPECT_THAT(index_->PrepareCompaction(5), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(index_->Read(IDOf(1)), IsOkAndHolds(5u));
}

// The ids go in as 3, 1, 2, so the expected order 1, 3 also proves the sorting. Chunk 2 keeps its
// reference and has no hint.
TEST_F(IndexTest, PrepareCompactionTakesZeroCountChunksOut) {
  for (std::uint8_t b : {3, 1, 2}) {
    ASSERT_THAT(InTxn([&](Txn& t) { return index_->CommitNewChunks(t, IDOf(b), 6); }), IsOk());
  }
  ASSERT_THAT(InTxn([&](Txn& t) -> pellix::Status {
    PX_TRY(index_->DeleteTx(t, IDOf(3)));
    return index_->DeleteTx(t, IDOf(1));
  }),
              IsOk());
  // A hint whose entry is gone: neither returned nor removed.
  ASSERT_THAT(InTxn([&](Txn& t) { return t.Set(DeletedChunkKey(6, IDOf(9)), ""); }), IsOk());
  EXPECT_THAT(index_->PrepareCompaction(6), IsOkAndHolds(ElementsAre(IDOf(1), IDOf(3))));
  EXPECT_THAT(index_->Read(IDOf(1)), ErrorIs(kErrChunkNotFound));
  EXPECT_THAT(index_->Read(IDOf(2)), IsOkAndHolds(6u));
  // The hints stay until the pack was rewritten.
  EXPECT_THAT(index_->ListDeletions(6), IsOkAndHolds(ElementsAre(IDOf(1), IDOf(3), IDOf(9))));
  ASSERT_THAT(index_->RemoveDeletion(6, IDOf(1)), IsOk());
  // The repeated call checks that removing an absent hint succeeds.
  ASSERT_THAT(index_->RemoveDeletion(6, IDOf(1)), IsOk());
  EXPECT_THAT(index_->ListDeletions(6), IsOkAndHolds(ElementsAre(IDOf(3), IDOf(9))));
  // Pack ids are fixed-width in the keys, so the hints of pack 6 do not show up for pack 60.
  EXPECT_THAT(index_->PrepareCompaction(60), IsOkAndHolds(IsEmpty()));
}

// Hints are handled in sorted order: chunk 1 is already deleted within the transaction when chunk
// 5 fails to decode. Reading chunk 1 afterwards shows that this delete was undone.
TEST_F(IndexTest, PrepareCompactionIsAllOrNothing) {
  ASSERT_THAT(InTxn([&](Txn& t) -> pellix::Status {
    PX_TRY(index_->CommitNewChunks(t, IDOf(1), 2));
    PX_TRY(index_->DeleteTx(t, IDOf(1)));
    PX_TRY(t.Set(DeletedChunkKey(2, IDOf(5)), ""));
    return t.Set(ChunkIndexKey(IDOf(5)), "\xff\xff");  // does not decode
  }),
              IsOk());
  auto res = index_->PrepareCompaction(2);
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().message(), ::testing::StartsWith("unmarshal chunk 0505050505050505: "));
  EXPECT_THAT(index_->Read(IDOf(1)), IsOkAndHolds(2u));
}

// The full entry is written straight into the store, because counting up to it would take
// 4294967295 calls.
TEST_F(IndexTest, CountsStopAtTheirMaximum) {
  pb::ChunkIndexValue full;
  full.set_pack_id(1);
  full.set_refcount(UINT32_MAX);
  ASSERT_THAT(InTxn([&](Txn& t) { return t.Set(ChunkIndexKey(IDOf(1)), EncodeValue(full).value()); }), IsOk());
  EXPECT_THAT(InTxn([&](Txn& t) { return index_->CommitChunkReference(t, IDOf(1)); }), ErrorIs(kErrChunkRefcountOverflow));
  EXPECT_THAT(InTxn([&](Txn& t) { return index_->CommitNewChunks(t, IDOf(1), 2); }), ErrorIs(kErrChunkRefcountOverflow));
  EXPECT_EQ(Entry(IDOf(1)).refcount(), UINT32_MAX);
  // The refused store must not leave a hint for pack 2 either.
  EXPECT_FALSE(HasKey(DeletedChunkKey(2, IDOf(1))));
}

}  // namespace
}  // namespace tavix::repository::v2
