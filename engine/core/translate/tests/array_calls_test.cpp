// Array calls and operators: the custom-types switch in binding and in
// translation, and the instructions array(), array_element(),
// array_set_element() and the @> and && operators compile to.
#include <gtest/gtest.h>

#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/expr/bind.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/tests/parse_select_expr.h"

namespace {

using namespace qorda_core;
using namespace qorda_core::translate;
namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;

struct ArrayCallsFixture {
  vdbe::ProgramBuilder program{vdbe::QueryMode::Normal};
  emitter::Resolver resolver;
  std::size_t target = 0;

  explicit ArrayCallsFixture(bool custom_types)
      : resolver{schema::Schema::with_options(), custom_types, false} {}

  // "ok" or the error text of binding the expression.
  std::string bind(const std::string& sql) {
    ast::Expr e = test_support::parse_select_expr(sql);
    auto ok = bind_and_rewrite_expr(e, nullptr, nullptr, resolver, AliasPolicy::AllowUnbound);
    return ok ? "ok" : ok.error().to_string();
  }

  // "ok" or the error text of translating it as a value or as a condition.
  std::string translate(const std::string& sql, bool as_condition = false) {
    ast::Expr e = test_support::parse_select_expr(sql);
    if (as_condition) {
      auto t = program.allocate_label(), f = program.allocate_label();
      auto ok = translate_condition_expr(program, nullptr, e, ConditionMetadata{false, t, f, f},
                                         resolver);
      return ok ? "ok" : ok.error().to_string();
    }
    target = program.alloc_register();
    auto ok = translate_expr(program, nullptr, e, target, resolver);
    return ok ? "ok" : ok.error().to_string();
  }

  template <typename T>
  const T* last_of() const {
    const T* found = nullptr;
    for (const auto& [i, n] : program.insns()) {
      if (const auto* k = vdbe::insn_as<T>(i)) found = k;
    }
    return found;
  }
};

constexpr const char* kArrayGate =
    "Parse error: Array features require --experimental-custom-types flag";

TEST(ArrayCallsBinding, EveryArrayFunctionNeedsTheSwitch) {
  const char* calls[] = {
      "array(1, 2)",
      "ARRAY()",
      "array_slice(a, 1, 2)",
      "array_contains(a, 1)",
      "array_contains_all(a, b)",
      "array_position(a, 1)",
      "array_cat(a, b)",
      "string_to_array('a,b', ',')",
      "array_to_string(a, ',')",
      "array_set_element(a, 1, 2)",
      "Array_Length(a)",
      "array_append(a, 1)",
      "array_remove(a, 1)",
      "array_element(a)",
      "array_prepend(1, a)",
      "array_overlap(a, b)",
  };
  for (const char* sql : calls) {
    ArrayCallsFixture off(false);
    EXPECT_EQ(off.bind(sql), kArrayGate) << sql;
    ArrayCallsFixture on(true);
    EXPECT_EQ(on.bind(sql), "ok") << sql;
  }
  // A name outside the family is not gated.
  ArrayCallsFixture off(false);
  EXPECT_EQ(off.bind("array_upper('{1}', 1)"), "ok");
}

TEST(ArrayCallsTranslation, OperatorsNeedTheSwitchAndCountsComeFromTheCatalogue) {
  struct Row {
    const char* sql;
    bool custom_types;
    bool as_condition;
    const char* want;  // "ok" or the error text
  };
  const Row rows[] = {
      {"'{1,2}' @> '{1}'", false, false, kArrayGate},
      {"'{1,2}' && '{3}'", false, false, kArrayGate},
      {"'{1,2}' @> '{1}'", false, true, kArrayGate},
      {"'{1,2}' && '{3}'", false, true, kArrayGate},
      {"'{1,2}' @> '{1}'", true, false, "ok"},
      {"'{1,2}' && '{3}'", true, true, "ok"},
      {"array_element(x'01')", true, false,
       "Parse error: wrong number of arguments to function array_element()"},
      {"array_element(x'01', 1, 2)", true, false,
       "Parse error: wrong number of arguments to function array_element()"},
      {"array_set_element(x'01', 1)", true, false,
       "Parse error: wrong number of arguments to function array_set_element()"},
      {"array()", true, false, "ok"},
  };
  for (const Row& r : rows) {
    ArrayCallsFixture f(r.custom_types);
    EXPECT_EQ(f.translate(r.sql, r.as_condition), r.want) << r.sql;
  }
}

TEST(ArrayCallsTranslation, InstructionsOfTheArrayRows) {
  {
    ArrayCallsFixture f(true);
    ASSERT_EQ(f.translate("array(1, 'a', NULL)"), "ok");
    const auto* make = f.last_of<insn::MakeArray>();
    ASSERT_NE(make, nullptr);
    EXPECT_EQ(make->count, 3u);
    EXPECT_EQ(make->dest, f.target);
  }
  {
    ArrayCallsFixture f(true);
    ASSERT_EQ(f.translate("array_element(x'01', 2)"), "ok");
    const auto* e = f.last_of<insn::ArrayElement>();
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->array_reg, e->index_reg);
    EXPECT_EQ(f.last_of<insn::Function>(), nullptr);
  }
  {
    ArrayCallsFixture f(true);
    ASSERT_EQ(f.translate("array_set_element(x'01', 1, 5)"), "ok");
    const auto* s = f.last_of<insn::ArraySetElement>();
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->array_reg, s->index_reg);
    EXPECT_NE(s->index_reg, s->value_reg);
  }
  // The operators call their functions on two consecutive registers, even
  // when both sides are the same expression and share one register.
  for (const auto& [sql, fn] : {std::pair{"'{1}' @> '{2}'", "array_contains_all"},
                                std::pair{"'{1}' && '{1}'", "array_overlap"},
                                std::pair{"'{1}' @> '{1}'", "array_contains_all"}}) {
    ArrayCallsFixture f(true);
    ASSERT_EQ(f.translate(sql), "ok") << sql;
    const auto* call = f.last_of<insn::Function>();
    ASSERT_NE(call, nullptr) << sql;
    EXPECT_EQ(call->func.func->name(), fn) << sql;
    EXPECT_EQ(call->func.arg_count, 2u);
    std::size_t writes_first = 0, writes_second = 0;
    for (const auto& [i, n] : f.program.insns()) {
      if (const auto* s = vdbe::insn_as<insn::String8>(i)) {
        writes_first += s->dest == call->start_reg;
        writes_second += s->dest == call->start_reg + 1;
      }
      if (const auto* c = vdbe::insn_as<insn::Copy>(i)) {
        writes_first += c->dst_reg == call->start_reg;
        writes_second += c->dst_reg == call->start_reg + 1;
      }
    }
    EXPECT_EQ(writes_first, 1u) << sql;
    EXPECT_EQ(writes_second, 1u) << sql;
  }
}

}  // namespace
