/*
 * Drives EventBuffer and Ring on a fake clock that moves only when a test advances it.
 * Fixture::Push feeds events in, the buffer's callbacks fill emitted and signals, and Describe
 * turns each event into the text that is compared. Order is part of the comparison: events leave
 * oldest first, and trash renames enter the ring only when flushed. A drain with zero age empties
 * everything at once, while one with kMinAge needs the clock advanced first.
 */
#include "internal/smbaudit/buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pellix/logger/logger.h"

namespace tavix::smbaudit {
namespace {

using namespace std::chrono_literals;
using A = BufferedAction;

// What left the buffer, one line per event: "<action> <path>[ <- src]".
std::string Describe(const BufferedEvent& e) {
  // Indexed by the enum's number, so the names must keep the order of BufferedAction, and a new
  // action needs a name here.
  static const char* names[] = {"upload", "mkdir", "edit", "delete", "trash", "move", "chown", "acl", "probe", "afp"};
  std::string out = std::string(names[static_cast<int>(e.action)]) + " " + e.path;
  if (e.action == A::kMove) out += " <- " + e.src_path;
  if (e.action == A::kDelete || e.action == A::kMove) out += e.is_dir ? " (dir)" : "";
  return out;
}

// buf comes after the other members because its initialiser uses clock and lines and its callbacks
// write emitted and signals. Those callbacks capture this, so a Fixture has to stay where it was
// built.
struct Fixture {
  pellix::clock::FakeClock clock;
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  std::vector<std::string> emitted;
  int signals = 0;
  EventBuffer buf{clock, [this](const BufferedEvent& e) { emitted.push_back(Describe(e)); }, [this] { ++signals; },
                  pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines)};

