#include "pkg/keyval/keyval.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/tvorm/orm.h"

namespace tavix::keyval {

namespace {

pellix::Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  auto v = tvorm::ParseJson(text, ec);
  if (ec) return pellix::Failf("unmarshal value failed: {}", ec.message());
  return v;
}

}  // namespace

pellix::Result<boost::json::value> DBKeyVal::Get(const pellix::Context& ctx, std::string_view key) const {
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx, "SELECT value FROM key_values WHERE key = $1", key));
  if (rows.empty()) return pellix::Fail(pellix::Error(tvorm::kRecordNotFound));
  return Parse(rows[0][0].Text());
}

pellix::Result<boost::json::value> DBKeyVal::GetOrCreate(const pellix::Context& ctx, std::string_view key,
                                                        const boost::json::value& fallback) const {
  // One statement: insert when absent, then read whichever row is there.
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx,
                                            "WITH ins AS (INSERT INTO key_values (key, value, created_at, updated_at) "
                                            "VALUES ($1, $2, now(), now()) ON CONFLICT (key) DO NOTHING RETURNING value) "
                                            "SELECT value FROM ins UNION ALL SELECT value FROM key_values WHERE key = $1",
                                            key, boost::json::serialize(fallback)));
  // A row inserted by a concurrent caller after this statement's snapshot: read it now.
  if (rows.empty()) return Get(ctx, key);
  return Parse(rows[0][0].Text());
}

pellix::Status DBKeyVal::Store(const pellix::Context& ctx, std::string_view key, const boost::json::value& value) const {
  PX_TRY(db_->Query(ctx,
                    "INSERT INTO key_values (key, value, created_at, updated_at) VALUES ($1, $2, now(), now()) "
                    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at",
                    key, boost::json::serialize(value)));
  return pellix::Ok();
}

}  // namespace tavix::keyval
