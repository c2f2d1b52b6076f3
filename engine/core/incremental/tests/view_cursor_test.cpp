// Reading a view inside a transaction: stored rows merged with the view's
// delta over the transaction's recorded base-table changes, forwards and
// backwards, by rowid, over stored rows with a weight column and without,
// and over stored cursors that land one row short and ask to be advanced.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/incremental/incremental_view.h"
#include "engine/core/incremental/view_cursor.h"
#include "engine/core/schema/schema.h"
#include "engine/core/types/compare.h"

namespace {

namespace schema = qorda_core::schema;
namespace inc = qorda_core::incremental;
namespace types = qorda_core::types;
using qorda_core::io::IOResult;
using types::SeekOp;
using types::SeekResult;
using types::Value;

// Stored rows in a map. With `short_seeks` a seek that is no equality
// probe stands on the row before (after, for LE and LT) the answer and
// says TryAdvance, as a B-tree cursor may.
class MapRows final : public inc::ViewRowsCursor {
 public:
  MapRows(const std::map<std::int64_t, std::vector<Value>>& rows, bool short_seeks)
      : short_seeks_(short_seeks) {
    for (const auto& [rowid, values] : rows) {
      rows_.emplace_back(rowid, types::ImmutableRecord::from_values(values).value());
    }
  }

  qorda_core::VResult<IOResult<SeekResult>> seek(std::int64_t rowid, SeekOp op) override {
    using K = SeekOp::Kind;
    const auto n = static_cast<std::ptrdiff_t>(rows_.size());
    auto key = [&](std::ptrdiff_t i) { return rows_[static_cast<std::size_t>(i)].first; };
    if (op.eq_only()) {
      at_ = n;
      for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (key(i) == rowid) at_ = i;
      }
      return IOResult<SeekResult>(at_ == n ? SeekResult::NotFound : SeekResult::Found);
    }
    const bool forward = op.kind() == K::GE || op.kind() == K::GT;
    std::ptrdiff_t answer = forward ? n : -1;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const bool fits = op.kind() == K::GE   ? key(i) >= rowid
                        : op.kind() == K::GT ? key(i) > rowid
                        : op.kind() == K::LE ? key(i) <= rowid
                                             : key(i) < rowid;
      if (fits && forward && answer == n) answer = i;
      if (fits && !forward) answer = i;
    }
    if (short_seeks_) {
      at_ = forward ? answer - 1 : answer + 1;
      return IOResult<SeekResult>(SeekResult::TryAdvance);
    }
    at_ = answer;
    return IOResult<SeekResult>(on_row() ? SeekResult::Found : SeekResult::NotFound);
  }
  qorda_core::VResult<IOResult<void>> next() override {
    if (at_ < static_cast<std::ptrdiff_t>(rows_.size())) ++at_;
    return IOResult<void>();
  }
  qorda_core::VResult<IOResult<void>> prev() override {
    if (at_ >= 0) --at_;
    return IOResult<void>();
  }
  qorda_core::VResult<IOResult<std::optional<std::int64_t>>> rowid() override {
    if (!on_row()) return IOResult<std::optional<std::int64_t>>(std::nullopt);
    return IOResult<std::optional<std::int64_t>>(rows_[static_cast<std::size_t>(at_)].first);
  }
  qorda_core::VResult<IOResult<const types::ImmutableRecord*>> record() override {
    return IOResult<const types::ImmutableRecord*>(&rows_[static_cast<std::size_t>(at_)].second);
  }

 private:
  bool on_row() const { return at_ >= 0 && at_ < static_cast<std::ptrdiff_t>(rows_.size()); }

  std::vector<std::pair<std::int64_t, types::ImmutableRecord>> rows_;
  std::ptrdiff_t at_ = -1;  // -1 before the first row, size() past the last
  bool short_seeks_;
};

std::shared_ptr<schema::LockedIncrementalView> vc_view() {
  auto cat = schema::Schema::with_options();
  EXPECT_TRUE(cat->handle_schema_row("table", "t", "t", 2,
                                     std::string_view("CREATE TABLE t(a INT, b TEXT)"))
                  .ok());
  auto built = inc::IncrementalView::from_sql(
      "CREATE MATERIALIZED VIEW v AS SELECT a, b FROM t WHERE a > 0", *cat, 3, 4, 5);
  EXPECT_TRUE(built.ok());
  auto locked = std::make_shared<schema::LockedIncrementalView>();
  locked->view = std::make_shared<inc::IncrementalView>(std::move(built).value());
  EXPECT_NE(locked->view->circuit(), nullptr);
  return locked;
}

using Rows = std::vector<std::pair<std::int64_t, std::vector<Value>>>;

