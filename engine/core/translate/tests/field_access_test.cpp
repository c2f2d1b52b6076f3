// STRUCT and UNION members: the readings of dotted names in binding, the
// gate and argument shapes of the struct and union calls, the type an
// expression yields, and the decoded registers a trigger reads a row
// image through.
#include <gtest/gtest.h>

#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/expr/bind.h"
#include "engine/core/translate/expr/custom_types.h"
#include "engine/core/translate/expr/field_access.h"
#include "engine/core/translate/tests/parse_select_expr.h"
#include "engine/core/vdbe/program_state.h"
#include "engine/core/vdbe/tests/stub_port.h"
#include "engine/parser/ast/fmt.h"

namespace {

using namespace qorda_core;
using namespace qorda_core::translate;
namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;
using FieldRes = ast::FieldAccessResolution;

// point and seg are structs, shape a union whose pt variant is a point and
// whose nest variant is itself a union; t and u have struct columns named
// alike, k a plain table. Internal ids: t 1, u 2, k 3.
struct FieldAccessFixture {
  std::shared_ptr<schema::Schema> schema = schema::Schema::with_options();
  TableReferences refs;

  explicit FieldAccessFixture(const std::vector<std::string>& joined = {"t"}) {
    for (const char* sql : {
             "CREATE TYPE point AS STRUCT(x REAL, y REAL)",
             "CREATE TYPE inner_u AS UNION(i INTEGER, s TEXT)",
             "CREATE TYPE shape AS UNION(circle REAL, pt point, nest inner_u)",
             "CREATE TYPE seg AS STRUCT(a point, b point, label TEXT)",
             "CREATE TYPE money BASE integer ENCODE value * 100 DECODE value / 100",
         }) {
      EXPECT_TRUE(schema->add_type_from_sql(sql)) << sql;
    }
    const std::pair<const char*, const char*> tables[] = {
        {"t", "CREATE TABLE t(id INTEGER PRIMARY KEY, s point, g shape, n INTEGER, sg seg) STRICT"},
        {"u", "CREATE TABLE u(id INTEGER PRIMARY KEY, s point) STRICT"},
        {"k", "CREATE TABLE k(a INTEGER, b TEXT)"},
    };
    std::uint32_t root = 2;
    for (const auto& [name, sql] : tables) {
      EXPECT_TRUE(schema->handle_schema_row("table", name, name, root++, sql)) << sql;
    }
    EXPECT_TRUE(schema->populate_indices());
    for (const std::string& name : joined) {
      JoinedTable jt;
      jt.table = schema::Table::btree(schema->get_btree_table(name));
      jt.identifier = name;
      jt.internal_id = ast::TableInternalId{name == "t" ? 1u : name == "u" ? 2u : 3u};
      refs.joined_tables.push_back(std::move(jt));
    }
  }

  emitter::Resolver resolver(bool custom_types = true) const {
    return emitter::Resolver{schema, custom_types, false};
  }

  // The bound expression's SQL-free debug form, or the error text.
  std::string bind(const std::string& text, bool custom_types = true) {
    ast::Expr e = test_support::parse_select_expr(text);
    auto r = resolver(custom_types);
    auto ok = bind_and_rewrite_expr(e, &refs, nullptr, r, AliasPolicy::NoAliases);
    if (!ok) return "error " + ok.error().to_string();
    return field_access_shape(e);
  }

