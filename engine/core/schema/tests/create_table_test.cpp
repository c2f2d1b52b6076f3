// CREATE TABLE to table definition, the catalogue's name rules and the
// identifier helpers, checked against the behaviour the schema model must have.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/schema/fault_injection.h"
#include "engine/core/schema/schema.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_core::schema;
namespace ast = qorda_parser::ast;

ast::Stmt::CreateTable parse_create(const std::string& sql) {
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && cmd.value()) << sql;
  return *cmd.value()->stmt.get_if<ast::Stmt::CreateTable>();
}

qorda_core::VResult<BTreeTable> make(const std::string& sql) {
  auto ct = parse_create(sql);
  return create_table(ct.tbl_name.name.value, ct.body, 2);
}

TEST(CreateTable, RowidAliasAndKeySets) {
  struct Case {
    std::string sql;
    std::optional<std::size_t> alias;  // position of the rowid alias
    std::size_t unique_sets;
  };
  const Case cases[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, x)", 0, 0},
      {"CREATE TABLE t(id INT PRIMARY KEY, x)", std::nullopt, 1},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY DESC)", std::nullopt, 1},
      {"CREATE TABLE t(id INTEGER, PRIMARY KEY(id DESC))", 0, 0},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY) WITHOUT ROWID", std::nullopt, 1},
      {"CREATE TABLE t(a, b, PRIMARY KEY(a, b))", std::nullopt, 1},
      {"CREATE TABLE t(id BIGINT PRIMARY KEY AUTOINCREMENT)", std::nullopt, 1},
      {"CREATE TABLE t(a UNIQUE, UNIQUE(A))", std::nullopt, 1},
      {"CREATE TABLE t(a UNIQUE, UNIQUE(a) ON CONFLICT REPLACE)", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto t = make(c.sql);
    ASSERT_TRUE(t) << c.sql << ": " << t.error().to_string();
    EXPECT_EQ(t.value().rowid_alias_column(), c.alias) << c.sql;
    EXPECT_EQ(t.value().unique_sets.size(), c.unique_sets) << c.sql;
  }
  // The kept constraint takes the clause of the one it absorbs, as the
  // stock library does.
  auto kept = make("CREATE TABLE t(a UNIQUE, UNIQUE(a) ON CONFLICT REPLACE)");
  EXPECT_EQ(kept.value().unique_sets[0].conflict_clause, ast::ResolveType::Replace);
  auto wr = make("CREATE TABLE t(id INTEGER PRIMARY KEY) WITHOUT ROWID");
  EXPECT_TRUE(wr.value().columns[0].notnull());
  EXPECT_FALSE(wr.value().columns[0].explicit_notnull);
}

TEST(CreateTable, RefusedDefinitions) {
  const std::pair<std::string, std::string> cases[] = {
      {"CREATE TABLE t(a PRIMARY KEY, b PRIMARY KEY)",
       "Parse error: table \"t\" has more than one primary key"},
      {"CREATE TABLE T(a PRIMARY KEY, PRIMARY KEY(a))",
       "Parse error: table \"T\" has more than one primary key"},
      {"CREATE TABLE t(id TEXT PRIMARY KEY AUTOINCREMENT)",
       "Parse error: AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE t(a UNIQUE ON CONFLICT IGNORE, UNIQUE(a) ON CONFLICT REPLACE)",
       "Parse error: conflicting ON CONFLICT clauses specified"},
      {"CREATE TABLE t(a, b AS (a) PRIMARY KEY)",
       "Parse error: generated column \"b\" cannot be part of the PRIMARY KEY"},
      {"CREATE TABLE t(a, b AS (a), PRIMARY KEY(b))",
       "Parse error: generated column \"b\" cannot be part of the PRIMARY KEY"},
      {"CREATE TABLE t(a, b AS (B + 1))",
       "Parse error: generated column \"b\" cannot reference itself"},
      {"CREATE TABLE t(a, b AS (MISSING))", "Parse error: no such column: missing"},
      {"CREATE TABLE t(a, b AS (a) DEFAULT 1)",
       "Parse error: generated column \"b\" cannot have a DEFAULT value"},
      {"CREATE TABLE t(a REFERENCES p(x, y))",
       "Parse error: foreign key on a should reference only one column of table p"},
      {"CREATE TABLE t(a, FOREIGN KEY(a) REFERENCES p(x, y))",
       "Parse error: foreign key on \"t\" has 1 child column(s) but 2 parent column(s)"},
      {"CREATE TABLE t(a, PRIMARY KEY(b)) WITHOUT ROWID",
       "Parse error: PRIMARY KEY column b not found in table t"},
      {"CREATE TABLE t(a COLLATE nosuch)", "Parse error: no such collation sequence: nosuch"},
  };
  for (const auto& [sql, msg] : cases) {
    auto t = make(sql);
    ASSERT_FALSE(t) << sql;
    EXPECT_EQ(t.error().to_string(), msg) << sql;
  }
  // The parser refuses this text itself; a stored body can still reach here.
  auto ct = parse_create("CREATE TABLE t(a)");
  auto* cc = ct.body.get_if<ast::CreateTableBody::ColumnsAndConstraints>();
  cc->options.without_rowid_text = "WITHOUT ROWID";
  auto no_key = create_table("t", ct.body, 2);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(), "Parse error: PRIMARY KEY missing on table t");
  // The same key naming a missing column is accepted on a rowid table.
  EXPECT_TRUE(make("CREATE TABLE t(a, PRIMARY KEY(b))"));
}

