// Filling a new view through its circuit from its base tables' rows, read
// by the population queries: rowids from the rowid alias or the trailing
// rowid column, rows without one passed over, and a fill interrupted by
// pending I/O (of the query or of the write) or a busy query going on
// where it stopped without feeding a row twice.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/incremental/incremental_view.h"
#include "engine/core/schema/schema.h"
#include "engine/core/types/compare.h"

namespace {

namespace schema = qorda_core::schema;
namespace inc = qorda_core::incremental;
namespace io = qorda_core::io;
namespace vdbe = qorda_core::vdbe;
using qorda_core::types::Value;

Value VpInt(std::int64_t v) { return Value::integer(v); }
Value VpText(const char* s) { return Value::text(s); }

// A query's answer: rows, with interruptions before some of them.
struct Answer {
  std::vector<std::vector<Value>> rows;
  std::vector<vdbe::NestedStatement::Step> before;  // steps given before each row, once
};

class FakeQuery final : public vdbe::NestedStatement {
 public:
  explicit FakeQuery(Answer a) : a_(std::move(a)) {}
  qorda_core::VResult<Step> step() override {
    if (next_ < a_.before.size() && !interrupted_[next_]) {
      interrupted_[next_] = true;
      return a_.before[next_];
    }
    if (next_ >= a_.rows.size()) return Step::Done;
    row_ = a_.rows[next_++];
    return Step::Row;
  }
  Value column(std::size_t i) const override { return i < row_.size() ? row_[i] : Value::null(); }
  std::optional<io::IOCompletions> take_pending_io() override {
    return io::IOCompletions::Single(io::Completion::new_yield());
  }

