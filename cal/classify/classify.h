// Classes of CAL statements, ordered from reading only to erasing data. A
// statement's class is the highest class of every statement the executor
// would run for it: its own kind, and the members it runs (COALESCE branches
// and fallback, set-operation operands, ASSEMBLE sources, a CONTRADICTIONS
// scope, both BATCH lists; LET bindings for a whole query). EXPLAIN runs
// nothing and stays Read. Pure and total; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cal/ast.h"

namespace ombry_cal::classify {

enum class StatementClass : std::uint8_t { Read, Write, Admin, Destructive };

// The class of the statement's kind alone, members not looked at.
StatementClass kind_class(StatementKind kind);

StatementClass classify(const CalStatement& statement);
// The highest class among a BATCH's members; Read when it has none.
StatementClass classify_batch(
    const std::vector<BatchEntry>& statements,
    const std::optional<std::vector<std::pair<std::string, BatchEntry>>>& labeled);
// The statement and every LET binding's query.
StatementClass classify_query(const CalQuery& query);

}  // namespace ombry_cal::classify
