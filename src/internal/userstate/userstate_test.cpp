/*
 * Exercises the Manager from NewManager against the database of the MigratedTest fixture. Each
 * test works under a freshly generated user id, so rows of other users do not enter its counts.
 * The cases cover the checks and their order, the round trip of values, keys the table cannot
 * hold, and the key limit with one writer and with many.
 */
#include "internal/userstate/userstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/model/modeltest/modeltest.h"

namespace tavix::userstate {
namespace {

class UserStateTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the next line already uses Db().
    MigratedTest::SetUp();
    mgr_ = NewManager(Db(), pellix::logger::Discard());
    user_ = tvorm::ToString(tvorm::NewUuid());
  }
  // Gives the user `n` keys k0000... in one statement.
  void Fill(int n) {
    // The rows bypass Set, so neither its checks nor its lock take part. The series starts at 1: n
    // = 1000 gives k0001 to k1000.
    auto rows = Db()->Query(ctx_,
                            "INSERT INTO user_states (user_id, key, value, created_at, updated_at) "
                            "SELECT $1::uuid, 'k' || lpad(i::text, 4, '0'), '1', now(), now() FROM generate_series(1, $2) i",
                            user_, n);
    ASSERT_TRUE(rows) << rows.error().message();
  }
  const pellix::Context ctx_ = pellix::Context::Background();
  std::unique_ptr<Manager> mgr_;
  std::string user_;
};

// An object nested `depth` levels deep: {"a":{"a":...[]...}}.
std::string Nested(std::size_t depth) {
  // The inner array is one of the levels, so the loop adds depth - 1 objects: depth 3 gives
  // {"a":{"a":[]}}. The depth must be at least 1, as depth - 1 is unsigned and would wrap at 0.
  std::string out;
  for (std::size_t i = 1; i < depth; ++i) out += "{\"a\":";
  out += "[]";
  out += std::string(depth - 1, '}');
  return out;
}

TEST_F(UserStateTest, LimitsOfKeysAndValues) {
  // The two quotes count towards the limit, so this value has exactly kMaxValueBytes bytes, and
  // the case that appends a space is one byte over.
  const std::string long_value = "\"" + std::string(kMaxValueBytes - 2, 'x') + "\"";
  struct Case {
    std::string key, value, error;
  } cases[] = {
      {std::string(256, 'k'), "{}", ""},
      {std::string(257, 'k'), "{}", "invalid request: key too long"},
      {"", "{}", "invalid request: key is empty"},
      {"k", "", "invalid request: value is empty"},
      {"k", "1", ""},
      {"k", long_value, ""},
      {"k", long_value + " ", "invalid request: value too long"},
      {"k", "{\"a\": 1", "invalid request: invalid JSON"},
      {"k", Nested(33), ""},
      {"k", Nested(tvorm::kMaxJsonDepth), ""},
      {"k", Nested(tvorm::kMaxJsonDepth + 1), "invalid request: invalid JSON"},
      // Keys and values the table cannot hold.
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "{}", ""},
      {"\xff", "{}", "invalid request: key is not valid UTF-8"},
      {"caf\xe9", "{}", "invalid request: key is not valid UTF-8"},
      {"\xed\xa0\x80", "{}", "invalid request: key is not valid UTF-8"},
      {std::string("a\0b", 3), "{}", "invalid request: key contains a NUL character"},
      {std::string(257, '\xff'), "{}", "invalid request: key too long"},
      {"\xff", "", "invalid request: key is not valid UTF-8"},
      {"k", R"({"a": "x\u0000y"})", "invalid request: value contains a NUL character"},
      {"k", R"({"x\u0000": 1})", "invalid request: value contains a NUL character"},
      {"k", R"([1, [{"deep": ["ok", "\u0000"]}]])", "invalid request: value contains a NUL character"},
      {"k", R"("\u0000")", "invalid request: value contains a NUL character"},
      {"k", R"({"escaped backslash": "\\u0000"})", ""},
  };
  for (const auto& c : cases) {
    auto st = mgr_->Set(ctx_, user_, c.key, c.value);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not asked
      // of a success.
      EXPECT_TRUE(st) << c.key.size() << " " << c.value.size() << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_TRUE(pellix::Is(st.error(), kInvalidRequest));
    }
  }
  // Key and value are good here, so the request check passes and the user id alone decides the
  // result.
  auto bad_user = mgr_->Set(ctx_, "not-a-uuid", "k", "1");
  ASSERT_FALSE(bad_user);
  EXPECT_TRUE(bad_user.error().message().starts_with("invalid user id: ")) << bad_user.error().message();
  EXPECT_FALSE(pellix::Is(bad_user.error(), kInvalidRequest));
}

TEST_F(UserStateTest, GetSetDelete) {
  auto missing = mgr_->Get(ctx_, user_, "theme");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kStateNotFound));
  ASSERT_TRUE(mgr_->Set(ctx_, user_, "theme", R"({"dark": true})"));
  ASSERT_TRUE(mgr_->Set(ctx_, user_, "layout", "[1, 2]"));
  // The key exists by now, so this takes the replacing path, and the list below must hold two
  // states, not three.
  ASSERT_TRUE(mgr_->Set(ctx_, user_, "theme", R"({"dark": false})"));
  auto got = mgr_->Get(ctx_, user_, "theme");
  ASSERT_TRUE(got) << got.error().message();
  // An exact comparison works because the text already has the spacing jsonb prints.
  EXPECT_EQ(got->value.text, R"({"dark": false})");
  // Equality is allowed, as two clock readings may coincide.
  EXPECT_GE(got->updated_at, got->created_at);
  auto all = mgr_->GetAll(ctx_, user_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Stored after "theme" but listed first, which shows the ordering by key.
  EXPECT_EQ((*all)[0].key, "layout");
  ASSERT_TRUE(mgr_->Delete(ctx_, user_, "theme"));
  // The second removal finds no row and must still succeed.
  ASSERT_TRUE(mgr_->Delete(ctx_, user_, "theme"));
  ASSERT_TRUE(mgr_->DeleteAll(ctx_, user_));
  EXPECT_TRUE(mgr_->GetAll(ctx_, user_)->empty());
}

