// The numbers EXPLAIN QUERY PLAN gives the subqueries of a statement: every
// SELECT core is numbered from 1 in the order its text ends (a subquery ends
// before the core around it, a compound's ORDER BY and LIMIT belong to its
// last core), and a subquery is known by the number of its last core.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "engine/parser/ast/ast.h"

namespace qorda_core::translate::display {

class SubqueryNumbers {
 public:
  // Numbers the subqueries inside expressions of `statement`.
  static SubqueryNumbers of(const qorda_parser::ast::Select& statement);

  // The number of a subquery with this text, each number handed out once
  // (two subqueries written alike get theirs in the order they are asked).
  std::optional<std::size_t> take(const qorda_parser::ast::Select& subquery);

 private:
  std::map<std::string, std::deque<std::size_t>> by_text_;
};

}  // namespace qorda_core::translate::display
