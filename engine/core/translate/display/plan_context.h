// PlanContext: prints bound column references under the names the query
// used, for naming result columns that have neither an alias nor a name of
// their own. It borrows the table references and changes nothing; a
// reference it cannot resolve prints as the blank context would (t<n>, c<n>).
// Names are written as they are, without quoting.
#pragma once

#include <span>
#include <string>

#include "engine/core/translate/plan/plan.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::translate::display {

using translate::TableReferences;

class PlanContext final : public qorda_parser::ast::fmt::SqlPrintContext {
 public:
  explicit PlanContext(std::span<const TableReferences> references) : references_(references) {}

  std::string table_display_name(qorda_parser::ast::TableInternalId table) const override;
  std::string column_display_name(qorda_parser::ast::TableInternalId table,
                                  std::size_t column) const override;

 private:
  struct Found {
    const std::string* identifier = nullptr;
    const schema::Table* table = nullptr;
  };
  Found find(qorda_parser::ast::TableInternalId id) const;

  std::span<const TableReferences> references_;
};

// The name of an unaliased result column: its expression printed under the
// plan context.
std::string result_column_name(const qorda_parser::ast::Expr& expr,
                               std::span<const TableReferences> references);

}  // namespace qorda_core::translate::display
