// A table definition written back as SQL: the text compiles to the same
// definition, and the stock library reads it as the same table (columns,
// keys, automatic indexes in their numbering, foreign keys).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "engine/core/schema/schema.h"
#include "engine/core/schema/table.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_core::schema;
namespace ast = qorda_parser::ast;

BTreeTable compile(const std::string& sql) {
  auto t = BTreeTable::from_sql(sql, 2);
  EXPECT_TRUE(t.ok()) << sql << ": " << (t ? "" : t.error().to_string());
  return t ? std::move(*t) : BTreeTable{};
}

// Every property create_table fills, compared field by field so a failure
// names what was lost.
void expect_same(const BTreeTable& a, const BTreeTable& b, const std::string& sql) {
  SCOPED_TRACE(sql);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.primary_key_columns, b.primary_key_columns);
  ASSERT_EQ(a.columns.size(), b.columns.size());
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    EXPECT_TRUE(a.columns[i] == b.columns[i]) << "column " << i;
  }
  EXPECT_EQ(a.has_rowid, b.has_rowid);
  EXPECT_EQ(a.is_strict, b.is_strict);
  EXPECT_EQ(a.has_autoincrement, b.has_autoincrement);
  EXPECT_EQ(a.unique_sets, b.unique_sets);
  ASSERT_EQ(a.foreign_keys.size(), b.foreign_keys.size());
  for (std::size_t i = 0; i < a.foreign_keys.size(); ++i) {
    EXPECT_EQ(*a.foreign_keys[i], *b.foreign_keys[i]) << "foreign key " << i;
  }
  EXPECT_EQ(a.check_constraints, b.check_constraints);
  EXPECT_EQ(a.rowid_alias_conflict_clause, b.rowid_alias_conflict_clause);
}

// Tables as people write them, each with something the written text must
// keep.
const char* const kCorpus[] = {
    "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, p INT "
    "REFERENCES parent(id) ON DELETE CASCADE)",
    "CREATE TABLE t(a TEXT COLLATE NOCASE, b TEXT COLLATE RTRIM DEFAULT 'x', c BINARYISH COLLATE "
    "BINARY)",
    "CREATE TABLE t(a INTEGER HIDDEN, b VARCHAR(20), c DECIMAL(10, 2), d INT[][])",
    "CREATE TABLE t(a, b, c, PRIMARY KEY(a DESC, b COLLATE NOCASE), UNIQUE(c DESC) ON CONFLICT "
    "IGNORE)",
    "CREATE TABLE t(a UNIQUE ON CONFLICT REPLACE, b NOT NULL ON CONFLICT FAIL, c CHECK(c > 0))",
    "CREATE TABLE t(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, v)",
    "CREATE TABLE t(id INTEGER PRIMARY KEY DESC, v)",
    "CREATE TABLE t(id INTEGER, v, PRIMARY KEY(id DESC))",
    "CREATE TABLE t(ID INTEGER, v, PRIMARY KEY(ID))",
    "CREATE TABLE t(a INT, b UNIQUE, PRIMARY KEY(a))",
    "CREATE TABLE t(a INT PRIMARY KEY, b UNIQUE, UNIQUE(b, a), UNIQUE(a COLLATE NOCASE))",
    "CREATE TABLE t(a, UNIQUE(a), PRIMARY KEY(a))",
    "CREATE TABLE t(a INT UNIQUE PRIMARY KEY, b)",
    "CREATE TABLE t(a INTEGER UNIQUE PRIMARY KEY, b)",
    "CREATE TABLE t(a INT PRIMARY KEY UNIQUE, b)",
    "CREATE TABLE t(a UNIQUE, b, UNIQUE(a) ON CONFLICT REPLACE)",
    "CREATE TABLE t(a PRIMARY KEY, b, UNIQUE(a) ON CONFLICT ROLLBACK)",
    "CREATE TABLE t(a PRIMARY KEY, b) WITHOUT ROWID",
    "CREATE TABLE t(a NOT NULL PRIMARY KEY, b) WITHOUT ROWID",
    "CREATE TABLE t(a, b, c, PRIMARY KEY(b, a)) WITHOUT ROWID",
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL) STRICT",
    "CREATE TABLE t(a INT PRIMARY KEY, b ANY) STRICT, WITHOUT ROWID",
    "CREATE TABLE \"order\"(\"group\" INT, \"select\" TEXT, PRIMARY KEY(\"group\"), "
    "FOREIGN KEY(\"select\") REFERENCES \"from\"(\"where\"))",
    "CREATE TABLE t(a, B, FOREIGN KEY(a) REFERENCES p ON UPDATE SET NULL DEFERRABLE INITIALLY "
    "DEFERRED, FOREIGN KEY(a, b) REFERENCES q(x, y))",
    "CREATE TABLE t(A REFERENCES p(x) ON DELETE SET DEFAULT ON UPDATE RESTRICT, B REFERENCES "
    "q, FOREIGN KEY(b) REFERENCES r(z))",
    "CREATE TABLE t(Mixed REFERENCES p(x))",
    "CREATE TABLE t(a CONSTRAINT pos CHECK(a >= 0), b, CONSTRAINT ab CHECK(a < b), CHECK(b <> "
    "'it''s'))",
    "CREATE TABLE t(a DEFAULT (1 + 2), b DEFAULT -5, c DEFAULT (round(1.5)), d DEFAULT "
    "x'00ff', e DEFAULT NULL, f DEFAULT 'a''b')",
    "CREATE TABLE t(\"weird \"\" name\" TEXT, [bracket] INT, `tick` REAL)",
};

