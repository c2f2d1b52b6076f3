// The outcome of one step of a statement. Failures travel separately as a
// VarloError; a step never blocks: IO asks the caller to run the I/O
// back-end once and step again.
#pragma once

#include <cstdint>
#include <string_view>

namespace qorda_core {

enum class StepResult : std::uint8_t {
  Done = 0,       // the program has finished; reset before running it again
  IO = 1,         // I/O pending or a busy wait under way; step again
  Row = 2,        // a result row is ready
  Interrupt = 3,  // the run was stopped before its end
  Busy = 4,       // another writer holds the database and the busy handler gave up
};

std::string_view step_result_name(StepResult r);

// How a statement's program runs and what its rows are.
enum class ExplainMode : std::uint8_t {
  Normal = 0,
  Explain = 1,           // one row per instruction, 8 columns
  ExplainQueryPlan = 2,  // one row per plan line, 4 columns
};

// Who asked for a statement: the application or the engine itself.
enum class PrepareOrigin : std::uint8_t { User = 0, Internal = 1 };

}  // namespace qorda_core
