// Column registers of the row being written: INSERT mappings, UPDATE's
// register walk and the layout form over virtual generated columns.
#include <gtest/gtest.h>

#include "engine/core/vdbe/dml_context.h"

namespace qorda_core::vdbe {
namespace {

schema::Column dmlctx_column(bool rowid_alias) {
  schema::Column c;
  if (rowid_alias) c.raw |= 2u;
  return c;
}

TEST(DmlColumnContext, InsertMappingPutsTheRowidRegisterUnderTheAliasColumn) {
  // t(id INTEGER PRIMARY KEY, a, b) with registers 5, 6, 7 and rowid in 9.
  const schema::Column id = dmlctx_column(true), a = dmlctx_column(false), b = dmlctx_column(false);
  const DmlColumnContext::ColumnReg map[] = {{&id, 5}, {&a, 6}, {&b, 7}};
  auto c = DmlColumnContext::from_column_reg_mapping(map, 9);
  EXPECT_EQ(c.rowid_alias_column, std::optional<std::size_t>(0));
  EXPECT_EQ(c.to_column_reg(0).value(), 9u);
  EXPECT_EQ(c.to_column_reg(1).value(), 6u);
  EXPECT_EQ(c.to_column_reg(2).value(), 7u);
  EXPECT_FALSE(c.to_column_reg(3).ok());

  const DmlColumnContext::ColumnReg plain[] = {{&a, 6}, {&b, 7}};
  auto p = DmlColumnContext::from_column_reg_mapping(plain, 9);
  EXPECT_EQ(p.rowid_alias_column, std::nullopt);
  EXPECT_EQ(p.to_column_reg(0).value(), 6u);
  EXPECT_EQ(p.to_column_reg(1).value(), 7u);
}

TEST(DmlColumnContext, UpdateWalkCountsFromItsStart) {
  const std::vector<schema::Column> cols = {dmlctx_column(false), dmlctx_column(true),
                                            dmlctx_column(false)};
  const std::size_t regs[] = {20, 21};
  auto c = DmlColumnContext::from_columns_and_registers(cols, 1, regs);
  EXPECT_EQ(c.rowid_alias_column, std::optional<std::size_t>(0));
  EXPECT_EQ(c.to_column_reg(0).value(), 20u);
  EXPECT_EQ(c.to_column_reg(1).value(), 21u);
  EXPECT_FALSE(c.to_column_reg(2).ok());
}

TEST(DmlColumnContext, LayoutSkipsVirtualColumnsAndSendsTheAliasToTheRowid) {
  // t(a, v, b) with v virtual: a in 10, b in 11.
  schema::ColumnLayout mapped{schema::ColumnLayout::Mapped{{0, 0, 1}, 2}};
  auto c = DmlColumnContext::from_layout(mapped, 10, 30, std::nullopt);
  EXPECT_EQ(c.to_column_reg(0).value(), 10u);
  EXPECT_EQ(c.to_column_reg(2).value(), 11u);
  EXPECT_FALSE(c.to_column_reg(3).ok());

  auto alias = DmlColumnContext::from_layout(mapped, 10, 30, 2);
  EXPECT_EQ(alias.to_column_reg(2).value(), 30u);

  auto identity = DmlColumnContext::from_layout(
      schema::ColumnLayout{schema::ColumnLayout::Identity{3}}, 4, 9, std::nullopt);
  EXPECT_EQ(identity.to_column_reg(2).value(), 6u);
}

}  // namespace
}  // namespace qorda_core::vdbe
