// Per-user interface state: one JSON value per user and key (table user_states), with
// limits on key and value sizes and on the number of keys of a user.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/tvorm/codec.h"

namespace tavix::userstate {

inline constexpr pellix::Sentinel kInvalidRequest{"invalid request"};
inline constexpr pellix::Sentinel kStateNotFound{"state not found"};

inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::size_t kMaxValueBytes = 65536;
inline constexpr int kMaxKeysPerUser = 1000;

struct UserState {
  tvorm::Uuid user_id{};
  std::string key;
  tvorm::RawJson value;
  tvorm::Time created_at = tvorm::kZeroTime;
  tvorm::Time updated_at = tvorm::kZeroTime;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // kStateNotFound when the user has no value under the key.
  [[nodiscard]] virtual pellix::Result<UserState> Get(const pellix::Context& ctx, std::string_view user_id,
                                                      std::string_view key) = 0;
  // Every state of the user, ordered by key.
  [[nodiscard]] virtual pellix::Result<std::vector<UserState>> GetAll(const pellix::Context& ctx,
                                                                      std::string_view user_id) = 0;
  // Creates or replaces one state; kInvalidRequest for a bad key or value, or when a new
  // key would pass the user's limit (replacing an existing key always works).
  [[nodiscard]] virtual pellix::Status Set(const pellix::Context& ctx, std::string_view user_id, std::string_view key,
                                           std::string_view value) = 0;
  // Removing what does not exist is no error.
  [[nodiscard]] virtual pellix::Status Delete(const pellix::Context& ctx, std::string_view user_id,
                                              std::string_view key) = 0;
  [[nodiscard]] virtual pellix::Status DeleteAll(const pellix::Context& ctx, std::string_view user_id) = 0;
};

// `logger` is the "userStateManager" topic.
[[nodiscard]] std::unique_ptr<Manager> NewManager(std::shared_ptr<pellix::database::Service> db,
                                                  pellix::logger::LoggerPtr logger);

}  // namespace tavix::userstate
