// Value semantics of the syntax tree, and the walks that must not recurse:
// very long AND/OR chains and very deep arrays are copied, written, checked
// and destroyed with a bounded call stack.
#include <gtest/gtest.h>

#include "cal/ast_json.h"
#include "cal/ast_read.h"
#include "cal/parser.h"

namespace ombry_cal {
namespace {

// a0 = 0 OR a1 = 1 OR ... : a left-deep chain, `n` levels deep.
Condition or_chain(std::size_t n) {
  Condition c = Condition::comparison("a0", Comparator::eq, Value::of_number(0));
  for (std::size_t i = 1; i < n; ++i)
    c = Condition::binary(Condition::Kind::or_, std::move(c),
                          Condition::comparison("a" + std::to_string(i), Comparator::eq,
                                                Value::of_number(double(i))));
  return c;
}

TEST(Tree, CopiesAreDeep) {
  auto q = parse_with_params(
      "RECALL facts WHERE a = [1, [2]] AND NOT b IN (1, 2) CONTRADICTIONS OF (RECALL events) | "
      "LIMIT 3");
  ASSERT_TRUE(q.ok());
  CalQuery copy = *q;
  const std::string before = to_json_text(q->statement);
  auto& r = copy.statement.as<RecallStmt>();
  r.where_clause->condition.left->value.items[1].items[0] = Value::of_string("changed");
  r.where_clause->condition.right->left->values.clear();
  r.contradictions->inner->as<RecallStmt>().grain_type = GrainTypePlural{GrainTypePlural::goals};
  copy.pipeline.clear();
  EXPECT_EQ(to_json_text(q->statement), before);
  EXPECT_NE(to_json_text(copy.statement), before);
  EXPECT_EQ(q->pipeline.size(), 1u);
  EXPECT_EQ(q->warnings.size(), 1u);
}

TEST(Tree, MoveAssignFromOwnDescendant) {
  Condition c = or_chain(4);
  Condition inner = std::move(*c.left);  // take a subtree out, then replace the root with it
  c = std::move(inner);
  EXPECT_EQ(to_json_text(c).substr(0, 15), R"({"kind":"or","l)");
  Value v = Value::of_array({Value::of_array({Value::of_number(1)})});
  v = std::move(v.items[0]);
  EXPECT_EQ(v.display(), "[1]");
}

TEST(Tree, LongChainsNeedNoCallStack) {
  constexpr std::size_t kLevels = 50000;
  Condition chain = or_chain(kLevels);
  Condition copy = chain;  // iterative copy
  std::string text = to_json_text(copy);
  EXPECT_EQ(text.substr(0, 32), R"({"kind":"or","left":{"kind":"or")");
  // Both writers agree; the document is printed without recursion too.
  EXPECT_TRUE(write_json(to_json_value(copy)) == write_json(nlohmann::json::parse(text)));

  RecallStmt r;
  r.grain_type = GrainTypePlural{GrainTypePlural::facts};
  r.where_clause = WhereClause{std::move(chain), std::nullopt};
  CalStatement s = CalStatement::make(StatementKind::recall, std::move(r));
  EXPECT_TRUE(check_read_only_statement(s, Span::start_span()).ok());
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the deep copy is under test
  CalStatement s2 = s;
  EXPECT_EQ(to_json_text(s2).size(), to_json_text(s).size());
}  // every chain is destroyed iteratively here

TEST(Tree, DeepArraysReadFromJson) {
  constexpr std::size_t kLevels = 100000;
  std::string text;
  for (std::size_t i = 0; i < kLevels; ++i) text += R"({"kind":"array","values":[)";
  text += R"({"kind":"number","value":1.0})";
  for (std::size_t i = 0; i < kLevels; ++i) text += "]}";
  auto v = read_optional_value(text);
  ASSERT_TRUE(v.ok()) << v.error().message;
  Value copy = **v;
  EXPECT_TRUE(to_json_text(copy) == text);
  EXPECT_EQ(copy.display().size(), 2 * kLevels + 1);
  EXPECT_TRUE(write_json(to_json_value(copy)) == text);
}

TEST(Tree, A64KiBOrChainParses) {
  std::string q = "RECALL facts WHERE a = 1";
  while (q.size() + 9 <= kMaxQueryBytes) q += " OR b = 2";
  auto parsed = parse_with_params(q);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  CalQuery copy = *parsed;
  std::string text = to_json_text(copy.statement);
  EXPECT_TRUE(write_json(to_json_value(copy.statement)) == write_json(nlohmann::json::parse(text)));
}

// A hand-built tree: the read-only walk looks into every nested statement,
// the labelled BATCH list and ASSEMBLE's own RECALL source included.
TEST(Tree, ReadOnlyCheckWalksEverything) {
  const Span at{3, 9, 2, 4};
  auto recall = [] {
    RecallStmt r;
    return CalStatement::make(StatementKind::recall, std::move(r));
  };
  auto write = [] { return CalStatement::make(StatementKind::revoke, GrantStmt{}); };

  BatchStmt b;
  b.statements.push_back(BatchEntry{recall(), {}, {}, {}, {}});
  b.labeled =
      std::vector<std::pair<std::string, BatchEntry>>{{"x", BatchEntry{write(), {}, {}, {}, {}}}};
  CalStatement batch = CalStatement::make(StatementKind::batch, std::move(b));
  auto e = check_read_only_statement(batch, at);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(),
            "CAL-E058: Write statement \"REVOKE\" not allowed in DEFINE QUERY body");
  EXPECT_EQ(e.error().span, at);

  AssembleStmt a;
  a.from.kind = Source::Kind::query;
  RecallStmt inner;
  ContradictionsClause cc;
  cc.inner = CalStatement::make(StatementKind::run_query, RunQueryStmt{});
  inner.contradictions = std::move(cc);
  a.from.query = std::move(inner);
  CalStatement assemble = CalStatement::make(StatementKind::assemble, std::move(a));
  EXPECT_EQ(check_read_only_statement(assemble, at).error().text(),
            "CAL-E057: RUN is not allowed inside DEFINE QUERY body");

  // The first write in written order is the one reported.
  SetOpStmt op;
  op.operands.push_back(recall());
  op.operands.push_back(CalStatement::make(StatementKind::approve, GovernanceStmt{}));
  op.operands.push_back(CalStatement::make(StatementKind::purge, PurgeStmt{}));
  CalStatement set_op = CalStatement::make(StatementKind::set_op, std::move(op));
  EXPECT_EQ(check_read_only_statement(set_op, at).error().text(),
            "CAL-E058: Write statement \"APPROVE\" not allowed in DEFINE QUERY body");
}

TEST(Tree, MyIsCarriedForTheExecutor) {
  auto q = parse_with_params("RECALL MY facts");
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->statement.as<RecallStmt>().my);
  EXPECT_EQ(q->statement.as<RecallStmt>().my_span, (Span{7, 9, 1, 8}));
  EXPECT_FALSE(parse_with_params("RECALL facts")->statement.as<RecallStmt>().my);
  // It is not part of the stored form.
  EXPECT_EQ(to_json_text(q->statement), to_json_text(parse_with_params("RECALL facts")->statement));
}

TEST(Tree, StatementSpans) {
  auto q = parse_with_params("  ADD fact SET a = 1\n  BECAUSE \"r\" ;");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->statement.span, (Span{2, 34, 1, 3}));
  auto s = parse_with_params("RECALL facts UNION RECALL events");
  EXPECT_EQ(s->statement.span, (Span{13, 32, 1, 14}));
}

}  // namespace
}  // namespace ombry_cal
