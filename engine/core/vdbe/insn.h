// Insn: one instruction of a compiled program, a tagged union of 208 kinds
// whose tag is the kind's fixed ordinal (the index into the step
// loop's handler table). Each kind is a plain struct in namespace insn with
// its operands in declared order, all expanded from insn_table.h. An
// instruction is owned by its program and never changes after the build.
//
// Debug form: "Integer { value: 5, dest: 1 }"; a kind without operands
// prints its name alone ("Noop").
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "engine/core/vdbe/insn_operands.h"
#include "engine/core/vdbe/insn_table.h"

namespace qorda_core::vdbe {

inline constexpr std::size_t kInsnKindCount = 208;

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

#define OMBRY_INSN_NO_FIELD(T, name)

// The kinds by ordinal.
#define OMBRY_INSN_ENUM(no, Kind, listed, handler, fields) Kind = no,
enum class InsnKind : std::uint8_t { OMBRY_INSN_TABLE(OMBRY_INSN_ENUM, OMBRY_INSN_NO_FIELD) };
#undef OMBRY_INSN_ENUM

namespace detail {
#define OMBRY_INSN_SIZE(no, Kind, listed, handler, fields) sizeof(insn::Kind),
#define OMBRY_INSN_ALIGN(no, Kind, listed, handler, fields) alignof(insn::Kind),
inline constexpr std::size_t kInsnSize =
    std::max({OMBRY_INSN_TABLE(OMBRY_INSN_SIZE, OMBRY_INSN_NO_FIELD) std::size_t{1}});
inline constexpr std::size_t kInsnAlign =
    std::max({OMBRY_INSN_TABLE(OMBRY_INSN_ALIGN, OMBRY_INSN_NO_FIELD) std::size_t{1}});
#undef OMBRY_INSN_ALIGN
#undef OMBRY_INSN_SIZE
}  // namespace detail

// A tagged union written by hand: the kind byte and storage for the largest
// kind. A standard variant over this many alternatives made every copy, move
// and destructor cost quadratic compile time; here each is one switch in
// insn_construct.cpp.
class Insn {
 public:
#define OMBRY_INSN_CTOR(no, Kind, listed, handler, fields) Insn(insn::Kind k) noexcept;
  OMBRY_INSN_TABLE(OMBRY_INSN_CTOR, OMBRY_INSN_NO_FIELD)
#undef OMBRY_INSN_CTOR
  Insn(const Insn& other);
  Insn(Insn&& other) noexcept;
  Insn& operator=(const Insn& other);
  Insn& operator=(Insn&& other) noexcept;
  ~Insn();

  InsnKind kind() const { return kind_; }
  // The kind's ordinal.
  std::size_t index() const { return static_cast<std::size_t>(kind_); }

  // The operands when the instruction is of kind K, else null.
  template <class K>
  const K* get_if() const {
    return kind_ == static_cast<InsnKind>(K::kOrdinal) ? as<K>() : nullptr;
  }
  template <class K>
  K* get_if() {
    return kind_ == static_cast<InsnKind>(K::kOrdinal) ? as<K>() : nullptr;
  }
  // The operands as kind K; the caller has checked the kind.
  template <class K>
  const K* as() const {
    return std::launder(reinterpret_cast<const K*>(storage_));
  }
  template <class K>
  K* as() {
    return std::launder(reinterpret_cast<K*>(storage_));
  }

 private:
  void destroy() noexcept;
  void copy_from(const Insn& other);
  void move_from(Insn& other) noexcept;

  InsnKind kind_;
  alignas(detail::kInsnAlign) unsigned char storage_[detail::kInsnSize];
};

// Calls f with the instruction's operands as their own kind's struct; every
// branch must return the same type.
#define OMBRY_INSN_VISIT_CASE(no, Kind, listed, handler, fields) \
  case InsnKind::Kind:                                           \
    return f(*i.template as<insn::Kind>());
template <class F>
decltype(auto) visit_insn(const Insn& i, F&& f) {
  switch (i.kind()) { OMBRY_INSN_TABLE(OMBRY_INSN_VISIT_CASE, OMBRY_INSN_NO_FIELD) }
  __builtin_unreachable();
}
template <class F>
decltype(auto) visit_insn(Insn& i, F&& f) {
  switch (i.kind()) { OMBRY_INSN_TABLE(OMBRY_INSN_VISIT_CASE, OMBRY_INSN_NO_FIELD) }
  __builtin_unreachable();
}
#undef OMBRY_INSN_VISIT_CASE
#undef OMBRY_INSN_NO_FIELD

inline InsnKind insn_kind(const Insn& i) { return i.kind(); }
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
  return i.get_if<K>();
}
template <class K>
K* insn_as_mut(Insn& i) {
  return i.get_if<K>();
}

}  // namespace qorda_core::vdbe
