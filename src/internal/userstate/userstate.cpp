/*
 * Keeps per-user JSON values in PostgreSQL behind the Manager interface, whose one implementation
 * here is handed out by NewManager. Input is checked first and a connection taken only afterwards,
 * so a malformed user id or unusable key costs no database work. Set does its lookup, count and
 * write in one transaction under a per-user lock; the other calls run a single statement on an
 * acquired connection. A key the table cannot hold is refused by Set, not found for Get and
 * already gone for Delete.
 */
#include "internal/userstate/userstate.h"

#include <vector>

#include <boost/json/parse.hpp>

#include "pellix/strconv/strconv.h"
#include "pkg/tvorm/orm.h"

namespace tavix::userstate {

namespace {

namespace db = pellix::database;
using tvorm::Col;
using tvorm::kNoUpdate;
using tvorm::kPrimaryKey;

// Built once, on the first call; C++ makes the initialization of a function's static thread-safe,
// so concurrent first callers need no lock. The two primary-key columns identify a row only
// together.
const tvorm::Table<UserState>& StateTable() {
  static const tvorm::Table<UserState> t(
      "user_states", {Col<UserState>("user_id", kPrimaryKey, &UserState::user_id),
                      Col<UserState>("key", kPrimaryKey, &UserState::key), Col<UserState>("value", &UserState::value),
                      Col<UserState>("created_at", kNoUpdate, &UserState::created_at),
                      Col<UserState>("updated_at", &UserState::updated_at)});
  return t;
}

// The sentinel is kept for pellix::Is, and its text is repeated in front of the detail, as in
// "invalid request: key is empty".
pellix::Error Invalid(std::string_view what) {
  return pellix::Error(kInvalidRequest, std::string(kInvalidRequest.text()) + ": " + std::string(what));
}

// Whether a text or member name of the document holds U+0000, which a jsonb value
// cannot keep.
bool HoldsNul(const boost::json::value& doc) {
  // An explicit stack takes the place of recursion, so deep nesting costs heap memory and not call
  // stack. The pointers stay valid because doc is not changed during the walk.
  std::vector<const boost::json::value*> todo{&doc};
  while (!todo.empty()) {
    const boost::json::value* v = todo.back();
    todo.pop_back();
    if (v->is_string() && v->get_string().find('\0') != boost::json::string::npos) return true;
    if (v->is_array()) {
      for (const auto& e : v->get_array()) todo.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& m : v->get_object()) {
        // Only values go on the stack, so a member name has to be checked here.
        if (m.key().find('\0') != std::string_view::npos) return true;
        todo.push_back(&m.value());
      }
    }
  }
  return false;
}

// Why the key cannot be a key of the table, or empty when it can.
std::string_view KeyFault(std::string_view key) {
  // A zero byte is valid UTF-8, so the second test is needed as well. The returned views point to
  // string literals and outlive the call.
  if (!pellix::strconv::ValidUTF8(key)) return "key is not valid UTF-8";
  if (!db::ValidText(key)) return "key contains a NUL character";
  return {};
}

pellix::Status CheckRequest(std::string_view key, std::string_view value) {
  if (key.empty()) return pellix::Fail(Invalid("key is empty"));
  // The limit counts bytes, not characters. It comes before KeyFault, so 257 bytes of 0xFF are
  // reported as too long and not as bad UTF-8.
  if (key.size() > kMaxKeyBytes) return pellix::Fail(Invalid("key too long"));
  if (auto fault = KeyFault(key); !fault.empty()) return pellix::Fail(Invalid(fault));
  if (value.empty()) return pellix::Fail(Invalid("value is empty"));
  // Checked before parsing, so the parser gets at most 65536 bytes.
  if (value.size() > kMaxValueBytes) return pellix::Fail(Invalid("value too long"));
  boost::system::error_code ec;
  // The text is stored as given; the document only tells whether the table can hold it.
  auto doc = tvorm::ParseJson(value, ec);
  if (ec) return pellix::Fail(Invalid("invalid JSON"));
  if (HoldsNul(doc)) return pellix::Fail(Invalid("value contains a NUL character"));
  return pellix::Ok();
}

// The parser's error is wrapped and not turned into kInvalidRequest, so a caller testing for that
// sentinel does not catch a malformed user id.
pellix::Result<tvorm::Uuid> ParseUser(std::string_view user_id) {
  auto id = tvorm::ParseUuid(user_id);
  if (!id) return pellix::Fail(pellix::Wrap(id.error(), "invalid user id"));
  return *id;
}

class StateManager final : public Manager {
 public:
  StateManager(std::shared_ptr<db::Service> db, pellix::logger::LoggerPtr logger)
      : db_(std::move(db)), logger_(std::move(logger)) {}

