// A Querier that counts the statements passing through it to another one: for tests
// that show how many queries an operation costs.
#pragma once

#include <span>
#include <string_view>

#include "pellix/database/database.h"

namespace pellix::testing {

class CountingQuerier : public database::Querier {
 public:
  explicit CountingQuerier(database::Querier& inner) : inner_(inner) {}
  Result<database::Rows> Exec(std::string_view sql, std::span<const database::Param> params) override {
    ++statements;
    return inner_.Exec(sql, params);
  }
  Status ExecScript(std::string_view sql) override {
    ++statements;
    return inner_.ExecScript(sql);
  }
  int statements = 0;

 private:
  database::Querier& inner_;
};

}  // namespace pellix::testing