TEST(CreateTable, NamesFlagsAndForeignKeys) {
  auto t = make("CREATE TABLE T(A VARCHAR(10) NOT NULL NULL, b FLOATING POINT, c, d INT[][])");
  ASSERT_TRUE(t);
  const auto& tab = t.value();
  EXPECT_EQ(tab.name, "t");
  EXPECT_EQ(*tab.columns[0].name, "A");
  EXPECT_FALSE(tab.columns[0].notnull());  // a later NULL overrides NOT NULL
  EXPECT_EQ(tab.columns[0].affinity().kind(), Affinity::Kind::Text);
  EXPECT_EQ(tab.columns[0].base_type(), Type::Text);
  EXPECT_EQ(tab.columns[0].ty_params.size(), 1u);
  EXPECT_EQ(tab.columns[1].affinity().kind(), Affinity::Kind::Integer);
  EXPECT_EQ(tab.columns[2].affinity().kind(), Affinity::Kind::Blob);
  EXPECT_EQ(tab.columns[2].base_type(), Type::Null);
  EXPECT_EQ(tab.columns[3].array_dimensions(), 2u);
  EXPECT_TRUE(tab.get_column("a"));

  auto fk = make(
      "CREATE TABLE c(x REFERENCES p(y), a, b, FOREIGN KEY(a) REFERENCES p, "
      "FOREIGN KEY(b) REFERENCES q(z) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED)");
  ASSERT_TRUE(fk);
  const auto& keys = fk.value().foreign_keys;
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0]->decl_order, 1u);  // table-level keys first, numbered after column keys
  EXPECT_EQ(keys[1]->decl_order, 2u);
  EXPECT_EQ(keys[2]->decl_order, 0u);
  EXPECT_TRUE(keys[0]->parent_columns.empty());
  EXPECT_EQ(keys[1]->on_delete, ast::RefAct::Cascade);
  EXPECT_TRUE(keys[1]->deferred);
}

