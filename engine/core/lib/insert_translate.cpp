#include "engine/core/lib/insert_translate.h"

#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/expr/expr.h"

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
                               vdbe::ProgramBuilder& program, const translate::TranslateOptions&) {
  if (stmt.or_conflict) return ombry::err(unsupported("INSERT OR ..."));
  if (stmt.with) return ombry::err(unsupported("WITH in INSERT"));
  if (!stmt.body.is<ast::InsertBody::Select>()) return ombry::err(unsupported("DEFAULT VALUES"));
  const auto& body = std::get<ast::InsertBody::Select>(stmt.body.node);
  if (body.upsert) return ombry::err(unsupported("ON CONFLICT"));
  if (!stmt.returning.empty()) return ombry::err(unsupported("RETURNING"));
  const schema::Schema& cat = resolver.schema();
  const std::string& name = stmt.tbl_name.name.value;
  auto table = cat.get_btree_table(name);
  if (!table || schema::eq_ignore_ascii_case(name, "sqlite_schema")) {
    return ombry::err(VarloError::parse("no such table: " + name));
  }
  const ast::Select& select = body.select;
  if (!select.body.compounds.empty() || select.with || !select.order_by.empty() || select.limit ||
      !select.body.select.is<ast::OneSelect::Values>()) {
    return ombry::err(unsupported("INSERT ... SELECT"));
  }
  const auto& rows = std::get<ast::OneSelect::Values>(select.body.select.node).rows;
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
  for (const auto& row : rows) {
    if (row.size() != targets.size()) {
      if (stmt.columns.empty()) {
        return ombry::err(VarloError::parse("table " + name + " has " +
                                            std::to_string(targets.size()) + " columns but " +
                                            std::to_string(row.size()) + " values were supplied"));
      }
      return ombry::err(VarloError::parse(std::to_string(row.size()) + " values for " +
                                          std::to_string(targets.size()) + " columns"));
    }
  }

  program.begin_write_on_database(0, cat.schema_version);
  const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(table));
  program.emit_insn(
      vdbe::insn::OpenWrite{cursor, vdbe::RegisterOrLiteral::literal(table->root_page), 0});
  auto indexes = cat.get_indices(table->name);
  std::vector<std::size_t> index_cursors;
  for (const auto& idx : indexes) {
    index_cursors.push_back(program.alloc_cursor_id(vdbe::CursorType::btree_index(idx)));
    program.emit_insn(vdbe::insn::OpenWrite{index_cursors.back(),
                                            vdbe::RegisterOrLiteral::literal(idx->root_page), 0});
  }
  std::string affinities;
  for (const auto& c : table->columns) affinities += c.affinity().to_char();
  const std::optional<std::size_t> alias = table->rowid_alias_column();
  auto described = [&](const std::string& col) { return table->name + "." + col; };

  for (const auto& row : rows) {
    const std::size_t rowid_reg = program.alloc_register();
    const std::size_t base = program.alloc_registers(ncol);
    std::optional<std::size_t> explicit_rowid;
    std::vector<bool> given(ncol, false);
    for (std::size_t k = 0; k < targets.size(); ++k) {
      if (targets[k] == kRowidTarget) {
        explicit_rowid = k;
        continue;
      }
      TRY(translate::translate_expr(program, nullptr, *row[k], base + targets[k], resolver));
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
      TRY(translate::translate_expr(program, nullptr, *row[*explicit_rowid], rowid_reg, resolver));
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
  }
  return {};
}

}  // namespace qorda_core
