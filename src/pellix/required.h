// The members of a dependency or options struct that the daemon must set, checked where
// the struct is taken (a constructor or a New function), so that a daemon wired without
// one refuses to start instead of skipping a step later. A struct names its required
// members in one place:
//
//   struct Deps {
//     std::shared_ptr<Db> db;                  // required
//     std::function<void()> on_done;           // required
//     pellix::clock::Clock* clock = nullptr;   // optional: the system clock (a test seam)
//     [[nodiscard]] pellix::Status Check() const {
//       return pellix::RequireMembers("thing::Deps", {PX_MEMBER(db), PX_MEMBER(on_done)});
//     }
//   };
//   Manager::Manager(Deps d) : d_(std::move(d)) { pellix::MustHave(d_.Check()); }
//
// A member is set when it is a non-null pointer or handle, a non-empty function, or an
// engaged optional.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "pellix/error.h"

namespace pellix {

inline constexpr Sentinel kMissingDependency{"required dependency not set", Kind::kInvalid};

template <typename T>
[[nodiscard]] bool IsSet(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    return v != nullptr;
  } else if constexpr (requires { v.has_value(); }) {
    return v.has_value();
  } else {
    static_assert(requires { static_cast<bool>(v); }, "a required member must be a pointer, a handle, a function or an optional");
    return static_cast<bool>(v);
  }
}

struct Member {
  std::string_view name;
  bool set = false;
};

// The member `m` of the struct whose member function names it (`this->m`).
#define PX_MEMBER(m) ::pellix::Member{#m, ::pellix::IsSet(this->m)}

// Fails with kMissingDependency, "<type>.<member> is required", naming every member left
// unset; passes when all are set.
[[nodiscard]] Status RequireMembers(std::string_view type, std::initializer_list<Member> members);

// A wiring fault: what a constructor throws for a struct whose Check failed. The daemon's
// start turns it into a failed build of the entry.
class MissingDependency : public std::invalid_argument {
 public:
  explicit MissingDependency(const std::string& what) : std::invalid_argument(what) {}
};

// Throws MissingDependency when `check` failed.
void MustHave(const Status& check);

}  // namespace pellix