TEST(Column, StrictAnyAndLayout) {
  auto t = make("CREATE TABLE t(a ANY, b ANYTHING)");
  ASSERT_TRUE(t);
  EXPECT_EQ(t.value().columns[0].affinity_with_strict(true).kind(), Affinity::Kind::Blob);
  EXPECT_EQ(t.value().columns[0].affinity_with_strict(false).kind(), Affinity::Kind::Numeric);
  EXPECT_EQ(t.value().columns[1].affinity_with_strict(true).kind(), Affinity::Kind::Numeric);

  auto wr = make("CREATE TABLE t(a, b, c, PRIMARY KEY(c, a)) WITHOUT ROWID");
  ASSERT_TRUE(wr);
  EXPECT_EQ(wr.value().logical_to_physical_map, (std::vector<std::size_t>{1, 2, 0}));
  auto rw = make("CREATE TABLE t(a, b, c, PRIMARY KEY(c, a))");
  EXPECT_EQ(rw.value().logical_to_physical_map, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(
      std::holds_alternative<ColumnLayout::Identity>(ColumnLayout::from_btree(rw.value()).v));
}

TEST(Ident, FoldingQuotingTypes) {
  EXPECT_EQ(normalize_ident("MyTable"), "mytable");
  EXPECT_EQ(normalize_ident("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_EQ(quote_identifier("_x9"), "_x9");
  EXPECT_EQ(quote_identifier("order"), "\"order\"");
  EXPECT_EQ(quote_identifier("x-y"), "\"x-y\"");
  EXPECT_EQ(quote_identifier("9x"), "\"9x\"");
  EXPECT_EQ(quote_identifier(""), "\"\"");
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(type_from_name("integer"), std::make_pair(Type::Integer, true));
  EXPECT_EQ(type_from_name("BIGINT"), std::make_pair(Type::Integer, false));
  EXPECT_EQ(type_from_name("DOUBLE PRECISION").first, Type::Real);
  EXPECT_EQ(type_from_name("FLOATING POINT").first, Type::Integer);
  EXPECT_EQ(type_from_name("DECIMAL").first, Type::Numeric);
  EXPECT_EQ(type_from_name("").first, Type::Blob);
  EXPECT_EQ(type_from_name("AB").first, Type::Numeric);
  EXPECT_EQ(type_from_name("BLOBTEXT").first, Type::Blob);
  EXPECT_EQ(type_from_name("TEXTBLOB").first, Type::Text);
  EXPECT_EQ(decode_percent("a%20b"), "a b");
  EXPECT_EQ(decode_percent("%41%4a"), "AJ");
  EXPECT_EQ(decode_percent("100%"), "100%");
  EXPECT_EQ(decode_percent("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(trim_ascii_whitespace("\v x \t"), "\v x");
}

TEST(Ident, CastTextToNumeric) {
  using R = CastNumeric;
  const std::tuple<std::string, bool, R> cases[] = {
      {" 12 ", false, std::int64_t{12}},
      {"12abc", false, std::int64_t{12}},
      {"12abc", true, std::monostate{}},
      {"1e5", false, std::int64_t{100000}},
      {"1.0", false, std::int64_t{1}},
      {"1.5", false, 1.5},
      {"5.", false, std::int64_t{5}},
      {".", false, std::int64_t{0}},
      {"12e", false, std::int64_t{12}},
      {"12e+", false, std::int64_t{12}},
      {"-", false, std::monostate{}},
      {"+", false, std::monostate{}},
      {"e5", false, std::monostate{}},
      {".e5", false, std::monostate{}},
      {"0x10", false, std::int64_t{0}},
      {"9223372036854775807", false, std::int64_t{9223372036854775807}},
      {"-9223372036854775808", false, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 9223372036854775808.0},
      {"12345678901234567890123", false, 12345678901234567890123.0},
      {"-99999999999999999999", false, -1e20},
      {"2251799813685248.0", false, 2251799813685248.0},
      {"-2251799813685248.0", false, std::int64_t{-2251799813685248}},
  };
  for (const auto& [text, whole, want] : cases) {
    EXPECT_EQ(checked_cast_text_to_numeric(text, whole), want) << text;
  }
  auto inf = checked_cast_text_to_numeric("1e400", false);
  ASSERT_TRUE(std::holds_alternative<double>(inf));
  EXPECT_TRUE(std::isinf(std::get<double>(inf)));
}

TEST(Catalogue, NamesClashesAndOrder) {
  auto s = Schema::with_options();
  for (auto n : {"SQLITE_MASTER", "sqlite_temp_master", "Sqlite_Temp_Schema"}) {
    auto t = s->get_table(n);
    ASSERT_TRUE(t) << n;
    EXPECT_EQ(t->name(), "sqlite_schema");
  }
  EXPECT_FALSE(s->get_view("sqlite_master"));
  auto dup = make("CREATE TABLE sqlite_master(a)");
  auto r = s->add_btree_table(std::make_shared<const BTreeTable>(std::move(dup.value())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Parse error: table \"sqlite_master\" already exists");

  auto t1 = make("CREATE TABLE t1(a, b)");
  ASSERT_TRUE(s->add_btree_table(std::make_shared<const BTreeTable>(std::move(t1.value()))));
  auto idx = [](std::string name, std::optional<ast::ResolveType> oc) {
    Index i;
    i.name = std::move(name);
    i.table_name = "t1";
    i.on_conflict = oc;
    return std::make_shared<const Index>(std::move(i));
  };
  auto clash = s->add_index(idx("T1", std::nullopt));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().to_string(), "Parse error: table \"T1\" already exists");
  const auto R = ast::ResolveType::Replace;
  ASSERT_TRUE(s->add_index(idx("a", std::nullopt)));
  ASSERT_TRUE(s->add_index(idx("r1", R)));
  ASSERT_TRUE(s->add_index(idx("b", std::nullopt)));
  ASSERT_TRUE(s->add_index(idx("r2", R)));
  std::vector<std::string> names;
  for (const auto& i : s->get_indices("T1")) names.push_back(i->name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "r2", "r1"}));
  auto again = s->add_index(idx("A", std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Parse error: index \"A\" already exists");

  EXPECT_TRUE(is_system_table("SQLITE_x"));
  EXPECT_TRUE(is_system_table("__QORDA_INTERNAL_x"));
  EXPECT_FALSE(is_system_table("sqlitex"));
  auto rv = s->remove_view("NOPE");
  ASSERT_FALSE(rv);
  EXPECT_EQ(rv.error().to_string(), "Parse error: no such view: nope");
}

TEST(Catalogue, SchemaRowsWithAutomaticIndexes) {
  auto s = Schema::with_options();
  ASSERT_TRUE(s->handle_schema_row("table", "t", "t", 2,
                                   "CREATE TABLE t(id INTEGER PRIMARY KEY, u UNIQUE, v)"));
  ASSERT_TRUE(s->handle_schema_row("index", "sqlite_autoindex_t_1", "t", 3, std::nullopt));
  ASSERT_TRUE(s->handle_schema_row("index", "iv", "t", 4, "CREATE INDEX iv ON t(v DESC)"));
  ASSERT_TRUE(s->handle_schema_row("TABLE", "x", "x", 5, "garbage"));  // other types are ignored
  ASSERT_TRUE(s->populate_indices());
  // Declared indexes before automatic ones, as the stock library lists
  // them (PRAGMA index_list).
  auto idx = s->get_indices("t");
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0]->name, "iv");
  EXPECT_EQ(idx[0]->columns[0].order, ast::SortOrder::Desc);
  EXPECT_EQ(idx[1]->name, "sqlite_autoindex_t_1");
  EXPECT_TRUE(idx[1]->unique);
  EXPECT_EQ(idx[1]->columns[0].pos_in_table, 1u);
  EXPECT_EQ(s->table_name_by_root_page(2), "t");

  // One automatic row too few for the constraints is an internal error.
  auto short_rows = Schema::with_options();
  ASSERT_TRUE(
      short_rows->handle_schema_row("table", "t", "t", 2, "CREATE TABLE t(a UNIQUE, b UNIQUE)"));
  ASSERT_TRUE(short_rows->handle_schema_row("index", "sqlite_autoindex_t_1", "t", 3, std::nullopt));
  auto r = short_rows->populate_indices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Internal error: Missing automatic index entry for UNIQUE constraint on table t");

  auto missing = Schema::with_options();
  ASSERT_TRUE(missing->handle_schema_row("index", "i", "gone", 3, "CREATE INDEX i ON gone(a)"));
  auto m = missing->populate_indices();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(),
            "Corrupt database: sqlite_schema contains index for missing table 'gone': rootpage=3 "
            "sql=CREATE INDEX i ON gone(a)");
}

}  // namespace

namespace {

TEST(Catalogue, PrivateCopyForAChange) {
  std::shared_ptr<const Schema> shared = Schema::with_options();
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): a second holder is the point
  const std::shared_ptr<const Schema> other = shared;
  auto t = make("CREATE TABLE t(a)");
  auto copy = Schema::try_make_mut(shared);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy.value()->add_btree_table(std::make_shared<const BTreeTable>(t.value())));
  EXPECT_TRUE(copy.value()->get_table("t"));
  EXPECT_FALSE(other->get_table("t"));
  EXPECT_FALSE(shared->get_table("t"));
}

TEST(Catalogue, CopyOutOfMemoryLeavesTheCatalogue) {
  std::shared_ptr<const Schema> shared = Schema::with_options();
  auto t = make("CREATE TABLE t(a)");
  auto first = Schema::try_make_mut(shared);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first.value()->add_btree_table(std::make_shared<const BTreeTable>(t.value())));
  shared = first.value();
  fail_next_schema_copy_for_testing();
  auto failed = Schema::try_make_mut(shared);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Out of memory");
  EXPECT_TRUE(shared->get_table("t"));
  // The failure was for that copy alone.
  auto again = Schema::try_make_mut(shared);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.value()->get_table("t"));
}

}  // namespace