TEST(TableSql, WrittenTextCompilesToTheSameDefinition) {
  for (const char* sql : kCorpus) {
    BTreeTable original = compile(sql);
    const std::string text = original.to_sql();
    BTreeTable again = compile(text);
    expect_same(original, again, std::string(sql) + "\n  written: " + text);
    // Writing is stable: the text of the copy is the same text.
    EXPECT_EQ(again.to_sql(), text);
  }
}

// The stock library's view of a table: its columns and their details, the
// automatic indexes in numbering order with their columns, orders,
// collations and conflict handling, and the foreign keys.
std::string stock_shape(sqlite3* db, const std::string& create) {
  auto exec = [&](const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string out = rc == SQLITE_OK ? "" : std::string("error: ") + (err ? err : "?");
    sqlite3_free(err);
    return out;
  };
  auto rows = [&](const std::string& sql) {
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return std::string("error: ") + sqlite3_errmsg(db);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* v = sqlite3_column_text(st, i);
        out += v ? reinterpret_cast<const char*>(v) : "NULL";
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(st);
    return out;
  };
  exec("DROP TABLE IF EXISTS \"order\"; DROP TABLE IF EXISTS t");
  std::string out = exec(create);
  if (!out.empty()) return out;
  std::string name = rows(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
      "'sqlite%'");
  name = name.substr(0, name.find('|'));
  const std::string q = "'" + name + "'";
  out += rows("SELECT cid, name, type, \"notnull\", pk, hidden FROM pragma_table_xinfo(" + q + ")");
  out +=
      rows("SELECT seq, name, \"unique\", origin FROM pragma_index_list(" + q + ") ORDER BY name");
  out += rows(
      "SELECT il.name, ix.seqno, ix.name, ix.desc, ix.coll, ix.key FROM "
      "pragma_index_list(" +
      q +
      ") AS il, pragma_index_xinfo(il.name) AS ix ORDER BY "
      "il.name, ix.seqno");
  out += rows("SELECT * FROM pragma_foreign_key_list(" + q + ")");
  out += rows("SELECT sql FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL");
  // The defaults, as the values a row takes (their text may be spaced
  // otherwise than written).
  const std::string ins = exec("INSERT INTO " + q + " DEFAULT VALUES");
  out += ins.empty() ? rows("SELECT * FROM " + q) : "no default row\n";
  return out;
}

TEST(TableSql, StockLibraryReadsTheWrittenTextAsTheSameTable) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const char* sql : kCorpus) {
    const std::string text = compile(sql).to_sql();
    const std::string want = stock_shape(db, sql);
    ASSERT_EQ(want.rfind("error", 0), std::string::npos) << sql << ": " << want;
    EXPECT_EQ(stock_shape(db, text), want) << sql << "\n  written: " << text;
  }
  sqlite3_close(db);
}

TEST(TableSql, TextOfTheKnownShapes) {
  struct Case {
    const char* sql;
    const char* text;
  };
  const Case cases[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE)",
       "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE)"},
      {"CREATE TABLE t(a PRIMARY KEY, b) WITHOUT ROWID",
       "CREATE TABLE t (a PRIMARY KEY, b) WITHOUT ROWID"},
      {"CREATE TABLE t(a INT PRIMARY KEY, b TEXT) STRICT, WITHOUT ROWID",
       "CREATE TABLE t (a INT PRIMARY KEY, b TEXT) WITHOUT ROWID, STRICT"},
      {"CREATE TABLE t(a, b, PRIMARY KEY(a, b))", "CREATE TABLE t (a, b, PRIMARY KEY (a, b))"},
      {"CREATE TABLE t(\"order\" INT PRIMARY KEY)", "CREATE TABLE t (\"order\" INT PRIMARY KEY)"},
      {"CREATE TABLE t(a REFERENCES parent)",
       "CREATE TABLE t (a, FOREIGN KEY (a) REFERENCES parent)"},
      {"CREATE TABLE t(A REFERENCES parent(id))", "CREATE TABLE t (A REFERENCES parent (id))"},
      {"CREATE TABLE t(c DEFAULT CURRENT_TIMESTAMP)",
       "CREATE TABLE t (c DEFAULT CURRENT_TIMESTAMP)"},
      {"CREATE TABLE t(v VARCHAR(20) COLLATE NOCASE)",
       "CREATE TABLE t (v VARCHAR(20) COLLATE NOCASE)"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(c.sql).to_sql(), c.text) << c.sql;
}

