// SELECT statements compiled over a small catalogue: the emitted programs'
// instruction kinds and the operands that carry the access choice, LIMIT and
// OFFSET, the sorter and the aggregate shortcuts.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "engine/core/schema/schema.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/parser.h"

namespace qorda_core::translate {
namespace {

std::shared_ptr<const schema::Schema> catalogue() {
  auto s = schema::Schema::with_options();
  auto row = [&](const char* type, const char* name, const char* tbl, std::int64_t root,
                 const char* sql) {
    auto r = s->handle_schema_row(type, name, tbl, root, sql);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
  };
  row("table", "t", "t", 2, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c INT)");
  row("index", "t_c", "t", 3, "CREATE INDEX t_c ON t(c)");
  row("table", "u", "u", 4, "CREATE TABLE u(x, y)");
  EXPECT_TRUE(s->populate_indices().ok());
  return s;
}

struct Compiled {
  std::vector<std::string> insns;
  std::string error;
};

Compiled compile(std::string_view sql) {
  Compiled out;
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd.ok() || !*cmd) {
    out.error = "parse failure";
    return out;
  }
  vdbe::ProgramBuilder program(vdbe::QueryMode::Normal);
  program.prologue();
  emitter::Resolver resolver(catalogue(), false, false);
  auto r = translate_inner(std::move((**cmd).stmt), resolver, program, TranslateOptions{}, sql);
  if (!r.ok()) {
    out.error = r.error().to_string();
    return out;
  }
  for (const auto& [insn, idx] : program.insns()) out.insns.push_back(vdbe::insn_debug(insn));
  return out;
}

std::string listing(const Compiled& c) {
  std::string s = c.error;
  for (const auto& i : c.insns) s += i + "\n";
  return s;
}

std::string opcode(const std::string& debug) { return debug.substr(0, debug.find(' ')); }

// Whether `wanted` occurs in the program in this order (other instructions
// may stand between them).
bool has_in_order(const Compiled& c, const std::vector<std::string>& wanted) {
  std::size_t w = 0;
  for (const auto& i : c.insns) {
    if (w < wanted.size() && (i == wanted[w] || opcode(i) == wanted[w])) ++w;
  }
  return w == wanted.size();
}

bool has(const Compiled& c, const std::string& op) { return has_in_order(c, {op}); }

struct Case {
  const char* sql;
  std::vector<std::string> in_order;
  std::vector<std::string> absent;
};

TEST(SelectEmit, AccessPathsAndShapes) {
  const std::vector<Case> cases = {
      // A rowid equality is one lookup, never a loop.
      {"SELECT b FROM t WHERE a = 3",
       {"OpenRead", "SeekRowid", "Column", "ResultRow"},
       {"Rewind", "Next"}},
      // A range on an indexed column seeks past the lower bound and stops past the upper one.
      {"SELECT b FROM t WHERE c > 5 AND c <= 9",
       {"SeekGT { is_index: true, cursor_id: 1, start_reg: 2, num_regs: 1, target_pc: Label(3) }",
        "IdxGT", "DeferredSeek", "ResultRow", "Next { cursor_id: 1, pc_if_next: Label(1) }"},
       {"Ne", "Le", "Gt", "Rewind"}},
      // A rowid range compares each row's rowid with the end key.
      {"SELECT b FROM t WHERE a >= 10 AND a <= 20",
       {std::string("SeekGE { is_index: false, cursor_id: 0, start_reg: 2, num_regs: 1, "
                    "target_pc: Label(3), eq_only: false }"),
        "RowId", "Gt", "ResultRow", "Next"},
       {}},
      // The index delivers ORDER BY c DESC: no sorter, a backwards scan; LIMIT and OFFSET counters
      // first.
      {"SELECT b FROM t ORDER BY c DESC LIMIT 2 OFFSET 1",
       {"Integer { value: 2, dest: 2 }", "Integer { value: 1, dest: 3 }",
        "MustBeInt { reg: 3, target_pc: None }",
        "OffsetLimit { limit_reg: 2, combined_reg: 4, offset_reg: 3 }",
        "IfNot { reg: 2, target_pc: Label(4), jump_if_null: false }", "Last", "IfPos", "ResultRow",
        "DecrJumpZero", "Prev"},
       {"SorterOpen"}},
      // Without an index the rows go through the sorter.
      {"SELECT x FROM u ORDER BY y",
       {"SorterOpen", "Rewind", "MakeRecord", "SorterInsert", "Next", "OpenPseudo", "SorterSort",
        "SorterData", "Column", "ResultRow", "SorterNext"},
       {}},
      // MAX over an index reads the last entry once.
      {"SELECT max(c) FROM t",
       {"Null", "Last", "AggStep", "Goto", "Prev", "AggFinal", "ResultRow"},
       {"IsNull"}},
      // MIN skips NULL entries and stops at the first value.
      {"SELECT min(c) FROM t",
       {"Rewind", "IsNull", "AggStep", "Goto", "Next", "AggFinal", "ResultRow"},
       {}},
      // count(*) of a whole table reads the B-tree's count.
      {"SELECT count(*) FROM t", {"Null", "OpenRead", "Count", "ResultRow"}, {"Rewind", "AggStep"}},
      // A general aggregate steps every row.
      {"SELECT sum(y) FROM u", {"Rewind", "AggStep", "Next", "AggFinal", "ResultRow"}, {}},
      // A constant-false WHERE jumps past loops whose cursors are never opened at run time.
      {"SELECT max(x) FROM u WHERE 0", {"Null", "Goto", "OpenRead", "AggFinal", "ResultRow"}, {}},
      // LIMIT 0 still skips the single aggregate row.
      {"SELECT count(x) FROM u LIMIT 0",
       {"IfNot", "Rewind", "AggStep", "AggFinal", "IfNot", "ResultRow"},
       {}},
      // No FROM: one row, no cursor.
      {"SELECT 1 + 1", {"ResultRow"}, {"OpenRead"}},
      {"SELECT rowid, a, b FROM t", {"Rewind", "ResultRow", "Next"}, {"Last", "Prev"}},
      // A join nests one loop in the other; the inner table is found by its
      // rowid from the outer row.
      {"SELECT t.b, u.y FROM u JOIN t ON t.a = u.x",
       {"Rewind", "SeekRowid", "ResultRow", "Next"},
       {"SorterOpen"}},
      // The unmatched outer row gets NULLs for the right table.
      {"SELECT u.x, t.b FROM u LEFT JOIN t ON t.c = u.y",
       {"Rewind", "Integer", "SeekGE", "IdxGT", "Integer", "ResultRow", "Next", "IfPos", "NullRow"},
       {}},
      // DISTINCT drops a row seen before, from a set emptied before the loop.
      {"SELECT DISTINCT y FROM u", {"HashClear", "Rewind", "HashDistinct", "ResultRow"}, {}},
      // UNION writes both selects into one index without rowid and reads it back.
      {"SELECT x FROM u UNION SELECT c FROM t",
       {"OpenEphemeral", "IdxInsert", "IdxInsert", "Rewind", "Column", "ResultRow", "Next"},
       {}},
      // An IN list of constants on an indexed column seeks once per value.
      {"SELECT a FROM t WHERE c IN (1, 2, 2)",
       {"Once", "OpenEphemeral", "IdxInsert", "Rewind", "IsNull", "SeekGE", "IdxGT", "ResultRow"},
       {}},
      // A literal LIMIT keeps at most that many rows in a bounded index:
      // the largest held row is evicted by a smaller one, and the output
      // needs no LIMIT test.
      {"SELECT x FROM u ORDER BY y LIMIT 3",
       {"OpenEphemeral", "Integer", "IfPos", "Last", "IdxLE", "Delete", "Sequence", "IdxInsert",
        "Rewind", "ResultRow"},
       {"SorterOpen", "DecrJumpZero"}},
      // NULLs placed against their natural order need the sorter, which
      // counts the LIMIT on output.
      {"SELECT x FROM u ORDER BY y NULLS LAST LIMIT 3",
       {"SorterOpen", "Integer", "SorterInsert", "SorterSort", "ResultRow", "DecrJumpZero"},
       {"IdxLE"}},
  };
  for (const auto& c : cases) {
    const Compiled got = compile(c.sql);
    ASSERT_TRUE(got.error.empty()) << c.sql << ": " << got.error;
    EXPECT_TRUE(has_in_order(got, c.in_order)) << c.sql << "\n" << listing(got);
    for (const auto& op : c.absent)
      EXPECT_FALSE(has(got, op)) << c.sql << " has " << op << "\n" << listing(got);
  }
}

TEST(SelectEmit, RefusedShapesAreCodedErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT u.x FROM u FULL JOIN u AS v FULL JOIN u AS w",
       "FULL OUTER JOIN chaining is not yet supported"},
      {"SELECT u.x FROM u JOIN u AS v RIGHT JOIN u AS w",
       "RIGHT JOIN following another join is not yet supported"},
  };
  for (const auto& [sql, text] : cases) {
    const Compiled got = compile(sql);
    EXPECT_NE(got.error.find(text), std::string::npos) << sql << ": " << got.error;
  }
  // Two tables under RIGHT JOIN run as the exchanged LEFT JOIN.
  const Compiled right = compile("SELECT u.x FROM u RIGHT JOIN u AS v ON u.x = v.x");
  EXPECT_TRUE(right.error.empty()) << right.error;
}

}  // namespace
}  // namespace qorda_core::translate
