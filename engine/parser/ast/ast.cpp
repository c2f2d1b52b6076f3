// Out-of-line members of the large syntax-tree variants: defined once here
// instead of in every file that copies, moves, drops or compares a tree.
#include "engine/parser/ast/ast.h"

namespace qorda_parser::ast {

#define AST_VARIANT_MEMBERS(Self)                   \
  Self::Self(const Self&) = default;                \
  Self::Self(Self&&) noexcept = default;            \
  Self& Self::operator=(const Self&) = default;     \
  Self& Self::operator=(Self&&) noexcept = default; \
  Self::~Self() = default;                          \
  bool Self::operator==(const Self&) const = default;

AST_VARIANT_MEMBERS(Expr)
AST_VARIANT_MEMBERS(Stmt)
AST_VARIANT_MEMBERS(OneSelect)
AST_VARIANT_MEMBERS(SelectTable)
AST_VARIANT_MEMBERS(ColumnConstraint)

#undef AST_VARIANT_MEMBERS

}  // namespace qorda_parser::ast

// A long IN list or VALUES row holds one node per item: keep a node as small
// as its in-place alternatives (a literal, a name, a column reference).
static_assert(sizeof(qorda_parser::ast::Expr) <= 48);
