// The debug form of syntax-tree values: the type or variant name followed by
// the fields, by name for records ("Between { lhs: ..., not: false, ... }") and
// by position for tuple variants ("Binary(..., Add, ...)"). Meant for test
// failures and logs, not for SQL; the printer in fmt.h writes SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/parser/ast/ast.h"

namespace qorda_parser::ast {

struct DebugOptions {
  // Writes every implicit column name as if none were recorded. The
  // implicit name is source text, which printing normalises, so trees that
  // went through a print and a parse are compared with this set.
  bool mask_implicit_names = false;
  // Leaves out the quote a name was written with, which equality ignores.
  bool omit_name_quotes = false;
  // Leaves out the numbers of named bind variables: they follow from the
  // order in which the names appear, which printing may change (LIMIT a, b
  // prints as LIMIT b OFFSET a).
  bool omit_named_variable_indexes = false;
};

std::string_view enum_name(TransactionType v);
std::string_view enum_name(Operator v);
std::string_view enum_name(UnaryOperator v);
std::string_view enum_name(LikeOperator v);
std::string_view enum_name(Distinctness v);
std::string_view enum_name(FrameMode v);
std::string_view enum_name(FrameExclude v);
std::string_view enum_name(CompoundOperator v);
std::string_view enum_name(Materialized v);
std::string_view enum_name(SortOrder v);
std::string_view enum_name(NullsOrder v);
std::string_view enum_name(GeneratedColumnType v);
std::string_view enum_name(RefAct v);
std::string_view enum_name(InitDeferredPred v);
std::string_view enum_name(ResolveType v);
std::string_view enum_name(TriggerTime v);
std::string_view enum_name(PragmaName v);
std::string_view enum_name(Literal::Kind v);
std::string_view enum_name(FrameBound::Kind v);
std::string_view enum_name(As::Kind v);
std::string_view enum_name(Indexed::Kind v);
std::string_view enum_name(JoinOperator::Kind v);
std::string_view enum_name(TriggerEvent::Kind v);
std::string_view enum_name(PragmaBody::Kind v);
std::string_view enum_name(Cmd::Kind v);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T, class = void>
struct HasNode : std::false_type {};
template <class T>
struct HasNode<T, std::void_t<decltype(std::declval<const T&>().node)>> : std::true_type {};

struct FieldProbe {
  template <class F>
  void operator()(std::string_view, const F&) const {}
};
template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(std::declval<const T&>().visit_fields(FieldProbe{}))>>
    : std::true_type {};

// Calls `f` on each direct part of a syntax-tree value: an optional's value,
// each element of a list, both halves of a pair, a box's target, the
// alternative a variant holds, a wrapper's node, each field of a record.
// Leaves (names, numbers, enums) have no parts. Walkers that look for one
// kind of node handle it themselves and hand everything else here.
template <class T, class F>
void for_each_part(const T& v, F&& f) {
  if constexpr (IsOptional<T>::value) {
    if (v) f(*v);
  } else if constexpr (IsVector<T>::value) {
    for (const auto& e : v) f(e);
  } else if constexpr (IsPair<T>::value) {
    f(v.first);
    f(v.second);
  } else if constexpr (IsBox<T>::value) {
    if (v.get() != nullptr) f(*v);
  } else if constexpr (IsVariant<T>::value) {
    std::visit([&](const auto& alt) { f(alt); }, v);
  } else if constexpr (std::is_same_v<T, Expr>) {
    v.visit(f);
  } else if constexpr (HasNode<T>::value) {
    f(v.node);
  } else if constexpr (HasFields<T>::value) {
    v.visit_fields([&](std::string_view, const auto& field) { f(field); });
  }
}

}  // namespace detail

class DebugWriter {
 public:
  DebugWriter(std::string& out, DebugOptions options) : out_(out), options_(options) {}

  template <class T>
  void write(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
      out_ += '\'';
      out_ += v;
      out_ += '\'';
    } else if constexpr (std::is_enum_v<T>) {
      out_ += enum_name(v);
    } else if constexpr (std::is_integral_v<T>) {
      out_ += std::to_string(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      write_quoted(v);
    } else if constexpr (detail::IsOptional<T>::value) {
      bool absent = !v;
      if constexpr (std::is_same_v<T, std::optional<As>>) {
        // Masked, an implicit name reads like no alias at all: whether one
        // is recorded depends on the source text being valid UTF-8.
        absent =
            absent || (options_.mask_implicit_names && v->kind == As::Kind::ImplicitColumnName);
      }
      if (absent) {
        out_ += "None";
      } else {
        out_ += "Some(";
        write(*v);
        out_ += ")";
      }
    } else if constexpr (detail::IsVector<T>::value) {
      out_ += "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out_ += ", ";
        write(v[i]);
      }
      out_ += "]";
    } else if constexpr (detail::IsPair<T>::value) {
      out_ += "(";
      write(v.first);
      out_ += ", ";
      write(v.second);
      out_ += ")";
    } else if constexpr (detail::IsBox<T>::value) {
      if (v.get() == nullptr) {
        out_ += "<moved>";
      } else {
        write(*v);
      }
    } else if constexpr (detail::IsVariant<T>::value) {
      std::visit([&](const auto& alt) { this->write(alt); }, v);
    } else if constexpr (std::is_same_v<T, Expr>) {
      v.visit([&](const auto& alt) { this->write(alt); });
    } else if constexpr (detail::HasNode<T>::value) {
      write(v.node);
    } else if constexpr (detail::HasFields<T>::value && !std::is_same_v<T, Variable>) {
      write_record(v);
    } else {
      write_custom(v);
    }
  }

 private:
  template <class T>
  void write_record(const T& v) {
    out_ += T::kDebugName;
    bool first = true;
    if constexpr (T::kDebugTuple) {
      out_ += "(";
      v.visit_fields([&](std::string_view, const auto& f) {
        if (!first) out_ += ", ";
        first = false;
        write(f);
      });
      out_ += ")";
    } else {
      bool any = false;
      v.visit_fields([&](std::string_view name, const auto& f) {
        out_ += first ? " { " : ", ";
        first = false;
        any = true;
        if (!name.empty() && name.back() == '_') name.remove_suffix(1);
        out_ += name;
        out_ += ": ";
        write(f);
      });
      if (any) out_ += " }";
    }
  }

  void write_quoted(std::string_view s);
  void write_custom(const Name& v);
  void write_custom(const TableInternalId& v);
  void write_custom(const JoinType& v);
  void write_custom(const Literal& v);
  void write_custom(const FrameBound& v);
  void write_custom(const TypeSize& v);
  void write_custom(const As& v);
  void write_custom(const Indexed& v);
  void write_custom(const JoinOperator& v);
  void write_custom(const TriggerEvent& v);
  void write_custom(const PragmaBody& v);
  void write_custom(const Cmd& v);
  void write_custom(const Upsert& v);
  void write_custom(const Variable& v);

  std::string& out_;
  DebugOptions options_;
};

template <class T>
std::string debug_string(const T& v, DebugOptions options = {}) {
  std::string out;
  DebugWriter(out, options).write(v);
  return out;
}

}  // namespace qorda_parser::ast
