#include "engine/core/vdbe/insn_operands.h"

#include <limits>

namespace qorda_core::vdbe {

VResult<std::uint32_t> BranchOffset::as_offset() const {
  switch (kind_) {
    case Kind::Offset:
      return n_;
    case Kind::Label:
      return ombry::err(VarloError::internal(
          "internal error: entered unreachable code: Unresolved label: " + std::to_string(n_)));
    case Kind::Placeholder:
      break;
  }
  return ombry::err(
      VarloError::internal("internal error: entered unreachable code: Unresolved placeholder"));
}

std::int32_t BranchOffset::to_debug_int() const {
  if (kind_ == Kind::Placeholder) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(n_);
}

std::string BranchOffset::debug() const {
  switch (kind_) {
    case Kind::Label:
      return "Label(" + std::to_string(n_) + ")";
    case Kind::Offset:
      return "Offset(" + std::to_string(n_) + ")";
    case Kind::Placeholder:
      return "Placeholder";
  }
  return "Placeholder";
}

Affinity CmpInsFlags::affinity() const {
  switch (bits & AFFINITY_MASK) {
    case 0x42:
      return Affinity::Kind::Text;
    case 0x43:
      return Affinity::Kind::Numeric;
    case 0x44:
      return Affinity::Kind::Integer;
    case 0x45:
      return Affinity::Kind::Real;
    default:
      return Affinity::Kind::Blob;
  }
}

std::string CmpInsFlags::debug() const { return "CmpInsFlags(" + std::to_string(bits) + ")"; }
std::string InsertFlags::debug() const { return "InsertFlags(" + std::to_string(bits) + ")"; }
std::string IdxInsertFlags::debug() const { return "IdxInsertFlags(" + std::to_string(bits) + ")"; }

std::string RegisterOrLiteral::debug() const {
  return std::string(kind == Kind::Register ? "Register(" : "Literal(") + std::to_string(n) + ")";
}
std::string RegisterOrLiteral::display() const { return std::to_string(n); }

std::string_view cookie_name(Cookie c) {
  switch (c) {
    case Cookie::SchemaVersion:
      return "SchemaVersion";
    case Cookie::DatabaseFormat:
      return "DatabaseFormat";
    case Cookie::DefaultPageCacheSize:
      return "DefaultPageCacheSize";
    case Cookie::LargestRootPageNumber:
      return "LargestRootPageNumber";
    case Cookie::DatabaseTextEncoding:
      return "DatabaseTextEncoding";
    case Cookie::UserVersion:
      return "UserVersion";
    case Cookie::IncrementalVacuum:
      return "IncrementalVacuum";
    case Cookie::ApplicationId:
      return "ApplicationId";
  }
  return "SchemaVersion";
}

std::string_view savepoint_op_name(SavepointOp op) {
  switch (op) {
    case SavepointOp::Begin:
      return "Begin";
    case SavepointOp::Release:
      return "Release";
    case SavepointOp::RollbackTo:
      return "RollbackTo";
  }
  return "Begin";
}

std::string_view sort_comparator_name(SortComparatorType t) {
  switch (t) {
    case SortComparatorType::NumericLt:
      return "NumericLt";
    case SortComparatorType::StringReverse:
      return "StringReverse";
    case SortComparatorType::TestUintLt:
      return "TestUintLt";
    case SortComparatorType::ArrayLt:
      return "ArrayLt";
  }
  return "NumericLt";
}

std::string_view transaction_mode_name(TransactionMode m) {
  switch (m) {
    case TransactionMode::None:
      return "None";
    case TransactionMode::Read:
      return "Read";
    case TransactionMode::Write:
      return "Write";
    case TransactionMode::Concurrent:
      return "Concurrent";
  }
  return "None";
}

std::string_view resolve_type_name(ResolveType r) {
  static constexpr std::string_view kNames[] = {"Rollback", "Abort", "Fail", "Ignore", "Replace"};
  const auto i = static_cast<std::size_t>(r);
  return i < 5 ? kNames[i] : "Abort";
}

void Subprogram::PendingCell::set(const std::shared_ptr<const PreparedProgram>& p) {
  if (set_) return;
  set_ = true;
  program_ = p;
}

std::shared_ptr<const PreparedProgram> Subprogram::PendingCell::get() const {
  return program_.lock();
}

Subprogram Subprogram::prepared(std::shared_ptr<const PreparedProgram> p) {
  Subprogram s;
  s.program_ = std::move(p);
  return s;
}

Subprogram Subprogram::pending(std::shared_ptr<PendingCell> cell) {
  Subprogram s;
  s.cell_ = std::move(cell);
  return s;
}

VResult<std::shared_ptr<const PreparedProgram>> Subprogram::prepared_program() const {
  if (program_) return program_;
  if (cell_) {
    if (auto p = cell_->get()) return p;
  }
  return ombry::err(
      VarloError::internal("recursive foreign-key action subprogram was not resolved"));
}

std::string Subprogram::debug() const {
  if (cell_) return std::string("Pending(") + (cell_->is_set() ? "Set" : "Unset") + ")";
  return "PreparedProgram(PreparedProgram)";
}

VResult<std::uint16_t> to_u16(std::size_t v) {
  if (v > 65535) return ombry::err(VarloError::internal("value exceeds u16::MAX"));
  return static_cast<std::uint16_t>(v);
}

}  // namespace qorda_core::vdbe
