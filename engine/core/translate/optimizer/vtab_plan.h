// Access planning of a virtual table: the constraints handed to its best
// index (comparisons on its columns whose other side does not read the
// table), the answer of the module, built-in table or pragma, and the scan
// operation built from that answer with the arguments its filter receives.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/optimizer/constraints.h"
#include "engine/core/vtab/module.h"

namespace qorda_core::translate::optimizer {

// What a virtual table's best index chose after one join prefix.
struct ChosenVtabAccess {
  std::vector<vtab::ConstraintInfo> handed;
  qorda_ext::types::IndexInfo info;
};

// The constraint record of constraint `k` of the table, or none when it
// cannot be handed; usable when every table it reads is in `prefix`.
std::optional<vtab::ConstraintInfo> convert_to_vtab_constraint(const Constraint& c, std::size_t k,
                                                               std::size_t table_idx,
                                                               const BitSet& prefix);

// The table's best index after `prefix`; none when it cannot be read there
// (Constraint Violation). Other failing codes are extension errors.
VResult<std::optional<ChosenVtabAccess>> choose_vtab_access(const schema::VirtualTable& table,
                                                            std::span<const Constraint> constraints,
                                                            std::size_t table_idx,
                                                            const BitSet& prefix);

// The scan of the chosen access: the arguments in argument-position order;
// the WHERE terms of omitted constraints become consumed.
VResult<Operation> build_vtab_scan_op(std::vector<WhereTerm>& where_clause,
                                      std::span<const Constraint> constraints,
                                      const ChosenVtabAccess& chosen,
                                      const TableReferences& tables);

}  // namespace qorda_core::translate::optimizer