 private:
  Answer a_;
  std::size_t next_ = 0;
  std::vector<Value> row_;
  std::vector<bool> interrupted_ = std::vector<bool>(16, false);
};

std::shared_ptr<schema::Schema> vp_catalogue() {
  auto s = schema::Schema::with_options();
  EXPECT_TRUE(
      s->handle_schema_row("table", "t", "t", 2, std::string_view("CREATE TABLE t(a INT, b TEXT)"))
          .ok());
  EXPECT_TRUE(
      s->handle_schema_row("table", "p", "p", 3,
                           std::string_view("CREATE TABLE p(id INTEGER PRIMARY KEY, a INT)"))
          .ok());
  return s;
}

struct Written {
  std::int64_t rowid;
  std::vector<Value> values;
  std::int64_t weight;
  bool operator==(const Written& o) const {
    return rowid == o.rowid && values == o.values && weight == o.weight;
  }
};

void PrintTo(const Written& w, std::ostream* os) {
  *os << w.rowid << ":" << w.values.size() << "@" << w.weight;
}

struct FillRun {
  std::vector<std::string> prepared;
  std::vector<Written> written;
  int write_io_left = 0;  // writes that first answer pending I/O
};

inc::PrepareQuery preparer(FillRun& run, std::vector<Answer> answers) {
  return [&run, answers](
             std::string_view sql) -> qorda_core::VResult<std::unique_ptr<vdbe::NestedStatement>> {
    const std::size_t i = run.prepared.size();
    run.prepared.emplace_back(sql);
    return std::unique_ptr<vdbe::NestedStatement>(
        std::make_unique<FakeQuery>(i < answers.size() ? answers[i] : Answer{}));
  };
}

inc::WriteViewDelta writer(FillRun& run) {
  return [&run](const inc::Delta& d) -> qorda_core::VResult<io::IOResult<void>> {
    if (run.write_io_left > 0) {
      --run.write_io_left;
      return io::IOResult<void>(io::IOCompletions::Single(io::Completion::new_yield()));
    }
    for (const auto& [row, w] : d.changes) run.written.push_back({row.rowid(), row.values(), w});
    return io::IOResult<void>();
  };
}

TEST(ViewPopulation, RowsOfEachTableGoThroughTheCircuitOnce) {
  auto cat = vp_catalogue();
  using Step = vdbe::NestedStatement::Step;
  struct Case {
    const char* view;
    std::vector<Answer> answers;
    std::vector<std::string> queries;
    std::vector<Written> written;
  };
  const std::vector<Case> cases = {
      // The trailing rowid is taken off; a row without an integer there is
      // passed over; a row the filter drops writes nothing.
      {"SELECT a, b FROM t WHERE a > 0",
       {{{{VpInt(5), VpText("x"), VpInt(1)},
          {VpInt(-1), VpText("y"), VpInt(2)},
          {VpInt(7), VpText("z"), Value::null()},
          {VpInt(8), VpText("w"), VpInt(4)}},
         {}}},
       {"SELECT *, rowid FROM t WHERE a > 0"},
       {{1, {VpInt(5), VpText("x")}, 1}, {4, {VpInt(8), VpText("w")}, 1}}},
      // The rowid alias column gives the rowid and stays a value.
      {"SELECT id, a FROM p",
       {{{{VpInt(3), VpInt(30)}, {VpText("3"), VpInt(31)}, {VpInt(9), VpInt(90)}}, {}}},
       {"SELECT * FROM p"},
       {{3, {VpInt(3), VpInt(30)}, 1}, {9, {VpInt(9), VpInt(90)}, 1}}},
      // Pending I/O of the query and a busy query on the way.
      {"SELECT a, b FROM t",
       {{{{VpInt(1), VpText("a"), VpInt(10)}, {VpInt(2), VpText("b"), VpInt(11)}},
         {Step::IO, Step::Busy}}},
       {"SELECT *, rowid FROM t"},
       {{10, {VpInt(1), VpText("a")}, 1}, {11, {VpInt(2), VpText("b")}, 1}}},
  };
  for (const auto& c : cases) {
    auto built = inc::IncrementalView::from_sql(
        std::string("CREATE MATERIALIZED VIEW v AS ") + c.view, *cat, 10, 11, 12);
    ASSERT_TRUE(built.ok()) << c.view;
    inc::IncrementalView& view = built.value();
    ASSERT_NE(view.circuit(), nullptr) << view.circuit_refusal();
    FillRun run;
    auto prepare = preparer(run, c.answers);
    auto write = writer(run);
    bool done = false;
    for (int calls = 0; calls < 10 && !done; ++calls) {
      auto r = view.populate_from_table(prepare, write);
      if (!r.ok()) {
        // Busy keeps the progress; the call is made again.
        EXPECT_NE(r.error().to_string().find("busy"), std::string::npos) << r.error().to_string();
        EXPECT_NE(view.populate_state().debug(), "Done");
        continue;
      }
      done = r.value().is_done();
    }
    EXPECT_TRUE(done) << c.view;
    EXPECT_EQ(view.populate_state().debug(), "Done");
    EXPECT_EQ(run.prepared, c.queries) << c.view;
    EXPECT_EQ(run.written, c.written) << c.view;
  }
}

TEST(ViewPopulation, AWriteLeftPendingIsFinishedBeforeTheNextRow) {
  auto cat = vp_catalogue();
  auto built = inc::IncrementalView::from_sql(
      "CREATE MATERIALIZED VIEW v AS SELECT a FROM t UNION ALL SELECT a FROM p", *cat, 10, 11, 12);
  ASSERT_TRUE(built.ok());
  inc::IncrementalView& view = built.value();
  ASSERT_NE(view.circuit(), nullptr) << view.circuit_refusal();
  EXPECT_EQ(view.populate_state().debug(), "Start");
  FillRun run;
  run.write_io_left = 1;
  // The referenced tables in their order: p, then t.
  auto prepare = preparer(
      run, {Answer{{{VpInt(4), VpInt(40)}}, {}}, Answer{{{VpInt(1), VpText("a"), VpInt(7)}}, {}}});
  auto write = writer(run);
  auto first = view.populate_from_table(prepare, write);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value().is_done());
  EXPECT_EQ(view.populate_state().debug(),
            "ProcessingOneTable { current_idx: 0, rows_processed: 0, has_pending: true, "
            "total_queries: 2 }");
  EXPECT_TRUE(run.written.empty());
  auto second = view.populate_from_table(prepare, write);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.value().is_done());
  EXPECT_EQ(run.prepared, (std::vector<std::string>{"SELECT * FROM p", "SELECT *, rowid FROM t"}));
  ASSERT_EQ(run.written.size(), 2u);
  EXPECT_EQ(run.written[0].values, std::vector<Value>{VpInt(40)});
  EXPECT_EQ(run.written[1].values, std::vector<Value>{VpInt(1)});
  // Finished: a further call does nothing.
  ASSERT_TRUE(view.populate_from_table(prepare, write).value().is_done());
  EXPECT_EQ(run.prepared.size(), 2u);
}

TEST(ViewPopulation, AFailedQueryEndsPopulation) {
  auto cat = vp_catalogue();
  auto built = inc::IncrementalView::from_sql("CREATE MATERIALIZED VIEW v AS SELECT a FROM t", *cat,
                                              10, 11, 12);
  ASSERT_TRUE(built.ok());
  auto failing =
      [](std::string_view) -> qorda_core::VResult<std::unique_ptr<vdbe::NestedStatement>> {
    return ombry::err(qorda_core::VarloError::parse("no such table: t"));
  };
  FillRun run;
  auto r = built.value().populate_from_table(failing, writer(run));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(built.value().populate_state().debug(), "Done");

  auto rootless = inc::IncrementalView::from_sql("CREATE MATERIALIZED VIEW v AS SELECT a FROM t",
                                                 *cat, 0, 11, 12);
  ASSERT_TRUE(rootless.ok());
  auto refused = rootless.value().populate_from_table(failing, writer(run));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find(
                "populate_from_table should only be called for materialized views with root_page"),
            std::string::npos);
}

}  // namespace
