// Insn's constructors, assignments and destructor: one switch over the kinds
// each, kept apart from the rest of insn.cpp.
#include <utility>

#include "engine/core/schema/index.h"
#include "engine/core/schema/table.h"
#include "engine/core/vdbe/function.h"
#include "engine/core/vdbe/insn.h"

namespace qorda_core::vdbe {

#define OMBRY_INSN_NO_FIELD(T, name)
#define OMBRY_INSN_CTOR_DEF(no, Kind, listed, handler, fields) \
  Insn::Insn(insn::Kind k) noexcept : kind_(InsnKind::Kind) {  \
    new (storage_) insn::Kind(std::move(k));                   \
  }
OMBRY_INSN_TABLE(OMBRY_INSN_CTOR_DEF, OMBRY_INSN_NO_FIELD)
#undef OMBRY_INSN_CTOR_DEF

void Insn::destroy() noexcept {
#define OMBRY_INSN_DESTROY(no, Kind, listed, handler, fields) \
  case InsnKind::Kind:                                        \
    as<insn::Kind>()->~Kind();                                \
    return;
  switch (kind_) { OMBRY_INSN_TABLE(OMBRY_INSN_DESTROY, OMBRY_INSN_NO_FIELD) }
#undef OMBRY_INSN_DESTROY
}

void Insn::copy_from(const Insn& other) {
#define OMBRY_INSN_COPY(no, Kind, listed, handler, fields) \
  case InsnKind::Kind:                                     \
    new (storage_) insn::Kind(*other.as<insn::Kind>());    \
    break;
  switch (other.kind_) { OMBRY_INSN_TABLE(OMBRY_INSN_COPY, OMBRY_INSN_NO_FIELD) }
#undef OMBRY_INSN_COPY
  kind_ = other.kind_;
}

void Insn::move_from(Insn& other) noexcept {
#define OMBRY_INSN_MOVE(no, Kind, listed, handler, fields)         \
  case InsnKind::Kind:                                             \
    new (storage_) insn::Kind(std::move(*other.as<insn::Kind>())); \
    break;
  switch (other.kind_) { OMBRY_INSN_TABLE(OMBRY_INSN_MOVE, OMBRY_INSN_NO_FIELD) }
#undef OMBRY_INSN_MOVE
  kind_ = other.kind_;
}
#undef OMBRY_INSN_NO_FIELD

Insn::Insn(const Insn& other) : kind_(other.kind_) { copy_from(other); }
Insn::Insn(Insn&& other) noexcept : kind_(other.kind_) { move_from(other); }

Insn& Insn::operator=(const Insn& other) {
  if (this == &other) return *this;
  // Copy first so a throwing copy leaves this instruction as it was.
  Insn copy(other);
  destroy();
  move_from(copy);
  return *this;
}

Insn& Insn::operator=(Insn&& other) noexcept {
  if (this == &other) return *this;
  destroy();
  move_from(other);
  return *this;
}

Insn::~Insn() { destroy(); }

}  // namespace qorda_core::vdbe
