// Insn: one instruction of a compiled program, a tagged union of 204 kinds
// whose variant index is the kind's fixed ordinal (the index into the step
// loop's handler table). Each kind is a plain struct in namespace insn with
// its operands in declared order, all expanded from insn_table.h. An
// instruction is owned by its program and never changes after the build.
//
// Debug form: "Integer { value: 5, dest: 1 }"; a kind without operands
// prints its name alone ("Noop").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/vdbe/insn_operands.h"
#include "engine/core/vdbe/insn_table.h"

namespace qorda_core::vdbe {

inline constexpr std::size_t kInsnKindCount = 204;

namespace insn {

#define OMBRY_INSN_FIELD_DECL(T, name) T name{};
#define OMBRY_INSN_STRUCT(no, Kind, listed, handler, fields) \
  struct Kind {                                              \
    static constexpr std::uint8_t kOrdinal = no;             \
    fields                                                   \
  };
OMBRY_INSN_TABLE(OMBRY_INSN_STRUCT, OMBRY_INSN_FIELD_DECL)
#undef OMBRY_INSN_STRUCT
#undef OMBRY_INSN_FIELD_DECL

// Calls v(name, value) for every operand of the instruction, in declared
// order (names without a keyword's trailing underscore are as written).
#define OMBRY_INSN_FIELD_VISIT(T, name) v(#name, s.name);
#define OMBRY_INSN_VISITOR(no, Kind, listed, handler, fields)                   \
  template <class V>                                                            \
  void for_each_field([[maybe_unused]] const Kind& s, [[maybe_unused]] V&& v) { \
    fields                                                                      \
  }
OMBRY_INSN_TABLE(OMBRY_INSN_VISITOR, OMBRY_INSN_FIELD_VISIT)
#undef OMBRY_INSN_VISITOR

// The same over a mutable instruction (the builder's label resolution).
#define OMBRY_INSN_VISITOR(no, Kind, listed, handler, fields)                 \
  template <class V>                                                          \
  void for_each_field_mut([[maybe_unused]] Kind& s, [[maybe_unused]] V&& v) { \
    fields                                                                    \
  }
OMBRY_INSN_TABLE(OMBRY_INSN_VISITOR, OMBRY_INSN_FIELD_VISIT)
#undef OMBRY_INSN_VISITOR
#undef OMBRY_INSN_FIELD_VISIT

}  // namespace insn

namespace detail {
template <class First, class... Kinds>
struct InsnVariantOf {
  using type = std::variant<Kinds...>;
};
struct InsnListHead {};
}  // namespace detail

#define OMBRY_INSN_ALT(no, Kind, listed, handler, fields) , insn::Kind
#define OMBRY_INSN_NO_FIELD(T, name)
using InsnVariant = detail::InsnVariantOf<detail::InsnListHead OMBRY_INSN_TABLE(
    OMBRY_INSN_ALT, OMBRY_INSN_NO_FIELD)>::type;
#undef OMBRY_INSN_ALT

// The instruction is the variant itself (std::visit, std::get_if and index()
// work on it unchanged), but every constructor, assignment and the destructor
// are defined once in insn.cpp: instantiating them over 204 alternatives
// costs tens of seconds of compile time in every file that emits code.
class Insn : public InsnVariant {
 public:
#define OMBRY_INSN_CTOR(no, Kind, listed, handler, fields) Insn(insn::Kind k) noexcept;
  OMBRY_INSN_TABLE(OMBRY_INSN_CTOR, OMBRY_INSN_NO_FIELD)
#undef OMBRY_INSN_CTOR
  Insn(const Insn& other);
  Insn(Insn&& other) noexcept;
  Insn& operator=(const Insn& other);
  Insn& operator=(Insn&& other) noexcept;
  ~Insn();

  const InsnVariant& variant() const { return *this; }
  InsnVariant& variant() { return *this; }
};

// The kinds by ordinal.
#define OMBRY_INSN_ENUM(no, Kind, listed, handler, fields) Kind = no,
enum class InsnKind : std::uint8_t { OMBRY_INSN_TABLE(OMBRY_INSN_ENUM, OMBRY_INSN_NO_FIELD) };
#undef OMBRY_INSN_ENUM
#undef OMBRY_INSN_NO_FIELD

static_assert(std::variant_size_v<InsnVariant> == kInsnKindCount);

inline InsnKind insn_kind(const Insn& i) { return static_cast<InsnKind>(i.index()); }
// The kind's name ("HashGraceLoadPartition").
std::string_view insn_name(InsnKind kind);
inline std::string_view insn_name(const Insn& i) { return insn_name(insn_kind(i)); }
// The opcode EXPLAIN lists ("HashGraceLoadPart", "Pagecount"); mostly the name.
std::string_view insn_opcode_name(InsnKind kind);
// The handler's name ("op_goto" for Init and Goto).
std::string_view insn_handler_name(InsnKind kind);

// "Integer { value: 5, dest: 1 }".
std::string insn_debug(const Insn& i);

template <class K>
const K* insn_as(const Insn& i) {
  return std::get_if<K>(&i);
}

}  // namespace qorda_core::vdbe
