// What the ALTER TABLE forms share inside the translator: the altered
// table, the generated UPDATE of a schema row and the per-row rewrite of
// the schema table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/schema/table.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::alter::detail {

struct AlterTarget {
  std::size_t db = 0;
  std::uint32_t schema_version = 0;
  std::shared_ptr<const schema::BTreeTable> table;
  // The catalogue of the altered table's database, its name ("main",
  // "temp" or the attach name) and the name its schema table goes by in a
  // statement ("sqlite_schema", "temp.sqlite_schema", "aux.sqlite_schema").
  std::shared_ptr<const schema::Schema> cat;
  std::string db_name = "main";
  std::string schema_table = "sqlite_schema";

  bool is_temp() const { return db == translate::emitter::TEMP_DB_ID; }
};

enum class RowKind : std::uint8_t { Table, View, Trigger };

// "UPDATE <schema table> SET sql = '<sql>' WHERE name = '<name>' COLLATE
// NOCASE AND type = '<kind>'", parsed.
// `tbl_name`, when given, is set too (a trigger that follows its table).
VResult<qorda_parser::ast::Update> schema_row_update(
    RowKind kind, std::string_view schema_table, std::string_view sql, std::string_view name,
    std::optional<std::string_view> tbl_name = std::nullopt);

VResult<void> rename_to(const qorda_parser::ast::Name& new_name, const AlterTarget& t,
                        translate::emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                        const translate::TranslateOptions& options);

// RENAME TO of a virtual table (`t.table` unset): the module renames its
// table first, and the new name is stored in lower case.
VResult<void> rename_virtual_to(const qorda_parser::ast::Name& new_name,
                                const std::shared_ptr<const schema::VirtualTable>& table,
                                const AlterTarget& t, vdbe::ProgramBuilder& program,
                                const translate::TranslateOptions& options);

VResult<void> drop_column(const qorda_parser::ast::Name& column, const AlterTarget& t,
                          translate::emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                          const translate::TranslateOptions& options);

// Reads every stored row of `table` (the table as altered), computes its
// generated columns and tests what `def` asks of column `pos`: its CHECK
// constraints and, when the column is NOT NULL, a value, halting with
// `null_code` and `null_text` at the first NULL. The table's other CHECKs
// are not tested: the rows passed them.
VResult<void> emit_column_row_checks(vdbe::ProgramBuilder& program, const AlterTarget& t,
                                     const schema::BTreeTable& table, std::size_t pos,
                                     const qorda_parser::ast::ColumnDefinition& def,
                                     translate::emitter::Resolver& resolver, std::size_t null_code,
                                     const std::string& null_text);

// RENAME COLUMN (`rename`, the definition holding only the new name) and
// ALTER COLUMN.
VResult<void> alter_column(const qorda_parser::ast::Name& old_name,
                           const qorda_parser::ast::ColumnDefinition& def, bool rename,
                           const AlterTarget& t, translate::emitter::Resolver& resolver,
                           vdbe::ProgramBuilder& program,
                           const translate::TranslateOptions& options);

}  // namespace qorda_core::alter::detail
