// The framework's helpers: WITH parameters as values, pattern texts as
// SELECT statements, and the backing-B-tree method's attachment.
#include <gtest/gtest.h>

#include "engine/core/index_method/backing_btree.h"
#include "engine/core/index_method/index_methods.h"
#include "engine/parser/parser.h"

namespace qorda_core::index_method {
namespace {

namespace ast = qorda_parser::ast;

std::vector<std::pair<ast::Name, ast::Box<ast::Expr>>> framework_with_list(const std::string& sql) {
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  EXPECT_TRUE(cmd && cmd.value()) << sql;
  return cmd.value()->stmt.get_if<ast::Stmt::CreateIndex>()->with_clause;
}

TEST(IndexMethodParameters, LiteralsBecomeValues) {
  auto params = schema::resolve_index_method_parameters(framework_with_list(
      "CREATE INDEX i ON t USING m (a) WITH (k = 1, k = 2, r = 1.5, big = 99999999999999999999, "
      "b = x'0aff', n = NULL, s = 'simple', \"Mixed\" = 7)"));
  ASSERT_TRUE(params.ok()) << params.error().to_string();
  const auto& p = params.value();
  EXPECT_EQ(p.size(), 7u);
  EXPECT_EQ(p.at("k").as_integer(), 2);  // the later pair wins
  ASSERT_TRUE(p.at("r").as_float());
  EXPECT_EQ(*p.at("r").as_float(), 1.5);
  ASSERT_TRUE(p.at("big").as_float());  // too large for 64 bits
  EXPECT_EQ(*p.at("big").as_float(), 1e20);
  ASSERT_EQ(p.at("b").kind(), types::ValueKind::Blob);
  EXPECT_EQ(p.at("b").as_blob(), (types::Blob{0x0a, 0xff}));
  EXPECT_TRUE(p.at("n").is_null());
  ASSERT_EQ(p.at("s").kind(), types::ValueKind::Text);
  EXPECT_EQ(p.at("s").as_text().value(), "'simple'");  // the quotes stay
  EXPECT_EQ(p.at("Mixed").as_integer(), 7);

  auto refused = schema::resolve_index_method_parameters(
      framework_with_list("CREATE INDEX i ON t USING m (a) WITH (k = CURRENT_DATE)"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Parse error: parameters must be constant literals");
}

TEST(IndexMethodPatterns, OnlyTheFirstSelectOfEachText) {
  auto two = parse_patterns({"SELECT a FROM t WHERE a = ?1; DELETE FROM t", "SELECT 1"});
  ASSERT_TRUE(two.ok()) << two.error().to_string();
  EXPECT_EQ(two.value().size(), 2u);
  struct Case {
    std::string text;
    std::string error;
  } const cases[] = {
      {"EXPLAIN SELECT 1", "Parse error: only select patterns are allowed: EXPLAIN SELECT 1"},
      {"DELETE FROM t", "Parse error: only select patterns are allowed: DELETE FROM t"},
      {"", "Parse error: unable to parse pattern statement: "},
      {"  ;", "Parse error: unable to parse pattern statement:   ;"},
  };
  for (const auto& c : cases) {
    auto r = parse_patterns({"SELECT 1", c.text});
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(BackingBtreeMethod, AttachmentDeclaresABTreeAndMakesNoCursor) {
  functions::SymbolTable table;
  register_builtin_index_methods(table);
  ASSERT_EQ(table.index_methods.count("backing_btree"), 1u);
  const auto& method = *table.index_methods.at("backing_btree");
  EXPECT_EQ(method.debug(), "BackingBtreeIndexMethod");
  schema::IndexMethodConfiguration config;
  config.table_name = "t";
  config.index_name = "t_key";
  config.parameters.emplace("ignored", types::Value::integer(1));
  auto attached = method.attach(config);
  ASSERT_TRUE(attached.ok());
  const auto& a = *attached.value();
  EXPECT_EQ(a.debug(), "BackingBTreeIndexMethodAttachment(\"t_key\")");
  const auto d = a.definition();
  EXPECT_EQ(d.method_name, "backing_btree");
  EXPECT_EQ(d.index_name, "t_key");
  ASSERT_NE(d.patterns, nullptr);
  EXPECT_TRUE(d.patterns->empty());
  EXPECT_TRUE(d.has_backing_btree);
  EXPECT_FALSE(d.results_materialized);
  auto cursor = a.init();
  ASSERT_FALSE(cursor.ok());
  EXPECT_EQ(cursor.error().to_string(),
            "Internal error: init is not supported for backing_btree index method");
}

}  // namespace
}  // namespace qorda_core::index_method
