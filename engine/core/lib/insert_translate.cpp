#include "engine/core/lib/insert_translate.h"

#include <functional>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/select.h"

namespace qorda_core {

namespace ast = qorda_parser::ast;

namespace {

VarloError unsupported(std::string what) {
  return VarloError::parse("not supported yet: " + std::move(what));
}

bool is_rowid_name(std::string_view n) {
  return schema::eq_ignore_ascii_case(n, "rowid") || schema::eq_ignore_ascii_case(n, "_rowid_") ||
         schema::eq_ignore_ascii_case(n, "oid");
}

constexpr std::size_t kRowidTarget = static_cast<std::size_t>(-1);

}  // namespace

VResult<void> translate_insert(ast::Stmt::Insert& stmt, translate::emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options) {
  if (stmt.or_conflict) return ombry::err(unsupported("INSERT OR ..."));
  if (stmt.with) return ombry::err(unsupported("WITH in INSERT"));
  if (!stmt.body.is<ast::InsertBody::Select>()) return ombry::err(unsupported("DEFAULT VALUES"));
  auto& body = std::get<ast::InsertBody::Select>(stmt.body.node);
  if (body.upsert) return ombry::err(unsupported("ON CONFLICT"));
  if (!stmt.returning.empty()) return ombry::err(unsupported("RETURNING"));
  const schema::Schema& cat = resolver.schema();
  const std::string& name = stmt.tbl_name.name.value;
  auto table = cat.get_btree_table(name);
  if (!table || schema::eq_ignore_ascii_case(name, "sqlite_schema")) {
    return ombry::err(VarloError::parse("no such table: " + name));
  }
  ast::Select& select = body.select;
  const bool inline_values = select.body.compounds.empty() && !select.with &&
                             select.order_by.empty() && !select.limit &&
                             select.body.select.is<ast::OneSelect::Values>();
  const std::size_t ncol = table->columns.size();

  // Which table column each supplied value goes to.
  std::vector<std::size_t> targets;
  if (stmt.columns.empty()) {
    for (std::size_t i = 0; i < ncol; ++i)
      if (!table->columns[i].hidden()) targets.push_back(i);
  } else {
    for (const auto& c : stmt.columns) {
      if (auto found = table->get_column(c.value)) {
        targets.push_back(found->first);
      } else if (is_rowid_name(c.value)) {
        targets.push_back(kRowidTarget);
      } else {
        return ombry::err(VarloError::parse("table " + name + " has no column named " + c.value));
      }
    }
  }
  auto width_error = [&](std::size_t given) {
    return VarloError::parse("table " + name + " has " + std::to_string(targets.size()) +
                             " columns but " + std::to_string(given) + " values were supplied");
  };
  const std::vector<ast::ExprList>* rows = nullptr;
  if (inline_values) {
    rows = &std::get<ast::OneSelect::Values>(select.body.select.node).rows;
    for (const auto& row : *rows) {
      if (row.size() != targets.size()) {
        if (stmt.columns.empty()) return ombry::err(width_error(row.size()));
        return ombry::err(VarloError::parse(std::to_string(row.size()) + " values for " +
                                            std::to_string(targets.size()) + " columns"));
      }
    }
  }

  program.begin_write_on_database(0, cat.schema_version);
  const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(table));
  auto indexes = cat.get_indices(table->name);
  std::vector<std::size_t> index_cursors;
  for (const auto& idx : indexes) {
    index_cursors.push_back(program.alloc_cursor_id(vdbe::CursorType::btree_index(idx)));
  }
  auto open_target = [&] {
    program.emit_insn(
        vdbe::insn::OpenWrite{cursor, vdbe::RegisterOrLiteral::literal(table->root_page), 0});
    for (std::size_t x = 0; x < indexes.size(); ++x) {
      program.emit_insn(vdbe::insn::OpenWrite{
          index_cursors[x], vdbe::RegisterOrLiteral::literal(indexes[x]->root_page), 0});
    }
  };
  std::string affinities;
  for (const auto& c : table->columns) affinities += c.affinity().to_char();
  const std::optional<std::size_t> alias = table->rowid_alias_column();
  auto described = [&](const std::string& col) { return table->name + "." + col; };