  void Push(A action, std::string path, std::string src = "", std::string trash = "") {
    BufferedEvent e;
    e.user_id = "u1";
    e.action = action;
    e.path = std::move(path);
    e.src_path = std::move(src);
    e.trash_dst = std::move(trash);
    // Push and not PushCreation: no put is registered, so a creation is reported as soon as it
    // leaves the ring.
    buf.Push(std::move(e));
  }
  bool Warned(std::string_view text) const {
    for (const auto& l : lines->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

struct Step {
  A action;
  const char* path;
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> reported;
};

// Every case is pushed within the window and then drained twice: once by age (the tick
// after the events are old enough) and once by a final drain; both must give the same.
TEST(EventBuffer, FollowUpsAreFoldedIntoTheirAction) {
  // With an owner change and two ACL sets, the owner change leaves first and cancels one set, so
  // the other is reported. In the Finder cases the probe itself gives no line, and the first
  // creation disappears only if both the AFP event and a second creation follow it; without the
  // AFP event two uploads come out.
  const std::vector<SequenceCase> cases = {
      {"creation then owner and ACL",
       {{A::kCreateFile, "/d/.data/f"}, {A::kChown, "/d/.data/f"}, {A::kSetACL, "/d/.data/f"}},
       {"upload /d/.data/f"}},
      {"folder creation then ACL",
       {{A::kCreateDir, "/d/.data/g"}, {A::kSetACL, "/d/.data/g"}, {A::kSetACL, "/d/.data/other"}},
       {"mkdir /d/.data/g", "acl /d/.data/other"}},
      {"owner then ACL", {{A::kChown, "/d/.data/f"}, {A::kSetACL, "/d/.data/f"}}, {"chown /d/.data/f"}},
      {"owner then two ACL sets keeps the second",
       {{A::kChown, "/d/.data/f"}, {A::kSetACL, "/d/.data/f"}, {A::kSetACL, "/d/.data/f"}},
       {"chown /d/.data/f", "acl /d/.data/f"}},
      {"delete then creation", {{A::kDelete, "/d/.data/f"}, {A::kCreateFile, "/d/.data/f"}}, {"upload /d/.data/f"}},
      {"ACL then creation", {{A::kSetACL, "/d/.data/f"}, {A::kCreateFile, "/d/.data/f"}}, {"upload /d/.data/f"}},
      {"owner then creation",
       {{A::kChown, "/d/.data/f"}, {A::kCreateFile, "/d/.data/f"}},
       {"upload /d/.data/f"}},
      {"delete of another path stays",
       {{A::kDelete, "/d/.data/a"}, {A::kCreateFile, "/d/.data/b"}},
       {"delete /d/.data/a", "upload /d/.data/b"}},
      {"Finder: probe, create, AFP information, create",
       {{A::kFinderProbe, "/d/.data/x"}, {A::kCreateFile, "/d/.data/x"}, {A::kAfpInfo, "/d/.data/x"},
        {A::kCreateFile, "/d/.data/x"}},
       {"afp /d/.data/x", "upload /d/.data/x"}},
      {"Finder: probe, create, create, AFP information",
       {{A::kFinderProbe, "/d/.data/x"}, {A::kCreateFile, "/d/.data/x"}, {A::kCreateFile, "/d/.data/x"},
        {A::kAfpInfo, "/d/.data/x"}},
       {"upload /d/.data/x", "afp /d/.data/x"}},
      {"Finder: probe, create, create without AFP information",
       {{A::kFinderProbe, "/d/.data/x"}, {A::kCreateFile, "/d/.data/x"}, {A::kCreateFile, "/d/.data/x"}},
       {"upload /d/.data/x", "upload /d/.data/x"}},
      {"an edit is kept", {{A::kEdit, "/d/.data/f"}}, {"edit /d/.data/f"}},
  };
  for (const auto& c : cases) {
    for (bool final_drain : {false, true}) {
      Fixture f;
      for (const auto& s : c.steps) f.Push(s.action, s.path);
      if (final_drain) {
        f.buf.Drain(f.clock.Now(), 0s);
      } else {
        f.buf.Drain(f.clock.Now(), EventBuffer::kMinAge);
        EXPECT_TRUE(f.emitted.empty()) << c.name << ": nothing leaves before two seconds";
        // Exactly two seconds is enough, as Drain holds back only events younger than min_age.
        f.clock.Advance(2s);
        f.buf.Drain(f.clock.Now(), EventBuffer::kMinAge);
      }
      // The AFP marker leaves the buffer but is reported as nothing by the session;
      // the buffer hands it on like any other kept event.
      EXPECT_EQ(f.emitted, c.reported) << c.name << (final_drain ? " (final drain)" : " (by age)");
      EXPECT_EQ(f.buf.Len(), 0u) << c.name;
    }
  }
}

// a is pushed at 0 s and b at 1 s. At 2 s a is just old enough while b stops the drain; at 2.999 s
// b is still 1 ms short, and at 3 s it leaves.
TEST(EventBuffer, EventsLeaveByAge) {
  Fixture f;
  f.Push(A::kEdit, "/d/.data/a");
  f.clock.Advance(1s);
  f.Push(A::kEdit, "/d/.data/b");
  f.clock.Advance(1s);
  f.buf.Drain(f.clock.Now(), EventBuffer::kMinAge);
  EXPECT_EQ(f.emitted, (std::vector<std::string>{"edit /d/.data/a"}));
  f.clock.Advance(999ms);
  f.buf.Drain(f.clock.Now(), EventBuffer::kMinAge);
  EXPECT_EQ(f.emitted.size(), 1u);
  f.clock.Advance(1ms);
  f.buf.Drain(f.clock.Now(), EventBuffer::kMinAge);
  EXPECT_EQ(f.emitted.size(), 2u);
}

TEST(EventBuffer, FilesRenamedIntoTheTrashFoldIntoTheFolderMove) {
  Fixture f;
  f.Push(A::kTrash, "/p/d/.data/top/sub/a", "", "/p/d/.trashcan/a");
  f.clock.Advance(1500ms);
  f.Push(A::kTrash, "/p/d/.data/top/sub/b", "", "/p/d/.trashcan/b");
  f.clock.Advance(1500ms);
  f.Push(A::kTrash, "/p/d/.data/top/c", "", "/p/d/.trashcan/c");
  // Deleting sub takes a and b and leaves one entry for sub; deleting top then takes c and that
  // entry, so only top remains.
  f.Push(A::kDelete, "/p/d/.data/top/sub");  // the recycle bin removes the emptied folder
  f.Push(A::kDelete, "/p/d/.data/top");
  EXPECT_EQ(f.buf.Len(), 0u) << "folded deletions wait with the trash renames";
  EXPECT_EQ(f.buf.PendingTrash(), 1u);
  f.clock.Advance(1s);
  f.buf.Drain(f.clock.Now(), EventBuffer::kMinAge);
  EXPECT_EQ(f.buf.Len(), 0u) << "not yet 2 s without a new trash rename";
  // The last push was at 3 s, so the list stays at 4 s and is handed on at 5 s. The move is
  // stamped at 5 s and leaves at 7 s.
  f.clock.Advance(1s);
  f.buf.Drain(f.clock.Now(), EventBuffer::kMinAge);
  EXPECT_EQ(f.buf.Len(), 1u) << "handed on as a move, which then waits its own 2 s";
  EXPECT_TRUE(f.emitted.empty());
  f.clock.Advance(2s);
  f.buf.Drain(f.clock.Now(), EventBuffer::kMinAge);
  EXPECT_EQ(f.emitted, (std::vector<std::string>{"move /p/d/.trashcan/top <- /p/d/.data/top (dir)"}));
}

TEST(EventBuffer, AnEndlessRunOfTrashRenamesStaysBounded) {
  Fixture f;
  // Makes 129 pushes: the last finds 128 renames waiting, sends them into the ring and stays alone
  // in the list.
  for (std::size_t i = 0; i <= EventBuffer::kSignalAbove; ++i) {
    const std::string name = "f" + std::to_string(i);
    f.Push(A::kTrash, "/p/d/.data/" + name, "", "/p/d/.trashcan/" + name);
  }
  EXPECT_EQ(f.buf.PendingTrash(), 1u) << "a full list moves on before the next is kept";
  EXPECT_EQ(f.buf.Len(), EventBuffer::kSignalAbove) << "as moves of their own";
  f.buf.Drain(f.clock.Now(), 0s);
  ASSERT_EQ(f.emitted.size(), EventBuffer::kSignalAbove + 1);
  EXPECT_EQ(f.emitted.front(), "move /p/d/.trashcan/f0 <- /p/d/.data/f0");
}

TEST(EventBuffer, TrashRenamesWithoutAFolderDeletionAreSeparateMoves) {
  Fixture f;
  f.Push(A::kTrash, "/p/d/.data/a", "", "/p/d/.trashcan/a");
  f.Push(A::kTrash, "/p/d/.data/b", "", "/p/d/.trashcan/b");
  f.Push(A::kDelete, "/p/d/.data/ab");  // a sibling whose name only begins alike
  // The deletion went straight into the ring, while the renames enter it only at this drain; so
  // the deletion is reported first although it was pushed last.
  f.buf.Drain(f.clock.Now(), 0s);
  EXPECT_EQ(f.emitted, (std::vector<std::string>{"delete /p/d/.data/ab", "move /p/d/.trashcan/a <- /p/d/.data/a",
                                                 "move /p/d/.trashcan/b <- /p/d/.data/b"}));
}

TEST(EventBuffer, AFolderOutsideADataRootFoldsIntoAnEmptyDestination) {
  Fixture f;
  f.Push(A::kTrash, "/elsewhere/dir/a", "", "/elsewhere/.trashcan/a");
  f.Push(A::kDelete, "/elsewhere/dir");
  f.buf.Drain(f.clock.Now(), 0s);
  // Without "/.data/" in the path the destination is empty, hence the two spaces after "move". The
  // folding does not depend on it.
  EXPECT_EQ(f.emitted, (std::vector<std::string>{"move  <- /elsewhere/dir (dir)"}));
}

TEST(EventBuffer, FolderTrashDestination) {
  // Only the last component is kept: the folder a above b does not appear in the result.
  EXPECT_EQ(DeriveFolderTrashDst("/volume/p/.srv/.tavix-drive/team/.data/a/b"),
            "/volume/p/.srv/.tavix-drive/team/.trashcan/b");
  EXPECT_EQ(DeriveFolderTrashDst("/volume/p/.srv/.tavix-drive/team/.data/a"), "/volume/p/.srv/.tavix-drive/team/.trashcan/a");
  EXPECT_EQ(DeriveFolderTrashDst("/volume/p/team/a"), "");
  // The prefix is cut at the first data root, but the name still comes from the end of the path.
  EXPECT_EQ(DeriveFolderTrashDst("/x/.data/y/.data/z"), "/x/.trashcan/z") << "the first data root counts";
}

TEST(EventBuffer, OverThe128thEventTheDrainerIsSignalledAndDrainsTo64) {
  Fixture f;
  for (int i = 0; i < 128; ++i) f.Push(A::kEdit, "/d/.data/f" + std::to_string(i));
  // 128 events only reach the mark; the 129th is the first above it.
  EXPECT_EQ(f.signals, 0);
  f.Push(A::kEdit, "/d/.data/f128");
  EXPECT_EQ(f.signals, 1);
  // The clock has not moved, so age does not count here: 129 less 64 makes 65 events, f0 to f64.
  f.buf.DrainToWatermark();
  EXPECT_EQ(f.buf.Len(), 64u);
  ASSERT_EQ(f.emitted.size(), 65u);
  EXPECT_EQ(f.emitted.front(), "edit /d/.data/f0") << "the oldest go first";
  EXPECT_EQ(f.emitted.back(), "edit /d/.data/f64");
}

TEST(EventBuffer, The257thEventDropsTheOldestWithAWarning) {
  Fixture f;
  for (int i = 0; i < 256; ++i) f.Push(A::kEdit, "/d/.data/f" + std::to_string(i));
  // Filling all 256 places evicts nothing; the next push does, and f1 to f256 remain.
  EXPECT_FALSE(f.Warned("smbaudit event buffer overflow, evicting oldest"));
  f.Push(A::kEdit, "/d/.data/f256");
  EXPECT_TRUE(f.Warned("smbaudit event buffer overflow, evicting oldest"));
  EXPECT_EQ(f.buf.Len(), 256u);
  f.buf.Drain(f.clock.Now(), 0s);
  ASSERT_EQ(f.emitted.size(), 256u);
  EXPECT_EQ(f.emitted.front(), "edit /d/.data/f1") << "the oldest was dropped unreported";
}

// When the ACL set is popped, the scan covers g0 to g63 and the creation lies one place beyond.
// With one edit fewer it would be found and the ACL set dropped.
TEST(EventBuffer, TheLookAheadIsBoundedTo64Events) {
  Fixture f;
  f.Push(A::kSetACL, "/d/.data/f");
  for (int i = 0; i < 64; ++i) f.Push(A::kEdit, "/d/.data/g" + std::to_string(i));
  f.Push(A::kCreateFile, "/d/.data/f");  // 65 positions after the ACL set: out of sight
  f.buf.Drain(f.clock.Now(), 0s);
  ASSERT_FALSE(f.emitted.empty());
  EXPECT_EQ(f.emitted.front(), "acl /d/.data/f");
}

TEST(EventBuffer, ACancelledEventIsNeverReported) {
  Fixture f;
  f.Push(A::kCreateFile, "/d/.data/f");
  f.Push(A::kChown, "/d/.data/f");
  f.buf.DrainToWatermark();  // nothing above the watermark: no change
  f.clock.Advance(2s);
  // Has age zero at the next drain, so it stays, while the owner change is old enough to leave and
  // does so without a line.
  f.Push(A::kEdit, "/d/.data/h");
  f.buf.Drain(f.clock.Now(), EventBuffer::kMinAge);  // the creation leaves and cancels the owner change
  EXPECT_EQ(f.emitted, (std::vector<std::string>{"upload /d/.data/f"}));
  f.buf.Drain(f.clock.Now(), 0s);
  EXPECT_EQ(f.emitted, (std::vector<std::string>{"upload /d/.data/f", "edit /d/.data/h"}));
}

// Four pushes into three slots: index 3 reuses slot 0, and index 0 falls below Head(). Indexes 1
// to 3 are live, so At gives null for both 0 and 4.
TEST(Ring, AbsoluteIndexes) {
  Ring<int> r(3);
  EXPECT_EQ(r.Push(1), 0u);
  EXPECT_EQ(r.Push(2), 1u);
  EXPECT_EQ(r.Push(3), 2u);
  EXPECT_EQ(r.Push(4), 3u) << "full: the oldest made room";
  EXPECT_EQ(r.Head(), 1u);
  EXPECT_EQ(r.At(0), nullptr);
  ASSERT_NE(r.At(3), nullptr);
  EXPECT_EQ(*r.At(3), 4);
  EXPECT_EQ(r.At(4), nullptr);
  EXPECT_EQ(*r.Pop(), 2);
  EXPECT_EQ(r.Len(), 2u);
  EXPECT_EQ(*r.Peek(), 3);
}

// The slots are made at the first push and kept: an empty ring holds none, answers as an
// empty ring of its capacity, and one that was used and emptied keeps them for the next.
TEST(Ring, SlotsAreMadeAtTheFirstPushAndKept) {
  Ring<std::string> r(256);
  EXPECT_FALSE(r.Allocated());
  EXPECT_EQ(r.Cap(), 256u);
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_EQ(r.Peek(), nullptr);
  EXPECT_EQ(r.At(0), nullptr);
  EXPECT_FALSE(r.Pop().has_value());
  EXPECT_FALSE(r.Allocated()) << "looking makes no slots";
  EXPECT_EQ(r.Push("a"), 0u);
  EXPECT_TRUE(r.Allocated());
  EXPECT_EQ(*r.Pop(), "a");
  EXPECT_TRUE(r.Allocated()) << "emptied, the slots stay for the next push";
  // Indexes go on counting after the ring has run empty: this push gets 1, not 0 again.
  EXPECT_EQ(r.Push("b"), 1u);
  EXPECT_EQ(*r.Peek(), "b");
}

}  // namespace
}  // namespace tavix::smbaudit
