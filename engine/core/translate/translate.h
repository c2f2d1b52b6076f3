// The compiler's entry: one parsed statement in, one runnable program out.
// translate() makes the program builder and the resolver, compiles the
// statement (a top-level PRAGMA itself, anything else through
// translate_inner), then closes the program with the transaction
// instructions the translators marked and builds it. translate_inner is the
// dispatch by statement kind; trigger bodies and foreign-key actions reuse it
// with their own builder. After an error the builder's content is
// meaningless and is discarded. Runs on the preparing thread, takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/vdbe/capture_info.h"
#include "engine/core/vdbe/program.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
class ConnectionPort;
}  // namespace qorda_core::vdbe

namespace qorda_core::translate::emitter {
class Resolver;
}

namespace qorda_core::translate {

struct TranslateOptions;

// The translators of the statement kinds that live beside the connection
// (INSERT, UPDATE, DELETE, CREATE and DROP of tables and indexes, and the
// transaction statements). The
// dispatch calls them through this table; a kind whose entry is empty is
// refused as not supported yet.
struct StatementTranslators {
  using Insert = VResult<void> (*)(qorda_parser::ast::Stmt::Insert& stmt,
                                   emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                   const TranslateOptions& options);
  using CreateTable = VResult<void> (*)(qorda_parser::ast::Stmt::CreateTable& stmt,
                                        emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                        const TranslateOptions& options);
  using CreateIndex = VResult<void> (*)(qorda_parser::ast::Stmt::CreateIndex& stmt,
                                        emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                        const TranslateOptions& options);
  using Begin = VResult<void> (*)(qorda_parser::ast::Stmt::Begin& stmt, emitter::Resolver& resolver,
                                  vdbe::ProgramBuilder& program);
  using Commit = VResult<void> (*)(qorda_parser::ast::Stmt::Commit& stmt,
                                   emitter::Resolver& resolver, vdbe::ProgramBuilder& program);
  using Rollback = VResult<void> (*)(qorda_parser::ast::Stmt::Rollback& stmt,
                                     vdbe::ProgramBuilder& program);
  using Delete = VResult<void> (*)(qorda_parser::ast::Stmt::Delete& stmt,
                                   emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                   const TranslateOptions& options);
  using Update = VResult<void> (*)(qorda_parser::ast::Update& stmt, emitter::Resolver& resolver,
                                   vdbe::ProgramBuilder& program, const TranslateOptions& options);
  using DropTable = VResult<void> (*)(qorda_parser::ast::Stmt::DropTable& stmt,
                                      emitter::Resolver& resolver, vdbe::ProgramBuilder& program);
  using DropIndex = VResult<void> (*)(qorda_parser::ast::Stmt::DropIndex& stmt,
                                      emitter::Resolver& resolver, vdbe::ProgramBuilder& program);
  // PRAGMA other than pragma_list, its name already known to be a pragma;
  // it marks the transaction its program needs itself.
  using Pragma = VResult<void> (*)(const qorda_parser::ast::Stmt::Pragma& stmt,
                                   emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                   const TranslateOptions& options,
                                   vdbe::ConnectionPort* connection);
  using Reindex = VResult<void> (*)(qorda_parser::ast::Stmt::Reindex& stmt,
                                    emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                    const TranslateOptions& options);
  using Optimize = VResult<void> (*)(qorda_parser::ast::Stmt::Optimize& stmt,
                                     emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                     const TranslateOptions& options);
  using CreateVirtualTable = VResult<void> (*)(qorda_parser::ast::CreateVirtualTable& stmt,
                                               emitter::Resolver& resolver,
                                               vdbe::ProgramBuilder& program,
                                               const TranslateOptions& options);
  using Savepoint = VResult<void> (*)(qorda_parser::ast::Stmt::Savepoint& stmt,
                                      vdbe::ProgramBuilder& program);
  using Release = VResult<void> (*)(qorda_parser::ast::Stmt::Release& stmt,
                                    vdbe::ProgramBuilder& program);
  using Attach = VResult<void> (*)(qorda_parser::ast::Stmt::Attach& stmt,
                                   emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                   const TranslateOptions& options);
  using Detach = VResult<void> (*)(qorda_parser::ast::Stmt::Detach& stmt,
                                   emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                   const TranslateOptions& options);
  using AlterTable = VResult<void> (*)(qorda_parser::ast::AlterTable& stmt,
                                       emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                       const TranslateOptions& options);
  using Analyze = VResult<void> (*)(qorda_parser::ast::Stmt::Analyze& stmt,
                                    emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                    const TranslateOptions& options);
  using CreateSequence = VResult<void> (*)(qorda_parser::ast::Stmt::CreateSequence& stmt,
                                           emitter::Resolver& resolver,
                                           vdbe::ProgramBuilder& program,
                                           const TranslateOptions& options);
  using DropSequence = VResult<void> (*)(qorda_parser::ast::Stmt::DropSequence& stmt,
                                         emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                         const TranslateOptions& options);
  using CreateType = VResult<void> (*)(qorda_parser::ast::Stmt::CreateType& stmt,
                                       emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                       const TranslateOptions& options);
  using CreateDomain = VResult<void> (*)(qorda_parser::ast::Stmt::CreateDomain& stmt,
                                         emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                         const TranslateOptions& options);
  // DROP TYPE (`domain` false) and DROP DOMAIN (`domain` true).
  using DropType = VResult<void> (*)(std::string_view name, bool if_exists, bool domain,
                                     emitter::Resolver& resolver, vdbe::ProgramBuilder& program);
  // Materialized views: CREATE, DROP VIEW of one, and the recomputation of
  // the views that read a table a statement just wrote.
  using CreateMaterializedView = VResult<void> (*)(
      qorda_parser::ast::Stmt::CreateMaterializedView& stmt, emitter::Resolver& resolver,
      vdbe::ProgramBuilder& program, const TranslateOptions& options);
  using DropMaterializedView = VResult<void> (*)(qorda_parser::ast::Stmt::DropView& stmt,
                                                 emitter::Resolver& resolver,
                                                 vdbe::ProgramBuilder& program);
  using MaintainViews = VResult<void> (*)(std::string_view table, emitter::Resolver& resolver,
                                          vdbe::ProgramBuilder& program,
                                          const TranslateOptions& options);
  Insert insert = nullptr;
  Delete delete_ = nullptr;
  Update update = nullptr;
  DropTable drop_table = nullptr;
  DropIndex drop_index = nullptr;
  CreateTable create_table = nullptr;
  CreateIndex create_index = nullptr;
  Begin begin = nullptr;
  Commit commit = nullptr;
  Rollback rollback = nullptr;
  Pragma pragma = nullptr;
  Savepoint savepoint = nullptr;
  Release release = nullptr;
  Attach attach = nullptr;
  Detach detach = nullptr;
  Reindex reindex = nullptr;
  Optimize optimize = nullptr;
  CreateVirtualTable create_virtual_table = nullptr;
  AlterTable alter_table = nullptr;
  Analyze analyze = nullptr;
  CreateSequence create_sequence = nullptr;
  DropSequence drop_sequence = nullptr;
  CreateType create_type = nullptr;
  CreateDomain create_domain = nullptr;
  DropType drop_type = nullptr;
  CreateMaterializedView create_materialized_view = nullptr;
  DropMaterializedView drop_materialized_view = nullptr;
  MaintainViews maintain_materialized_views = nullptr;
};

// What the compiler reads of the connection and the database, copied when a
// statement is prepared.
// Who asks for a statement. System tables (the schema table, the engine's
// internal tables) are written only by the engine itself: its internal
// statements, a schema change and the bootstrap of its store.
enum class StatementOrigin : std::uint8_t { User, Internal, SchemaChange, Bootstrap };

struct TranslateOptions {
  StatementOrigin origin = StatementOrigin::User;
  bool query_only = false;                // PRAGMA query_only
  bool require_where = false;             // PRAGMA require_where / i_am_a_dummy
  bool custom_types = false;              // the database's experimental custom types
  bool index_method = false;              // the database's experimental index methods
  bool generated_columns = false;         // the database's generated columns for ADD COLUMN
  bool ignore_check_constraints = false;  // PRAGMA ignore_check_constraints
  bool foreign_keys = false;              // PRAGMA foreign_keys
  bool defer_foreign_keys = false;        // PRAGMA defer_foreign_keys when prepared
  bool recursive_triggers = false;        // PRAGMA recursive_triggers
  // The connection does not let a double-quoted identifier stand for a string.
  bool reject_double_quoted_strings = false;
  bool mvcc = false;  // the database runs with an MVCC store
  bool full_column_names = false;
  bool short_column_names = true;
  bool has_temp_database = false;
  bool attach = false;  // the database's ATTACH feature
  bool views = false;   // the database's experimental materialized views
  // A statement of a view's row maintenance: it may write the view's rows,
  // and the statement that fired it maintains the views further down.
  bool view_maintenance = false;
  bool vacuum = false;            // the database's VACUUM switch
  bool multiprocess_wal = false;  // the database's WAL is shared across processes
  // The connection's change-capture setting; none when capture is off.
  std::optional<vdbe::CaptureDataChangesInfo> capture_data_changes;
  // Not owned; null refuses the statement kinds it would translate.
  const StatementTranslators* translators = nullptr;
};

// Whether a statement kind writes (the query_only refusal and the Write mark).
bool is_write_statement(const qorda_parser::ast::Stmt& stmt);
// CREATE INDEX, DELETE, INSERT and UPDATE count their row changes.
bool is_change_counting_statement(const qorda_parser::ast::Stmt& stmt);

// The compiler's entry: builds the whole program of one statement (prologue,
// body, epilogue with the transaction instructions, build) for `connection`.
VResult<vdbe::Program> translate(std::shared_ptr<const schema::Schema> schema,
                                 qorda_parser::ast::Stmt stmt, vdbe::QueryMode mode,
                                 const TranslateOptions& options,
                                 std::shared_ptr<vdbe::ConnectionPort> connection,
                                 std::string_view sql);

// The dispatch: refuses what the settings forbid, calls the statement kind's
// translator and marks the databases the program reads or writes.
VResult<void> translate_inner(qorda_parser::ast::Stmt stmt, emitter::Resolver& resolver,
                              vdbe::ProgramBuilder& program, const TranslateOptions& options,
                              std::string_view sql);

}  // namespace qorda_core::translate