TEST_F(UserStateTest, KeysTheTableCannotHoldAreNeverFound) {
  ASSERT_TRUE(mgr_->Set(ctx_, user_, "a", "1"));
  // The first two keys would be taken for "a" if they were cut at the zero byte, which is why "a"
  // is stored beforehand. The bytes 0xC0 0xAF are an overlong form of the slash, which UTF-8
  // forbids.
  for (const std::string& key : {std::string("a\0b", 3), std::string("a\0", 2), std::string("\xff"), std::string("a\xc0\xaf")}) {
    auto got = mgr_->Get(ctx_, user_, key);
    ASSERT_FALSE(got) << ::testing::PrintToString(key) << " read " << got->key;
    EXPECT_TRUE(pellix::Is(got.error(), kStateNotFound)) << got.error().message();
    // Writing it is refused; deleting it succeeds; neither touches "a".
    auto set = mgr_->Set(ctx_, user_, key, "2");
    ASSERT_FALSE(set) << ::testing::PrintToString(key);
    EXPECT_TRUE(pellix::Is(set.error(), kInvalidRequest)) << set.error().message();
    EXPECT_TRUE(mgr_->Delete(ctx_, user_, key)) << ::testing::PrintToString(key);
  }
  auto kept = mgr_->Get(ctx_, user_, "a");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->value.text, "1");
  auto all = mgr_->GetAll(ctx_, user_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(UserStateTest, DeeplyNestedValuesAreKept) {
  // Every depth uses the same key, so the later passes also replace a deeply nested value.
  for (std::size_t depth : {std::size_t{33}, std::size_t{100}, tvorm::kMaxJsonDepth}) {
    const std::string value = Nested(depth);
    ASSERT_TRUE(mgr_->Set(ctx_, user_, "deep", value)) << depth;
    auto got = mgr_->Get(ctx_, user_, "deep");
    ASSERT_TRUE(got) << depth << ": " << got.error().message();
    // jsonb keeps its own spacing: the documents are compared.
    boost::system::error_code e1, e2;
    EXPECT_EQ(tvorm::ParseJson(got->value.text, e1), tvorm::ParseJson(value, e2)) << depth;
    // Checked as well because two failed parses could compare equal.
    EXPECT_FALSE(e1 || e2) << depth;
    auto all = mgr_->GetAll(ctx_, user_);
    ASSERT_TRUE(all) << all.error().message();
  }
}

TEST_F(UserStateTest, KeyLimitAndReplacementAtTheLimit) {
  // The user starts exactly at the limit: a new key must be refused, while k0001, one of the
  // filled keys, can still be replaced.
  Fill(kMaxKeysPerUser);
  auto over = mgr_->Set(ctx_, user_, "one-more", "1");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid request: too many keys (max 1000 per user)");
  EXPECT_TRUE(pellix::Is(over.error(), kInvalidRequest));
  EXPECT_TRUE(mgr_->Set(ctx_, user_, "k0001", "2"));
  EXPECT_EQ(mgr_->Get(ctx_, user_, "k0001")->value.text, "2");
}

TEST_F(UserStateTest, ConcurrentWritersHoldTheLimit) {
  // 995 keys leave room for five, so of 16 writers with different new keys 5 must succeed and 11
  // be refused, in whatever order they run.
  Fill(kMaxKeysPerUser - 5);
  constexpr int kWriters = 16;
  std::atomic<int> created{0}, refused{0};
  {
    // A jthread joins when destroyed, so the end of this block waits for the writers before the
    // counters are read.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // The index is captured by value, since the loop changes it while the threads run.
      writers.emplace_back([&, w] {
        auto st = mgr_->Set(ctx_, user_, "new-" + std::to_string(w), "true");
        if (st) {
          ++created;
        } else if (pellix::Is(st.error(), kInvalidRequest)) {
          ++refused;
        } else {
          // Any other failure counts neither as created nor as refused and fails the test.
          ADD_FAILURE() << st.error().message();
        }
      });
    }
  }
  EXPECT_EQ(created.load(), 5);
  EXPECT_EQ(refused.load(), kWriters - 5);
  EXPECT_EQ(mgr_->GetAll(ctx_, user_)->size(), static_cast<std::size_t>(kMaxKeysPerUser));

  // Many writers of one new key: one row, no failure.
  std::string other = tvorm::ToString(tvorm::NewUuid());
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // The first writer creates the row and the others must find and replace it. Without the lock
      // in Set, two of them could both miss the row and insert the same primary key.
      writers.emplace_back([&, w] { EXPECT_TRUE(mgr_->Set(ctx_, other, "same", std::to_string(w))); });
    }
  }
  EXPECT_EQ(mgr_->GetAll(ctx_, other)->size(), 1u);
}

}  // namespace
}  // namespace tavix::userstate
