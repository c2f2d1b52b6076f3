#include "engine/core/vdbe/dml_context.h"

#include <string>

namespace qorda_core::vdbe {

DmlColumnContext DmlColumnContext::from_column_reg_mapping(std::span<const ColumnReg> mappings,
                                                           std::size_t rowid_reg) {
  DmlColumnContext c;
  Registers regs;
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const bool alias = mappings[i].column && mappings[i].column->is_rowid_alias();
    regs.regs.push_back(alias ? rowid_reg : mappings[i].reg);
    if (alias) c.rowid_alias_column = i;
  }
  c.columns = std::move(regs);
  return c;
}

DmlColumnContext DmlColumnContext::from_columns_and_registers(
    const std::vector<schema::Column>& columns, std::size_t start,
    std::span<const std::size_t> regs) {
  DmlColumnContext c;
  Registers out;
  for (std::size_t i = 0; start + i < columns.size() && i < regs.size(); ++i) {
    out.regs.push_back(regs[i]);
    if (columns[start + i].is_rowid_alias()) c.rowid_alias_column = i;
  }
  c.columns = std::move(out);
  return c;
}

DmlColumnContext DmlColumnContext::from_layout(schema::ColumnLayout layout, std::size_t start_reg,
                                               std::size_t rowid_reg,
                                               std::optional<std::size_t> rowid_alias_column) {
  DmlColumnContext c;
  c.rowid_alias_column = rowid_alias_column;
  c.columns = Layout{std::move(layout), start_reg, rowid_reg};
  return c;
}

VResult<std::size_t> DmlColumnContext::to_column_reg(std::size_t index) const {
  auto past = [&] {
    return VarloError::internal("column " + std::to_string(index) +
                                " is past the columns of the row being written");
  };
  if (const auto* r = std::get_if<Registers>(&columns)) {
    if (index >= r->regs.size()) return ombry::err(past());
    return r->regs[index];
  }
  const auto& l = std::get<Layout>(columns);
  if (rowid_alias_column && *rowid_alias_column == index) return l.rowid_reg;
  if (const auto* m = std::get_if<schema::ColumnLayout::Mapped>(&l.layout.v)) {
    if (index >= m->logical_to_physical.size()) return ombry::err(past());
  }
  return l.start_reg + l.layout.to_physical(index);
}

}  // namespace qorda_core::vdbe
