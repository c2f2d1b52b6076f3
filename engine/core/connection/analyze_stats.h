// Loading what ANALYZE wrote into the connection's catalogue, where the
// optimizer reads it.
#pragma once

#include <string_view>

namespace qorda_core {

class Connection;

// Reads sqlite_stat1 again and installs its rows as the statistics of the
// connection's schema. Never fails: any error (no such table, a row that
// does not load, busy, interrupt) keeps the statistics it had. Skipped on a
// database without pages, inside an internal statement and in a write
// transaction.
void refresh_analyze_stats(Connection& conn);

// Whether a statement's text is an ANALYZE (leading blanks skipped, any
// case), after which the statistics are refreshed.
bool is_analyze_text(std::string_view sql);

}  // namespace qorda_core
