#include "engine/core/translate/cdc_translate.h"

#include <string>

#include "engine/core/functions/functions.h"
#include "engine/core/schema/ident.h"

namespace qorda_core {

namespace insn = vdbe::insn;

namespace {

// Change rows keep last_insert_rowid and count in total_changes only; the
// write seeks its own key.
constexpr std::uint8_t kCdcInsertFlags = vdbe::InsertFlags::KEEP_LAST_ROWID |
                                         vdbe::InsertFlags::TOTAL_ONLY |
                                         vdbe::InsertFlags::REQUIRE_SEEK;

// The columns an image holds: every column that is not generated.
std::vector<std::size_t> cdc_image_columns(const schema::BTreeTable& table) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (!table.columns[i].is_generated()) out.push_back(i);
  }
  return out;
}

// One affinity letter per image column; a STRICT table's ANY column keeps
// every value as it is (blob affinity).
std::string cdc_affinity_string(const schema::BTreeTable& table,
                                const std::vector<std::size_t>& columns) {
  std::string out;
  for (std::size_t i : columns) {
    out += table.columns[i].affinity_with_strict(table.is_strict).to_char();
  }
  return out;
}

VResult<std::shared_ptr<const vdbe::ScalarFunction>> cdc_function(std::string_view name,
                                                                  std::size_t argc) {
  auto f = functions::lookup_scalar(name, argc);
  if (!f.ok() || !f.value())
    return ombry::err(VarloError::parse("no function " + std::string(name)));
  return std::move(f).value();
}

VResult<std::size_t> cdc_make_image(vdbe::ProgramBuilder& program, const schema::BTreeTable& table,
                                    const std::vector<std::size_t>& columns, std::size_t first) {
  const std::size_t rec = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(first)), TRY(vdbe::to_u16(columns.size())),
                                     TRY(vdbe::to_u16(rec)), std::nullopt,
                                     cdc_affinity_string(table, columns)});
  return rec;
}

}  // namespace

VResult<std::optional<CdcTarget>> prepare_cdc_if_necessary(
    vdbe::ProgramBuilder& program, const schema::Schema& main,
    std::optional<std::string_view> changed_table) {
  const auto& info = program.capture_data_changes;
  if (!info) return std::optional<CdcTarget>();
  if (changed_table && (*changed_table == info->table || *changed_table == vdbe::kCdcVersionTable))
    return std::optional<CdcTarget>();
  auto table = main.get_btree_table(schema::Schema::normalize_table_lookup_name(info->table));
  const auto entry = main.get_table(schema::Schema::normalize_table_lookup_name(info->table));
  if (!table || !entry || entry->virtual_table()) {
    return ombry::err(VarloError::parse("no such table: " + info->table));
  }
  CdcTarget target;
  target.cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(table));
  target.table = table;
  // The change rows live in main, whichever database the statement writes.
  program.begin_write_on_database(0, main.schema_version);
  program.emit_insn(insn::OpenWrite{
      target.cursor, vdbe::RegisterOrLiteral::literal(static_cast<std::int64_t>(table->root_page)),
      0});
  return std::optional<CdcTarget>(std::move(target));
}

VResult<std::size_t> emit_cdc_full_record(vdbe::ProgramBuilder& program,
                                          const schema::BTreeTable& table, std::size_t cursor,
                                          std::size_t rowid_reg) {
  const auto columns = cdc_image_columns(table);
  const std::size_t first = program.alloc_registers(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const std::size_t i = columns[j];
    if (table.columns[i].is_rowid_alias()) {
      program.emit_insn(insn::Copy{rowid_reg, first + j, 0});
    } else {
      TRY(program.emit_column_or_rowid(cursor, i, first + j));
    }
  }
  return cdc_make_image(program, table, columns, first);
}

VResult<std::size_t> emit_cdc_patch_record(vdbe::ProgramBuilder& program,
                                           const schema::BTreeTable& table,
                                           const dml::RowRegisters& row) {
  const auto columns = cdc_image_columns(table);
  const std::size_t first = program.alloc_registers(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const std::size_t i = columns[j];
    const std::size_t src = table.columns[i].is_rowid_alias() ? row.rowid_reg : row.base + i;
    program.emit_insn(insn::Copy{src, first + j, 0});
  }
  return cdc_make_image(program, table, columns, first);
}