Rows scan(inc::MaterializedViewCursor& c, bool backwards) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const SeekOp op = backwards ? SeekOp::lt() : SeekOp::gt();
  Rows out;
  EXPECT_TRUE(c.ensure_tx_changes_computed().ok());
  auto r = c.do_seek(backwards ? kMax : kMin, op);
  while (r.ok() && r.value().value() == SeekResult::Found) {
    out.emplace_back(c.current()->rowid, c.current()->values);
    if (out.size() > 20) break;
    r = c.do_seek(c.current()->rowid, op);
  }
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return out;
}

Value VcInt(std::int64_t v) { return Value::integer(v); }
Value VcText(const char* s) { return Value::text(s); }

TEST(MaterializedViewCursor, StoredRowsMergeWithTheTransactionsDelta) {
  // Stored (weighted): rowid -> a, b, weight.
  const std::map<std::int64_t, std::vector<Value>> stored = {
      {2, {VcInt(2), VcText("b"), VcInt(1)}},
      {3, {VcInt(3), VcText("c"), VcInt(2)}},
      {4, {VcInt(4), VcText("d"), VcInt(1)}},
      {6, {VcInt(6), VcText("f"), VcInt(1)}},
  };
  struct Change {
    bool insert;
    std::int64_t rowid;
    std::vector<Value> values;
  };
  struct Case {
    const char* what;
    std::vector<Change> changes;  // base rows of t
    Rows visible;
  };
  const std::vector<Case> cases = {
      {"no changes: the stored rows without their weight",
       {},
       {{2, {VcInt(2), VcText("b")}},
        {3, {VcInt(3), VcText("c")}},
        {4, {VcInt(4), VcText("d")}},
        {6, {VcInt(6), VcText("f")}}}},
      {"a row of weight 1 removed is gone; of weight 2 it stays",
       {{false, 2, {VcInt(2), VcText("b")}}, {false, 3, {VcInt(3), VcText("c")}}},
       {{3, {VcInt(3), VcText("c")}}, {4, {VcInt(4), VcText("d")}}, {6, {VcInt(6), VcText("f")}}}},
      {"a row added between stored rows, one filtered out, one added at the end",
       {{true, 5, {VcInt(5), VcText("e")}},
        {true, 1, {VcInt(-1), VcText("z")}},
        {true, 9, {VcInt(9), VcText("i")}}},
       {{2, {VcInt(2), VcText("b")}},
        {3, {VcInt(3), VcText("c")}},
        {4, {VcInt(4), VcText("d")}},
        {5, {VcInt(5), VcText("e")}},
        {6, {VcInt(6), VcText("f")}},
        {9, {VcInt(9), VcText("i")}}}},
      {"a changed row is seen once with its new values",
       {{false, 4, {VcInt(4), VcText("d")}}, {true, 4, {VcInt(4), VcText("D")}}},
       {{2, {VcInt(2), VcText("b")}},
        {3, {VcInt(3), VcText("c")}},
        {4, {VcInt(4), VcText("D")}},
        {6, {VcInt(6), VcText("f")}}}},
      {"every row removed",
       {{false, 2, {VcInt(2), VcText("b")}},
        {false, 3, {VcInt(3), VcText("c")}},
        {false, 3, {VcInt(3), VcText("c")}},
        {false, 4, {VcInt(4), VcText("d")}},
        {false, 6, {VcInt(6), VcText("f")}}},
       {}},
      {"added and removed again in the transaction",
       {{true, 5, {VcInt(5), VcText("e")}},
        {false, 5, {VcInt(5), VcText("e")}},
        {false, 6, {VcInt(6), VcText("f")}}},
       {{2, {VcInt(2), VcText("b")}}, {3, {VcInt(3), VcText("c")}}, {4, {VcInt(4), VcText("d")}}}},
  };
  for (const bool short_seeks : {false, true}) {
    for (const auto& c : cases) {
      auto tx = std::make_shared<inc::ViewTransactionState>();
      for (const auto& ch : c.changes) {
        if (ch.insert) tx->insert("t", ch.rowid, ch.values);
        if (!ch.insert) tx->remove("t", ch.rowid, ch.values);
      }
      MapRows rows(stored, short_seeks);
      inc::MaterializedViewCursor cursor(rows, vc_view(), tx, inc::StoredWeight::LastColumn);
      EXPECT_EQ(scan(cursor, false), c.visible) << c.what << (short_seeks ? " (short)" : "");
      Rows reversed(c.visible.rbegin(), c.visible.rend());
      EXPECT_EQ(scan(cursor, true), reversed) << c.what << (short_seeks ? " (short)" : "");
    }
  }
}

