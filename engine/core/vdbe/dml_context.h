// Where the columns of the row a statement is writing live, for
// expressions that name their own table's columns (generated columns,
// CHECK constraints, defaults): one register per column, or a column layout
// over a block of registers with the rowid in a register of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/table.h"

namespace qorda_core::vdbe {

struct DmlColumnContext {
  struct Registers {
    std::vector<std::size_t> regs;  // one per column, in column order
    bool operator==(const Registers&) const = default;
  };
  struct Layout {
    schema::ColumnLayout layout;
    std::size_t start_reg = 0;
    std::size_t rowid_reg = 0;
    bool operator==(const Layout&) const = default;
  };

  // The table's INTEGER PRIMARY KEY column, when it has one.
  std::optional<std::size_t> rowid_alias_column;
  std::variant<Registers, Layout> columns;

  // One INSERT mapping: a table column and the register holding its value.
  struct ColumnReg {
    const schema::Column* column = nullptr;
    std::size_t reg = 0;
  };
  // From INSERT's mappings in their order; the rowid-alias column takes the
  // rowid register instead of its own.
  static DmlColumnContext from_column_reg_mapping(std::span<const ColumnReg> mappings,
                                                  std::size_t rowid_reg);
  // From the table's columns from `start` on, walked together with `regs`
  // (UPDATE's new row).
  static DmlColumnContext from_columns_and_registers(const std::vector<schema::Column>& columns,
                                                     std::size_t start,
                                                     std::span<const std::size_t> regs);
  static DmlColumnContext from_layout(schema::ColumnLayout layout, std::size_t start_reg,
                                      std::size_t rowid_reg,
                                      std::optional<std::size_t> rowid_alias_column);

  // The register of column `index`; an index past the columns is an
  // internal error.
  VResult<std::size_t> to_column_reg(std::size_t index) const;

  bool operator==(const DmlColumnContext&) const = default;
};

}  // namespace qorda_core::vdbe
