// A table test of a struct's required members: each member left unset in turn makes the
// struct's builder throw pellix::MissingDependency naming it ("ns::Deps.member is
// required"), and the whole struct is taken.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pellix/required.h"

namespace pellix::testing {

// (the name the refusal must give, how to leave that member unset)
template <typename T>
using Drops = std::vector<std::pair<std::string, std::function<void(T&)>>>;

template <typename T>
void ExpectRefused(const T& full, const Drops<T>& drops, const std::function<void(T)>& make) {
  for (const auto& [name, drop] : drops) {
    SCOPED_TRACE(name);
    T d = full;
    drop(d);
    try {
      make(std::move(d));
      ADD_FAILURE() << "made without " << name;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find(name + " is required"), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(make(full));
}

}  // namespace pellix::testing