  static std::string field_access_shape(const ast::Expr& e) {
    if (const auto* c = e.get_if<ast::Expr::Column>()) {
      return "col(" + std::to_string(c->table.value) + "," + std::to_string(c->column) + ")";
    }
    if (const auto* fa = e.get_if<ast::Expr::FieldAccess>()) {
      std::string res = "?";
      if (fa->resolved) {
        if (const auto* sf = fa->resolved->get_if<FieldRes::StructField>()) {
          res = "field " + std::to_string(sf->field_index);
        } else {
          res = "tag " + std::to_string(fa->resolved->get_if<FieldRes::UnionVariant>()->tag_index);
        }
      }
      return field_access_shape(*fa->base) + "." + fa->field.value + "[" + res + "]";
    }
    return ast::fmt::to_sql(e);
  }
};

TEST(FieldAccessBinding, DottedNamesReadAsFieldsAndVariants) {
  struct Row {
    const char* sql;
    const char* want;
  };
  const Row rows[] = {
      // table, column, field; and column, field: both resolved at once.
      {"t.s.x", "col(1,1).x[field 0]"},
      {"s.y", "col(1,1).y[field 1]"},
      {"S.X", "col(1,1).x[field 0]"},
      {"T.S.Y", "col(1,1).y[field 1]"},
      {"g.nest", "col(1,2).nest[tag 2]"},
      {"t.g.PT", "col(1,2).pt[tag 1]"},
      // column, variant, subfield: nested, both levels looked up later.
      {"g.pt.y", "col(1,2).pt[?].y[?]"},
      {"sg.b.x", "col(1,4).b[?].x[?]"},
      // A member the type lacks stays unresolved for translation to report.
      {"s.nofield", "col(1,1).nofield[?]"},
      // Plain qualified and three-part column names are unchanged.
      {"t.n", "col(1,3)"},
      {"main.t.n", "col(1,3)"},
      {"t.n.x",
       "error Parse error: column 'n' is not a STRUCT or UNION type; cannot access field 'x'"},
      {"n.x", "error Parse error: no such table: n"},
      {"Q.x", "error Parse error: no such table: q"},
      // The variant is no STRUCT, or the subfield is missing: no reading.
      {"g.circle.x", "error Parse error: no such column or database: g.circle.x"},
      {"g.pt.z", "error Parse error: no such column or database: g.pt.z"},
      {"sg.label.x", "error Parse error: no such column or database: sg.label.x"},
      {"a.b.c", "error Parse error: no such column or database: a.b.c"},
  };
  for (const Row& r : rows) {
    FieldAccessFixture f;
    EXPECT_EQ(f.bind(r.sql), r.want) << r.sql;
  }
}

TEST(FieldAccessBinding, ColumnsAreMarkedUsedAndAmbiguityIsRefused) {
  FieldAccessFixture f;
  EXPECT_EQ(f.bind("g.pt.x"), "col(1,2).pt[?].x[?]");
  EXPECT_TRUE(f.refs.joined_tables[0].col_used_mask.get(2));
  EXPECT_FALSE(f.refs.joined_tables[0].col_used_mask.get(1));

  // Both tables have a struct column s: only the qualified forms bind.
  FieldAccessFixture two({"t", "u"});
  EXPECT_EQ(
      two.bind("s.x"),
      "error Parse error: ambiguous column reference: 's' \xE2\x80\x94 multiple tables have a "
      "struct/union column with this name");
  EXPECT_EQ(two.bind("u.s.x"), "col(2,1).x[field 0]");
  // A same-named column of another type is passed over.
  FieldAccessFixture plain({"k", "t"});
  EXPECT_EQ(plain.bind("s.x"), "col(1,1).x[field 0]");
}

TEST(FieldAccessBinding, StructAndUnionCallsNeedTheSwitchAndLiteralNames) {
  struct Row {
    const char* sql;
    bool custom_types;
    const char* error;  // empty: binds
  };
  const Row rows[] = {
      {"struct_extract(s, 'x')", false, "Struct features require --experimental-custom-types flag"},
      {"struct_pack(1, 2)", false, "Struct features require --experimental-custom-types flag"},
      {"UNION_TAG(g)", false, "Union features require --experimental-custom-types flag"},
      // The switch is tested before the arguments.
      {"union_value()", false, "Union features require --experimental-custom-types flag"},
      {"struct_extract(s)", true, "struct_extract() requires exactly 2 arguments"},
      {"struct_extract(s, x)", true, "struct_extract() second argument must be a string literal"},
      {"union_extract(g, 'a', 'b')", true, "union_extract() requires exactly 2 arguments"},
      {"union_extract(g, 1)", true, "union_extract() second argument must be a string literal"},
      {"union_value('a')", true, "union_value() requires exactly 2 arguments"},
      {"union_value(x, 1)", true, "union_value() first argument must be a string literal"},
      {"union_tag()", true, "union_tag() requires exactly 1 argument"},
      {"union_tag(g, 1)", true, "union_tag() requires exactly 1 argument"},
      {"struct_extract(s, 'x')", true, ""},
      {"struct_pack()", true, ""},
      {"union_value('circle', n)", true, ""},
      {"union_tag(g)", true, ""},
  };
  for (const Row& r : rows) {
    FieldAccessFixture f;
    const std::string got = f.bind(r.sql, r.custom_types);
    if (*r.error == '\0') {
      EXPECT_EQ(got.rfind("error", 0), std::string::npos) << r.sql << ": " << got;
    } else {
      EXPECT_EQ(got, std::string("error Parse error: ") + r.error) << r.sql;
    }
  }
}

TEST(FieldAccessTypes, OutputTypeOfColumnsAndMembers) {
  FieldAccessFixture f;
  auto r = f.resolver();
  auto col = [](std::uint32_t table, std::size_t c) -> ast::Expr {
    return ast::Expr::Column{std::nullopt, ast::TableInternalId{table}, c, false};
  };
  auto field = [](ast::Expr base, const char* name) -> ast::Expr {
    return ast::Expr::FieldAccess{std::move(base), ast::Name::bare(name), std::nullopt};
  };
  struct Row {
    ast::Expr expr;
    bool with_tables;
    const char* want;  // a type's name, or the error text
  };
  const Row rows[] = {
      {col(1, 1), true, "point"},
      {field(col(1, 2), "PT"), true, "point"},
      {field(col(1, 2), "nest"), true, "inner_u"},
      {field(field(col(1, 4), "a"), "x"), true,
       "Parse error: 'x' resolves to type 'REAL' which is not a known type"},
      {field(col(1, 1), "q"), true, "Parse error: no such field 'q' in type"},
      {field(col(1, 2), "q"), true, "Parse error: no such variant 'q' in type"},
      {col(1, 3), true,
       "Parse error: column 'n' has type 'INTEGER' which is not a known struct or union type"},
      {col(1, 1), false, "Parse error: cannot resolve type: no table context"},
      {col(9, 0), true, "Parse error: cannot resolve type: table not found"},
      {ast::Expr::Literal{ast::Literal::numeric("1")}, true,
       "Parse error: expression does not produce a known custom type"},
  };
  for (const Row& row : rows) {
    auto got = resolve_expr_output_type(row.expr, row.with_tables ? &f.refs : nullptr, r);
    const std::string text = got ? got.value()->name : got.error().to_string();
    EXPECT_EQ(text, row.want) << FieldAccessFixture::field_access_shape(row.expr);
  }
}

TEST(FieldAccessTypes, StructOfNestedCallsAndStringLiterals) {
  FieldAccessFixture f;
  auto r = f.resolver();
  auto bound = [&](const std::string& text) {
    ast::Expr e = test_support::parse_select_expr(text);
    EXPECT_TRUE(bind_and_rewrite_expr(e, &f.refs, nullptr, r, AliasPolicy::NoAliases)) << text;
    return e;
  };
  struct Row {
    const char* sql;
    const char* want;  // the struct's name, empty for none
  };
  const Row rows[] = {
      {"s", "point"},
      {"sg", "seg"},
      {"struct_extract(sg, 'B')", "point"},
      {"struct_extract(struct_extract(sg, 'b'), 'x')", ""},
      {"union_extract(g, 'pt')", "point"},
      // A variant whose type is a UNION gives no struct.
      {"union_extract(g, 'nest')", ""},
      {"g", ""},
      {"n", ""},
  };
  for (const Row& row : rows) {
    auto t = resolve_struct_from_expr(bound(row.sql), &f.refs, r);
    EXPECT_EQ(t ? t->name : "", row.want) << row.sql;
  }
  EXPECT_EQ(resolve_union_from_column(bound("g"), &f.refs, r)->name, "shape");
  EXPECT_EQ(resolve_union_from_column(bound("s"), &f.refs, r), nullptr);

  EXPECT_EQ(extract_string_literal(test_support::parse_select_expr("'abc'")).value(), "abc");
  EXPECT_EQ(extract_string_literal(test_support::parse_select_expr("''")).value(), "");
  auto id = extract_string_literal(ast::Expr::Id{ast::Name::bare("abc")});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().to_string(), "Parse error: expected a string literal argument");
}

