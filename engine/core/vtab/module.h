// What a virtual-table module is to the engine: the typed C signatures
// behind the callbacks of its record (VTabModuleImpl), the records of the
// best-index exchange, a registered module (VTabImpl) and the registry that
// maps module names, matched exactly, to registrations. A registry is plain
// data: its owner guards it; copies share the module records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/types/ext_value.h"

namespace qorda_core::vtab {

namespace ext = qorda_ext::types;

// Comparison codes of a constraint handed to a module.
inline constexpr std::uint8_t kConstraintOpEq = 2;
inline constexpr std::uint8_t kConstraintOpLt = 4;
inline constexpr std::uint8_t kConstraintOpLe = 8;
inline constexpr std::uint8_t kConstraintOpGt = 16;
inline constexpr std::uint8_t kConstraintOpGe = 32;
inline constexpr std::uint8_t kConstraintOpNe = 68;

// One constraint the planner offers a module: the column it constrains,
// the comparison, whether its value is known at the table's place in the
// join, and the planner's own link back to where it came from.
struct ConstraintInfo {
  std::int32_t column_index = 0;
  std::uint8_t op = kConstraintOpEq;
  bool usable = false;
  std::uint32_t plan_info = 0;
};

// One ORDER BY term offered to a module.
struct OrderByInfo {
  std::int32_t column_index = 0;
  bool desc = false;
};

// The C signatures of the module callbacks (the record stores them
// type-erased, in this order after create).
using OpenFn = void* (*)(void* table, void* conn);
using CloseFn = ext::ResultCode (*)(void* cursor);
using FilterFn = ext::ResultCode (*)(void* cursor, std::int32_t argc, const ext::Value* argv,
                                     const char* idx_str, std::int32_t idx_num);
using ColumnFn = ext::Value (*)(void* cursor, std::uint32_t column);
using NextFn = ext::ResultCode (*)(void* cursor);
using EofFn = bool (*)(void* cursor);
using UpdateFn = ext::ResultCode (*)(void* table, std::int32_t argc, const ext::Value* argv,
                                     std::int64_t* rowid_out);
using RowidFn = std::int64_t (*)(void* cursor);
using DestroyFn = ext::ResultCode (*)(void* table);
using BestIdxFn = ext::ExtIndexInfo (*)(const ConstraintInfo* constraints, std::int32_t count,
                                        const OrderByInfo* order_by, std::int32_t order_by_count);
using TableFn = ext::ResultCode (*)(void* table);  // begin, commit, rollback
using RenameFn = ext::ResultCode (*)(void* table, const char* new_name);

// A stored callback as its typed signature.
template <class F>
F callback_as(ext::VTabModuleImpl::Callback cb) {
  return reinterpret_cast<F>(cb);  // NOLINT(bugprone-*): the record stores every callback erased
}
template <class F>
ext::VTabModuleImpl::Callback erase_callback(F f) {
  return reinterpret_cast<ext::VTabModuleImpl::Callback>(f);  // NOLINT(bugprone-*): see above
}

// A registered module: its shared record and how it may be used.
struct VTabImpl {
  std::shared_ptr<const ext::VTabModuleImpl> module;
  ext::VTabKind kind = ext::VTabKind::VirtualTable;
};

class VTabModuleRegistry {
 public:
  // Registers `name`, replacing an earlier registration of the same name.
  void register_module(std::string name, VTabImpl impl);
  // The registration under exactly `name` (letter case included).
  std::optional<VTabImpl> find(std::string_view name) const;
  const std::map<std::string, VTabImpl, std::less<>>& modules() const { return modules_; }

 private:
  std::map<std::string, VTabImpl, std::less<>> modules_;
};

// The next id of a table created by a module: 1 for the first in the
// process, then one more for each (atomic).
std::uint64_t next_vtab_id();

}  // namespace qorda_core::vtab
