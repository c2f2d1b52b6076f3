// What STRICT tables take from the custom types of their columns: storage
// class and affinity from the type's primitive base, and each domain's
// NOT NULL and CHECK constraints written against the column.
#include <gtest/gtest.h>

#include "engine/core/schema/schema.h"
#include "engine/parser/ast/fmt.h"

namespace {

using namespace qorda_core::schema;
namespace ast = qorda_parser::ast;

std::shared_ptr<Schema> domain_columns_catalogue(const std::vector<std::string>& types) {
  auto s = Schema::with_options(false);
  for (const auto& sql : types) EXPECT_TRUE(s->add_type_from_sql(sql).ok()) << sql;
  return s;
}

BTreeTable domain_columns_table(const std::string& sql) {
  auto t = BTreeTable::from_sql(sql, 2);
  EXPECT_TRUE(t.ok()) << sql << ": " << (t.ok() ? "" : t.error().to_string());
  return std::move(t).value();
}

TEST(DomainColumns, DomainConstraintsAreWrittenAgainstTheColumn) {
  auto s = domain_columns_catalogue({
      "CREATE DOMAIN positive_int AS INTEGER CHECK (value > 0)",
      "CREATE DOMAIN named AS INTEGER CONSTRAINT even CHECK (VALUE % 2 = 0)",
      "CREATE DOMAIN small AS positive_int NOT NULL CHECK (value < 10) CHECK (\"value\" <> 7)",
  });
  BTreeTable t = domain_columns_table(
      "CREATE TABLE t(qty positive_int, n named, s small, plain INTEGER, "
      "CHECK (plain > 1)) STRICT");
  t.propagate_domain_constraints(*s);
  struct Want {
    std::string name;
    std::string expr;
    std::string column;
  };
  // The table's own CHECK first, then the columns' in column order; a
  // domain over a domain contributes its own checks, then its base's.
  const std::vector<Want> want = {
      {"", "plain > 1", ""},      {"positive_int_0", "qty > 0", "qty"},
      {"even", "n % 2 = 0", "n"}, {"small_0", "s < 10", "s"},
      {"small_1", "s != 7", "s"}, {"positive_int_0", "s > 0", "s"},
  };
  ASSERT_EQ(t.check_constraints.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& c = t.check_constraints[i];
    EXPECT_EQ(c.name.value_or(""), want[i].name) << i;
    EXPECT_EQ(ast::fmt::to_sql(*c.expr), want[i].expr) << i;
    EXPECT_EQ(c.column.value_or(""), want[i].column) << i;
  }
  EXPECT_FALSE(t.get_column("qty")->second->notnull());
  EXPECT_TRUE(t.get_column("s")->second->notnull());
  // Regenerated SQL holds the table's own constraints only.
  EXPECT_EQ(t.to_sql().find("positive_int_0"), std::string::npos) << t.to_sql();
  // The operation does not look for constraints already present.
  t.propagate_domain_constraints(*s);
  EXPECT_EQ(t.check_constraints.size(), 1 + 2 * (want.size() - 1));
}

TEST(DomainColumns, OnlyStrictTablesTakeWhatTheirTypesSay) {
  auto s = domain_columns_catalogue({
      "CREATE DOMAIN positive_int AS INTEGER NOT NULL CHECK (value > 0)",
      "CREATE TYPE t2 BASE text",
      "CREATE DOMAIN t1 AS t2",
      "CREATE TYPE money BASE integer ENCODE value * 100 DECODE value / 100",
  });
  BTreeTable loose = domain_columns_table("CREATE TABLE l(qty positive_int, m t1)");
  const BTreeTable before = loose;
  loose.propagate_domain_constraints(*s);
  loose.resolve_custom_type_affinities(*s);
  EXPECT_TRUE(loose.check_constraints.empty());
  EXPECT_EQ(loose.columns, before.columns);

  BTreeTable strict = domain_columns_table(
      "CREATE TABLE s(a t1, m money, arr money[], other INTEGER, w widget) STRICT");
  strict.resolve_custom_type_affinities(*s);
  const auto col = [&](const char* n) { return *strict.get_column(n)->second; };
  // t1 is built on t2, which is built on text.
  EXPECT_EQ(col("a").base_type(), Type::Text);
  EXPECT_EQ(col("a").affinity().kind(), qorda_core::vdbe::Affinity::Kind::Text);
  EXPECT_EQ(col("m").base_type(), Type::Integer);
  EXPECT_EQ(col("m").affinity().kind(), qorda_core::vdbe::Affinity::Kind::Integer);
  EXPECT_EQ(col("arr").base_type(), Type::Blob);
  EXPECT_EQ(col("arr").affinity().kind(), qorda_core::vdbe::Affinity::Kind::Blob);
  EXPECT_EQ(col("other").affinity().kind(), qorda_core::vdbe::Affinity::Kind::Integer);
  // A type name no type is registered under keeps its declared-type rule.
  EXPECT_EQ(col("w").raw, domain_columns_table("CREATE TABLE x(w widget) STRICT").columns[0].raw);
  // A custom type that is no domain brings no constraints.
  strict.propagate_domain_constraints(*s);
  EXPECT_TRUE(strict.check_constraints.empty());
}

TEST(DomainColumns, TablesLoadedBeforeTheirTypesAreCompletedAfterwards) {
  auto s = Schema::with_options(false);
  ASSERT_TRUE(s->handle_schema_row("table", "t", "t", 2,
                                   std::string_view("CREATE TABLE t(q posint) STRICT"))
                  .ok());
  EXPECT_TRUE(s->get_btree_table("t")->check_constraints.empty());
  ASSERT_TRUE(
      s->add_type_from_sql("CREATE DOMAIN posint AS INTEGER NOT NULL CHECK (value > 0)").ok());
  ASSERT_TRUE(s->resolve_all_custom_type_affinities().ok());
  const auto t = s->get_btree_table("T");
  ASSERT_EQ(t->check_constraints.size(), 1u);
  EXPECT_EQ(t->check_constraints[0].name.value_or(""), "posint_0");
  EXPECT_TRUE(t->columns[0].notnull());
  EXPECT_EQ(t->root_page, 2);
}

}  // namespace

