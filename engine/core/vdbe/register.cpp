#include "engine/core/vdbe/register.h"

#include <memory>
#include <type_traits>

namespace qorda_core::vdbe {

namespace {

VarloError unexpected(const Register& r) {
  return VarloError::internal("register holds unexpected value: " + r.debug());
}

}  // namespace

VResult<types::ValueRef> Register::get_value_other() const {
  if (const auto* r = std::get_if<2>(&v_)) {
    if (r->is_invalidated()) {
      return ombry::err(VarloError::internal("register holds an invalidated record"));
    }
    return types::ValueRef::blob(r->get_payload());
  }
  return ombry::err(unexpected(*this));
}

VResult<void> Register::assign_record(const types::ImmutableRecord& r) {
  if (auto* mine = std::get_if<2>(&v_); mine && mine != &r) {
    // Row after row into the same register: the buffer is refilled.
    if (mine->refill(r.get_payload())) return {};
    mine->invalidate();
    return mine->start_serialization(r.get_payload());
  }
  if (std::get_if<2>(&v_) == &r) return {};
  v_ = r;
  return {};
}

Register Register::clone() const {
  switch (v_.index()) {
    case 0:
      return Register(std::get<0>(v_));
    case 1: {
      const auto& a = std::get<1>(v_);
      return Register(a ? std::shared_ptr<AggContext>(a->clone()) : nullptr);
    }
    default:
      return Register(std::get<2>(v_));
  }
}

std::string Register::debug() const {
  switch (v_.index()) {
    case 0:
      return "Value(" + std::get<0>(v_).debug() + ")";
    case 1: {
      const auto& a = std::get<1>(v_);
      return "Aggregate(" + (a ? a->debug() : std::string()) + ")";
    }
    default:
      return "Record(" + std::get<2>(v_).debug() + ")";
  }
}

VResult<std::vector<types::ValueRef>> registers_to_ref_values(std::span<const Register> registers) {
  std::vector<types::ValueRef> out;
  out.reserve(registers.size());
  for (const Register& r : registers) out.push_back(TRY(r.get_value()));
  return out;
}

VResult<std::vector<types::Value>> row_to_owned_values(std::span<const Register> registers) {
  std::vector<types::Value> out;
  out.reserve(registers.size());
  for (const Register& r : registers) out.push_back(TRY(r.get_value()).to_owned());
  return out;
}

VResult<types::ImmutableRecord> from_registers(std::span<const Register> registers) {
  // Every register is checked before the record is sized, so the writer's
  // callback cannot fail.
  for (const Register& r : registers) TRY(r.get_value());
  return types::ImmutableRecord::from_value_fn(
      registers.size(), [&](std::size_t i) { return registers[i].get_value().value(); });
}

VResult<void> rebuild_from_registers(Register& dest, std::span<const Register> registers) {
  // A short row reads each register once, into room on the stack that is
  // not cleared first; the builder then asks for the values twice.
  constexpr std::size_t kFew = 16;
  struct FewRefs {
    union {
      types::ValueRef v[kFew];
    };
    FewRefs() {}
  };
  static_assert(std::is_trivially_destructible_v<types::ValueRef>);
  if (registers.size() <= kFew) {
    FewRefs refs;
    for (std::size_t i = 0; i < registers.size(); ++i) {
      std::construct_at(&refs.v[i], TRY(registers[i].get_value()));
    }
    return dest.record_mut().assign_from_value_fn(registers.size(),
                                                  [&](std::size_t i) { return refs.v[i]; });
  }
  for (const Register& r : registers) TRY(r.get_value());
  return dest.record_mut().assign_from_value_fn(
      registers.size(), [&](std::size_t i) { return registers[i].get_value().value(); });
}

bool apply_affinity_char(Register& reg, Affinity affinity) {
  if (!reg.is_value()) return true;
  return apply_affinity_to_value(reg.value_mut(), affinity);
}

}  // namespace qorda_core::vdbe