VResult<void> emit_cdc_change_id(vdbe::ProgramBuilder& program, translate::emitter::Resolver&,
                                 std::size_t cdc_cursor, std::size_t dest) {
  // Without a multi-version store the change id is the next rowid.
  program.emit_insn(insn::NewRowid{cdc_cursor, dest, 0});
  return {};
}

VResult<void> emit_cdc_insns(vdbe::ProgramBuilder& program, translate::emitter::Resolver& resolver,
                             CdcChange change, std::size_t cdc_cursor, std::size_t rowid_reg,
                             std::optional<std::size_t> before, std::optional<std::size_t> after,
                             std::optional<std::size_t> updates, std::string_view table_name) {
  const auto& info = program.capture_data_changes;
  if (!info) return ombry::err(VarloError::internal("cdc info not set"));
  const bool v2 = info->layout() == vdbe::CdcVersion::V2;
  const std::size_t width = v2 ? 9 : 8;
  const std::size_t r = program.alloc_registers(width);
  const std::size_t off = v2 ? 1 : 0;
  program.emit_insn(insn::Null{r, std::nullopt});
  program.mark_last_insn_constant();
  auto unixepoch = TRY(cdc_function("unixepoch", 0));
  program.emit_insn(insn::Function{0, 0, r + 1, vdbe::FuncCtx{std::move(unixepoch), 0}});
  std::size_t key = 0;
  if (v2) {
    key = program.alloc_register();
    TRY(emit_cdc_change_id(program, resolver, cdc_cursor, key));
    auto txn_id = TRY(cdc_function("conn_txn_id", 1));
    program.emit_insn(insn::Function{0, key, r + 2, vdbe::FuncCtx{std::move(txn_id), 1}});
  }
  const std::int64_t type = change == CdcChange::Insert ? 1 : change == CdcChange::Update ? 0 : -1;
  program.emit_insn(insn::Integer{type, r + 2 + off});
  program.mark_last_insn_constant();
  program.emit_insn(insn::String8{std::string(table_name), r + 3 + off});
  program.mark_last_insn_constant();
  program.emit_insn(insn::Copy{rowid_reg, r + 4 + off, 0});
  const std::optional<std::size_t> images[] = {before, after, updates};
  for (std::size_t j = 0; j < 3; ++j) {
    if (images[j]) {
      program.emit_insn(insn::Copy{*images[j], r + 5 + off + j, 0});
    } else {
      program.emit_insn(insn::Null{r + 5 + off + j, std::nullopt});
      program.mark_last_insn_constant();
    }
  }
  if (!v2) {
    key = program.alloc_register();
    program.emit_insn(insn::NewRowid{cdc_cursor, key, 0});
  }
  const std::size_t rec = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(r)), TRY(vdbe::to_u16(width)),
                                     TRY(vdbe::to_u16(rec)), std::nullopt, std::nullopt});
  program.emit_insn(insn::Insert{cdc_cursor, key, rec, vdbe::InsertFlags{kCdcInsertFlags}, ""});
  return {};
}

VResult<void> emit_cdc_commit_insns(vdbe::ProgramBuilder& program,
                                    translate::emitter::Resolver& resolver,
                                    std::size_t cdc_cursor) {
  const std::size_t r = program.alloc_registers(9);
  program.emit_insn(insn::Null{r, std::nullopt});
  program.mark_last_insn_constant();
  auto unixepoch = TRY(cdc_function("unixepoch", 0));
  program.emit_insn(insn::Function{0, 0, r + 1, vdbe::FuncCtx{std::move(unixepoch), 0}});
  const std::size_t t = program.alloc_register();
  program.emit_insn(insn::Integer{-1, t});
  auto txn_id = TRY(cdc_function("conn_txn_id", 1));
  program.emit_insn(insn::Function{0, t, r + 2, vdbe::FuncCtx{std::move(txn_id), 1}});
  program.emit_insn(insn::Integer{2, r + 3});
  program.mark_last_insn_constant();
  program.emit_insn(insn::Null{r + 4, r + 8});
  program.mark_last_insn_constant();
  const std::size_t k = program.alloc_register();
  TRY(emit_cdc_change_id(program, resolver, cdc_cursor, k));
  const std::size_t rec = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(r)), 9, TRY(vdbe::to_u16(rec)), std::nullopt,
                                     std::nullopt});
  program.emit_insn(insn::Insert{cdc_cursor, k, rec, vdbe::InsertFlags{kCdcInsertFlags}, ""});
  return {};
}

