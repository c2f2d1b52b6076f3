// Filling a new view from the rows its base tables already hold: each
// table is read once by its population query (view_tables.h) on the
// creating connection, and each row goes through the view's circuit as if
// it had been inserted after the view existed; the circuit's output for
// the row is handed to the caller, who writes it into the view's rows.
// Resumable: on pending I/O the progress stays in the state and the next
// call goes on from there, a row already through the circuit is not fed
// again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/incremental/dbsp.h"
#include "engine/core/io/completions.h"
#include "engine/core/vdbe/connection_port.h"

namespace qorda_core::incremental {

struct PopulateState {
  struct Start {};
  struct ProcessingAllTables {
    std::vector<std::string> queries;
    std::size_t current_idx = 0;
    // Past the last table: the circuit run once over no change (what an
    // aggregate without GROUP BY answers over no rows), and its output
    // not yet written.
    bool closing = false;
    std::optional<Delta> pending;
  };
  struct ProcessingOneTable {
    std::vector<std::string> queries;
    std::size_t current_idx = 0;  // the query, and the referenced table it reads
    std::shared_ptr<vdbe::NestedStatement> statement;
    std::uint64_t rows_processed = 0;
    // The circuit's output for the last row read, not yet written.
    std::optional<Delta> pending;
  };
  struct Done {};
  std::variant<Start, ProcessingAllTables, ProcessingOneTable, Done> state;

  // "Start", "ProcessingAllTables { current_idx: 0, num_queries: 2 }", ...
  std::string debug() const;
};

// Prepares a population query on the creating connection, nested in its
// statement.
using PrepareQuery =
    std::function<VResult<std::unique_ptr<vdbe::NestedStatement>>(std::string_view sql)>;
// Writes the circuit's output for one base row into the view's rows.
using WriteViewDelta = std::function<VResult<io::IOResult<void>>(const Delta& delta)>;

}  // namespace qorda_core::incremental
