// Expression translation: the jump forms of conditions, comparison values,
// numeric literals and expression equivalence.
#include <gtest/gtest.h>

#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/tests/parse_select_expr.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_core;
using namespace qorda_core::translate;
namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;

struct Fixture {
  vdbe::ProgramBuilder program{vdbe::QueryMode::Normal};
  emitter::Resolver resolver{schema::Schema::with_options(), false, false};
};

std::vector<std::string> names(const vdbe::ProgramBuilder& p) {
  std::vector<std::string> out;
  for (const auto& [i, n] : p.insns()) out.emplace_back(vdbe::insn_name(i));
  return out;
}

TEST(Condition, ComparisonJumpsOnTheNegationWithNullFlag) {
  Fixture f;
  auto t = f.program.allocate_label();
  auto fl = f.program.allocate_label();
  ConditionMetadata m{false, t, fl, fl};
  ASSERT_TRUE(translate_condition_expr(f.program, nullptr, test_support::parse_select_expr("1 < 5"),
                                       m, f.resolver));
  const auto& insns = f.program.insns();
  ASSERT_FALSE(insns.empty());
  const auto* ge = vdbe::insn_as<insn::Ge>(insns.back().first);
  ASSERT_NE(ge, nullptr) << vdbe::insn_debug(insns.back().first);
  EXPECT_EQ(ge->target_pc, fl);
  EXPECT_TRUE(ge->flags.jump_if_null());

  // With a null target that is not the jump target, NULL falls through.
  Fixture g;
  auto t2 = g.program.allocate_label(), f2 = g.program.allocate_label(),
       n2 = g.program.allocate_label();
  ASSERT_TRUE(translate_condition_expr(g.program, nullptr, test_support::parse_select_expr("1 < 5"),
                                       ConditionMetadata{true, t2, f2, n2}, g.resolver));
  const auto* lt = vdbe::insn_as<insn::Lt>(g.program.insns().back().first);
  ASSERT_NE(lt, nullptr);
  EXPECT_EQ(lt->target_pc, t2);
  EXPECT_FALSE(lt->flags.jump_if_null());
}

TEST(Condition, NullTestsAndShortCircuit) {
  Fixture f;
  auto t = f.program.allocate_label(), fl = f.program.allocate_label();
  ASSERT_TRUE(translate_condition_expr(f.program, nullptr,
                                       test_support::parse_select_expr("NULL IS NOT NULL"),
                                       ConditionMetadata{false, t, fl, fl}, f.resolver));
  auto ops = names(f.program);
  EXPECT_EQ(ops.back(), "IsNull");  // IS NOT NULL jumping on false
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "IsNull"), 1);

  Fixture g;
  auto t2 = g.program.allocate_label(), f2 = g.program.allocate_label();
  ASSERT_TRUE(translate_condition_expr(g.program, nullptr,
                                       test_support::parse_select_expr("1 = 1 AND 2 = 2"),
                                       ConditionMetadata{false, t2, f2, f2}, g.resolver));
  std::size_t jumps_to_false = 0;
  for (const auto& [i, n] : g.program.insns()) {
    if (auto* ne = vdbe::insn_as<insn::Ne>(i)) jumps_to_false += ne->target_pc == f2;
  }
  EXPECT_EQ(jumps_to_false, 2u);  // each side leaves for the false target
  EXPECT_FALSE(translate_condition_expr(g.program, nullptr,
                                        test_support::parse_select_expr("(1, 2)"),
                                        ConditionMetadata{false, t2, f2, f2}, g.resolver));
}

TEST(Value, ComparisonsAndLiterals) {
  Fixture f;
  std::size_t r = f.program.alloc_register();
  ASSERT_TRUE(translate_expr(f.program, nullptr, test_support::parse_select_expr("1 IS NULL"), r,
                             f.resolver));
  auto ops = names(f.program);
  // IS compares with NULL-equality and writes 0 or 1, never NULL.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "ZeroOrNull"), 0);
  Fixture g;
  r = g.program.alloc_register();
  ASSERT_TRUE(
      translate_expr(g.program, nullptr, test_support::parse_select_expr("1 = 2"), r, g.resolver));
  ops = names(g.program);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "ZeroOrNull"), 1);

  EXPECT_EQ(sanitize_string("'it''s'"), "it's");
  EXPECT_EQ(parse_numeric_literal("0xFFFFFFFFFFFFFFFF").value().as_integer(), -1);
  EXPECT_EQ(parse_numeric_literal("-0xFFFFFFFFFFFFFFFF").value().as_integer(), 1);
  EXPECT_EQ(parse_numeric_literal("1_000").value().as_integer(), 1000);
  EXPECT_EQ(parse_numeric_literal("9223372036854775808").value().as_float(), 9223372036854775808.0);
  EXPECT_EQ(parse_numeric_literal("-9223372036854775808").value().as_integer(),
            std::numeric_limits<std::int64_t>::min());
  auto overflow = parse_numeric_literal("-0x8000000000000000");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().to_string(), "Runtime error: integer overflow");
  auto big = parse_numeric_literal("0x1FFFFFFFFFFFFFFFF");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "Parse error: number too large to fit in target type");
}