  pellix::Result<UserState> Get(const pellix::Context& ctx, std::string_view user_id, std::string_view key) override {
    PX_ASSIGN_OR_RETURN(auto user, ParseUser(user_id));
    // No key of the table holds such text.
    if (!KeyFault(key).empty()) return pellix::Fail(pellix::Error(kStateNotFound, "state not found: record not found"));
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    auto found = tvorm::First(conn, StateTable(), "WHERE user_id = $1 AND key = $2", user, key);
    // Only the missing row is translated to this interface's sentinel; other database errors are
    // returned unchanged.
    if (!found && pellix::Is(found.error(), tvorm::kRecordNotFound)) {
      return pellix::Fail(pellix::Error(kStateNotFound, "state not found: record not found"));
    }
    return found;
  }

  pellix::Result<std::vector<UserState>> GetAll(const pellix::Context& ctx, std::string_view user_id) override {
    PX_ASSIGN_OR_RETURN(auto user, ParseUser(user_id));
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    return tvorm::Find(conn, StateTable(), "WHERE user_id = $1 ORDER BY key", user);
  }

  pellix::Status Set(const pellix::Context& ctx, std::string_view user_id, std::string_view key,
                     std::string_view value) override {
    PX_TRY(CheckRequest(key, value));
    PX_ASSIGN_OR_RETURN(auto user, ParseUser(user_id));
    return db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      // Writers of one user take turns, so the key count they check stays true until
      // they commit.
      if (auto locked = tx.Query("SELECT pg_advisory_xact_lock(hashtext('user_states'), hashtext($1))",
                                 tvorm::ToString(user));
          !locked) {
        return pellix::Fail(pellix::Wrap(locked.error(), "failed to lock user states"));
      }
      auto existing = tvorm::First(tx, StateTable(), "WHERE user_id = $1 AND key = $2", user, key);
      // Replacing a value returns before the count below, which is why it still works for a user
      // at the limit. The row keeps the created_at it was read with.
      if (existing) {
        existing->value.text = std::string(value);
        existing->updated_at = tvorm::Now();
        if (auto st = tvorm::Save(tx, StateTable(), *existing); !st) {
          return pellix::Fail(pellix::Wrap(st.error(), "failed to update state"));
        }
        return pellix::Ok();
      }
      // Only a missing row may lead on to the insert; after any other failure it is unknown
      // whether the key exists.
      if (!pellix::Is(existing.error(), tvorm::kRecordNotFound)) {
        return pellix::Fail(pellix::Wrap(existing.error(), "failed to check existing state"));
      }
      auto count = tvorm::Pluck<std::int64_t>(tx, "SELECT count(*) FROM user_states WHERE user_id = $1", user);
      if (!count) return pellix::Fail(pellix::Wrap(count.error(), "failed to count user states"));
      // The count does not include the new key: with 999 rows the insert goes ahead and makes
      // 1000, with 1000 it is refused. front() is valid because count(*) without grouping yields
      // exactly one row.
      if (count->front() >= kMaxKeysPerUser) {
        return pellix::Fail(Invalid(fmt::format("too many keys (max {} per user)", kMaxKeysPerUser)));
      }
      UserState state{.user_id = user, .key = std::string(key), .value = {std::string(value)}};
      // One clock reading serves both fields, so a new state has equal times.
      state.created_at = state.updated_at = tvorm::Now();
      if (auto st = tvorm::Insert(tx, StateTable(), state); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "failed to create state"));
      }
      return pellix::Ok();
    });
  }

  pellix::Status Delete(const pellix::Context& ctx, std::string_view user_id, std::string_view key) override {
    PX_ASSIGN_OR_RETURN(auto user, ParseUser(user_id));
    if (!KeyFault(key).empty()) return pellix::Ok();  // such a key was never stored
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    PX_TRY(tvorm::Exec(conn, "DELETE FROM user_states WHERE user_id = $1 AND key = $2", user, key));
    return pellix::Ok();
  }

  pellix::Status DeleteAll(const pellix::Context& ctx, std::string_view user_id) override {
    PX_ASSIGN_OR_RETURN(auto user, ParseUser(user_id));
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    PX_TRY(tvorm::Exec(conn, "DELETE FROM user_states WHERE user_id = $1", user));
    logger_->Debug("removed every state of user {}", tvorm::ToString(user));
    return pellix::Ok();
  }

 private:
  // Shared ownership keeps the database service alive as long as the manager.
  std::shared_ptr<db::Service> db_;
  pellix::logger::LoggerPtr logger_;
};

}  // namespace

std::unique_ptr<Manager> NewManager(std::shared_ptr<pellix::database::Service> db, pellix::logger::LoggerPtr logger) {
  return std::make_unique<StateManager>(std::move(db), std::move(logger));
}

}  // namespace tavix::userstate
