// Emission shared by the statements that change the schema table: the
// file format of a new database, one schema row, and the deletion of the
// rows that name an object.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate {

// A database whose format cookie is still 0 gets format 4 and UTF-8 with
// its first object.
VResult<void> emit_file_format_if_new(vdbe::ProgramBuilder& program, std::size_t db);

// Appends the row (type, name, tbl_name, the root page in `root_reg`, sql
// or NULL) through the open schema-table cursor; its rowid and record
// registers.
std::pair<std::size_t, std::size_t> emit_schema_row(vdbe::ProgramBuilder& program,
                                                    std::size_t cursor, std::string_view type,
                                                    std::string_view name,
                                                    std::string_view tbl_name, std::size_t root_reg,
                                                    const std::optional<std::string>& sql);

// Called with the cursor and the rowid register of each row about to go.
using BeforeRowDelete = std::function<VResult<void>(std::size_t cursor, std::size_t rowid)>;

// Deletes every row of `table` (in database `db`) whose column `column`
// equals `value` under ASCII case folding and, when `type` is given, whose
// first column is `type`.
VResult<void> emit_delete_rows_matching(vdbe::ProgramBuilder& program,
                                        const std::shared_ptr<const schema::BTreeTable>& table,
                                        std::size_t db, std::size_t column, std::string_view value,
                                        std::optional<std::string_view> type,
                                        const BeforeRowDelete& before_delete = {});

}  // namespace qorda_core::translate
