// json_each and json_tree: one internal table type whose flag chooses the
// recursive walk, and its cursor. The arguments arrive as equality
// constraints on the hidden columns json and root.
#pragma once

#include <memory>

#include "engine/core/vtab/internal.h"

namespace qorda_core::json {

// The table "json_tree" when `recursive`, else "json_each".
std::unique_ptr<vtab::InternalVirtualTable> make_json_virtual_table(bool recursive);

}  // namespace qorda_core::json
