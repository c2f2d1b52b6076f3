#include "engine/core/translate/schema_rows.h"

namespace qorda_core::translate {

namespace insn = vdbe::insn;

VResult<void> emit_file_format_if_new(vdbe::ProgramBuilder& program, std::size_t db) {
  const std::size_t r_fmt = program.alloc_register();
  program.emit_insn(insn::ReadCookie{db, r_fmt, vdbe::Cookie::DatabaseFormat});
  const vdbe::BranchOffset formatted = program.allocate_label();
  program.emit_insn(insn::If{r_fmt, formatted, false});
  program.emit_insn(insn::SetCookie{db, vdbe::Cookie::DatabaseFormat, 4, 0});
  program.emit_insn(insn::SetCookie{db, vdbe::Cookie::DatabaseTextEncoding, 1, 0});
  return program.preassign_label_to_next_insn(formatted);
}

std::pair<std::size_t, std::size_t> emit_schema_row(vdbe::ProgramBuilder& program,
                                                    std::size_t cursor, std::string_view type,
                                                    std::string_view name,
                                                    std::string_view tbl_name, std::size_t root_reg,
                                                    const std::optional<std::string>& sql) {
  const std::size_t rowid = program.alloc_register();
  const std::size_t first = program.alloc_registers(5);
  const std::size_t record = program.alloc_register();
  program.emit_insn(insn::NewRowid{cursor, rowid, 0});
  program.emit_insn(insn::String8{std::string(type), first});
  program.emit_insn(insn::String8{std::string(name), first + 1});
  program.emit_insn(insn::String8{std::string(tbl_name), first + 2});
  program.emit_insn(insn::Copy{root_reg, first + 3, 0});
  if (sql) {
    program.emit_insn(insn::String8{*sql, first + 4});
  } else {
    program.emit_insn(insn::Null{first + 4, std::nullopt});
  }
  program.emit_insn(insn::MakeRecord{static_cast<std::uint16_t>(first), 5,
                                     static_cast<std::uint16_t>(record), std::nullopt,
                                     std::nullopt});
  // The cursor sits on the last row after NewRowid; the write seeks its own
  // key, so the new row lands after it.
  program.emit_insn(insn::Insert{
      cursor, rowid, record, vdbe::InsertFlags{vdbe::InsertFlags::REQUIRE_SEEK}, "sqlite_schema"});
  return {rowid, record};
}

VResult<void> emit_delete_rows_matching(vdbe::ProgramBuilder& program,
                                        const std::shared_ptr<const schema::BTreeTable>& table,
                                        std::size_t db, std::size_t column, std::string_view value,
                                        std::optional<std::string_view> type,
                                        const BeforeRowDelete& before_delete) {
  const std::size_t c = program.alloc_cursor_id(vdbe::CursorType::btree_table(table));
  const std::size_t want = program.alloc_register();
  program.emit_insn(insn::String8{std::string(value), want});
  std::size_t want_type = 0;
  if (type) {
    want_type = program.alloc_register();
    program.emit_insn(insn::String8{std::string(*type), want_type});
  }
  const std::size_t got = program.alloc_register();
  const std::size_t rowid = program.alloc_register();
  program.emit_insn(insn::OpenWrite{c, vdbe::RegisterOrLiteral::literal(table->root_page), db});
  const vdbe::BranchOffset loop = program.allocate_label();
  const vdbe::BranchOffset next = program.allocate_label();
  const vdbe::BranchOffset end = program.allocate_label();
  program.emit_insn(insn::Rewind{c, end});
  TRY(program.preassign_label_to_next_insn(loop));
  // Names written by other tools keep their letter case: compare folded.
  program.emit_insn(insn::Column{c, column, got, std::nullopt});
  // A NULL name (a table's own statistics row has no index) is no match.
  program.emit_insn(insn::Ne{want, got, next, vdbe::CmpInsFlags{}.with_jump_if_null(),
                             types::CollationSeq::nocase()});
  if (type) {
    program.emit_insn(insn::Column{c, 0, got, std::nullopt});
    program.emit_insn(
        insn::Ne{want_type, got, next, vdbe::CmpInsFlags{}.with_jump_if_null(), std::nullopt});
  }
  program.emit_insn(insn::RowId{c, rowid});
  if (before_delete) TRY(before_delete(c, rowid));
  program.emit_insn(insn::Delete{c, table->name, false});
  // The scan goes on after the deleted row.
  program.emit_insn(insn::SeekGT{false, c, rowid, 1, end});
  program.emit_insn(insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Next{c, loop});
  TRY(program.preassign_label_to_next_insn(end));
  program.emit_insn(insn::Close{c});
  return {};
}

}  // namespace qorda_core::translate
