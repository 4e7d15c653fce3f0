// The registrations of the wiring that neither a type nor a required member holds to
// account: a callback added to a list that other entries add to as well (the pools'
// readiness callbacks, the share links' delete hooks, the clean services of the data
// retention), a subscription to the shared drives' changes, a hook made for each call of
// a function (the thumbnail-ready notices). Leaving one out breaks nothing that a build
// or a test of the piece would notice, so each is named where it is made:
//
//   w.pools->AddOnStoragePoolReadyCallback({w.registered->Named("photobackup.pool-ready", fn)});
//
// and the start compares the names made with the table of the registrations it expects
// (ExpectedRegistrations, registrations.cpp), stopping with every name missing. A
// registration a console does without on purpose (a feature it lacks) is noted with
// Skip and its reason. scripts/check-wiring holds the table and the wiring files to each
// other: a name of the table that no wiring file makes, a name made that the table lacks,
// and a registration of one of these kinds made without a name fail the check.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/error.h"

namespace tavix::cmd::subsystems {

class Registrations {
 public:
  // Notes the registration `name` and hands `what` on unchanged (the callback, hook or
  // subscription the registration takes).
  template <typename T>
  T&& Named(std::string_view name, T&& what) {
    Note(name);
    return std::forward<T>(what);
  }
  void Note(std::string_view name);
  // Notes that this console does without the registration `name`, and why.
  void Skip(std::string_view name, std::string_view why);
  // Fails naming every registration of `expected` neither made nor skipped, and every one
  // made that `expected` does not name.
  [[nodiscard]] pellix::Status Check(const std::vector<std::string_view>& expected) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> made_;
  std::map<std::string, std::string, std::less<>> skipped_;
};

// The registrations the daemon's wiring makes, by name.
[[nodiscard]] const std::vector<std::string_view>& ExpectedRegistrations();

}  // namespace tavix::cmd::subsystems
