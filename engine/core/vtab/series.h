// The generate_series table-valued function as a read-only module: columns
// value, then the hidden start, stop and step that the function's
// arguments constrain. Its callbacks are plain C functions that report
// through result codes only; the engine drives them like any module's.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/core/vtab/module.h"

namespace qorda_core::vtab {

// The module record "generate_series" (read only), shared.
const std::shared_ptr<const ext::VTabModuleImpl>& generate_series_module();

}  // namespace qorda_core::vtab

// Plain C linkage; the records returned are C-layout.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
extern "C" {
qorda_ext::types::VTabCreateResult create_GenerateSeriesVTabModule(
    const qorda_ext::types::Value* args, std::int32_t argc);
void* open_GenerateSeriesVTabModule(void* table, void* conn);
qorda_ext::types::ResultCode close_GenerateSeriesVTabModule(void* cursor);
qorda_ext::types::ResultCode filter_GenerateSeriesVTabModule(void* cursor, std::int32_t argc,
                                                             const qorda_ext::types::Value* argv,
                                                             const char* idx_str,
                                                             std::int32_t idx_num);
qorda_ext::types::Value column_GenerateSeriesVTabModule(void* cursor, std::uint32_t column);
qorda_ext::types::ResultCode next_GenerateSeriesVTabModule(void* cursor);
bool eof_GenerateSeriesVTabModule(void* cursor);
qorda_ext::types::ResultCode update_GenerateSeriesVTabModule(void* table, std::int32_t argc,
                                                             const qorda_ext::types::Value* argv,
                                                             std::int64_t* rowid_out);
std::int64_t rowid_GenerateSeriesVTabModule(void* cursor);
qorda_ext::types::ResultCode destroy_GenerateSeriesVTabModule(void* table);
qorda_ext::types::ExtIndexInfo best_idx_GenerateSeriesVTabModule(
    const qorda_core::vtab::ConstraintInfo* constraints, std::int32_t count,
    const qorda_core::vtab::OrderByInfo* order_by, std::int32_t order_by_count);
qorda_ext::types::ResultCode begin_GenerateSeriesVTabModule(void* table);
qorda_ext::types::ResultCode commit_GenerateSeriesVTabModule(void* table);
qorda_ext::types::ResultCode rollback_GenerateSeriesVTabModule(void* table);
qorda_ext::types::ResultCode rename_GenerateSeriesVTabModule(void* table, const char* new_name);
}
#pragma clang diagnostic pop