  // One row: `value_of(k, reg)` puts the k-th supplied value into `reg`.
  auto emit_row =
      [&](const std::function<VResult<void>(std::size_t, std::size_t)>& value_of) -> VResult<void> {
    const std::size_t rowid_reg = program.alloc_register();
    const std::size_t base = program.alloc_registers(ncol);
    std::optional<std::size_t> explicit_rowid;
    std::vector<bool> given(ncol, false);
    for (std::size_t k = 0; k < targets.size(); ++k) {
      if (targets[k] == kRowidTarget) {
        explicit_rowid = k;
        continue;
      }
      TRY(value_of(k, base + targets[k]));
      given[targets[k]] = true;
    }
    for (std::size_t i = 0; i < ncol; ++i) {
      if (given[i]) continue;
      const auto& def = table->columns[i].default_value;
      if (def && !(alias && *alias == i)) {
        TRY(translate::translate_expr(program, nullptr, **def, base + i, resolver));
      } else {
        program.emit_insn(vdbe::insn::Null{base + i, std::nullopt});
      }
    }
    // The rowid: the INTEGER PRIMARY KEY (or rowid) value when given and
    // not NULL, else a new one.
    const bool has_key = explicit_rowid.has_value() || alias.has_value();
    if (explicit_rowid) {
      TRY(value_of(*explicit_rowid, rowid_reg));
    } else if (alias) {
      program.emit_insn(vdbe::insn::Copy{base + *alias, rowid_reg, 0});
    }
    const vdbe::BranchOffset done = program.allocate_label();
    if (has_key) {
      const vdbe::BranchOffset given_key = program.allocate_label();
      program.emit_insn(vdbe::insn::NotNull{rowid_reg, given_key});
      program.emit_insn(vdbe::insn::NewRowid{cursor, rowid_reg, 0});
      program.emit_insn(vdbe::insn::Goto{done});
      TRY(program.preassign_label_to_next_insn(given_key));
      program.emit_insn(vdbe::insn::MustBeInt{rowid_reg, std::nullopt});
      program.emit_insn(vdbe::insn::NotExists{cursor, rowid_reg, done});
      const std::string col = alias ? table->columns[*alias].name.value_or("rowid") : "rowid";
      program.emit_insn(vdbe::insn::Halt{1555, described(col), std::nullopt, std::nullopt});
    } else {
      program.emit_insn(vdbe::insn::NewRowid{cursor, rowid_reg, 0});
    }
    TRY(program.preassign_label_to_next_insn(done));
    if (alias) program.emit_insn(vdbe::insn::SoftNull{base + *alias});
    for (std::size_t i = 0; i < ncol; ++i) {
      const auto& c = table->columns[i];
      if (c.notnull() && !(alias && *alias == i)) {
        program.emit_insn(
            vdbe::insn::HaltIfNull{base + i, described(c.name ? *c.name : std::string()), 1299});
      }
    }
    program.emit_insn(vdbe::insn::Affinity{base, ncol, affinities});
    for (std::size_t x = 0; x < indexes.size(); ++x) {
      const auto& idx = *indexes[x];
      const std::size_t k = idx.columns.size();
      const std::size_t regs = program.alloc_registers(k + 1);
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t pos = idx.columns[j].pos_in_table;
        program.emit_insn(
            vdbe::insn::Copy{alias && *alias == pos ? rowid_reg : base + pos, regs + j, 0});
      }
      program.emit_insn(vdbe::insn::Copy{rowid_reg, regs + k, 0});
      const std::size_t rec = program.alloc_register();
      program.emit_insn(vdbe::insn::MakeRecord{
          static_cast<std::uint16_t>(regs), static_cast<std::uint16_t>(k + 1),
          static_cast<std::uint16_t>(rec), idx.name, std::nullopt});
      if (idx.unique) {
        const vdbe::BranchOffset ok = program.allocate_label();
        program.emit_insn(vdbe::insn::NoConflict{index_cursors[x], ok, regs, k});
        std::string cols;
        for (std::size_t j = 0; j < k; ++j)
          cols += (j ? ", " : "") + described(idx.columns[j].name);
        program.emit_insn(vdbe::insn::Halt{2067, cols, std::nullopt, std::nullopt});
        TRY(program.preassign_label_to_next_insn(ok));
      }
      program.emit_insn(vdbe::insn::IdxInsert{
          index_cursors[x], rec, regs, static_cast<std::uint16_t>(k + 1), vdbe::IdxInsertFlags{}});
    }
    const std::size_t record = program.alloc_register();
    program.emit_insn(
        vdbe::insn::MakeRecord{static_cast<std::uint16_t>(base), static_cast<std::uint16_t>(ncol),
                               static_cast<std::uint16_t>(record), std::nullopt, std::nullopt});
    program.emit_insn(vdbe::insn::Insert{cursor, rowid_reg, record,
                                         vdbe::InsertFlags{vdbe::InsertFlags::REQUIRE_SEEK},
                                         table->name});
    return {};
  };

  if (inline_values) {
    open_target();
    for (const auto& row : *rows) {
      TRY(emit_row([&](std::size_t k, std::size_t reg) -> VResult<void> {
        TRY(translate::translate_expr(program, nullptr, *row[k], reg, resolver));
        return {};
      }));
    }
    return {};
  }

  // Any other source runs as a coroutine that yields one row at a time.
  const std::size_t yield_reg = program.alloc_register();
  const vdbe::BranchOffset defined = program.allocate_label();
  const vdbe::BranchOffset body_start = program.allocate_label();
  program.emit_insn(vdbe::insn::InitCoroutine{yield_reg, defined, body_start});
  TRY(program.preassign_label_to_next_insn(body_start));
  translate::QueryDestination dest;
  dest.v =
      translate::QueryDestination::CoroutineYield{yield_reg, vdbe::BranchOffset::placeholder()};
  translate::TableReferences none;
  auto plan = TRY(translate::prepare_select_plan(std::move(select), resolver, program, none,
                                                 std::move(dest), options));
  const std::size_t width = plan.select_result_columns().size();
  if (width != targets.size()) return ombry::err(width_error(width));
  // A source that reads the target table is read to its end before the
  // first write, so the statement never sees its own rows.
  const bool buffered = plan.reads_table(0, table->name);
  TRY(translate::emit_select_plan(std::move(plan), resolver, program));
  const std::size_t first = program.result_cols_start_reg.value_or(yield_reg + 1);
  program.result_columns.clear();
  program.emit_insn(vdbe::insn::EndCoroutine{yield_reg});
  TRY(program.preassign_label_to_next_insn(defined));

  const vdbe::BranchOffset loop = program.allocate_label();
  const vdbe::BranchOffset exhausted = program.allocate_label();
  if (!buffered) {
    open_target();
    TRY(program.preassign_label_to_next_insn(loop));
    program.emit_insn(vdbe::insn::Yield{yield_reg, exhausted, 0, 0});
    TRY(emit_row([&](std::size_t k, std::size_t reg) -> VResult<void> {
      program.emit_insn(vdbe::insn::Copy{first + k, reg, 0});
      return {};
    }));
    program.emit_insn(vdbe::insn::Goto{loop});
    TRY(program.preassign_label_to_next_insn(exhausted));
    return {};
  }

  // Buffered: every source row goes into a sorter keyed by its arrival
  // number (so the rows come back in source order also after a spill to a
  // temporary file), which the row loop then walks.
  const std::size_t buffer = program.alloc_cursor_id(vdbe::CursorType::sorter());
  const std::size_t rows_cursor = program.alloc_cursor_id(vdbe::CursorType::pseudo(width + 1));
  const std::size_t seq = program.alloc_register();
  program.emit_insn(vdbe::insn::Integer{0, seq});
  program.emit_insn(
      vdbe::insn::SorterOpen{buffer, width + 1, {vdbe::SortKeySpec{}}, {std::nullopt}});
  TRY(program.preassign_label_to_next_insn(loop));
  program.emit_insn(vdbe::insn::Yield{yield_reg, exhausted, 0, 0});
  const std::size_t row = program.alloc_registers(width + 1);
  program.emit_insn(vdbe::insn::AddImm{seq, 1});
  program.emit_insn(vdbe::insn::Copy{seq, row, 0});
  if (width > 0) program.emit_insn(vdbe::insn::Copy{first, row + 1, width - 1});
  const std::size_t record = program.alloc_register();
  program.emit_insn(vdbe::insn::MakeRecord{TRY(vdbe::to_u16(row)), TRY(vdbe::to_u16(width + 1)),
                                           TRY(vdbe::to_u16(record)), std::nullopt, std::nullopt});
  program.emit_insn(vdbe::insn::SorterInsert{buffer, record});
  program.emit_insn(vdbe::insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(exhausted));
  open_target();
  const vdbe::BranchOffset walk = program.allocate_label();
  const vdbe::BranchOffset walked = program.allocate_label();
  const std::size_t content = program.alloc_register();
  program.emit_insn(vdbe::insn::OpenPseudo{rows_cursor, content, width + 1});
  program.emit_insn(vdbe::insn::SorterSort{buffer, walked});
  TRY(program.preassign_label_to_next_insn(walk));
  program.emit_insn(vdbe::insn::SorterData{buffer, content, rows_cursor});
  TRY(emit_row([&](std::size_t k, std::size_t reg) -> VResult<void> {
    program.emit_insn(vdbe::insn::Column{rows_cursor, k + 1, reg, std::nullopt});
    return {};
  }));
  program.emit_insn(vdbe::insn::SorterNext{buffer, walk});
  TRY(program.preassign_label_to_next_insn(walked));
  program.emit_insn(vdbe::insn::Close{buffer});
  return {};
}

}  // namespace qorda_core
