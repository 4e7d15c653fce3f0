// Named JSON values in the main database (table key_values): one-time migration
// markers and small persistent state.
//
//   keyval::DBKeyVal kv(db);
//   PX_TRY(kv.Store(ctx, "m365.cloud_tasks_reported", true));
//   PX_ASSIGN_OR_RETURN(bool done, kv.Get<bool>(ctx, "m365.cloud_tasks_reported"));
//
// Typed values travel through boost::json::value_from / value_to (tag_invoke).
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::keyval {

class DBKeyVal {
 public:
  explicit DBKeyVal(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}

  // The value of the key; tvorm::kRecordNotFound when it was never stored.
  [[nodiscard]] pellix::Result<boost::json::value> Get(const pellix::Context& ctx, std::string_view key) const;
  // The stored value, or `fallback` stored now and returned when the key is absent.
  [[nodiscard]] pellix::Result<boost::json::value> GetOrCreate(const pellix::Context& ctx, std::string_view key,
                                                               const boost::json::value& fallback) const;
  // Writes the value, replacing an existing one.
  [[nodiscard]] pellix::Status Store(const pellix::Context& ctx, std::string_view key,
                                     const boost::json::value& value) const;

  template <typename T>
  [[nodiscard]] pellix::Result<T> Get(const pellix::Context& ctx, std::string_view key) const {
    PX_ASSIGN_OR_RETURN(auto v, Get(ctx, key));
    return Decode<T>(v);
  }
  // Reads the key into `target`, or stores target's current content when absent.
  template <typename T>
    requires(!std::is_same_v<T, boost::json::value>)
  [[nodiscard]] pellix::Status GetOrCreate(const pellix::Context& ctx, std::string_view key, T& target) const {
    PX_ASSIGN_OR_RETURN(auto encoded, Encode(target));
    PX_ASSIGN_OR_RETURN(auto v, GetOrCreate(ctx, key, encoded));
    PX_ASSIGN_OR_RETURN(target, Decode<T>(v));
    return pellix::Ok();
  }
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, boost::json::value>)
  [[nodiscard]] pellix::Status Store(const pellix::Context& ctx, std::string_view key, const T& value) const {
    PX_ASSIGN_OR_RETURN(auto encoded, Encode(value));
    return Store(ctx, key, encoded);
  }

 private:
  template <typename T>
  static pellix::Result<boost::json::value> Encode(const T& value) {
    try {
      return boost::json::value_from(value);
    } catch (const std::exception& e) {
      return pellix::Failf("marshal value failed: {}", e.what());
    }
  }
  template <typename T>
  static pellix::Result<T> Decode(const boost::json::value& v) {
    try {
      return boost::json::value_to<T>(v);
    } catch (const std::exception& e) {
      return pellix::Failf("unmarshal value failed: {}", e.what());
    }
  }

  std::shared_ptr<pellix::database::Service> db_;
};

}  // namespace tavix::keyval