TEST(TableSql, FromSqlRefusesOtherStatementsAndBadText) {
  auto bad = BTreeTable::from_sql("CREATE TABLE t(", 2);
  ASSERT_FALSE(bad.ok());
  auto other = BTreeTable::from_sql("SELECT 1", 2);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().to_string().find("Expected CREATE TABLE statement"), std::string::npos);
  auto empty = BTreeTable::from_sql("", 2);
  EXPECT_FALSE(empty.ok());
}

// A table-level UNIQUE next to the same column-level one: the kept
// constraint takes the clause, as the stock library does.
TEST(TableSql, DuplicateUniqueMergesItsConflictClause) {
  struct Case {
    const char* sql;
    std::optional<ast::ResolveType> want;
  };
  const Case cases[] = {
      {"CREATE TABLE t(a UNIQUE, UNIQUE(a) ON CONFLICT REPLACE)", ast::ResolveType::Replace},
      {"CREATE TABLE t(a UNIQUE ON CONFLICT IGNORE, UNIQUE(a))", ast::ResolveType::Ignore},
      {"CREATE TABLE t(a UNIQUE ON CONFLICT IGNORE, UNIQUE(a) ON CONFLICT IGNORE)",
       ast::ResolveType::Ignore},
  };
  for (const auto& c : cases) {
    BTreeTable t = compile(c.sql);
    ASSERT_EQ(t.unique_sets.size(), 1u) << c.sql;
    EXPECT_EQ(t.unique_sets[0].conflict_clause, c.want) << c.sql;
  }
  auto clash = BTreeTable::from_sql(
      "CREATE TABLE t(a UNIQUE ON CONFLICT IGNORE, UNIQUE(a) ON CONFLICT REPLACE)", 2);
  ASSERT_FALSE(clash.ok());
  EXPECT_NE(clash.error().to_string().find("conflicting ON CONFLICT clauses specified"),
            std::string::npos);
}

}  // namespace

namespace {

// A table whose constraints need automatic indexes but whose index rows
// are all missing is damaged, not a table without uniqueness.
TEST(SchemaLoading, ConstraintsWithoutAnyIndexRowAreCorruption) {
  struct Case {
    const char* sql;
    const char* error;  // empty: loads
  };
  const Case cases[] = {
      {"CREATE TABLE t(a UNIQUE, b)",
       "Corrupt database: Missing automatic index entry for UNIQUE constraint on table t"},
      {"CREATE TABLE t(a TEXT PRIMARY KEY, b)",
       "Corrupt database: Missing automatic index entry for primary key on table t"},
      {"CREATE TABLE t(a, b, UNIQUE(a, b))",
       "Corrupt database: Missing automatic index entry for UNIQUE constraint on table t"},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, b)", ""},
      {"CREATE TABLE t(a, b)", ""},
      // The primary key of a WITHOUT ROWID table is the table's own key.
      {"CREATE TABLE t(a TEXT PRIMARY KEY, b) WITHOUT ROWID", ""},
      {"CREATE TABLE t(a, b, PRIMARY KEY(b, a)) WITHOUT ROWID", ""},
      {"CREATE TABLE t(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID",
       "Corrupt database: Missing automatic index entry for UNIQUE constraint on table t"},
  };
  for (const auto& c : cases) {
    auto s = Schema::with_options();
    ASSERT_TRUE(s->handle_schema_row("table", "t", "t", 2, c.sql)) << c.sql;
    auto r = s->populate_indices();
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.sql;
    } else {
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(r.error().to_string(), c.error) << c.sql;
    }
  }
  // A later load of another table does not re-judge the tables loaded
  // before it.
  auto s = Schema::with_options();
  ASSERT_TRUE(s->handle_schema_row("table", "t", "t", 2, "CREATE TABLE t(a UNIQUE)"));
  ASSERT_TRUE(s->handle_schema_row("index", "sqlite_autoindex_t_1", "t", 3, std::nullopt));
  ASSERT_TRUE(s->populate_indices());
  ASSERT_TRUE(s->handle_schema_row("table", "u", "u", 4, "CREATE TABLE u(x)"));
  EXPECT_TRUE(s->populate_indices());
}

}  // namespace