VResult<void> emit_cdc_autocommit_commit(vdbe::ProgramBuilder& program,
                                         translate::emitter::Resolver& resolver,
                                         std::size_t cdc_cursor) {
  const auto& info = program.capture_data_changes;
  if (!info || info->layout() != vdbe::CdcVersion::V2) return {};
  // A foreign-key action's rows belong to the statement that ran it, whose
  // own end writes the commit row.
  if (program.flags.is_subprogram) return {};
  auto autocommit = TRY(cdc_function("is_autocommit", 0));
  const std::size_t a = program.alloc_register();
  program.emit_insn(insn::Function{0, 0, a, vdbe::FuncCtx{std::move(autocommit), 0}});
  const vdbe::BranchOffset skip = program.allocate_label();
  program.emit_insn(insn::IfNot{a, skip, true});
  TRY(emit_cdc_commit_insns(program, resolver, cdc_cursor));
  TRY(program.preassign_label_to_next_insn(skip));
  return {};
}

VResult<std::optional<CdcCapture>> CdcCapture::open(vdbe::ProgramBuilder& program,
                                                    translate::emitter::Resolver& resolver,
                                                    const schema::BTreeTable& table) {
  if (!program.capture_data_changes) return std::optional<CdcCapture>();
  auto target = TRY(prepare_cdc_if_necessary(program, resolver.schema(), table.name));
  if (!target) return std::optional<CdcCapture>();
  if (!table.has_rowid) {
    return ombry::err(VarloError::parse("CDC on WITHOUT ROWID tables is not supported"));
  }
  return std::optional<CdcCapture>(CdcCapture{std::move(*target), *program.capture_data_changes});
}

VResult<void> CdcCapture::emit_delete(vdbe::ProgramBuilder& program,
                                      translate::emitter::Resolver& resolver,
                                      const schema::BTreeTable& table, std::size_t cursor,
                                      std::size_t rowid_reg) const {
  std::optional<std::size_t> before;
  if (info.has_before()) before = TRY(emit_cdc_full_record(program, table, cursor, rowid_reg));
  return emit_cdc_insns(program, resolver, CdcChange::Delete, target.cursor, rowid_reg, before,
                        std::nullopt, std::nullopt, table.name);
}

VResult<void> CdcCapture::emit_insert(vdbe::ProgramBuilder& program,
                                      translate::emitter::Resolver& resolver,
                                      const schema::BTreeTable& table,
                                      const dml::RowRegisters& row) const {
  std::optional<std::size_t> after;
  if (info.has_after()) after = TRY(emit_cdc_patch_record(program, table, row));
  return emit_cdc_insns(program, resolver, CdcChange::Insert, target.cursor, row.rowid_reg,
                        std::nullopt, after, std::nullopt, table.name);
}

VResult<std::optional<CdcSchemaCapture>> CdcSchemaCapture::open(
    vdbe::ProgramBuilder& program, translate::emitter::Resolver& resolver) {
  if (!program.capture_data_changes) return std::optional<CdcSchemaCapture>();
  auto target = TRY(prepare_cdc_if_necessary(program, resolver.schema(), "sqlite_schema"));
  if (!target) return std::optional<CdcSchemaCapture>();
  return std::optional<CdcSchemaCapture>(
      CdcSchemaCapture{std::move(*target), *program.capture_data_changes, &resolver});
}

VResult<void> CdcSchemaCapture::emit_insert(vdbe::ProgramBuilder& program, std::size_t rowid_reg,
                                            std::size_t record_reg) const {
  std::optional<std::size_t> after;
  if (info.has_after()) after = record_reg;
  return emit_cdc_insns(program, *resolver, CdcChange::Insert, target.cursor, rowid_reg,
                        std::nullopt, after, std::nullopt, "sqlite_schema");
}

VResult<void> CdcSchemaCapture::emit_delete(vdbe::ProgramBuilder& program,
                                            const schema::BTreeTable& schema_table,
                                            std::size_t cursor, std::size_t rowid_reg) const {
  std::optional<std::size_t> before;
  if (info.has_before()) {
    before = TRY(emit_cdc_full_record(program, schema_table, cursor, rowid_reg));
  }
  return emit_cdc_insns(program, *resolver, CdcChange::Delete, target.cursor, rowid_reg, before,
                        std::nullopt, std::nullopt, "sqlite_schema");
}

VResult<void> CdcSchemaCapture::finish(vdbe::ProgramBuilder& program) const {
  return emit_cdc_autocommit_commit(program, *resolver, target.cursor);
}

}  // namespace qorda_core
