// Insn's constructors, assignments and destructor, kept apart from the rest
// of insn.cpp because they are the costly instantiations over all kinds.
#include <utility>

#include "engine/core/schema/index.h"
#include "engine/core/schema/table.h"
#include "engine/core/vdbe/function.h"
#include "engine/core/vdbe/insn.h"

namespace qorda_core::vdbe {

// The one place the variant's constructors, assignments and destructor are
// instantiated (see Insn).
#define OMBRY_INSN_NO_FIELD(T, name)
#define OMBRY_INSN_CTOR_DEF(no, Kind, listed, handler, fields) \
  Insn::Insn(insn::Kind k) noexcept : InsnVariant(std::in_place_index<no>, std::move(k)) {}
OMBRY_INSN_TABLE(OMBRY_INSN_CTOR_DEF, OMBRY_INSN_NO_FIELD)
#undef OMBRY_INSN_CTOR_DEF
#undef OMBRY_INSN_NO_FIELD

Insn::Insn(const Insn& other) = default;
Insn::Insn(Insn&& other) noexcept = default;
Insn& Insn::operator=(const Insn& other) = default;
Insn& Insn::operator=(Insn&& other) noexcept = default;
Insn::~Insn() = default;

}  // namespace qorda_core::vdbe