TEST(Equivalence, Rules) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"a + b", "b + a", true},      {"a - b", "b - a", false},
      {"a AND b", "b AND a", false}, {"a = b", "b = a", true},
      {"a < b", "b > a", false},     {"(a)", "a", true},
      {"((a))", "a", true},          {"(a, b)", "a", false},
      {"\"Col\"", "col", true},      {"[COL]", "`col`", true},
      {"1", "1.0", false},           {"1.0", "1.00", true},
      {"'a'", "'A'", false},         {"x COLLATE nocase", "x COLLATE NOCASE", true},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(exprs_are_equivalent(test_support::parse_select_expr(a),
                                   test_support::parse_select_expr(b)),
              want)
        << a << " vs " << b;
    EXPECT_EQ(exprs_are_equivalent(test_support::parse_select_expr(b),
                                   test_support::parse_select_expr(a)),
              want)
        << b << " vs " << a;
  }
}

// A comparison takes its left operand's collation, so with a COLLATE on one
// side the two ways round mean different comparisons.
TEST(Equivalence, ComparisonsWithACollationAreNotCommutative) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"a = b COLLATE NOCASE", "b COLLATE NOCASE = a", false},
      {"a <> b COLLATE NOCASE", "b COLLATE NOCASE <> a", false},
      {"a COLLATE RTRIM = b", "b = a COLLATE RTRIM", false},
      {"a = b COLLATE NOCASE", "a = b COLLATE NOCASE", true},
      {"a + (b COLLATE NOCASE)", "(b COLLATE NOCASE) + a", true},
      {"a = b", "b = a", true},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(exprs_are_equivalent(test_support::parse_select_expr(a),
                                   test_support::parse_select_expr(b)),
              want)
        << a << " vs " << b;
  }
}

// Only a deterministic expression may be computed once for two places.
TEST(Equivalence, DeterminismOfCalls) {
  const std::pair<std::string, bool> cases[] = {
      {"random()", false},
      {"abs(random())", false},
      {"randomblob(4)", false},
      {"1 + random()", false},
      {"abs(-1)", true},
      {"lower('A') || upper('b')", true},
      {"no_such_function(1)", false},
      {"count(*)", true},
      {"1 + 2", true},
  };
  for (const auto& [e, want] : cases) {
    EXPECT_EQ(expr_is_deterministic(test_support::parse_select_expr(e)), want) << e;
  }
}

// random() = random() compares two draws: two calls, two registers.
TEST(Value, NonDeterministicOperandsAreNotShared) {
  Fixture f;
  std::size_t r = f.program.alloc_register();
  ASSERT_TRUE(translate_expr(
      f.program, nullptr, test_support::parse_select_expr("random() = random()"), r, f.resolver));
  auto ops = names(f.program);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Function"), 2);
  Fixture g;
  r = g.program.alloc_register();
  ASSERT_TRUE(translate_expr(g.program, nullptr,
                             test_support::parse_select_expr("abs(-3) = abs(-3)"), r, g.resolver));
  ops = names(g.program);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Function"), 1);
}

// The literal texts a walk visits, in visiting order; `skip_in_lists` keeps
// it out of IN lists, and a literal of `stop_at` ends it with an error.
std::vector<std::string> walked_literals(const ast::Expr& e, bool skip_in_lists = false,
                                         const std::string& stop_at = "") {
  std::vector<std::string> out;
  auto r = walk_expr(e, [&](const ast::Expr& n) -> VResult<WalkControl> {
    if (skip_in_lists && n.is<ast::Expr::InList>()) return WalkControl::SkipChildren;
    if (const auto* l = n.get_if<ast::Expr::Literal>()) {
      if (l->literal.text == stop_at) return ombry::err(VarloError::internal("stop"));
      out.push_back(l->literal.text);
    }
    return WalkControl::Continue;
  });
  EXPECT_EQ(r.ok(), stop_at.empty());
  return out;
}

std::vector<std::string> counting(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(std::to_string(i));
  return v;
}

// Pre-order, children in source order, however many nodes wait at once:
// a long IN list puts 100 siblings on the walk's stack, a left-nested sum
// one more node per level.
TEST(Walk, VisitsInSourceOrderPastManyPendingNodes) {
  std::string list = "0 IN (";
  for (int i = 1; i <= 100; ++i) list += (i > 1 ? ", " : "") + std::to_string(i);
  list += ")";
  const ast::Expr in = test_support::parse_select_expr("(" + list + ") + 200");
  std::vector<std::string> want = counting(0, 100);
  want.emplace_back("200");
  EXPECT_EQ(walked_literals(in), want);
  EXPECT_EQ(walked_literals(in, true), std::vector<std::string>{"200"});
  EXPECT_EQ(walked_literals(in, false, "50"), counting(0, 49));

  // 1 + 2 + ... + 60 nests to the left: every right operand waits while
  // the sum on its left is walked.
  std::string sum = "1";
  for (int i = 2; i <= 60; ++i) sum += " + " + std::to_string(i);
  EXPECT_EQ(walked_literals(test_support::parse_select_expr(sum)), counting(1, 60));
}

}  // namespace