TEST(MaterializedViewCursor, ProbesByRowidSeeOnlyVisibleRows) {
  const std::map<std::int64_t, std::vector<Value>> stored = {
      {2, {VcInt(2), VcText("b")}}, {4, {VcInt(4), VcText("d")}}, {6, {VcInt(6), VcText("f")}}};
  auto tx = std::make_shared<inc::ViewTransactionState>();
  MapRows rows(stored, false);
  // Stored rows without a weight each count once.
  inc::MaterializedViewCursor cursor(rows, vc_view(), tx, inc::StoredWeight::None);
  EXPECT_EQ(scan(cursor, false), (Rows{{2, {VcInt(2), VcText("b")}},
                                       {4, {VcInt(4), VcText("d")}},
                                       {6, {VcInt(6), VcText("f")}}}));

  // Recorded after the first read: the delta is computed again.
  tx->remove("t", 4, {VcInt(4), VcText("d")});
  tx->insert("t", 5, {VcInt(5), VcText("e")});
  ASSERT_TRUE(cursor.ensure_tx_changes_computed().ok());
  struct Probe {
    std::int64_t rowid;
    SeekOp op;
    std::optional<std::int64_t> found;
  };
  const std::vector<Probe> probes = {
      {4, SeekOp::ge(true), std::nullopt},  // removed: not the next row
      {5, SeekOp::ge(true), 5},             // added
      {2, SeekOp::ge(true), 2},
      {3, SeekOp::ge(false), 5},  // 4 is gone
      {4, SeekOp::le(true), std::nullopt},
      {4, SeekOp::le(false), 2},
      {6, SeekOp::lt(), 5},
      {6, SeekOp::gt(), std::nullopt},
      {1, SeekOp::lt(), std::nullopt},
  };
  for (const auto& p : probes) {
    auto r = cursor.do_seek(p.rowid, p.op);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const bool found = r.value().value() == SeekResult::Found;
    EXPECT_EQ(found, p.found.has_value()) << p.rowid << " " << p.op.debug_string();
    if (found && p.found) {
      EXPECT_EQ(cursor.current()->rowid, *p.found) << p.rowid << " " << p.op.debug_string();
    }
  }
}

// A change withdrawn (its statement undone) and another recorded in its
// place leave as many entries as the cursor last saw: it must still see
// the new change, not the withdrawn one.
TEST(MaterializedViewCursor, AChangeWithdrawnAndReplacedIsSeenAfresh) {
  const std::map<std::int64_t, std::vector<Value>> stored = {{2, {VcInt(2), VcText("b")}}};
  struct Case {
    const char* what;
    bool whole_mark;  // withdrawn through a mark rather than newest first
  };
  for (const Case& c : {Case{"newest first", false}, Case{"back to a mark", true}}) {
    auto tx = std::make_shared<inc::ViewTransactionState>();
    const auto mark = tx->sizes();
    MapRows rows(stored, false);
    inc::MaterializedViewCursor cursor(rows, vc_view(), tx, inc::StoredWeight::None);
    tx->insert("t", 5, {VcInt(5), VcText("e")});
    EXPECT_EQ(scan(cursor, false),
              (Rows{{2, {VcInt(2), VcText("b")}}, {5, {VcInt(5), VcText("e")}}}))
        << c.what;
    if (c.whole_mark) {
      tx->truncate(mark);
    } else {
      tx->drop_last("t");
    }
    tx->insert("t", 7, {VcInt(7), VcText("g")});
    EXPECT_EQ(scan(cursor, false),
              (Rows{{2, {VcInt(2), VcText("b")}}, {7, {VcInt(7), VcText("g")}}}))
        << c.what;
  }
}

TEST(MaterializedViewCursor, MalformedStoredWeightsAreReported) {
  struct Case {
    std::vector<Value> record;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{VcInt(1), VcText("a"), VcText("1")},
       "Invalid data in materialized view: expected integer weight, found "},
      {{VcInt(1), VcText("a"), VcInt(0)},
       "Invalid data in materialized view: expected a positive weight, found 0"},
      {{VcInt(1), VcText("a"), VcInt(-2)},
       "Invalid data in materialized view: expected a positive weight, found -2"},
      {{}, "Invalid data in materialized view: no weight column found"},
  };
  for (const auto& c : cases) {
    MapRows rows({{1, c.record}}, false);
    inc::MaterializedViewCursor cursor(rows, vc_view(), nullptr, inc::StoredWeight::LastColumn);
    ASSERT_TRUE(cursor.ensure_tx_changes_computed().ok());
    auto r = cursor.do_seek(1, SeekOp::ge(true));
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
