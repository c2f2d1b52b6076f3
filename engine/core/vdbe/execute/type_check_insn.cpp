// TypeCheck: the declared column types of a STRICT table enforced on a row
// about to be written. Each value is first converted by its column's
// affinity (in place, as it will be stored), then must be of the class the
// basic type names; other type names take any value.
#include <string>

#include "engine/core/schema/table.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

bool type_is(std::string_view declared, std::string_view basic) {
  if (declared.size() != basic.size()) return false;
  for (std::size_t i = 0; i < declared.size(); ++i) {
    char c = declared[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != basic[i]) return false;
  }
  return true;
}

std::string class_name(const types::ValueRef& v) {
  if (v.is_integer()) return "INT";
  if (v.is_float()) return "REAL";
  if (v.is_text()) return "TEXT";
  return "BLOB";
}

}  // namespace

VResult<InsnFunctionStepResult> op_type_check(const Program&, ProgramState& state, const Insn& i,
                                              const std::shared_ptr<storage::Pager>&) {
  const auto* k = TRY(insn_of<insn::TypeCheck>(i));
  const schema::BTreeTable* table = k->table_reference.get();
  if (!table || !table->is_strict) {
    return ombry::err(VarloError::internal("TypeCheck on a table that is not STRICT"));
  }
  const std::size_t n = std::min(k->count, table->columns.size());
  TRY(state.check_range(k->start_reg, n));
  for (std::size_t c = 0; c < n; ++c) {
    const schema::Column& col = table->columns[c];
    Register& r = state.registers[k->start_reg + c];
    const std::string name = col.name.value_or("");
    const types::ValueRef before = TRY(r.get_value());
    if (before.is_null()) {
      if (col.primary_key() && !col.is_rowid_alias()) {
        return ombry::err(VarloError::constraint("NOT NULL constraint failed: " + table->name +
                                                 "." + name + " (19)"));
      }
      continue;
    }
    // An array column's elements are checked when the array is encoded.
    if (col.array_dimensions() != 0) continue;
    const std::string_view ty = col.ty_str;
    bool (*wanted)(const types::ValueRef&) = nullptr;
    if (type_is(ty, "INT") || type_is(ty, "INTEGER")) {
      wanted = [](const types::ValueRef& v) { return v.is_integer(); };
    } else if (type_is(ty, "REAL")) {
      wanted = [](const types::ValueRef& v) { return v.is_float(); };
    } else if (type_is(ty, "TEXT")) {
      wanted = [](const types::ValueRef& v) { return v.is_text(); };
    } else if (type_is(ty, "BLOB")) {
      wanted = [](const types::ValueRef& v) { return v.is_blob(); };
    }
    // ANY, custom and array types keep the value as it is.
    if (!wanted) continue;
    apply_affinity_char(r, col.affinity());
    const types::ValueRef after = TRY(r.get_value());
    if (!wanted(after)) {
      return ombry::err(VarloError::constraint("cannot store " + class_name(after) + " value in " +
                                               std::string(ty) + " column " + table->name + "." +
                                               name + " (19)"));
    }
  }
  return advance(state);
}

}  // namespace qorda_core::vdbe