// The registers a trigger body reads: a row image of (id, money column,
// struct column) at registers 1-3 and the rowid at 4, decoded into fresh
// registers where the table is STRICT, run to its row.
std::vector<std::string> field_access_trigger_row(bool strict, types::Value stored) {
  auto schema = schema::Schema::with_options();
  EXPECT_TRUE(schema->add_type_from_sql(
      "CREATE TYPE money BASE integer ENCODE value * 100 DECODE value / 100"));
  EXPECT_TRUE(schema->add_type_from_sql("CREATE TYPE point AS STRUCT(x REAL, y REAL)"));
  const std::string sql = std::string("CREATE TABLE m(id INTEGER PRIMARY KEY, c money, p point)") +
                          (strict ? " STRICT" : "");
  EXPECT_TRUE(schema->handle_schema_row("table", "m", "m", 2, sql));
  emitter::Resolver resolver{schema, true, false};
  const auto& columns = schema->get_btree_table("m")->columns;

  vdbe::ProgramBuilder b(vdbe::QueryMode::Normal);
  const std::size_t image = b.alloc_registers(4);
  b.emit_insn(insn::Null{image, std::nullopt});
  if (stored.is_null()) {
    b.emit_insn(insn::Null{image + 1, std::nullopt});
  } else {
    b.emit_insn(insn::Integer{stored.as_integer().value(), image + 1});
  }
  b.emit_insn(insn::Blob{std::vector<std::uint8_t>{0x03, 0x01, 0x01, 0x07}, image + 2});
  b.emit_insn(insn::Integer{42, image + 3});
  auto regs = emit_trigger_decode_registers(
      b, resolver, columns, strict, [&](std::size_t i) { return image + i; }, image + 3);
  EXPECT_TRUE(regs) << regs.error().to_string();
  if (!regs) return {};
  EXPECT_EQ(regs->size(), columns.size() + 1);
  // Only the custom-type column of a STRICT table gets a register of its own.
  EXPECT_EQ((*regs)[0], image);
  EXPECT_EQ((*regs)[2], image + 2);
  EXPECT_EQ((*regs)[3], image + 3);
  EXPECT_EQ((*regs)[1] != image + 1, strict);
  b.emit_insn(insn::ResultRow{image, 1});
  b.emit_insn(insn::Halt{0, "", std::nullopt, std::nullopt});
  auto program = vdbe::ProgramBuilder::build(
      std::move(b), std::make_shared<vdbe::test_support::StubPort>(), false, "");
  EXPECT_TRUE(program) << program.error().to_string();
  if (!program) return {};
  vdbe::ProgramState state(program->prepared->max_registers, program->prepared->cursor_count());
  auto step = program->step(state, nullptr, vdbe::QueryMode::Normal);
  EXPECT_TRUE(step) << step.error().to_string();
  std::vector<std::string> out;
  for (std::size_t r : *regs) out.push_back(state.registers[r].value().debug());
  return out;
}

TEST(FieldAccessTrigger, RowImageIsDecodedOnlyForStrictTables) {
  const std::vector<std::string> strict =
      field_access_trigger_row(true, types::Value::integer(300));
  const std::vector<std::string> loose =
      field_access_trigger_row(false, types::Value::integer(300));
  const std::vector<std::string> null = field_access_trigger_row(true, types::Value::null());
  ASSERT_EQ(strict.size(), 4u);
  ASSERT_EQ(loose.size(), 4u);
  ASSERT_EQ(null.size(), 4u);
  // 300 stored is 3 shown; a table that is not STRICT stored what was
  // written, and NULL is never decoded.
  EXPECT_EQ(strict[1], types::Value::integer(3).debug());
  EXPECT_EQ(loose[1], types::Value::integer(300).debug());
  EXPECT_EQ(null[1], types::Value::null().debug());
  EXPECT_EQ(strict[3], types::Value::integer(42).debug());
  EXPECT_EQ(strict[2], loose[2]);
}

}  // namespace
