// Change capture in the programs of the row-changing statements: while a
// connection captures changes, every row an INSERT, UPDATE, DELETE or a
// REPLACE deletion changes (and every schema row CREATE and DROP write)
// also appends one change row to the capture table of the main database,
// in the same transaction. The second table layout also gets a commit row
// per transaction: from COMMIT, or from the statement itself in autocommit
// mode. Change rows never count as the statement's changes and leave
// last_insert_rowid alone.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/dml_rows_translate.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core {

// The capture table's write cursor, opened once per statement.
struct CdcTarget {
  std::size_t cursor = 0;
  std::shared_ptr<const schema::BTreeTable> table;
};

// What happened to the row: change types 1, 0 and -1.
enum class CdcChange : std::uint8_t { Insert, Update, Delete };

// The capture cursor when the program captures changes to `changed_table`
// (any table when none is named): none when capture is off, for the
// capture table itself and for the version table. A capture table that is
// missing from `main` or no ordinary table is ParseError "no such table:
// <name>". Declares the write on the main database.
VResult<std::optional<CdcTarget>> prepare_cdc_if_necessary(
    vdbe::ProgramBuilder& program, const schema::Schema& main,
    std::optional<std::string_view> changed_table);

// The image of the row under `cursor`: a record of the table's columns that
// are not generated, in declared order, the rowid alias holding the rowid.
VResult<std::size_t> emit_cdc_full_record(vdbe::ProgramBuilder& program,
                                          const schema::BTreeTable& table, std::size_t cursor,
                                          std::size_t rowid_reg);

// The same image of a row held in registers (column i in row.base + i).
VResult<std::size_t> emit_cdc_patch_record(vdbe::ProgramBuilder& program,
                                           const schema::BTreeTable& table,
                                           const dml::RowRegisters& row);

// One change row of `table_name`'s row `rowid_reg`; the images and the
// updates record are NULL where none is given.
VResult<void> emit_cdc_insns(vdbe::ProgramBuilder& program, translate::emitter::Resolver& resolver,
                             CdcChange change, std::size_t cdc_cursor, std::size_t rowid_reg,
                             std::optional<std::size_t> before, std::optional<std::size_t> after,
                             std::optional<std::size_t> updates, std::string_view table_name);

// The next change id into `dest`.
VResult<void> emit_cdc_change_id(vdbe::ProgramBuilder& program,
                                 translate::emitter::Resolver& resolver, std::size_t cdc_cursor,
                                 std::size_t dest);

// One commit row (second layout).
VResult<void> emit_cdc_commit_insns(vdbe::ProgramBuilder& program,
                                    translate::emitter::Resolver& resolver, std::size_t cdc_cursor);

// Second layout only: a commit row written when the statement runs in
// autocommit mode.
VResult<void> emit_cdc_autocommit_commit(vdbe::ProgramBuilder& program,
                                         translate::emitter::Resolver& resolver,
                                         std::size_t cdc_cursor);

// What one statement captures of the rows of its target table.
struct CdcCapture {
  CdcTarget target;
  vdbe::CaptureDataChangesInfo info;

  // `program`'s capture of changes to `table` in database `db`; none when
  // it captures nothing. WITHOUT ROWID tables refuse capture with
  // ParseError "CDC on WITHOUT ROWID tables is not supported".
  static VResult<std::optional<CdcCapture>> open(vdbe::ProgramBuilder& program,
                                                 translate::emitter::Resolver& resolver,
                                                 const schema::BTreeTable& table);

  // The row (cursor on it) is deleted: its before image when the mode
  // keeps one, then the change row.
  VResult<void> emit_delete(vdbe::ProgramBuilder& program, translate::emitter::Resolver& resolver,
                            const schema::BTreeTable& table, std::size_t cursor,
                            std::size_t rowid_reg) const;
  // The row in `row` was inserted.
  VResult<void> emit_insert(vdbe::ProgramBuilder& program, translate::emitter::Resolver& resolver,
                            const schema::BTreeTable& table, const dml::RowRegisters& row) const;
};

// What one CREATE or DROP statement captures of the schema rows it writes:
// change rows of the table "sqlite_schema" keyed by the schema row's rowid.
struct CdcSchemaCapture {
  CdcTarget target;
  vdbe::CaptureDataChangesInfo info;
  translate::emitter::Resolver* resolver = nullptr;

  // None when the program captures nothing.
  static VResult<std::optional<CdcSchemaCapture>> open(vdbe::ProgramBuilder& program,
                                                       translate::emitter::Resolver& resolver);
  // A schema row was written: its record is the after image in the modes
  // that keep one.
  VResult<void> emit_insert(vdbe::ProgramBuilder& program, std::size_t rowid_reg,
                            std::size_t record_reg) const;
  // The schema row under `cursor` is about to be deleted.
  VResult<void> emit_delete(vdbe::ProgramBuilder& program, const schema::BTreeTable& schema_table,
                            std::size_t cursor, std::size_t rowid_reg) const;
  // The end of the statement: its commit row in autocommit mode.
  VResult<void> finish(vdbe::ProgramBuilder& program) const;
};

}  // namespace qorda_core
