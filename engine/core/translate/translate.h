// The compiler's entry: one parsed statement in, one runnable program out.
// translate() makes the program builder and the resolver, compiles the
// statement (a top-level PRAGMA itself, anything else through
// translate_inner), then closes the program with the transaction
// instructions the translators marked and builds it. translate_inner is the
// dispatch by statement kind; trigger bodies and foreign-key actions reuse it
// with their own builder. After an error the builder's content is
// meaningless and is discarded. Runs on the preparing thread, takes no lock.
#pragma once

#include <memory>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/parser/src/ast/ast.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
}

namespace qorda_core::translate::emitter {
class Resolver;
}

namespace qorda_core::translate {

// What the compiler reads of the connection and the database, copied when a
// statement is prepared.
struct TranslateOptions {
  bool query_only = false;     // PRAGMA query_only
  bool require_where = false;  // PRAGMA require_where / i_am_a_dummy
  bool custom_types = false;   // the database's experimental custom types
  // The connection does not let a double-quoted identifier stand for a string.
  bool reject_double_quoted_strings = false;
  bool mvcc = false;  // the database runs with an MVCC store
  bool full_column_names = false;
  bool short_column_names = true;
  bool has_temp_database = false;
};

// Whether a statement kind writes (the query_only refusal and the Write mark).
bool is_write_statement(const qorda_parser::ast::Stmt& stmt);
// CREATE INDEX, DELETE, INSERT and UPDATE count their row changes.
bool is_change_counting_statement(const qorda_parser::ast::Stmt& stmt);

// Compiles one statement into `program`, which the caller made (with its
// query mode) and has run the prologue on; on success the caller runs the
// epilogue and builds. The translator errors pass through unchanged.
VResult<void> translate_into(std::shared_ptr<const schema::Schema> schema,
                             qorda_parser::ast::Stmt stmt, vdbe::ProgramBuilder& program,
                             const TranslateOptions& options, std::string_view sql);

// The dispatch: refuses what the settings forbid, calls the statement kind's
// translator and marks the databases the program reads or writes.
VResult<void> translate_inner(qorda_parser::ast::Stmt stmt, emitter::Resolver& resolver,
                              vdbe::ProgramBuilder& program, const TranslateOptions& options,
                              std::string_view sql);

}  // namespace qorda_core::translate