// The two tables a STRICT row is checked against, around ENCODE: before it
// a custom-type column takes its type's input type (the `value` parameter's,
// else the base), after it the primitive its chain ends in.
TEST(DomainColumns, CheckTablesRetypeCustomColumnsAroundEncode) {
  auto s = domain_columns_catalogue({
      "CREATE TYPE money BASE integer ENCODE value * 100 DECODE value / 100",
      "CREATE TYPE label(value text, maxlen integer) BASE blob ENCODE value DECODE value",
      "CREATE DOMAIN cents AS money",
  });
  auto t = std::make_shared<const BTreeTable>(
      domain_columns_table("CREATE TABLE t(a money, b label, c cents, d INTEGER, e ANY) STRICT"));
  struct Want {
    std::string column, input, input_masked, stored;
  };
  const std::vector<Want> want = {
      {"a", "INTEGER", "ANY", "INTEGER"}, {"b", "TEXT", "TEXT", "BLOB"},
      {"c", "MONEY", "ANY", "INTEGER"},   {"d", "INTEGER", "ANY", "INTEGER"},
      {"e", "ANY", "ANY", "ANY"},
  };
  const std::vector<bool> only_b = {false, true, false, false, false};
  auto input = BTreeTable::input_type_check_table_ref(t, *s);
  auto masked = BTreeTable::input_type_check_table_ref(t, *s, &only_b);
  auto stored = BTreeTable::type_check_table_ref(t, *s);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(input->columns[i].ty_str, want[i].input) << want[i].column;
    EXPECT_EQ(masked->columns[i].ty_str, want[i].input_masked) << want[i].column;
    EXPECT_EQ(stored->columns[i].ty_str, want[i].stored) << want[i].column;
  }
  // The check follows the new type, not the stored affinity.
  EXPECT_EQ(input->columns[1].affinity().kind(), qorda_core::vdbe::Affinity::Kind::Text);
  // The table itself is untouched, and one without custom types is shared.
  EXPECT_EQ(t->columns[0].ty_str, "money");
  auto plain = std::make_shared<const BTreeTable>(
      domain_columns_table("CREATE TABLE p(x INTEGER, y TEXT) STRICT"));
  EXPECT_EQ(BTreeTable::input_type_check_table_ref(plain, *s, &only_b), plain);
  EXPECT_EQ(BTreeTable::type_check_table_ref(plain, *s), plain);
}
