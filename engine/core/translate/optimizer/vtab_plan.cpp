#include "engine/core/translate/optimizer/vtab_plan.h"

#include <mutex>
#include <shared_mutex>

namespace qorda_core::translate::optimizer {

namespace {

namespace ext = qorda_ext::types;

std::optional<std::uint8_t> vtab_op_code(ast::Operator op) {
  switch (op) {
    case ast::Operator::Equals:
      return vtab::kConstraintOpEq;
    case ast::Operator::Less:
      return vtab::kConstraintOpLt;
    case ast::Operator::LessEquals:
      return vtab::kConstraintOpLe;
    case ast::Operator::Greater:
      return vtab::kConstraintOpGt;
    case ast::Operator::GreaterEquals:
      return vtab::kConstraintOpGe;
    case ast::Operator::NotEquals:
      return vtab::kConstraintOpNe;
    default:
      return std::nullopt;
  }
}

// A pragma function takes its argument and schema from equalities on its
// two hidden columns, in that order.
VResult<vtab::BestIndexResult> pragma_best_index(const schema::PragmaVirtualTable& p,
                                                 std::span<const vtab::ConstraintInfo> handed) {
  ext::IndexInfo info;
  info.constraint_usages.resize(handed.size());
  std::optional<std::size_t> arg, schema_name;
  for (std::size_t i = 0; i < handed.size(); ++i) {
    const auto& c = handed[i];
    if (c.op != vtab::kConstraintOpEq ||
        static_cast<std::size_t>(c.column_index) < p.visible_column_count) {
      continue;
    }
    const std::size_t h = static_cast<std::size_t>(c.column_index) - p.visible_column_count;
    if (h > 1) {
      return ombry::err(VarloError::internal(
          "internal error: entered unreachable code: Unexpected hidden column index: " +
          std::to_string(h)));
    }
    if (!c.usable) return vtab::BestIndexResult{ext::ResultCode::ConstraintViolation};
    (h == 0 ? arg : schema_name) = i;
  }
  if (arg) info.constraint_usages[*arg] = ext::ConstraintUsage{1, 1, true};
  if (schema_name) {
    info.constraint_usages[*schema_name] = ext::ConstraintUsage{1, arg ? 2u : 1u, true};
  }
  return vtab::BestIndexResult{std::move(info)};
}

}  // namespace

std::optional<vtab::ConstraintInfo> convert_to_vtab_constraint(const Constraint& c, std::size_t k,
                                                               std::size_t table_idx,
                                                               const BitSet& prefix) {
  if (!c.table_col_pos) return std::nullopt;
  if (c.lhs_mask.get(table_idx)) return std::nullopt;
  if (c.op.kind != ConstraintOperator::Kind::AstNativeOperator) return std::nullopt;
  const auto code = vtab_op_code(c.op.op);
  if (!code) return std::nullopt;
  const bool usable = c.lhs_mask.is_subset_of(prefix);
  return vtab::ConstraintInfo{static_cast<std::int32_t>(*c.table_col_pos), *code, usable,
                              static_cast<std::uint32_t>(k)};
}

VResult<std::optional<ChosenVtabAccess>> choose_vtab_access(const schema::VirtualTable& table,
                                                            std::span<const Constraint> constraints,
                                                            std::size_t table_idx,
                                                            const BitSet& prefix) {
  ChosenVtabAccess out;
  for (std::size_t k = 0; k < constraints.size(); ++k) {
    if (auto c = convert_to_vtab_constraint(constraints[k], k, table_idx, prefix)) {
      out.handed.push_back(*c);
    }
  }
  vtab::BestIndexResult answer{ext::ResultCode::Error};
  if (const auto* p = table.pragma()) {
    answer = TRY(pragma_best_index(*p, out.handed));
  } else if (const auto* in = table.internal()) {
    std::shared_lock lock(in->lock);
    answer = in->table->best_index(out.handed, {});
  } else if (const auto* x = table.external(); x && x->implementation) {
    auto best = vtab::callback_as<vtab::BestIdxFn>(x->implementation->best_idx);
    if (!best)
      return ombry::err(
          VarloError::extension(std::string(ext::result_code_text(ext::ResultCode::Error))));
    auto got =
        ext::IndexInfo::from_ffi(best(out.handed.empty() ? nullptr : out.handed.data(),
                                      static_cast<std::int32_t>(out.handed.size()), nullptr, 0));
    if (auto* code = std::get_if<ext::ResultCode>(&got)) {
      answer = *code;
    } else {
      answer = std::move(std::get<ext::IndexInfo>(got));
    }
  }
  if (auto* code = std::get_if<ext::ResultCode>(&answer)) {
    if (*code == ext::ResultCode::ConstraintViolation) return std::optional<ChosenVtabAccess>{};
    return ombry::err(VarloError::extension(std::string(ext::result_code_text(*code))));
  }
  out.info = std::move(std::get<ext::IndexInfo>(answer));
  return std::optional<ChosenVtabAccess>{std::move(out)};
}

VResult<Operation> build_vtab_scan_op(std::vector<WhereTerm>& where_clause,
                                      std::span<const Constraint> constraints,
                                      const ChosenVtabAccess& chosen,
                                      const TableReferences& tables) {
  const auto& usages = chosen.info.constraint_usages;
  const std::size_t n = chosen.handed.size();
  if (usages.size() != n) {
    return ombry::err(VarloError::extension("Constraint usage count mismatch (expected " +
                                            std::to_string(n) + ", got " +
                                            std::to_string(usages.size()) + ")"));
  }
  std::vector<std::optional<ast::Box<ast::Expr>>> slots(n);
  std::size_t assigned = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& u = usages[i];
    if (!u.has_argv_index) continue;
    const std::uint32_t p = u.argv_index;
    if (p < 1 || p > n) {
      return ombry::err(VarloError::extension("argv_index " + std::to_string(p) +
                                              " is out of valid range [1.." + std::to_string(n) +
                                              "]"));
    }
    if (slots[p - 1]) {
      return ombry::err(VarloError::extension("duplicate argv_index " + std::to_string(p)));
    }
    const std::size_t link = chosen.handed[i].plan_info;
    if (link >= constraints.size()) {
      return ombry::err(VarloError::internal("virtual-table constraint link out of range"));
    }
    const Constraint& c = constraints[link];
    if (c.where_clause_pos.first >= where_clause.size()) {
      return ombry::err(VarloError::internal("WHERE term position out of range"));
    }
    if (u.omit) where_clause[c.where_clause_pos.first].consumed = true;
    auto ce = TRY(get_constraining_expr(c, where_clause, tables));
    slots[p - 1] = std::move(ce.expr);
    ++assigned;
  }
  Scan::VirtualTable scan;
  scan.idx_num = chosen.info.idx_num;
  scan.idx_str = chosen.info.idx_str;
  for (std::size_t j = 0; j < assigned; ++j) {
    if (!slots[j]) {
      return ombry::err(VarloError::extension(
          "argv_index values must form contiguous sequence starting from 1, missing index " +
          std::to_string(j + 1)));
    }
    scan.constraints.push_back(std::move(*slots[j]));
  }
  return Operation{Scan{std::move(scan)}};
}

}  // namespace qorda_core::translate::optimizer
